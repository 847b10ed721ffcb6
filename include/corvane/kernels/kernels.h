// Vectorised building blocks of the indexes other than distances between two vectors: minimum
// search, selection below a limit, norms and unit vectors, PQ sub-distance and inner-product
// tables, k-means assignment and the batch filters of FlatIndex.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvane::detail {

// 8-bit scalar-quantised scores, for a graph's traversal: a code holds one byte c[t] per
// coordinate. A query is prepared as one 16-bit integer weight w[t] per coordinate, and its score
// against a code is the integer sum over t of w[t] * c[t], exact in 64 bits: the portable and the
// AVX2 forms (and any order of addition) give the same value.

/// The sum over t < n of w[t] * c[t].
std::int64_t sq8_weighted_sum_scalar(const std::int16_t* w, const std::uint8_t* code,
                                     std::size_t n);
std::int64_t sq8_weighted_sum_avx2(const std::int16_t* w, const std::uint8_t* code, std::size_t n);
/// sq8_weighted_sum_avx2 of the codes of m rows (rows[j] of the count x n bytes at codes) into
/// out[j], each row's code fetched from memory a few rows ahead of its scoring.
void sq8_weighted_sums_avx2(const std::int16_t* w, const std::uint8_t* codes, std::size_t n,
                            const std::uint32_t* rows, std::size_t m, std::int64_t* out);

/// Sets bit b of words[w] where bytes[64 w + b] is nonzero, for the n bytes (the bits of the
/// last word beyond n are 0), and returns how many bits are set; words holds ceil(n / 64).
std::size_t nonzero_bits_scalar(const std::uint8_t* bytes, std::size_t n, std::uint64_t* words);
std::size_t nonzero_bits_avx2(const std::uint8_t* bytes, std::size_t n, std::uint64_t* words);

/// Index of the smallest of n values, the lowest index among equal ones; NaN never wins, and 0
/// is returned when no value is below +infinity (or n is 0).
std::size_t index_of_min(const float* values, std::size_t n);

/// Writes to at, in increasing order, the positions i < count (count <= 65536) of the values
/// below limit, and returns how many there are; NaN is never below.
std::size_t positions_below(const float* values, std::size_t count, float limit, std::uint16_t* at);

/// Squared Euclidean norm of n floats, summed in double and rounded once to float: within
/// n x 2^-24 of the exact value relative to it; +inf when beyond the float range, NaN from NaN.
float squared_norm(const float* x, std::size_t n);

/// Writes to out (n floats) x scaled to unit length, each coordinate divided by norm_avx2(x, n);
/// a vector whose norm is below 1e-10, the bound below which the cosine kernels count a norm
/// product as zero, becomes zeros. A NaN coordinate makes every output NaN. out may be x.
void unit_vector(const float* x, std::size_t n, float* out);

/// Cosine distances from inner products: out[i] is cosine_from_norms(dots[i], norms[i], q_norm)
/// bit for bit for i < count (distance.h), eight at a time. out may be dots.
void cosines_from_norms(const float* dots, const float* norms, float q_norm, std::size_t count,
                        float* out);

/// The k-means assignment: index_of_min of the k scores fma(-2, dots[j], norms[j]), each rounded
/// once, computed on the way rather than written out.
std::size_t index_of_min_score(const float* dots, const float* norms, std::size_t k);

/// Squared distances from one point q to the ksub centroids of a subspace stored transposed
/// (coordinates: dsub x ksub floats, coordinate t of centroid c at t * ksub + c): out[c] is the
/// sum over t of (q[t * q_stride] - coordinates[t * ksub + c])^2, each term one fused
/// multiply-add onto the running sum, in ascending t, starting from 0.
void transposed_squared_distances(const float* q, std::size_t q_stride, const float* coordinates,
                                  std::size_t dsub, std::size_t ksub, float* out);

/// Negated inner products of one point q with the ksub centroids of a subspace stored transposed
/// (the layout of transposed_squared_distances): out[c] is 0 - sum over t of
/// q[t * q_stride] * coordinates[t * ksub + c], each term one fused negated multiply-add onto the
/// running sum, in ascending t, starting from 0.
void transposed_negated_products(const float* q, std::size_t q_stride, const float* coordinates,
                                 std::size_t dsub, std::size_t ksub, float* out);

/// transposed_squared_distances for `count` points at once (count <= kMaxTablePoints; point p at
/// q[p], its distances to out[p]), the coordinates read once for all of them: out[p] is bit for
/// bit what the one-point form gives for q[p].
constexpr std::size_t kMaxTablePoints = 4;
void transposed_squared_distances_many(const float* const* q, std::size_t count,
                                       std::size_t q_stride, const float* coordinates,
                                       std::size_t dsub, std::size_t ksub, float* const* out);

/// Rows of a FlatIndex batch meet stored vectors in register tiles of this many rows ...
constexpr std::size_t kPanelRows = 16;
/// ... by up to this many stored vectors.
constexpr std::size_t kPanelGroup = 12;

/// The instruction sets of the panel filters below. Every form gives the same bits: each sums
/// the dot products in the same order with the same fused multiply-adds and rounds the same
/// steps of the test after them.
enum class PanelForm { Avx2, Avx512 };

/// Whether this processor runs form (AVX-512: F, VL, BW and DQ), found once.
bool panel_form_supported(PanelForm form);
/// The form the panel filters use: the widest the processor runs, chosen at the first call,
/// unless the environment variable OMBRIK_PANEL_FORM is "avx2" then.
PanelForm panel_form();
/// Makes the panel filters use form, which this processor must run (tests run every form).
void set_panel_form(PanelForm form);

/// The batch filter of FlatIndex for nv <= kPanelGroup stored vectors (x: nv x dim floats, their
/// squared norms in x_norms) against the kPanelRows rows of a panel packed as
/// panel[t * kPanelRows + i] = coordinate t of row i. The dot product g of stored vector j and
/// row i is summed over t in order with one fused multiply-add per step; then bit i of skips[j]
/// is set when t > r and t < +inf, with a = q_norms[i] + x_norms[j], t = fma(-2, g, a) and
/// r = fma(slope, a, limits[i]), each rounded once (the rounding L2SkipTest::skips assumes).
void panel_skips(const float* panel, const float* x, std::size_t nv, std::size_t dim,
                 const float* q_norms, const float* x_norms, const float* limits, float slope,
                 unsigned* skips);

/// The batch filter under the inner product, with the product of panel_skips: bit i of skips[j]
/// is set when v > r and v < +inf, with v = -g (exact) and r = fma(slopes[i], x_lens[j],
/// limits[i]), rounded once (the rounding InnerProductSkipTest::skips assumes).
void panel_skips_ip(const float* panel, const float* x, std::size_t nv, std::size_t dim,
                    const float* slopes, const float* x_lens, const float* limits, unsigned* skips);

/// The batch filter under cosine, with the product of panel_skips (the panel holding the rows
/// scaled by their reciprocal norms): bit i of skips[j] is set when v > limits[i], v < +inf and
/// x_norms[j] x q_norms[i] >= kMinNormProduct, with v = g x x_scales[j] and the product of the
/// norms each rounded once (the rounding CosineSkipTest::skips assumes).
void panel_skips_cosine(const float* panel, const float* x, std::size_t nv, std::size_t dim,
                        const float* x_scales, const float* x_norms, const float* q_norms,
                        const float* limits, unsigned* skips);

}  // namespace corvane::detail
