// Builders of the test repositories.
#include "TestModelFiles.h"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>

// The bytes follow the safetensors layout: an 8-byte header length, the JSON header, then the raw
// data. The header is padded with spaces to a multiple of 8. For floats = 600000, data_offsets is
// [0, 2400000].
std::string safetensorsBytes(std::size_t floats, unsigned seed) {
    std::string header = "{\"weight\":{\"dtype\":\"F32\",\"shape\":[" + std::to_string(floats) +
                         "],\"data_offsets\":[0," + std::to_string(floats * 4) + "]}}";
    while (header.size() % 8 != 0) header.push_back(' ');
    std::string bytes;
    const std::uint64_t length = header.size();
    // The length is written low byte first, so it is little-endian whatever the host's byte order.
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
    bytes += header;
    std::mt19937 random(seed);
    bytes.reserve(bytes.size() + floats * 4);
    for (std::size_t i = 0; i < floats; ++i) {
        // A seeded mt19937 repeats its sequence, so the same seed gives identical bytes. Dividing
        // by 2^32 and subtracting 0.5 spreads the values roughly over -0.5 to 0.5.
        const float value = static_cast<float>(random()) / 4294967296.0f - 0.5f;
        // The float's raw bytes are appended in host byte order.
        bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
    }
    return bytes;
}

namespace {

RepoFiles textFiles() {
    std::string vocabulary;
    // The 2000 entries "tok0":0 … "tok1999":1999 make tokenizer.json a sizable file. The leading
    // comma is skipped for entry 0.
    for (int i = 0; i < 2000; ++i)
        vocabulary +=
            (i ? "," : "") + std::string("\"tok") + std::to_string(i) + "\":" + std::to_string(i);
    return {
        {"config.json", "{\n  \"model_type\": \"whisper\",\n  \"num_mel_bins\": 80\n}\n"},
        {"tokenizer.json", "{\"model\":{\"type\":\"BPE\",\"vocab\":{" + vocabulary + "}}}\n"},
    };
}

}  // namespace

RepoFiles singleFileModel(std::size_t floats) {
    RepoFiles files = textFiles();
    files["generation_config.json"] = "{\"max_length\": 448}\n";
    files["model.safetensors"] = safetensorsBytes(floats, 7);
    return files;
}

RepoFiles shardedModel() {
    RepoFiles files = textFiles();
    // The seeds differ so the shards' bytes differ. Together they hold 300000 floats, and 4 ×
    // 300000 bytes equals the index's total_size of 1200000.
    files["model-00001-of-00002.safetensors"] = safetensorsBytes(200'000, 1);
    files["model-00002-of-00002.safetensors"] = safetensorsBytes(100'000, 2);
    files["model.safetensors.index.json"] =
        "{\"metadata\": {\"total_size\": 1200000},\n \"weight_map\": {\n"
        "  \"decoder.weight\": \"model-00002-of-00002.safetensors\",\n"
        "  \"encoder.weight\": \"model-00001-of-00002.safetensors\",\n"
        "  \"encoder.bias\": \"model-00001-of-00002.safetensors\"}}\n";
    return files;
}

void writeRepository(const std::filesystem::path& root, const std::string& repository,
                     const RepoFiles& files) {
    const std::filesystem::path directory = root / repository;
    // The repository name may hold a slash, such as "openai/whisper", which makes nested
    // directories. Directories that already exist are not an error.
    std::filesystem::create_directories(directory);
    for (const auto& [name, bytes] : files)
        std::ofstream(directory / name, std::ios::binary) << bytes;
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // The whole file is read in binary mode. A file that cannot be opened yields an empty string.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
