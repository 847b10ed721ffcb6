// The abstract index interface, the search-result record that every index returns, and the
// result order and storage rules the indexes share.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "corvane/common/ids.h"
#include "corvane/common/metric.h"

namespace corvane {

/// One search result.
struct Neighbor {
    /// The id of the stored vector: its insertion position (0 for the first one added), or the
    /// id the caller gave it through add_with_ids.
    std::size_t id;
    /// The distance to the query under the index's metric (or its PQ approximation): smaller is
    /// nearer under every metric.
    float distance;
};

/// A searchable collection of vectors of one fixed dimension.
///
/// Layout used by every operation: a vector is dim() floats; a batch is n rows of dim() floats,
/// row-major and contiguous, row i starting at element i * dim(). The row count n is
/// authoritative: no operation derives it from the length of a span.
///
/// Ids are insertion positions, single adds and batch rows alike; they never change, removals
/// included. An index may instead be keyed by ids of the caller's choosing (add_with_ids); it
/// cannot mix the two. Results hold at most k entries in ascending (distance, id) order and are
/// never padded.
///
/// Threads: the indexes of this library guard themselves with a reader/writer lock
/// (detail::SharedMutex), taken once by each public operation. Any number of queries, single or
/// batch, run at the same time; an operation that changes an index waits for the running ones
/// and keeps new ones out until it is done, so every answer is that of the index before or
/// after each change, never of a change half made. A batch query holds the lock for all its
/// rows, which its workers answer without locking again. Where one index calls another (a
/// RefineIndex and its base, an IVFIndex and its codebook) the caller's lock is taken first.
/// An index derived elsewhere need not lock; then its changes must not overlap other calls.
/// Owning a lock, the indexes of this library are neither copied nor moved.
class Index {
public:
    virtual ~Index() = default;

    /// Stores one vector of dim() floats under the next id.
    virtual void add(std::span<const float> vec) = 0;
    /// Stores the n rows of data (n x dim() floats) under consecutive ids in row order.
    /// The default calls add() once per row and stops at the first row that throws.
    virtual void add_batch(std::span<const float> data, std::size_t n);
    /// The at most k stored vectors nearest to vec (dim() floats).
    virtual std::vector<Neighbor> query(std::span<const float> vec, std::size_t k) const = 0;
    /// One result per row of queries (n x dim() floats); entry i is query(row i, k).
    /// The default answers the rows on worker threads through detail::parallel_for.
    virtual std::vector<std::vector<Neighbor>> query_batch(std::span<const float> queries,
                                                           std::size_t n, std::size_t k) const;
    /// Number of vectors stored so far.
    virtual std::size_t size() const = 0;
    /// Vector dimension, fixed at construction.
    virtual std::size_t dim() const = 0;
    /// What the index ranks by, fixed at construction. The default is squared L2.
    virtual Metric metric() const { return Metric::L2; }

    // Caller ids, removal, look-up and filtered search. The indexes of this library implement
    // them all; the defaults throw std::logic_error, for an index derived elsewhere.

    /// Stores the n rows of data under ids[i] (non-negative, unique, not yet held). Throws
    /// std::invalid_argument for a bad id and std::logic_error on an index that already holds
    /// vectors keyed by positions; a failed call adds nothing.
    virtual void add_with_ids(std::span<const float> data, std::size_t n,
                              std::span<const std::int64_t> ids);
    /// Removes the vectors with the given ids (repeats and ids not held are ignored) and returns
    /// how many were removed. Throws std::invalid_argument for a negative id.
    virtual std::size_t remove_ids(std::span<const std::int64_t> ids);
    /// Whether a vector with this id is held.
    virtual bool contains(std::int64_t id) const;
    /// Whether the index has never held a vector: no id issued, none of the caller's taken. A
    /// RefineIndex needs such a base, whose ids then follow its own. The default is size() == 0.
    virtual bool never_held_vectors() const { return size() == 0; }
    /// The stored vectors of the given ids, ids.size() x dim() floats. Throws
    /// std::invalid_argument for an id not held.
    virtual std::vector<float> reconstruct(std::span<const std::int64_t> ids) const;
    /// query(vec, k) among the vectors filter allows only.
    virtual std::vector<Neighbor> query(std::span<const float> vec, std::size_t k,
                                        const IdFilter& filter) const;
    /// query_batch(queries, n, k) among the vectors filter allows only.
    virtual std::vector<std::vector<Neighbor>> query_batch(std::span<const float> queries,
                                                           std::size_t n, std::size_t k,
                                                           const IdFilter& filter) const;

protected:
    /// Answers the n rows of queries (n x dim() floats) on worker threads through
    /// detail::parallel_for: entry i is row_query(row i). The default query_batch passes
    /// query(); an index with a lock holds it and passes its unlocked search, so that no worker
    /// locks what the caller holds.
    using RowQuery = std::function<std::vector<Neighbor>(std::span<const float> row)>;
    std::vector<std::vector<Neighbor>> query_rows(std::span<const float> queries, std::size_t n,
                                                  const RowQuery& row_query) const;

    Index() = default;
    Index(const Index&) = default;
    Index& operator=(const Index&) = default;
    Index(Index&&) = default;
    Index& operator=(Index&&) = default;
};

namespace detail {

/// Result order: ascending distance, then ascending id, with NaN distances after every number.
/// Unlike a plain float comparison this is a strict total order even with NaN, so the heap
/// algorithms stay well defined and a NaN candidate can never hide a real one.
inline bool ranks_before(const Neighbor& a, const Neighbor& b) {
    // Two numbers that differ decide at once; only equal distances and NaN go further.
    if (a.distance < b.distance) return true;
    if (b.distance < a.distance) return false;
    const bool a_nan = std::isnan(a.distance);
    const bool b_nan = std::isnan(b.distance);
    if (a_nan != b_nan) return b_nan;
    return a.id < b.id;
}

/// ranks_before as a function object, which the heap and sort algorithms inline.
struct RankOrder {
    bool operator()(const Neighbor& a, const Neighbor& b) const { return ranks_before(a, b); }
};

/// Whether values holds at least n rows of dim elements, without forming n x dim (which may not
/// fit in 64 bits).
template <class T>
bool holds_rows(std::span<T> values, std::size_t n, std::size_t dim) {
    return dim == 0 || n <= values.size() / dim;
}

/// Makes room in v for `extra` more elements. A batch that at least doubles the vector gets
/// exactly the room it needs (one bulk add leaves no slack); smaller growth at least doubles
/// the capacity, so that many small adds stay amortised linear.
template <class T>
void reserve_more(std::vector<T>& v, std::size_t extra) {
    const std::size_t needed = v.size() + extra;
    if (needed <= v.capacity()) return;
    if (extra >= v.size()) {
        v.reserve(needed);
    } else {
        v.reserve(std::max(needed, std::min(2 * v.capacity(), v.max_size())));
    }
}

/// Removes the given rows (ascending, unique) of v, count rows of dim elements, in place: the
/// rows after each removed one move down, keeping their order. The memory is handed back once
/// more than half of it is free (shrink_to_fit keeps it if that fails).
template <class T>
void erase_rows(std::vector<T>& v, std::size_t dim, std::span<const std::size_t> erased,
                std::size_t count) {
    if (erased.empty()) return;
    std::size_t out = erased.front();
    for (std::size_t i = 0; i < erased.size(); ++i) {
        const std::size_t from = erased[i] + 1;
        const std::size_t to = i + 1 < erased.size() ? erased[i + 1] : count;
        std::copy(v.begin() + static_cast<std::ptrdiff_t>(from * dim),
                  v.begin() + static_cast<std::ptrdiff_t>(to * dim),
                  v.begin() + static_cast<std::ptrdiff_t>(out * dim));
        out += to - from;
    }
    v.resize(out * dim);
    if (v.size() < v.capacity() / 2) v.shrink_to_fit();
}

}  // namespace detail

}  // namespace corvane
