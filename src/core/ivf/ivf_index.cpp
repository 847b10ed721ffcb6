// The inverted-file index: configuration, training, insertion, removal and look-up; the search
// is in ivf_search.cpp.
#include "corvane/ivf/ivf_index.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "corvane/common/parallel.h"
#include "corvane/kernels/distance.h"
#include "corvane/kernels/kernels.h"
#include "corvane/quantization/kmeans.h"

namespace corvane {
namespace {

// Rows are numbered in 32 bits from 0, so a full index ends at row 4294967294. The value
// 4294967295 is therefore never a row, and remove_ids uses it as its mark for removed ones.
constexpr std::size_t kMaxRows = std::numeric_limits<std::uint32_t>::max();
constexpr const char* kNotTrained = "train() has not be run yet";
constexpr const char* kTooMany = "IVFIndex cannot hold more than 4294967295 vectors";
constexpr const char* kSdcNeedsL2 =
    "SDC scoring needs the l2 metric: inner-product and cosine scores of a query against codes "
    "are only defined by ADC";
constexpr const char* kSdcNotFastScan =
    "SDC scoring is not available with fast_scan codes: they are scored by ADC through 8-bit "
    "tables; set pq_distance to ADC";
// Rows scaled to unit length, or assigned to their lists, per item of parallel_for.
constexpr std::size_t kRowBlock = 256;

// Rounds up, so a partial last block still gets its item: 600 rows in blocks of 256 give 3. b must
// not be 0, and a + b - 1 must fit in size_t.
std::size_t ceil_div(std::size_t a, std::size_t b) { return (a + b - 1) / b; }

std::vector<float> norms_of(const float* rows, std::size_t n, std::size_t dim) {
    std::vector<float> norms(n);
    for (std::size_t i = 0; i < n; ++i) norms[i] = norm_avx2(rows + i * dim, dim);
    return norms;
}

}  // namespace

IVFIndex::IVFIndex(std::size_t dim, std::size_t nlist, std::size_t nprobe, Metric metric)
    : dim_(dim), metric_(metric), nlist_(nlist), nprobe_(nprobe) {
    // An enum can hold a number that names no enumerator, for example after a cast from a file's
    // setting, so the value is checked before anything branches on it.
    if (!metric_from_number(static_cast<std::uint32_t>(metric)))
        throw std::invalid_argument("unknown Metric");
    // One unsigned comparison tests both ends: 99 - 100 wraps to a huge number and 65535 - 100 is
    // exactly 65435. The upper end keeps each cluster number within the 16-bit keys of lists_.
    if (nlist - 100 > 65435) throw std::invalid_argument("nlist must be in [100, 65535]");
    // A stored 0 would make every query scan nothing.
    if (nprobe == 0) throw std::invalid_argument("nprobe must be at least 1");
    // Dividing instead of multiplying keeps the test itself from overflowing; nlist is at least
    // 100 here, so it is no division by zero.
    if (dim > centroids_.max_size() / nlist) throw std::length_error("vector::reserve");
    centroids_.reserve(dim * nlist);
}

// Delegates with dimension 0, so that the settings are checked but no centroid memory is reserved,
// since the finished array is moved in below. The real dimension is set afterwards.
IVFIndex::IVFIndex(Parts parts) : IVFIndex(0, parts.nlist, parts.nprobe, parts.metric) {
    if (parts.pq_distance == PQDistance::SDC && metric_ != Metric::L2)
        throw std::invalid_argument(kSdcNeedsL2);
    if (parts.fast_scan) {
        if (!parts.codebook || parts.codebook->centroids_per_subspace() != 16)
            throw std::invalid_argument(
                "fast_scan codes need a codebook of 16 centroids per subspace");
        if (parts.pq_distance == PQDistance::SDC) throw std::invalid_argument(kSdcNotFastScan);
    }
    // Missing norms are accepted and computed at the end of this constructor. Norms that are
    // present must match the entries one to one, because they are looked up by an entry's place in
    // its list.
    if (metric_ == Metric::Cosine && !parts.codebook)
        for (const auto& [cluster, list] : parts.lists)
            if (!list.norms.empty() && list.norms.size() != list.ids.size())
                throw std::invalid_argument("an inverted list's norms must hold one per entry");
    fast_scan_ = parts.fast_scan;
    dim_ = parts.dim;
    count_ = static_cast<std::uint32_t>(parts.count);
    trained_ = parts.trained;
    pq_distance_ = parts.pq_distance;
    centroids_ = std::move(parts.centroids);
    for (auto& [cluster, list] : parts.lists) lists_.emplace(cluster, std::move(list));
    pq_ = std::move(parts.codebook);
    ids_ = std::move(parts.ids);
    // The centroids' norms are not among the parts, so they are derived again here. This needs
    // dim_ and centroids_ in place, and an untrained index has no centroids to read.
    if (metric_ == Metric::Cosine && trained_)
        centroid_norms_ = norms_of(centroids_.data(), nlist_, dim_);
    // Runs after the codebook is installed and fills in only what is absent; norms that came with
    // the parts are kept as they are.
    if (keeps_norms())
        for (auto& [cluster, list] : lists_)
            if (list.norms.empty()) list.norms = norms_of(list.vectors.data(), list.ids.size(), dim_);
}

// The returned View owns the shared lock, so its pointers into the lists stay good and writers
// wait for as long as it lives. Sorting by cluster number makes the order independent of how
// lists_ happens to iterate.
IVFIndex::View IVFIndex::view() const {
    std::shared_lock lock(mutex_);
    std::vector<std::pair<std::uint16_t, const InvertedList*>> lists;
    lists.reserve(lists_.size());
    for (const auto& [cluster, list] : lists_) lists.emplace_back(cluster, &list);
    std::sort(lists.begin(), lists.end());
    return {std::move(lock), dim_,       metric_,          nlist_,    nprobe_, count_,    trained_,
            pq_distance_,    centroids_, std::move(lists), pq_.get(), ids_,    fast_scan_};
}

// Moves the contents out under the exclusive lock and leaves an empty, untrained index of the same
// dimension, metric and nlist. The codebook goes too, so the old object has no PQ afterwards.
IVFIndex::Parts IVFIndex::release() {
    std::unique_lock lock(mutex_);
    Parts parts{dim_,   metric_,        nlist_,          nprobe_,
                count_, trained_,       pq_distance_,    std::move(centroids_),
                {},     std::move(pq_), std::move(ids_), fast_scan_};
    parts.lists.reserve(lists_.size());
    for (auto& [cluster, list] : lists_) parts.lists.emplace_back(cluster, std::move(list));
    // Moving from the lists leaves their keys behind, so the map is cleared as well. Resetting
    // trained_ makes later additions and queries throw instead of reading centroids that are gone.
    lists_.clear();
    centroids_.clear();
    centroid_norms_.clear();
    count_ = 0;
    trained_ = false;
    fast_scan_ = false;
    ids_ = detail::IdTable();
    return parts;
}

void IVFIndex::set_nprobe(std::size_t nprobe) {
    // nlist_ can be read before the lock because it is fixed at construction. The upper bound
    // applies to this setter only: the constructor accepts an nprobe above nlist.
    if (nprobe == 0 || nprobe > nlist_) throw std::invalid_argument("nprobe must be in [1, nlist]");
    std::unique_lock lock(mutex_);
    nprobe_ = nprobe;
}

std::size_t IVFIndex::nprobe() const {
    std::shared_lock lock(mutex_);
    return nprobe_;
}

void IVFIndex::set_pq_distance(PQDistance mode) {
    // The metric never changes after construction and needs no lock, whereas fast_scan_ can be
    // changed by enable_pq or release and is tested under it.
    if (mode == PQDistance::SDC && metric_ != Metric::L2) throw std::invalid_argument(kSdcNeedsL2);
    std::unique_lock lock(mutex_);
    if (mode == PQDistance::SDC && fast_scan_) throw std::invalid_argument(kSdcNotFastScan);
    pq_distance_ = mode;
}

PQDistance IVFIndex::pq_distance() const {
    std::shared_lock lock(mutex_);
    return pq_distance_;
}

bool IVFIndex::is_trained() const {
    std::shared_lock lock(mutex_);
    return trained_;
}

// May be repeated until training, the last call winning. The new codebook is kept aside until its
// checks have passed, so a refused call leaves the earlier configuration in force. It is still
// untrained here; train replaces it with a trained one of the same shape.
void IVFIndex::enable_pq(std::size_t num_subspaces, std::size_t centroids_per_subspace,
                         bool fast_scan) {
    std::unique_lock lock(mutex_);
    check_writable("enable_pq");
    if (count_ != 0 || trained_)
        throw std::logic_error("enable_pq must be called before train()/add()");
    auto codebook = std::make_unique<PQCodebook>(dim_, num_subspaces, centroids_per_subspace);
    if (fast_scan) {
        if (centroids_per_subspace != 16)
            throw std::invalid_argument(
                "fast_scan needs centroids_per_subspace 16 (4-bit codes), got " +
                std::to_string(centroids_per_subspace));
        if (pq_distance_ == PQDistance::SDC) throw std::invalid_argument(kSdcNotFastScan);
        // A 16-bit sum must hold num_subspaces table entries of at least 1.
        if (num_subspaces > 65535)
            throw std::invalid_argument("fast_scan needs num_subspaces at most 65535");
    }
    pq_ = std::move(codebook);
    fast_scan_ = fast_scan;
}

bool IVFIndex::fast_scan() const {
    std::shared_lock lock(mutex_);
    return fast_scan_;
}

// Takes no lock, so the caller must keep the index from changing while it uses the pointer. Null
// means either a cluster out of range or one without vectors. The range test has to precede the
// cast, which would turn 65539 into cluster 3.
const InvertedList* IVFIndex::list(std::size_t c) const {
    if (c >= nlist_) return nullptr;
    const auto it = lists_.find(static_cast<std::uint16_t>(c));
    return it == lists_.end() ? nullptr : &it->second;
}

void IVFIndex::train(std::span<const float> data, std::size_t n, std::size_t max_iters,
                     std::optional<std::uint32_t> seed) {
    std::unique_lock lock(mutex_);
    check_writable("train");
    if (!detail::holds_rows(data, n, dim_))
        throw std::invalid_argument("training set holds fewer than n rows of dim() floats");
    // Tested before trained_, since an index with vectors is trained as well and would otherwise
    // get the less telling message.
    if (count_ != 0) throw std::logic_error("train() cannot be called after add()");
    if (trained_) throw std::logic_error("train() has already been called");
    if (n < nlist_) throw std::invalid_argument("training set must have at least nlist vectors");
    // The codebook would refuse the sample only after the coarse clustering; say so up front.
    if (pq_ && n < pq_->centroids_per_subspace())
        throw std::invalid_argument(
            "training set must have at least centroids_per_subspace_ vectors");
    // Checked before the clustering, where a single NaN or infinity would spread into the mean of
    // its whole cluster.
    detail::require_finite_points(data.data(), n, dim_, dim_);

    // Everything is built aside and installed at the end, so a failure changes nothing. Under
    // cosine the clustering is spherical, on the sample scaled to unit length; under inner
    // product it is the one of L2 (see the class comment).
    const float* sample = data.data();
    // Declared outside the branch because sample points into it until the residuals are computed.
    std::vector<float> unit;
    if (metric_ == Metric::Cosine) {
        unit.resize(n * dim_);
        // Blocks write separate rows of unit, so the workers need no lock. With 600 rows the third
        // block covers rows 512 to 599, cut short by the min.
        detail::parallel_for(ceil_div(n, kRowBlock), [&](std::size_t b) {
            for (std::size_t i = b * kRowBlock; i < std::min(n, (b + 1) * kRowBlock); ++i)
                detail::unit_vector(sample + i * dim_, dim_, unit.data() + i * dim_);
        });
        sample = unit.data();
    }
    const auto placement =
        metric_ == Metric::Cosine ? detail::Centroids::UnitMean : detail::Centroids::Mean;
    detail::KMeansResult coarse =
        detail::kmeans(sample, n, dim_, dim_, nlist_, max_iters, seed, placement);
    std::vector<float> centroid_norms;
    if (metric_ == Metric::Cosine) centroid_norms = norms_of(coarse.centroids.data(), nlist_, dim_);

    // A fresh codebook is trained instead of pq_ itself: if its training throws, pq_ is still
    // untrained and train can be called again.
    std::unique_ptr<PQCodebook> codebook;
    if (pq_) {
        // The residuals of the (unit, under cosine) sample rows to their clusters' centroids.
        std::vector<float> residuals(n * dim_);
        // The same residual that residual_of forms for added vectors. The two must agree, or the
        // codebook would be trained on other data than it later encodes.
        for (std::size_t i = 0; i < n; ++i) {
            const float* row = sample + i * dim_;
            const float* centroid = coarse.centroids.data() + coarse.labels[i] * dim_;
            float* out = residuals.data() + i * dim_;
            for (std::size_t j = 0; j < dim_; ++j) out[j] = row[j] - centroid[j];
        }
        // The codebook's seed follows from the caller's but differs from it, so a seeded call
        // fixes both clusterings. Without a seed both stay unseeded.
        std::optional<std::uint32_t> pq_seed;
        if (seed) pq_seed = static_cast<std::uint32_t>(*seed + 1u);  // 4294967295 wraps to 0
        codebook =
            std::make_unique<PQCodebook>(dim_, pq_->num_subspaces(), pq_->centroids_per_subspace());
        codebook->train(residuals, n, max_iters, pq_seed);
    }

    // From here on there are only moves and an assignment, none of which can throw, so the index
    // becomes trained as a whole.
    centroids_ = std::move(coarse.centroids);
    centroid_norms_ = std::move(centroid_norms);
    if (codebook) pq_ = std::move(codebook);
    trained_ = true;
}

// Works in two stages: everything that can fail comes first (checks, encoding, reserving), then
// the appends. A longer vec is accepted, and only its first dim_ floats are used.
void IVFIndex::add(std::span<const float> vec) {
    std::unique_lock lock(mutex_);
    check_writable("add");
    if (vec.size() < dim_)
        throw std::invalid_argument("vector dimension does not match index dimension");
    if (!trained_) throw std::logic_error(kNotTrained);
    if (count_ == kMaxRows) throw std::length_error(kTooMany);
    ids_.check_positions_add();
    // The id table's room is claimed now so that append_positions, after the list has already
    // grown, has nothing left to allocate.
    ids_.reserve(count_, 1, false);

    const std::size_t c = list_of(vec.data());
    std::vector<std::uint8_t> code;
    if (pq_) {
        std::vector<float> residual(dim_);
        residual_of(vec.data(), c, residual.data());
        code = pq_->encode_unlocked(residual);
    }

    const auto key = static_cast<std::uint16_t>(c);
    // Remembers whether this call makes the list, so that a failed reservation removes only a new,
    // empty list and never one that holds vectors.
    const bool created = !lists_.contains(key);
    InvertedList& list = lists_[key];
    try {
        detail::reserve_more(list.ids.edit(), 1);
        if (pq_) {
            const std::size_t held = list.ids.size();
            // The growth is the difference of two total sizes because the layout decides how many
            // bytes a number of entries takes, which need not be a fixed amount per entry.
            detail::reserve_more(list.codes.edit(),
                                 code_layout().bytes(held + 1) - code_layout().bytes(held));
        } else {
            detail::reserve_more(list.vectors.edit(), dim_);
        }
        if (keeps_norms()) detail::reserve_more(list.norms.edit(), 1);
    } catch (...) {
        if (created) lists_.erase(key);
        throw;
    }
    // Room is reserved (and the list owns its arrays): nothing below can throw.
    if (pq_) code_layout().append(list.codes.edit(), list.ids.size(), code.data(), 1);
    // Must follow the code's append, which takes list.ids.size() as the number of entries held
    // before this one.
    list.ids.edit().push_back(count_);
    if (!pq_) {
        std::vector<float>& vectors = list.vectors.edit();
        vectors.insert(vectors.end(), vec.begin(), vec.begin() + dim_);
    }
    if (keeps_norms()) list.norms.edit().push_back(norm_avx2(vec.data(), dim_));
    ids_.append_positions(count_, 1);
    ++count_;
}

// Takes no lock; both callers hold the exclusive one. Subtracting from the limit avoids overflow
// in count_ + n: with 4294967290 vectors held, at most 5 more rows pass.
void IVFIndex::check_batch_add(std::span<const float> data, std::size_t n) const {
    if (!trained_) throw std::logic_error(kNotTrained);
    if (n > kMaxRows - count_) throw std::length_error(kTooMany);
    if (!detail::holds_rows(data, n, dim_))
        throw std::invalid_argument("batch holds fewer than n rows of dim() floats");
}

void IVFIndex::add_batch(std::span<const float> data, std::size_t n) {
    std::unique_lock lock(mutex_);
    check_writable("add");
    check_batch_add(data, n);
    ids_.check_positions_add();
    // The empty span tells insert_rows that the rows are known by their positions.
    insert_rows(data, n, {});
}

void IVFIndex::add_with_ids(std::span<const float> data, std::size_t n,
                            std::span<const std::int64_t> ids) {
    std::unique_lock lock(mutex_);
    check_writable("add_with_ids");
    check_batch_add(data, n);
    if (ids.size() != n) throw std::invalid_argument("ids must hold one id per row");
    // The ids are checked before insert_rows changes anything, so a refused id leaves the index as
    // it was.
    ids_.check_new_ids(ids, count_);
    insert_rows(data, n, ids);
}

// Callers hold the exclusive lock and have made the checks. Rows are assigned and encoded in
// parallel, room is reserved, and then one thread appends, which keeps input order within each
// list.
void IVFIndex::insert_rows(std::span<const float> data, std::size_t n,
                           std::span<const std::int64_t> ids) {
    // After this return an empty ids span can only mean positions, since add_with_ids requires
    // exactly n ids.
    if (n == 0) return;
    ids_.reserve(count_, n, !ids.empty());

    std::vector<std::uint32_t> assignments(n, 0);
    lists_of(data.data(), n, assignments.data());

    const std::size_t m = pq_ ? pq_->num_subspaces() : 0;
    std::vector<std::uint8_t> codes;
    if (pq_) {
        // Guards the product n * m below against overflow; the test on m keeps the division
        // defined.
        if (m != 0 && n > codes.max_size() / m)
            throw std::length_error("cannot create std::vector larger than max_size()");
        codes.assign(n * m, 0);
        // Each row writes only its own m bytes of codes, starting at i * m, so the workers share
        // no output.
        detail::parallel_for(n, [&](std::size_t i) {
            std::vector<float> residual(dim_);
            residual_of(data.data() + i * dim_, assignments[i], residual.data());
            const std::vector<std::uint8_t> code = pq_->encode_unlocked(residual);
            std::copy(code.begin(), code.end(), codes.begin() + i * m);
        });
    }

    // Reserve every list's room first (creating lists as needed), so that the appends below
    // cannot fail half way: on an allocation failure the lists created here are removed again.
    std::vector<std::size_t> per_list(nlist_, 0);
    for (std::uint32_t c : assignments) ++per_list[c];
    std::vector<std::uint16_t> created;
    // Reserved in full so that push_back cannot throw between creating a list and recording it,
    // which would leave an empty list that the handler does not know about.
    created.reserve(nlist_);
    try {
        for (std::size_t c = 0; c < nlist_; ++c) {
            // A cluster that receives nothing must not get a list, because an absent list is how
            // an empty one is represented.
            if (per_list[c] == 0) continue;
            const auto key = static_cast<std::uint16_t>(c);
            if (!lists_.contains(key)) {
                lists_.emplace(key, InvertedList{});
                created.push_back(key);
            }
            InvertedList& list = lists_.at(key);
            detail::reserve_more(list.ids.edit(), per_list[c]);
            if (pq_) {
                const std::size_t held = list.ids.size();
                detail::reserve_more(list.codes.edit(), code_layout().bytes(held + per_list[c]) -
                                                            code_layout().bytes(held));
            } else {
                detail::reserve_more(list.vectors.edit(), per_list[c] * dim_);
            }
            if (keeps_norms()) detail::reserve_more(list.norms.edit(), per_list[c]);
        }
    } catch (...) {
        for (std::uint16_t key : created) lists_.erase(key);
        throw;
    }

    for (std::size_t i = 0; i < n; ++i) {
        InvertedList& list = lists_.find(static_cast<std::uint16_t>(assignments[i]))->second;
        if (pq_) code_layout().append(list.codes.edit(), list.ids.size(), codes.data() + i * m, 1);
        // count_ stays unchanged during the loop, so row numbers follow from it: with 10 rows
        // held, a batch of 3 gets rows 10, 11 and 12, and count_ becomes 13 at the end.
        list.ids.edit().push_back(count_ + static_cast<std::uint32_t>(i));
        if (!pq_) {
            const float* row = data.data() + i * dim_;
            std::vector<float>& vectors = list.vectors.edit();
            vectors.insert(vectors.end(), row, row + dim_);
            if (keeps_norms()) list.norms.edit().push_back(norm_avx2(row, dim_));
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
    check_writable("remove_ids");
    const std::vector<std::size_t> erased = ids_.rows_of(ids, count_);
    if (erased.empty()) return 0;
    // Every allocation first: the row numbers after the removal (kGone for a removed row) and
    // the table of ids.
    constexpr std::uint32_t kGone = std::numeric_limits<std::uint32_t>::max();
    std::vector<std::uint32_t> renumbered(count_);
    ids_.materialise(count_);
    std::uint32_t next = 0;
    std::size_t e = 0;
    // One pass suffices because erased is walked in ascending order alongside the rows. With 5
    // rows and erased holding 1 and 3, renumbered becomes 0, kGone, 1, kGone, 2.
    for (std::size_t row = 0; row < count_; ++row) {
        if (e < erased.size() && erased[e] == row) {
            renumbered[row] = kGone;
            ++e;
        } else {
            renumbered[row] = next++;
        }
    }

    // Every list takes memory of its own before any changes, so that the compaction cannot
    // fail half way.
    for (auto& [cluster, list] : lists_) {
        list.ids.edit();
        list.codes.edit();
        list.vectors.edit();
        list.norms.edit();
    }

    // Taken once for the whole removal and left empty without PQ, where the lists hold plain
    // vectors instead of codes.
    const std::optional<detail::CodeLayout> layout =
        pq_ ? std::optional(code_layout()) : std::nullopt;
    for (auto it = lists_.begin(); it != lists_.end();) {
        InvertedList& list = it->second;
        std::vector<std::uint32_t>& rows = list.ids.edit();
        std::vector<std::uint8_t>& codes = list.codes.edit();
        std::vector<float>& vectors = list.vectors.edit();
        std::vector<float>& norms = list.norms.edit();
        // The next free place in the list. It never passes i, so moving an entry down overwrites
        // only one that was already moved or dropped.
        std::size_t out = 0;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const std::uint32_t row = renumbered[rows[i]];
            if (row == kGone) continue;
            rows[out] = row;
            if (layout) {
                layout->move(codes.data(), i, out);
            } else {
                std::copy_n(vectors.begin() + static_cast<std::ptrdiff_t>(i * dim_), dim_,
                            vectors.begin() + static_cast<std::ptrdiff_t>(out * dim_));
            }
            if (!norms.empty()) norms[out] = norms[i];
            ++out;
        }
        if (out == 0) {  // an empty list is no list, as for a cluster that never had one
            it = lists_.erase(it);
            continue;
        }
        rows.resize(out);
        if (layout) layout->truncate(codes, out);
        // Arrays the index does not use in its present mode are cut to zero, and the others to
        // exactly one entry per remaining row.
        vectors.resize(pq_ ? 0 : out * dim_);
        norms.resize(keeps_norms() ? out : 0);
        // Hand the memory back once most of it is free (shrink_to_fit keeps it if that fails).
        if (rows.size() < rows.capacity() / 2) {
            rows.shrink_to_fit();
            codes.shrink_to_fit();
            vectors.shrink_to_fit();
            norms.shrink_to_fit();
        }
        ++it;
    }
    // The table needs the count from before the removal, so count_ is lowered only afterwards.
    ids_.erase_rows(erased, count_);
    count_ -= static_cast<std::uint32_t>(erased.size());
    return erased.size();
}

// Rows do not know their list, so the lists are searched once for every requested row.
std::vector<float> IVFIndex::reconstruct(std::span<const std::int64_t> ids) const {
    std::shared_lock lock(mutex_);
    // Bounds the size of the result before the multiplication; dimension 0 is let through because
    // it would divide by zero and needs no memory.
    if (dim_ != 0 && ids.size() > centroids_.max_size() / dim_)
        throw std::length_error("cannot create std::vector larger than max_size()");
    std::vector<std::pair<std::size_t, std::size_t>> wanted(ids.size());  // (row, output row)
    // Each id is paired with its place in the request, so the output keeps the caller's order and
    // a repeated id is answered each time. Requests for rows 7, 2, 7 sort to (2,1), (7,0), (7,2).
    for (std::size_t i = 0; i < ids.size(); ++i) wanted[i] = {ids_.at(ids[i], count_), i};
    std::sort(wanted.begin(), wanted.end());
    std::vector<float> out(ids.size() * dim_);
    if (wanted.empty()) return out;
    // A cheap membership test for each stored entry, so that the binary search runs only for rows
    // that were asked for.
    detail::RowSet requested(count_);
    for (const auto& w : wanted) requested.insert(w.first);

    const std::size_t m = pq_ ? pq_->num_subspaces() : 0;
    const std::size_t ksub = pq_ ? pq_->centroids_per_subspace() : 0;
    const std::size_t dsub = m != 0 ? dim_ / m : 0;
    const std::optional<detail::CodeLayout> layout =
        pq_ ? std::optional(code_layout()) : std::nullopt;
    std::vector<std::uint8_t> code(m);
    for (const auto& [c, list] : lists_) {
        const float* centroid = centroids_.data() + std::size_t{c} * dim_;
        for (std::size_t i = 0; i < list.ids.size(); ++i) {
            const std::size_t row = list.ids[i];
            if (!requested.contains(row)) continue;
            // Place 0 is the smallest possible second member, so this finds the first request for
            // the row, and the loop then serves its duplicates. In the example above, row 7 fills
            // output rows 0 and 2.
            auto hit = std::lower_bound(wanted.begin(), wanted.end(),
                                        std::pair<std::size_t, std::size_t>(row, 0));
            for (; hit != wanted.end() && hit->first == row; ++hit) {
                float* dst = out.data() + hit->second * dim_;
                if (!pq_) {
                    std::copy_n(list.vectors.data() + i * dim_, dim_, dst);
                    continue;
                }
                // The centroid plus the codebook's approximation of the residual.
                layout->decode(list.codes.data(), i, code.data());
                for (std::size_t sub = 0; sub < m; ++sub) {
                    // Centroids are stored subspace by subspace, ksub of them each with dsub
                    // floats. With ksub 16 and dsub 4, code 5 in subspace 2 starts at (2 * 16 + 5)
                    // * 4 = 148. Under cosine the sum approximates the unit vector, so the
                    // original length does not come back, whereas without PQ the stored vector
                    // does.
                    const float* part = pq_->centroids().data() + (sub * ksub + code[sub]) * dsub;
                    for (std::size_t t = 0; t < dsub; ++t)
                        dst[sub * dsub + t] = centroid[sub * dsub + t] + part[t];
                }
            }
        }
    }
    return out;
}

// Under L2 and inner product a vector joins its nearest centroid's list (through the matrix
// product for a batch); under cosine the list of its smallest cosine distance, the coarse step's
// own ranking, so that a vector queried by itself probes its own list first.
std::size_t IVFIndex::list_of(const float* x) const {
    if (metric_ != Metric::Cosine)
        return detail::nearest_centroid(x, centroids_.data(), nlist_, dim_);
    // A selector of size 1 turns the ranking of lists into a choice of the single best one, whose
    // id is the cluster number.
    std::vector<detail::TopK> selector(1, detail::TopK(1));
    choose_lists(x, 1, selector);
    return selector[0].take_sorted()[0].id;
}

// Must choose by the same rule as list_of, since batches and single additions fill the same lists.
void IVFIndex::lists_of(const float* data, std::size_t n, std::uint32_t* labels) const {
    if (metric_ != Metric::Cosine) {
        detail::assign_nearest(data, n, dim_, centroids_.data(), nlist_, dim_, labels);
        return;
    }
    detail::parallel_for(ceil_div(n, kRowBlock), [&](std::size_t b) {
        // The last block may be short: for 600 rows the third starts at 512 and has 88.
        const std::size_t row0 = b * kRowBlock, rows = std::min(kRowBlock, n - row0);
        std::vector<detail::TopK> selectors(rows, detail::TopK(1));
        choose_lists(data + row0 * dim_, rows, selectors);
        for (std::size_t r = 0; r < rows; ++r)
            labels[row0 + r] = static_cast<std::uint32_t>(selectors[r].take_sorted()[0].id);
    });
}

// Writes dim_ floats to out. Under cosine x is first scaled to unit length there, to match the
// unit sample the centroids and codebook were trained on; x itself is left alone.
void IVFIndex::residual_of(const float* x, std::size_t c, float* out) const {
    const float* centroid = centroids_.data() + c * dim_;
    if (metric_ == Metric::Cosine) {
        detail::unit_vector(x, dim_, out);
        for (std::size_t j = 0; j < dim_; ++j) out[j] = out[j] - centroid[j];
        return;
    }
    for (std::size_t j = 0; j < dim_; ++j) out[j] = x[j] - centroid[j];
}

// Takes no lock, though it reads trained_. An untrained index throws even for k of 0, while a
// trained one returns false for it, meaning there is nothing to search. The upper limit leaves
// room for twice k in size_t.
bool IVFIndex::query_ready(std::size_t k) const {
    if (!trained_) throw std::logic_error(kNotTrained);
    if (k == 0) return false;
    if (k > std::numeric_limits<std::size_t>::max() / 2) throw std::length_error("vector::reserve");
    return true;
}

}  // namespace corvane
