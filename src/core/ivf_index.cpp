// The inverted-file index: configuration, training, insertion and query.
#include "corvane/ivf_index.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <utility>

#include "corvane/distance.h"
#include "corvane/kmeans.h"
#include "corvane/parallel.h"

namespace corvane {
namespace {

// Keeps an inverted-file index: vectors are grouped under their nearest coarse centroid, and a
// query scans just the groups whose centroids lie closest to it. Training must come first, since
// add, add_batch and query throw until the centroids exist, and product quantization has to be
// enabled before training. With quantization on, a list stores codes of residuals (vector minus
// centroid); otherwise it stores the raw floats. One shared mutex guards the state: writers take
// it exclusively and queries share it, while query_unlocked relies on its caller holding it. Ids
// are handed out in insertion order from count_.
constexpr std::size_t kMaxVectors = std::numeric_limits<std::uint32_t>::max();
constexpr const char* kNotTrained = "train() has not be run yet";

// Candidate order: by distance, then by id. A NaN distance is neither before nor after anything.
template <class Pair>
bool pair_less(const Pair& a, const Pair& b) {
    // Equal distances fall back to the id, so (2.0, 7) sorts before (2.0, 9) and the order does
    // not depend on how the pairs were arranged.
    return a.first < b.first || (a.first == b.first && a.second < b.second);
}

}  // namespace

IVFIndex::IVFIndex(std::size_t dim, std::size_t nlist, std::size_t nprobe)
    : dim_(dim), nlist_(nlist), nprobe_(nprobe) {
    // One unsigned comparison covers both ends: 99 - 100 wraps to a huge value and is refused, 100
    // gives 0, and 65535 gives 65435, the last value accepted. The upper bound lets every centroid
    // number fit the 16-bit keys of lists_.
    if (nlist - 100 > 65435) throw std::invalid_argument("nlist must be in [100, 65535]");
    // A stored 0 would make every query scan nothing.
    if (nprobe == 0) throw std::invalid_argument("nprobe must be at least 1");
    // Dividing instead of multiplying keeps the test itself from overflowing, so dim * nlist below
    // cannot wrap. nlist is at least 100 here, so the division is defined.
    if (dim > centroids_.max_size() / nlist) throw std::length_error("vector::reserve");
    centroids_.reserve(dim * nlist);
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

// The mode is read when a query runs and plays no part in training or in the stored codes, so it
// can be switched on a filled index without adding the vectors again.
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

// Creates an untrained codebook that fixes the shape; train() later reads its two parameters and
// replaces it with a trained one. Calling this again before training simply replaces the earlier
// choice.
void IVFIndex::enable_pq(std::size_t num_subspaces, std::size_t centroids_per_subspace) {
    std::unique_lock lock(mutex_);
    if (count_ != 0 || trained_)
        throw std::logic_error("enable_pq must be called before train()/add()");
    pq_ = std::make_unique<PQCodebook>(dim_, num_subspaces, centroids_per_subspace);
}

// Returns null both for a number out of range and for a cluster that has received no vector, since
// lists are created on first insertion. The range test must precede the cast, or 65536 would turn
// into key 0. No lock is taken and the pointer refers into lists_, so use it only while no writer
// is running.
const InvertedList* IVFIndex::list(std::size_t c) const {
    if (c >= nlist_) return nullptr;
    const auto it = lists_.find(static_cast<std::uint16_t>(c));
    return it == lists_.end() ? nullptr : &it->second;
}

void IVFIndex::train(std::span<const float> data, std::size_t n, std::size_t max_iters,
                     std::optional<std::uint32_t> seed) {
    // Held exclusively through the whole clustering, so queries and the locking getters wait until
    // training ends.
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

    // Everything is built aside and installed at the end, so a failure changes nothing.
    detail::KMeansResult coarse =
        detail::kmeans(data.data(), n, dim_, dim_, nlist_, max_iters, seed);

    // The codebook learns from residuals because add and add_batch encode residuals; training it
    // on the raw rows would fit it to a different distribution from the one it has to encode.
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
        // A fresh codebook of the same shape is trained rather than pq_ itself, so if training
        // throws, pq_ is still untrained and train() can be called again.
        codebook = std::make_unique<PQCodebook>(dim_, pq_->num_subspaces(),
                                                pq_->centroids_per_subspace());
        codebook->train(residuals, n, max_iters, pq_seed);
    }

    centroids_ = std::move(coarse.centroids);
    if (codebook) pq_ = std::move(codebook);
    trained_ = true;
}

// Files one vector under its nearest centroid. All checks, the encoding and the allocations come
// before the first append, so a call that throws leaves ids, payload and count_ as they were. A
// span longer than dim_ is accepted and its tail ignored.
void IVFIndex::add(std::span<const float> vec) {
    std::unique_lock lock(mutex_);
    if (vec.size() < dim_)
        throw std::invalid_argument("vector dimension does not match index dimension");
    if (!trained_) throw std::logic_error(kNotTrained);
    if (count_ == kMaxVectors)
        throw std::length_error("IVFIndex cannot hold more than 4294967295 vectors");

    const std::size_t c = detail::nearest_centroid(vec.data(), centroids_.data(), nlist_, dim_);
    std::vector<std::uint8_t> code;
    if (pq_) {
        std::vector<float> residual(dim_);
        const float* centroid = centroids_.data() + c * dim_;
        for (std::size_t j = 0; j < dim_; ++j) residual[j] = vec[j] - centroid[j];
        code = pq_->encode_unlocked(residual);
    }

    const auto key = static_cast<std::uint16_t>(c);
    // Must be recorded before lists_[key], which inserts an empty list when the key is absent. The
    // catch block uses it to remove a list made by this call without touching one that already
    // held vectors.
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
    ++count_;
}

void IVFIndex::add_batch(std::span<const float> data, std::size_t n) {
    std::unique_lock lock(mutex_);
    if (!trained_) throw std::logic_error(kNotTrained);
    // Written as a subtraction so that it cannot overflow: count_ never exceeds kMaxVectors,
    // whereas count_ + n could wrap for a huge n.
    if (n > kMaxVectors - count_)
        throw std::length_error("IVFIndex cannot hold more than 4294967295 vectors");
    if (!detail::holds_rows(data, n, dim_))
        throw std::invalid_argument("batch holds fewer than n rows of dim() floats");
    if (n == 0) return;

    std::vector<std::uint32_t> assignments(n, 0);
    detail::assign_nearest(data.data(), n, dim_, centroids_.data(), nlist_, dim_,
                           assignments.data());

    const std::size_t m = pq_ ? pq_->num_subspaces() : 0;
    std::vector<std::uint8_t> codes;
    if (pq_) {
        // Guards the product n * m used just below; testing m first avoids a division by zero.
        if (m != 0 && n > codes.max_size() / m)
            throw std::length_error("cannot create std::vector larger than max_size()");
        codes.assign(n * m, 0);
        // Each i writes only its own m bytes of codes, from i * m up to (i + 1) * m, and has its
        // own residual buffer, so the iterations need no locking among themselves. The exclusive
        // lock taken above keeps other callers out, and encode_unlocked is used because that lock
        // is already held.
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
    // At most nlist_ keys can be recorded, so push_back below never reallocates. A throw there
    // would leave a new list in lists_ that the catch block does not know about.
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

    // count_ stays fixed during the loop, so row i gets id count_ + i whichever list it lands in:
    // with 10 vectors stored, a batch of 3 gets ids 10, 11 and 12. Going in row order also keeps
    // the ids inside each list ascending.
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
    count_ += static_cast<std::uint32_t>(n);
}

std::vector<Neighbor> IVFIndex::query(std::span<const float> vec, std::size_t k) const {
    std::shared_lock lock(mutex_);
    return query_unlocked(vec, k);
}

std::vector<std::vector<Neighbor>> IVFIndex::query_batch(std::span<const float> queries,
                                                         std::size_t n, std::size_t k) const {
    // One shared lock covers the whole batch, so every row sees the same index state. The callback
    // must use query_unlocked, because query() would lock the mutex again.
    std::shared_lock lock(mutex_);
    return query_rows(queries, n,
                      [&](std::span<const float> row) { return query_unlocked(row, k); });
}

// Picks the nearest lists, scores their entries into a pool and returns the best k in ascending
// order. The caller must hold the mutex. Fewer than k results come back when the probed lists hold
// fewer usable entries.
std::vector<Neighbor> IVFIndex::query_unlocked(std::span<const float> vec, std::size_t k) const {
    if (vec.size() < dim_)
        throw std::invalid_argument("query dimension does not match index dimension");
    if (!trained_) throw std::logic_error(kNotTrained);
    if (k == 0) return {};
    // Keeps 2 * k, used for the pool's size, from wrapping.
    if (k > std::numeric_limits<std::size_t>::max() / 2) throw std::length_error("vector::reserve");

    // Choose the lists: the nprobe nearest centroids, kept in a bounded max-heap.
    using Probe = std::pair<float, std::uint16_t>;
    const auto probe_less = [](const Probe& a, const Probe& b) { return pair_less(a, b); };
    std::vector<Probe> probes;
    probes.reserve(std::min(nprobe_, nlist_));
    // The heap's top is the farthest centroid kept so far. With nprobe_ 2 and distances 5, 3, 4,
    // the heap first holds 5 and 3, then 4 evicts 5. On a tie with the top the earlier centroid
    // stays. If nprobe_ exceeds nlist_, every centroid is simply kept.
    for (std::size_t c = 0; c < nlist_; ++c) {
        const float d = l2_distance_avx2(vec.data(), centroids_.data() + c * dim_, dim_);
        if (probes.size() < nprobe_) {
            probes.emplace_back(d, static_cast<std::uint16_t>(c));
            std::push_heap(probes.begin(), probes.end(), probe_less);
        } else if (d < probes.front().first) {
            std::pop_heap(probes.begin(), probes.end(), probe_less);
            probes.back() = Probe(d, static_cast<std::uint16_t>(c));
            std::push_heap(probes.begin(), probes.end(), probe_less);
        }
    }
    // Repeatedly taking the top leaves the heap in ascending order; the scan then runs from the
    // back, farthest selected cluster first.
    std::sort_heap(probes.begin(), probes.end(), probe_less);

    // Scan the chosen lists into a candidate pool that is cut back to k whenever it reaches 2k.
    using Candidate = std::pair<float, std::uint64_t>;
    const auto candidate_less = [](const Candidate& a, const Candidate& b) {
        return pair_less(a, b);
    };
    std::vector<Candidate> pool;
    // The pool never outgrows this: it is cut at 2k, and each stored vector is considered at most
    // once. Widening count_ before adding 1 avoids a 32-bit wrap when the index is full.
    pool.reserve(std::min<std::size_t>(2 * k, std::size_t{count_} + 1));
    float threshold = std::numeric_limits<float>::infinity();
    const auto consider = [&](float score, std::uint32_t id) {
        if (!(score < threshold)) return;  // also drops NaN and +infinity
        pool.emplace_back(score, id);
        if (pool.size() >= 2 * k) {
            // nth_element puts the k-th best at position k - 1 with the better ones before it,
            // without a full sort. For k = 2 and scores 9, 4, 7, 1, the pool shrinks to 1 and 4
            // and the threshold becomes 4, so a later 5 is dropped at once while a 3 still enters.
            // Cutting only at 2k spreads the cost over at least k insertions.
            std::nth_element(pool.begin(), pool.begin() + (k - 1), pool.end(), candidate_less);
            pool.resize(k);
            threshold = pool[k - 1].first;
        }
    };

    const std::size_t m = pq_ ? pq_->num_subspaces() : 0;
    const std::size_t ksub = pq_ ? pq_->centroids_per_subspace() : 0;
    std::vector<float> table(m * ksub);
    std::vector<float> residual(pq_ ? dim_ : 0);
    std::vector<const float*> rows(pq_distance_ == PQDistance::ADC ? 0 : m);  // SDC table rows

    for (auto it = probes.rbegin(); it != probes.rend(); ++it) {
        const std::size_t c = it->second;
        const auto found = lists_.find(static_cast<std::uint16_t>(c));
        if (found == lists_.end()) continue;
        const InvertedList& list = found->second;
        const std::size_t len = list.ids.size();

        if (!pq_) {
            for (std::size_t i = 0; i < len; ++i)
                consider(l2_distance_avx2(vec.data(), list.vectors.data() + i * dim_, dim_),
                         list.ids[i]);
            continue;
        }

        const float* centroid = centroids_.data() + c * dim_;
        // Codes in a list are relative to that list's centroid, so the query residual, and the
        // table or rows derived from it, must be rebuilt for every probed list.
        for (std::size_t j = 0; j < dim_; ++j) residual[j] = vec[j] - centroid[j];
        const std::uint8_t* codes = list.codes.data();
        if (pq_distance_ == PQDistance::ADC) {
            pq_->compute_adc_table_unlocked(residual, table);
            for (std::size_t i = 0; i < len; ++i) {
                const std::uint8_t* code = codes + i * m;
                float s = 0.0f;
                // The table holds ksub entries per subspace, laid end to end. With ksub 16 and
                // code bytes 3 and 5, the sum reads entries 3 and 16 + 5 = 21.
                for (std::size_t sub = 0; sub < m; ++sub) s = s + table[sub * ksub + code[sub]];
                consider(s, list.ids[i]);
            }
        } else {
            // The sum distance_sdc forms, read straight from the table: both codes come from
            // encode, so every byte is below ksub and the range checks can be skipped.
            const std::vector<std::uint8_t> query_code = pq_->encode_unlocked(residual);
            const float* sdc = pq_->sdc_table().data();
            // Fixes the query's side of each lookup, leaving one index per stored byte. With ksub
            // 16, subspace 1 and query code 5, the row starts at (16 + 5) * 16 = 336.
            for (std::size_t sub = 0; sub < m; ++sub)
                rows[sub] = sdc + (sub * ksub + query_code[sub]) * ksub;
            for (std::size_t i = 0; i < len; ++i) {
                const std::uint8_t* code = codes + i * m;
                float s = 0.0f;
                for (std::size_t sub = 0; sub < m; ++sub) s = s + rows[sub][code[sub]];
                consider(s, list.ids[i]);
            }
        }
    }

    // Entries added since the last cut may leave up to 2k - 1 in the pool, so one more selection
    // is needed before the final sort, which then handles k entries at most.
    if (pool.size() > k) {
        std::nth_element(pool.begin(), pool.begin() + (k - 1), pool.end(), candidate_less);
        pool.resize(k);
    }
    std::sort(pool.begin(), pool.end(), candidate_less);

    std::vector<Neighbor> result;
    result.reserve(pool.size());
    for (const auto& [score, id] : pool) result.push_back(Neighbor{id, score});
    return result;
}

}  // namespace corvane
