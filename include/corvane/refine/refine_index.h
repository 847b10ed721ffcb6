// A wrapper that re-ranks another index's candidates with exact distances.
#pragma once

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "corvane/common/ids.h"
#include "corvane/common/index.h"
#include "corvane/common/parallel.h"

namespace corvane {

namespace detail {
struct Persistence;  // the reader and writer of saved files
}  // namespace detail

/// Re-ranks the candidates of a base index by exact squared L2 distance.
///
/// A query asks the base for k x k_factor candidates and keeps the k best by exact distance,
/// computed against a full-precision copy of every vector added through the wrapper. The wrapper
/// must be built over an empty base, every vector must be added through it, and the base must
/// outlive it; the base is not owned.
///
/// Locking: add, add_batch, add_with_ids, remove_ids and set_k_factor hold the wrapper's lock
/// exclusively; the other operations share it. Lock order: the wrapper's lock first, then the
/// base's, which the base's own public operations take (an add through the wrapper holds both
/// exclusively, so a query on the wrapper sees the base and the copies in step). Nothing locks
/// the other way round, so no cycle can form. A vector added to the base directly takes only
/// the base's lock; a wrapper query that then meets its id throws std::logic_error.
class RefineIndex : public Index {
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
    std::size_t size() const override;
    std::size_t dim() const override { return base_.dim(); }

    /// Adds to the base under the same ids.
    void add_with_ids(std::span<const float> data, std::size_t n,
                      std::span<const std::int64_t> ids) override;
    /// Removes from the base too; the copies are compacted at once, as FlatIndex does.
    std::size_t remove_ids(std::span<const std::int64_t> ids) override;
    bool contains(std::int64_t id) const override;
    bool never_held_vectors() const override;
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

private:
    friend struct detail::Persistence;

    /// A wrapper over a base that already holds its `count` vectors, with their raw copies.
    RefineIndex(Index& base, std::size_t k_factor, std::size_t count, std::vector<float> raw)
        : base_(base), k_factor_(k_factor), count_(count), raw_vectors_(std::move(raw)) {}

    /// query() without the wrapper's lock, which the caller holds; the base locks itself. With
    /// a filter, the base is asked with it.
    std::vector<Neighbor> query_unlocked(std::span<const float> vec, std::size_t k,
                                         const IdFilter* filter) const;
    /// Candidates asked of the base for k results.
    std::size_t fetch_count(std::size_t k) const;
    /// The k best of the base's candidates for the query q (dim() floats) by exact distance.
    std::vector<Neighbor> rerank(const float* q, std::size_t k,
                                 const std::vector<Neighbor>& candidates) const;

    Index& base_;
    std::size_t k_factor_;            ///< candidates fetched from the base per requested result
    std::size_t count_ = 0;           ///< vectors added through the wrapper
    std::vector<float> raw_vectors_;  ///< count_ x dim() floats, row r at element r * dim()
    detail::IdTable ids_;             ///< the id of each row of raw_vectors_
    mutable detail::SharedMutex mutex_;  ///< guards the four members above
};

}  // namespace corvane
