// The exact index: a contiguous store scanned in id order, keeping the k best in a bounded heap;
// batches of queries are filtered through a matrix product with a proven rounding bound.
#include "corvane/flat/flat_index.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>

#include "corvane/common/parallel.h"
#include "corvane/common/topk.h"
#include "corvane/flat/exact_distance.h"
#include "corvane/kernels/distance.h"
#include "corvane/kernels/kernels.h"

namespace corvane {
namespace {

// Ids stay below 2^63, so that they keep their value as int64 in Python and count_ never wraps
// (with dim 0 a batch of any row count costs no memory).
constexpr std::size_t kMaxCount = std::numeric_limits<std::int64_t>::max();
constexpr const char* kTooMany = "FlatIndex cannot hold more than 9223372036854775807 vectors";

// Every row's candidates go through one TopK (common/topk.h), offered in storage order: its content
// is the k smallest (distance, id) pairs offered, whatever the order of the offers, and query() and
// query_batch() both decide through it, which is why their results agree bit for bit.

// The batch path's product: a register tile of kGroup stored vectors by kPanel queries.
constexpr std::size_t kPanel = detail::kPanelRows;
constexpr std::size_t kGroup = detail::kPanelGroup;

// Block sizes of the batch path. A block of stored vectors (up to kStoreBlockBytes) stays in the
// L2 cache of a core (512 KiB or more) while every panel of the work item's rows passes over it;
// the packed rows of a work item (up to kQueryBlockBytes) stay there too, one panel in L1. Each
// work item reads the whole store from memory once, so the more rows it holds the better, up to
// what the cache keeps.
constexpr std::size_t kStoreBlockBytes = 256 * 1024;
constexpr std::size_t kMaxStoreBlock = 512;
constexpr std::size_t kQueryBlockBytes = 256 * 1024;
constexpr std::size_t kMaxQueryBlock = 8 * kPanel;
constexpr std::size_t kNormBlock = 16384;  // stored vectors per work item of the norm pass
// A panel costs about as much for one row as for sixteen, and its first pass over the store is
// bound by memory like the per-row scan: below this many rows per thread the scan is faster.
constexpr std::size_t kMinRowsPerThread = 4;
// Stored vectors scored at once by a single query before they are offered.
constexpr std::size_t kScanChunk = 256;
// A filter allowing fewer than one stored vector in this many is served by scoring the allowed
// vectors alone, one query at a time: reading them costs less than the product over every one.
constexpr std::size_t kGatherRatio = 16;

std::size_t ceil_div(std::size_t a, std::size_t b) { return (a + b - 1) / b; }

// The batch filter of each metric (detail::L2Filter, InnerProductFilter and CosineFilter) is in
// skip_tests.h, beside its skip test; the coarse step of IVFIndex's batch uses them too.

/// The stored vectors a batch ranks, in storage order: candidate c is the index's row rows[c],
/// or row c where rows is null.
struct Candidates {
    const float* data;   ///< the index's rows, dim floats each
    const float* norms;  ///< the metric_norm of each row where the metric needs it, else null
    std::size_t dim;
    const detail::IdTable& ids;
    const std::size_t* rows;
    std::size_t count;

    std::size_t row_of(std::size_t c) const { return rows != nullptr ? rows[c] : c; }
    const float* vector(std::size_t c) const { return data + row_of(c) * dim; }
    float norm(std::size_t c) const { return norms != nullptr ? norms[row_of(c)] : 0.0f; }
};

/// One panel of up to kPanel rows of a batch, with what the filter needs of each row.
struct Panel {
    const float* packed;     ///< dim x kPanel floats, coordinate t of row i at t * kPanel + i
    const float* rows;       ///< the rows themselves, row i at i * dim
    detail::TopK* tops;      ///< one per row, all full
    const float* row_terms;  ///< kPanel row terms of the filter (0 for missing rows)
    float* limits;           ///< kPanel thresholds from the filter's limit, kept current
    unsigned valid;          ///< bit i set when row i exists
};

/// The exact distance of candidate c to row i of the panel, as query() computes it.
template <class Filter>
float exact(const Filter& filter, const Candidates& cands, std::size_t c, const Panel& p,
            std::size_t i) {
    return filter.distance(cands.vector(c), cands.norm(c), p.rows + i * cands.dim, p.row_terms[i]);
}

/// Offers the candidates [first, first + count), whose vectors lie side by side at block, to
/// every row of the panel in storage order, skipping each (row, vector) pair that the filter
/// proves cannot enter the row's TopK. A threshold is refreshed after every admission; a stale
/// one is never too low, since the worst distance held only decreases. The first panel over a
/// block fetches its vectors ahead (fetch_ahead).
template <class Filter>
void offer_filtered(const Panel& p, const Filter& filter, const Candidates& cands,
                    const float* block, const float* candidate_terms, const float* candidate_norms,
                    std::size_t first, std::size_t count, bool fetch_ahead) {
    const std::size_t dim = cands.dim;
    unsigned skips[kGroup];
    for (std::size_t group = 0; group < count; group += kGroup) {
        const std::size_t nv = std::min(kGroup, count - group);
        // The first panel over a block meets its vectors in memory: a group's rows read in step
        // are more than the hardware prefetcher follows, so fetch the group after next ahead.
        // The later panels find them in the cache, where fetching them again costs more time
        // than it saves.
        if (fetch_ahead) {
            const std::size_t ahead = std::min(group + 2 * kGroup, count);
            const std::size_t ahead_end = std::min(ahead + kGroup, count);
            const char* from = reinterpret_cast<const char*>(block + ahead * dim);
            const char* to = reinterpret_cast<const char*>(block + ahead_end * dim);
            for (; from < to; from += 64) __builtin_prefetch(from, 0, 3);
        }
        // The thresholds of the whole group are those before its first admission: a stale one
        // is never too low, so it only lets a few more pairs through to the exact test.
        const std::size_t c0 = first + group;
        filter.skips(p.packed, block + group * dim, nv, p.row_terms, candidate_terms + c0,
                     candidate_norms != nullptr ? candidate_norms + c0 : nullptr, p.limits, skips);
        for (std::size_t j = 0; j < nv; ++j) {
            const std::size_t c = c0 + j;
            const std::uint64_t id = cands.ids.id(cands.row_of(c));
            for (unsigned keep = p.valid & ~skips[j]; keep != 0; keep &= keep - 1) {
                const auto i = static_cast<std::size_t>(__builtin_ctz(keep));
                detail::TopK& top = p.tops[i];
                if (top.offer(id, exact(filter, cands, c, p, i)))
                    p.limits[i] = filter.limit(top.worst(), p.row_terms[i]);
            }
        }
    }
}

// The batch path. Work items are blocks of up to kMaxQueryBlock rows; each walks the candidates
// in blocks of increasing ids. The first k candidates go straight into every row's TopK, as in
// query(). For the rest, the product of each panel of kPanel rows with the block's vectors gives
// their dot products, the filter drops the (row, vector) pairs that the metric's skip test proves
// would be rejected, and the survivors are offered in increasing id order with the exact
// distance. A dropped vector would have been rejected by query() too, and a rejection does not
// change a TopK, so every TopK sees the same admissions as in query() and ends with the same
// content.
template <class Filter>
std::vector<std::vector<Neighbor>> filtered_batch(const Filter& filter, const Candidates& cands,
                                                  const float* queries, std::size_t n,
                                                  std::size_t k) {
    const std::size_t dim = cands.dim;
    const std::size_t candidates = cands.count;
    const std::size_t threads = num_threads();
    // What the filter needs of each candidate, and under cosine their norms side by side.
    std::vector<float> candidate_terms(candidates);
    std::vector<float> gathered_norms(cands.rows != nullptr && cands.norms != nullptr ? candidates
                                                                                      : 0);
    detail::parallel_for(ceil_div(candidates, kNormBlock), [&](std::size_t b) {
        const std::size_t end = std::min(candidates, (b + 1) * kNormBlock);
        for (std::size_t c = b * kNormBlock; c < end; ++c) {
            candidate_terms[c] = filter.candidate_term(cands.vector(c), cands.norm(c));
            if (!gathered_norms.empty()) gathered_norms[c] = cands.norm(c);
        }
    });
    const float* candidate_norms = !gathered_norms.empty() ? gathered_norms.data() : cands.norms;

    const std::size_t row_bytes = dim * sizeof(float);
    const std::size_t store_block =
        std::clamp(kStoreBlockBytes / row_bytes / kGroup * kGroup, kGroup, kMaxStoreBlock);
    // Whole panels, few enough rows that every thread gets work on a small batch.
    const std::size_t query_block =
        kPanel * std::clamp(std::min(kQueryBlockBytes / row_bytes / kPanel,
                                     ceil_div(ceil_div(n, threads), kPanel)),
                            std::size_t{1}, kMaxQueryBlock / kPanel);
    std::vector<std::vector<Neighbor>> results(n);
    detail::parallel_for(ceil_div(n, query_block), [&](std::size_t b) {
        const std::size_t row0 = b * query_block;
        const std::size_t rows = std::min(query_block, n - row0);
        const std::size_t panels = ceil_div(rows, kPanel);
        const float* block = queries + row0 * dim;
        std::vector<detail::TopK> tops;
        tops.reserve(rows);
        for (std::size_t r = 0; r < rows; ++r) tops.emplace_back(k);
        // Missing rows of the last panel are zeros and never offered anything.
        std::vector<float> packed(panels * kPanel * dim, 0.0f);
        std::vector<float> row_terms(panels * kPanel, 0.0f);
        std::vector<float> limits(panels * kPanel, 0.0f);
        std::vector<float> gathered(cands.rows != nullptr ? store_block * dim : 0);
        for (std::size_t r = 0; r < rows; ++r) {
            const float* q = block + r * dim;
            row_terms[r] = filter.row_term(q);
            filter.pack(q, row_terms[r], packed.data() + (r / kPanel) * kPanel * dim + r % kPanel);
        }
        const auto panel_at = [&](std::size_t p) {
            const std::size_t in_panel = std::min(kPanel, rows - p * kPanel);
            return Panel{packed.data() + p * kPanel * dim, block + p * kPanel * dim,
                         tops.data() + p * kPanel,         row_terms.data() + p * kPanel,
                         limits.data() + p * kPanel,       (1u << in_panel) - 1u};
        };

        for (std::size_t first = 0; first < candidates; first += store_block) {
            const std::size_t end = std::min(candidates, first + store_block);
            // The first k candidates fill every TopK unconditionally, as in query().
            const std::size_t split = std::clamp(k, first, end);
            for (std::size_t p = 0; p < panels; ++p) {
                const Panel panel = panel_at(p);
                for (unsigned rest = panel.valid; rest != 0; rest &= rest - 1) {
                    const auto i = static_cast<std::size_t>(__builtin_ctz(rest));
                    for (std::size_t c = first; c < split; ++c)
                        panel.tops[i].offer(cands.ids.id(cands.row_of(c)),
                                            exact(filter, cands, c, panel, i));
                }
            }
            if (split == end) continue;
            for (std::size_t r = 0; r < rows; ++r)
                limits[r] = filter.limit(tops[r].worst(), row_terms[r]);
            // The block's candidates side by side: the store itself, or their copies.
            const float* part = cands.data + split * dim;
            if (cands.rows != nullptr) {
                for (std::size_t c = split; c < end; ++c)
                    std::copy_n(cands.vector(c), dim, gathered.data() + (c - split) * dim);
                part = gathered.data();
            }
            for (std::size_t p = 0; p < panels; ++p)
                offer_filtered(panel_at(p), filter, cands, part, candidate_terms.data(),
                               candidate_norms, split, end - split, p == 0);
        }
        for (std::size_t r = 0; r < rows; ++r) results[row0 + r] = tops[r].take_sorted();
    });
    return results;
}

}  // namespace

FlatIndex::FlatIndex(std::size_t dim, std::size_t capacity, Metric metric)
    : dim_(dim), metric_(metric) {
    if (!metric_from_number(static_cast<std::uint32_t>(metric)))
        throw std::invalid_argument("unknown Metric");
    // A product that wrapped around would silently reserve some unrelated, smaller amount.
    if (dim != 0 && capacity > std::numeric_limits<std::size_t>::max() / dim)
        throw std::length_error("vector::reserve");
    data_.edit().reserve(dim * capacity);
}

FlatIndex::FlatIndex(Parts parts)
    : dim_(parts.dim), metric_(parts.metric), count_(parts.count), data_(std::move(parts.vectors)) {
    ids_ = std::move(parts.ids);
    if (metric_ != Metric::Cosine) return;
    if (parts.norms) {
        if (parts.norms->size() != count_)
            throw std::invalid_argument("FlatIndex norms must hold one norm per vector");
        norms_ = std::move(*parts.norms);
        return;
    }
    std::vector<float> norms(count_);
    detail::parallel_for(ceil_div(count_, kNormBlock), [&](std::size_t b) {
        const std::size_t end = std::min(count_, (b + 1) * kNormBlock);
        for (std::size_t r = b * kNormBlock; r < end; ++r)
            norms[r] = norm_avx2(data_.data() + r * dim_, dim_);
    });
    norms_ = std::move(norms);
}

FlatIndex::View FlatIndex::view() const {
    std::shared_lock lock(mutex_);
    return {std::move(lock), dim_, metric_, count_, data_, ids_, norms_};
}

FlatIndex::Parts FlatIndex::release() {
    std::unique_lock lock(mutex_);
    Parts parts{dim_, metric_, count_, std::move(data_), std::move(ids_), std::nullopt};
    if (metric_ == Metric::Cosine) parts.norms = std::move(norms_);
    count_ = 0;
    data_ = {};
    norms_ = {};
    ids_ = detail::IdTable();
    return parts;
}

// Under cosine the room for the norms is reserved before the vectors are stored, so that the
// norms can follow without failing.
void FlatIndex::append_norms(std::size_t n) {
    if (metric_ != Metric::Cosine) return;
    std::vector<float>& norms = norms_.edit();
    for (std::size_t r = count_; r < count_ + n; ++r)
        norms.push_back(norm_avx2(data_.data() + r * dim_, dim_));
}

void FlatIndex::add(std::span<const float> vec) {
    std::unique_lock lock(mutex_);
    check_writable("add");
    if (vec.size() < dim_)
        throw std::invalid_argument("vector dimension does not match index dimension");
    if (count_ == kMaxCount) throw std::length_error(kTooMany);
    ids_.check_positions_add();
    ids_.reserve(count_, 1, false);
    if (metric_ == Metric::Cosine) detail::reserve_more(norms_.edit(), 1);
    const auto row = vec.first(dim_);
    std::vector<float>& data = data_.edit();
    data.insert(data.end(), row.begin(), row.end());  // no effect if it throws
    append_norms(1);
    ids_.append_positions(count_, 1);
    ++count_;
}

void FlatIndex::add_batch(std::span<const float> data, std::size_t n) {
    std::unique_lock lock(mutex_);
    check_writable("add");
    if (!detail::holds_rows(data, n, dim_))
        throw std::invalid_argument("batch holds fewer than n rows of dim() floats");
    if (n > kMaxCount - count_) throw std::length_error(kTooMany);
    ids_.check_positions_add();
    ids_.reserve(count_, n, false);
    if (metric_ == Metric::Cosine) detail::reserve_more(norms_.edit(), n);
    const auto rows = data.first(n * dim_);
    std::vector<float>& store = data_.edit();
    store.insert(store.end(), rows.begin(), rows.end());  // no effect if it throws
    append_norms(n);
    ids_.append_positions(count_, n);
    count_ += n;
}

void FlatIndex::add_with_ids(std::span<const float> data, std::size_t n,
                             std::span<const std::int64_t> ids) {
    std::unique_lock lock(mutex_);
    check_writable("add_with_ids");
    if (!detail::holds_rows(data, n, dim_))
        throw std::invalid_argument("batch holds fewer than n rows of dim() floats");
    if (ids.size() != n) throw std::invalid_argument("ids must hold one id per row");
    if (n > kMaxCount - count_) throw std::length_error(kTooMany);
    ids_.check_new_ids(ids, count_);
    ids_.reserve(count_, n, true);
    if (metric_ == Metric::Cosine) detail::reserve_more(norms_.edit(), n);
    const auto rows = data.first(n * dim_);
    std::vector<float>& store = data_.edit();
    store.insert(store.end(), rows.begin(), rows.end());  // no effect if it throws
    append_norms(n);
    ids_.append_ids(count_, ids);
    count_ += n;
}

// The store is compacted at once, in place: the rows after each removed one move down, so that
// storage order, and with it every later answer, is that of an index built without them. The
// norms kept under cosine move with their rows.
std::size_t FlatIndex::remove_ids(std::span<const std::int64_t> ids) {
    std::unique_lock lock(mutex_);
    check_writable("remove_ids");
    const std::vector<std::size_t> erased = ids_.rows_of(ids, count_);
    if (erased.empty()) return 0;
    std::vector<float>& store = data_.edit();
    std::vector<float>* norms = metric_ == Metric::Cosine ? &norms_.edit() : nullptr;
    ids_.materialise(count_);  // the last step that may fail
    detail::erase_rows(store, dim_, erased, count_);
    if (norms != nullptr) detail::erase_rows(*norms, 1, erased, count_);
    ids_.erase_rows(erased, count_);
    count_ -= erased.size();
    return erased.size();
}

std::vector<float> FlatIndex::reconstruct(std::span<const std::int64_t> ids) const {
    std::shared_lock lock(mutex_);
    return copy_rows(data_, ids);
}

// The rows a query may return are scored in storage order and offered with their ids, so the
// result is the k smallest (distance, id) pairs among them: a filtered query answers exactly as
// an index holding only the allowed vectors would.
std::vector<Neighbor> FlatIndex::query_unlocked(std::span<const float> vec, std::size_t k,
                                                const detail::RowSet* allowed) const {
    if (vec.size() < dim_)
        throw std::invalid_argument("query dimension does not match index dimension");
    const std::size_t candidates = allowed != nullptr ? allowed->count() : count_;
    if (candidates == 0 || k == 0) return {};

    // The heap holds at most min(k, candidates) entries and becomes the result, so a query
    // allocates nothing else.
    detail::TopK top(std::min(k, candidates));
    const float* q = vec.data();
    const float q_norm = detail::metric_norm(metric_, q, dim_);
    const float* norms = metric_ == Metric::Cosine ? norms_.data() : nullptr;
    if (allowed != nullptr && candidates < count_ / kGatherRatio) {
        allowed->for_each([&](std::size_t row) {
            top.offer(ids_.id(row),
                      detail::exact_distance(metric_, data_.data() + row * dim_, q, dim_,
                                             norms ? norms[row] : 0.0f, q_norm));
        });
        return top.take_sorted();
    }
    // A chunk of distances at a time, from the kernel that streams the rows from memory in
    // address order; each is offered in storage order, as one distance at a time would be.
    float distances[kScanChunk];
    for (std::size_t first = 0; first < count_; first += kScanChunk) {
        const std::size_t count = std::min(kScanChunk, count_ - first);
        detail::exact_distances(metric_, data_.data() + first * dim_, count, q, dim_,
                                norms ? norms + first : nullptr, q_norm, distances);
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t row = first + i;
            if (allowed == nullptr || allowed->contains(row)) top.offer(ids_.id(row), distances[i]);
        }
    }
    return top.take_sorted();
}

// The product is our own register-tiled kernel rather than the BLAS library's sgemm: each worker
// needs a single-threaded product, and a BLAS library's thread count is a process-wide setting
// that a const query must not change (called as it is, a threaded BLAS inside each of our
// workers runs slower than one thread per worker). The kernel also hands its dot products to
// the filter in registers, and the thread count of the batch is exactly num_threads().
std::vector<std::vector<Neighbor>> FlatIndex::batch_unlocked(std::span<const float> queries,
                                                             std::size_t n, std::size_t k,
                                                             const detail::RowSet* allowed) const {
    // Where no vector can be dropped (k covers the candidates), with too few rows to share a
    // panel, or beyond what the bounds cover, the per-row scan is as fast.
    const std::size_t candidates = allowed != nullptr ? allowed->count() : count_;
    if (ceil_div(n, num_threads()) < kMinRowsPerThread || k == 0 || k >= candidates || dim_ == 0 ||
        dim_ > detail::L2SkipTest::max_dim)
        return query_rows(queries, n, [&](std::span<const float> row) {
            return query_unlocked(row, k, allowed);
        });
    // The candidates in storage order: every row, or the rows the filter allows.
    std::vector<std::size_t> allowed_rows;
    if (allowed != nullptr) {
        allowed_rows.reserve(candidates);
        allowed->for_each([&](std::size_t row) { allowed_rows.push_back(row); });
    }
    const Candidates cands{
        data_.data(), metric_ == Metric::Cosine ? norms_.data() : nullptr, dim_,
        ids_,         allowed != nullptr ? allowed_rows.data() : nullptr,  candidates};
    switch (metric_) {
        case Metric::InnerProduct:
            return filtered_batch(detail::InnerProductFilter(dim_), cands, queries.data(), n, k);
        case Metric::Cosine:
            return filtered_batch(detail::CosineFilter(dim_), cands, queries.data(), n, k);
        case Metric::L2:
            break;
    }
    return filtered_batch(detail::L2Filter(dim_, detail::L2Filter::Ties::MayEnter), cands,
                          queries.data(), n, k);
}

}  // namespace corvane
