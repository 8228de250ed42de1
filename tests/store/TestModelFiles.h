// Small model repositories for the stand-in hub: real file kinds, made-up content.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>

using RepoFiles = std::map<std::string, std::string>;  // file name -> bytes

// A valid safetensors file holding one F32 tensor of `floats` deterministic values.
std::string safetensorsBytes(std::size_t floats, unsigned seed);

// config.json, tokenizer.json, generation_config.json and model.safetensors (4 * floats
// bytes of weights); no preprocessor_config.json.
RepoFiles singleFileModel(std::size_t floats = 600'000);

// config.json, tokenizer.json, model.safetensors.index.json and its two shards.
RepoFiles shardedModel();

// Writes `files` into root/<repository>/.
void writeRepository(const std::filesystem::path& root, const std::string& repository,
                     const RepoFiles& files);

std::string readFile(const std::filesystem::path& path);
