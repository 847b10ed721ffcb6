// The register scan of 4-bit product codes: sums of 8-bit table entries over blocks of 32 codes
// packed two per byte, and the quantization of the float tables into 8-bit ones, each in a
// portable form and an AVX2 form that give the same results.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvane::detail {

/// Codes per block of the packed layout.
inline constexpr std::size_t kFastScanBlock = 32;

// A block holds 32 codes of m_pad subspaces (m_pad even): for each subspace s in ascending order,
// 16 bytes, byte i holding the code of entry i in its low nibble and that of entry i + 16 in its
// high nibble, so m_pad x 16 bytes in all. The table lut holds m_pad rows of 16 bytes, row s
// entry c the 8-bit score of centroid c of subspace s. The sum of entry i is the sum over s of
// lut[s x 16 + code of entry i in subspace s], and must not exceed 65535 (the caller caps the
// entries so that it cannot): the AVX2 form accumulates in 16-bit lanes, taken modulo 2^16, which
// is exact under that bound.

/// Writes the 32 sums of each of `count` consecutive blocks to sums (count x 32, in entry order).
void fast_scan_sums_scalar(const std::uint8_t* blocks, std::size_t count, std::size_t m_pad,
                           const std::uint8_t* lut, std::uint16_t* sums);
void fast_scan_sums_avx2(const std::uint8_t* blocks, std::size_t count, std::size_t m_pad,
                         const std::uint8_t* lut, std::uint16_t* sums);

/// Asks for the cache lines of `bytes` bytes from data, ahead of their scan (a hint: nothing is
/// read, so any address is safe).
void prefetch_bytes(const void* data, std::size_t bytes);

/// A mask with bit i set where sums[i] < limit, for the 32 sums of a block (limit in [0, 65536]).
std::uint32_t sums_below_scalar(const std::uint16_t* sums, std::uint32_t limit);
std::uint32_t sums_below_avx2(const std::uint16_t* sums, std::uint32_t limit);

/// For each of the m rows of 16 floats of table: writes its minimum (a zero as +0) to row_min
/// and raises widest to its span (maximum - minimum). Returns false, leaving widest as it was,
/// when a value or a span is not finite.
bool table_rows_range_scalar(const float* table, std::size_t m, float* row_min, float& widest);
bool table_rows_range_avx2(const float* table, std::size_t m, float* row_min, float& widest);

/// lut[s x 16 + c] = min(cap, round((table[s x 16 + c] - row_min[s]) x scale)) for the m rows of 16
/// floats, rounded to nearest with ties to even; scale is finite and not negative, every value
/// finite and at least its row's minimum.
void quantize_table_rows_scalar(const float* table, const float* row_min, std::size_t m,
                                float scale, float cap, std::uint8_t* lut);
void quantize_table_rows_avx2(const float* table, const float* row_min, std::size_t m, float scale,
                              float cap, std::uint8_t* lut);

}  // namespace corvane::detail
