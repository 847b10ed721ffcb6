// The proven skip tests of the batch paths, one per metric, and why each is safe.
#include "corvane/flat/skip_tests.h"

#include <algorithm>
#include <cassert>
#include <cfloat>
#include <cmath>
#include <limits>

#include "corvane/kernels/distance.h"

namespace corvane::detail {
namespace {

// The rounding arguments below, and the float conversions that give +inf beyond the range.
static_assert(std::numeric_limits<float>::is_iec559 && std::numeric_limits<double>::is_iec559);

constexpr double kU = 0x1p-24;  // unit roundoff of float

/// g_m = m u / (1 - m u), the bound of m relative roundings of unit roundoff u.
double gamma_of(double m, double u = kU) { return m * u / (1.0 - m * u); }

/// exact rounded up to a float: the smallest float not below it (NaN stays NaN, +inf +inf).
float round_up(double exact) {
    float up = static_cast<float>(exact);
    if (static_cast<double>(up) < exact) up = std::nextafter(up, INFINITY);
    return up;
}

}  // namespace

// Why skips() is safe. Notation: u = 2^-24 (unit roundoff of float), g_m = m u / (1 - m u),
// D = dim, and for a query q and a stored vector x the exact reals Q = |q|^2, X = |x|^2,
// delta = |x - q|^2 = Q + X - 2 q.x. Floats: qn, xn from squared_norm, g the BLAS dot product,
// a = fl(qn + xn), t = fl(a - 2g) (one rounding, fused), r = fl(s a + L) (fused), s = slope_,
// L = limit(w). eta stands for absolute errors of underflow
// (at most one per operation, each below FLT_MIN); floor_ = 8 (D + 2) FLT_MIN covers them all.
//
// 1. The kernel. Each term (x_i - q_i)^2 of l2_distance_avx2 meets one subtraction rounding
//    (squared: two factors), one product rounding (alone or inside a fused multiply-add) and at
//    most D - 1 additions; all terms are >= 0, so its result d >= (1 - g_{D+2}) delta - eta
//    (overflow gives +inf, which is larger still).
// 2. The dot product, in any summation order, fused or not: each product meets at most D
//    roundings, so |g - q.x| <= g_D sum|q_i x_i| + eta <= g_D sqrt(QX) + eta
//    <= g_D (Q + X) / 2 + eta. No partial sum overflows while a is finite, since each is at most
//    (1 + g_D) sum|q_i x_i| <= (1 + g_D) (Q + X) / 2.
// 3. The norms: the double sum is within D 2^-53 of Q relative, the rounding to float adds u, so
//    |qn - Q| <= g_D Q + eta and |xn - X| <= g_D X + eta.
// 4. Hence the exact y = a - 2g is within (2 g_D + u (1 + g_D)) (Q + X) + eta of delta, and
//    Q + X <= a / ((1 - g_D)(1 - u)) + eta, so delta >= y - c1 a - eta with
//    c1 = (2 g_D + u (1 + g_D)) / ((1 - g_D)(1 - u)).
// 5. A vector is skipped only when r < t < +inf (ordered compares: false with NaN). Then both
//    are finite, r >= 0, and y >= t / (1 + u) > r / (1 + u) >= (s a + L)(1 - u) / (1 + u).
//    (t = +inf, from an overflow or an infinite input, never skips.)
// 6. With s >= c1 (1 + u) / (1 - u): delta > L (1 - u) / (1 + u) - eta, and by 1,
//    d >= (1 - g_{D+2}) L (1 - u) / (1 + u) - 2 eta. So L >= (w + 2 eta)(1 + u) /
//    ((1 - u)(1 - g_{D+2})) gives d >= w: the scan would not admit x (d is not below w).
// The constants below take twice these allowances (s = 2 c1, g_{2D+4} for g_{D+2}) as a margin,
// and every rounding of their own computation goes upwards. The filter's cost of the margin is
// nil in practice: on real data the slope times a is far below the gap to the k-th distance.
L2SkipTest::L2SkipTest(std::size_t dim) {
    assert(dim <= max_dim);
    const double u = kU;
    const double d = static_cast<double>(dim);
    const double margin = 1.0 + 0x1p-40;  // covers the roundings of this double code
    const double g = gamma_of(d);
    const double c1 = (2.0 * g + u * (1.0 + g)) / ((1.0 - g) * (1.0 - u));
    slope_ = round_up(2.0 * c1 * (1.0 + u) / (1.0 - u) * margin);
    scale_ = (1.0 + u) / ((1.0 - u) * (1.0 - gamma_of(2.0 * d + 4.0))) * margin;
    floor_ = 8.0 * (d + 2.0) * static_cast<double>(FLT_MIN);
}

float L2SkipTest::limit(float worst) const {
    return round_up((static_cast<double>(worst) + 2.0 * floor_) * scale_);
}

bool L2SkipTest::skips(float q_norm, float x_norm, float dot, float limit) const {
    const float a = q_norm + x_norm;
    const float t = std::fma(-2.0f, dot, a);
    const float r = std::fma(slope_, a, limit);
    return t > r && t < INFINITY;
}

// Why InnerProductSkipTest::skips is safe. Notation as above: u = 2^-24, g_m = m u / (1 - m u),
// D = dim; for a row q and a stored vector x, |q| and |x| their exact Euclidean norms and
// S = sum |q_i x_i| <= |q| |x| (Cauchy-Schwarz). k = inner_product_avx2(x, q, D), whose
// distance is d = -k; g the filter's dot product. eta stands for absolute errors of underflow
// (at most 2^-150 for each product or fused multiply-add; additions of subnormals are exact),
// fewer than 4 D + 4 of them in all, far below floor_ = 8 (D + 2) FLT_MIN.
// 1. The bound of a norm. squared_norm adds the exact double squares with at most D roundings
//    each, so its double sum is within G = D 2^-53 / (1 - D 2^-53) of |x|^2 relative, and the
//    rounding to float loses at most u relative or 2^-150 absolute: |x|^2 <= (sn + 2^-149) /
//    ((1 - u)(1 - G)). norm_bound is the square root of that, computed in double with a margin
//    of 2^-40 for its own roundings and rounded up: at least |x|. Above 2^60, for +inf (a sum
//    beyond the float range) and for NaN it is +inf.
// 2. No overflow. A skip needs a finite slope and a finite x_bound (an infinite one makes r +inf
//    or, times 0, NaN), so |q|, |x| <= 2^60 and no partial sum of either dot product exceeds
//    (1 + g_D) S < 2^121.
// 3. Both dot products: each term q_i x_i meets at most D roundings (the kernel: a fused
//    multiply-add per block step, three additions of the lane sum, a product and an addition in
//    the tail; the filter: one fused multiply-add per step), so |k - q.x| and |g - q.x| are each
//    at most g_D S + eta, and d = -k >= -g - 2 g_D |q| |x| - eta.
// 4. A pair is skipped only when r < v < +inf (ordered compares: false with NaN), v = -g exact,
//    r = fl(s b + L) (fused), s the row's slope, b = x_bound, L = limit(w). With P = s b + L,
//    r >= P - u |P| - eta, so d > s b (1 - u) + L - u |L| - 2 g_D |q| |x| - eta.
// 5. With s >= 2 g_D q_bound / (1 - u) and b >= |x|, q_bound >= |q|: d > L - u |L| - eta.
// 6. L is w + a rounded up, a = 2 floor_ + 3 u |w|, w first raised to -FLT_MAX where it is -inf
//    (a larger w only makes the test stricter). L - u |L| grows with L, and for L = w + a it is
//    at least w + a (1 - u) - u |w| >= w + floor_ even after the roundings of the double sum:
//    d > w + floor_ - eta > w, and the scan would not admit x.
// The slope takes twice the allowance of step 5 as a margin, and every rounding of these
// constants goes upwards.
InnerProductSkipTest::InnerProductSkipTest(std::size_t dim) {
    assert(dim <= max_dim);
    const double d = static_cast<double>(dim);
    const double margin = 1.0 + 0x1p-40;  // covers the roundings of this double code
    norm_factor_ = margin / std::sqrt((1.0 - kU) * (1.0 - gamma_of(d, 0x1p-53)));
    slope_factor_ = 2.0 * (2.0 * gamma_of(d) / (1.0 - kU)) * margin;
    floor_ = 8.0 * (d + 2.0) * static_cast<double>(FLT_MIN);
}

float InnerProductSkipTest::norm_bound(float squared_norm) const {
    const float bound =
        round_up(std::sqrt(static_cast<double>(squared_norm) + 0x1p-149) * norm_factor_);
    return bound <= max_norm ? bound : INFINITY;  // false for NaN
}

float InnerProductSkipTest::slope(float q_bound) const {
    return round_up(static_cast<double>(q_bound) * slope_factor_);
}

float InnerProductSkipTest::limit(float worst) const {
    if (std::isnan(worst)) return worst;
    const double w = std::max(static_cast<double>(worst), -static_cast<double>(FLT_MAX));
    return round_up(w + (2.0 * floor_ + 3.0 * kU * std::fabs(w)));
}

bool InnerProductSkipTest::skips(float slope, float x_bound, float dot, float limit) const {
    const float v = -dot;
    const float r = std::fma(slope, x_bound, limit);
    return v > r && v < INFINITY;
}

// Why CosineSkipTest::skips is safe. Notation as above; c = q.x / (|q| |x|), so |c| <= 1, and
// G = g_D + 2^-29 (the rounding of D steps, and of underflow, which for norms of at least 2^-40
// is below 2^-47 of the sums it touches). On the exact path nq = norm_avx2(q), nx = norm_avx2(x),
// k = inner_product_avx2(x, q, D), p = fl(nx nq) and d = fl(1 - fl(k / p)) (cosine_from_norms);
// on the filter's, rho = fl(1 / nq), the packed row qh_t = fl(q_t rho), g its dot product with x,
// sigma = fl(1 / nx) and v = fl(g (-sigma)). A pair is skipped only when both norms lie in
// [2^-40, 2^40] (else the scale or the limit is NaN), fl(nx nq) >= kMinNormProduct, the very
// product cosine_from_norms compares, so d is not the zero rule's 1, and L < v < +inf.
// 1. The norms: the sum of squares of norm_avx2 meets at most D roundings per term, all terms
//    >= 0, so it is within G |y|^2 of |y|^2, and nq in |q| [sqrt(1 - G)(1 - u),
//    sqrt(1 + G)(1 + u)]. Hence sigma |x| and rho |q| lie in [a_lo, a_hi], a_lo = (1 - u) /
//    ((1 + u) sqrt(1 + G)), a_hi = (1 + u) / ((1 - u) sqrt(1 - G)). Nothing overflows: every
//    |qh_t| <= a_hi, |x| <= 2^41.
// 2. The filter. qh.x = rho q.x + rho sum q_t x_t e_t (|e_t| <= u) up to underflow, and
//    |g - qh.x| <= g_D sum |qh_t x_t| <= g_D (1 + u) rho |q| |x|. With B = (sigma |x|)(rho |q|)
//    in [a_lo^2, a_hi^2]: |sigma g - c| <= E_f = max(a_hi^2 - 1, 1 - a_lo^2) + (u + G (1 + u))
//    a_hi^2 + 2^-60 (the last term for every underflow, each scaled by sigma <= 2^41). The
//    product with -sigma adds u (1 + E_f) + 2^-150: |v + c| <= E_v.
// 3. The exact path. |k - q.x| <= G |q| |x|, and p = |q| |x| b with b in [b_lo, b_hi] =
//    [(1 - G)(1 - u)^3, (1 + G)(1 + u)^3], so |k / p - c| <= E_q = max(1 / b_lo - 1,
//    1 - 1 / b_hi) + G / b_lo; the division adds u (1 + E_q), the subtraction from 1 at most
//    u (2 + E_q + u (1 + E_q)), underflow 2^-149: |d - (1 - c)| <= E_d.
// 4. Then L < v gives -c > L - E_v and d > 1 + L - E_v - E_d. limit() takes L at least
//    w - 1 + 2 (E_v + E_d), computed in double with a margin of 2^-50 (|w| + 2) for its own
//    roundings and rounded up, w first raised to -4 where it is lower (which only makes the test
//    stricter): d > w, and the scan would not admit x. The allowance is twice what the proof needs,
//    as a margin.
CosineSkipTest::CosineSkipTest(std::size_t dim) {
    assert(dim <= max_dim);
    const double u = kU;
    const double g = gamma_of(static_cast<double>(dim)) + 0x1p-29;
    const double a_hi = (1.0 + u) / ((1.0 - u) * std::sqrt(1.0 - g));
    const double a_lo = (1.0 - u) / ((1.0 + u) * std::sqrt(1.0 + g));
    const double e_f = std::max(a_hi * a_hi - 1.0, 1.0 - a_lo * a_lo) +
                       (u + g * (1.0 + u)) * a_hi * a_hi + 0x1p-60;
    const double e_v = e_f + u * (1.0 + e_f) + 0x1p-149;
    const double b_lo = (1.0 - g) * (1.0 - u) * (1.0 - u) * (1.0 - u);
    const double b_hi = (1.0 + g) * (1.0 + u) * (1.0 + u) * (1.0 + u);
    const double e_q = std::max(1.0 / b_lo - 1.0, 1.0 - 1.0 / b_hi) + g / b_lo;
    const double e_d = e_q + u * (1.0 + e_q) + u * (2.0 + e_q + u * (1.0 + e_q)) + 0x1p-149;
    allowance_ = 2.0 * (e_v + e_d) * (1.0 + 0x1p-40);
}

float CosineSkipTest::scale(float x_norm) {
    if (!(x_norm >= min_norm && x_norm <= max_norm)) return NAN;
    return -(1.0f / x_norm);
}

float CosineSkipTest::limit(float worst, float q_norm) const {
    if (!(q_norm >= min_norm && q_norm <= max_norm) || std::isnan(worst)) return NAN;
    const double w = std::max(static_cast<double>(worst), -4.0);
    return round_up(w - 1.0 + allowance_ + 0x1p-50 * (std::fabs(w) + 2.0));
}

bool CosineSkipTest::skips(float dot, float x_scale, float x_norm, float q_norm,
                           float limit) const {
    const float v = dot * x_scale;
    return v > limit && v < INFINITY && x_norm * q_norm >= kMinNormProduct;
}

}  // namespace corvane::detail
