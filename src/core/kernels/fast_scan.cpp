// The register scan of 4-bit product codes and the quantization of its tables: each portable form
// and, beside it, its AVX2 form.
#include "corvane/kernels/fast_scan.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>

namespace corvane::detail {
namespace {

inline void fetch(const std::uint8_t* data, std::size_t bytes) {
    for (std::size_t at = 0; at < bytes; at += 64)
        _mm_prefetch(reinterpret_cast<const char*>(data) + at, _MM_HINT_T0);
}

}  // namespace

void fast_scan_sums_scalar(const std::uint8_t* blocks, std::size_t count, std::size_t m_pad,
                           const std::uint8_t* lut, std::uint16_t* sums) {
    for (std::size_t b = 0; b < count; ++b, blocks += m_pad * 16, sums += kFastScanBlock) {
        for (std::size_t i = 0; i < kFastScanBlock; ++i) sums[i] = 0;
        for (std::size_t s = 0; s < m_pad; ++s) {
            const std::uint8_t* bytes = blocks + s * 16;
            const std::uint8_t* row = lut + s * 16;
            for (std::size_t i = 0; i < 16; ++i) {
                sums[i] = static_cast<std::uint16_t>(sums[i] + row[bytes[i] & 15]);
                sums[i + 16] = static_cast<std::uint16_t>(sums[i + 16] + row[bytes[i] >> 4]);
            }
        }
    }
}

// Two subspaces per step: one 32-byte load holds subspace s in its low 128-bit lane and s + 1 in
// its high lane, as does the table, so each byte shuffle looks up 16 entries of both at once. A
// looked-up 16-bit word holds an even entry in its low byte and the odd entry after it in its
// high byte; rather than widening the bytes, the words are added whole (each odd entry counted
// 256 times) beside a sum of the odd entries alone, and the even sums are recovered at the end as
// the difference. Everything is modulo 2^16, exact since no sum exceeds 65535; the two lanes
// (even and odd subspaces) are added last.
void fast_scan_sums_avx2(const std::uint8_t* blocks, std::size_t count, std::size_t m_pad,
                         const std::uint8_t* lut, std::uint16_t* sums) {
    const __m256i low4 = _mm256_set1_epi8(0x0f);
    // Entries 0 .. 15 from the low nibbles, 16 .. 31 from the high ones, in order.
    const auto in_order = [](__m256i all, __m256i odd) {
        const __m256i even = _mm256_sub_epi16(all, _mm256_slli_epi16(odd, 8));
        const __m128i e =
            _mm_add_epi16(_mm256_castsi256_si128(even), _mm256_extracti128_si256(even, 1));
        const __m128i o =
            _mm_add_epi16(_mm256_castsi256_si128(odd), _mm256_extracti128_si256(odd, 1));
        return _mm256_set_m128i(_mm_unpackhi_epi16(e, o), _mm_unpacklo_epi16(e, o));
    };
    // The codes come from lists spread over memory: each block asks for the one two ahead.
    const std::size_t block_bytes = m_pad * 16;
    for (std::size_t b = 0; b < count; ++b, blocks += block_bytes, sums += kFastScanBlock) {
        if (b + 2 < count) fetch(blocks + 2 * block_bytes, block_bytes);
        __m256i lo_all = _mm256_setzero_si256(), lo_odd = _mm256_setzero_si256();
        __m256i hi_all = _mm256_setzero_si256(), hi_odd = _mm256_setzero_si256();
        for (std::size_t s = 0; s < m_pad; s += 2) {
            const __m256i codes =
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blocks + s * 16));
            const __m256i table =
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lut + s * 16));
            const __m256i lo = _mm256_shuffle_epi8(table, _mm256_and_si256(codes, low4));
            const __m256i hi =
                _mm256_shuffle_epi8(table, _mm256_and_si256(_mm256_srli_epi16(codes, 4), low4));
            lo_all = _mm256_add_epi16(lo_all, lo);
            lo_odd = _mm256_add_epi16(lo_odd, _mm256_srli_epi16(lo, 8));
            hi_all = _mm256_add_epi16(hi_all, hi);
            hi_odd = _mm256_add_epi16(hi_odd, _mm256_srli_epi16(hi, 8));
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums), in_order(lo_all, lo_odd));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + 16), in_order(hi_all, hi_odd));
    }
}

void prefetch_bytes(const void* data, std::size_t bytes) {
    fetch(static_cast<const std::uint8_t*>(data), bytes);
}

std::uint32_t sums_below_scalar(const std::uint16_t* sums, std::uint32_t limit) {
    std::uint32_t mask = 0;
    for (std::size_t i = 0; i < kFastScanBlock; ++i)
        if (sums[i] < limit) mask |= std::uint32_t{1} << i;
    return mask;
}

std::uint32_t sums_below_avx2(const std::uint16_t* sums, std::uint32_t limit) {
    if (limit > 65535) return ~std::uint32_t{0};
    if (limit == 0) return 0;
    // sum < limit as sum <= limit - 1, unsigned: min(sum, limit - 1) == sum.
    const __m256i top = _mm256_set1_epi16(static_cast<short>(limit - 1));
    const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums));
    const __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums + 16));
    const __m256i m0 = _mm256_cmpeq_epi16(_mm256_min_epu16(first, top), first);
    const __m256i m1 = _mm256_cmpeq_epi16(_mm256_min_epu16(second, top), second);
    // Packing works within lanes: restore the order of the four quarters before the byte mask.
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi16(m0, m1), 0xd8);
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(packed));
}

// Minima and maxima of finite values do not depend on the order they are taken in, but for the
// sign of a zero, which adding +0 makes positive.
bool table_rows_range_scalar(const float* table, std::size_t m, float* row_min, float& widest) {
    float wide = widest;
    for (std::size_t s = 0; s < m; ++s) {
        const float* row = table + s * 16;
        float lo = row[0], hi = row[0];
        for (std::size_t c = 0; c < 16; ++c) {
            if (!std::isfinite(row[c])) return false;
            lo = std::min(lo, row[c]);
            hi = std::max(hi, row[c]);
        }
        lo = lo + 0.0f;
        const float span = (hi + 0.0f) - lo;
        if (!std::isfinite(span)) return false;
        row_min[s] = lo;
        wide = std::max(wide, span);
    }
    widest = wide;
    return true;
}

// Eight rows at a time: the minima (and maxima) of the rows' two halves are reduced across in a
// transposing tree, which leaves row j's in lane j; the values' finiteness is summed as x x 0,
// which is NaN from any NaN or infinity on.
bool table_rows_range_avx2(const float* table, std::size_t m, float* row_min, float& widest) {
    const __m256 zero = _mm256_setzero_ps();
    // Lane j of the result: op over the eight lanes of v[j].
    const auto across8 = [](const __m256* v, auto op) {
        __m256 pairs[4];
        for (std::size_t j = 0; j < 4; ++j)
            pairs[j] = op(_mm256_unpacklo_ps(v[2 * j], v[2 * j + 1]),
                          _mm256_unpackhi_ps(v[2 * j], v[2 * j + 1]));
        __m256 quads[2];
        for (std::size_t j = 0; j < 2; ++j)
            quads[j] =
                op(_mm256_shuffle_ps(pairs[2 * j], pairs[2 * j + 1], _MM_SHUFFLE(1, 0, 1, 0)),
                   _mm256_shuffle_ps(pairs[2 * j], pairs[2 * j + 1], _MM_SHUFFLE(3, 2, 3, 2)));
        return op(_mm256_permute2f128_ps(quads[0], quads[1], 0x20),
                  _mm256_permute2f128_ps(quads[0], quads[1], 0x31));
    };
    const auto min8 = [](__m256 a, __m256 b) { return _mm256_min_ps(a, b); };
    const auto max8 = [](__m256 a, __m256 b) { return _mm256_max_ps(a, b); };
    __m256 finite = zero;
    __m256 wide = _mm256_set1_ps(widest);
    std::size_t s = 0;
    for (; s + 8 <= m; s += 8) {
        __m256 lows[8], highs[8];
        for (std::size_t j = 0; j < 8; ++j) {
            const __m256 a = _mm256_loadu_ps(table + (s + j) * 16);
            const __m256 b = _mm256_loadu_ps(table + (s + j) * 16 + 8);
            finite = _mm256_add_ps(finite,
                                   _mm256_add_ps(_mm256_mul_ps(a, zero), _mm256_mul_ps(b, zero)));
            lows[j] = _mm256_min_ps(a, b);
            highs[j] = _mm256_max_ps(a, b);
        }
        const __m256 lo = _mm256_add_ps(across8(lows, min8), zero);
        const __m256 span = _mm256_sub_ps(_mm256_add_ps(across8(highs, max8), zero), lo);
        finite = _mm256_add_ps(finite, _mm256_mul_ps(span, zero));
        _mm256_storeu_ps(row_min + s, lo);
        wide = _mm256_max_ps(wide, span);
    }
    float rest = widest;
    if (s < m && !table_rows_range_scalar(table + s * 16, m - s, row_min + s, rest)) return false;
    // NaN compares unordered: a non-finite value or span anywhere leaves a lane unequal to 0.
    if (_mm256_movemask_ps(_mm256_cmp_ps(finite, zero, _CMP_EQ_OQ)) != 0xff) return false;
    float lanes[8];
    _mm256_storeu_ps(lanes, wide);
    for (const float lane : lanes) rest = std::max(rest, lane);
    widest = rest;
    return true;
}

void quantize_table_rows_scalar(const float* table, const float* row_min, std::size_t m,
                                float scale, float cap, std::uint8_t* lut) {
    for (std::size_t s = 0; s < m; ++s)
        for (std::size_t c = 0; c < 16; ++c) {
            // Finite, and above cap only by rounding (or, for a huge scale, overflow to +inf).
            const float x = std::nearbyint((table[s * 16 + c] - row_min[s]) * scale);
            lut[s * 16 + c] = static_cast<std::uint8_t>(std::min(x, cap));
        }
}

void quantize_table_rows_avx2(const float* table, const float* row_min, std::size_t m, float scale,
                              float cap, std::uint8_t* lut) {
    const __m256 scales = _mm256_set1_ps(scale);
    const __m256 caps = _mm256_set1_ps(cap);
    const auto entries = [&](const float* values, __m256 lo) {
        const __m256 x = _mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(values), lo), scales);
        const __m256 r = _mm256_round_ps(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        const __m256i n = _mm256_cvtps_epi32(_mm256_min_ps(r, caps));
        return _mm_packus_epi32(_mm256_castsi256_si128(n), _mm256_extracti128_si256(n, 1));
    };
    for (std::size_t s = 0; s < m; ++s) {
        const __m256 lo = _mm256_set1_ps(row_min[s]);
        const __m128i bytes =
            _mm_packus_epi16(entries(table + s * 16, lo), entries(table + s * 16 + 8, lo));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(lut + s * 16), bytes);
    }
}

}  // namespace corvane::detail
