// safetensors: 8-byte little-endian header length, JSON header, then the tensor bytes.
#include "SafetensorsFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <immintrin.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "../EngineError.h"
#include "../cpu/CpuLevel.h"
#include "BoundedJson.h"
#include "ModelConfig.h"
#include "SafetensorsIndex.h"

namespace engine {

namespace {

// Whisper large-v3's header is about 200 kB; the bound leaves room for many times its tensors
// and bounds what parsing a hostile header costs (the parsed form is several times the text).
constexpr uint64_t kMaxHeaderBytes = 4u << 20;
// Whisper's tensors have at most 3 dimensions.
constexpr size_t kMaxRank = 8;
// A shard index lists each tensor once: 100 kB for Whisper large.
constexpr uint64_t kMaxIndexBytes = 4u << 20;

// One row per supported dtype: the string that appears in a header's "dtype" field, the enum value
// and the bytes per element.
struct DTypeEntry {
    const char* name;
    DType type;
    size_t size;
};
// Searched linearly by dtypeName, dtypeSize and parse. The names are distinct, so a header string
// matches at most one row.
constexpr DTypeEntry kDTypes[] = {
    {"F32", DType::F32, 4}, {"F16", DType::F16, 2}, {"BF16", DType::BF16, 2},
    {"F64", DType::F64, 8}, {"I64", DType::I64, 8}, {"I32", DType::I32, 4},
    {"I16", DType::I16, 2}, {"I8", DType::I8, 1},   {"U8", DType::U8, 1},
    {"BOOL", DType::Bool, 1},
};

// Every validation failure goes through here, so each message starts with the file or index that
// holds the problem.
[[noreturn]] void fail(const std::string& path, const std::string& what) {
    throw ModelError(path + ": " + what);
}

// A shape array of at most kMaxRank entries for a message, each entry described, not dumped.
std::string shapeText(const nlohmann::json& shape) {
    std::string text = "[";
    // Each entry goes through describeJson rather than being dumped. Callers only pass arrays that
    // are already limited to kMaxRank entries.
    for (size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + describeJson(shape[i]);
    return text + "]";
}

}  // namespace

std::string dtypeName(DType t) {
    for (const auto& e : kDTypes)
        if (e.type == t) return e.name;
    // Returned for a value that has no row in kDTypes.
    return "?";
}

size_t dtypeSize(DType t) {
    for (const auto& e : kDTypes)
        if (e.type == t) return e.size;
    // Zero means the type has no row in kDTypes.
    return 0;
}

// The product of the dimensions. An empty shape gives 1, as for a scalar, and any zero dimension
// gives 0. For tensors built by parse this cannot overflow, because parse bounded the byte count
// by the data area.
int64_t TensorInfo::numel() const {
    int64_t n = 1;
    for (auto d : shape) n *= d;
    return n;
}

// Converts by moving bits rather than by arithmetic. The sign moves to bit 31, the exponent is
// rebiased from 15 to 127 (plus 112), and the 10 mantissa bits are shifted 13 places into the
// 23-bit field.
float halfToFloat(uint16_t h) {
    const uint32_t sign = uint32_t(h & 0x8000) << 16;
    uint32_t exp = (h >> 10) & 0x1f;
    uint32_t mant = h & 0x3ff;
    uint32_t bits;
    if (exp == 0) {
        if (mant == 0) {
            bits = sign;
        } else {  // subnormal: normalise
            // A subnormal is shifted up until bit 10 is set. For example, h = 0x0001 has mant 1:
            // ten shifts take exp from 113 to 103, the implicit bit is masked off, and the result
            // is 2^(103-127) = 2^-24.
            exp = 127 - 15 + 1;
            while (!(mant & 0x400)) {
                mant <<= 1;
                --exp;
            }
            mant &= 0x3ff;
            bits = sign | (exp << 23) | (mant << 13);
        }
    } else if (exp == 31) {
        // Exponent 31 is infinity when the mantissa is 0 and NaN otherwise. The all-ones float
        // exponent keeps that meaning, and the shifted mantissa keeps a NaN nonzero.
        bits = sign | 0x7f800000u | (mant << 13);
    } else {
        bits = sign | ((exp + 127 - 15) << 23) | (mant << 13);
    }
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

float bfloat16ToFloat(uint16_t h) {
    // bfloat16 is the top half of a float32, so filling the low 16 bits with zeros is exact.
    const uint32_t bits = uint32_t(h) << 16;
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

namespace {

// Eight halves at a time with the F16C instruction; the scalar loop finishes the tail.
__attribute__((target("avx,f16c"))) size_t halvesToFloatF16c(const uint8_t* src, size_t count, float* dst) {
    // Returns how many values it converted: the largest multiple of 8 that does not exceed count.
    // The caller converts the rest.
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        // Uses an unaligned load and an unaligned store, because tensors inside a mapping need not
        // be aligned.
        const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * i));
        _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(h));
    }
    return i;
}

}  // namespace

void convertToFloat(DType t, const uint8_t* src, size_t count, float* dst) {
    switch (t) {
        case DType::F32:
            std::memcpy(dst, src, count * 4);
            return;
        case DType::F16: {
            const bool f16c = cpuLevel() >= CpuLevel::Avx2;  // F16C is part of x86-64-v3
            // Both threads share a large tensor: reading the mapping faults its pages in.
            constexpr size_t kChunk = size_t(1) << 16;
#pragma omp parallel for schedule(static) if (count > 4 * kChunk)
            // Works in chunks of 65 536 halves and runs in parallel only above 262 144 values.
            // Each chunk writes its own slice of dst. For example, count 300 000 gives chunks
            // starting at 0, 65 536, 131 072, 196 608 and 262 144, and the last chunk holds 37 856
            // values.
            for (size_t at = 0; at < count; at += kChunk) {
                const size_t n = std::min(kChunk, count - at);
                const size_t done = f16c ? halvesToFloatF16c(src + 2 * at, n, dst + at) : 0;
                for (size_t i = done; i < n; ++i) {
                    uint16_t h;
                    std::memcpy(&h, src + 2 * (at + i), 2);
                    dst[at + i] = halfToFloat(h);
                }
            }
            return;
        }
        case DType::BF16:
            for (size_t i = 0; i < count; ++i) {
                uint16_t h;
                std::memcpy(&h, src + 2 * i, 2);
                dst[i] = bfloat16ToFloat(h);
            }
            return;
        case DType::F64:
            for (size_t i = 0; i < count; ++i) {
                double d;
                std::memcpy(&d, src + 8 * i, 8);
                dst[i] = float(d);
            }
            return;
        // The integer and Bool dtypes reach this case.
        default:
            throw ModelError("tensor of type " + dtypeName(t) + " cannot be read as floats");
    }
}

SafetensorsFile SafetensorsFile::open(const std::string& path) {
    struct stat st {};
    const std::string index = path + ".index.json";
    // Falls back to the shard index only when the path itself does not exist (ENOENT) and the
    // index does exist. In every other case openOne runs and reports its own error.
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT && ::stat(index.c_str(), &st) == 0)
        return openShards(index);
    return openOne(path);
}

SafetensorsFile SafetensorsFile::openOne(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail(path, std::string("cannot open: ") + std::strerror(errno));
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        fail(path, "not a regular file");
    }
    SafetensorsFile f;
    f.path_ = path;
    // An empty file is not mapped. parse then receives null and 0 and rejects them as too short.
    const size_t size = size_t(st.st_size);
    if (size > 0) {
        // Tensors point straight into these pages, which is why the mappings live as long as the
        // object. Closing the descriptor afterwards leaves the mapping in place.
        void* p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (p == MAP_FAILED) {
            const int err = errno;
            ::close(fd);
            fail(path, std::string("cannot map: ") + std::strerror(err));
        }
        f.mappings_.push_back({p, size});
    }
    ::close(fd);
    f.parse(size > 0 ? static_cast<const uint8_t*>(f.mappings_[0].address) : nullptr, size);
    return f;
}

SafetensorsFile SafetensorsFile::openShards(const std::string& indexPath) {
    SafetensorsIndex index;
    try {
        index = SafetensorsIndex::parse(readTextFile(indexPath, "shard index", kMaxIndexBytes));
    } catch (const std::invalid_argument& failure) {
        fail(indexPath, std::string("not a shard index: ") + failure.what());
    }
    // If the index path has no '/', the prefix is empty and the shards are looked up in the
    // working directory. Shard names contain no '/', so they stay inside this folder.
    const std::string folder = indexPath.substr(0, indexPath.rfind('/') + 1);
    SafetensorsFile all;
    all.path_ = indexPath;
    // Holds pointers into index.shards, which lives until the function returns.
    std::map<std::string, const std::string*> shardOf;  // tensor -> its shard's name
    for (const std::string& shard : index.shards) {
        // Each shard is validated on its own before it is merged.
        SafetensorsFile one = openOne(folder + shard);
        all.mappings_.insert(all.mappings_.end(), one.mappings_.begin(), one.mappings_.end());
        // Emptying one's list keeps its destructor from unmapping pages that `all` now owns.
        one.mappings_.clear();  // the tensors point into them: they are unmapped with `all`
        for (auto& [name, info] : one.tensors_) {
            // The same tensor name in two shards is rejected rather than letting either copy win.
            if (!shardOf.emplace(name, &shard).second)
                fail(indexPath, "tensor \"" + excerpt(name) + "\" is in both " + *shardOf[name] +
                                    " and " + shard);
            all.tensors_.emplace(name, std::move(info));
        }
        // std::map::merge leaves a key in `one` when `all` already has it, so for a metadata key
        // repeated across shards the first shard in sorted order wins.
        all.metadata_.merge(one.metadata_);
    }
    for (const auto& [name, shard] : index.weightMap) {
        const auto found = shardOf.find(name);
        // Each tensor the index names must be found in exactly the shard it names. Tensors that
        // the index does not mention are still served.
        if (found == shardOf.end() || *found->second != shard)
            fail(
                indexPath,
                "names the tensor \"" + excerpt(name) + "\" in " + shard +
                    ", which does not hold it (a shard is missing, damaged or from another model)");
    }
    return all;
}

void SafetensorsFile::releasePages(const std::string& name) const {
    // Throws as tensor() does when the name is absent. A tensor that lies in no mapping, as with
    // fromMemory, is left alone.
    const auto& t = tensor(name);
    const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    for (const Mapping& m : mappings_) {
        const uintptr_t base = uintptr_t(m.address), end = base + m.size;
        if (uintptr_t(t.data) < base || uintptr_t(t.data) >= end) continue;
        // Whole pages around the tensor: a read-only private mapping refaults them from the file.
        const uintptr_t from = std::max(base, uintptr_t(t.data) & ~(page - 1));
        const uintptr_t to = std::min(end, (uintptr_t(t.data) + t.bytes + page - 1) & ~(page - 1));
        if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
        return;
    }
}

SafetensorsFile SafetensorsFile::fromMemory(const uint8_t* bytes, size_t size,
                                            const std::string& path) {
    SafetensorsFile f;
    // No mapping is recorded, so unmap never touches the caller's bytes.
    f.path_ = path;
    f.parse(bytes, size);
    return f;
}

// The members are default-initialised first, so the unmap inside the assignment finds an empty
// list.
SafetensorsFile::SafetensorsFile(SafetensorsFile&& o) noexcept { *this = std::move(o); }

SafetensorsFile& SafetensorsFile::operator=(SafetensorsFile&& o) noexcept {
    if (this != &o) {
        unmap();
        path_ = std::move(o.path_);
        // exchange leaves `o` with no mappings, so o's destructor does not unmap what this object
        // now owns.
        mappings_ = std::exchange(o.mappings_, {});
        tensors_ = std::move(o.tensors_);
        metadata_ = std::move(o.metadata_);
    }
    return *this;
}

SafetensorsFile::~SafetensorsFile() {
    unmap();
}

void SafetensorsFile::unmap() noexcept {
    for (const Mapping& m : mappings_) munmap(m.address, m.size);
    mappings_.clear();
}

// Fails on the first problem found. The TensorInfo entries point into `bytes`; nothing is copied.
void SafetensorsFile::parse(const uint8_t* bytes, size_t size) {
    using nlohmann::json;
    if (size < 8) fail(path_, "file of " + std::to_string(size) + " bytes is too short for a safetensors header (at least 8 bytes)");
    uint64_t headerLen = 0;
    // Reads the little-endian u64 from byte 7 down to byte 0. For example, the bytes 10 00 00 00
    // 00 00 00 00 give a header length of 16.
    for (int i = 7; i >= 0; --i) headerLen = (headerLen << 8) | bytes[i];
    // size is at least 8 here, so size - 8 cannot wrap.
    if (headerLen > kMaxHeaderBytes || headerLen > size - 8)
        fail(path_, "header length " + std::to_string(headerLen) + " exceeds the file (" +
                        std::to_string(size) + " bytes) or the limit of " +
                        std::to_string(kMaxHeaderBytes) + " bytes; the file is truncated or not safetensors");
    json header;
    std::string why;
    if (!parseBoundedJson(std::string_view(reinterpret_cast<const char*>(bytes + 8), headerLen),
                          header, why))
        fail(path_, "header is not a JSON object (" + why + ")");
    if (!header.is_object()) fail(path_, "header is not a JSON object");
    // data_offsets count from the first byte after the header.
    const uint8_t* data = bytes + 8 + headerLen;
    const uint64_t dataSize = size - 8 - headerLen;

    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    for (auto it = header.begin(); it != header.end(); ++it) {
        const std::string& name = it.key();
        const json& v = it.value();
        // The "__metadata__" key holds string-to-string pairs, not a tensor.
        if (name == "__metadata__") {
            if (!v.is_object()) fail(path_, "__metadata__ is not an object");
            for (auto m = v.begin(); m != v.end(); ++m) {
                if (!m.value().is_string())
                    fail(path_,
                         "__metadata__ value of \"" + excerpt(m.key()) + "\" is not a string");
                metadata_[m.key()] = m.value().get<std::string>();
            }
            continue;
        }
        const std::string where = "tensor \"" + excerpt(name) + "\"";
        if (!v.is_object()) fail(path_, where + " has no description object");
        auto dt = v.find("dtype");
        auto sh = v.find("shape");
        auto off = v.find("data_offsets");
        if (dt == v.end() || !dt->is_string()) fail(path_, where + " has no dtype string");
        if (sh == v.end() || !sh->is_array()) fail(path_, where + " has no shape array");
        if (off == v.end() || !off->is_array() || off->size() != 2)
            fail(path_, where + " has no data_offsets pair");
        if (sh->size() > kMaxRank)
            fail(path_, where + " has " + std::to_string(sh->size()) + " dimensions, more than " +
                            std::to_string(kMaxRank));
        TensorInfo info;
        info.name = name;
        const std::string& dts = dt->get_ref<const std::string&>();
        size_t elem = 0;
        for (const auto& e : kDTypes)
            if (dts == e.name) {
                info.dtype = e.type;
                elem = e.size;
            }
        if (elem == 0) fail(path_, where + " has unsupported dtype \"" + excerpt(dts) + "\"");
        // `expected` starts at the element size and becomes the tensor's byte count.
        uint64_t expected = elem;
        for (const auto& d : *sh) {
            if (!d.is_number_unsigned())
                fail(path_, where + " has a shape entry that is not a non-negative integer: " +
                                describeJson(d));
            const uint64_t n = d.get<uint64_t>();
            // expected * n exceeds dataSize exactly when expected > dataSize / n, so this both
            // bounds the size and keeps the product within 64 bits. Example, BF16 with shape
            // [51866, 1280]: 2 → 103 732 → 132 776 960 bytes. A zero dimension skips the test and
            // makes the count 0.
            if (n != 0 && expected > dataSize / n)
                fail(path_, where + " has shape " + shapeText(*sh) +
                                " larger than the file's data (" + std::to_string(dataSize) +
                                " bytes): truncated or corrupted file");
            expected *= n;
            info.shape.push_back(int64_t(n));
        }
        if (!(*off)[0].is_number_unsigned() || !(*off)[1].is_number_unsigned())
            fail(path_, where + " has data_offsets that are not non-negative integers: [" +
                            describeJson((*off)[0]) + ", " + describeJson((*off)[1]) + "]");
        const uint64_t begin = (*off)[0].get<uint64_t>();
        const uint64_t end = (*off)[1].get<uint64_t>();
        if (begin > end || end > dataSize)
            fail(path_, where + " has data_offsets [" + std::to_string(begin) + ", " +
                            std::to_string(end) + "] outside the data area of " +
                            std::to_string(dataSize) + " bytes (truncated or corrupted file)");
        if (end - begin != expected)
            fail(path_, where + " spans " + std::to_string(end - begin) + " bytes but its dtype " +
                            dts + " and shape " + shapeText(*sh) + " need " +
                            std::to_string(expected));
        info.data = data + begin;
        info.bytes = size_t(end - begin);
        // Zero-byte tensors may sit at any offset, so they are left out of the overlap test.
        if (info.bytes > 0) ranges.emplace_back(begin, end);
        tensors_.emplace(name, std::move(info));
    }
    // After sorting by start, comparing neighbours is enough. If range i overlaps a later range j,
    // then range i+1 starts no later than j, so it also starts before range i ends.
    std::sort(ranges.begin(), ranges.end());
    for (size_t i = 1; i < ranges.size(); ++i)
        if (ranges[i].first < ranges[i - 1].second)
            fail(path_, "tensor byte ranges overlap at offset " + std::to_string(ranges[i].first));
}

const TensorInfo& SafetensorsFile::tensor(const std::string& name) const {
    auto it = tensors_.find(name);
    if (it == tensors_.end()) fail(path_, "tensor \"" + excerpt(name) + "\" is missing");
    return it->second;
}

std::vector<float> SafetensorsFile::floats(const std::string& name) const {
    // The vector is sized by numel; floatsInto throws for non-float dtypes.
    std::vector<float> out(size_t(tensor(name).numel()));
    floatsInto(name, out.data());
    return out;
}

void SafetensorsFile::floatsInto(const std::string& name, float* out) const {
    const auto& t = tensor(name);
    switch (t.dtype) {
        case DType::F32:
        case DType::F16:
        case DType::BF16:
        case DType::F64:
            convertToFloat(t.dtype, t.data, size_t(t.numel()), out);
            return;
        default:
            fail(path_, "tensor \"" + name + "\" has dtype " + dtypeName(t.dtype) +
                            ", expected F32, F16 or BF16");
    }
}

// Values are copied with memcpy because data may be unaligned. Any dtype other than I64 or I32
// throws at the first element.
std::vector<int64_t> SafetensorsFile::ints(const std::string& name) const {
    const auto& t = tensor(name);
    std::vector<int64_t> out(size_t(t.numel()));
    for (size_t i = 0; i < out.size(); ++i) {
        switch (t.dtype) {
            case DType::I64: {
                int64_t v;
                std::memcpy(&v, t.data + 8 * i, 8);
                out[i] = v;
                break;
            }
            case DType::I32: {
                int32_t v;
                std::memcpy(&v, t.data + 4 * i, 4);
                out[i] = v;
                break;
            }
            default:
                fail(path_, "tensor \"" + name + "\" has dtype " + dtypeName(t.dtype) +
                                ", expected I64 or I32");
        }
    }
    return out;
}

}  // namespace engine
