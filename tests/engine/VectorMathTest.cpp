// The vectorised row kernels against their scalar reference twins, across sizes and edge values.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <vector>

#include "TestSupport.h"
#include "engine/EngineError.h"
#include "engine/ops/VectorMath.h"

namespace vm = engine::vecmath;

namespace {

constexpr int kSizes[] = {1, 7, 16, 17, 1500, 1501};
constexpr float kInf = std::numeric_limits<float>::infinity();

// Worst errors go into the test report in %g form (std::to_string would print 0.000000).
void recordWorst(const char* name, double worst) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3g", worst);
    ::testing::Test::RecordProperty(name, text);
}

std::vector<float> uniformValues(size_t n, float low, float high, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(low, high);
    std::vector<float> v(n);
    for (auto& x : v) x = dist(rng);
    return v;
}

// The dispatching functions (AVX-512 from the avx512 CPU level up) and the portable loops, both
// at the level in use.
struct Implementation {
    const char* name;
    void (*softmaxRow)(float*, int, int);
    void (*softmaxRowToBf16)(float*, int, int, uint16_t*);
    void (*gelu)(float*, size_t);
};
const Implementation kImplementations[] = {
    {"dispatched", vm::softmaxRow, vm::softmaxRowToBf16, vm::gelu},
    {"portable", vm::portable::softmaxRow, vm::portable::softmaxRowToBf16, vm::portable::gelu}};

struct SoftmaxCase {
    float spread;     // values uniform in [-spread, spread]
    bool maskedTail;  // visible = n / 2 + 1 instead of n
    bool withNegInf;  // every third visible value -inf (never the first)
};

TEST(VectorMathTest, SoftmaxMatchesReference) {
    for (const Implementation& impl : kImplementations) {
    SCOPED_TRACE(impl.name);
        const SoftmaxCase cases[] = {{1, false, false}, {1, true, false},   {100, false, false},
                                     {100, true, true}, {100, false, true}, {8, true, true}};
        double worst = 0;
        for (const SoftmaxCase& c : cases) {
            for (int n : kSizes) {
                SCOPED_TRACE("n " + std::to_string(n) + " spread " + std::to_string(c.spread) +
                             (c.maskedTail ? " masked" : "") + (c.withNegInf ? " -inf" : ""));
                const int visible = c.maskedTail ? n / 2 + 1 : n;
                std::vector<float> x = uniformValues(n, -c.spread, c.spread, unsigned(n));
                if (c.withNegInf)
                    for (int i = 1; i < visible; i += 3) x[i] = -kInf;
                // Garbage past visible must not leak in.
                for (int i = visible; i < n; ++i) x[i] = 1e30f;

                std::vector<float> fast = x, ref = x, scratch = x;
                impl.softmaxRow(fast.data(), visible, n);
                vm::reference::softmaxRow(ref.data(), visible, n);
                std::vector<uint16_t> fast16(n, 0xffff), ref16(n, 0xffff);
                impl.softmaxRowToBf16(scratch.data(), visible, n, fast16.data());
                std::vector<float> refScratch = x;
                vm::reference::softmaxRowToBf16(refScratch.data(), visible, n, ref16.data());

                for (int i = 0; i < n; ++i) {
                    if (i >= visible) {
                        ASSERT_EQ(fast[i], 0.0f) << i;
                        ASSERT_EQ(fast16[i], 0) << i;
                        continue;
                    }
                    // Below e^-87.3 the fast exp flushes to 0; the reference keeps ~1e-38.
                    const double err = std::fabs(double(fast[i]) - ref[i]);
                    ASSERT_LE(err, 4e-7 * ref[i] + 2e-38) << i << ": " << fast[i] << " vs " << ref[i];
                    if (ref[i] > 1e-30f) worst = std::max(worst, err / ref[i]);
                    // bf16 results may differ by one step (2^-7 relative) where the fp32 value sits
                    // on a tie, and by the flushed underflow.
                    const float f16 = std::bit_cast<float>(uint32_t(fast16[i]) << 16);
                    const float r16 = std::bit_cast<float>(uint32_t(ref16[i]) << 16);
                    ASSERT_LE(std::fabs(f16 - r16), 0.0079f * r16 + 2e-38f) << i;
                }
            }
        }
        recordWorst("worstRelative", worst);
    }
}

TEST(VectorMathTest, SoftmaxEdgeRows) {
    // Two values d apart: the smaller one's probability tracks e^d down to the underflow limit.
    for (float d = -87.0f; d <= 0.0f; d += 0.37f) {
        float x[2] = {0.0f, d};
        vm::softmaxRow(x, 2, 2);
        const double expected = std::exp(double(d)) / (1.0 + std::exp(double(d)));
        ASSERT_NEAR(x[1], expected, 3e-7 * expected) << d;
    }
    float far[2] = {0.0f, -90.0f};
    vm::softmaxRow(far, 2, 2);
    EXPECT_EQ(far[0], 1.0f);
    EXPECT_EQ(far[1], 0.0f);

    // All visible values masked: uniform rather than 0 / 0.
    float masked[5] = {-kInf, -kInf, -kInf, 7.0f, 7.0f};
    vm::softmaxRow(masked, 3, 5);
    for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(masked[i], 1.0f / 3);
    EXPECT_EQ(masked[3], 0.0f);

    float row[4] = {};
    uint16_t out[4];
    EXPECT_THROW(vm::softmaxRow(row, 0, 4), engine::ArgumentError);
    EXPECT_THROW(vm::softmaxRowToBf16(row, 5, 4, out), engine::ArgumentError);
}

TEST(VectorMathTest, GeluMatchesReference) {
    for (const Implementation& impl : kImplementations) {
    SCOPED_TRACE(impl.name);
        for (int n : kSizes) {
            SCOPED_TRACE("n " + std::to_string(n));
            std::vector<float> x = uniformValues(n, -10.0f, 10.0f, 100u + unsigned(n));
            std::vector<float> fast = x, ref = x;
            impl.gelu(fast.data(), fast.size());
            vm::reference::gelu(ref.data(), ref.size());
            for (int i = 0; i < n; ++i) ASSERT_NEAR(fast[i], ref[i], 1e-6) << "x = " << x[i];
        }
        // A dense sweep over the region where erf bends, then magnitudes past where it saturates.
        std::vector<float> sweep;
        for (float v = -10.0f; v <= 10.0f; v += 1.0f / 1024) sweep.push_back(v);
        std::vector<float> fast = sweep, ref = sweep;
        impl.gelu(fast.data(), fast.size());
        vm::reference::gelu(ref.data(), ref.size());
        double worst = 0;
        for (size_t i = 0; i < sweep.size(); ++i) {
            worst = std::max(worst, std::fabs(double(fast[i]) - ref[i]));
            ASSERT_NEAR(fast[i], ref[i], 1e-6) << "x = " << sweep[i];
        }
        recordWorst("worstAbsolute", worst);

        std::vector<float> large = {10.0f, 15.0f, 100.0f, 1e4f, 3e38f, -10.0f, -15.0f, -1e4f, -3e38f};
        std::vector<float> out = large;
        impl.gelu(out.data(), out.size());
        for (size_t i = 0; i < large.size(); ++i) {
            if (large[i] > 0)
                EXPECT_EQ(out[i], large[i]);
            else
                EXPECT_LE(std::fabs(out[i]), 1e-20f) << large[i];
        }
    }
}

TEST(VectorMathTest, LayerNormMatchesReference) {
    for (int n : kSizes) {
        SCOPED_TRACE("cols " + std::to_string(n));
        // An offset much larger than the spread: a one-pass variance would cancel badly.
        std::vector<float> x = uniformValues(n, 99.0f, 101.0f, 200u + unsigned(n));
        const std::vector<float> gamma = uniformValues(n, 0.5f, 2.0f, 300u);
        const std::vector<float> beta = uniformValues(n, -1.0f, 1.0f, 400u);
        std::vector<float> fast(n), ref(n);
        vm::layerNormRow(x.data(), n, gamma.data(), beta.data(), 1e-5f, fast.data());
        vm::reference::layerNormRow(x.data(), n, gamma.data(), beta.data(), 1e-5f, ref.data());
        for (int i = 0; i < n; ++i) ASSERT_NEAR(fast[i], ref[i], 1e-4) << i;
        // In place gives the same row.
        vm::layerNormRow(x.data(), n, gamma.data(), beta.data(), 1e-5f, x.data());
        for (int i = 0; i < n; ++i) ASSERT_EQ(x[i], fast[i]) << i;
    }
}

TEST(VectorMathTest, Bf16Rounding) {
    struct Case {
        uint32_t in;
        uint16_t out;
    };
    const Case cases[] = {
        {0x3F800000u, 0x3F80},  // 1.0
        {0x3F808000u, 0x3F80},  // tie, even below: down
        {0x3F818000u, 0x3F82},  // tie, odd below: up
        {0x3F808001u, 0x3F81},  // just above the tie
        {0x3F807FFFu, 0x3F80},  // just below the tie
        {0xBF818000u, 0xBF82},  // negative tie
        {0x80000000u, 0x8000},  // -0
        {0x00000001u, 0x0000},  // smallest subnormal
        {0x7F800000u, 0x7F80},  // inf
        {0xFF800000u, 0xFF80},  // -inf
        {0x7FC00000u, 0x7FC0},  // quiet NaN
        {0x7F800001u, 0x7FC0},  // NaN with only low bits set must not become inf
        {0xFFFFFFFFu, 0xFFFF},  // negative NaN with all bits
        {0x7F7F7FFFu, 0x7F7F},  // below the top tie: largest finite bf16
        {0x7F7F8000u, 0x7F80},  // FLT_MAX region tie rounds to even: overflow to inf
        {0x7F7FFFFFu, 0x7F80},  // FLT_MAX
    };
    // Padded to lengths that exercise both vector bodies and scalar tails.
    for (int n : {int(std::size(cases)), 17, 1501}) {
        std::vector<float> x(n);
        for (int i = 0; i < n; ++i) x[i] = std::bit_cast<float>(cases[i % std::size(cases)].in);
        std::vector<uint16_t> fast(n), ref(n);
        vm::toBf16(x.data(), n, fast.data());
        vm::reference::toBf16(x.data(), n, ref.data());
        for (int i = 0; i < n; ++i) {
            const Case& c = cases[i % std::size(cases)];
            ASSERT_EQ(fast[i], c.out) << std::hex << c.in;
            ASSERT_EQ(ref[i], c.out) << std::hex << c.in;
        }
    }
    // Every bf16 pattern survives bf16 -> fp32 -> bf16 (NaNs stay NaN).
    std::vector<uint16_t> all(65536), back(65536);
    for (int i = 0; i < 65536; ++i) all[i] = uint16_t(i);
    std::vector<float> wide(65536), wideRef(65536);
    vm::fromBf16(all.data(), all.size(), wide.data());
    vm::reference::fromBf16(all.data(), all.size(), wideRef.data());
    vm::toBf16(wide.data(), wide.size(), back.data());
    for (int i = 0; i < 65536; ++i) {
        ASSERT_EQ(std::bit_cast<uint32_t>(wide[i]), uint32_t(i) << 16) << i;
        ASSERT_EQ(std::bit_cast<uint32_t>(wideRef[i]), uint32_t(i) << 16) << i;
        if (std::isnan(wide[i]))
            ASSERT_TRUE(std::isnan(std::bit_cast<float>(uint32_t(back[i]) << 16))) << i;
        else
            ASSERT_EQ(back[i], all[i]) << i;
    }
}

}  // namespace
