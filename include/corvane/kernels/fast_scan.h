// The register scan of 4-bit product codes: sums of 8-bit table entries over a block of 32 codes
// packed two per byte, in a portable form and an AVX2 form that give the same integers.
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

/// Writes the 32 sums of one block to sums and returns a mask with bit i set where sums[i] is
/// below limit (limit in [0, 65536]).
std::uint32_t fast_scan_block_scalar(const std::uint8_t* block, std::size_t m_pad,
                                     const std::uint8_t* lut, std::uint32_t limit,
                                     std::uint16_t* sums);
std::uint32_t fast_scan_block_avx2(const std::uint8_t* block, std::size_t m_pad,
                                   const std::uint8_t* lut, std::uint32_t limit,
                                   std::uint16_t* sums);

}  // namespace corvane::detail
