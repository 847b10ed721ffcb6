// Vectorised building blocks of the indexes, AVX2/FMA forms: minimum search, selection below a
// limit, norms and unit vectors, PQ sub-distance and inner-product tables, k-means assignment and
// the batch filters of FlatIndex, these also in an AVX-512 form chosen at run time.
#include "corvane/kernels/kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "corvane/kernels/distance.h"

namespace corvane::detail {
namespace {

// The panel filters come in two forms, which give the same bits: both sum every dot product
// over t in order with one fused multiply-add per step, and both round the same operations of
// the rule's epilogue once each. The AVX2 form holds the sixteen rows of a panel in two vectors
// and meets kPanelGroup stored vectors six at a time; the AVX-512 form holds them in one vector
// and meets all kPanelGroup at once, one accumulator each.

/// The filter of NV stored vectors against a panel: the dot products stay in registers,
/// acc[2j + h] lane l for stored vector j and row 8h + l, each summed over t in order with one
/// fused multiply-add per step. Rule turns the dot products of stored vector j0 + j with the
/// eight rows 8h .. 8h + 7 into the mask of the pairs to skip (skip(acc, j0 + j, h)), and so
/// decides what the filter compares; the product is the same for every metric.
template <std::size_t NV, class Rule>
void panel_skips_of(const float* panel, const float* x, std::size_t j0, std::size_t dim,
                    const Rule& rule, unsigned* skips) {
    x += j0 * dim;
    __m256 acc[2 * NV];
#pragma GCC unroll 12
    for (std::size_t j = 0; j < 2 * NV; ++j) acc[j] = _mm256_setzero_ps();
    for (std::size_t t = 0; t < dim; ++t, panel += kPanelRows) {
        const __m256 q0 = _mm256_loadu_ps(panel);
        const __m256 q1 = _mm256_loadu_ps(panel + 8);
#pragma GCC unroll 6
        for (std::size_t j = 0; j < NV; ++j) {
            const __m256 v = _mm256_broadcast_ss(x + j * dim + t);
            acc[2 * j] = _mm256_fmadd_ps(v, q0, acc[2 * j]);
            acc[2 * j + 1] = _mm256_fmadd_ps(v, q1, acc[2 * j + 1]);
        }
    }
#pragma GCC unroll 6
    for (std::size_t j = 0; j < NV; ++j) {
        unsigned skip = 0;
        for (std::size_t h = 0; h < 2; ++h)
            skip |= static_cast<unsigned>(_mm256_movemask_ps(rule.skip(acc[2 * j + h], j0 + j, h)))
                    << (8 * h);
        skips[j0 + j] = skip;
    }
}

#define CORVANE_AVX512 __attribute__((target("avx512f,avx512vl,avx512bw,avx512dq")))

/// The AVX-512 form of panel_skips_of: acc[j] lane i for stored vector j and row i, summed in
/// the same order with the same fused multiply-adds; Rule gives the mask of all sixteen rows
/// (skip16(acc, j)).
template <std::size_t NV, class Rule>
CORVANE_AVX512 void panel_skips_of16(const float* panel, const float* x, std::size_t dim,
                                     const Rule& rule, unsigned* skips) {
    __m512 acc[NV];
#pragma GCC unroll 16
    for (std::size_t j = 0; j < NV; ++j) acc[j] = _mm512_setzero_ps();
    for (std::size_t t = 0; t < dim; ++t, panel += kPanelRows) {
        const __m512 q = _mm512_loadu_ps(panel);
#pragma GCC unroll 16
        for (std::size_t j = 0; j < NV; ++j)
            acc[j] = _mm512_fmadd_ps(_mm512_set1_ps(x[j * dim + t]), q, acc[j]);
    }
#pragma GCC unroll 16
    for (std::size_t j = 0; j < NV; ++j) skips[j] = rule.skip16(acc[j], j);
}

// The compares of every rule are ordered: a NaN on either side keeps the pair, and so does a
// value of +inf on the side that would have to be large. skip (eight rows, AVX2) and skip16
// (sixteen rows, AVX-512) round the same operations in the same order.

/// Squared L2 (panel_skips): t = fma(-2, g, a) > r = fma(slope, a, limit), a = q_norm + x_norm.
struct L2Rule {
    const float* q_norms;
    const float* x_norms;
    const float* limits;
    float slope;

    __m256 skip(__m256 g, std::size_t j, std::size_t h) const {
        const __m256 a =
            _mm256_add_ps(_mm256_loadu_ps(q_norms + 8 * h), _mm256_set1_ps(x_norms[j]));
        const __m256 t = _mm256_fmadd_ps(_mm256_set1_ps(-2.0f), g, a);
        const __m256 r = _mm256_fmadd_ps(_mm256_set1_ps(slope), a, _mm256_loadu_ps(limits + 8 * h));
        return _mm256_and_ps(_mm256_cmp_ps(t, r, _CMP_GT_OQ),
                             _mm256_cmp_ps(t, _mm256_set1_ps(INFINITY), _CMP_LT_OQ));
    }
    CORVANE_AVX512 unsigned skip16(__m512 g, std::size_t j) const {
        const __m512 a = _mm512_add_ps(_mm512_loadu_ps(q_norms), _mm512_set1_ps(x_norms[j]));
        const __m512 t = _mm512_fmadd_ps(_mm512_set1_ps(-2.0f), g, a);
        const __m512 r = _mm512_fmadd_ps(_mm512_set1_ps(slope), a, _mm512_loadu_ps(limits));
        return _mm512_cmp_ps_mask(t, r, _CMP_GT_OQ) &
               _mm512_cmp_ps_mask(t, _mm512_set1_ps(INFINITY), _CMP_LT_OQ);
    }
};

/// Inner product (panel_skips_ip): v = -g > r = fma(slopes[i], x_lens[j], limits[i]).
struct InnerProductRule {
    const float* slopes;
    const float* x_lens;
    const float* limits;

    __m256 skip(__m256 g, std::size_t j, std::size_t h) const {
        const __m256 v = _mm256_xor_ps(g, _mm256_set1_ps(-0.0f));  // -g, exactly
        const __m256 r = _mm256_fmadd_ps(_mm256_loadu_ps(slopes + 8 * h), _mm256_set1_ps(x_lens[j]),
                                         _mm256_loadu_ps(limits + 8 * h));
        return _mm256_and_ps(_mm256_cmp_ps(v, r, _CMP_GT_OQ),
                             _mm256_cmp_ps(v, _mm256_set1_ps(INFINITY), _CMP_LT_OQ));
    }
    CORVANE_AVX512 unsigned skip16(__m512 g, std::size_t j) const {
        const __m512 v = _mm512_xor_ps(g, _mm512_set1_ps(-0.0f));  // -g, exactly
        const __m512 r = _mm512_fmadd_ps(_mm512_loadu_ps(slopes), _mm512_set1_ps(x_lens[j]),
                                         _mm512_loadu_ps(limits));
        return _mm512_cmp_ps_mask(v, r, _CMP_GT_OQ) &
               _mm512_cmp_ps_mask(v, _mm512_set1_ps(INFINITY), _CMP_LT_OQ);
    }
};

/// Cosine (panel_skips_cosine): v = g x_scales[j] > limits[i], with x_norms[j] q_norms[i] not
/// below kMinNormProduct.
struct CosineRule {
    const float* x_scales;
    const float* x_norms;
    const float* q_norms;
    const float* limits;

    __m256 skip(__m256 g, std::size_t j, std::size_t h) const {
        const __m256 v = _mm256_mul_ps(g, _mm256_set1_ps(x_scales[j]));
        const __m256 denom =
            _mm256_mul_ps(_mm256_set1_ps(x_norms[j]), _mm256_loadu_ps(q_norms + 8 * h));
        const __m256 far =
            _mm256_and_ps(_mm256_cmp_ps(v, _mm256_loadu_ps(limits + 8 * h), _CMP_GT_OQ),
                          _mm256_cmp_ps(v, _mm256_set1_ps(INFINITY), _CMP_LT_OQ));
        return _mm256_and_ps(far,
                             _mm256_cmp_ps(denom, _mm256_set1_ps(kMinNormProduct), _CMP_GE_OQ));
    }
    CORVANE_AVX512 unsigned skip16(__m512 g, std::size_t j) const {
        const __m512 v = _mm512_mul_ps(g, _mm512_set1_ps(x_scales[j]));
        const __m512 denom = _mm512_mul_ps(_mm512_set1_ps(x_norms[j]), _mm512_loadu_ps(q_norms));
        return _mm512_cmp_ps_mask(v, _mm512_loadu_ps(limits), _CMP_GT_OQ) &
               _mm512_cmp_ps_mask(v, _mm512_set1_ps(INFINITY), _CMP_LT_OQ) &
               _mm512_cmp_ps_mask(denom, _mm512_set1_ps(kMinNormProduct), _CMP_GE_OQ);
    }
};

/// The AVX2 form for nv = 1 .. kPanelGroup stored vectors: six at a time, then the rest.
template <class Rule>
void panel_skips_avx2(const float* panel, const float* x, std::size_t nv, std::size_t dim,
                      const Rule& rule, unsigned* skips) {
    std::size_t j0 = 0;
    for (; j0 + 6 <= nv; j0 += 6) panel_skips_of<6>(panel, x, j0, dim, rule, skips);
    switch (nv - j0) {
        case 5:
            return panel_skips_of<5>(panel, x, j0, dim, rule, skips);
        case 4:
            return panel_skips_of<4>(panel, x, j0, dim, rule, skips);
        case 3:
            return panel_skips_of<3>(panel, x, j0, dim, rule, skips);
        case 2:
            return panel_skips_of<2>(panel, x, j0, dim, rule, skips);
        case 1:
            return panel_skips_of<1>(panel, x, j0, dim, rule, skips);
        default:
            return;
    }
}

/// The AVX-512 form for nv = 1 .. kPanelGroup stored vectors, all at once.
template <class Rule>
CORVANE_AVX512 void panel_skips_avx512(const float* panel, const float* x, std::size_t nv,
                                       std::size_t dim, const Rule& rule, unsigned* skips) {
    static_assert(kPanelRows == 16 && kPanelGroup == 12, "one vector of rows, twelve vectors");
    switch (nv) {
        case 12:
            return panel_skips_of16<12>(panel, x, dim, rule, skips);
        case 11:
            return panel_skips_of16<11>(panel, x, dim, rule, skips);
        case 10:
            return panel_skips_of16<10>(panel, x, dim, rule, skips);
        case 9:
            return panel_skips_of16<9>(panel, x, dim, rule, skips);
        case 8:
            return panel_skips_of16<8>(panel, x, dim, rule, skips);
        case 7:
            return panel_skips_of16<7>(panel, x, dim, rule, skips);
        case 6:
            return panel_skips_of16<6>(panel, x, dim, rule, skips);
        case 5:
            return panel_skips_of16<5>(panel, x, dim, rule, skips);
        case 4:
            return panel_skips_of16<4>(panel, x, dim, rule, skips);
        case 3:
            return panel_skips_of16<3>(panel, x, dim, rule, skips);
        case 2:
            return panel_skips_of16<2>(panel, x, dim, rule, skips);
        default:
            assert(nv == 1);
            return panel_skips_of16<1>(panel, x, dim, rule, skips);
    }
}

/// The form this processor runs best, unless OMBRIK_PANEL_FORM is "avx2".
PanelForm detected_panel_form() {
    if (!panel_form_supported(PanelForm::Avx512)) return PanelForm::Avx2;
    const char* asked = std::getenv("OMBRIK_PANEL_FORM");
    return asked != nullptr && std::string_view(asked) == "avx2" ? PanelForm::Avx2
                                                                 : PanelForm::Avx512;
}

/// The form in use. Changing it while a batch runs is harmless: both forms give the same bits.
std::atomic<PanelForm>& current_panel_form() {
    static std::atomic<PanelForm> form{detected_panel_form()};
    return form;
}

/// The filter for nv = 1 .. kPanelGroup stored vectors, in the form in use.
template <class Rule>
void panel_skips_by(const float* panel, const float* x, std::size_t nv, std::size_t dim,
                    const Rule& rule, unsigned* skips) {
    if (current_panel_form().load(std::memory_order_relaxed) == PanelForm::Avx512)
        panel_skips_avx512(panel, x, nv, dim, rule, skips);
    else
        panel_skips_avx2(panel, x, nv, dim, rule, skips);
}

// index_of_min over n values that load8(j) gives eight at a time (from j) and load1(j) one at a
// time, both the same bits for the same j.
template <class Load8, class Load1>
std::size_t index_of_min_of(std::size_t n, Load8 load8, Load1 load1) {
    // Two passes, which give the answer of one ordered scan: the smallest value below +infinity,
    // then the first index that holds it. vminps returns its second operand when either is NaN,
    // so a NaN never enters the running minima; four of them keep the loop free of a dependency
    // chain, and since they hold no NaN the order in which they are merged does not matter.
    const float inf = std::numeric_limits<float>::infinity();
    std::size_t j = 0;
    float best = inf;
    if (n >= 8) {
        __m256 m0 = _mm256_set1_ps(inf), m1 = m0, m2 = m0, m3 = m0;
        for (; j + 32 <= n; j += 32) {
            m0 = _mm256_min_ps(load8(j), m0);
            m1 = _mm256_min_ps(load8(j + 8), m1);
            m2 = _mm256_min_ps(load8(j + 16), m2);
            m3 = _mm256_min_ps(load8(j + 24), m3);
        }
        for (; j + 8 <= n; j += 8) m0 = _mm256_min_ps(load8(j), m0);
        alignas(32) float lanes[8];
        _mm256_store_ps(lanes, _mm256_min_ps(_mm256_min_ps(m0, m1), _mm256_min_ps(m2, m3)));
        for (const float lane : lanes) best = std::min(best, lane);
    }
    for (; j < n; ++j)
        if (load1(j) < best) best = load1(j);
    if (!(best < inf)) return 0;

    const __m256 target = _mm256_set1_ps(best);
    for (j = 0; j + 8 <= n; j += 8) {
        const int mask = _mm256_movemask_ps(_mm256_cmp_ps(load8(j), target, _CMP_EQ_OQ));
        if (mask != 0)
            return j + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
    for (; j < n; ++j)
        if (load1(j) == best) return j;
    assert(false && "the minimum is one of the values");
    return 0;
}

// transposed_squared_distances_many for P points: sixteen centroids at a time for every point,
// each pair of coordinate vectors loaded once for all the points, every sum the one-point form's
// chain of fused multiply-adds.
template <std::size_t P>
void squared_distances_of(const float* const* q, std::size_t q_stride, const float* coordinates,
                          std::size_t dsub, std::size_t ksub, float* const* out) {
    std::size_t c = 0;
    for (; c + 16 <= ksub; c += 16) {
        __m256 sums[P][2];
#pragma GCC unroll 4
        for (std::size_t p = 0; p < P; ++p) sums[p][0] = sums[p][1] = _mm256_setzero_ps();
        for (std::size_t t = 0; t < dsub; ++t) {
            const float* row = coordinates + t * ksub + c;
            const __m256 lo = _mm256_loadu_ps(row);
            const __m256 hi = _mm256_loadu_ps(row + 8);
#pragma GCC unroll 4
            for (std::size_t p = 0; p < P; ++p) {
                const __m256 qv = _mm256_set1_ps(q[p][t * q_stride]);
                const __m256 d0 = _mm256_sub_ps(qv, lo);
                const __m256 d1 = _mm256_sub_ps(qv, hi);
                sums[p][0] = _mm256_fmadd_ps(d0, d0, sums[p][0]);
                sums[p][1] = _mm256_fmadd_ps(d1, d1, sums[p][1]);
            }
        }
#pragma GCC unroll 4
        for (std::size_t p = 0; p < P; ++p) {
            _mm256_storeu_ps(out[p] + c, sums[p][0]);
            _mm256_storeu_ps(out[p] + c + 8, sums[p][1]);
        }
    }
    for (; c < ksub; ++c) {
        for (std::size_t p = 0; p < P; ++p) {
            float s = 0.0f;
            for (std::size_t t = 0; t < dsub; ++t) {
                const float d = q[p][t * q_stride] - coordinates[t * ksub + c];
                s = std::fma(d, d, s);
            }
            out[p][c] = s;
        }
    }
}

}  // namespace

std::size_t index_of_min(const float* values, std::size_t n) {
    return index_of_min_of(
        n, [values](std::size_t j) { return _mm256_loadu_ps(values + j); },
        [values](std::size_t j) { return values[j]; });
}

std::size_t index_of_min_score(const float* dots, const float* norms, std::size_t k) {
    const __m256 minus_two = _mm256_set1_ps(-2.0f);
    return index_of_min_of(
        k,
        [=](std::size_t j) {
            return _mm256_fmadd_ps(minus_two, _mm256_loadu_ps(dots + j),
                                   _mm256_loadu_ps(norms + j));
        },
        [=](std::size_t j) { return std::fma(-2.0f, dots[j], norms[j]); });
}

std::size_t positions_below(const float* values, std::size_t count, float limit,
                            std::uint16_t* at) {
    assert(count <= 65536);
    const __m256 bound = _mm256_set1_ps(limit);
    std::size_t found = 0;
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        // Ordered compare: false for NaN on either side.
        auto mask = static_cast<unsigned>(
            _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(values + i), bound, _CMP_LT_OQ)));
        for (; mask != 0; mask &= mask - 1)
            at[found++] =
                static_cast<std::uint16_t>(i + static_cast<std::size_t>(__builtin_ctz(mask)));
    }
    for (; i < count; ++i)
        if (values[i] < limit) at[found++] = static_cast<std::uint16_t>(i);
    return found;
}

float squared_norm(const float* x, std::size_t n) {
    // A float squared is exact in double, so the only errors are the double additions and the
    // final rounding to float; the double range holds any sum of float squares.
    __m256d acc0 = _mm256_setzero_pd();
    __m256d acc1 = _mm256_setzero_pd();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        const __m256d lo = _mm256_cvtps_pd(_mm256_castps256_ps128(v));
        const __m256d hi = _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1));
        acc0 = _mm256_fmadd_pd(lo, lo, acc0);
        acc1 = _mm256_fmadd_pd(hi, hi, acc1);
    }
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, _mm256_add_pd(acc0, acc1));
    double s = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
    for (; i < n; ++i) s += static_cast<double>(x[i]) * static_cast<double>(x[i]);
    return static_cast<float>(s);
}

void cosines_from_norms(const float* dots, const float* norms, float q_norm, std::size_t count,
                        float* out) {
    // The same operations as the scalar form, each rounded once: the product of the norms, the
    // quotient and the difference; where the product is below the bound (an ordered compare,
    // false for NaN) the result is 1.
    const __m256 qn = _mm256_set1_ps(q_norm);
    const __m256 bound = _mm256_set1_ps(kMinNormProduct);
    const __m256 one = _mm256_set1_ps(1.0f);
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256 denom = _mm256_mul_ps(_mm256_loadu_ps(norms + i), qn);
        const __m256 cosine = _mm256_sub_ps(one, _mm256_div_ps(_mm256_loadu_ps(dots + i), denom));
        _mm256_storeu_ps(out + i,
                         _mm256_blendv_ps(cosine, one, _mm256_cmp_ps(denom, bound, _CMP_LT_OQ)));
    }
    for (; i < count; ++i) out[i] = cosine_from_norms(dots[i], norms[i], q_norm);
}

void transposed_squared_distances(const float* q, std::size_t q_stride, const float* coordinates,
                                  std::size_t dsub, std::size_t ksub, float* out) {
    // The loops run across centroids, 8 per vector, with eight (then four, then one) vectors of
    // sums kept in registers over all t: eight chains of fused multiply-adds keep both units
    // busy through each one's latency.
    std::size_t c = 0;
    for (; c + 64 <= ksub; c += 64) {
        __m256 sums[8];
#pragma GCC unroll 8
        for (std::size_t v = 0; v < 8; ++v) sums[v] = _mm256_setzero_ps();
        for (std::size_t t = 0; t < dsub; ++t) {
            const __m256 qv = _mm256_set1_ps(q[t * q_stride]);
            const float* row = coordinates + t * ksub + c;
#pragma GCC unroll 8
            for (std::size_t v = 0; v < 8; ++v) {
                const __m256 d = _mm256_sub_ps(qv, _mm256_loadu_ps(row + 8 * v));
                sums[v] = _mm256_fmadd_ps(d, d, sums[v]);
            }
        }
#pragma GCC unroll 8
        for (std::size_t v = 0; v < 8; ++v) _mm256_storeu_ps(out + c + 8 * v, sums[v]);
    }
    for (; c + 32 <= ksub; c += 32) {
        __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
        for (std::size_t t = 0; t < dsub; ++t) {
            const __m256 qv = _mm256_set1_ps(q[t * q_stride]);
            const float* row = coordinates + t * ksub + c;
            const __m256 d0 = _mm256_sub_ps(qv, _mm256_loadu_ps(row));
            const __m256 d1 = _mm256_sub_ps(qv, _mm256_loadu_ps(row + 8));
            const __m256 d2 = _mm256_sub_ps(qv, _mm256_loadu_ps(row + 16));
            const __m256 d3 = _mm256_sub_ps(qv, _mm256_loadu_ps(row + 24));
            s0 = _mm256_fmadd_ps(d0, d0, s0);
            s1 = _mm256_fmadd_ps(d1, d1, s1);
            s2 = _mm256_fmadd_ps(d2, d2, s2);
            s3 = _mm256_fmadd_ps(d3, d3, s3);
        }
        _mm256_storeu_ps(out + c, s0);
        _mm256_storeu_ps(out + c + 8, s1);
        _mm256_storeu_ps(out + c + 16, s2);
        _mm256_storeu_ps(out + c + 24, s3);
    }
    for (; c + 8 <= ksub; c += 8) {
        __m256 s0 = _mm256_setzero_ps();
        for (std::size_t t = 0; t < dsub; ++t) {
            const __m256 d = _mm256_sub_ps(_mm256_set1_ps(q[t * q_stride]),
                                           _mm256_loadu_ps(coordinates + t * ksub + c));
            s0 = _mm256_fmadd_ps(d, d, s0);
        }
        _mm256_storeu_ps(out + c, s0);
    }
    for (; c < ksub; ++c) {
        float s = 0.0f;
        for (std::size_t t = 0; t < dsub; ++t) {
            const float d = q[t * q_stride] - coordinates[t * ksub + c];
            s = std::fma(d, d, s);
        }
        out[c] = s;
    }
}

void unit_vector(const float* x, std::size_t n, float* out) {
    const float norm = norm_avx2(x, n);
    // Below the bound under which the cosine kernels count a norm product as zero, a vector
    // counts as zero.
    if (norm < kMinNormProduct) {  // false for NaN, which then spreads to every coordinate
        std::fill_n(out, n, 0.0f);
        return;
    }
    for (std::size_t i = 0; i < n; ++i) out[i] = x[i] / norm;
}

void transposed_negated_products(const float* q, std::size_t q_stride, const float* coordinates,
                                 std::size_t dsub, std::size_t ksub, float* out) {
    // Four vectors of centroids at a time, then one, then single centroids: independent chains of
    // fused negated multiply-adds, each the scalar chain of its centroid.
    std::size_t c = 0;
    for (; c + 32 <= ksub; c += 32) {
        __m256 s[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(),
                       _mm256_setzero_ps()};
        for (std::size_t t = 0; t < dsub; ++t) {
            const __m256 qv = _mm256_set1_ps(q[t * q_stride]);
            const float* row = coordinates + t * ksub + c;
#pragma GCC unroll 4
            for (std::size_t v = 0; v < 4; ++v)
                s[v] = _mm256_fnmadd_ps(qv, _mm256_loadu_ps(row + 8 * v), s[v]);
        }
#pragma GCC unroll 4
        for (std::size_t v = 0; v < 4; ++v) _mm256_storeu_ps(out + c + 8 * v, s[v]);
    }
    for (; c + 8 <= ksub; c += 8) {
        __m256 s = _mm256_setzero_ps();
        for (std::size_t t = 0; t < dsub; ++t)
            s = _mm256_fnmadd_ps(_mm256_set1_ps(q[t * q_stride]),
                                 _mm256_loadu_ps(coordinates + t * ksub + c), s);
        _mm256_storeu_ps(out + c, s);
    }
    for (; c < ksub; ++c) {
        float s = 0.0f;
        for (std::size_t t = 0; t < dsub; ++t)
            s = std::fma(-q[t * q_stride], coordinates[t * ksub + c], s);
        out[c] = s;
    }
}

void transposed_squared_distances_many(const float* const* q, std::size_t count,
                                       std::size_t q_stride, const float* coordinates,
                                       std::size_t dsub, std::size_t ksub, float* const* out) {
    static_assert(kMaxTablePoints == 4, "one form per count");
    switch (count) {
        case 4:
            return squared_distances_of<4>(q, q_stride, coordinates, dsub, ksub, out);
        case 3:
            return squared_distances_of<3>(q, q_stride, coordinates, dsub, ksub, out);
        case 2:
            return squared_distances_of<2>(q, q_stride, coordinates, dsub, ksub, out);
        case 1:
            return squared_distances_of<1>(q, q_stride, coordinates, dsub, ksub, out);
        default:
            assert(count == 0);
            return;
    }
}

bool panel_form_supported(PanelForm form) {
    if (form == PanelForm::Avx2) return true;
    static const bool avx512 =
        __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
        __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq");
    return avx512;
}

PanelForm panel_form() { return current_panel_form().load(std::memory_order_relaxed); }

void set_panel_form(PanelForm form) {
    assert(panel_form_supported(form));
    current_panel_form().store(form, std::memory_order_relaxed);
}

void panel_skips(const float* panel, const float* x, std::size_t nv, std::size_t dim,
                 const float* q_norms, const float* x_norms, const float* limits, float slope,
                 unsigned* skips) {
    panel_skips_by(panel, x, nv, dim, L2Rule{q_norms, x_norms, limits, slope}, skips);
}

void panel_skips_ip(const float* panel, const float* x, std::size_t nv, std::size_t dim,
                    const float* slopes, const float* x_lens, const float* limits,
                    unsigned* skips) {
    panel_skips_by(panel, x, nv, dim, InnerProductRule{slopes, x_lens, limits}, skips);
}

void panel_skips_cosine(const float* panel, const float* x, std::size_t nv, std::size_t dim,
                        const float* x_scales, const float* x_norms, const float* q_norms,
                        const float* limits, unsigned* skips) {
    panel_skips_by(panel, x, nv, dim, CosineRule{x_scales, x_norms, q_norms, limits}, skips);
}

std::size_t nonzero_bits_scalar(const std::uint8_t* bytes, std::size_t n, std::uint64_t* words) {
    std::size_t count = 0;
    for (std::size_t w = 0; w * 64 < n; ++w) {
        std::uint64_t word = 0;
        for (std::size_t b = 0; b < 64 && w * 64 + b < n; ++b)
            word |= std::uint64_t{bytes[w * 64 + b] != 0} << b;
        words[w] = word;
        count += static_cast<std::size_t>(__builtin_popcountll(word));
    }
    return count;
}

// Sixty-four bytes per word: each half compared with zero, its sign bits gathered (vpmovmskb).
std::size_t nonzero_bits_avx2(const std::uint8_t* bytes, std::size_t n, std::uint64_t* words) {
    const __m256i zero = _mm256_setzero_si256();
    std::size_t count = 0;
    std::size_t w = 0;
    for (; (w + 1) * 64 <= n; ++w) {
        const auto* at = reinterpret_cast<const __m256i*>(bytes + w * 64);
        const auto low = static_cast<std::uint32_t>(
            _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_loadu_si256(at), zero)));
        const auto high = static_cast<std::uint32_t>(
            _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_loadu_si256(at + 1), zero)));
        const std::uint64_t word = ~(std::uint64_t{low} | std::uint64_t{high} << 32);
        words[w] = word;
        count += static_cast<std::size_t>(__builtin_popcountll(word));
    }
    if (w * 64 < n) count += nonzero_bits_scalar(bytes + w * 64, n - w * 64, words + w);
    return count;
}

std::int64_t sq8_weighted_sum_scalar(const std::int16_t* w, const std::uint8_t* code,
                                     std::size_t n) {
    std::int64_t sum = 0;
    for (std::size_t t = 0; t < n; ++t) sum += std::int64_t{w[t]} * code[t];
    return sum;
}

// Sixteen coordinates per step: the codes widened to 16 bits, multiplied by the weights and added
// in pairs into eight 32-bit lanes (vpmaddwd). A pair adds at most 2 x 32768 x 255 in magnitude,
// so a lane takes at most 128 steps before it could overflow; the lanes are moved into 64-bit
// sums every kStepsPerFlush steps.
namespace {
inline std::int64_t weighted_sum(const std::int16_t* w, const std::uint8_t* code, std::size_t n) {
    constexpr std::size_t kStepsPerFlush = 64;
    __m256i total = _mm256_setzero_si256();  // four 64-bit sums
    std::size_t t = 0;
    while (t + 16 <= n) {
        __m256i lanes = _mm256_setzero_si256();
        for (std::size_t s = 0; s < kStepsPerFlush && t + 16 <= n; ++s, t += 16) {
            const __m256i c =
                _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(code + t)));
            const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + t));
            lanes = _mm256_add_epi32(lanes, _mm256_madd_epi16(c, x));
        }
        total = _mm256_add_epi64(total, _mm256_cvtepi32_epi64(_mm256_castsi256_si128(lanes)));
        total = _mm256_add_epi64(total, _mm256_cvtepi32_epi64(_mm256_extracti128_si256(lanes, 1)));
    }
    alignas(32) std::int64_t parts[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(parts), total);
    std::int64_t sum = parts[0] + parts[1] + parts[2] + parts[3];
    for (; t < n; ++t) sum += std::int64_t{w[t]} * code[t];
    return sum;
}

inline void fetch_code(const std::uint8_t* code, std::size_t n) {
    for (std::size_t b = 0; b < n; b += 64)
        _mm_prefetch(reinterpret_cast<const char*>(code + b), _MM_HINT_T0);
}
}  // namespace

std::int64_t sq8_weighted_sum_avx2(const std::int16_t* w, const std::uint8_t* code, std::size_t n) {
    return weighted_sum(w, code, n);
}

void sq8_weighted_sums_avx2(const std::int16_t* w, const std::uint8_t* codes, std::size_t n,
                            const std::uint32_t* rows, std::size_t m, std::int64_t* out) {
    constexpr std::size_t kAhead = 4;
    for (std::size_t j = 0; j < std::min(m, kAhead); ++j)
        fetch_code(codes + std::size_t{rows[j]} * n, n);
    for (std::size_t j = 0; j < m; ++j) {
        if (j + kAhead < m) fetch_code(codes + std::size_t{rows[j + kAhead]} * n, n);
        out[j] = weighted_sum(w, codes + std::size_t{rows[j]} * n, n);
    }
}

}  // namespace corvane::detail
