// The exact index: stores every vector and scans all of them for each query.
#pragma once

#include <cstddef>
#include <shared_mutex>
#include <span>
#include <vector>

#include "corvane/common/ids.h"
#include "corvane/common/index.h"
#include "corvane/common/index_base.h"
#include "corvane/common/parallel.h"

namespace corvane {

/// Exact k-nearest-neighbour search by a full scan with the AVX2 squared-L2 kernel.
///
/// Of several vectors tied at the k-th distance, those with the smallest ids are returned, so a
/// result is exactly the k smallest (distance, id) pairs, with positions and caller ids alike. A
/// NaN distance (NaN in a stored vector or in the query) ranks after every number: such vectors
/// fill a result only when fewer than k others exist, and come last, in id order.
///
/// Spans shorter than the rows they must hold are rejected with std::invalid_argument; longer
/// ones are read up to dim() floats per row.
///
/// Locking: add, add_batch, add_with_ids and remove_ids hold the lock exclusively; the other
/// operations share it.
class FlatIndex : public detail::RowSearchIndex {
public:
    /// Reserves room for `capacity` vectors up front; the store grows past it as needed.
    /// Throws std::length_error ("vector::reserve") when dim x capacity floats cannot be held,
    /// including when that product does not fit in 64 bits.
    explicit FlatIndex(std::size_t dim, std::size_t capacity = 1024, Metric metric = Metric::L2);

    void add(std::span<const float> vec) override;
    /// Same ids and size() as one add() per row, but the rows are appended in one step: the store
    /// grows at most once (to fit a large batch exactly) and a failure adds no row at all.
    void add_batch(std::span<const float> data, std::size_t n) override;
    std::size_t dim() const override { return dim_; }
    Metric metric() const override { return metric_; }

    void add_with_ids(std::span<const float> data, std::size_t n,
                      std::span<const std::int64_t> ids) override;
    /// The store is compacted at once: the memory of the removed vectors is free for the next
    /// adds (and handed back once more than half the store is free), and the cost is one pass
    /// over the vectors stored after the first removed one.
    std::size_t remove_ids(std::span<const std::int64_t> ids) override;
    /// The exact stored vectors.
    std::vector<float> reconstruct(std::span<const std::int64_t> ids) const override;

    // Saving and loading go through a view of what is stored and the parts an index is built
    // from, never through the members.

    /// What the index stores, unchanged for as long as the view lives (it holds the lock shared).
    struct View {
        std::shared_lock<detail::SharedMutex> lock;
        std::size_t dim;
        Metric metric;
        std::size_t count;
        std::span<const float> vectors;  ///< count x dim floats
        const detail::IdTable& ids;
    };
    View view() const;

    /// What an index is built from; whoever assembles them (the loader) checks that they agree.
    struct Parts {
        std::size_t dim = 0;
        Metric metric = Metric::L2;
        std::size_t count = 0;
        std::vector<float> vectors;  ///< count x dim floats
        detail::IdTable ids;
    };
    explicit FlatIndex(Parts parts);
    /// Hands over the parts, leaving the index empty: for an index no other thread can reach.
    Parts release();

private:
    std::size_t rows_unlocked() const override { return count_; }
    std::vector<Neighbor> query_unlocked(std::span<const float> vec, std::size_t k,
                                         const detail::RowSet* allowed) const override;
    /// Instead of one query per row, which would stream the whole store from memory once per
    /// row, blocks of rows meet cache-sized blocks of stored vectors in a matrix product, which
    /// only discards vectors proven unable to enter a row's result; every survivor goes through
    /// the kernel and admission rule of query(). Extra memory: one float per stored vector and
    /// per-thread tiles bounded by the block sizes.
    std::vector<std::vector<Neighbor>> batch_unlocked(std::span<const float> queries, std::size_t n,
                                                      std::size_t k,
                                                      const detail::RowSet* allowed) const override;

    std::size_t dim_;
    Metric metric_;
    std::size_t count_ = 0;    ///< vectors stored
    std::vector<float> data_;  ///< count_ x dim_ floats, row r at element r * dim_
};

namespace detail {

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

}  // namespace detail
}  // namespace corvane
