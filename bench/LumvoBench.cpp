// lumvo-bench: for one model directory and compute type, checks the output against the fp32
// path, then times model load, the encoder per 30 s window, the decoder per token,
// release-to-text for a 5 s utterance and peak memory, and the same for the fp32 path.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <dnnl.hpp>

#include "engine/WhisperEngine.h"
#include "engine/cpu/CpuLevel.h"
#include "engine/features/LogMel.h"
#include "engine/io/WavReader.h"
#include "engine/model/WhisperModel.h"
#include "engine/ops/AlignedVector.h"
#include "engine/ops/Backend.h"
#include "engine/text/Tokenizer.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// Peak resident set since the last resetPeakRss(), in MiB (VmHWM).
double peakRssMiB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss / 1024.0;
}

void resetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

int argmax(const std::vector<float>& v) {
    return int(std::max_element(v.begin(), v.end()) - v.begin());
}

struct Figures {
    std::string backend;
    double loadS = 0, encoderS = 0, encoderProductsS = 0, encoderAttentionProductsS = 0, decodeMsPerToken = 0, releaseToTextS = 0, firstReleaseToTextS = 0,
           peakRssMb = 0;
    std::vector<float> promptLogits;  // last prompt position, for the cross-check
    std::vector<int> greedyTokens;    // the 20-token decode
};

// Greedy decode of `n` tokens after `prompt`; returns the tokens.
std::vector<int> greedy(engine::WhisperModel& model, engine::DecoderState& state,
                        const std::vector<int>& prompt, int n, std::vector<float>* promptLogits) {
    auto logits = model.decode(state, prompt);
    if (promptLogits) *promptLogits = logits;
    std::vector<int> out;
    for (int i = 0; i < n; ++i) {
        out.push_back(argmax(logits));
        logits = model.decode(state, {out.back()});
    }
    return out;
}

// The attention's two products on one window, per layer and head, as oneDNN products of
// operands already in `type` and laid out as the attention holds them: scores Q K^T, (S, dHead)
// x (dHead, S) with K stored by rows, and their weighted sum P V, (S, S) x (S, dHead) (best of
// `runs`). Batched products over the heads run slower in this oneDNN.
double attentionProductsSeconds(dnnl::memory::data_type type, const engine::ModelConfig& cfg, int runs) {
    using dt = dnnl::memory::data_type;
    using tag = dnnl::memory::format_tag;
    const dnnl::memory::dim S = cfg.maxSourcePositions, d = cfg.dModel / cfg.encoderHeads;
    dnnl::engine cpu(dnnl::engine::kind::cpu, 0);
    dnnl::stream stream(cpu);
    const dnnl::memory::desc q({S, d}, type, tag::ab), k({d, S}, type, tag::ba), scores({S, S}, dt::f32, tag::ab),
        p({S, S}, type, tag::ab), v({S, d}, type, tag::ab), out({S, d}, dt::f32, tag::ab);
    dnnl::matmul qk(dnnl::matmul::primitive_desc(dnnl::matmul::desc(q, k, scores), cpu));
    dnnl::matmul pv(dnnl::matmul::primitive_desc(dnnl::matmul::desc(p, v, out), cpu));
    auto filled = [&](const dnnl::memory::desc& md) {
        dnnl::memory m(md, cpu);
        std::memset(m.get_data_handle(), 0, md.get_size());  // zeros: the values do not change the time
        return m;
    };
    dnnl::memory mq = filled(q), mk = filled(k), ms = filled(scores), mp = filled(p), mv = filled(v),
                 mo = filled(out);
    double best = 1e30;
    for (int r = 0; r < runs + 1; ++r) {
        const auto t0 = Clock::now();
        for (int i = 0; i < cfg.encoderLayers * cfg.encoderHeads; ++i) {
            qk.execute(stream, {{DNNL_ARG_SRC, mq}, {DNNL_ARG_WEIGHTS, mk}, {DNNL_ARG_DST, ms}});
            pv.execute(stream, {{DNNL_ARG_SRC, mp}, {DNNL_ARG_WEIGHTS, mv}, {DNNL_ARG_DST, mo}});
        }
        stream.wait();
        if (r > 0) best = std::min(best, seconds(t0));
    }
    return best;
}

// The encoder's matrix products alone on this backend, on one window (best of `runs`): both
// convolutions and, per layer, the query/key/value, output and two feed-forward products.
double layerProductsSeconds(engine::Backend& backend, const engine::ModelConfig& cfg, int runs) {
    const int S = cfg.maxSourcePositions, D = cfg.dModel, F = cfg.encoderFfn;
    struct Product {
        int rows, in, out;
    };
    const Product layer[] = {{S, D, 3 * D}, {S, D, D}, {S, D, F}, {S, F, D}};
    const Product convs[] = {{2 * S, cfg.nMels * 3, D}, {S, D * 3, D}};
    std::vector<std::unique_ptr<engine::PreparedLinear>> prepared;
    std::vector<Product> shapes;
    for (const auto& list : {std::vector<Product>(std::begin(layer), std::end(layer)),
                             std::vector<Product>(std::begin(convs), std::end(convs))})
        for (const auto& p : list) {
            std::vector<float> w(size_t(p.out) * p.in, 0.01f), b(size_t(p.out), 0.0f);
            prepared.push_back(backend.prepareLinear(w.data(), b.data(), p.out, p.in));
            shapes.push_back(p);
        }
    engine::AlignedVector<float> x(size_t(2 * S) * std::max({D * 3, F, cfg.nMels * 3}), 0.5f);
    engine::AlignedVector<float> y(size_t(2 * S) * std::max(3 * D, F));
    double best = 1e30;
    for (int r = 0; r < runs + 1; ++r) {  // the first run creates the primitives
        auto t0 = Clock::now();
        for (int l = 0; l < cfg.encoderLayers; ++l)
            for (size_t i = 0; i < 4; ++i) backend.linear(*prepared[i], x.data(), shapes[i].rows, y.data());
        for (size_t i = 4; i < shapes.size(); ++i) backend.linear(*prepared[i], x.data(), shapes[i].rows, y.data());
        if (r > 0) best = std::min(best, seconds(t0));
    }
    return best;
}

Figures measure(const std::string& dir, const std::string& backend, int runs, int tokens,
                const std::vector<float>& utterance, bool warmUp, bool releaseOnly) {
    Figures f;
    f.backend = backend;
    resetPeakRss();
    engine::WhisperEngine::Options options;
    options.backend = backend;
    options.warmUp = warmUp;
    auto t0 = Clock::now();
    auto eng = engine::WhisperEngine::fromDirectory(dir, options);
    f.loadS = seconds(t0);
    auto& model = eng->model();
    const auto& cfg = model.config();
    const auto& sp = eng->tokenizer().special();
    // The dictation prompt: start of transcript, (English,) transcribe, no timestamps.
    std::vector<int> prompt = {sp.startOfTranscript};
    if (const auto en = eng->tokenizer().languageToken("en"); en && sp.transcribe >= 0) {
        prompt.push_back(*en);
        prompt.push_back(sp.transcribe);
    }
    prompt.push_back(sp.noTimestamps);

    // Release to text: features, encoder, the window's cross-attention source, the prompt in one
    // pass, 20 tokens, in the engine's own caches as a dictation uses them.
    engine::DecoderState& state = eng->decoderState();
    auto releaseToText = [&] {
        const auto start = Clock::now();
        const auto mel5 = engine::logMelSpectrogram(utterance, cfg.nMels).window(0, engine::kWindowFrames);
        const auto enc5 = model.encode(mel5);
        model.startWindow(enc5, state);
        f.greedyTokens = greedy(model, state, prompt, 20, &f.promptLogits);
        return seconds(start);
    };
    // The first dictation after load: what loading leaves for it to create shows here.
    f.firstReleaseToTextS = releaseToText();

    if (releaseOnly) {
        std::vector<double> releases;
        for (int r = 0; r < 3; ++r) releases.push_back(releaseToText());
        std::sort(releases.begin(), releases.end());
        f.releaseToTextS = releases[1];
        f.peakRssMb = peakRssMiB();
        return f;
    }

    // Encoder on the utterance's window, best of `runs` after a warm-up that creates every
    // primitive (as the matrix products alone are timed).
    const auto mel = engine::logMelSpectrogram(utterance, cfg.nMels).window(0, engine::kWindowFrames);
    std::vector<float> enc = model.encode(mel);
    f.encoderS = 1e30;
    for (int r = 0; r < runs; ++r) {
        t0 = Clock::now();
        enc = model.encode(mel);
        f.encoderS = std::min(f.encoderS, seconds(t0));
    }

    // Decoder: median per-token time of a fixed-length decode. Its caches are reused below, as
    // the engine reuses them from one dictation to the next.
    {
        model.startWindow(enc, state);
        model.decode(state, prompt);
        const int n = std::min(tokens, cfg.maxTargetPositions - int(prompt.size()) - 1);
        std::vector<double> perToken;
        for (int i = 0; i < n; ++i) {
            t0 = Clock::now();
            model.decode(state, {sp.timestampBegin + (i % 100)});
            perToken.push_back(seconds(t0) * 1e3);
        }
        std::nth_element(perToken.begin(), perToken.begin() + n / 2, perToken.end());
        f.decodeMsPerToken = perToken[size_t(n / 2)];
    }

    // Later dictations: the median of three, so that one stall of the host does not decide it.
    std::vector<double> releases;
    for (int r = 0; r < 3; ++r) releases.push_back(releaseToText());
    std::sort(releases.begin(), releases.end());
    f.releaseToTextS = releases[1];
    f.peakRssMb = peakRssMiB();
    // After the peak: its scratch weights are not the model's.
    f.encoderAttentionProductsS = attentionProductsSeconds(
        model.backend().storageType() == engine::StorageType::BF16 ? dnnl::memory::data_type::bf16
                                                                    : dnnl::memory::data_type::f32,
        cfg, runs);
    f.encoderProductsS = layerProductsSeconds(model.backend(), cfg, runs) + f.encoderAttentionProductsS;
    return f;
}

void printText(const Figures& f, const char* label) {
    std::printf("%s (backend %s):\n", label, f.backend.c_str());
    std::printf("  model load:               %.3f s\n", f.loadS);
    const double layerProducts = f.encoderProductsS - f.encoderAttentionProductsS;
    std::printf("  encoder, one 30 s window: %.3f s (its matrix products alone %.3f s: %.2fx;\n"
                "                            without the attention's %.3f s: %.3f s, %.2fx)\n",
                f.encoderS, f.encoderProductsS, f.encoderS / f.encoderProductsS, f.encoderAttentionProductsS,
                layerProducts, f.encoderS / layerProducts);
    std::printf("  decoder:                  %.2f ms per token (median)\n", f.decodeMsPerToken);
    std::printf("  release-to-text, 5 s:     %.3f s (encoder, prompt, 20 tokens; median of 3)\n", f.releaseToTextS);
    std::printf("  first after load:         %.3f s\n", f.firstReleaseToTextS);
    std::printf("  peak memory:              %.0f MiB\n", f.peakRssMb);
}

std::string jsonFigures(const Figures& f) {
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "\"backend\": \"%s\", \"load_s\": %.4f, \"encoder_s\": %.4f, \"encoder_products_s\": %.4f, "
                  "\"encoder_attention_products_s\": %.4f, \"decode_ms_per_token\": %.3f, \"release_to_text_s\": %.4f, \"first_release_to_text_s\": %.4f, \"peak_rss_mb\": %.1f",
                  f.backend.c_str(), f.loadS, f.encoderS, f.encoderProductsS, f.encoderAttentionProductsS, f.decodeMsPerToken, f.releaseToTextS, f.firstReleaseToTextS,
                  f.peakRssMb);
    return buf;
}

}  // namespace

int main(int argc, char** argv) {
    // The CPU level before oneDNN's first use (it caps oneDNN); an unusable LUMVO_CPU_ISA is a
    // usage error.
    try {
        engine::cpuLevel();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lumvo-bench: %s\n", e.what());
        return 2;
    }
    std::string dir, computeType = "auto", wav, expect;
    int runs = 2, tokens = 32;
    bool json = false, skipReference = false, warmUp = true, releaseOnly = false;
    double tolerance = 0.05;  // largest logit difference, relative to the largest |logit|
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--model") dir = value();
        else if (a == "--compute-type") computeType = value();
        else if (a == "--wav") wav = value();
        else if (a == "--expect") expect = value();
        else if (a == "--runs") runs = std::max(1, std::atoi(value().c_str()));
        else if (a == "--tokens") tokens = std::max(1, std::atoi(value().c_str()));
        else if (a == "--tolerance") tolerance = std::atof(value().c_str());
        else if (a == "--json") json = true;
        else if (a == "--no-reference") skipReference = true;
        else if (a == "--no-warm-up") warmUp = false;
        else if (a == "--release-only") releaseOnly = true;
        else dir.clear(), i = argc;
    }
    if (dir.empty()) {
        std::fputs(
            "usage: lumvo-bench --model DIR [--compute-type auto|fp32|bf16|int8] [--json] [--runs "
            "N]\n"
            "                   [--tokens N] [--wav FILE --expect TEXT] [--tolerance R] "
            "[--no-reference] [--no-warm-up]\n"
            "                   [--release-only]\n"
            "--release-only times load and release-to-text alone (bench/compare-peer).\n"
            "The reference figures are the fp32 oneDNN path's: the plain reference loops are far\n"
            "too slow for large models. LUMVO_CPU_ISA lowers the CPU level (key cpu_isa).\n",
            stderr);
        return 2;
    }
    try {
        const std::string backend = engine::backendForComputeType(computeType);
        std::vector<float> utterance(5 * engine::kSampleRate);
        for (size_t i = 0; i < utterance.size(); ++i)
            utterance[i] = 0.1f * float(std::sin(double(i) * 0.05) * std::sin(double(i) * 0.0003));

        // Correctness first: the given clip must give the expected text on this compute type.
        if (!wav.empty()) {
            engine::WhisperEngine::Options options;
            options.backend = backend;
            auto eng = engine::WhisperEngine::fromDirectory(dir, options);
            const auto r = eng->transcribe(engine::toMono16k(engine::readWav(wav)),
                                           engine::DecodingSettings::forDictation(false));
            const std::string text = r.empty() ? "" : r[0].text;
            if (!expect.empty() && text != expect) {
                std::fprintf(stderr, "wrong transcript:\n  got      \"%s\"\n  expected \"%s\"\n", text.c_str(),
                             expect.c_str());
                return 1;
            }
            if (!json) std::printf("transcript checked: \"%s\"\n", text.c_str());
        }

        const Figures fig = measure(dir, backend, runs, tokens, utterance, warmUp, releaseOnly);
        Figures ref;
        double worst = 0, scaleOf = 0;
        bool sameTokens = true;
        const bool compare = !skipReference;
        if (compare) {
            ref = measure(dir, "fast", runs, tokens, utterance, warmUp, releaseOnly);
            for (size_t i = 0; i < ref.promptLogits.size(); ++i) {
                worst = std::max(worst, double(std::fabs(fig.promptLogits[i] - ref.promptLogits[i])));
                scaleOf = std::max(scaleOf, double(std::fabs(ref.promptLogits[i])));
            }
            sameTokens = fig.greedyTokens == ref.greedyTokens;
        }
        const double relative = scaleOf > 0 ? worst / scaleOf : 0;
        if (json) {
            std::printf("{\"compute_type\": \"%s\", \"cpu_isa\": \"%s\", %s", computeType.c_str(),
                        engine::cpuLevelName(engine::cpuLevel()), jsonFigures(fig).c_str());
            if (compare)
                std::printf(", \"logits_max_abs_diff\": %.5f, \"logits_max_abs\": %.4f, \"same_tokens\": %s, "
                            "\"reference\": {%s}, \"ratio_to_reference\": {\"load\": %.3f, \"encoder\": %.3f, "
                            "\"decode\": %.3f, \"release_to_text\": %.3f, \"peak_rss\": %.3f}",
                            worst, scaleOf, sameTokens ? "true" : "false", jsonFigures(ref).c_str(),
                            fig.loadS / ref.loadS, fig.encoderS / ref.encoderS,
                            fig.decodeMsPerToken / ref.decodeMsPerToken, fig.releaseToTextS / ref.releaseToTextS,
                            fig.peakRssMb / ref.peakRssMb);
            std::printf("}\n");
        } else {
            printText(fig, ("compute type " + computeType + ", CPU level " +
                            engine::cpuLevelDescription())
                               .c_str());
            if (compare) {
                printText(ref, "reference: fp32 oneDNN path");
                std::printf("ratios to the reference: load %.2f, encoder %.2f, decoder %.2f, release-to-text %.2f, "
                            "peak memory %.2f\n",
                            fig.loadS / ref.loadS, fig.encoderS / ref.encoderS,
                            fig.decodeMsPerToken / ref.decodeMsPerToken, fig.releaseToTextS / ref.releaseToTextS,
                            fig.peakRssMb / ref.peakRssMb);
                std::printf("logits after the prompt: largest difference %.5f (largest |logit| %.3f); "
                            "20 greedy tokens %s\n",
                            worst, scaleOf, sameTokens ? "identical" : "differ");
            }
        }
        if (compare && relative > tolerance) {
            std::fprintf(stderr, "lumvo-bench: logits differ from the fp32 path by %.5f, more than %.3f of the "
                                 "largest |logit| %.3f\n", worst, tolerance, scaleOf);
            return 1;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lumvo-bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
