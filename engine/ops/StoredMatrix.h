// Keys and values kept in a backend's storage type (fp32 or bf16), and views of their rows.
#pragma once

#include <cstdint>
#include <vector>

#include "AlignedVector.h"
#include "Bfloat16.h"

namespace engine {

// Element type of stored keys and values (the decoder's caches).
enum class StorageType { F32, BF16 };

// Rows of keys or values as stored: row r starts at data + r * ld elements of `type`.
struct StoredRows {
    const void* data = nullptr;
    StorageType type = StorageType::F32;
    int ld = 0;
    // Element (r, c) as fp32.
    float at(size_t r, int c) const {
        const size_t i = r * size_t(ld) + size_t(c);
        return type == StorageType::BF16 ? fromBf16Bits(static_cast<const uint16_t*>(data)[i])
                                         : static_cast<const float*>(data)[i];
    }
};

// A (rows, cols) row-major matrix in a storage type, e.g. one layer's key cache.
class StoredMatrix {
public:
    StoredMatrix() = default;
    StoredMatrix(StorageType type, int rows, int cols);
    StorageType type() const { return type_; }
    int rows() const { return rows_; }
    int cols() const { return cols_; }
    StoredRows view() const;
    // Writes x (n, cols) over rows row .. row + n - 1, rounding to the storage type.
    void write(int row, const float* x, int n);
    // Start of row r, in the storage type.
    void* rowData(int r);
    // Row r converted to fp32, for checks.
    std::vector<float> rowValues(int r) const;

private:
    StorageType type_ = StorageType::F32;
    int rows_ = 0, cols_ = 0;
    AlignedVector<float> f32_;
    AlignedVector<uint16_t> bf16_;
};

}  // namespace engine
