// vecmath-bench: checks the vectorised row kernels against their reference twins, then prints
// single-thread throughput (G values/s) of both on encoder-sized data.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "engine/ops/VectorMath.h"

namespace {

namespace vm = engine::vecmath;
using Clock = std::chrono::steady_clock;

// Encoder shapes for one 30 s window: 1500 frames, d_model 1280, MLP width 5120.
constexpr int kFrames = 1500;
// The width of each layer-norm row below.
constexpr int kModel = 1280;
// 1500 × 5120 = 7 680 000 values, the "7.68 M" in the printed labels.
constexpr size_t kMlpValues = size_t(kFrames) * 5120;

// A fixed seed gives the same values on every run; each buffer below uses its own seed.
std::vector<float> uniformValues(size_t n, float low, float high, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(low, high);
    std::vector<float> v(n);
    for (auto& x : v) x = dist(rng);
    return v;
}

// Best of `repeats` runs of `body` (which resets its own input), in G values/s.
template <typename Body>
double throughput(size_t values, int repeats, Body body) {
    // Starts far above any real time, so the first run always replaces it.
    double best = 1e30;
    for (int r = 0; r < repeats; ++r) {
        const auto start = Clock::now();
        body();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    // For example, the 2 250 000 softmax values done in 1 ms at best give 2.25 G values/s.
    return double(values) / best * 1e-9;
}

// Softmax rows of scores spread over [-spread, spread]; attention's causal mask as tails.
void softmaxRows(bool fast, std::vector<float>& scores, const std::vector<float>& input) {
    // The softmax works in place, so the input is copied back first; every timed run then sees the
    // same scores.
    std::copy(input.begin(), input.end(), scores.begin());
    for (int row = 0; row < kFrames; ++row) {
        // The scores form a square of kFrames rows by kFrames columns.
        float* x = scores.data() + size_t(row) * kFrames;
        if (fast)
            vm::softmaxRow(x, kFrames, kFrames);
        else
            vm::reference::softmaxRow(x, kFrames, kFrames);
    }
}

}  // namespace

int main() {
    // Correctness first: worst errors against the reference on the data that is timed.
    const std::vector<float> scores = uniformValues(size_t(kFrames) * kFrames, -40, 40, 1);
    std::vector<float> fastScores(scores.size()), refScores(scores.size());
    softmaxRows(true, fastScores, scores);
    softmaxRows(false, refScores, scores);
    double softmaxWorst = 0;
    // Reference probabilities at or below 1e-30 are skipped: dividing by them would turn a
    // negligible absolute difference into a huge relative one.
    for (size_t i = 0; i < scores.size(); ++i)
        if (refScores[i] > 1e-30f)
            softmaxWorst = std::max(softmaxWorst,
                                    std::fabs(double(fastScores[i]) - refScores[i]) / refScores[i]);

    std::vector<float> sweep;
    // The step 1/4096 is a power of two and every point is a multiple of it below 2^17 in units,
    // so the sum stays exact: 81 921 points from -10 to exactly 10.
    for (float v = -10.0f; v <= 10.0f; v += 1.0f / 4096) sweep.push_back(v);
    std::vector<float> fastGelu = sweep, refGelu = sweep;
    vm::gelu(fastGelu.data(), fastGelu.size());
    vm::reference::gelu(refGelu.data(), refGelu.size());
    double geluWorst = 0;
    for (size_t i = 0; i < sweep.size(); ++i)
        geluWorst = std::max(geluWorst, std::fabs(double(fastGelu[i]) - refGelu[i]));

    std::printf("softmax worst relative error %.3g, GELU worst absolute error %.3g (|x| <= 10)\n",
                softmaxWorst, geluWorst);
    // Any error above either bound ends the program with status 1 before anything is timed.
    if (softmaxWorst > 4e-7 || geluWorst > 1e-6) {
        std::printf("FAILED: outside the accuracy bounds (4e-7, 1e-6)\n");
        return 1;
    }

    // One scratch buffer for both softmax versions; softmaxRows refills it from the scores on each
    // run.
    std::vector<float> work(scores.size());
    // The fast kernels get five runs and the reference kernels two.
    const double softmaxFast =
        throughput(scores.size(), 5, [&] { softmaxRows(true, work, scores); });
    const double softmaxRef =
        throughput(scores.size(), 2, [&] { softmaxRows(false, work, scores); });

    // The bf16 results are kept as raw 16-bit patterns; only the fast kernel exists here, so no
    // speed-up is printed for it.
    std::vector<uint16_t> probs(scores.size());
    const double softmaxBf16 = throughput(scores.size(), 5, [&] {
        // The input is copied into work each run, as in softmaxRows, so this figure includes the
        // same copy.
        std::copy(scores.begin(), scores.end(), work.begin());
        for (int row = 0; row < kFrames; ++row)
            vm::softmaxRowToBf16(work.data() + size_t(row) * kFrames, kFrames, kFrames,
                                 probs.data() + size_t(row) * kFrames);
    });

    // Values in [-6, 6], seed 2.
    const std::vector<float> activations = uniformValues(kMlpValues, -6, 6, 2);
    std::vector<float> mlp(kMlpValues);
    // GELU works in place, so each run restores the activations before it.
    const double geluFast = throughput(kMlpValues, 5, [&] {
        std::copy(activations.begin(), activations.end(), mlp.begin());
        vm::gelu(mlp.data(), mlp.size());
    });
    const double geluRef = throughput(kMlpValues, 2, [&] {
        std::copy(activations.begin(), activations.end(), mlp.begin());
        vm::reference::gelu(mlp.data(), mlp.size());
    });

    const std::vector<float> hidden = uniformValues(size_t(kFrames) * kModel, -3, 3, 3);
    const std::vector<float> gamma = uniformValues(kModel, 0.5f, 2, 4);
    const std::vector<float> beta = uniformValues(kModel, -1, 1, 5);
    std::vector<float> normed(hidden.size());
    // Reads hidden and writes normed, leaving the input untouched, so no copy is needed between
    // runs.
    auto layerNorm = [&](bool fast) {
        for (int row = 0; row < kFrames; ++row) {
            const float* x = hidden.data() + size_t(row) * kModel;
            float* y = normed.data() + size_t(row) * kModel;
            if (fast)
                vm::layerNormRow(x, kModel, gamma.data(), beta.data(), 1e-5f, y);
            else
                vm::reference::layerNormRow(x, kModel, gamma.data(), beta.data(), 1e-5f, y);
        }
    };
    const double normFast = throughput(hidden.size(), 5, [&] { layerNorm(true); });
    const double normRef = throughput(hidden.size(), 2, [&] { layerNorm(false); });

    std::vector<uint16_t> half(kMlpValues);
    // Reads activations and writes half, so the input needs no resetting.
    const double bf16Fast =
        throughput(kMlpValues, 5, [&] { vm::toBf16(activations.data(), kMlpValues, half.data()); });
    const double bf16Ref = throughput(
        kMlpValues, 2, [&] { vm::reference::toBf16(activations.data(), kMlpValues, half.data()); });

    // The timed loops include copying the input back (softmax, GELU), for both versions alike.
    std::printf("one thread, G values/s          fast   reference  speed-up\n");
    // The speed-up column is fast throughput divided by reference throughput.
    std::printf("softmax, 1500 rows of 1500    %6.3f   %8.3f   %6.1fx\n", softmaxFast, softmaxRef,
                softmaxFast / softmaxRef);
    std::printf("softmax to bf16, same rows    %6.3f\n", softmaxBf16);
    std::printf("GELU, 7.68 M values           %6.3f   %8.3f   %6.1fx\n", geluFast, geluRef,
                geluFast / geluRef);
    std::printf("layer norm, 1500 rows of 1280 %6.3f   %8.3f   %6.1fx\n", normFast, normRef,
                normFast / normRef);
    std::printf("fp32 -> bf16, 7.68 M values   %6.3f   %8.3f   %6.1fx\n", bf16Fast, bf16Ref,
                bf16Fast / bf16Ref);
    return 0;
}
