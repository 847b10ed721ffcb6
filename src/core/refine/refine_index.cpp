// Exact re-ranking of a base index's candidates against a full-precision copy of every vector.
#include "corvane/refine/refine_index.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>

#include "corvane/common/topk.h"
#include "corvane/flat/exact_distance.h"
#include "corvane/kernels/distance.h"

namespace corvane {

RefineIndex::RefineIndex(Index& base, std::size_t k_factor) : base_(base), k_factor_(k_factor) {
    if (base.size() != 0) throw std::invalid_argument("base index must be empty");
    // A base that has issued ids (vectors added, then removed) or taken the caller's would key
    // its vectors differently from the wrapper, which issues positions from 0.
    if (!base.never_held_vectors())
        throw std::invalid_argument(
            "base index must never have held vectors: its ids would not match the "
            "RefineIndex's; build the RefineIndex over a new index");
    if (k_factor == 0) throw std::invalid_argument("k_factor must be >= 1");
}

RefineIndex::RefineIndex(Index& base, Parts parts)
    : base_(base),
      k_factor_(parts.k_factor),
      count_(parts.count),
      raw_vectors_(std::move(parts.vectors)) {
    ids_ = std::move(parts.ids);
}

RefineIndex::View RefineIndex::view() const {
    std::shared_lock lock(mutex_);
    return {std::move(lock), dim(), k_factor_, count_, raw_vectors_, ids_};
}

RefineIndex::Parts RefineIndex::release() {
    std::unique_lock lock(mutex_);
    Parts parts{k_factor_, count_, std::move(raw_vectors_), std::move(ids_)};
    count_ = 0;
    raw_vectors_ = {};
    ids_ = detail::IdTable();
    return parts;
}

void RefineIndex::set_k_factor(std::size_t k_factor) {
    if (k_factor == 0) throw std::invalid_argument("k_factor must be >= 1");
    std::unique_lock lock(mutex_);
    k_factor_ = k_factor;
}

std::size_t RefineIndex::k_factor() const {
    std::shared_lock lock(mutex_);
    return k_factor_;
}

// The raw storage is reserved before the base is touched, so that once the base has accepted a
// vector the copy cannot fail and the two stay in step.
void RefineIndex::add(std::span<const float> vec) {
    std::unique_lock lock(mutex_);
    check_writable("add");
    const std::size_t d = dim();
    if (vec.size() < d)
        throw std::invalid_argument("vector dimension does not match index dimension");
    ids_.check_positions_add();
    std::vector<float>& raw = raw_vectors_.edit();
    detail::reserve_more(raw, d);
    ids_.reserve(count_, 1, false);
    base_.add(vec);
    raw.insert(raw.end(), vec.begin(), vec.begin() + d);
    ids_.append_positions(count_, 1);
    ++count_;
}

void RefineIndex::add_batch(std::span<const float> data, std::size_t n) {
    std::unique_lock lock(mutex_);
    check_writable("add");
    const std::size_t d = dim();
    if (!detail::holds_rows(data, n, d))
        throw std::invalid_argument("batch holds fewer than n rows of dim() floats");
    if (d != 0 && n > std::vector<float>().max_size() / d)
        throw std::length_error("cannot create std::vector larger than max_size()");
    ids_.check_positions_add();
    std::vector<float>& raw = raw_vectors_.edit();
    detail::reserve_more(raw, n * d);
    ids_.reserve(count_, n, false);
    base_.add_batch(data, n);
    raw.insert(raw.end(), data.begin(), data.begin() + n * d);
    ids_.append_positions(count_, n);
    count_ += n;
}

void RefineIndex::add_with_ids(std::span<const float> data, std::size_t n,
                               std::span<const std::int64_t> ids) {
    std::unique_lock lock(mutex_);
    check_writable("add_with_ids");
    const std::size_t d = dim();
    if (!detail::holds_rows(data, n, d))
        throw std::invalid_argument("batch holds fewer than n rows of dim() floats");
    if (ids.size() != n) throw std::invalid_argument("ids must hold one id per row");
    if (d != 0 && n > std::vector<float>().max_size() / d)
        throw std::length_error("cannot create std::vector larger than max_size()");
    ids_.check_new_ids(ids, count_);
    std::vector<float>& raw = raw_vectors_.edit();
    detail::reserve_more(raw, n * d);
    ids_.reserve(count_, n, true);
    base_.add_with_ids(data, n, ids);
    raw.insert(raw.end(), data.begin(), data.begin() + n * d);
    ids_.append_ids(count_, ids);
    count_ += n;
}

// The base removes its entries first; the copies are then compacted in place, as FlatIndex
// compacts its store.
std::size_t RefineIndex::remove_ids(std::span<const std::int64_t> ids) {
    std::unique_lock lock(mutex_);
    check_writable("remove_ids");
    const std::vector<std::size_t> erased = ids_.rows_of(ids, count_);
    if (erased.empty()) return 0;
    std::vector<float>& raw = raw_vectors_.edit();
    ids_.materialise(count_);
    base_.remove_ids(ids);
    detail::erase_rows(raw, dim(), erased, count_);
    ids_.erase_rows(erased, count_);
    count_ -= erased.size();
    return erased.size();
}

std::vector<float> RefineIndex::reconstruct(std::span<const std::int64_t> ids) const {
    std::shared_lock lock(mutex_);
    return copy_rows(raw_vectors_, ids);
}

std::vector<Neighbor> RefineIndex::query(std::span<const float> vec, std::size_t k) const {
    std::shared_lock lock(mutex_);
    return query_unlocked(vec, k, nullptr);
}

std::vector<std::vector<Neighbor>> RefineIndex::query_batch(std::span<const float> queries,
                                                            std::size_t n, std::size_t k) const {
    std::shared_lock lock(mutex_);
    return query_rows(queries, n,
                      [&](std::span<const float> row) { return query_unlocked(row, k, nullptr); });
}

std::vector<Neighbor> RefineIndex::query(std::span<const float> vec, std::size_t k,
                                         const IdFilter& filter) const {
    std::shared_lock lock(mutex_);
    return query_unlocked(vec, k, &filter);
}

// The base answers the rows a chunk at a time with one filtered batch, so that it reads the
// filter once per chunk rather than once per row; its rows equal its single queries, so each
// re-ranked row is query(row, k, filter). Chunks bound the candidates held at once.
std::vector<std::vector<Neighbor>> RefineIndex::query_batch(std::span<const float> queries,
                                                            std::size_t n, std::size_t k,
                                                            const IdFilter& filter) const {
    constexpr std::size_t kChunkRows = 1024;
    std::shared_lock lock(mutex_);
    const std::size_t d = dim();
    if (!detail::holds_rows(queries, n, d))
        throw std::invalid_argument("batch holds fewer than n rows of dim() floats");
    std::vector<std::vector<Neighbor>> results(n);
    const std::size_t fetch = fetch_count(k);
    for (std::size_t row0 = 0; row0 < n; row0 += kChunkRows) {
        const std::size_t rows = std::min(kChunkRows, n - row0);
        const auto chunk = queries.subspan(row0 * d, rows * d);
        const auto candidates = base_.query_batch(chunk, rows, fetch, filter);
        detail::parallel_for(rows, [&](std::size_t r) {
            results[row0 + r] = rerank(chunk.data() + r * d, k, candidates[r]);
        });
    }
    return results;
}

std::size_t RefineIndex::fetch_count(std::size_t k) const {
    // k x k_factor, saturating, and never more than the wrapper holds.
    return k > count_ / k_factor_ ? count_ : k * k_factor_;
}

std::vector<Neighbor> RefineIndex::query_unlocked(std::span<const float> vec, std::size_t k,
                                                  const IdFilter* filter) const {
    const std::size_t d = dim();
    if (vec.size() < d)
        throw std::invalid_argument("query dimension does not match index dimension");
    const std::size_t fetch = fetch_count(k);
    const std::vector<Neighbor> candidates =
        filter != nullptr ? base_.query(vec, fetch, *filter) : base_.query(vec, fetch);
    return rerank(vec.data(), k, candidates);
}

// Under squared L2 the kernel takes the query first, as re-ranking always has (the two orders
// differ at most in the payload of a NaN). Under the other metrics the distance is the one
// FlatIndex gives for the same vector and query, bit for bit: the norm of a candidate's copy is
// computed when it is scored, a second pass over a row already in cache, which costs less than
// keeping a norm per copy in step.
std::vector<Neighbor> RefineIndex::rerank(const float* q, std::size_t k,
                                          const std::vector<Neighbor>& candidates) const {
    const std::size_t d = dim();
    const Metric metric = base_.metric();
    const float q_norm = detail::metric_norm(metric, q, d);
    detail::TopK top(std::min(k, candidates.size()));
    for (const Neighbor& c : candidates) {
        const std::size_t row = c.id > std::size_t{INT64_MAX}
                                    ? detail::IdTable::npos
                                    : ids_.find(static_cast<std::int64_t>(c.id), count_);
        if (row == detail::IdTable::npos)
            throw std::logic_error(
                "base index returned a vector the RefineIndex does not hold: add vectors "
                "through the RefineIndex, not to its base directly");
        const float* x = raw_vectors_.data() + row * d;
        top.offer(c.id, metric == Metric::L2
                            ? l2_distance_avx2(q, x, d)
                            : detail::exact_distance(metric, x, q, d,
                                                     detail::metric_norm(metric, x, d), q_norm));
    }
    // Rank order: of candidates tied at the k-th distance the smallest ids stay, and a NaN never
    // displaces a number.
    return top.take_sorted();
}

}  // namespace corvane
