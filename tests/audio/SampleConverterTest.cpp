// Conversion to 16 kHz mono: channel averaging, pass-through at 16 kHz, state kept across
// buffers, and the formats no converter can be made for.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "SampleConverter.h"

namespace {

const AudioFormat target{16000.0, 1};

// `frames` frames of a sine in every channel of an interleaved buffer.
std::vector<float> interleavedTone(size_t frames, uint32_t channels, double rate, double hz,
                                   size_t offset = 0) {
    std::vector<float> v(frames * channels);
    for (size_t f = 0; f < frames; ++f)
        for (uint32_t c = 0; c < channels; ++c)
            v[f * channels + c] =
                static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * hz * (f + offset) / rate));
    return v;
}

TEST(SampleConverter, AveragesChannelsAndPassesSixteenKilohertzThrough) {
    auto converter = SampleConverter::create({16000.0, 2}, target);
    ASSERT_TRUE(converter);
    std::vector<float> stereo = {0.5f, -0.1f, 1.0f, 0.0f, -0.25f, -0.75f};
    std::vector<float> out;
    ASSERT_TRUE(converter->convert({stereo.data(), 3, 2}, 3, out));
    EXPECT_EQ(out, (std::vector<float>{0.2f, 0.5f, -0.5f}));

    auto mono = SampleConverter::create({16000.0, 1}, target);
    std::vector<float> samples = interleavedTone(4096, 1, 16000, 440);
    ASSERT_TRUE(mono->convert({samples.data(), 4096, 1}, 4096, out));
    EXPECT_EQ(out, samples);
}

// A device or driver that hands over NaN, infinities or values beyond full scale: one NaN
// sample once made the speech engine decode noise for minutes.
TEST(SampleConverter, NonFiniteAndOutOfRangeInputIsCleaned) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> out;

    auto mono = SampleConverter::create({16000.0, 1}, target);
    std::vector<float> hostile = {0.5f, nan, inf, -inf, 4.0f, -3.0f, -0.25f};
    ASSERT_TRUE(mono->convert({hostile.data(), 7, 1}, 7, out));
    EXPECT_EQ(out, (std::vector<float>{0.5f, 0.0f, 0.0f, 0.0f, 1.0f, -1.0f, -0.25f}));

    // Resampled: every output sample is finite and within full scale, and away from the bad
    // samples the output is that of the clean tone.
    auto convertAll = [](std::vector<float> input) {
        auto stereo = SampleConverter::create({48000.0, 2}, target);
        std::vector<float> all, chunk;
        for (size_t b = 0; b < 4; ++b) {
            EXPECT_TRUE(stereo->convert({input.data() + b * 4096 * 2, 4096, 2}, 1365, chunk));
            all.insert(all.end(), chunk.begin(), chunk.end());
        }
        return all;
    };
    const std::vector<float> tone = interleavedTone(4096 * 4, 2, 48000, 440);
    std::vector<float> bad = tone;
    bad[2 * 5000] = nan;  // output sample ~1667
    bad[2 * 5000 + 1] = inf;
    for (size_t f = 9000; f < 9100; ++f) bad[2 * f] = bad[2 * f + 1] = 7.0f;  // ~3000 to 3033
    const std::vector<float> clean = convertAll(tone), cleaned = convertAll(bad);
    ASSERT_EQ(cleaned.size(), clean.size());
    ASSERT_GT(cleaned.size(), 4800u);
    for (size_t i = 0; i < cleaned.size(); ++i) {
        ASSERT_TRUE(std::isfinite(cleaned[i]) && std::fabs(cleaned[i]) <= 1.0f)
            << i << ": " << cleaned[i];
        if (i < 1400 || (i > 1900 && i < 2800) || i > 3300)
            EXPECT_NEAR(cleaned[i], clean[i], 1e-4) << i;
    }
}

TEST(SampleConverter, StreamingInCapturedBuffersEqualsOneLongConversion) {
    // 4096-frame buffers with the capture's capacity (1365 at 48 kHz, 1486 at 44.1 kHz) must
    // give the same samples as one conversion of the whole signal: no state lost at buffer
    // boundaries and no input dropped when a buffer's output does not fit.
    for (double rate : {48000.0, 44100.0}) {
        const uint32_t channels = 2;
        const size_t buffers = 30;
        std::vector<float> whole = interleavedTone(4096 * buffers, channels, rate, 1000);

        auto oneShot = SampleConverter::create({rate, channels}, target);
        std::vector<float> reference;
        ASSERT_TRUE(oneShot->convert({whole.data(), uint32_t(4096 * buffers), channels},
                                     uint32_t(4096 * buffers), reference));

        auto streaming = SampleConverter::create({rate, channels}, target);
        const uint32_t capacity = static_cast<uint32_t>(4096 * (16000.0 / rate));
        std::vector<float> joined, chunk;
        for (size_t b = 0; b < buffers; ++b) {
            ASSERT_TRUE(streaming->convert({whole.data() + b * 4096 * channels, 4096, channels},
                                           capacity, chunk));
            ASSERT_LE(chunk.size(), capacity);
            joined.insert(joined.end(), chunk.begin(), chunk.end());
        }
        ASSERT_GT(joined.size(), 4096 * buffers * 16000.0 / rate - 2 * capacity) << rate;
        ASSERT_LE(joined.size(), reference.size());
        for (size_t i = 0; i < joined.size(); ++i)
            ASSERT_NEAR(joined[i], reference[i], 1e-6) << "rate " << rate << " sample " << i;

        // The tone keeps its level through the resampler (0.5 amplitude: RMS 0.3536).
        double sum = 0;
        for (size_t i = joined.size() / 4; i < joined.size(); ++i) sum += joined[i] * joined[i];
        EXPECT_NEAR(std::sqrt(sum / (joined.size() - joined.size() / 4)), 0.5 / std::sqrt(2.0),
                    0.005);
    }
}

TEST(SampleConverter, RefusesFormatsItCannotConvert) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        AudioFormat input;
        AudioFormat target;
    };
    const Case refused[] = {
        {{inf, 2}, target},           {{nan, 2}, target},     {{0.0, 2}, target},
        {{10.0, 1}, target},          {{48000.0, 0}, target}, {{48000.0, 65}, target},
        {{48000.0, 2}, {16000.0, 2}},
    };
    for (const Case& c : refused)
        EXPECT_FALSE(SampleConverter::create(c.input, c.target))
            << c.input.sampleRate << " Hz " << c.input.channelCount << " ch";
    for (double rate : {8000.0, 22050.0, 44100.0, 48000.0, 96000.0, 192000.0})
        EXPECT_TRUE(SampleConverter::create({rate, 2}, target)) << rate;
}

}  // namespace
