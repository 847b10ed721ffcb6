// The proven tests by which the batch paths skip (row, stored vector) pairs: from a dot product
// of a register-tiled matrix product, a test is true only when the exact kernel's distance is
// certainly not below what the pair must beat, one test per metric; and the batch filter of each
// metric built on its test.
#pragma once

#include <cmath>
#include <cstddef>

#include "corvane/common/metric.h"
#include "corvane/flat/exact_distance.h"
#include "corvane/kernels/distance.h"
#include "corvane/kernels/kernels.h"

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

// The batch filter of each metric, shared by FlatIndex::query_batch (rows against stored
// vectors) and the coarse step of IVFIndex::query_batch (rows against centroids). A filter names
// one number per row (row_term) and one per candidate (candidate_term) that its test needs,
// packs a row into a panel of kPanelRows rows (kernels.h), turns the worst distance a row holds
// into its threshold, runs its panel kernel, and gives the exact distance of a pair from the
// candidate, the row and their terms: exact_distance (exact_distance.h) with the candidate
// first, under cosine with the candidate's kept norm (norm_avx2) and the row term, which is the
// row's norm. A pair the kernel marks would be refused by a full TopK whose worst distance gave
// the threshold, and a threshold stays valid while the worst distance only decreases.

/// Squared L2: the norm expansion against L2SkipTest, which proves a distance not below the
/// worst one held; the other filters prove it above.
class L2Filter {
public:
    static constexpr Metric metric = Metric::L2;
    /// Whether a candidate tied with the worst distance held may still enter its TopK: in
    /// FlatIndex it may (by a smaller caller id), in the coarse step of IVFIndex it may not (the
    /// clusters are offered in increasing order).
    enum class Ties { MayEnter, Refused };
    L2Filter(std::size_t dim, Ties ties) : test_(dim), dim_(dim), ties_(ties) {}

    float row_term(const float* q) const { return squared_norm(q, dim_); }
    float candidate_term(const float* x, float) const { return squared_norm(x, dim_); }
    void pack(const float* q, float, float* column) const {
        for (std::size_t t = 0; t < dim_; ++t) column[t * kPanelRows] = q[t];
    }
    /// Where ties may enter, taken just above the worst distance held, so that a skipped
    /// candidate is certainly farther than the worst.
    float limit(float worst, float) const {
        return test_.limit(ties_ == Ties::MayEnter ? std::nextafter(worst, INFINITY) : worst);
    }
    void skips(const float* packed, const float* x, std::size_t nv, const float* row_terms,
               const float* candidate_terms, const float*, const float* limits,
               unsigned* out) const {
        panel_skips(packed, x, nv, dim_, row_terms, candidate_terms, limits, test_.slope(), out);
    }
    float distance(const float* x, float, const float* q, float) const {
        return exact_distance(metric, x, q, dim_, 0.0f, 0.0f);
    }

private:
    L2SkipTest test_;
    std::size_t dim_;
    Ties ties_;
};

/// The inner product: bounds of the norms against InnerProductSkipTest. The row term is the
/// row's slope, the candidate term the bound of the candidate's norm.
class InnerProductFilter {
public:
    static constexpr Metric metric = Metric::InnerProduct;
    explicit InnerProductFilter(std::size_t dim) : test_(dim), dim_(dim) {}

    float row_term(const float* q) const {
        return test_.slope(test_.norm_bound(squared_norm(q, dim_)));
    }
    float candidate_term(const float* x, float) const {
        return test_.norm_bound(squared_norm(x, dim_));
    }
    void pack(const float* q, float, float* column) const {
        for (std::size_t t = 0; t < dim_; ++t) column[t * kPanelRows] = q[t];
    }
    float limit(float worst, float) const { return test_.limit(worst); }
    void skips(const float* packed, const float* x, std::size_t nv, const float* row_terms,
               const float* candidate_terms, const float*, const float* limits,
               unsigned* out) const {
        panel_skips_ip(packed, x, nv, dim_, row_terms, candidate_terms, limits, out);
    }
    float distance(const float* x, float, const float* q, float) const {
        return exact_distance(metric, x, q, dim_, 0.0f, 0.0f);
    }

private:
    InnerProductSkipTest test_;
    std::size_t dim_;
};

/// Cosine: rows packed at unit length against CosineSkipTest. The row term is the row's norm
/// (norm_avx2), the candidate term the scale of the candidate from its kept norm; skips() reads
/// the kept norms too.
class CosineFilter {
public:
    static constexpr Metric metric = Metric::Cosine;
    explicit CosineFilter(std::size_t dim) : test_(dim), dim_(dim) {}

    float row_term(const float* q) const { return norm_avx2(q, dim_); }
    float candidate_term(const float*, float x_norm) const { return CosineSkipTest::scale(x_norm); }
    /// Rows whose norm the test does not cover (their threshold is NaN) are packed as zeros.
    void pack(const float* q, float q_norm, float* column) const {
        const bool covered = !std::isnan(CosineSkipTest::scale(q_norm));
        const float reciprocal = covered ? 1.0f / q_norm : 0.0f;
        for (std::size_t t = 0; t < dim_; ++t)
            column[t * kPanelRows] = covered ? q[t] * reciprocal : 0.0f;
    }
    float limit(float worst, float q_norm) const { return test_.limit(worst, q_norm); }
    void skips(const float* packed, const float* x, std::size_t nv, const float* row_terms,
               const float* candidate_terms, const float* candidate_norms, const float* limits,
               unsigned* out) const {
        panel_skips_cosine(packed, x, nv, dim_, candidate_terms, candidate_norms, row_terms, limits,
                           out);
    }
    float distance(const float* x, float x_norm, const float* q, float q_norm) const {
        return exact_distance(metric, x, q, dim_, x_norm, q_norm);
    }

private:
    CosineSkipTest test_;
    std::size_t dim_;
};

}  // namespace corvane::detail
