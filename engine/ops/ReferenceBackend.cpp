// Plain loops, accumulating in double where sums are long, so the result is a fair reference.
#include "ReferenceBackend.h"

#include <cmath>
#include <limits>
#include <vector>

namespace engine {

namespace {

struct ReferenceLinear : PreparedLinear {
    std::vector<float> weight;  // (out, in)
    std::vector<float> bias;    // (out) or empty
};

}  // namespace

// Copies the weights, and the bias when one is given, into the prepared object. The use hint is
// ignored, so every use gets the same plain (out, in) layout.
std::unique_ptr<PreparedLinear> ReferenceBackend::prepareLinear(const float* weight,
                                                                const float* bias, int out,
                                                                int in, LinearUse) {
    auto p = std::make_unique<ReferenceLinear>();
    p->outFeatures = out;
    p->inFeatures = in;
    p->weight.assign(weight, weight + size_t(out) * in);
    if (bias) p->bias.assign(bias, bias + out);
    return p;
}

void ReferenceBackend::linear(const PreparedLinear& w, const float* x, int rows, float* y) {
    // The cast relies on w having come from this backend's prepareLinear.
    const auto& p = static_cast<const ReferenceLinear&>(w);
    const int in = p.inFeatures, out = p.outFeatures;
    for (int r = 0; r < rows; ++r) {
        const float* xr = x + size_t(r) * in;
        for (int o = 0; o < out; ++o) {
            const float* wr = p.weight.data() + size_t(o) * in;
            // The bias, if any, starts the double sum; an empty bias means it starts at zero.
            double acc = p.bias.empty() ? 0.0 : p.bias[o];
            for (int i = 0; i < in; ++i) acc += double(xr[i]) * wr[i];
            y[size_t(r) * out + o] = float(acc);
        }
    }
}

// C = alpha * A op(B). C is overwritten, with no term for its old contents. With transB, B is read
// as (N, K) rows; otherwise it is read as (K, N).
void ReferenceBackend::gemm(bool transB, int M, int N, int K, float alpha, const float* A, int lda,
                            const float* B, int ldb, float* C, int ldc) {
    for (int m = 0; m < M; ++m) {
        for (int n = 0; n < N; ++n) {
            double acc = 0.0;
            for (int kk = 0; kk < K; ++kk) {
                const float b = transB ? B[size_t(n) * ldb + kk] : B[size_t(kk) * ldb + n];
                acc += double(A[size_t(m) * lda + kk]) * b;
            }
            // alpha is applied once, after the whole double-precision sum.
            C[size_t(m) * ldc + n] = float(alpha * acc);
        }
    }
}

void ReferenceBackend::layerNorm(const float* x, int rows, int cols, const float* gamma,
                                 const float* beta, float eps, float* y) {
    for (int r = 0; r < rows; ++r) {
        const float* xr = x + size_t(r) * cols;
        double mean = 0.0;
        for (int c = 0; c < cols; ++c) mean += xr[c];
        // This is the population variance: both averages divide by cols, not cols - 1.
        mean /= cols;
        double var = 0.0;
        for (int c = 0; c < cols; ++c) var += (xr[c] - mean) * (xr[c] - mean);
        var /= cols;
        // eps goes inside the square root, so a constant row gives 1 / sqrt(eps) rather than a
        // division by zero.
        const double inv = 1.0 / std::sqrt(var + eps);
        for (int c = 0; c < cols; ++c)
            y[size_t(r) * cols + c] = float((xr[c] - mean) * inv * gamma[c] + beta[c]);
    }
}

void ReferenceBackend::gelu(float* x, size_t n) {
    // This is the exact erf form of GELU, not the tanh approximation.
    for (size_t i = 0; i < n; ++i) x[i] = float(0.5 * x[i] * (1.0 + std::erf(x[i] / std::sqrt(2.0))));
}

void ReferenceBackend::softmaxRows(float* x, int rows, int cols) {
    for (int r = 0; r < rows; ++r) {
        float* xr = x + size_t(r) * cols;
        float mx = -std::numeric_limits<float>::infinity();
        // Subtracting the row maximum keeps every exponential at or below 1. The exponentials are
        // computed twice rather than stored.
        for (int c = 0; c < cols; ++c) mx = std::max(mx, xr[c]);
        double sum = 0.0;
        for (int c = 0; c < cols; ++c) sum += std::exp(double(xr[c]) - mx);
        for (int c = 0; c < cols; ++c) xr[c] = float(std::exp(double(xr[c]) - mx) / sum);
    }
}

void ReferenceBackend::addInPlace(float* y, const float* x, size_t n) {
    for (size_t i = 0; i < n; ++i) y[i] += x[i];
}

void ReferenceBackend::attention(const float* q, int ldq, StoredRows k, StoredRows v, int Tq,
                                 int Tk, int heads, int dHead, bool causal, int causalOffset,
                                 float* out, int ldo) {
    // Scores are scaled by 1 / sqrt(dHead).
    const double scale = 1.0 / std::sqrt(double(dHead));
    std::vector<double> scores(Tk);
    for (int h = 0; h < heads; ++h) {
        for (int i = 0; i < Tq; ++i) {
            // Query i sees keys up to causalOffset + i, capped at Tk. With causalOffset 3, query 0
            // sees 4 keys and query 1 sees 5.
            const int visible = causal ? std::min(Tk, causalOffset + i + 1) : Tk;
            double mx = -std::numeric_limits<double>::infinity();
            for (int j = 0; j < visible; ++j) {
                double s = 0.0;
                for (int d = 0; d < dHead; ++d)
                    s += double(q[size_t(i) * ldq + h * dHead + d]) * k.at(size_t(j), h * dHead + d);
                scores[j] = s * scale;
                mx = std::max(mx, scores[j]);
            }
            double sum = 0.0;
            // Each score is replaced by its shifted exponential, and the sum is accumulated at the
            // same time for the division below.
            for (int j = 0; j < visible; ++j) sum += (scores[j] = std::exp(scores[j] - mx));
            for (int d = 0; d < dHead; ++d) {
                double acc = 0.0;
                for (int j = 0; j < visible; ++j) acc += scores[j] * v.at(size_t(j), h * dHead + d);
                out[size_t(i) * ldo + h * dHead + d] = float(acc / sum);
            }
        }
    }
}

}  // namespace engine
