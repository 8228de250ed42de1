// Shared helpers of the engine tests: paths, golden files, comparisons, tiny fixture writers.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/cpu/CpuLevel.h"
#include "engine/ops/Backend.h"

namespace enginetest {

// ctest runs the programs whose kernels depend on the CPU level once per level, with
// LUMVO_CPU_ISA set: where that level is above the processor's, every test skips.
class CpuLevelEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        const char* wanted = std::getenv("LUMVO_CPU_ISA");
        const auto level = wanted ? engine::cpuLevelNamed(wanted) : std::nullopt;
        if (level && *level > engine::processorCpuLevel())
            GTEST_SKIP() << "LUMVO_CPU_ISA=" << wanted << " is above this processor's CPU level "
                         << engine::cpuLevelName(engine::processorCpuLevel());
    }
};
inline ::testing::Environment* const kCpuLevelEnvironment =
    ::testing::AddGlobalTestEnvironment(new CpuLevelEnvironment);

// Whether the CPU level in use offers a compute type ("fp32", "bf16", "int8").
inline bool offers(const std::string& computeType) {
    for (const auto& t : engine::computeTypes())
        if (t == computeType) return true;
    return false;
}

inline std::string sourceDir() {
    const char* s = std::getenv("LUMVO_SOURCE_DIR");
    return s ? s : LUMVO_DEFAULT_SOURCE_DIR;
}
inline std::string goldenDir() { return sourceDir() + "/tests/engine/golden"; }
inline std::string fixtureDir() { return sourceDir() + "/tests/engine/fixtures"; }

// A fresh directory under the build tree (or /tmp), removed by the caller's TempDir.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        char tmpl[] = "/tmp/lumvo-engine-test-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string file(const std::string& name) const { return (path / name).string(); }
};

// n normally distributed values with standard deviation `scale`, the same for a given seed.
inline std::vector<float> randomValues(size_t n, unsigned seed, float scale = 1.0f) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, scale);
    std::vector<float> v(n);
    for (auto& x : v) x = dist(rng);
    return v;
}

inline void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

// Builds safetensors bytes from F32 tensors (name -> (shape, values)), with an optional raw
// header override for tests of broken files.
struct FixtureTensor {
    std::vector<int64_t> shape;
    std::vector<float> values;
};
inline std::string safetensorsBytes(const std::map<std::string, FixtureTensor>& tensors) {
    std::string header = "{";
    std::string data;
    bool first = true;
    for (const auto& [name, t] : tensors) {
        std::string shape = "[";
        for (size_t i = 0; i < t.shape.size(); ++i) shape += (i ? "," : "") + std::to_string(t.shape[i]);
        shape += "]";
        const size_t begin = data.size();
        data.append(reinterpret_cast<const char*>(t.values.data()), t.values.size() * 4);
        header += std::string(first ? "" : ",") + "\"" + name + "\":{\"dtype\":\"F32\",\"shape\":" + shape +
                  ",\"data_offsets\":[" + std::to_string(begin) + "," + std::to_string(data.size()) + "]}";
        first = false;
    }
    header += "}";
    std::string out(8, '\0');
    uint64_t n = header.size();
    for (int i = 0; i < 8; ++i) out[size_t(i)] = char((n >> (8 * i)) & 0xff);
    return out + header + data;
}

struct Diff {
    double maxAbs = 0.0;
    size_t at = 0;
};
inline Diff maxAbsDiff(const float* a, const float* b, size_t n) {
    Diff d;
    for (size_t i = 0; i < n; ++i) {
        const double e = std::fabs(double(a[i]) - double(b[i]));
        if (!(e <= d.maxAbs)) {  // NaN counts as the worst
            d.maxAbs = std::isnan(e) ? INFINITY : e;
            d.at = i;
        }
    }
    return d;
}

// The converted real tiny.en directory; the test fails (not skips) without it.
inline std::string tinyEnDir() {
    const char* d = std::getenv("LUMVO_TINY_EN_DIR");
    if (!d || !*d) {
        ADD_FAILURE() << "LUMVO_TINY_EN_DIR is not set: run scripts/prepare-test-models and export "
                         "LUMVO_TINY_EN_DIR to the directory it prints on its last line";
        return "";
    }
    return d;
}

}  // namespace enginetest
