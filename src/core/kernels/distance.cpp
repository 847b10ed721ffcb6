// Squared Euclidean, inner-product and cosine distance kernels: portable, AVX2/FMA and NEON
// forms; the squared Euclidean and inner-product kernels over many rows at once, and PQ code
// sums.
#include "corvane/kernels/distance.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>
#endif

namespace corvane {
namespace {

float cosine_from_sums(float dot, float na, float nb) {
    return cosine_from_norms(dot, std::sqrt(na), std::sqrt(nb));
}

#if defined(__AVX2__) && defined(__FMA__)
// Lane sum in a fixed order: t_j = v_j + v_(j+4), then (t_0 + t_1) + (t_2 + t_3).
float reduce8(__m256 v) {
    const __m128 t = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 pairs = _mm_hadd_ps(t, t);  // (t0 + t1, t2 + t3, ...)
    return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_movehdup_ps(pairs)));
}

// reduce8 of four accumulators at once: lane i is reduce8(v[i]), every addition taking the same
// operands in the same order (lower half first, then the pair sums), so that even the payload of
// a NaN is the one reduce8 gives.
__m128 reduce8x4(const __m256 (&v)[4]) {
    __m128 t[4];
    for (std::size_t i = 0; i < 4; ++i)
        t[i] = _mm_add_ps(_mm256_castps256_ps128(v[i]), _mm256_extractf128_ps(v[i], 1));
    const __m128 h01 = _mm_hadd_ps(t[0], t[1]);  // (t0 + t1, t2 + t3) of v[0], then of v[1]
    const __m128 h23 = _mm_hadd_ps(t[2], t[3]);
    return _mm_add_ps(_mm_shuffle_ps(h01, h23, _MM_SHUFFLE(2, 0, 2, 0)),
                      _mm_shuffle_ps(h01, h23, _MM_SHUFFLE(3, 1, 3, 1)));
}

// reduce8 of eight accumulators at once, as reduce8x4 does for four: the 128-bit halves of v[i]
// and v[i + 4] travel together in one register.
__m256 reduce8x8(const __m256 (&v)[8]) {
    __m256 t[4];
    for (std::size_t i = 0; i < 4; ++i)
        t[i] = _mm256_add_ps(_mm256_permute2f128_ps(v[i], v[i + 4], 0x20),
                             _mm256_permute2f128_ps(v[i], v[i + 4], 0x31));
    const __m256 h01 = _mm256_hadd_ps(t[0], t[1]);  // pairs of v[0], v[1] | of v[4], v[5]
    const __m256 h23 = _mm256_hadd_ps(t[2], t[3]);  // pairs of v[2], v[3] | of v[6], v[7]
    return _mm256_add_ps(_mm256_shuffle_ps(h01, h23, _MM_SHUFFLE(2, 0, 2, 0)),
                         _mm256_shuffle_ps(h01, h23, _MM_SHUFFLE(3, 1, 3, 1)));
}

// How far ahead of the rows being summed the multi-row kernel fetches.
constexpr std::size_t kPrefetchRows = 16;
// How far ahead of the row being summed the streamed kernel fetches.
constexpr std::size_t kStreamAheadRows = 8;

// The two kinds of term the multi-row kernels sum: (x - q)^2 for squared Euclidean distances and
// x q for inner products, each in the block loop (one fused multiply-add per lane) and in the tail
// (a product, then an addition) exactly as the single-row kernels form them.
struct SquaredDifference {
    static __m256 step(__m256 x, __m256 q, __m256 acc) {
        const __m256 d = _mm256_sub_ps(x, q);
        return _mm256_fmadd_ps(d, d, acc);
    }
    static float tail(float x, float q, float s) {
        const float d = x - q;
        return s + d * d;
    }
    static float one(const float* x, const float* q, std::size_t n) {
        return l2_distance_avx2(x, q, n);
    }
};

struct Product {
    static __m256 step(__m256 x, __m256 q, __m256 acc) { return _mm256_fmadd_ps(x, q, acc); }
    static float tail(float x, float q, float s) { return s + x * q; }
    static float one(const float* x, const float* q, std::size_t n) {
        return inner_product_avx2(x, q, n);
    }
};

// R rows (R = 4 or 8) of the multi-row kernel: the block loop and tail of the single-row kernel
// with a stored row as first argument, one accumulator per row; q is loaded once per block for all.
template <class Term, std::size_t R>
void sum_rows(const float* rows, const float* q, std::size_t n, float* out) {
    __m256 acc[R];
#pragma GCC unroll 8
    for (std::size_t r = 0; r < R; ++r) acc[r] = _mm256_setzero_ps();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 qv = _mm256_loadu_ps(q + i);
#pragma GCC unroll 8
        for (std::size_t r = 0; r < R; ++r)
            acc[r] = Term::step(_mm256_loadu_ps(rows + r * n + i), qv, acc[r]);
    }
    if constexpr (R == 8) {
        _mm256_storeu_ps(out, reduce8x8(acc));
    } else {
        static_assert(R == 4);
        _mm_storeu_ps(out, reduce8x4(acc));
    }
    if (i == n) return;
    for (std::size_t r = 0; r < R; ++r) {
        const float* x = rows + r * n;
        float s = out[r];
        for (std::size_t j = i; j < n; ++j) s = Term::tail(x[j], q[j], s);
        out[r] = s;
    }
}

template <class Term>
void sum_many_rows(const float* rows, std::size_t count, const float* q, std::size_t n,
                   float* out) {
    // Eight rows read side by side are eight streams, more than the hardware prefetcher follows
    // from memory: fetch the rows of the group after next ahead (a prefetch never faults).
    const auto bytes = reinterpret_cast<std::uintptr_t>(rows);
    const std::uintptr_t end = bytes + count * n * sizeof(float);
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const std::uintptr_t from = bytes + (i + kPrefetchRows) * n * sizeof(float);
        const std::uintptr_t to = std::min(end, from + 8 * n * sizeof(float));
        for (std::uintptr_t line = from; line < to; line += 64)
            __builtin_prefetch(reinterpret_cast<const void*>(line), 0, 3);
        sum_rows<Term, 8>(rows + i * n, q, n, out + i);
    }
    if (i + 4 <= count) {
        sum_rows<Term, 4>(rows + i * n, q, n, out + i);
        i += 4;
    }
    for (; i < count; ++i) out[i] = Term::one(rows + i * n, q, n);
}

template <class Term>
void sum_rows_streamed(const float* rows, std::size_t count, const float* q, std::size_t n,
                       float* out) {
    // One row at a time reads memory in address order, which the hardware prefetcher follows
    // best; the software prefetches run a few rows ahead from the first row on, before the
    // hardware has found the stream.
    const std::size_t row_bytes = n * sizeof(float);
    const auto bytes = reinterpret_cast<std::uintptr_t>(rows);
    const std::uintptr_t end = bytes + count * row_bytes;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uintptr_t from = bytes + (i + kStreamAheadRows) * row_bytes;
        const std::uintptr_t to = std::min(end, from + row_bytes);
        for (std::uintptr_t line = from; line < to; line += 64)
            __builtin_prefetch(reinterpret_cast<const void*>(line), 0, 3);
        out[i] = Term::one(rows + i * n, q, n);
    }
}
#endif

}  // namespace

float l2_distance_scalar(const float* a, const float* b, std::size_t n) {
    float s = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        const float d = a[i] - b[i];
        s = s + d * d;
    }
    return s;
}

float inner_product_scalar(const float* a, const float* b, std::size_t n) {
    float s = 0.0f;
    for (std::size_t i = 0; i < n; ++i) s = s + a[i] * b[i];
    return s;
}

float cosine_distance_scalar(const float* a, const float* b, std::size_t n) {
    if (n == 0) return 1.0f;
    float dot = 0.0f, na = 0.0f, nb = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        dot = dot + a[i] * b[i];
        na = na + a[i] * a[i];
        nb = nb + b[i] * b[i];
    }
    return cosine_from_sums(dot, na, nb);
}

#if defined(__AVX2__) && defined(__FMA__)

float l2_distance_avx2(const float* a, const float* b, std::size_t n) {
    __m256 acc = _mm256_setzero_ps();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
        acc = _mm256_fmadd_ps(d, d, acc);
    }
    float s = reduce8(acc);
    for (; i < n; ++i) {
        const float d = a[i] - b[i];
        s = s + d * d;
    }
    return s;
}

float cosine_distance_avx2(const float* a, const float* b, std::size_t n) {
    __m256 vdot = _mm256_setzero_ps();
    __m256 vna = _mm256_setzero_ps();
    __m256 vnb = _mm256_setzero_ps();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 va = _mm256_loadu_ps(a + i);
        const __m256 vb = _mm256_loadu_ps(b + i);
        vdot = _mm256_fmadd_ps(va, vb, vdot);
        vna = _mm256_fmadd_ps(va, va, vna);
        vnb = _mm256_fmadd_ps(vb, vb, vnb);
    }
    float dot = reduce8(vdot), na = reduce8(vna), nb = reduce8(vnb);
    for (; i < n; ++i) {
        dot = dot + a[i] * b[i];
        na = na + a[i] * a[i];
        nb = nb + b[i] * b[i];
    }
    return cosine_from_sums(dot, na, nb);
}

void l2_distances_avx2(const float* rows, std::size_t count, const float* q, std::size_t n,
                       float* out) {
    sum_many_rows<SquaredDifference>(rows, count, q, n, out);
}

void l2_distances_streamed_avx2(const float* rows, std::size_t count, const float* q, std::size_t n,
                                float* out) {
    sum_rows_streamed<SquaredDifference>(rows, count, q, n, out);
}

float inner_product_avx2(const float* a, const float* b, std::size_t n) {
    __m256 acc = _mm256_setzero_ps();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        acc = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc);
    float s = reduce8(acc);
    for (; i < n; ++i) s = s + a[i] * b[i];
    return s;
}

float norm_avx2(const float* a, std::size_t n) {
    __m256 acc = _mm256_setzero_ps();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(a + i);
        acc = _mm256_fmadd_ps(v, v, acc);
    }
    float s = reduce8(acc);
    for (; i < n; ++i) s = s + a[i] * a[i];
    return std::sqrt(s);
}

void inner_products_avx2(const float* rows, std::size_t count, const float* q, std::size_t n,
                         float* out) {
    sum_many_rows<Product>(rows, count, q, n, out);
}

void inner_products_streamed_avx2(const float* rows, std::size_t count, const float* q,
                                  std::size_t n, float* out) {
    sum_rows_streamed<Product>(rows, count, q, n, out);
}

void lookup_sums(const float* const* rows, std::size_t m, const std::uint8_t* codes,
                 std::size_t count, float* out) {
    // Eight codes at a time: eight independent chains of additions keep the loads of table
    // entries overlapping, where one code alone waits for each addition before the next. Each
    // code's bytes are read eight at a time as one word, and every sum is a scalar addition
    // (addss), so the compiler cannot pack the eight sums into shuffled vectors, which is
    // slower.
    constexpr std::size_t kCodes = 8;
    std::size_t i = 0;
    for (; i + kCodes <= count; i += kCodes) {
        const std::uint8_t* c = codes + i * m;
        __m128 s[kCodes];
#pragma GCC unroll 8
        for (std::size_t j = 0; j < kCodes; ++j) s[j] = _mm_setzero_ps();
        std::size_t sub = 0;
        for (; sub + 8 <= m; sub += 8) {
            std::uint64_t word[kCodes];
#pragma GCC unroll 8
            for (std::size_t j = 0; j < kCodes; ++j) std::memcpy(&word[j], c + j * m + sub, 8);
#pragma GCC unroll 8
            for (std::size_t b = 0; b < 8; ++b) {
                const float* row = rows[sub + b];
#pragma GCC unroll 8
                for (std::size_t j = 0; j < kCodes; ++j)
                    s[j] = _mm_add_ss(s[j], _mm_load_ss(row + ((word[j] >> (8 * b)) & 0xffu)));
            }
        }
        for (; sub < m; ++sub) {
            const float* row = rows[sub];
#pragma GCC unroll 8
            for (std::size_t j = 0; j < kCodes; ++j)
                s[j] = _mm_add_ss(s[j], _mm_load_ss(row + c[j * m + sub]));
        }
#pragma GCC unroll 8
        for (std::size_t j = 0; j < kCodes; ++j) out[i + j] = _mm_cvtss_f32(s[j]);
    }
    for (; i < count; ++i) {
        const std::uint8_t* c = codes + i * m;
        float s = 0.0f;
        for (std::size_t sub = 0; sub < m; ++sub) s = s + rows[sub][c[sub]];
        out[i] = s;
    }
}

#else
#error "the core is built for x86-64 with AVX2 and FMA (-mavx2 -mfma)"
#endif

// The library is built for x86-64, where the NEON entry points are the portable forms.
float l2_distance_neon(const float* a, const float* b, std::size_t n) {
    return l2_distance_scalar(a, b, n);
}

float cosine_distance_neon(const float* a, const float* b, std::size_t n) {
    return cosine_distance_scalar(a, b, n);
}

float inner_product_neon(const float* a, const float* b, std::size_t n) {
    return inner_product_scalar(a, b, n);
}

float cosine_from_norms(float dot, float norm_a, float norm_b) {
    const float denom = norm_a * norm_b;
    if (denom < kMinNormProduct) return 1.0f;  // false for NaN, which then propagates
    return 1.0f - dot / denom;
}

}  // namespace corvane
