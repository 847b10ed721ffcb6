// The operations every index of this library shares: lock, check, resolve, hand over.
#include "corvane/common/index_base.h"

#include <mutex>
#include <shared_mutex>
#include <stdexcept>

namespace corvane::detail {

std::size_t LockedIndex::size() const {
    std::shared_lock lock(mutex_);
    return rows_unlocked();
}

bool LockedIndex::contains(std::int64_t id) const {
    std::shared_lock lock(mutex_);
    return ids_.find(id, rows_unlocked()) != IdTable::npos;
}

bool LockedIndex::never_held_vectors() const {
    std::shared_lock lock(mutex_);
    return rows_unlocked() == 0 && ids_.next_position() == 0 && !ids_.caller_keyed();
}

std::vector<Neighbor> RowSearchIndex::query(std::span<const float> vec, std::size_t k) const {
    std::shared_lock lock(mutex_);
    return query_unlocked(vec, k, nullptr);
}

std::vector<Neighbor> RowSearchIndex::query(std::span<const float> vec, std::size_t k,
                                            const IdFilter& filter) const {
    std::shared_lock lock(mutex_);
    if (vec.size() < dim())
        throw std::invalid_argument("query dimension does not match index dimension");
    const RowSet allowed = ids_.resolve(filter, rows_unlocked());
    return query_unlocked(vec, k, &allowed);
}

std::vector<std::vector<Neighbor>> RowSearchIndex::query_batch(std::span<const float> queries,
                                                               std::size_t n, std::size_t k) const {
    std::shared_lock lock(mutex_);
    if (!holds_rows(queries, n, dim()))
        throw std::invalid_argument("batch holds fewer than n rows of dim() floats");
    return batch_unlocked(queries, n, k, nullptr);
}

std::vector<std::vector<Neighbor>> RowSearchIndex::query_batch(std::span<const float> queries,
                                                               std::size_t n, std::size_t k,
                                                               const IdFilter& filter) const {
    std::shared_lock lock(mutex_);
    if (!holds_rows(queries, n, dim()))
        throw std::invalid_argument("batch holds fewer than n rows of dim() floats");
    const RowSet allowed = ids_.resolve(filter, rows_unlocked());
    return batch_unlocked(queries, n, k, &allowed);
}

}  // namespace corvane::detail
