// Every kernel of every backend against the plain reference loops, across sizes and strides.
#include <random>

#include <oneapi/dnnl/dnnl.hpp>
#include "TestSupport.h"

#include "engine/EngineError.h"
#include "engine/cpu/CpuLevel.h"
#include "engine/ops/Backend.h"
#include "engine/ops/ReferenceBackend.h"

using namespace engine;
using namespace enginetest;

namespace {

// fp32 kernels summing in a different order than the double-accumulating reference.
constexpr double kTolerance = 2e-4;

// Each test gets a backend made from its parameter and a ReferenceBackend, and compares the
// backend's result with the reference's on identical inputs.
class OpsTest : public ::testing::TestWithParam<std::string> {
protected:
    std::unique_ptr<Backend> backend = makeBackend(GetParam());
    ReferenceBackend reference;
};

// These results are worked out by hand, so they would catch a fault that the reference shares with
// a backend.
TEST_P(OpsTest, HandChecksOnTinyInputs) {
    // y = x W^T + b with W = [[1, 2], [3, 4], [5, 6]], b = [1, 0, -1].
    const float w[] = {1, 2, 3, 4, 5, 6}, b[] = {1, 0, -1}, x[] = {1, 1, 2, -1};
    auto p = backend->prepareLinear(w, b, 3, 2);
    float y[6];
    backend->linear(*p, x, 2, y);
    // Row [1, 1] gives 1+2+1 = 4, 3+4+0 = 7, 5+6-1 = 10; row [2, -1] gives 2-2+1 = 1, 6-4+0 = 2,
    // 10-6-1 = 3.
    EXPECT_EQ(std::vector<float>(y, y + 6), (std::vector<float>{4, 7, 10, 1, 2, 3}));
    float g[] = {0.0f, 1.0f, -1.0f};
    backend->gelu(g, 3);
    // These are x·Φ(x) with the standard normal's Φ: Φ(1) = 0.8413447 and -Φ(-1) = -0.1586553. The
    // tanh approximation gives about 0.84119 at 1, which is 1.5e-4 away, so the 1e-6 bound
    // requires the exact form.
    EXPECT_NEAR(g[1], 0.8413447f, 1e-6);
    EXPECT_NEAR(g[2], -0.1586553f, 1e-6);
    float s[] = {0.0f, std::log(3.0f)};
    backend->softmaxRows(s, 1, 2);
    // exp(0) : exp(log 3) is 1 : 3, so the row becomes 0.25 and 0.75.
    EXPECT_NEAR(s[0], 0.25f, 1e-6);
    const float ln[] = {1, 3}, gamma[] = {2, 2}, beta[] = {0, 1};
    float lo[2];
    // Mean 2 and variance 1 (dividing by the count, not by count - 1) normalise [1, 3] to [-1, 1];
    // gamma 2 and beta [0, 1] then give [-2, 3]. An epsilon of 0 does no harm here because the
    // variance is not zero.
    backend->layerNorm(ln, 1, 2, gamma, beta, 0.0f, lo);
    EXPECT_NEAR(lo[0], -2.0f, 1e-5);
    EXPECT_NEAR(lo[1], 3.0f, 1e-5);
}

TEST_P(OpsTest, LinearAndGemmMatchTheReference) {
    struct Shape {
        int rows, in, out;
        bool bias;
    };
    // The shapes mix one row and many rows, a very wide output, sizes that are not multiples of
    // common vector widths and a single input column; two of them run without bias.
    const Shape shapes[] = {{1, 384, 384, true}, {3, 64, 51865, false}, {1500, 96, 40, true},
                            {7, 33, 17, true},   {2, 1, 5, false}};
    for (const auto& s : shapes) {
        SCOPED_TRACE(std::to_string(s.rows) + "x" + std::to_string(s.in) + "x" + std::to_string(s.out));
        // Fixed seeds give every run the same data, and separate seeds keep the weights, the bias
        // and the inputs unrelated.
        const auto w = randomValues(size_t(s.out) * s.in, 1, 0.1f);
        const auto b = randomValues(size_t(s.out), 2);
        const auto x = randomValues(size_t(s.rows) * s.in, 3);
        // A null bias pointer prepares a layer without bias.
        auto pf = backend->prepareLinear(w.data(), s.bias ? b.data() : nullptr, s.out, s.in);
        auto pr = reference.prepareLinear(w.data(), s.bias ? b.data() : nullptr, s.out, s.in);
        std::vector<float> yf(size_t(s.rows) * s.out), yr(yf.size());
        // Twice: the second call reuses whatever the backend cached for this row count.
        for (int pass = 0; pass < 2; ++pass) {
            backend->linear(*pf, x.data(), s.rows, yf.data());
            reference.linear(*pr, x.data(), s.rows, yr.data());
            EXPECT_LE(maxAbsDiff(yf.data(), yr.data(), yf.size()).maxAbs, kTolerance);
        }
    }
    // Strided gemm on sub-matrices (column offset 3, row strides wider than the rows).
    const int M = 37, N = 29, K = 19, ld = 50;
    // Both matrices are allocated as rows of width ld, so K = 19 columns from column 3 stay inside
    // each row; with transB false, B's K rows read as K × N also fit, 19 rows within 29.
    const auto A = randomValues(size_t(M) * ld, 4), B = randomValues(size_t(N) * ld, 5);
    for (bool transB : {true, false}) {
        // Both C buffers start at 7 and are compared whole, so any difference between the kernels
        // outside the M × N block at column offset 3 also shows.
        std::vector<float> cf(size_t(M) * ld, 7.0f), cr(cf);
        backend->gemm(transB, M, N, K, 0.5f, A.data() + 3, ld, B.data() + 3, ld, cf.data() + 3, ld);
        reference.gemm(transB, M, N, K, 0.5f, A.data() + 3, ld, B.data() + 3, ld, cr.data() + 3, ld);
        EXPECT_LE(maxAbsDiff(cf.data(), cr.data(), cf.size()).maxAbs, kTolerance) << "transB " << transB;
    }
}

TEST_P(OpsTest, ElementwiseKernelsMatchTheReference) {
    // Widths run from a single column to an odd length; inputs scaled by 3 spread the softmax
    // inputs wider.
    for (int cols : {1, 7, 384, 1501}) {
        const int rows = 9;
        auto x = randomValues(size_t(rows) * cols, 6, 3.0f);
        const auto gamma = randomValues(size_t(cols), 7), beta = randomValues(size_t(cols), 8);
        std::vector<float> yf(x.size()), yr(x.size());
        backend->layerNorm(x.data(), rows, cols, gamma.data(), beta.data(), 1e-5f, yf.data());
        reference.layerNorm(x.data(), rows, cols, gamma.data(), beta.data(), 1e-5f, yr.data());
        EXPECT_LE(maxAbsDiff(yf.data(), yr.data(), yf.size()).maxAbs, kTolerance) << cols;
        auto sf = x, sr = x;
        backend->softmaxRows(sf.data(), rows, cols);
        reference.softmaxRows(sr.data(), rows, cols);
        // Softmax outputs lie in [0, 1], so a tighter absolute bound applies.
        EXPECT_LE(maxAbsDiff(sf.data(), sr.data(), sf.size()).maxAbs, 1e-6) << cols;
        auto gf = x, gr = x;
        backend->gelu(gf.data(), gf.size());
        reference.gelu(gr.data(), gr.size());
        EXPECT_LE(maxAbsDiff(gf.data(), gr.data(), gf.size()).maxAbs, 1e-5) << cols;
        auto af = x, ar = x;
        backend->addInPlace(af.data(), gamma.data(), size_t(cols));
        reference.addInPlace(ar.data(), gamma.data(), size_t(cols));
        // Exact equality: each element is a single float addition, which rounds the same way in
        // both.
        EXPECT_EQ(af, ar);
    }
}

TEST_P(OpsTest, AttentionMatchesTheReference) {
    struct Case {
        int Tq, Tk, heads, dHead;
        bool causal;
        int offset;
    };
    // Decoder steps (one query, cached keys), a batched prompt, an encoder-sized block that
    // crosses the fast path's 256-row tiles.
    const Case cases[] = {{1, 1500, 6, 64, false, 0}, {1, 5, 2, 32, true, 4}, {4, 4, 3, 16, true, 0},
                          {3, 10, 2, 8, true, 7},    {300, 300, 2, 32, false, 0}, {520, 520, 1, 8, true, 0}};
    // The 300-row and 520-row cases give 256 + 44 and 2 × 256 + 8 rows, so full tiles and a
    // partial tile are both crossed.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.Tq) + "x" + std::to_string(c.Tk) + (c.causal ? " causal" : ""));
        const int D = c.heads * c.dHead, ld = D + 5;  // padded rows: strides are honoured
        const auto q = randomValues(size_t(c.Tq) * ld, 9), k = randomValues(size_t(c.Tk) * ld, 10),
                   v = randomValues(size_t(c.Tk) * ld, 11);
        // Outputs start at zero and the whole padded buffer is compared, so the 5 padding columns
        // of each row must come out the same from both kernels.
        std::vector<float> of(size_t(c.Tq) * ld, 0.f), orf(of);
        backend->attention(q.data(), ld, k.data(), ld, v.data(), ld, c.Tq, c.Tk, c.heads, c.dHead,
                           c.causal, c.offset, of.data(), ld);
        reference.attention(q.data(), ld, k.data(), ld, v.data(), ld, c.Tq, c.Tk, c.heads, c.dHead,
                            c.causal, c.offset, orf.data(), ld);
        EXPECT_LE(maxAbsDiff(of.data(), orf.data(), of.size()).maxAbs, kTolerance);
    }
}

// One instance per backend name.
INSTANTIATE_TEST_SUITE_P(Backends, OpsTest, ::testing::ValuesIn(backendNames()),
                         [](const auto& info) { return info.param; });

TEST(Backends, UnknownNameIsAnError) {
    // An unrecognised backend name throws ArgumentError.
    EXPECT_THROW(makeBackend("gpu"), ArgumentError);
}

// LUMVO_CPU_ISA sets the level of the whole process, oneDNN's instruction set included; the
// names round-trip and the levels are ordered.
TEST(CpuLevel, TheVariableSetsTheLevelOfTheProcessAndOfOneDnn) {
    // The level in use never exceeds the processor's; when the variable is set it names the level
    // in use, and when unset the level is the processor's own.
    const char* wanted = std::getenv("LUMVO_CPU_ISA");
    const CpuLevel level = cpuLevel();
    EXPECT_LE(level, processorCpuLevel());
    if (wanted && *wanted)
        EXPECT_STREQ(cpuLevelName(level), wanted);
    else
        EXPECT_EQ(level, processorCpuLevel());
    // Indexed by the level's integer value, so this relies on the levels below Amx being numbered
    // 0 to 3 in the order of the names checked at the end of this test.
    const dnnl::cpu_isa caps[] = {dnnl::cpu_isa::sse41, dnnl::cpu_isa::avx2,
                                  dnnl::cpu_isa::avx512_core, dnnl::cpu_isa::avx512_core_bf16};
    // Checked only when a level was requested; Amx has no entry in caps.
    if (wanted && *wanted && level < CpuLevel::Amx) {
        const unsigned cap = unsigned(caps[int(level)]);
        // oneDNN's cpu_isa values are bit masks, so a bit of the effective set outside the level's
        // mask means oneDNN would use instructions above the requested level.
        EXPECT_EQ(unsigned(dnnl::get_effective_cpu_isa()) & ~cap, 0u)
            << "oneDNN runs above " << cpuLevelName(level);
    }
    // Each name maps to a level and back to the same text.
    for (const char* name : {"x86-64", "avx2", "avx512", "avx512_bf16", "amx"}) {
        const auto named = cpuLevelNamed(name);
        ASSERT_TRUE(named) << name;
        EXPECT_STREQ(cpuLevelName(*named), name);
    }
    EXPECT_LT(*cpuLevelNamed("avx2"), *cpuLevelNamed("avx512_bf16"));
    // Lookup is case sensitive, and an unknown name gives an empty optional.
    EXPECT_FALSE(cpuLevelNamed("AVX2"));
    EXPECT_FALSE(cpuLevelNamed("sse4"));
}

}  // namespace
