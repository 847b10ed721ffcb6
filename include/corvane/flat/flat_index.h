// The exact index: stores every vector and scans all of them for each query.
#pragma once

#include <cstddef>
#include <optional>
#include <shared_mutex>
#include <span>
#include <vector>

#include "corvane/common/ids.h"
#include "corvane/common/index.h"
#include "corvane/common/index_base.h"
#include "corvane/common/parallel.h"
#include "corvane/common/storage.h"
#include "corvane/flat/skip_tests.h"

namespace corvane {

/// Exact k-nearest-neighbour search by a full scan, ranking by its metric: squared L2
/// (l2_distance_avx2), the negated inner product (-inner_product_avx2) or the cosine distance
/// (cosine_distance_avx2, bit for bit), each with the stored vector as first argument
/// (flat/exact_distance.h).
///
/// Of several vectors tied at the k-th distance, those with the smallest ids are returned, so a
/// result is exactly the k smallest (distance, id) pairs, with positions and caller ids alike. A
/// NaN distance (NaN in a stored vector or in the query) ranks after every number: such vectors
/// fill a result only when fewer than k others exist, and come last, in id order.
///
/// Spans shorter than the rows they must hold are rejected with std::invalid_argument; longer
/// ones are read up to dim() floats per row.
///
/// Under cosine the index keeps the norm of every vector (4 bytes each) beside the vectors, which
/// it stores as given: reconstruct returns them unchanged.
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
        std::span<const float> norms;  ///< under cosine the kept norm of each row, else empty
    };
    View view() const;

    /// What an index is built from; whoever assembles them (the loader) checks that they agree.
    struct Parts {
        std::size_t dim = 0;
        Metric metric = Metric::L2;
        std::size_t count = 0;
        detail::Storage<float> vectors;  ///< count x dim floats
        detail::IdTable ids;
        /// Under cosine, the norms kept with the vectors (count floats, as View gives them);
        /// computed from the vectors where absent. Ignored under the other metrics.
        std::optional<detail::Storage<float>> norms;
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
    /// the kernel and admission rule of query(). Extra memory: one float per candidate (two under
    /// cosine with a filter) and per-thread tiles bounded by the block sizes.
    std::vector<std::vector<Neighbor>> batch_unlocked(std::span<const float> queries, std::size_t n,
                                                      std::size_t k,
                                                      const detail::RowSet* allowed) const override;
    /// Appends the norms of the last n rows of data_ under cosine; room must be reserved.
    void append_norms(std::size_t n);

    std::size_t dim_;
    Metric metric_;
    std::size_t count_ = 0;        ///< vectors stored
    detail::Storage<float> data_;  ///< count_ x dim_ floats, row r at element r * dim_
    /// Under cosine count_ floats, the norm_avx2 of each row; empty under the other metrics.
    detail::Storage<float> norms_;
};

}  // namespace corvane
