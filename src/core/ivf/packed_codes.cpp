// 4-bit product codes of the inverted file: packing into blocks, and the 8-bit tables.
#include "corvane/ivf/packed_codes.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <limits>

namespace corvane::detail {
namespace {

// The byte holding subspace s of entry e, and whether e is in its high nibble.
std::size_t byte_of(std::size_t m, std::size_t e, std::size_t s) {
    return (e / kFastScanBlock) * packed_block_bytes(m) + s * 16 + (e % kFastScanBlock) % 16;
}
bool high_nibble(std::size_t e) { return e % kFastScanBlock >= 16; }

void put_nibble(std::uint8_t* codes, std::size_t m, std::size_t e, std::size_t s,
                std::uint8_t value) {
    std::uint8_t& byte = codes[byte_of(m, e, s)];
    byte = high_nibble(e) ? static_cast<std::uint8_t>((byte & 0x0f) | (value << 4))
                          : static_cast<std::uint8_t>((byte & 0xf0) | value);
}

std::uint8_t get_nibble(const std::uint8_t* codes, std::size_t m, std::size_t e, std::size_t s) {
    const std::uint8_t byte = codes[byte_of(m, e, s)];
    return high_nibble(e) ? static_cast<std::uint8_t>(byte >> 4)
                          : static_cast<std::uint8_t>(byte & 0x0f);
}

}  // namespace

void CodeLayout::append(std::vector<std::uint8_t>& codes, std::size_t entries,
                        const std::uint8_t* add, std::size_t n) const {
    if (!packed_) {
        codes.insert(codes.end(), add, add + n * m_);
        return;
    }
    assert(codes.size() == bytes(entries));
    codes.resize(bytes(entries + n), 0);  // new blocks start as zeros
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t s = 0; s < m_; ++s)
            put_nibble(codes.data(), m_, entries + j, s,
                       static_cast<std::uint8_t>(add[j * m_ + s]));
}

void CodeLayout::decode(const std::uint8_t* codes, std::size_t i, std::uint8_t* out) const {
    if (!packed_) {
        std::memcpy(out, codes + i * m_, m_);
        return;
    }
    for (std::size_t s = 0; s < m_; ++s) out[s] = get_nibble(codes, m_, i, s);
}

void CodeLayout::move(std::uint8_t* codes, std::size_t from, std::size_t to) const {
    if (!packed_) {
        std::memmove(codes + to * m_, codes + from * m_, m_);
        return;
    }
    for (std::size_t s = 0; s < m_; ++s)
        put_nibble(codes, m_, to, s, get_nibble(codes, m_, from, s));
}

void CodeLayout::truncate(std::vector<std::uint8_t>& codes, std::size_t entries) const {
    codes.resize(bytes(entries));
    if (!packed_) return;
    const std::size_t end = packed_blocks(entries) * kFastScanBlock;
    for (std::size_t e = entries; e < end; ++e)
        for (std::size_t s = 0; s < m_; ++s) put_nibble(codes.data(), m_, e, s, 0);
}

TableStep table_step(float widest, std::size_t m) {
    const auto cap = static_cast<float>(max_lut_entry(m));
    float scale = widest > 0.0f ? cap / widest : 0.0f;
    // A subnormal widest would make the scale infinite, and a zero difference times it NaN.
    scale = std::min(scale, std::numeric_limits<float>::max());
    return {widest / cap, scale, cap};
}

bool table_range(const float* table, std::size_t m, float* row_min, float& widest) {
    return table_rows_range_avx2(table, m, row_min, widest);
}

float quantize_table(const float* table, const float* row_min, std::size_t m, const TableStep& step,
                     std::uint8_t* lut) {
    float bias = 0.0f;
    for (std::size_t s = 0; s < m; ++s) bias = bias + row_min[s];
    quantize_table_rows_avx2(table, row_min, m, step.scale, step.cap, lut);
    if (packed_subspaces(m) != m) std::fill_n(lut + m * 16, 16, std::uint8_t{0});
    return bias;
}

// The answer stays in [lo, hi] throughout. A guess from the inverse narrows the range first, each
// side only once checked against the rule itself, so a poor guess costs time, never the answer.
std::uint32_t sum_limit(float bias, float step, float threshold) {
    std::uint32_t lo = 0, hi = 65536;
    const double guess =
        (static_cast<double>(threshold) - static_cast<double>(bias)) / static_cast<double>(step);
    if (guess > 2.0 && guess < 65533.0) {  // false for NaN
        const auto g = static_cast<std::uint32_t>(guess);
        if (dequantize(bias, g - 2, step) < threshold) lo = g - 1;
        if (dequantize(bias, g + 2, step) >= threshold) hi = g + 2;
    }
    while (lo < hi) {
        const std::uint32_t mid = (lo + hi) / 2;
        if (dequantize(bias, mid, step) >= threshold) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    return lo;
}

}  // namespace corvane::detail
