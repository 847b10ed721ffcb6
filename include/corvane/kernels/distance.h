// Squared Euclidean, inner-product and cosine kernels between two float32 vectors, the squared
// Euclidean and inner-product kernels over many stored rows at once, and sums of table entries
// named by PQ codes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvane {

// Every kernel reads n floats from each of a and b (no alignment needed, n may be 0), allocates
// nothing, throws nothing and keeps no state. The portable forms add in strict index order; the
// AVX2 forms keep one 8-lane accumulator per quantity and reduce it once, after the block loop,
// then add the tail in index order. For n < 8 both forms therefore give identical results.

/// Squared Euclidean distance, summed in index order.
float l2_distance_scalar(const float* a, const float* b, std::size_t n);
/// Squared Euclidean distance, 8-lane AVX2/FMA summation.
float l2_distance_avx2(const float* a, const float* b, std::size_t n);
/// Squared Euclidean distance with NEON; on x86-64 this is exactly l2_distance_scalar.
float l2_distance_neon(const float* a, const float* b, std::size_t n);

/// Squared Euclidean distances from q (n floats) to `count` rows stored back to back (rows:
/// count x n floats), written to out (count floats): out[i] is l2_distance_avx2(rows + i n, q, n)
/// bit for bit. Swapping the two arguments of l2_distance_avx2 changes at most the payload of a
/// NaN result, so out[i] also equals l2_distance_avx2(q, rows + i n, n) wherever it is a number.
/// Several rows are summed side by side, each in its own accumulator with the single-row kernel's
/// exact sequence of operations, so that one row's additions need not wait for another's.
void l2_distances_avx2(const float* rows, std::size_t count, const float* q, std::size_t n,
                       float* out);
/// The same distances, bit for bit, with the rows read one after another and each fetched a few
/// rows ahead: the faster order for rows that come from memory rather than cache, where
/// l2_distances_avx2 is the faster one.
void l2_distances_streamed_avx2(const float* rows, std::size_t count, const float* q, std::size_t n,
                                float* out);

// Cosine distance is 1 - a.b / (|a| |b|), where |a| |b| is the product of the two float32 square
// roots. When that product is below 1e-10 (a zero vector on either side) the result is 1. It is
// not clamped: rounding may give values slightly outside [0, 2]. A NaN input gives NaN.

/// The float32 value nearest to 1e-10: a norm product below it counts as zero.
inline constexpr float kMinNormProduct = 1e-10f;

/// Cosine distance, summed in index order.
float cosine_distance_scalar(const float* a, const float* b, std::size_t n);
/// Cosine distance, 8-lane AVX2/FMA summation.
float cosine_distance_avx2(const float* a, const float* b, std::size_t n);
/// Cosine distance with NEON; on x86-64 this is exactly cosine_distance_scalar.
float cosine_distance_neon(const float* a, const float* b, std::size_t n);

/// Inner product, summed in index order.
float inner_product_scalar(const float* a, const float* b, std::size_t n);
/// Inner product, 8-lane AVX2/FMA summation: the dot product cosine_distance_avx2 forms.
float inner_product_avx2(const float* a, const float* b, std::size_t n);
/// Inner product with NEON; on x86-64 this is exactly inner_product_scalar.
float inner_product_neon(const float* a, const float* b, std::size_t n);

/// Inner products of q with `count` rows stored back to back, out[i] bit for bit
/// inner_product_avx2(rows + i n, q, n): the rows summed side by side as l2_distances_avx2 sums
/// them, or (streamed) one after another as l2_distances_streamed_avx2 reads them.
void inner_products_avx2(const float* rows, std::size_t count, const float* q, std::size_t n,
                         float* out);
void inner_products_streamed_avx2(const float* rows, std::size_t count, const float* q,
                                  std::size_t n, float* out);

/// The Euclidean norm the AVX2 cosine kernel divides by: the square root of the sum of squares
/// summed as inner_product_avx2(a, a, n) sums it.
float norm_avx2(const float* a, std::size_t n);
/// Cosine distance from a dot product and the two norms, with the zero rule above:
/// cosine_distance_avx2(a, b, n) is bit for bit
/// cosine_from_norms(inner_product_avx2(a, b, n), norm_avx2(a, n), norm_avx2(b, n)), so an index
/// that keeps the norms of its vectors gives the row-wise function's very numbers.
float cosine_from_norms(float dot, float norm_a, float norm_b);

/// The scores of `count` PQ codes of m bytes each (codes: count x m bytes): out[i] is the float
/// sum, starting from 0 and in ascending s, of rows[s][codes[i m + s]] for s = 0 .. m - 1. rows
/// holds m pointers to tables long enough for every code byte. ADC passes the rows of the query's
/// lookup table, SDC the rows of the code-to-code table that the query's code selects. Several
/// codes are summed side by side, each with its own running sum.
void lookup_sums(const float* const* rows, std::size_t m, const std::uint8_t* codes,
                 std::size_t count, float* out);

}  // namespace corvane
