// The inverted-file index: configuration, training, insertion and query.
#include "corvane/ivf/ivf_index.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <numeric>
#include <shared_mutex>
#include <stdexcept>
#include <utility>

#include "corvane/kernels/distance.h"
#include "corvane/flat/flat_index.h"
#include "corvane/kernels/kernels.h"
#include "corvane/quantization/kmeans.h"
#include "corvane/common/parallel.h"

namespace corvane {
namespace {

constexpr std::size_t kMaxVectors = std::numeric_limits<std::uint32_t>::max();
constexpr const char* kNotTrained = "train() has not be run yet";

// A block of queries choosing their lists together: enough rows to reuse each block of
// centroids several times, few enough that small batches still spread over every thread.
constexpr std::size_t kQueryBlock = 8;
// Where the bound applies, a block is one panel of the product kernel.
constexpr std::size_t kPanel = detail::kPanelRows;
constexpr std::size_t kGroup = detail::kPanelGroup;
// A block of centroids that stays in the first-level cache while each query of the block meets it.
constexpr std::size_t kCentroidBlockBytes = 16 * 1024;
// Entries scored at once before they are offered to the pool: their scores stay in cache.
constexpr std::size_t kScanChunk = 256;
// A filtered chunk with fewer than one allowed entry in this many scores those entries alone.
constexpr std::size_t kSparseChunk = 4;
// A batch on raw lists scores groups of rows together (answer_together) whose scores take at
// most this many bytes, counted from the real lengths of the lists they probe.
constexpr std::size_t kTogetherScoreBytes = std::size_t{16} << 20;
// The piece of a list scored for all of its rows before the next: within the first-level cache.
constexpr std::size_t kTogetherPieceBytes = 32 * 1024;

std::size_t ceil_div(std::size_t a, std::size_t b) { return (a + b - 1) / b; }

// The largest score buffer of answer_together since detail::take_together_scores_peak last read
// it, for the tests of its bound.
std::atomic<std::size_t> together_scores_peak{0};

void note_together_scores(std::size_t bytes) {
    std::size_t seen = together_scores_peak.load(std::memory_order_relaxed);
    while (bytes > seen &&
           !together_scores_peak.compare_exchange_weak(seen, bytes, std::memory_order_relaxed)) {
    }
}

// Candidate order: by distance, then by id. A NaN distance is neither before nor after anything;
// the pool never admits one.
bool candidate_less(const std::pair<float, std::uint64_t>& a,
                    const std::pair<float, std::uint64_t>& b) {
    return a.first < b.first || (a.first == b.first && a.second < b.second);
}

// Probe order: by distance, a NaN distance after every number, then by cluster. Candidates never
// carry a NaN (the pool refuses it), but a centroid distance can be NaN, and a NaN probe that
// compared as neither nearer nor farther would hold its place in the heap against every number.
bool probe_less(const detail::ProbeSelector::Probe& a, const detail::ProbeSelector::Probe& b) {
    if (a.first < b.first) return true;
    if (b.first < a.first) return false;
    const bool a_nan = std::isnan(a.first), b_nan = std::isnan(b.first);
    if (a_nan != b_nan) return b_nan;
    return a.second < b.second;
}

}  // namespace

IVFIndex::IVFIndex(std::size_t dim, std::size_t nlist, std::size_t nprobe)
    : dim_(dim), nlist_(nlist), nprobe_(nprobe) {
    if (nlist - 100 > 65435) throw std::invalid_argument("nlist must be in [100, 65535]");
    // A stored 0 would make every query scan nothing.
    if (nprobe == 0) throw std::invalid_argument("nprobe must be at least 1");
    if (dim > centroids_.max_size() / nlist) throw std::length_error("vector::reserve");
    centroids_.reserve(dim * nlist);
}

IVFIndex::IVFIndex(Parts parts) : IVFIndex(0, parts.nlist, parts.nprobe) {
    dim_ = parts.dim;
    count_ = static_cast<std::uint32_t>(parts.count);
    trained_ = parts.trained;
    pq_distance_ = parts.pq_distance;
    centroids_ = std::move(parts.centroids);
    for (auto& [cluster, list] : parts.lists) lists_.emplace(cluster, std::move(list));
    pq_ = std::move(parts.codebook);
    ids_ = std::move(parts.ids);
}

IVFIndex::View IVFIndex::view() const {
    std::shared_lock lock(mutex_);
    std::vector<std::pair<std::uint16_t, const InvertedList*>> lists;
    lists.reserve(lists_.size());
    for (const auto& [cluster, list] : lists_) lists.emplace_back(cluster, &list);
    std::sort(lists.begin(), lists.end());
    return {std::move(lock), dim_,      nlist_,    nprobe_,  count_, trained_, pq_distance_,
            centroids_,      std::move(lists), pq_.get(), ids_};
}

IVFIndex::Parts IVFIndex::release() {
    std::unique_lock lock(mutex_);
    Parts parts{dim_, nlist_, nprobe_, count_, trained_, pq_distance_, std::move(centroids_), {},
                std::move(pq_), std::move(ids_)};
    parts.lists.reserve(lists_.size());
    for (auto& [cluster, list] : lists_) parts.lists.emplace_back(cluster, std::move(list));
    lists_.clear();
    centroids_.clear();
    count_ = 0;
    trained_ = false;
    ids_ = detail::IdTable();
    return parts;
}

void IVFIndex::set_nprobe(std::size_t nprobe) {
    if (nprobe == 0 || nprobe > nlist_) throw std::invalid_argument("nprobe must be in [1, nlist]");
    std::unique_lock lock(mutex_);
    nprobe_ = nprobe;
}

std::size_t IVFIndex::nprobe() const {
    std::shared_lock lock(mutex_);
    return nprobe_;
}

void IVFIndex::set_pq_distance(PQDistance mode) {
    std::unique_lock lock(mutex_);
    pq_distance_ = mode;
}

PQDistance IVFIndex::pq_distance() const {
    std::shared_lock lock(mutex_);
    return pq_distance_;
}

std::size_t IVFIndex::size() const {
    std::shared_lock lock(mutex_);
    return count_;
}

bool IVFIndex::is_trained() const {
    std::shared_lock lock(mutex_);
    return trained_;
}

void IVFIndex::enable_pq(std::size_t num_subspaces, std::size_t centroids_per_subspace) {
    std::unique_lock lock(mutex_);
    if (count_ != 0 || trained_)
        throw std::logic_error("enable_pq must be called before train()/add()");
    pq_ = std::make_unique<PQCodebook>(dim_, num_subspaces, centroids_per_subspace);
}

const InvertedList* IVFIndex::list(std::size_t c) const {
    if (c >= nlist_) return nullptr;
    const auto it = lists_.find(static_cast<std::uint16_t>(c));
    return it == lists_.end() ? nullptr : &it->second;
}

void IVFIndex::train(std::span<const float> data, std::size_t n, std::size_t max_iters,
                     std::optional<std::uint32_t> seed) {
    std::unique_lock lock(mutex_);
    if (!detail::holds_rows(data, n, dim_))
        throw std::invalid_argument("training set holds fewer than n rows of dim() floats");
    if (count_ != 0) throw std::logic_error("train() cannot be called after add()");
    if (trained_) throw std::logic_error("train() has already been called");
    if (n < nlist_) throw std::invalid_argument("training set must have at least nlist vectors");
    // The codebook would refuse the sample only after the coarse clustering; say so up front.
    if (pq_ && n < pq_->centroids_per_subspace())
        throw std::invalid_argument(
            "training set must have at least centroids_per_subspace_ vectors");
    detail::require_finite_points(data.data(), n, dim_, dim_);

    // Everything is built aside and installed at the end, so a failure changes nothing.
    detail::KMeansResult coarse =
        detail::kmeans(data.data(), n, dim_, dim_, nlist_, max_iters, seed);

    std::unique_ptr<PQCodebook> codebook;
    if (pq_) {
        std::vector<float> residuals(n * dim_);
        for (std::size_t i = 0; i < n; ++i) {
            const float* row = data.data() + i * dim_;
            const float* centroid = coarse.centroids.data() + coarse.labels[i] * dim_;
            float* out = residuals.data() + i * dim_;
            for (std::size_t j = 0; j < dim_; ++j) out[j] = row[j] - centroid[j];
        }
        std::optional<std::uint32_t> pq_seed;
        if (seed) pq_seed = static_cast<std::uint32_t>(*seed + 1u);  // 4294967295 wraps to 0
        codebook = std::make_unique<PQCodebook>(dim_, pq_->num_subspaces(),
                                                pq_->centroids_per_subspace());
        codebook->train(residuals, n, max_iters, pq_seed);
    }

    centroids_ = std::move(coarse.centroids);
    if (codebook) pq_ = std::move(codebook);
    trained_ = true;
}

void IVFIndex::add(std::span<const float> vec) {
    std::unique_lock lock(mutex_);
    if (vec.size() < dim_)
        throw std::invalid_argument("vector dimension does not match index dimension");
    if (!trained_) throw std::logic_error(kNotTrained);
    if (count_ == kMaxVectors)
        throw std::length_error("IVFIndex cannot hold more than 4294967295 vectors");
    ids_.check_positions_add();
    ids_.reserve(count_, 1, false);

    const std::size_t c = detail::nearest_centroid(vec.data(), centroids_.data(), nlist_, dim_);
    std::vector<std::uint8_t> code;
    if (pq_) {
        std::vector<float> residual(dim_);
        const float* centroid = centroids_.data() + c * dim_;
        for (std::size_t j = 0; j < dim_; ++j) residual[j] = vec[j] - centroid[j];
        code = pq_->encode_unlocked(residual);
    }

    const auto key = static_cast<std::uint16_t>(c);
    const bool created = !lists_.contains(key);
    InvertedList& list = lists_[key];
    try {
        detail::reserve_more(list.ids, 1);
        if (pq_) {
            detail::reserve_more(list.codes, code.size());
        } else {
            detail::reserve_more(list.vectors, dim_);
        }
    } catch (...) {
        if (created) lists_.erase(key);
        throw;
    }
    // Room is reserved: nothing below can throw.
    list.ids.push_back(count_);
    if (pq_) {
        list.codes.insert(list.codes.end(), code.begin(), code.end());
    } else {
        list.vectors.insert(list.vectors.end(), vec.begin(), vec.begin() + dim_);
    }
    ids_.append_positions(count_, 1);
    ++count_;
}

void IVFIndex::add_batch(std::span<const float> data, std::size_t n) {
    std::unique_lock lock(mutex_);
    if (!trained_) throw std::logic_error(kNotTrained);
    if (n > kMaxVectors - count_)
        throw std::length_error("IVFIndex cannot hold more than 4294967295 vectors");
    if (!detail::holds_rows(data, n, dim_))
        throw std::invalid_argument("batch holds fewer than n rows of dim() floats");
    ids_.check_positions_add();
    insert_rows(data, n, {});
}

void IVFIndex::add_with_ids(std::span<const float> data, std::size_t n,
                            std::span<const std::int64_t> ids) {
    std::unique_lock lock(mutex_);
    if (!trained_) throw std::logic_error(kNotTrained);
    if (n > kMaxVectors - count_)
        throw std::length_error("IVFIndex cannot hold more than 4294967295 vectors");
    if (!detail::holds_rows(data, n, dim_))
        throw std::invalid_argument("batch holds fewer than n rows of dim() floats");
    if (ids.size() != n) throw std::invalid_argument("ids must hold one id per row");
    ids_.check_new_ids(ids, count_);
    insert_rows(data, n, ids);
}

void IVFIndex::insert_rows(std::span<const float> data, std::size_t n,
                           std::span<const std::int64_t> ids) {
    if (n == 0) return;
    ids_.reserve(count_, n, !ids.empty());

    std::vector<std::uint32_t> assignments(n, 0);
    detail::assign_nearest(data.data(), n, dim_, centroids_.data(), nlist_, dim_,
                           assignments.data());

    const std::size_t m = pq_ ? pq_->num_subspaces() : 0;
    std::vector<std::uint8_t> codes;
    if (pq_) {
        if (m != 0 && n > codes.max_size() / m)
            throw std::length_error("cannot create std::vector larger than max_size()");
        codes.assign(n * m, 0);
        detail::parallel_for(n, [&](std::size_t i) {
            std::vector<float> residual(dim_);
            const float* row = data.data() + i * dim_;
            const float* centroid = centroids_.data() + assignments[i] * dim_;
            for (std::size_t j = 0; j < dim_; ++j) residual[j] = row[j] - centroid[j];
            const std::vector<std::uint8_t> code = pq_->encode_unlocked(residual);
            std::copy(code.begin(), code.end(), codes.begin() + i * m);
        });
    }

    // Reserve every list's room first (creating lists as needed), so that the appends below
    // cannot fail half way: on an allocation failure the lists created here are removed again.
    std::vector<std::size_t> per_list(nlist_, 0);
    for (std::uint32_t c : assignments) ++per_list[c];
    std::vector<std::uint16_t> created;
    created.reserve(nlist_);
    try {
        for (std::size_t c = 0; c < nlist_; ++c) {
            if (per_list[c] == 0) continue;
            const auto key = static_cast<std::uint16_t>(c);
            if (!lists_.contains(key)) {
                lists_.emplace(key, InvertedList{});
                created.push_back(key);
            }
            InvertedList& list = lists_.at(key);
            detail::reserve_more(list.ids, per_list[c]);
            if (pq_) {
                detail::reserve_more(list.codes, per_list[c] * m);
            } else {
                detail::reserve_more(list.vectors, per_list[c] * dim_);
            }
        }
    } catch (...) {
        for (std::uint16_t key : created) lists_.erase(key);
        throw;
    }

    for (std::size_t i = 0; i < n; ++i) {
        InvertedList& list = lists_.find(static_cast<std::uint16_t>(assignments[i]))->second;
        list.ids.push_back(count_ + static_cast<std::uint32_t>(i));
        if (pq_) {
            const auto first = codes.begin() + i * m;
            list.codes.insert(list.codes.end(), first, first + m);
        } else {
            const float* row = data.data() + i * dim_;
            list.vectors.insert(list.vectors.end(), row, row + dim_);
        }
    }
    if (ids.empty()) {
        ids_.append_positions(count_, n);
    } else {
        ids_.append_ids(count_, ids);
    }
    count_ += static_cast<std::uint32_t>(n);
}

// Every list is compacted at once, in place, keeping its order, and the rows are renumbered to
// stay 0 .. size() - 1 in storage order: a later answer is that of an index built without the
// removed vectors.
std::size_t IVFIndex::remove_ids(std::span<const std::int64_t> ids) {
    std::unique_lock lock(mutex_);
    const std::vector<std::size_t> erased = ids_.rows_of(ids, count_);
    if (erased.empty()) return 0;
    // Every allocation first: the row numbers after the removal (kGone for a removed row) and
    // the table of ids.
    constexpr std::uint32_t kGone = std::numeric_limits<std::uint32_t>::max();
    std::vector<std::uint32_t> renumbered(count_);
    ids_.materialise(count_);
    std::uint32_t next = 0;
    std::size_t e = 0;
    for (std::size_t row = 0; row < count_; ++row) {
        if (e < erased.size() && erased[e] == row) {
            renumbered[row] = kGone;
            ++e;
        } else {
            renumbered[row] = next++;
        }
    }

    const std::size_t m = pq_ ? pq_->num_subspaces() : 0;
    for (auto it = lists_.begin(); it != lists_.end();) {
        InvertedList& list = it->second;
        std::size_t out = 0;
        for (std::size_t i = 0; i < list.ids.size(); ++i) {
            const std::uint32_t row = renumbered[list.ids[i]];
            if (row == kGone) continue;
            list.ids[out] = row;
            if (pq_) {
                std::copy_n(list.codes.begin() + static_cast<std::ptrdiff_t>(i * m), m,
                            list.codes.begin() + static_cast<std::ptrdiff_t>(out * m));
            } else {
                std::copy_n(list.vectors.begin() + static_cast<std::ptrdiff_t>(i * dim_), dim_,
                            list.vectors.begin() + static_cast<std::ptrdiff_t>(out * dim_));
            }
            ++out;
        }
        if (out == 0) {  // an empty list is no list, as for a cluster that never had one
            it = lists_.erase(it);
            continue;
        }
        list.ids.resize(out);
        list.codes.resize(out * m);
        list.vectors.resize(pq_ ? 0 : out * dim_);
        // Hand the memory back once most of it is free (shrink_to_fit keeps it if that fails).
        if (list.ids.size() < list.ids.capacity() / 2) {
            list.ids.shrink_to_fit();
            list.codes.shrink_to_fit();
            list.vectors.shrink_to_fit();
        }
        ++it;
    }
    ids_.erase_rows(erased, count_);
    count_ -= static_cast<std::uint32_t>(erased.size());
    return erased.size();
}

bool IVFIndex::never_held_vectors() const {
    std::shared_lock lock(mutex_);
    return count_ == 0 && ids_.next_position() == 0 && !ids_.caller_keyed();
}

bool IVFIndex::contains(std::int64_t id) const {
    std::shared_lock lock(mutex_);
    return ids_.find(id, count_) != detail::IdTable::npos;
}

// Rows do not know their list, so the lists are searched once for every requested row.
std::vector<float> IVFIndex::reconstruct(std::span<const std::int64_t> ids) const {
    std::shared_lock lock(mutex_);
    if (dim_ != 0 && ids.size() > centroids_.max_size() / dim_)
        throw std::length_error("cannot create std::vector larger than max_size()");
    std::vector<std::pair<std::size_t, std::size_t>> wanted(ids.size());  // (row, output row)
    for (std::size_t i = 0; i < ids.size(); ++i) wanted[i] = {ids_.at(ids[i], count_), i};
    std::sort(wanted.begin(), wanted.end());
    std::vector<float> out(ids.size() * dim_);
    if (wanted.empty()) return out;
    detail::RowSet requested(count_);
    for (const auto& w : wanted) requested.insert(w.first);

    const std::size_t m = pq_ ? pq_->num_subspaces() : 0;
    const std::size_t ksub = pq_ ? pq_->centroids_per_subspace() : 0;
    const std::size_t dsub = m != 0 ? dim_ / m : 0;
    for (const auto& [c, list] : lists_) {
        const float* centroid = centroids_.data() + std::size_t{c} * dim_;
        for (std::size_t i = 0; i < list.ids.size(); ++i) {
            const std::size_t row = list.ids[i];
            if (!requested.contains(row)) continue;
            auto hit = std::lower_bound(wanted.begin(), wanted.end(),
                                        std::pair<std::size_t, std::size_t>(row, 0));
            for (; hit != wanted.end() && hit->first == row; ++hit) {
                float* dst = out.data() + hit->second * dim_;
                if (!pq_) {
                    std::copy_n(list.vectors.data() + i * dim_, dim_, dst);
                    continue;
                }
                // The centroid plus the codebook's approximation of the residual.
                const std::uint8_t* code = list.codes.data() + i * m;
                for (std::size_t sub = 0; sub < m; ++sub) {
                    const float* part =
                        pq_->centroids().data() + (sub * ksub + code[sub]) * dsub;
                    for (std::size_t t = 0; t < dsub; ++t)
                        dst[sub * dsub + t] = centroid[sub * dsub + t] + part[t];
                }
            }
        }
    }
    return out;
}

std::vector<Neighbor> IVFIndex::query(std::span<const float> vec, std::size_t k) const {
    std::shared_lock lock(mutex_);
    return query_unlocked(vec, k, nullptr);
}

std::vector<Neighbor> IVFIndex::query(std::span<const float> vec, std::size_t k,
                                      const IdFilter& filter) const {
    std::shared_lock lock(mutex_);
    if (vec.size() < dim_)
        throw std::invalid_argument("query dimension does not match index dimension");
    const detail::RowSet allowed = ids_.resolve(filter, count_);
    return query_unlocked(vec, k, &allowed);
}

std::vector<std::vector<Neighbor>> IVFIndex::query_batch(std::span<const float> queries,
                                                         std::size_t n, std::size_t k,
                                                         const IdFilter& filter) const {
    std::shared_lock lock(mutex_);
    if (!detail::holds_rows(queries, n, dim_))
        throw std::invalid_argument("batch holds fewer than n rows of dim() floats");
    const detail::RowSet allowed = ids_.resolve(filter, count_);
    return batch_unlocked(queries, n, k, &allowed);
}

// Rows are answered a block at a time: the block's lists are chosen together, so that every
// centroid is read once per block rather than once per row; each row then scans its own lists,
// or, for raw lists and large enough blocks, the block reads each probed list once for all the
// rows that probe it (answer_together).
// A row's probes come from the same distances offered in the same order as in query(), so the
// answers are the same bit for bit.
std::vector<std::vector<Neighbor>> IVFIndex::query_batch(std::span<const float> queries,
                                                         std::size_t n, std::size_t k) const {
    std::shared_lock lock(mutex_);
    if (!detail::holds_rows(queries, n, dim_))
        throw std::invalid_argument("batch holds fewer than n rows of dim() floats");
    return batch_unlocked(queries, n, k, nullptr);
}

std::vector<std::vector<Neighbor>> IVFIndex::batch_unlocked(std::span<const float> queries,
                                                            std::size_t n, std::size_t k,
                                                            const detail::RowSet* allowed) const {
    std::vector<std::vector<Neighbor>> results(n);
    if (n == 0 || !query_ready(k)) return results;
    // With more centroids than probes, a block of rows meets the centroids through the product
    // kernel and a proven bound, which discards the centroids that cannot be probed.
    const bool bounded = nprobe_ < nlist_ && dim_ != 0 && dim_ <= detail::L2SkipTest::max_dim &&
                         ceil_div(n, num_threads()) >= kPanel;
    std::optional<detail::L2SkipTest> test;
    std::vector<float> norms;
    if (bounded) {
        test.emplace(dim_);
        norms.resize(nlist_);
        for (std::size_t c = 0; c < nlist_; ++c)
            norms[c] = detail::squared_norm(centroids_.data() + c * dim_, dim_);
    }
    const std::size_t block_rows = bounded ? kPanel : kQueryBlock;
    const std::size_t together = allowed == nullptr ? rows_together(n) : 0;
    if (together != 0) {
        detail::parallel_for(ceil_div(n, together), [&](std::size_t b) {
            const std::size_t row0 = b * together;
            const std::size_t rows = std::min(together, n - row0);
            const float* block = queries.data() + row0 * dim_;
            std::vector<detail::ProbeSelector> selectors(rows, detail::ProbeSelector(nprobe_));
            for (std::size_t p = 0; p < rows; p += block_rows) {
                const std::size_t count = std::min(block_rows, rows - p);
                const std::span<detail::ProbeSelector> part(selectors.data() + p, count);
                if (bounded) {
                    choose_lists_bounded(block + p * dim_, count, norms.data(), *test, part);
                } else {
                    choose_lists(block + p * dim_, count, part);
                }
            }
            answer_together(block, rows, k, selectors, results.data() + row0);
        });
        return results;
    }
    detail::parallel_for(ceil_div(n, block_rows), [&](std::size_t b) {
        const std::size_t row0 = b * block_rows;
        const std::size_t rows = std::min(block_rows, n - row0);
        const float* block = queries.data() + row0 * dim_;
        std::vector<detail::ProbeSelector> selectors(rows, detail::ProbeSelector(nprobe_));
        if (bounded) {
            choose_lists_bounded(block, rows, norms.data(), *test, selectors);
        } else {
            choose_lists(block, rows, selectors);
        }
        for (std::size_t r = 0; r < rows; ++r)
            results[row0 + r] = answer(block + r * dim_, k, selectors[r], allowed);
    });
    return results;
}

std::vector<Neighbor> IVFIndex::query_unlocked(std::span<const float> vec, std::size_t k,
                                               const detail::RowSet* allowed) const {
    if (vec.size() < dim_)
        throw std::invalid_argument("query dimension does not match index dimension");
    if (!query_ready(k)) return {};
    std::vector<detail::ProbeSelector> selectors(1, detail::ProbeSelector(nprobe_));
    choose_lists(vec.data(), 1, selectors);
    return answer(vec.data(), k, selectors[0], allowed);
}

bool IVFIndex::query_ready(std::size_t k) const {
    if (!trained_) throw std::logic_error(kNotTrained);
    if (k == 0) return false;
    if (k > std::numeric_limits<std::size_t>::max() / 2) throw std::length_error("vector::reserve");
    return true;
}

void IVFIndex::choose_lists(const float* queries, std::size_t rows,
                            std::span<detail::ProbeSelector> selectors) const {
    const std::size_t row_bytes = std::max<std::size_t>(dim_, 1) * sizeof(float);
    const std::size_t block = std::clamp(kCentroidBlockBytes / row_bytes, std::size_t{8}, nlist_);
    std::vector<float> distances(block);
    for (std::size_t c0 = 0; c0 < nlist_; c0 += block) {
        const std::size_t count = std::min(block, nlist_ - c0);
        for (std::size_t r = 0; r < rows; ++r) {
            l2_distances_avx2(centroids_.data() + c0 * dim_, count, queries + r * dim_, dim_,
                              distances.data());
            for (std::size_t j = 0; j < count; ++j) selectors[r].offer(distances[j], c0 + j);
        }
    }
}

// The probes of choose_lists, found with less arithmetic. The first nprobe centroids fill every
// selector; after that a (row, centroid) pair is offered only when the bound cannot prove that its
// distance is not below the farthest probe held, and then with the kernel's own distance. A
// skipped offer would have been refused, and a refusal leaves a selector as it was, so every
// selector ends as in choose_lists.
void IVFIndex::choose_lists_bounded(const float* queries, std::size_t rows, const float* norms,
                                    const detail::L2SkipTest& test,
                                    std::span<detail::ProbeSelector> selectors) const {
    assert(rows <= kPanel && nprobe_ < nlist_);
    std::vector<float> packed(kPanel * dim_, 0.0f);  // rows missing from the panel are zeros
    float q_norms[kPanel] = {};
    float limits[kPanel] = {};
    for (std::size_t r = 0; r < rows; ++r) {
        const float* q = queries + r * dim_;
        for (std::size_t t = 0; t < dim_; ++t) packed[t * kPanel + r] = q[t];
        q_norms[r] = detail::squared_norm(q, dim_);
    }
    const float* centroids = centroids_.data();
    for (std::size_t c = 0; c < nprobe_; ++c)
        for (std::size_t r = 0; r < rows; ++r)
            selectors[r].offer(l2_distance_avx2(centroids + c * dim_, queries + r * dim_, dim_), c);
    for (std::size_t r = 0; r < rows; ++r) limits[r] = test.limit(selectors[r].worst());

    const unsigned valid = (1u << rows) - 1u;
    unsigned skips[kGroup];
    for (std::size_t group = nprobe_; group < nlist_; group += kGroup) {
        const std::size_t nv = std::min(kGroup, nlist_ - group);
        detail::panel_skips(packed.data(), centroids + group * dim_, nv, dim_, q_norms,
                            norms + group, limits, test.slope(), skips);
        for (std::size_t j = 0; j < nv; ++j) {
            const std::size_t c = group + j;
            for (unsigned keep = valid & ~skips[j]; keep != 0; keep &= keep - 1) {
                const auto r = static_cast<std::size_t>(__builtin_ctz(keep));
                const float d = l2_distance_avx2(centroids + c * dim_, queries + r * dim_, dim_);
                if (selectors[r].offer(d, c)) limits[r] = test.limit(selectors[r].worst());
            }
        }
    }
}

std::vector<Neighbor> IVFIndex::answer(const float* q, std::size_t k,
                                       detail::ProbeSelector& selector,
                                       const detail::RowSet* allowed) const {
    detail::CandidatePool pool(k, std::size_t{count_} + 1);
    detail::ScanBuffers buffers;
    if (pq_) {
        const std::size_t m = pq_->num_subspaces();
        buffers.residual.resize(dim_);
        if (pq_distance_ == PQDistance::ADC) buffers.table.resize(m * pq_->centroids_per_subspace());
        buffers.rows.resize(m);
    }
    const auto probes = selector.take_farthest_first();
    if (!pq_ || pq_distance_ != PQDistance::ADC) {
        for (const auto& [distance, c] : probes) scan_list(c, q, buffers, pool, allowed);
        return pool.take_sorted();
    }
    // With ADC, the lookup tables of a few lists at a time are computed together, which reads
    // the codebook once for all of them; the lists are still scanned one by one, in order.
    constexpr std::size_t kGroup = detail::kMaxTablePoints;
    const std::size_t table_size = pq_->num_subspaces() * pq_->centroids_per_subspace();
    buffers.residual.resize(kGroup * dim_);
    buffers.table.resize(kGroup * table_size);
    for (std::size_t g0 = 0; g0 < probes.size(); g0 += kGroup) {
        const float* residuals[kGroup];
        float* tables[kGroup];
        std::size_t clusters[kGroup];
        std::size_t count = 0;
        for (std::size_t g = g0; g < std::min(g0 + kGroup, probes.size()); ++g) {
            const std::size_t c = probes[g].second;
            const auto found = lists_.find(static_cast<std::uint16_t>(c));
            if (found == lists_.end() || found->second.ids.empty()) continue;  // nothing to score
            float* residual = buffers.residual.data() + count * dim_;
            const float* centroid = centroids_.data() + c * dim_;
            for (std::size_t j = 0; j < dim_; ++j) residual[j] = q[j] - centroid[j];
            residuals[count] = residual;
            tables[count] = buffers.table.data() + count * table_size;
            clusters[count++] = c;
        }
        pq_->compute_adc_tables_unlocked(residuals, count, tables);
        for (std::size_t i = 0; i < count; ++i) {
            buffers.ready_table = tables[i];
            scan_list(clusters[i], q, buffers, pool, allowed);
        }
    }
    buffers.ready_table = nullptr;
    return pool.take_sorted();
}

void IVFIndex::scan_list(std::size_t c, const float* q, detail::ScanBuffers& buffers,
                         detail::CandidatePool& pool, const detail::RowSet* allowed) const {
    const auto found = lists_.find(static_cast<std::uint16_t>(c));
    if (found == lists_.end()) return;  // a cluster that never received a vector
    const InvertedList& list = found->second;
    const std::size_t len = list.ids.size();
    float scores[kScanChunk];
    // Entries go to the pool with their ids, in list order; those the filter leaves out are
    // passed over before they reach it, so the pool sees what it would see on an index that
    // never held them. Of a chunk whose entries are mostly left out, the allowed ones are scored
    // alone (score(entry, out), the kernel for one entry, gives the same score bit for bit).
    std::size_t picked[kScanChunk];
    const auto scan = [&](std::size_t first, std::size_t count, auto&& score_chunk,
                          auto&& score_one) {
        if (allowed != nullptr) {
            std::size_t np = 0;
            for (std::size_t i = 0; i < count; ++i)
                if (allowed->contains(list.ids[first + i])) picked[np++] = i;
            if (np * kSparseChunk < count) {
                for (std::size_t p = 0; p < np; ++p) {
                    const std::size_t at = first + picked[p];
                    float one = 0.0f;
                    score_one(at, &one);
                    pool.consider(one, ids_.id(list.ids[at]));
                }
                return;
            }
        }
        score_chunk(first, count);
        offer(list, first, count, scores, pool, allowed);
    };

    if (!pq_) {
        for (std::size_t first = 0; first < len; first += kScanChunk) {
            const std::size_t count = std::min(kScanChunk, len - first);
            scan(
                first, count,
                [&](std::size_t from, std::size_t n) {
                    l2_distances_streamed_avx2(list.vectors.data() + from * dim_, n, q, dim_,
                                               scores);
                },
                [&](std::size_t at, float* out) {
                    l2_distances_avx2(list.vectors.data() + at * dim_, 1, q, dim_, out);
                });
        }
        return;
    }

    const std::size_t m = pq_->num_subspaces();
    const std::size_t ksub = pq_->centroids_per_subspace();
    const float* centroid = centroids_.data() + c * dim_;
    if (pq_distance_ == PQDistance::ADC && buffers.ready_table != nullptr) {
        for (std::size_t sub = 0; sub < m; ++sub)
            buffers.rows[sub] = buffers.ready_table + sub * ksub;
    } else if (pq_distance_ == PQDistance::ADC) {
        for (std::size_t j = 0; j < dim_; ++j) buffers.residual[j] = q[j] - centroid[j];
        pq_->compute_adc_table_unlocked(buffers.residual, buffers.table);
        for (std::size_t sub = 0; sub < m; ++sub)
            buffers.rows[sub] = buffers.table.data() + sub * ksub;
    } else {
        for (std::size_t j = 0; j < dim_; ++j) buffers.residual[j] = q[j] - centroid[j];
        // The sum distance_sdc forms, read straight from the table: both codes come from
        // encode, so every byte is below ksub and the range checks can be skipped.
        const std::vector<std::uint8_t> query_code = pq_->encode_unlocked(buffers.residual);
        const float* sdc = pq_->sdc_table().data();
        for (std::size_t sub = 0; sub < m; ++sub)
            buffers.rows[sub] = sdc + (sub * ksub + query_code[sub]) * ksub;
    }
    for (std::size_t first = 0; first < len; first += kScanChunk) {
        const std::size_t count = std::min(kScanChunk, len - first);
        scan(
            first, count,
            [&](std::size_t from, std::size_t n) {
                lookup_sums(buffers.rows.data(), m, list.codes.data() + from * m, n, scores);
            },
            [&](std::size_t at, float* out) {
                lookup_sums(buffers.rows.data(), m, list.codes.data() + at * m, 1, out);
            });
    }
}

void IVFIndex::offer(const InvertedList& list, std::size_t first, std::size_t count,
                     const float* scores, detail::CandidatePool& pool,
                     const detail::RowSet* allowed) const {
    // Most scores are refused by the pool's threshold, and a refusal changes nothing: only the
    // scores below it when the call began are offered, the others are passed over.
    std::uint16_t entries[kScanChunk];
    for (std::size_t from = 0; from < count; from += kScanChunk) {
        const std::size_t n = std::min(kScanChunk, count - from);
        const std::size_t below =
            detail::positions_below(scores + from, n, pool.threshold(), entries);
        for (std::size_t p = 0; p < below; ++p) {
            const std::size_t i = from + entries[p];
            const std::uint32_t row = list.ids[first + i];
            if (allowed == nullptr || allowed->contains(row))
                pool.consider(scores[i], ids_.id(row));
        }
    }
}

std::size_t IVFIndex::rows_together(std::size_t n) const {
    if (pq_ || dim_ == 0 || count_ == 0) return 0;
    // The scores of one row: its probed lists hold about nprobe / nlist of the vectors. This only
    // sizes the blocks handed to the threads; answer_together bounds its buffer by the real
    // lengths of the lists each row probes.
    const double per_row =
        std::max(1.0, static_cast<double>(nprobe_) * static_cast<double>(count_) /
                          static_cast<double>(nlist_));
    std::size_t rows = static_cast<std::size_t>(static_cast<double>(kTogetherScoreBytes) /
                                                (per_row * sizeof(float)));
    rows = std::min(rows, ceil_div(n, num_threads()));
    return rows - rows % kPanel;
}

// The rows are taken in groups of consecutive rows whose scores, counted from the real lengths
// of the lists each row probes, fit in kTogetherScoreBytes together. Within a group each probed
// list is read from memory once for all the rows that probe it, a piece small enough for the
// first-level cache at a time, and scored against every one of those rows into that row's own
// part of the buffer. Then each row offers its scores to its pool list by list in its own
// scanning order, exactly the offers scan_list makes for it, so the answers are those of query()
// whatever the grouping. A row whose lists alone hold more scores than the bound is scanned on
// its own by scan_list, as query() scans it, with no buffer.
void IVFIndex::answer_together(const float* queries, std::size_t rows, std::size_t k,
                               std::span<detail::ProbeSelector> selectors,
                               std::vector<Neighbor>* results) const {
    struct Slot {
        std::uint32_t row;
        std::uint16_t cluster;
        const InvertedList* list;
        std::size_t offset;  // of its scores from the first score of its row
    };
    std::vector<Slot> slots;
    slots.reserve(rows * nprobe_);
    // Row r's slots are [row_slots[r], row_slots[r + 1]); its scores number row_scores[r].
    std::vector<std::size_t> row_slots(rows + 1, 0);
    std::vector<std::size_t> row_scores(rows, 0);
    for (std::size_t r = 0; r < rows; ++r) {
        for (const auto& [distance, c] : selectors[r].take_farthest_first()) {
            const auto found = lists_.find(c);
            if (found == lists_.end() || found->second.ids.empty()) continue;
            slots.push_back(Slot{static_cast<std::uint32_t>(r), c, &found->second, row_scores[r]});
            row_scores[r] += found->second.ids.size();
        }
        row_slots[r + 1] = slots.size();
    }

    // Group g holds rows [group_rows[g], group_rows[g + 1]); a row over the bound is a group of
    // its own.
    constexpr std::size_t budget = kTogetherScoreBytes / sizeof(float);
    std::vector<std::size_t> group_rows{0};
    std::size_t largest = 0;
    for (std::size_t r0 = 0; r0 < rows;) {
        std::size_t r1 = r0, sum = 0;
        while (r1 < rows && row_scores[r1] <= budget - sum) sum += row_scores[r1++];
        if (r1 == r0) {
            ++r1;  // a row over the bound
        } else {
            largest = std::max(largest, sum);
        }
        group_rows.push_back(r1);
        r0 = r1;
    }
    note_together_scores(largest * sizeof(float));
    const std::unique_ptr<float[]> scores(new float[std::max<std::size_t>(largest, 1)]);

    std::vector<std::size_t> row_first(rows, 0);  // of its scores in the buffer of its group
    std::vector<std::uint32_t> by_list;
    const std::size_t piece =
        std::max<std::size_t>(1, kTogetherPieceBytes / (dim_ * sizeof(float)));
    for (std::size_t g = 0; g + 1 < group_rows.size(); ++g) {
        const std::size_t r0 = group_rows[g], r1 = group_rows[g + 1];
        if (row_scores[r0] > budget) {  // a row over the bound
            detail::CandidatePool pool(k, std::size_t{count_} + 1);
            detail::ScanBuffers buffers;
            for (std::size_t s = row_slots[r0]; s < row_slots[r1]; ++s)
                scan_list(slots[s].cluster, queries + r0 * dim_, buffers, pool, nullptr);
            results[r0] = pool.take_sorted();
            continue;
        }
        for (std::size_t r = r0, at = 0; r < r1; at += row_scores[r++]) row_first[r] = at;
        const auto scores_of = [&](const Slot& slot) {
            return scores.get() + row_first[slot.row] + slot.offset;
        };

        by_list.resize(row_slots[r1] - row_slots[r0]);
        std::iota(by_list.begin(), by_list.end(), static_cast<std::uint32_t>(row_slots[r0]));
        std::stable_sort(by_list.begin(), by_list.end(), [&](std::uint32_t a, std::uint32_t b) {
            return slots[a].cluster < slots[b].cluster;
        });
        for (std::size_t s0 = 0; s0 < by_list.size();) {
            const InvertedList& list = *slots[by_list[s0]].list;
            std::size_t s1 = s0 + 1;
            while (s1 < by_list.size() && slots[by_list[s1]].list == &list) ++s1;
            const std::size_t len = list.ids.size();
            if (s1 - s0 == 1) {  // a list only one row probes: streamed, as scan_list reads it
                const Slot& slot = slots[by_list[s0]];
                l2_distances_streamed_avx2(list.vectors.data(), len, queries + slot.row * dim_,
                                           dim_, scores_of(slot));
                s0 = s1;
                continue;
            }
            for (std::size_t first = 0; first < len; first += piece) {
                const std::size_t count = std::min(piece, len - first);
                const float* vectors = list.vectors.data() + first * dim_;
                for (std::size_t s = s0; s < s1; ++s) {
                    const Slot& slot = slots[by_list[s]];
                    l2_distances_avx2(vectors, count, queries + slot.row * dim_, dim_,
                                      scores_of(slot) + first);
                }
            }
            s0 = s1;
        }

        for (std::size_t r = r0; r < r1; ++r) {
            detail::CandidatePool pool(k, std::size_t{count_} + 1);
            for (std::size_t s = row_slots[r]; s < row_slots[r + 1]; ++s) {
                const Slot& slot = slots[s];
                offer(*slot.list, 0, slot.list->ids.size(), scores_of(slot), pool, nullptr);
            }
            results[r] = pool.take_sorted();
        }
    }
}

namespace detail {

std::size_t take_together_scores_peak() {
    return together_scores_peak.exchange(0, std::memory_order_relaxed);
}

ProbeSelector::ProbeSelector(std::size_t nprobe) : nprobe_(nprobe) {}

bool ProbeSelector::offer(float distance, std::size_t cluster) {
    const Probe probe(distance, static_cast<std::uint16_t>(cluster));
    if (heap_.size() < nprobe_) {
        heap_.push_back(probe);
        std::push_heap(heap_.begin(), heap_.end(), probe_less);
        return true;
    }
    if (probe_less(probe, heap_.front())) {
        std::pop_heap(heap_.begin(), heap_.end(), probe_less);
        heap_.back() = probe;
        std::push_heap(heap_.begin(), heap_.end(), probe_less);
        return true;
    }
    return false;
}

std::vector<ProbeSelector::Probe> ProbeSelector::take_farthest_first() {
    // Repeatedly taking the top of the heap leaves it in ascending order; the scan runs from the
    // back.
    std::sort_heap(heap_.begin(), heap_.end(), probe_less);
    std::reverse(heap_.begin(), heap_.end());
    return std::move(heap_);
}

CandidatePool::CandidatePool(std::size_t k, std::size_t room)
    : k_(k), threshold_(std::numeric_limits<float>::infinity()) {
    assert(k >= 1);
    if (k > std::numeric_limits<std::size_t>::max() / 2) throw std::length_error("vector::reserve");
    pool_.reserve(std::min(2 * k, room));
}

void CandidatePool::cut() {
    std::nth_element(pool_.begin(), pool_.begin() + (k_ - 1), pool_.end(), candidate_less);
    pool_.resize(k_);
    threshold_ = pool_[k_ - 1].first;
}

std::vector<Neighbor> CandidatePool::take_sorted() {
    if (pool_.size() > k_) {
        std::nth_element(pool_.begin(), pool_.begin() + (k_ - 1), pool_.end(), candidate_less);
        pool_.resize(k_);
    }
    std::sort(pool_.begin(), pool_.end(), candidate_less);
    std::vector<Neighbor> result;
    result.reserve(pool_.size());
    for (const auto& [score, id] : pool_) result.push_back(Neighbor{id, score});
    pool_.clear();
    return result;
}

}  // namespace detail
}  // namespace corvane
