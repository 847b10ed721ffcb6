// What every index of this library shares: its lock, the ids of its rows, and the public
// operations that only lock, check their arguments, resolve a filter and hand over to the
// index's own unlocked code, so that each index class holds only its algorithm.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "corvane/common/ids.h"
#include "corvane/common/index.h"
#include "corvane/common/parallel.h"
#include "corvane/common/storage.h"

namespace corvane::detail {

/// An index guarded by one reader/writer lock, whose rows carry the ids of an IdTable. The
/// look-ups take the lock shared and ask the table.
class LockedIndex : public Index {
public:
    std::size_t size() const override;
    bool contains(std::int64_t id) const override;
    bool never_held_vectors() const override;

    /// The file the index is mapped from, read-only; empty when it may change.
    const std::string& mapped_from() const { return mapped_path_; }
    /// Makes the index read-only, as mapped from the file at path (the index's class named
    /// kind): for the loader, before anyone else can reach the index.
    void set_mapped_from(const std::string& kind, const std::string& path) {
        mapped_kind_ = kind;
        mapped_path_ = path;
    }

protected:
    LockedIndex() = default;

    /// Throws ReadOnlyError naming the operation when the index is mapped from a file.
    void check_writable(const char* operation) const {
        if (!mapped_path_.empty()) throw ReadOnlyError(operation, mapped_kind_, mapped_path_);
    }

    /// The vectors stored; the caller holds the lock.
    virtual std::size_t rows_unlocked() const = 0;
    /// What reconstruct returns where the index keeps its vectors whole: the rows of the given
    /// ids, copied out of store (rows_unlocked() x dim() floats). The caller holds the lock.
    std::vector<float> copy_rows(std::span<const float> store,
                                 std::span<const std::int64_t> ids) const;

    IdTable ids_;                ///< the id of each row
    mutable SharedMutex mutex_;  ///< guards ids_ and every member of the derived index

private:
    std::string mapped_kind_, mapped_path_;  ///< set once, before the index is shared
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
