// The register scan of 4-bit product codes: the portable form and, beside it, the AVX2 form.
#include "corvane/kernels/fast_scan.h"

#include <immintrin.h>

namespace corvane::detail {
namespace {

// Bit i set where sums[i] < limit, from the 32 sums in order.
std::uint32_t below_mask(const std::uint16_t* sums, std::uint32_t limit) {
    std::uint32_t mask = 0;
    for (std::size_t i = 0; i < kFastScanBlock; ++i)
        if (sums[i] < limit) mask |= std::uint32_t{1} << i;
    return mask;
}

}  // namespace

std::uint32_t fast_scan_block_scalar(const std::uint8_t* block, std::size_t m_pad,
                                     const std::uint8_t* lut, std::uint32_t limit,
                                     std::uint16_t* sums) {
    for (std::size_t i = 0; i < kFastScanBlock; ++i) sums[i] = 0;
    for (std::size_t s = 0; s < m_pad; ++s) {
        const std::uint8_t* bytes = block + s * 16;
        const std::uint8_t* row = lut + s * 16;
        for (std::size_t i = 0; i < 16; ++i) {
            sums[i] = static_cast<std::uint16_t>(sums[i] + row[bytes[i] & 15]);
            sums[i + 16] = static_cast<std::uint16_t>(sums[i + 16] + row[bytes[i] >> 4]);
        }
    }
    return below_mask(sums, limit);
}

// Two subspaces per step: one 32-byte load holds subspace s in its low 128-bit lane and s + 1 in
// its high lane, as does the table, so each byte shuffle looks up 16 entries of both at once. A
// looked-up 16-bit word holds an even entry in its low byte and the odd entry after it in its
// high byte; rather than widening the bytes, the words are added whole (each odd entry counted
// 256 times) beside a sum of the odd entries alone, and the even sums are recovered at the end as
// the difference. Everything is modulo 2^16, exact since no sum exceeds 65535; the two lanes
// (even and odd subspaces) are added last.
std::uint32_t fast_scan_block_avx2(const std::uint8_t* block, std::size_t m_pad,
                                   const std::uint8_t* lut, std::uint32_t limit,
                                   std::uint16_t* sums) {
    const __m256i low4 = _mm256_set1_epi8(0x0f);
    __m256i lo_all = _mm256_setzero_si256(), lo_odd = _mm256_setzero_si256();
    __m256i hi_all = _mm256_setzero_si256(), hi_odd = _mm256_setzero_si256();
    for (std::size_t s = 0; s < m_pad; s += 2) {
        const __m256i codes =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + s * 16));
        const __m256i table = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lut + s * 16));
        const __m256i lo = _mm256_shuffle_epi8(table, _mm256_and_si256(codes, low4));
        const __m256i hi =
            _mm256_shuffle_epi8(table, _mm256_and_si256(_mm256_srli_epi16(codes, 4), low4));
        lo_all = _mm256_add_epi16(lo_all, lo);
        lo_odd = _mm256_add_epi16(lo_odd, _mm256_srli_epi16(lo, 8));
        hi_all = _mm256_add_epi16(hi_all, hi);
        hi_odd = _mm256_add_epi16(hi_odd, _mm256_srli_epi16(hi, 8));
    }
    // Entries 0 .. 15 from the low nibbles, 16 .. 31 from the high ones, in order.
    const auto in_order = [](__m256i all, __m256i odd) {
        const __m256i even = _mm256_sub_epi16(all, _mm256_slli_epi16(odd, 8));
        const __m128i e = _mm_add_epi16(_mm256_castsi256_si128(even),
                                        _mm256_extracti128_si256(even, 1));
        const __m128i o =
            _mm_add_epi16(_mm256_castsi256_si128(odd), _mm256_extracti128_si256(odd, 1));
        return _mm256_set_m128i(_mm_unpackhi_epi16(e, o), _mm_unpacklo_epi16(e, o));
    };
    const __m256i first = in_order(lo_all, lo_odd);
    const __m256i second = in_order(hi_all, hi_odd);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums), first);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + 16), second);
    if (limit > 65535) return ~std::uint32_t{0};
    if (limit == 0) return 0;
    // sum < limit as sum <= limit - 1, unsigned: min(sum, limit - 1) == sum.
    const __m256i top = _mm256_set1_epi16(static_cast<short>(limit - 1));
    const __m256i m0 = _mm256_cmpeq_epi16(_mm256_min_epu16(first, top), first);
    const __m256i m1 = _mm256_cmpeq_epi16(_mm256_min_epu16(second, top), second);
    // Packing works within lanes: restore the order of the four quarters before the byte mask.
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi16(m0, m1), 0xd8);
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(packed));
}

}  // namespace corvane::detail
