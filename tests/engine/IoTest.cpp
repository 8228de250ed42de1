// File readers: safetensors validation, config.json, model directories, WAV and resampling.
#include <cstring>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>

#include "TestSupport.h"
#include "engine/EngineError.h"
#include "engine/WhisperEngine.h"
#include "engine/io/BoundedJson.h"
#include "engine/io/ModelConfig.h"
#include "engine/io/SafetensorsFile.h"
#include "engine/io/SafetensorsIndex.h"
#include "engine/io/WavReader.h"
#include "engine/model/WhisperModel.h"
#include "engine/text/Tokenizer.h"

using namespace engine;
using namespace enginetest;

namespace {

// Builds safetensors bytes: an 8-byte little-endian length of the JSON header, then the header,
// then the data area. Byte i of the prefix holds bits 8i to 8i+7 of the length, so a 2-byte header
// "{}" gets the prefix 02 followed by seven zero bytes.
std::string header(const std::string& json, const std::string& data) {
    std::string out(8, '\0');
    for (int i = 0; i < 8; ++i) out[size_t(i)] = char((uint64_t(json.size()) >> (8 * i)) & 0xff);
    return out + json + data;
}

// Expects `f` to throw E with a message containing every needle.
template <class E, class F>
void expectError(F f, std::vector<std::string> needles) {
    // Only a throw of E (or a type derived from it) passes. A different exception type escapes and
    // fails the test. Returning normally records a failure but lets the test go on. needles[0] is
    // read for that message, so the list must not be empty.
    try {
        f();
        ADD_FAILURE() << "no error; expected one mentioning " << needles[0];
    } catch (const E& e) {
        // Each needle is looked up on its own, so their order in the message does not matter.
        for (const auto& n : needles) EXPECT_NE(std::string(e.what()).find(n), std::string::npos) << e.what();
    }
}

// Four tensors sit back to back in one data area; their offsets cover bytes 0 to 20 with no gap,
// and "__metadata__" sits beside them as a string map.
TEST(Safetensors, ReadsTensorsOfEveryFloatTypeAndMetadata) {
    // F16 1.0 = 0x3C00, -2.0 = 0xC000, subnormal 2^-24 = 0x0001; BF16 1.5 = 0x3FC0.
    const std::string data = std::string("\x00\x3c\x00\xc0\x01\x00", 6) + std::string("\xc0\x3f", 2) +
                             std::string("\x00\x00\x80\x3f", 4) + std::string("\x07\x00\x00\x00\x00\x00\x00\x00", 8);
    // data_offsets count from the start of the data area, after the 8-byte prefix and the header,
    // not from the start of the file.
    const std::string json =
        R"({"__metadata__":{"format_version":"1"},"h":{"dtype":"F16","shape":[3],"data_offsets":[0,6]},)"
        R"("b":{"dtype":"BF16","shape":[1],"data_offsets":[6,8]},"f":{"dtype":"F32","shape":[1,1],"data_offsets":[8,12]},)"
        R"("i":{"dtype":"I64","shape":[1],"data_offsets":[12,20]}})";
    const std::string bytes = header(json, data);
    // "mem" is the name the reader puts in its error messages; the last check of this test looks
    // for it.
    const auto f = SafetensorsFile::fromMemory(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), "mem");
    EXPECT_EQ(f.metadata().at("format_version"), "1");
    // The third value is a subnormal half; it must convert exactly, so plain equality is used
    // rather than a tolerance.
    EXPECT_EQ(f.floats("h"), (std::vector<float>{1.0f, -2.0f, std::ldexp(1.0f, -24)}));
    EXPECT_EQ(f.floats("b"), std::vector<float>{1.5f});
    EXPECT_EQ(f.floats("f"), std::vector<float>{1.0f});
    EXPECT_EQ(f.tensor("f").shape, (std::vector<int64_t>{1, 1}));
    EXPECT_EQ(f.ints("i"), std::vector<int64_t>{7});
    // An integer tensor is not readable as floats, so floats() and ints() each accept only their
    // own kind of dtype.
    EXPECT_THROW(f.floats("i"), ModelError);
    // A missing tensor's message must carry the file name, the tensor name in quotes and the word
    // "missing".
    expectError<ModelError>([&] { f.tensor("nope"); }, {"mem", "\"nope\"", "missing"});
}

// Each case is one malformed file. Its error must name the file and include the case's needle, so
// each kind of damage gets its own message.
TEST(Safetensors, RejectsDamagedFilesWithAClearError) {
    const std::string four(4, '\0'), eight(8, '\0');
    struct Case {
        const char* what;
        std::string bytes;
        const char* needle;
    };
    // Some cases in this table: "header longer than the file" claims 255 header bytes with only 2
    // present. "overlap" puts b at bytes 2..4 inside a's 0..4. The "overflowing shape" product is
    // 2^64, which does not fit in 64 bits, and must still be reported as too large. "header over
    // the limit" pads to 5 MiB against a limit of 4 MiB.
    const Case cases[] = {
        {"too short", "abc", "too short"},
        {"header longer than the file", std::string("\xff\x00\x00\x00\x00\x00\x00\x00{}", 10), "header length"},
        {"huge header length", std::string("\xff\xff\xff\xff\xff\xff\xff\xff{}", 10), "header length"},
        {"header not JSON", header("{\"a\":", ""), "not a JSON object"},
        {"header an array", header("[1,2]", ""), "not a JSON object"},
        {"offsets past the end", header(R"({"t":{"dtype":"F32","shape":[1],"data_offsets":[6,10]}})", eight), "outside the data area"},
        {"offsets reversed", header(R"({"t":{"dtype":"F32","shape":[0],"data_offsets":[4,0]}})", four), "outside the data area"},
        {"size disagrees with shape", header(R"({"t":{"dtype":"F32","shape":[1],"data_offsets":[0,8]}})", eight), "need 4"},
        {"shape larger than the data", header(R"({"t":{"dtype":"F32","shape":[2],"data_offsets":[0,4]}})", four), "larger than the file"},
        {"overflowing shape", header(R"({"t":{"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,4]}})", four), "larger than the file"},
        {"negative shape", header(R"({"t":{"dtype":"F32","shape":[-1],"data_offsets":[0,4]}})", four), "non-negative"},
        {"unknown dtype", header(R"({"t":{"dtype":"F8","shape":[4],"data_offsets":[0,4]}})", four), "unsupported dtype"},
        {"missing offsets", header(R"({"t":{"dtype":"F32","shape":[1]}})", four), "data_offsets"},
        {"overlap", header(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]},"b":{"dtype":"U8","shape":[2],"data_offsets":[2,4]}})", four), "overlap"},
        {"metadata not strings", header(R"({"__metadata__":{"a":1}})", ""), "__metadata__"},
        {"header over the limit", header("{}" + std::string(5 << 20, ' '), ""), "limit of 4194304 bytes"},
        {"too many dimensions", header(R"({"t":{"dtype":"F32","shape":[1,1,1,1,1,1,1,1,1],"data_offsets":[0,4]}})", four), "9 dimensions"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expectError<ModelError>([&] {
            // The bytes reach the parser straight from memory, so no file is written; the name is
            // only used in messages.
            SafetensorsFile::fromMemory(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), "bad.safetensors");
        }, {"bad.safetensors", c.needle});
    }
    // A path that cannot be opened fails the same way, with the path and "cannot open" in the
    // message.
    expectError<ModelError>([] { SafetensorsFile::open("/nonexistent/model.safetensors"); },
                            {"/nonexistent/model.safetensors", "cannot open"});
}

TEST(ModelConfig, ChecksEveryDimension) {
    const std::string path = fixtureDir() + "/models/whisper-large-v3/config.json";
    // The fixture config for the large model gives the reference values checked below.
    const ModelConfig c = ModelConfig::load(path);
    EXPECT_EQ(c.dModel, 1280);
    EXPECT_EQ(c.nMels, 128);
    EXPECT_EQ(c.vocabSize, 51866);
    EXPECT_EQ(c.encoderLayers, 32);
    EXPECT_TRUE(c.isMultilingual());
    // The English-only tiny config must report itself as not multilingual.
    EXPECT_FALSE(ModelConfig::load(fixtureDir() + "/models/whisper-tiny.en/config.json").isMultilingual());
    // The config is parsed once; each case edits its own copy (next loop), so one case's damage
    // never carries into the next.
    auto j = nlohmann::json::parse(readTextFile(path, "config"));
    // Each pair is an edit and the text its error must contain. Range errors quote the key, the
    // bad value and the allowed range, for example d_model 16384 against 1 to 4096.
    const std::vector<std::pair<std::function<void(nlohmann::json&)>, std::string>> broken = {
        {[](auto& x) { x.erase("d_model"); }, "\"d_model\" is missing"},
        {[](auto& x) { x["num_mel_bins"] = "80"; }, "expected an integer"},
        {[](auto& x) { x["encoder_layers"] = 0; }, "\"encoder_layers\" is 0, expected 1"},
        {[](auto& x) { x["encoder_attention_heads"] = 7; }, "not a multiple"},
        {[](auto& x) { x["max_source_positions"] = 1000000; }, "\"max_source_positions\" is 1000000, expected 1500"},
        {[](auto& x) { x["d_model"] = 16384; }, "\"d_model\" is 16384, expected 1 to 4096"},
        {[](auto& x) { x["decoder_layers"] = 1000; }, "expected 1 to 64"},
        {[](auto& x) { x["vocab_size"] = 4000000; }, "expected 1 to 131072"},
    };
    for (const auto& [edit, needle] : broken) {
        auto copy = j;
        edit(copy);
        expectError<ModelError>([&] { ModelConfig::parse(copy.dump(), "cfg.json"); }, {"cfg.json", needle});
    }
    // Text that is not complete JSON is reported as a JSON error under the given name.
    expectError<ModelError>([] { ModelConfig::parse("{", "cfg.json"); }, {"cfg.json", "JSON"});
}

// A copy of the committed small random model that a case may damage.
struct ModelDirCopy {
    // Each instance copies the three committed files into its own temporary directory, so each
    // case damages a private copy.
    TempDir tmp;
    std::string dir() const { return tmp.path.string(); }
    ModelDirCopy() {
        for (const char* f : {"config.json", "tokenizer.json", "model.safetensors"})
            std::filesystem::copy_file(goldenDir() + "/tiny-random/" + f, tmp.file(f));
    }
    // Returns the whole copied file as a string; "file" is only the label readTextFile uses if the
    // read fails.
    std::string read(const char* f) const { return readTextFile(tmp.file(f), "file"); }
};

TEST(ModelDirectory, LoadsAndRejectsDamagedDirectories) {
    WhisperEngine::Options options;
    // The reference backend is used for these loads, so the cases exercise file loading rather
    // than a particular kernel.
    options.backend = "reference";
    {
        // The inner block scopes the undamaged copy, which must load without throwing, apart from
        // the cases below.
        ModelDirCopy m;
        EXPECT_NO_THROW(WhisperEngine::fromDirectory(m.dir(), options));
    }
    struct Case {
        const char* what;
        std::function<void(ModelDirCopy&)> damage;
        // The full path of this file inside the copy must appear in the message (checked in the
        // loop below), not just its base name.
        std::string file;  // named in the message
        std::string needle;
    };
    const std::vector<Case> cases = {
        {"no model file", [](auto& m) { std::filesystem::remove(m.tmp.file("model.safetensors")); },
         "model.safetensors", "cannot open"},
        {"truncated weights", [](auto& m) {
             // Keeping only the first half of the file leaves the header whole but cuts the data
             // its offsets point into.
             const std::string b = m.read("model.safetensors");
             writeFile(m.tmp.file("model.safetensors"), b.substr(0, b.size() / 2));
         }, "model.safetensors", "truncated or corrupted file"},
        {"corrupted header", [](auto& m) {
             std::string b = m.read("model.safetensors");
             // Byte 20 lies past the 8-byte length prefix, inside the JSON header, so writing a
             // control character there makes the header unparsable.
             b[20] = '\x01';
             writeFile(m.tmp.file("model.safetensors"), b);
         }, "model.safetensors", "not a JSON object"},
        {"shapes disagree with config.json", [](auto& m) {
             auto j = nlohmann::json::parse(m.read("config.json"));
             // Doubling decoder_ffn_dim makes the config disagree with the stored weights. The
             // error is blamed on model.safetensors and names the fc1 weight whose shape differs.
             j["decoder_ffn_dim"] = int(j["decoder_ffn_dim"]) * 2;
             writeFile(m.tmp.file("config.json"), j.dump());
         }, "model.safetensors", "fc1.weight\" has shape"},
        {"vocabulary smaller than the tokenizer", [](auto& m) {
             auto j = nlohmann::json::parse(m.read("config.json"));
             // A vocab_size of 51000 is below the ids the tokenizer uses, and the message must
             // quote it.
             j["vocab_size"] = 51000;
             writeFile(m.tmp.file("config.json"), j.dump());
         }, "tokenizer.json", "vocab_size 51000"},
        {"tokenizer without special tokens", [](auto& m) {
             auto j = nlohmann::json::parse(m.read("tokenizer.json"));
             auto& added = j["added_tokens"];
             // Only the first matching entry is erased; the loop breaks at once because erase
             // invalidates the iterator.
             for (auto it = added.begin(); it != added.end(); ++it)
                 if ((*it)["content"] == "<|startoftranscript|>") {
                     added.erase(it);
                     break;
                 }
             writeFile(m.tmp.file("tokenizer.json"), j.dump());
         }, "tokenizer.json", "<|startoftranscript|>"},
        {"missing config", [](auto& m) { std::filesystem::remove(m.tmp.file("config.json")); },
         "config.json", "cannot open"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy for each case keeps earlier damage out of later ones.
        ModelDirCopy m;
        c.damage(m);
        try {
            WhisperEngine::fromDirectory(m.dir(), options);
            ADD_FAILURE() << "loaded";
        } catch (const EngineError& e) {
            EXPECT_NE(std::string(e.what()).find(m.tmp.file(c.file)), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.needle), std::string::npos) << e.what();
        }
    }
    // A directory that does not exist is reported before any file in it is opened.
    expectError<ModelError>([&] { WhisperEngine::fromDirectory("/nonexistent/model", options); },
                            {"/nonexistent/model", "does not exist"});
}

// Minimal WAV writer for the reader's cases.
std::string wavBytes(int format, int channels, int rate, int bits, const std::string& data,
                     bool extensible = false) {
    // WAV fields are little-endian: the low byte comes first.
    auto u16 = [](int v) { return std::string{char(v & 0xff), char((v >> 8) & 0xff)}; };
    auto u32 = [](uint32_t v) {
        return std::string{char(v & 0xff), char((v >> 8) & 0xff), char((v >> 16) & 0xff), char((v >> 24) & 0xff)};
    };
    // Bytes per frame, e.g. 2 channels of 16 bits give 4; the byte-rate field is the rate times
    // this.
    const int align = channels * bits / 8;
    // fmt fields in order: format tag (0xFFFE when extensible), channel count, sample rate, byte
    // rate, block align, bits per sample.
    std::string fmt = u16(extensible ? 0xFFFE : format) + u16(channels) + u32(uint32_t(rate)) +
                      u32(uint32_t(rate * align)) + u16(align) + u16(bits);
    // The extensible extension: a size of 22, the valid bits, a channel mask of 0, then a
    // subformat whose first two bytes are the format code, padded with 14 filler bytes. The reader
    // is expected to take the format from those two bytes.
    if (extensible) fmt += u16(22) + u16(bits) + u32(0) + u16(format) + std::string(14, '\x01');
    // A LIST chunk of odd size 3 plus its pad byte comes before fmt, so the reader must skip
    // unknown chunks and respect the even-byte padding to find fmt.
    std::string body = "WAVE" + std::string("LIST") + u32(3) + "abc" + '\0' + "fmt " + u32(uint32_t(fmt.size())) + fmt +
                       "data" + u32(uint32_t(data.size())) + data;
    // The RIFF size field counts everything after itself, which is exactly the body.
    return "RIFF" + u32(uint32_t(body.size())) + body;
}

TEST(WavReader, DecodesEverySupportedEncoding) {
    struct Case {
        const char* what;
        std::string bytes;
        int channels;
        std::vector<float> samples;
    };
    // The bit pattern of 0.25f is copied into the data, so the float case must read it back
    // exactly.
    const float f1 = 0.25f;
    std::string floatData(4, '\0');
    std::memcpy(floatData.data(), &f1, 4);
    // Each case gives its expected samples after the bytes. The "odd trailing byte" case has 3
    // data bytes at 16 bits: one whole sample and a byte the reader drops.
    const Case cases[] = {
        {"16-bit", wavBytes(1, 1, 16000, 16, std::string("\x00\x40\x00\x80", 4)), 1, {0.5f, -1.0f}},
        {"8-bit", wavBytes(1, 1, 8000, 8, std::string("\x80\xc0", 2)), 1, {0.0f, 0.5f}},
        {"24-bit", wavBytes(1, 1, 16000, 24, std::string("\x00\x00\xc0", 3)), 1, {-0.5f}},
        {"32-bit int", wavBytes(1, 1, 16000, 32, std::string("\x00\x00\x00\x40", 4)), 1, {0.5f}},
        {"float", wavBytes(3, 1, 44100, 32, floatData), 1, {0.25f}},
        {"extensible stereo", wavBytes(1, 2, 48000, 16, std::string("\x00\x40\x00\xc0", 4), true), 2, {0.5f, -0.5f}},
        {"odd trailing byte ignored", wavBytes(1, 1, 16000, 16, std::string("\x00\x40\x01", 3)), 1, {0.5f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // parseWav keeps the samples interleaved and does not mix channels, so the stereo case
        // yields two samples for its one frame.
        const WavAudio a = parseWav(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), "x.wav");
        EXPECT_EQ(a.channels, c.channels);
        EXPECT_EQ(a.samples, c.samples);
    }
}

// One NaN sample made the engine decode noise for minutes: samples that are not finite read
// as silence, and float samples beyond full scale are clamped, before and after resampling.
TEST(WavReader, NonFiniteAndOutOfRangeFloatSamplesAreCleaned) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // The cleaned list shows the rule: NaN and both infinities become 0, and values beyond ±1
    // clamp to ±1; 0.5 and -0.25 pass through unchanged.
    const std::vector<float> raw = {0.5f, nan, inf, -inf, 3.0f, -2.0f, -0.25f};
    const std::vector<float> cleaned = {0.5f, 0.f, 0.f, 0.f, 1.f, -1.f, -0.25f};
    // The same values are stored as 32-bit and as 64-bit floats (format 3 with 64 bits), and both
    // must clean the same way.
    std::string f32(raw.size() * 4, '\0'), f64(raw.size() * 8, '\0');
    for (size_t i = 0; i < raw.size(); ++i) {
        // Widening to double keeps NaN and the infinities, so the 64-bit file holds the same
        // hostile values.
        const double d = raw[i];
        std::memcpy(f32.data() + 4 * i, &raw[i], 4);
        std::memcpy(f64.data() + 8 * i, &d, 8);
    }
    for (const std::string& bytes : {wavBytes(3, 1, 16000, 32, f32), wavBytes(3, 1, 16000, 64, f64)}) {
        const WavAudio a = parseWav(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), "x.wav");
        EXPECT_EQ(a.samples, cleaned);
    }
    // Through the resampler: a NaN in a 44.1 kHz tone leaves every output sample finite, within
    // full scale, and the tone intact away from it.
    std::vector<float> tone(44100);
    // One second of a 440 Hz tone at 44.1 kHz; resampling should give about 16000 samples.
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = float(std::sin(2 * M_PI * 440.0 * double(i) / 44100.0));
    std::vector<float> hostile = tone;
    // Input samples 20000 and 30000 fall near output samples 7256 and 10884 at 16 kHz.
    hostile[20000] = nan;
    hostile[30000] = inf;
    TempDir tmp;
    std::string data(hostile.size() * 4, '\0');
    std::memcpy(data.data(), hostile.data(), data.size());
    const std::string path = tmp.file("hostile.wav");
    writeFile(path, wavBytes(3, 1, 44100, 32, data));
    const std::vector<float> out = readWavMono16k(path);
    // 44100 input samples at 44.1 kHz give 16000 at 16 kHz, allowing one sample of rounding.
    ASSERT_NEAR(double(out.size()), 16000.0, 1.0);
    for (size_t i = 0; i < out.size(); ++i) {
        ASSERT_TRUE(std::isfinite(out[i]) && std::fabs(out[i]) <= 1.f) << i << ": " << out[i];
        // Output samples 500 to 7000 end before the NaN's neighbourhood (output 7000 corresponds
        // to input sample about 19294), and the start skips the filter's edge, so the tone is
        // compared only where it should be undisturbed.
        if (i > 500 && i < 7000) {
            EXPECT_NEAR(out[i], std::sin(2 * M_PI * 440.0 * double(i) / 16000.0), 2e-3) << i;
        }
    }
}

// Streamed reading gives the same samples as reading whole and resampling, for every layout.
TEST(WavReader, StreamedReadEqualsWholeRead) {
    TempDir tmp;
    auto write = [&tmp](const std::string& name, const std::string& bytes) {
        writeFile(tmp.file(name), bytes);
        return tmp.file(name);
    };
    std::string stereo;
    // 150000 frames span more than one streaming block, so block boundaries are crossed.
    for (int i = 0; i < 150000; ++i) {  // longer than one streaming block
        // The channels carry different waves of different amplitude, so a mix-up of channel order
        // or weights would change the mono result.
        const int16_t l = int16_t(12000 * std::sin(i * 0.01)), r = int16_t(-7000 * std::sin(i * 0.003));
        stereo.append(reinterpret_cast<const char*>(&l), 2).append(reinterpret_cast<const char*>(&r), 2);
    }
    // Three layouts: the mono 8 kHz fixture clip, 22.05 kHz stereo PCM, and 16 kHz stereo in the
    // extensible form, which needs no rate change.
    const std::vector<std::string> paths = {
        fixtureDir() + "/audio/1272-128104-0004-8k.wav",
        write("stereo-22k.wav", wavBytes(1, 2, 22050, 16, stereo)),
        write("stereo-16k.wav", wavBytes(1, 2, 16000, 16, stereo, true)),
    };
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        // The comparison is exact, so streaming must reproduce whole-file reading bit for bit, not
        // merely closely.
        EXPECT_EQ(readWavMono16k(path), toMono16k(readWav(path)));
    }
}

TEST(WavReader, RejectsFilesThatAreNotSupportedWav) {
    // A valid file; its first 20 bytes are RIFF, the size, WAVE and the LIST chunk header, so the
    // cut-off copy below ends before any fmt chunk.
    const std::string ok = wavBytes(1, 1, 16000, 16, std::string(4, '\0'));
    // Format 2 at 4 bits and float (format 3) at 16 bits are both refused as unsupported
    // encodings; a channel count or sample rate of 0 is refused by value.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"ID3\x03 not audio at all", "not a WAV file"},
        {"", "not a WAV file"},
        {ok.substr(0, 20), "no fmt chunk"},
        {wavBytes(2, 1, 16000, 4, std::string(4, '\0')), "unsupported encoding"},
        {wavBytes(1, 0, 16000, 16, std::string(4, '\0')), "channel count 0"},
        {wavBytes(1, 1, 0, 16, std::string(4, '\0')), "sample rate 0"},
        {wavBytes(3, 1, 16000, 16, std::string(4, '\0')), "unsupported encoding"},
    };
    for (const auto& [bytes, needle] : cases) {
        expectError<AudioFileError>([&] {
            parseWav(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), "bad.wav");
        }, {"bad.wav", needle});
    }
    // readWav on a missing path reports it with "cannot open".
    expectError<AudioFileError>([] { readWav("/nonexistent/clip.wav"); }, {"/nonexistent/clip.wav", "cannot open"});
    // A FLAC file is not WAV.
    expectError<AudioFileError>([] { readWav(fixtureDir() + "/../golden/CONVENTIONS.md"); }, {"not a WAV file"});
}

TEST(WavReader, ResamplesToSixteenKilohertzMono) {
    // Stereo 8 kHz sine in both channels (opposite sign in the second half of the second
    // channel's amplitude): mono is the average, 16 kHz has twice the frames.
    WavAudio a;
    // The second channel is half of the first, so the mono average is 0.75 times the sine.
    a.sampleRate = 8000;
    a.channels = 2;
    for (int i = 0; i < 8000; ++i) {
        const float v = std::sin(2 * M_PI * 440.0 * i / 8000.0);
        a.samples.push_back(v);
        a.samples.push_back(0.5f * v);
    }
    // toMono16k both averages the channels and doubles the rate from 8 kHz, giving about twice the
    // frames.
    const auto out = toMono16k(a);
    ASSERT_NEAR(double(out.size()), 16000.0, 1.0);
    double err = 0;
    // 200 samples at each end are skipped, where the resampling filter lacks neighbours.
    for (size_t i = 200; i + 200 < out.size(); ++i)
        err = std::max(err, std::fabs(out[i] - 0.75 * std::sin(2 * M_PI * 440.0 * i / 16000.0)));
    EXPECT_LT(err, 2e-3);
    // The real 8 kHz clip against the reference engine's own resampling of it.
    const auto mine = toMono16k(readWav(fixtureDir() + "/audio/1272-128104-0004-8k.wav"));
    // A 16 kHz copy of the same clip, stored as a fixture, serves as the expected resampling.
    const auto ref = readWav(fixtureDir() + "/audio-16k/1272-128104-0004-8k.pyav16k.wav").samples;
    // The two lengths may differ by up to 2 samples; the loop below compares only the common
    // prefix.
    ASSERT_NEAR(double(mine.size()), double(ref.size()), 2.0);
    // The correlation is accumulated in double, and its normalised value (cosine similarity) must
    // exceed 0.99, so small level or phase differences are tolerated.
    double dot = 0, na = 0, nb = 0;
    for (size_t i = 0; i < std::min(mine.size(), ref.size()); ++i)
        dot += double(mine[i]) * ref[i], na += double(mine[i]) * mine[i], nb += double(ref[i]) * ref[i];
    EXPECT_GT(dot / std::sqrt(na * nb), 0.99);
}

}  // namespace

namespace {

// The vectorised F16 path must agree with the scalar decoder on every bit pattern, also over a
// tensor long enough to be split between threads (with a tail shorter than a vector).
TEST(Safetensors, HalfConversionCoversEveryValue) {
    // Five full sweeps of the 16-bit range plus 3, so the tensor is long enough to be split
    // between threads and its tail is shorter than a vector.
    std::vector<uint16_t> all(5 * 65536 + 3);
    // Since 40503 is odd, i * 40503 mod 65536 takes every value once in each run of 65536
    // consecutive i, in a shuffled order.
    for (size_t i = 0; i < all.size(); ++i) all[i] = uint16_t(i * 40503u);  // odd: every value, shuffled
    std::vector<float> out(all.size());
    // The whole array goes through one call, so the vectorised and threaded paths are the ones
    // exercised.
    convertToFloat(DType::F16, reinterpret_cast<const uint8_t*>(all.data()), all.size(), out.data());
    for (size_t i = 0; i < all.size(); ++i) {
        const float expected = halfToFloat(all[i]);
        // NaN never equals itself, so NaN patterns are checked only for being NaN; their payload
        // bits are not compared.
        if (std::isnan(expected)) {
            EXPECT_TRUE(std::isnan(out[i])) << i;
        } else {
            EXPECT_EQ(out[i], expected) << i;
        }
    }
    // 0x7bff is the largest finite half, 0x8000 is negative zero, and 0x7c00 is infinity.
    EXPECT_EQ(halfToFloat(0x7bff), 65504.0f);
    EXPECT_EQ(halfToFloat(0x8000), -0.0f);
    EXPECT_TRUE(std::isinf(halfToFloat(0x7c00)));
}

}  // namespace

namespace {

// `depth` nested arrays around `inner`.
std::string nested(size_t depth, const std::string& inner = "") {
    // For example, nested(2, "1") gives "[[1]]".
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

// Every reader of JSON from outside refuses deep nesting (a recursive dump of such a value
// crashed the program) and shows untrusted names and values only as short one-line excerpts.
TEST(HostileFiles, DeepNestingIsRefusedAndMessagesStayShortAndOnOneLine) {
    // One name with a newline and 100 kB of text; every message that shows it must stay short and
    // on a single line.
    const std::string longName = "a\nb" + std::string(100000, 'x');  // a newline, then 100 kB
    // 500000 opening and 500000 closing brackets, far past the 32-level limit.
    const std::string deep = nested(500000);                         // 1 MB of brackets
    // Wraps a header with an empty data area, so only header parsing is reached.
    auto safetensors = [](const std::string& json) {
        const std::string bytes = header(json, "");
        SafetensorsFile::fromMemory(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                    "m.safetensors");
    };
    struct Case {
        const char* what;
        std::function<void(const std::string&)> read;
        std::string text;
        std::string needle;
    };
    // Each case feeds one reader hostile text. "config number" uses 1e400, which exceeds the
    // double range. The "tokenizer key" and "safetensors name" cases carry the long name that the
    // message must shorten.
    const Case cases[] = {
        {"config value", [](auto& t) { ModelConfig::parse(t, "config.json"); },
         "{\"d_model\": " + deep + "}", "deeper than 32 levels"},
        {"config string", [](auto& t) { ModelConfig::parse(t, "config.json"); },
         "{\"d_model\": \"" + std::string(100000, 'x') + "\"}", "expected an integer"},
        {"config whole", [](auto& t) { ModelConfig::parse(t, "config.json"); }, deep,
         "deeper than 32 levels"},
        {"config number", [](auto& t) { ModelConfig::parse(t, "config.json"); },
         "{\"d_model\": 1e400}", "a number out of range"},
        {"tokenizer value", [](auto& t) { Tokenizer::parse(t, "tokenizer.json"); },
         "{\"model\": {\"vocab\": " + deep + "}}", "deeper than 32 levels"},
        {"tokenizer key", [](auto& t) { Tokenizer::parse(t, "tokenizer.json"); },
         nlohmann::json({{"model", {{"vocab", {{longName, "x"}}}}}}).dump(), "has no integer id"},
        {"tokenizer id", [](auto& t) { Tokenizer::parse(t, "tokenizer.json"); },
         R"({"model": {"vocab": {"a": 4000000}}})", "outside 0..131072"},
        {"safetensors header", safetensors, "{\"t\": " + deep + "}", "deeper than 32 levels"},
        {"safetensors name", safetensors,
         nlohmann::json({{longName, {{"dtype", "F8"}, {"shape", {1}}, {"data_offsets", {0, 1}}}}})
             .dump(),
         "unsupported dtype"},
        {"safetensors shape", safetensors,
         nlohmann::json({{"t",
                          {{"dtype", "F32"},
                           {"shape", {std::string(100000, 'x')}},
                           {"data_offsets", {0, 4}}}}})
             .dump(),
         "not a non-negative integer"},
        {"shard index", [](auto& t) { SafetensorsIndex::parse(t); },
         "{\"weight_map\": " + deep + "}", "deeper than 32 levels"},
        {"shard name", [](auto& t) { SafetensorsIndex::parse(t); },
         nlohmann::json({{"weight_map", {{"a", longName + ".safetensors"}}}}).dump(),
         "not a plain .safetensors"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Unlike expectError, any std::exception is accepted here; only the message contents,
        // length and line count decide the case.
        try {
            c.read(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const std::exception& e) {
            const std::string message = e.what();
            // Failure output shows at most 400 characters, so a long message cannot flood the log.
            EXPECT_NE(message.find(c.needle), std::string::npos) << message.substr(0, 400);
            EXPECT_LT(message.size(), 300u) << message.substr(0, 400);
            EXPECT_EQ(message.find('\n'), std::string::npos) << message.substr(0, 400);
        }
    }
    // 32 levels are read.
    nlohmann::json j;
    std::string why;
    EXPECT_TRUE(parseBoundedJson(nested(kMaxJsonDepth), j, why)) << why;
    EXPECT_FALSE(parseBoundedJson(nested(kMaxJsonDepth + 1), j, why));
}

// The index names each shard once, in name order, whatever the number of entries (a
// quadratic duplicate check took 10.7 s for 50 000).
TEST(HostileFiles, ShardIndexOfManyEntriesListsEachShardOnce) {
    // Entries with i % 3 == 0 go to shard 1 and the rest to shard 2, so both shards appear many
    // times, interleaved.
    nlohmann::json map;
    for (int i = 0; i < 50000; ++i)
        map["tensor." + std::to_string(i)] =
            i % 3 ? "model-00002-of-00002.safetensors" : "model-00001-of-00002.safetensors";
    const SafetensorsIndex index =
        SafetensorsIndex::parse(nlohmann::json({{"weight_map", map}}).dump());
    // Shards are listed deduplicated and in name order, not in order of first appearance.
    EXPECT_EQ(index.shards, (std::vector<std::string>{"model-00001-of-00002.safetensors",
                                                      "model-00002-of-00002.safetensors"}));
    EXPECT_EQ(index.weightMap.size(), 50000u);
    nlohmann::json many;
    // 300 distinct shard names exceed the limit of 256.
    for (int i = 0; i < 300; ++i)
        many["t" + std::to_string(i)] = "model-" + std::to_string(i) + ".safetensors";
    try {
        SafetensorsIndex::parse(nlohmann::json({{"weight_map", many}}).dump());
        ADD_FAILURE() << "300 shards accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("300 shards, more than 256"), std::string::npos)
            << e.what();
    }
    // Each is refused: empty text, non-JSON, no weight_map, an empty map, a non-string value,
    // truncated JSON, trailing text, a parent-directory path, a wrong extension and a leading dot.
    for (const char* bad :
         {"", "<html>", R"({"metadata": {}})", R"({"weight_map": {}})",
          R"({"weight_map": {"a": 3}})", R"({"weight_map": {"a": "x")",
          R"({"weight_map": {"a": "x.safetensors"}} trailing)",
          R"({"weight_map": {"a": "../x.safetensors"}})", R"({"weight_map": {"a": "x.bin"}})",
          R"({"weight_map": {"a": ".x.safetensors"}})"}) {
        EXPECT_THROW(SafetensorsIndex::parse(bad), std::invalid_argument) << bad;
    }
}

// A safetensors file as two shards and an index beside it, in the layout the hub uses.
void writeShards(const SafetensorsFile& whole, const std::string& dir) {
    // Tensors whose name contains "decoder" go to shard 2 and all others to shard 1. Each shard's
    // offsets restart at 0, and the index records each tensor's shard.
    std::map<std::string, std::string> shardOf;
    std::map<std::string, std::pair<std::string, std::string>> parts;  // shard -> (header, data)
    for (const auto& [name, t] : whole.tensors()) {
        const std::string shard = std::string("model-0000") +
                                  (name.find("decoder") != std::string::npos ? "2" : "1") +
                                  "-of-00002.safetensors";
        shardOf[name] = shard;
        // The structured binding refers into the map entry, creating the shard's empty header and
        // data on first use.
        auto& [json, data] = parts[shard];
        std::string shape;
        for (size_t i = 0; i < t.shape.size(); ++i)
            shape += (i ? "," : "") + std::to_string(t.shape[i]);
        // The first entry opens the header with "{" and later ones add a comma; the closing brace
        // is added when the shard is written.
        json += std::string(json.empty() ? "{" : ",") + "\"" + name + "\":{\"dtype\":\"" +
                dtypeName(t.dtype) + "\",\"shape\":[" + shape + "],\"data_offsets\":[" +
                std::to_string(data.size()) + "," + std::to_string(data.size() + t.bytes) + "]}";
        data.append(reinterpret_cast<const char*>(t.data), t.bytes);
    }
    for (const auto& [shard, part] : parts)
        writeFile(dir + "/" + shard, header(part.first + "}", part.second));
    // The index maps every tensor name to the shard that holds it.
    writeFile(dir + "/model.safetensors.index.json",
              nlohmann::json({{"weight_map", shardOf}}).dump());
}

// A sharded model loads as the same weights; an index that does not match its shards is refused.
TEST(HostileFiles, ShardedModelsLoadAndInconsistentShardsAreRefused) {
    WhisperEngine::Options options;
    options.backend = "fast";
    const std::string golden = goldenDir() + "/tiny-random";
    // A constant input sized 80 by 3000, so the encoder output depends only on the weights.
    const std::vector<float> mel(80 * 3000, 0.25f);
    const std::vector<float> expected =
        WhisperEngine::fromDirectory(golden, options)->model().encode(mel);
    // Copies only the config and tokenizer, so the weights can come only from the shards and the
    // index.
    auto shardedCopy = [&](TempDir& tmp) {
        for (const char* f : {"config.json", "tokenizer.json"})
            std::filesystem::copy_file(golden + "/" + f, tmp.file(f));
        writeShards(SafetensorsFile::open(golden + "/model.safetensors"), tmp.path.string());
    };
    {
        TempDir tmp;
        shardedCopy(tmp);
        // Exact equality: the shards hold the same tensor bytes, so encoding must not change at
        // all.
        EXPECT_EQ(WhisperEngine::fromDirectory(tmp.path.string(), options)->model().encode(mel),
                  expected);
    }
    const std::string index = "model.safetensors.index.json";
    struct Case {
        const char* what;
        std::function<void(TempDir&)> damage;
        std::string needle;
    };
    const Case cases[] = {
        {"a shard missing",
         [](TempDir& t) { std::filesystem::remove(t.file("model-00002-of-00002.safetensors")); },
         "model-00002-of-00002.safetensors: cannot open"},
        {"a tensor in another shard",
         [&](TempDir& t) {
             auto j = nlohmann::json::parse(readTextFile(t.file(index), "index"));
             // The decoder layer norm bias is pointed at shard 1, which was written without any
             // decoder tensors.
             j["weight_map"]["model.decoder.layer_norm.bias"] = "model-00001-of-00002.safetensors";
             writeFile(t.file(index), j.dump());
         },
         "which does not hold it"},
        {"a shard outside the folder",
         [&](TempDir& t) {
             // The whole index is replaced by one entry that climbs out of the model folder.
             writeFile(t.file(index), R"({"weight_map": {"a": "../model.safetensors"}})");
         },
         "not a plain .safetensors file name"},
        {"a tensor in two shards",
         [&](TempDir& t) {
             // The third shard is a copy of shard 2; mapping "x" to it puts the same tensors in
             // two shards, which must be reported as such.
             std::filesystem::copy_file(t.file("model-00002-of-00002.safetensors"),
                                        t.file("model-00003-of-00002.safetensors"));
             auto j = nlohmann::json::parse(readTextFile(t.file(index), "index"));
             j["weight_map"]["x"] = "model-00003-of-00002.safetensors";
             writeFile(t.file(index), j.dump());
         },
         "is in both"},
        {"a nested index",
         [&](TempDir& t) { writeFile(t.file(index), "{\"weight_map\": " + nested(100000) + "}"); },
         "deeper than 32 levels"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        // Each case damages its own fresh sharded copy in a new temporary directory.
        shardedCopy(tmp);
        c.damage(tmp);
        // Only the needle is checked here, since some messages name a shard and others the index.
        expectError<ModelError>([&] { WhisperEngine::fromDirectory(tmp.path.string(), options); },
                                {c.needle});
    }
}

}  // namespace
