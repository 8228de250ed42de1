// lumvo-transcribe: transcribes WAV files with the speech engine, one line (or JSON) per file.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "LumvoVersion.h"
#include "ModelArgument.h"
#include "ModelStore.h"
#include "engine/WhisperEngine.h"
#include "engine/cpu/CpuLevel.h"
#include "engine/io/WavReader.h"
#include "engine/ops/Backend.h"

namespace {

// Writes the help text to `to`: standard output for --help and standard error for usage errors.
void usage(std::FILE* to) {
    std::fputs(
        "usage: lumvo-transcribe [--model NAME|DIR] [--translate] [--language CODE] [--json]\n"
        "                        [--compute-type auto|fp32|bf16|int8]\n"
        "                        [--backend reference|fast|bf16|int8]\n"
        "                        [--verbose] FILE...\n"
        "       lumvo-transcribe --version | --help\n"
        "Transcribes each WAV file (any rate and channel count) and prints one line of text\n"
        "per file, or one JSON object per file with --json. --model takes a model name as Lumvo\n"
        "uses them (large-v3, openai_whisper-large-v3, tiny.en), fetched into\n"
        "~/.local/share/lumvo/models when missing (progress on standard error), or a model\n"
        "directory holding config.json, tokenizer.json and model.safetensors (default:\n"
        "$LUMVO_MODEL_DIR).\n"
        "--compute-type auto (the default) uses bf16 matrix products where the CPU level offers\n"
        "them (avx512_bf16 and amx), int8 at avx2 and avx512 and fp32 at x86-64; int8 keeps the\n"
        "decoder's per-token weights in int8: faster decoding, slightly less accurate. LUMVO_CPU_ISA=x86-64, avx2,\n"
        "avx512, avx512_bf16 or amx lowers the CPU level the kernels use; --verbose reports it.\n",
        to);
}

}  // namespace

int main(int argc, char** argv) {
    // LUMVO_MODEL_DIR gives the default, and a later --model replaces it.
    std::string modelDir;  // a name or a directory until resolved
    if (const char* env = std::getenv("LUMVO_MODEL_DIR")) modelDir = env;
    std::string backend = "auto";
    bool translate = false, json = false, verbose = false;
    std::optional<std::string> language;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Consumes the next argument as the option's value. An option at the end of the command
        // line ends the program with status 2.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "lumvo-transcribe: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        // --backend and --compute-type both set `backend`, so whichever comes last on the command
        // line wins.
        if (a == "--model") modelDir = value();
        else if (a == "--backend") backend = value();
        else if (a == "--compute-type") {
            try {
                // An unknown compute type ends the program with status 2, using the message from
                // the mapping.
                backend = engine::backendForComputeType(value());
            } catch (const std::exception& e) {
                std::fprintf(stderr, "lumvo-transcribe: %s\n", e.what());
                return 2;
            }
        }
        else if (a == "--language") language = value();
        else if (a == "--translate") translate = true;
        else if (a == "--json") json = true;
        else if (a == "--verbose") verbose = true;
        else if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        } else if (a == "--version") {
            std::printf("lumvo-transcribe %s\n", LUMVO_VERSION);
            return 0;
        } else if (a.size() > 1 && a[0] == '-') {
            std::fprintf(stderr, "lumvo-transcribe: unknown option %s\n", a.c_str());
            usage(stderr);
            return 2;
        } else {
            files.push_back(a);
        }
    }
    // The CPU level before any work: an unusable LUMVO_CPU_ISA is a usage error (--help and
    // --version still answer).
    try {
        // Called only for its check; the level is read again where the kernels need it.
        engine::cpuLevel();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lumvo-transcribe: %s\n", e.what());
        return 2;
    }
    // A missing file list alone prints only the usage text, while a missing model also names the
    // problem.
    if (files.empty() || modelDir.empty()) {
        if (modelDir.empty()) std::fputs("lumvo-transcribe: no model (--model NAME|DIR)\n", stderr);
        usage(stderr);
        return 2;
    }
    // Fetch and load failures exit with status 1, unlike usage errors, which exit with status 2.
    const ModelArgument model = resolveModelArgument(modelDir);
    if (model.kind == ModelArgument::Kind::storeModel) {
        // Fetched as the app fetches it; the store's progress lines go to standard error, which
        // keeps standard output for the transcripts.
        try {
            engine::ModelStore store;
            // After the fetch, modelDir holds the store's directory for the model, so the load
            // below handles both kinds of argument the same way.
            modelDir = store
                           .ensureModel(model.value, {},
                                        [](const std::string& line) {
                                            std::fprintf(stderr, "%s\n", line.c_str());
                                        })
                           .string();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "lumvo-transcribe: cannot fetch the model %s: %s\n",
                         model.value.c_str(), e.what());
            return 1;
        }
    }
    std::unique_ptr<engine::WhisperEngine> eng;
    try {
        engine::WhisperEngine::Options options;
        options.backend = backend;
        // Engine log lines appear only with --verbose, and they go to standard error.
        if (verbose) options.logger = [](const std::string& l) { std::fprintf(stderr, "%s\n", l.c_str()); };
        eng = engine::WhisperEngine::fromDirectory(modelDir, options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lumvo-transcribe: cannot load the model: %s\n", e.what());
        return 1;
    }
    // A fixed --language is passed to the model and turns off detection. Translation is set
    // separately by forDictation.
    engine::DecodingSettings settings = engine::DecodingSettings::forDictation(translate);
    if (language) {
        settings.language = language;
        settings.detectLanguage = false;
    }
    int status = 0;
    // Each file is handled on its own: a failure is reported, sets the exit status to 1, and the
    // next file is still processed.
    for (const auto& file : files) {
        try {
            // Read, mixed and resampled a block at a time: only the 16 kHz result is held.
            const auto samples = engine::readWavMono16k(file);
            // A file with no samples counts as an error and is never passed to the engine.
            if (samples.empty()) throw engine::AudioFileError(file + ": no audio samples");
            const auto results = eng->transcribe(samples, settings);
            if (json) {
                nlohmann::json j;
                j["file"] = file;
                std::string text;
                // Results are joined with one space between them, and no trimming or cleaning is
                // done here.
                for (size_t i = 0; i < results.size(); ++i) text += (i ? " " : "") + results[i].text;
                j["text"] = text;
                // The language and the timings below come from the first result, and the language
                // is "" when there are no results.
                j["language"] = results.empty() ? "" : results[0].language;
                j["segments"] = nlohmann::json::array();
                for (const auto& r : results)
                    for (const auto& s : r.segments)
                        j["segments"].push_back({{"start", s.start}, {"end", s.end}, {"text", s.text},
                                                 {"tokens", s.tokens}, {"avg_logprob", s.avgLogprob},
                                                 {"no_speech_prob", s.noSpeechProb}});
                if (!results.empty()) {
                    const auto& t = results[0].timings;
                    j["timings"] = {{"load_s", t.loadSeconds}, {"features_s", t.featuresSeconds},
                                    {"encoder_s", t.encoderSeconds}, {"decoder_s", t.decoderSeconds},
                                    {"total_s", t.totalSeconds}, {"tokens", t.decodedTokens},
                                    {"windows", t.windows}};
                }
                // The output is compact, with one line per file. The replace handler keeps invalid
                // UTF-8 in a text from making dump throw. endl flushes after each file.
                std::cout << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
            } else {
                std::string text;
                // Plain output prints the same joined text, one line per file.
                for (size_t i = 0; i < results.size(); ++i) text += (i ? " " : "") + results[i].text;
                std::cout << text << std::endl;
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "lumvo-transcribe: %s\n", e.what());
            status = 1;
        }
    }
    // The status is 0 only if every file was transcribed.
    return status;
}
