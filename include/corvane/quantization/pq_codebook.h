// Product quantization: per-subspace codebooks, encoding, and ADC and SDC distances.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "corvane/common/parallel.h"
#include "corvane/common/storage.h"

namespace corvane {

/// Product-quantization codebook: a vector of dim floats is cut into M consecutive slices of
/// dim / M floats, and each slice is encoded as the index of its nearest of K centroids.
///
/// A code is M bytes. An ADC table is (M, K) floats: entry m * K + c is the squared distance from
/// query slice m to centroid c of subspace m; the ADC distance of a code is the float sum, in
/// subspace order, of table[m * K + code[m]]. An inner-product table has the same shape, with
/// entry m * K + c the negated inner product of query slice m and centroid c: its sum for a code
/// is minus the inner product of the query with the vector the code decodes to.
///
/// Locking: train holds the lock exclusively; encode, the two table computations and distance_sdc
/// share it. The references returned by centroids() and sdc_table() are not guarded: read them only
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

    /// Fills table (M x K floats) with the negated inner products -(query slice . centroid) of
    /// each query slice with every centroid of its subspace.
    void compute_inner_product_table(std::span<const float> query, std::span<float> table) const;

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
    const detail::Storage<float>& sdc_table() const { return sdc_table_; }

    // Saving and loading go through a view of what is stored and the parts a codebook is built
    // from, never through the members.

    /// What the codebook holds, unchanged for as long as the view lives (it holds the lock
    /// shared).
    struct View {
        std::shared_lock<detail::SharedMutex> lock;
        std::size_t dim;
        std::size_t num_subspaces;
        std::size_t centroids_per_subspace;
        std::span<const float> centroids;  ///< (M, K, subspace_dim)
        std::span<const float> sdc_table;  ///< (M, K, K) once trained, else empty
    };
    View view() const;

    /// What a codebook is built from: its shape and centroids ((M, K, subspace_dim) floats, all
    /// zero unless trained), and when trained the SDC table ((M, K, K) floats) those centroids
    /// give: computed here when empty, else taken as it is (a saved table, which the loader
    /// reads rather than computes again).
    struct Parts {
        std::size_t dim = 0;
        std::size_t num_subspaces = 1;
        std::size_t centroids_per_subspace = 1;
        std::vector<float> centroids;
        bool trained = false;
        detail::Storage<float> sdc_table;
    };
    /// Throws as the shape constructor does, and std::invalid_argument when the centroids or a
    /// given SDC table do not fit the shape.
    explicit PQCodebook(Parts parts);
    /// Hands over the parts, leaving the codebook untrained: for one no other thread can reach.
    Parts release();

    /// The file the codebook was opened from, mapped read-only; empty when it may change.
    const std::string& mapped_from() const { return mapped_path_; }
    /// Makes the codebook read-only (train throws ReadOnlyError), as opened from the mapped
    /// file at path: for the loader, before anyone else can reach it.
    void set_mapped_from(const std::string& path) { mapped_path_ = path; }

private:
    /// The centroids (M, K, subspace_dim) transposed to (M, subspace_dim, K).
    std::vector<float> transposed_of(const std::vector<float>& centroids) const;
    /// The SDC table of the transposed centroids.
    std::vector<float> sdc_table_of(const std::vector<float>& transposed) const;

    // An IVFIndex owns its codebook, never hands it out for writing, and calls these while it
    // holds its own lock.
    friend class IVFIndex;
    /// encode() without the lock.
    std::vector<std::uint8_t> encode_unlocked(std::span<const float> x) const;
    /// compute_adc_table() without the lock.
    void compute_adc_table_unlocked(std::span<const float> query, std::span<float> table) const;
    /// The checks of a table's arguments: the query holds dim() floats and the table M x K.
    void check_table_arguments(std::span<const float> query, std::span<const float> table) const;
    /// compute_inner_product_table() without the lock.
    void compute_inner_product_table_unlocked(std::span<const float> query,
                                              std::span<float> table) const;
    /// The tables of `count` queries (count <= detail::kMaxTablePoints; dim floats each, table
    /// room for num_subspaces x centroids_per_subspace floats each), each bit for bit the one
    /// compute_adc_table_unlocked gives, the centroids read once for all of them. Unchecked.
    void compute_adc_tables_unlocked(const float* const* queries, std::size_t count,
                                     float* const* tables) const;

    std::size_t dim_;
    std::size_t num_subspaces_;                ///< M, the code length in bytes
    std::size_t subspace_dim_;                 ///< dim_ / M
    std::size_t centroids_per_subspace_;       ///< K, in [1, 256]
    std::vector<float> centroids_;             ///< (M, K, subspace_dim)
    std::vector<float> centroids_transposed_;  ///< (M, subspace_dim, K)
    detail::Storage<float> sdc_table_;         ///< (M, K, K) after training, empty before
    mutable detail::SharedMutex mutex_;        ///< guards the three tables
    std::string mapped_path_;                  ///< set once, before the codebook is shared
};

}  // namespace corvane
