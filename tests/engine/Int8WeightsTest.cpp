// int8 decoder-step weights: the packed product against its plain twin, the rounding bound
// against the fp32 product, and which weights the int8 backend quantizes.
#include <cmath>

#include "TestSupport.h"
#include "engine/ops/Backend.h"
#include "engine/ops/PackedInt8.h"
#include "engine/ops/ReferenceBackend.h"
#include "engine/ops/RowInt8.h"

using namespace engine;
using namespace enginetest;

namespace {

struct Shape {
    int rows, in, out;
    bool bias;
};

// The vector kernel rounds each input to 16 bits, half a step of max |x| / 32767 at most: its
// outputs stay within scale * sum |q| * step / 2 of the twin's, which uses the exact inputs.
void expectNearTheTwin(const PackedInt8& w, const float* x, int rows, const float* got, const float* twin) {
    for (int r = 0; r < rows; ++r) {
        float largest = 0;
        for (int k = 0; k < w.in(); ++k) largest = std::max(largest, std::fabs(x[size_t(r) * w.in() + k]));
        for (int n = 0; n < w.out(); ++n) {
            double codes = 0;
            for (int k = 0; k < w.in(); ++k) codes += std::abs(w.code(k, n));
            const double want = twin[size_t(r) * w.out() + n];
            const double bound = w.scales()[n] * codes * largest / 32767 * 0.5001 + 1e-5 * (std::fabs(want) + 1);
            ASSERT_NEAR(got[size_t(r) * w.out() + n], want, bound) << "row " << r << " output " << n;
        }
    }
}

}  // namespace

// Every code is off by at most half a step, so each of the twin's outputs is within
// scale/2 * sum |x| of the fp32 product; the vector kernel stays within its input rounding of
// the twin. A zero input row gives the bias; a NaN in a row makes that row's outputs NaN.
TEST(Int8Weights, ProductMatchesItsTwinAndStaysWithinTheRoundingBound) {
    if (cpuLevel() < CpuLevel::Avx512Bf16)
        GTEST_SKIP() << "the VNNI kernel needs the avx512_bf16 level: " << cpuLevelDescription();
    // A step, a prompt in two passes of four rows, a vocabulary projection, odd sizes.
    const Shape shapes[] = {{1, 384, 384, true}, {6, 384, 1536, true}, {3, 64, 51865, false},
                            {4, 33, 17, true},   {2, 1, 5, false}};
    for (const auto& s : shapes) {
        SCOPED_TRACE(std::to_string(s.rows) + "x" + std::to_string(s.in) + "x" + std::to_string(s.out));
        auto w = randomValues(size_t(s.out) * s.in, 1, 0.1f);
        std::fill(w.begin(), w.begin() + s.in, 0.f);  // an all-zero output: scale 0, no NaN
        w[size_t(s.in)] = 3.f;                         // an outlier sets its output's scale
        const auto b = randomValues(size_t(s.out), 2);
        auto x = randomValues(size_t(s.rows) * s.in, 3);
        if (s.rows > 2) std::fill(x.begin() + s.in, x.begin() + 2 * s.in, 0.f);
        const float* bias = s.bias ? b.data() : nullptr;
        const PackedInt8 packed(w.data(), s.out, s.in);
        std::vector<float> fast(size_t(s.rows) * s.out), twin(fast.size());
        packedInt8Product(packed, bias, x.data(), s.in, s.rows, fast.data(), s.out);
        reference::packedInt8Product(packed, bias, x.data(), s.in, s.rows, twin.data(), s.out);
        expectNearTheTwin(packed, x.data(), s.rows, fast.data(), twin.data());
        if (s.rows > 2)
            for (int n = 0; n < s.out; ++n) EXPECT_EQ(fast[size_t(s.out) + n], bias ? bias[n] : 0.f);

        for (int r = 0; r < s.rows; ++r)
            for (int n = 0; n < s.out; ++n) {
                double exact = bias ? bias[n] : 0.0, absX = 0;
                for (int k = 0; k < s.in; ++k) {
                    exact += double(w[size_t(n) * s.in + k]) * x[size_t(r) * s.in + k];
                    absX += std::fabs(x[size_t(r) * s.in + k]);
                }
                const double bound = packed.scales()[n] / 2 * absX * (1 + 1e-4) + 1e-5 * std::fabs(exact);
                const double got = twin[size_t(r) * s.out + n];
                ASSERT_LE(std::fabs(got - exact), bound) << "row " << r << " output " << n;
            }
        EXPECT_EQ(packed.scales()[0], 0.f);
        if (s.out > 1) EXPECT_FLOAT_EQ(packed.scales()[1], 3.f / 127);

        x[0] = NAN;
        packedInt8Product(packed, bias, x.data(), s.in, s.rows, fast.data(), s.out);
        EXPECT_TRUE(std::isnan(fast[0]) && std::isnan(fast[size_t(s.out) - 1]));
        if (s.rows > 2) EXPECT_EQ(fast[size_t(2 * s.out)], twin[size_t(2 * s.out)]);
    }
}

// The int8 backend quantizes step weights only: window weights (the encoder, cross-attention
// keys and values) take the bf16 path unchanged, and every product over step weights, the
// feed-forward block included, is the int8 kernel's.
TEST(Int8Weights, BackendQuantizesStepWeightsOnly) {
    if (cpuLevel() < CpuLevel::Avx512Bf16)
        GTEST_SKIP() << "int8 is RowInt8 below the avx512_bf16 level: " << cpuLevelDescription();
    auto int8 = makeBackend("int8");
    auto bf16 = makeBackend("bf16");
    EXPECT_EQ(int8->name(), "int8");
    EXPECT_EQ(int8->storageType(), StorageType::BF16);
    const int in = 96, ffn = 384;
    const auto w1 = randomValues(size_t(ffn) * in, 4, 0.1f), b1 = randomValues(size_t(ffn), 5);
    const auto w2 = randomValues(size_t(in) * ffn, 6, 0.1f), b2 = randomValues(size_t(in), 7);
    const PackedInt8 q1(w1.data(), ffn, in), q2(w2.data(), in, ffn);
    auto step1 = int8->prepareLinear(w1.data(), b1.data(), ffn, in, LinearUse::Step);
    auto step2 = int8->prepareLinear(w2.data(), b2.data(), in, ffn, LinearUse::Step);
    auto window = int8->prepareLinear(w1.data(), b1.data(), ffn, in, LinearUse::Window);
    auto plain = bf16->prepareLinear(w1.data(), b1.data(), ffn, in, LinearUse::Window);
    for (int rows : {1, 5, 300}) {
        SCOPED_TRACE(rows);
        const auto x = randomValues(size_t(rows) * in, 8);
        std::vector<float> got(size_t(rows) * ffn), want(got.size());
        int8->linear(*step1, x.data(), rows, got.data());
        reference::packedInt8Product(q1, b1.data(), x.data(), in, rows, want.data(), ffn);
        expectNearTheTwin(q1, x.data(), rows, got.data(), want.data());

        int8->linear(*window, x.data(), rows, got.data());
        bf16->linear(*plain, x.data(), rows, want.data());
        EXPECT_EQ(maxAbsDiff(got.data(), want.data(), got.size()).maxAbs, 0.0);

        // Feed-forward over step weights: fc2(gelu(fc1(x))) added to the residual.
        const auto residual = randomValues(size_t(rows) * in, 9);
        auto y = residual;
        int8->feedForward(*step1, *step2, x.data(), rows, y.data());
        ReferenceBackend reference;
        reference::packedInt8Product(q1, b1.data(), x.data(), in, rows, want.data(), ffn);
        reference.gelu(want.data(), want.size());
        std::vector<float> expected(size_t(rows) * in);
        reference::packedInt8Product(q2, b2.data(), want.data(), ffn, rows, expected.data(), in);
        for (size_t i = 0; i < expected.size(); ++i) expected[i] += residual[i];
        EXPECT_LE(maxAbsDiff(y.data(), expected.data(), y.size()).maxAbs, 1e-3);
    }
}

// Row-quantized int8 products (the int8 type below avx512_bf16, and a kernel at every level from
// avx2), in both forms: oneDNN's integer product (windows) and the step kernel equal the plain
// twin's to float rounding, sums that would saturate 16-bit pairs without VNNI included (every
// input and weight at its largest); the twin stays within the rounding of both operands of the
// fp32 product. The backend multiplies decoder-step weights this way and the rest in fp32.
TEST(RowInt8, ProductMatchesItsTwinAndTheRoundingBound) {
    if (cpuLevel() < CpuLevel::Avx2) GTEST_SKIP() << "RowInt8 needs the avx2 level: " << cpuLevelDescription();
    dnnl::engine eng(dnnl::engine::kind::cpu, 0);
    dnnl::stream strm(eng);
    RowInt8Scratch scratch;
    const int limit = rowInt8InputLimit();
    EXPECT_EQ(limit, cpuLevel() >= CpuLevel::Avx512Bf16 ? 127 : 63);
    const Shape shapes[] = {{1, 512, 512, true}, {3, 512, 2048, true}, {9, 5120, 64, true},
                            {300, 80, 96, true}, {1500, 64, 48, false}, {2, 33, 17, true}};
    for (const bool steps : {false, true})
        for (const auto& s : shapes) {
            SCOPED_TRACE(std::string(steps ? "steps " : "windows ") + std::to_string(s.rows) + "x" +
                         std::to_string(s.in) + "x" + std::to_string(s.out));
            auto w = randomValues(size_t(s.out) * s.in, 11, 0.05f);
            std::fill(w.begin(), w.begin() + s.in, 0.f);  // an all-zero output: scale 0
            if (s.out > 2) std::fill(w.begin() + 2 * s.in, w.begin() + 3 * s.in, 0.5f);  // all at the limit
            const auto b = randomValues(size_t(s.out), 12);
            auto x = randomValues(size_t(s.rows) * s.in, 13);
            std::fill(x.begin(), x.begin() + s.in, 2.f);  // every input at its largest code
            if (s.rows > 2) std::fill(x.begin() + s.in, x.begin() + 2 * s.in, 0.f);
            const float* bias = s.bias ? b.data() : nullptr;
            RowInt8Weights fastWeights(w.data(), bias, s.out, s.in, limit, steps, &eng, &strm);
            const RowInt8Weights plain(w.data(), bias, s.out, s.in, limit, steps, nullptr, nullptr);
            EXPECT_EQ(fastWeights.codes.empty(), !steps);  // windows keep oneDNN's copy alone
            std::vector<float> fast(size_t(s.rows) * s.out), twin(fast.size());
            rowInt8Product(fastWeights, x.data(), s.rows, fast.data(), scratch, eng, strm);
            reference::rowInt8Product(plain, x.data(), s.rows, twin.data());
            for (size_t i = 0; i < fast.size(); ++i)
                ASSERT_NEAR(fast[i], twin[i], 1e-5 * (std::fabs(twin[i]) + 1)) << "at " << i;
            if (s.rows > 2)
                for (int n = 0; n < s.out; ++n) EXPECT_EQ(fast[size_t(s.out) + n], bias ? bias[n] : 0.f);

            for (int r = 0; r < s.rows; ++r) {
                float largest = 0;
                double absX = 0;
                for (int k = 0; k < s.in; ++k) {
                    largest = std::max(largest, std::fabs(x[size_t(r) * s.in + k]));
                    absX += std::fabs(x[size_t(r) * s.in + k]);
                }
                const double step = largest / double(steps ? kRowInt8WideLimit : limit);
                for (int n = 0; n < s.out; ++n) {
                    double exact = bias ? bias[n] : 0.0, absW = 0;
                    for (int k = 0; k < s.in; ++k) {
                        exact += double(w[size_t(n) * s.in + k]) * x[size_t(r) * s.in + k];
                        absW += std::fabs(w[size_t(n) * s.in + k]);
                    }
                    const double bound = step / 2 * absW + plain.scales[size_t(n)] / 2 * (absX + s.in * step / 2) +
                                         1e-5 * (std::fabs(exact) + 1);
                    ASSERT_LE(std::fabs(twin[size_t(r) * s.out + n] - exact), bound)
                        << "row " << r << " output " << n;
                }
            }
        }

    // The backend at levels below avx512_bf16.
    if (cpuLevel() >= CpuLevel::Avx512Bf16) return;
    auto backend = makeBackend("int8");
    EXPECT_EQ(backend->storageType(), StorageType::F32);
    const int in = 96, out = 200;
    const auto w = randomValues(size_t(out) * in, 14, 0.1f), b = randomValues(size_t(out), 15);
    const RowInt8Weights plain(w.data(), b.data(), out, in, limit, true, nullptr, nullptr);
    auto step = backend->prepareLinear(w.data(), b.data(), out, in, LinearUse::Step);
    auto window = backend->prepareLinear(w.data(), b.data(), out, in, LinearUse::Window);
    auto fp32 = makeBackend("fast");
    auto fp32Window = fp32->prepareLinear(w.data(), b.data(), out, in, LinearUse::Window);
    for (int rows : {1, 4, 9, 1500}) {
        const auto x = randomValues(size_t(rows) * in, 16);
        std::vector<float> got(size_t(rows) * out), want(got.size());
        backend->linear(*step, x.data(), rows, got.data());
        reference::rowInt8Product(plain, x.data(), rows, want.data());
        EXPECT_LE(maxAbsDiff(got.data(), want.data(), got.size()).maxAbs, 1e-4) << rows;
        backend->linear(*window, x.data(), rows, got.data());
        fp32->linear(*fp32Window, x.data(), rows, want.data());
        EXPECT_EQ(maxAbsDiff(got.data(), want.data(), got.size()).maxAbs, 0.0) << rows;
    }
}
