#include "FftSetup.h"

#include <fftw3.h>

#include <mutex>

namespace {
// FFTW's planner is not thread-safe; only execution is.
std::mutex plannerMutex;
}  // namespace

std::unique_ptr<FftSetup> FftSetup::create(unsigned log2n) {
    if (log2n == 0 || log2n > 24) return nullptr;
    std::unique_ptr<FftSetup> setup(new FftSetup());
    setup->n = size_t{1} << log2n;
    {
        std::lock_guard lock(plannerMutex);
        setup->in = fftwf_alloc_real(setup->n);
        setup->out = fftwf_alloc_complex(setup->n / 2 + 1);
        // FFTW_ESTIMATE plans without running trial transforms: construction stays fast.
        if (setup->in && setup->out)
            setup->plan = fftwf_plan_dft_r2c_1d(static_cast<int>(setup->n), setup->in, setup->out,
                                                FFTW_ESTIMATE | FFTW_DESTROY_INPUT);
    }
    if (!setup->plan) return nullptr;  // the destructor frees what was allocated
    return setup;
}

FftSetup::~FftSetup() {
    std::lock_guard lock(plannerMutex);
    if (plan) fftwf_destroy_plan(static_cast<fftwf_plan>(plan));
    fftwf_free(in);
    fftwf_free(out);
}

void FftSetup::execute() {
    fftwf_execute(static_cast<fftwf_plan>(plan));
}
