// Product quantization: per-subspace codebooks, encoding, and ADC and SDC distances.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "corvane/common/parallel.h"

namespace corvane {

namespace detail {
struct Persistence;  // the reader and writer of saved files
}  // namespace detail

/// Product-quantization codebook: a vector of dim floats is cut into M consecutive slices of
/// dim / M floats, and each slice is encoded as the index of its nearest of K centroids.
///
/// A code is M bytes. An ADC table is (M, K) floats: entry m * K + c is the squared distance from
/// query slice m to centroid c of subspace m; the ADC distance of a code is the float sum, in
/// subspace order, of table[m * K + code[m]].
///
/// Locking: train holds the lock exclusively; encode, compute_adc_table and distance_sdc share
/// it. The references returned by centroids() and sdc_table() are not guarded: read them only
/// while no train() can run. Owning a lock, a codebook is neither copied nor moved.
class PQCodebook {
public:
    /// Throws std::invalid_argument when num_subspaces is 0, dim is not a multiple of it, or
    /// centroids_per_subspace is outside [1, 256]; std::length_error when the centroid or SDC
    /// table sizes would overflow.
    PQCodebook(std::size_t dim, std::size_t num_subspaces, std::size_t centroids_per_subspace);

    /// Trains every subspace's centroids by k-means over n rows of dim floats (subspaces run on
    /// worker threads; subspace m is seeded with seed + m) and rebuilds the SDC table.
    /// Throws std::invalid_argument when n < K or a row holds NaN or infinity (naming the first);
    /// a refused training leaves the codebook as it was. Vectors to encode may hold anything.
    void train(std::span<const float> data, std::size_t n, std::size_t max_iters,
               std::optional<std::uint32_t> seed);

    /// The M codes of x (dim floats); ties go to the lowest centroid index.
    std::vector<std::uint8_t> encode(std::span<const float> x) const;

    /// Fills table (M x K floats) with the squared distances from each query slice to every
    /// centroid of its subspace.
    void compute_adc_table(std::span<const float> query, std::span<float> table) const;

    /// Sum over subspaces of the squared distance between the centroids that a and b (M codes
    /// each) name. Throws std::logic_error before the first training and std::invalid_argument
    /// for a code byte of K or more.
    float distance_sdc(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) const;

    std::size_t dim() const { return dim_; }
    std::size_t num_subspaces() const { return num_subspaces_; }
    std::size_t centroids_per_subspace() const { return centroids_per_subspace_; }

    /// (M, K, subspace_dim) floats.
    const std::vector<float>& centroids() const { return centroids_; }
    /// (M, K, K) floats after training, empty before.
    const std::vector<float>& sdc_table() const { return sdc_table_; }

private:
    friend struct detail::Persistence;

    /// A codebook of the given shape that holds `centroids` ((M, K, subspace_dim) floats, all
    /// zero unless trained) and the tables derived from them, the SDC table only when trained.
    /// The reader of saved files reads the centroids first, so that it allocates nothing a file
    /// merely claims.
    PQCodebook(std::size_t dim, std::size_t num_subspaces, std::size_t centroids_per_subspace,
               std::vector<float> centroids, bool trained);

    /// The transposed centroids and the SDC table of the given centroids.
    std::pair<std::vector<float>, std::vector<float>> derived_tables(
        const std::vector<float>& centroids) const;

    // An IVFIndex owns its codebook, never hands it out for writing, and calls these while it
    // holds its own lock.
    friend class IVFIndex;
    /// encode() without the lock.
    std::vector<std::uint8_t> encode_unlocked(std::span<const float> x) const;
    /// compute_adc_table() without the lock.
    void compute_adc_table_unlocked(std::span<const float> query, std::span<float> table) const;
    /// The tables of `count` queries (count <= detail::kMaxTablePoints; dim floats each, table
    /// room for num_subspaces x centroids_per_subspace floats each), each bit for bit the one
    /// compute_adc_table_unlocked gives, the centroids read once for all of them. Unchecked.
    void compute_adc_tables_unlocked(const float* const* queries, std::size_t count,
                                     float* const* tables) const;

    std::size_t dim_;
    std::size_t num_subspaces_;           ///< M, the code length in bytes
    std::size_t subspace_dim_;            ///< dim_ / M
    std::size_t centroids_per_subspace_;  ///< K, in [1, 256]
    std::vector<float> centroids_;             ///< (M, K, subspace_dim)
    std::vector<float> centroids_transposed_;  ///< (M, subspace_dim, K)
    std::vector<float> sdc_table_;             ///< (M, K, K) after training, empty before
    mutable detail::SharedMutex mutex_;        ///< guards the three tables
};

}  // namespace corvane
