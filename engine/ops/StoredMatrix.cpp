// Storage and conversion of key/value rows.
#include "StoredMatrix.h"

#include <algorithm>

#include "Bfloat16.h"
#include "VectorMath.h"

namespace engine {

// Only the buffer of the chosen type is sized and the other stays empty, so view(), rowData() and
// rowValues() all branch on type_.
StoredMatrix::StoredMatrix(StorageType type, int rows, int cols) : type_(type), rows_(rows), cols_(cols) {
    if (type == StorageType::BF16) bf16_.resize(size_t(rows) * cols);
    else f32_.resize(size_t(rows) * cols);
}

StoredRows StoredMatrix::view() const {
    if (type_ == StorageType::BF16) return {bf16_.data(), type_, cols_};
    return {f32_.data(), type_, cols_};
}

void StoredMatrix::write(int row, const float* x, int n) {
    // Rows are contiguous, so n rows form one run of n * cols elements; e.g. row = 2, n = 3, cols
    // = 64 covers elements 128 .. 319.
    const size_t count = size_t(n) * cols_, at = size_t(row) * cols_;
    if (type_ == StorageType::F32) {
        std::copy(x, x + count, f32_.begin() + long(at));
        return;
    }
    // BF16 storage rounds each value to nearest even through vecmath::toBf16.
    vecmath::toBf16(x, count, bf16_.data() + at);
}

// The caller casts the pointer to float or uint16_t according to type().
void* StoredMatrix::rowData(int r) {
    if (type_ == StorageType::BF16) return bf16_.data() + size_t(r) * cols_;
    return f32_.data() + size_t(r) * cols_;
}

std::vector<float> StoredMatrix::rowValues(int r) const {
    std::vector<float> out(static_cast<size_t>(cols_));
    for (int c = 0; c < cols_; ++c)
        out[size_t(c)] = type_ == StorageType::BF16 ? fromBf16Bits(bf16_[size_t(r) * cols_ + c])
                                                    : f32_[size_t(r) * cols_ + c];
    return out;
}

}  // namespace engine
