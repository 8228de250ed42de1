// Precomputed tables of a forward real FFT (FFTW, single precision), made once and reused.
#pragma once

#include <complex>
#include <cstddef>
#include <memory>

class FftSetup {
public:
    // A setup for 2^log2n points, or null when FFTW cannot plan it.
    static std::unique_ptr<FftSetup> create(unsigned log2n);
    ~FftSetup();
    FftSetup(const FftSetup&) = delete;
    FftSetup& operator=(const FftSetup&) = delete;

    size_t size() const { return n; }
    // The transform's input: size() reals, written by the caller before execute().
    float* input() { return in; }
    // X[k] = sum over t of input[t] * e^(-2*pi*i*k*t/n), for k = 0 .. n/2 (n/2 + 1 bins).
    const std::complex<float>* output() const {
        return reinterpret_cast<const std::complex<float>*>(out);
    }
    // Runs the transform on input() into output(). One thread at a time per setup.
    void execute();

private:
    FftSetup() = default;

    size_t n = 0;
    float* in = nullptr;
    float (*out)[2] = nullptr;
    void* plan = nullptr;
};
