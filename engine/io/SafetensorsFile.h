// Memory-mapped safetensors reader that validates the header before any tensor is touched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace engine {

enum class DType { F32, F16, BF16, F64, I64, I32, I16, I8, U8, Bool };

std::string dtypeName(DType t);
size_t dtypeSize(DType t);

struct TensorInfo {
    std::string name;
    DType dtype = DType::F32;
    std::vector<int64_t> shape;
    const uint8_t* data = nullptr;  // inside the mapping; may be unaligned
    size_t bytes = 0;
    int64_t numel() const;
};

class SafetensorsFile {
public:
    // Maps the file read-only and validates it; throws ModelError naming the file. When `path`
    // does not exist but `path`.index.json does (a sharded model), every shard that index names
    // is mapped and validated, each tensor must be in the shard the index says, and the tensors
    // of all shards are served as one file named by the index.
    static SafetensorsFile open(const std::string& path);
    // Validates a file already in memory (the bytes must outlive the object). `path` only
    // names the data in errors.
    static SafetensorsFile fromMemory(const uint8_t* bytes, size_t size, const std::string& path);

    SafetensorsFile(SafetensorsFile&&) noexcept;
    SafetensorsFile& operator=(SafetensorsFile&&) noexcept;
    ~SafetensorsFile();

    const std::string& path() const { return path_; }
    bool has(const std::string& name) const { return tensors_.count(name) != 0; }
    // Throws ModelError when absent.
    const TensorInfo& tensor(const std::string& name) const;
    const std::map<std::string, TensorInfo>& tensors() const { return tensors_; }
    const std::map<std::string, std::string>& metadata() const { return metadata_; }

    // The values converted to float (F32, F16, BF16, F64) or to int64 (integer types).
    std::vector<float> floats(const std::string& name) const;
    // The same into out, which holds the tensor's element count.
    void floatsInto(const std::string& name, float* out) const;
    std::vector<int64_t> ints(const std::string& name) const;
    // Drops this process's mapped pages of a tensor already copied out (they stay in the page
    // cache and are read again on the next access), so loading holds one copy of each weight
    // at a time. Does nothing for files given in memory.
    void releasePages(const std::string& name) const;

private:
    struct Mapping {
        void* address;
        size_t size;
    };

    SafetensorsFile() = default;
    static SafetensorsFile openOne(const std::string& path);
    static SafetensorsFile openShards(const std::string& indexPath);
    void parse(const uint8_t* bytes, size_t size);
    void unmap() noexcept;

    std::string path_;
    std::vector<Mapping> mappings_;  // one per file; none for files given in memory
    std::map<std::string, TensorInfo> tensors_;
    std::map<std::string, std::string> metadata_;
};

// Converts `count` values of type `t` at `src` (possibly unaligned) to float.
void convertToFloat(DType t, const uint8_t* src, size_t count, float* dst);
float halfToFloat(uint16_t h);
float bfloat16ToFloat(uint16_t h);

}  // namespace engine
