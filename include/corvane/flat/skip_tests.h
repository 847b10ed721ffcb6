// The proven tests by which the batch paths skip (row, stored vector) pairs: from a dot product
// of a register-tiled matrix product, a test is true only when the exact kernel's distance is
// certainly not below what the pair must beat, one test per metric.
#pragma once

#include <cstddef>

namespace corvane::detail {

/// The safe discard test of the batch paths (FlatIndex::query_batch against stored vectors, the
/// coarse step of IVFIndex::query_batch against centroids) for vectors of dimension dim.
///
/// From a float dot product g of q and x computed in any summation order (a BLAS product) and
/// the squared_norm (kernels.h) of both, skips() is true only when l2_distance_avx2(x, q, dim) is
/// certainly not below `worst`, the distance it must beat, given as limit(worst). Overflow, inf or
/// NaN anywhere make it false. Assumes round-to-nearest, the default floating-point mode.
class L2SkipTest {
public:
    /// dim must be at most max_dim.
    explicit L2SkipTest(std::size_t dim);

    static constexpr std::size_t max_dim = std::size_t{1} << 20;

    /// The threshold that stands for `worst` in skips(): slightly above it, rounded up; +inf for
    /// +inf and NaN for NaN, so that neither lets anything be skipped.
    float limit(float worst) const;
    /// True when slope x a + limit < a - 2 dot < +inf, a = q_norm + x_norm, each step rounded as
    /// the vectorised filter rounds it; comparisons with NaN are false.
    bool skips(float q_norm, float x_norm, float dot, float limit) const;

    /// The relative allowance for the rounding of the norm expansion (about 4 x dim x 2^-24).
    float slope() const { return slope_; }

private:
    float slope_;
    double scale_;  ///< factor from worst to limit, for the rounding of the kernel
    double floor_;  ///< absolute allowance for underflow, added to worst
};

/// The safe discard test of FlatIndex::query_batch under the inner product, for vectors of
/// dimension dim.
///
/// From a float dot product g of a row q and a stored vector x summed in any order, an upper
/// bound of the norm of x (norm_bound) and the row's slope (slope(norm_bound of q)), skips() is
/// true only when the exact distance -inner_product_avx2(x, q, dim) is certainly above `worst`,
/// given as limit(worst). Norms above max_norm, inf and NaN anywhere make it false. Assumes
/// round-to-nearest, the default floating-point mode.
class InnerProductSkipTest {
public:
    /// dim must be at most max_dim.
    explicit InnerProductSkipTest(std::size_t dim);

    static constexpr std::size_t max_dim = L2SkipTest::max_dim;
    /// Vectors and rows of a larger norm are never skipped: below it no sum can overflow.
    static constexpr float max_norm = 0x1p60f;

    /// At least the Euclidean norm of a vector of dim floats whose squared_norm (kernels.h) is
    /// squared_norm, rounded up; +inf above max_norm and for +inf or NaN.
    float norm_bound(float squared_norm) const;
    /// The slope of a row whose norm_bound is q_bound (about 4 x dim x 2^-24 x q_bound, rounded
    /// up); +inf for +inf.
    float slope(float q_bound) const;
    /// The threshold that stands for `worst` in skips(): slightly above it, rounded up; +inf for
    /// +inf and NaN for NaN, so that neither lets anything be skipped.
    float limit(float worst) const;
    /// True when fma(slope, x_bound, limit) < -dot < +inf, rounded as the vectorised filter
    /// (panel_skips_ip) rounds it; comparisons with NaN are false.
    bool skips(float slope, float x_bound, float dot, float limit) const;

private:
    double norm_factor_;   ///< from the root of the squared norm to the bound of the norm
    double slope_factor_;  ///< from a row's bound of its norm to its slope
    double floor_;         ///< absolute allowance for underflow, added to worst
};

/// The safe discard test of FlatIndex::query_batch under cosine, for vectors of dimension dim.
///
/// The rows are packed scaled: coordinate t of a row q of norm q_norm (norm_avx2) as
/// q[t] x (1.0f / q_norm), each rounded once. From a float dot product g of such a row and a
/// stored vector x summed in any order, and the norm_avx2 of both, skips() is true only when
/// the exact distance cosine_distance_avx2(x, q, dim) is certainly above `worst`, given as
/// limit(worst, q_norm). A pair under the zero rule (the norm product below kMinNormProduct,
/// its distance exactly 1), a norm outside [min_norm, max_norm], inf and NaN anywhere make it
/// false. Assumes round-to-nearest, the default floating-point mode.
class CosineSkipTest {
public:
    /// dim must be at most max_dim.
    explicit CosineSkipTest(std::size_t dim);

    static constexpr std::size_t max_dim = L2SkipTest::max_dim;
    /// Vectors and rows of a norm outside [min_norm, max_norm] are never skipped: within it no
    /// sum overflows and underflow stays far below the rounding of the sums.
    static constexpr float min_norm = 0x1p-40f;
    static constexpr float max_norm = 0x1p40f;

    /// The factor by which a stored vector of norm x_norm multiplies its dot products:
    /// -(1.0f / x_norm), NaN outside [min_norm, max_norm] and for NaN.
    static float scale(float x_norm);
    /// The threshold that stands for `worst` in skips() for a row of norm q_norm: about
    /// worst - 1 plus a small allowance, rounded up; +inf for +inf, NaN for NaN and for a norm
    /// outside [min_norm, max_norm], so that neither lets anything be skipped.
    float limit(float worst, float q_norm) const;
    /// True when limit < dot x x_scale < +inf and x_norm x q_norm >= kMinNormProduct, rounded as
    /// the vectorised filter (panel_skips_cosine) rounds it; comparisons with NaN are false.
    bool skips(float dot, float x_scale, float x_norm, float q_norm, float limit) const;

    /// The absolute allowance for the rounding of both paths (about 10 x dim x 2^-24).
    double allowance() const { return allowance_; }

private:
    double allowance_;
};

}  // namespace corvane::detail
