// A wrapper that re-ranks another index's candidates with exact distances.
#pragma once

#include <cstddef>
#include <shared_mutex>
#include <span>
#include <utility>
#include <vector>

#include "corvane/common/ids.h"
#include "corvane/common/index.h"
#include "corvane/common/index_base.h"
#include "corvane/common/parallel.h"

namespace corvane {

/// Re-ranks the candidates of a base index by their exact distance under the base's metric.
///
/// A query asks the base for k x k_factor candidates and keeps the k best by exact distance,
/// computed against a full-precision copy of every vector added through the wrapper: under the
/// inner product and cosine the very distance a FlatIndex of that metric reports for the pair. The
/// wrapper must be built over an empty base, every vector must be added through it, and the base
/// must outlive it; the base is not owned.
///
/// Locking: add, add_batch, add_with_ids, remove_ids and set_k_factor hold the wrapper's lock
/// exclusively; the other operations share it. Lock order: the wrapper's lock first, then the
/// base's, which the base's own public operations take (an add through the wrapper holds both
/// exclusively, so a query on the wrapper sees the base and the copies in step). Nothing locks
/// the other way round, so no cycle can form. A vector added to the base directly takes only
/// the base's lock; a wrapper query that then meets its id throws std::logic_error.
class RefineIndex : public detail::LockedIndex {
public:
    /// Throws std::invalid_argument when base holds vectors or ever held any (it issued ids or
    /// took the caller's), or when k_factor is 0.
    RefineIndex(Index& base, std::size_t k_factor);

    void add(std::span<const float> vec) override;
    void add_batch(std::span<const float> data, std::size_t n) override;
    std::vector<Neighbor> query(std::span<const float> vec, std::size_t k) const override;
    /// Entry i is exactly query(row i, k); the rows are answered on worker threads.
    std::vector<std::vector<Neighbor>> query_batch(std::span<const float> queries, std::size_t n,
                                                   std::size_t k) const override;
    std::size_t dim() const override { return base_.dim(); }
    /// The base's: candidates are re-ranked by exact distance under the metric they were found by.
    Metric metric() const override { return base_.metric(); }

    /// Adds to the base under the same ids.
    void add_with_ids(std::span<const float> data, std::size_t n,
                      std::span<const std::int64_t> ids) override;
    /// Removes from the base too; the copies are compacted at once, as FlatIndex does.
    std::size_t remove_ids(std::span<const std::int64_t> ids) override;
    /// The exact copies.
    std::vector<float> reconstruct(std::span<const std::int64_t> ids) const override;
    /// The base is asked with the same filter.
    std::vector<Neighbor> query(std::span<const float> vec, std::size_t k,
                                const IdFilter& filter) const override;
    /// Entry i is exactly query(row i, k, filter).
    std::vector<std::vector<Neighbor>> query_batch(std::span<const float> queries, std::size_t n,
                                                   std::size_t k,
                                                   const IdFilter& filter) const override;

    /// Throws std::invalid_argument for 0; otherwise applies from the next query.
    void set_k_factor(std::size_t k_factor);
    std::size_t k_factor() const;

    /// The index whose candidates are re-ranked.
    Index& base() const { return base_; }

    // Saving and loading go through a view of what is stored and the parts a wrapper is built
    // from, never through the members.

    /// What the wrapper stores, unchanged for as long as the view lives (it holds the lock
    /// shared; the base has its own view).
    struct View {
        std::shared_lock<detail::SharedMutex> lock;
        std::size_t dim;
        std::size_t k_factor;
        std::size_t count;
        std::span<const float> vectors;  ///< count x dim floats, the exact copies
        const detail::IdTable& ids;
    };
    View view() const;

    /// What a wrapper is built from, over a base that already holds the same `count` vectors
    /// under the same ids; whoever assembles them (the loader) checks that they agree.
    struct Parts {
        std::size_t k_factor = 1;
        std::size_t count = 0;
        detail::Storage<float> vectors;  ///< count x dim floats
        detail::IdTable ids;
    };
    RefineIndex(Index& base, Parts parts);
    /// Hands over the parts, leaving the wrapper empty: for one no other thread can reach.
    Parts release();

private:
    /// query() without the wrapper's lock, which the caller holds; the base locks itself. With
    /// a filter, the base is asked with it.
    std::vector<Neighbor> query_unlocked(std::span<const float> vec, std::size_t k,
                                         const IdFilter* filter) const;
    /// Candidates asked of the base for k results.
    std::size_t fetch_count(std::size_t k) const;
    /// The k best of the base's candidates for the query q (dim() floats) by exact distance.
    std::vector<Neighbor> rerank(const float* q, std::size_t k,
                                 const std::vector<Neighbor>& candidates) const;

    std::size_t rows_unlocked() const override { return count_; }

    Index& base_;
    std::size_t k_factor_;                ///< candidates fetched from the base per requested result
    std::size_t count_ = 0;               ///< vectors added through the wrapper
    detail::Storage<float> raw_vectors_;  ///< count_ x dim() floats, row r at element r * dim()
    // The lock (mutex_) guards the three members above and the ids of the rows (ids_).
};

}  // namespace corvane
