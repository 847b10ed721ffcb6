// k-means clustering with BLAS-based assignment and deterministic repair of empty clusters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

namespace corvane::detail {

// Input points are given by a pointer, a count n, a row stride and a dimension: point i is the
// dim floats starting at element i * stride. Centroids are k rows of dim floats, row-major.

/// What kmeans returns.
struct KMeansResult {
    std::vector<float> centroids;       ///< (k, dim), row-major
    std::vector<std::uint32_t> labels;  ///< n labels in [0, k), for the returned centroids
};

/// A uniform integer in [a, b] drawn from the engine by multiply-and-reject, so that the draws
/// are the same with every standard library.
std::uint64_t uniform_int(std::mt19937& engine, std::uint64_t a, std::uint64_t b);

/// Throws std::invalid_argument ("training data holds NaN or infinity in row i", naming the first
/// such point) unless every coordinate of the n points is finite. Training calls it first: a
/// point with a NaN coordinate is nearer to no centroid, so it joins cluster 0 and makes that
/// centroid NaN, and an infinite coordinate makes its centroid infinite.
void require_finite_points(const float* data, std::size_t n, std::size_t stride, std::size_t dim);

/// How kmeans places a centroid.
enum class Centroids {
    Mean,      ///< the mean of its points
    UnitMean,  ///< the mean of its points scaled to unit length (spherical k-means)
};

/// Lloyd's k-means: k distinct sample points as initial centroids, exactly max_iters iterations,
/// empty clusters repaired after every update, and a final assignment. Seeded from `seed`, or
/// from std::random_device when it has none. Throws std::invalid_argument when n < k or k = 0.
/// The points must be finite (require_finite_points) for the centroids to be.
///
/// With Centroids::UnitMean the points are expected to be unit vectors or zero, and every
/// centroid is scaled to unit length (unit_vector) after each update and again after the repair:
/// the nearest unit centroid of a unit point by squared distance, 2 - 2 x.c, is then the one of
/// largest cosine similarity, so the assignment serves unchanged. A zero point has no direction:
/// it never seeds a repair, and a cluster whose mean scales to zero (one of zero points only, as
/// when a zero point was drawn as an initial centroid) counts as empty and is repaired.
KMeansResult kmeans(const float* data, std::size_t n, std::size_t stride, std::size_t dim,
                    std::size_t k, std::size_t max_iters, std::optional<std::uint32_t> seed,
                    Centroids placement = Centroids::Mean);

/// Labels every point with its nearest centroid, using one cblas_sgemm per block of 1024 points.
/// Ties go to the lowest centroid index. labels receives n entries. Throws
/// std::invalid_argument when stride, dim or k exceeds the BLAS's int range.
void assign_nearest(const float* data, std::size_t n, std::size_t stride, const float* centroids,
                    std::size_t k, std::size_t dim, std::uint32_t* labels);

/// Index of the centroid nearest to x (dim floats) by direct squared distance; ties go to the
/// lowest index, and 0 is returned when no distance is finite.
std::size_t nearest_centroid(const float* x, const float* centroids, std::size_t k,
                             std::size_t dim);

/// Gives every cluster with a zero count a new centroid: the farthest eligible points from their
/// own centroids first, then splits of the largest cluster. centroids is (k, dim), changed in
/// place; counts has k entries and is updated by the splits. Under Centroids::UnitMean a point
/// whose coordinates are all zero is not eligible.
void reseed_empty_clusters(const float* data, std::size_t n, std::size_t stride, std::size_t dim,
                           float* centroids, std::size_t k,
                           const std::vector<std::uint32_t>& labels,
                           std::vector<std::size_t>& counts, Centroids placement = Centroids::Mean);

}  // namespace corvane::detail
