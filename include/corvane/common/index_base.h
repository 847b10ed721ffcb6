// What every index of this library shares: its lock, the ids of its rows, and the public
// operations that only lock, check their arguments, resolve a filter and hand over to the
// index's own unlocked code, so that each index class holds only its algorithm.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "corvane/common/ids.h"
#include "corvane/common/index.h"
#include "corvane/common/parallel.h"

namespace corvane::detail {

/// An index guarded by one reader/writer lock, whose rows carry the ids of an IdTable. The
/// look-ups take the lock shared and ask the table.
class LockedIndex : public Index {
public:
    std::size_t size() const override;
    bool contains(std::int64_t id) const override;
    bool never_held_vectors() const override;

protected:
    LockedIndex() = default;

    /// The vectors stored; the caller holds the lock.
    virtual std::size_t rows_unlocked() const = 0;
    /// What reconstruct returns where the index keeps its vectors whole: the rows of the given
    /// ids, copied out of store (rows_unlocked() x dim() floats). The caller holds the lock.
    std::vector<float> copy_rows(const std::vector<float>& store,
                                 std::span<const std::int64_t> ids) const;

    IdTable ids_;                ///< the id of each row
    mutable SharedMutex mutex_;  ///< guards ids_ and every member of the derived index
};

/// A LockedIndex that searches its own rows: a query locks, checks the query's length, resolves
/// a filter into the rows it allows, and calls the unlocked search, which a batch's workers run
/// without locking again.
class RowSearchIndex : public LockedIndex {
public:
    std::vector<Neighbor> query(std::span<const float> vec, std::size_t k) const override;
    /// Exactly query(vec, k) on an index holding only the allowed vectors, under the same ids.
    std::vector<Neighbor> query(std::span<const float> vec, std::size_t k,
                                const IdFilter& filter) const override;
    /// Entry i is exactly query(row i, k): the same ids, the same distances bit for bit, the same
    /// order, for any thread count.
    std::vector<std::vector<Neighbor>> query_batch(std::span<const float> queries, std::size_t n,
                                                   std::size_t k) const override;
    /// Entry i is exactly query(row i, k, filter).
    std::vector<std::vector<Neighbor>> query_batch(std::span<const float> queries, std::size_t n,
                                                   std::size_t k,
                                                   const IdFilter& filter) const override;

protected:
    RowSearchIndex() = default;

    /// query() without the lock, which the caller holds, among the rows in allowed (all rows
    /// when null).
    virtual std::vector<Neighbor> query_unlocked(std::span<const float> vec, std::size_t k,
                                                 const RowSet* allowed) const = 0;
    /// query_batch() without the lock, among the rows in allowed (all rows when null); queries
    /// hold n rows of dim() floats.
    virtual std::vector<std::vector<Neighbor>> batch_unlocked(std::span<const float> queries,
                                                              std::size_t n, std::size_t k,
                                                              const RowSet* allowed) const = 0;
};

}  // namespace corvane::detail
