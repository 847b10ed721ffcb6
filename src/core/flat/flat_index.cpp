// The exact index: a contiguous store scanned in id order, keeping the k best in a bounded heap;
// batches of queries are filtered through a matrix product with a proven rounding bound.
#include "corvane/flat/flat_index.h"

#include <algorithm>
#include <cassert>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>

#include "corvane/common/parallel.h"
#include "corvane/common/topk.h"
#include "corvane/kernels/distance.h"
#include "corvane/kernels/kernels.h"

namespace corvane {
namespace {

// Ids stay below 2^63, so that they keep their value as int64 in Python and count_ never wraps
// (with dim 0 a batch of any row count costs no memory).
constexpr std::size_t kMaxCount = std::numeric_limits<std::int64_t>::max();
constexpr const char* kTooMany = "FlatIndex cannot hold more than 9223372036854775807 vectors";

// The rounding arguments below, and the float conversions that give +inf beyond the range.
static_assert(std::numeric_limits<float>::is_iec559 && std::numeric_limits<double>::is_iec559);

// Every row's candidates go through one TopK (common/topk.h), offered in storage order: its content
// is the k smallest (distance, id) pairs offered, whatever the order of the offers, and query() and
// query_batch() both decide through it, which is why their results agree bit for bit.

// The batch path's product: a register tile of kGroup stored vectors by kPanel queries.
constexpr std::size_t kPanel = detail::kPanelRows;
constexpr std::size_t kGroup = detail::kPanelGroup;

// Block sizes of the batch path. A block of stored vectors (up to kStoreBlockBytes) stays in the
// 512 KiB L2 cache of a core while every panel of the work item's rows passes over it; the
// packed rows of a work item (up to kQueryBlockBytes) stay there too, one panel in L1.
constexpr std::size_t kStoreBlockBytes = 256 * 1024;
constexpr std::size_t kMaxStoreBlock = 512;
constexpr std::size_t kQueryBlockBytes = 64 * 1024;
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

/// One panel of up to kPanel rows of a batch, with what the filter needs of each row.
struct Panel {
    const float* packed;  ///< dim x kPanel floats, coordinate t of row i at t * kPanel + i
    const float* rows;    ///< the rows themselves, row i at i * dim
    detail::TopK* tops;   ///< one per row, all full
    const float* norms;   ///< kPanel squared norms (0 for missing rows)
    float* limits;        ///< kPanel thresholds from L2SkipTest::limit, kept current
    unsigned valid;       ///< bit i set when row i exists
};

/// The threshold of L2SkipTest for a full TopK. Taken just above the worst distance held, so
/// that a skipped vector is certainly farther than the worst: one tied with it may still enter
/// when its id is smaller, which caller ids allow.
float limit_of(const detail::L2SkipTest& test, const detail::TopK& top) {
    return test.limit(std::nextafter(top.worst(), INFINITY));
}

/// Offers the `count` vectors of store (vector j the row rows[j] of the index, or row first_row + j
/// where rows is null) to every row of the panel in storage order, skipping each (row, vector)
/// pair that the filter proves cannot enter the row's TopK. A threshold is refreshed after every
/// admission; a stale one is never too low, since the worst distance held only decreases.
void offer_filtered(const Panel& p, const detail::L2SkipTest& test, const float* store,
                    std::size_t dim, const float* store_norms, const detail::IdTable& ids,
                    const std::size_t* rows, std::size_t first_row, std::size_t count) {
    unsigned skips[kGroup];
    for (std::size_t group = 0; group < count; group += kGroup) {
        const std::size_t nv = std::min(kGroup, count - group);
        // The first panel over a block meets its vectors in memory: six rows read in step are
        // more than the hardware prefetcher follows, so fetch the group after next ahead.
        const std::size_t ahead = std::min(group + 2 * kGroup, count);
        const std::size_t ahead_end = std::min(ahead + kGroup, count);
        const char* from = reinterpret_cast<const char*>(store + ahead * dim);
        const char* to = reinterpret_cast<const char*>(store + ahead_end * dim);
        for (; from < to; from += 64) __builtin_prefetch(from, 0, 3);
        // The thresholds of the whole group are those before its first admission: a stale one
        // is never too low, so it only lets a few more pairs through to the exact test.
        detail::panel_skips(p.packed, store + group * dim, nv, dim, p.norms, store_norms + group,
                            p.limits, test.slope(), skips);
        for (std::size_t j = 0; j < nv; ++j) {
            const std::size_t at = group + j;
            const std::uint64_t id = ids.id(rows != nullptr ? rows[at] : first_row + at);
            const unsigned skip = skips[j];
            for (unsigned keep = p.valid & ~skip; keep != 0; keep &= keep - 1) {
                const auto i = static_cast<std::size_t>(__builtin_ctz(keep));
                detail::TopK& top = p.tops[i];
                if (top.offer(id, l2_distance_avx2(store + at * dim, p.rows + i * dim, dim)))
                    p.limits[i] = limit_of(test, top);
            }
        }
    }
}

}  // namespace

FlatIndex::FlatIndex(std::size_t dim, std::size_t capacity, Metric metric)
    : dim_(dim), metric_(metric) {
    if (!metric_from_number(static_cast<std::uint32_t>(metric)))
        throw std::invalid_argument("unknown Metric");
    // A product that wrapped around would silently reserve some unrelated, smaller amount.
    if (dim != 0 && capacity > std::numeric_limits<std::size_t>::max() / dim)
        throw std::length_error("vector::reserve");
    data_.reserve(dim * capacity);
}

FlatIndex::FlatIndex(Parts parts)
    : dim_(parts.dim), metric_(parts.metric), count_(parts.count), data_(std::move(parts.vectors)) {
    ids_ = std::move(parts.ids);
}

FlatIndex::View FlatIndex::view() const {
    std::shared_lock lock(mutex_);
    return {std::move(lock), dim_, metric_, count_, data_, ids_};
}

FlatIndex::Parts FlatIndex::release() {
    std::unique_lock lock(mutex_);
    Parts parts{dim_, metric_, count_, std::move(data_), std::move(ids_)};
    count_ = 0;
    data_.clear();
    ids_ = detail::IdTable();
    return parts;
}

void FlatIndex::add(std::span<const float> vec) {
    std::unique_lock lock(mutex_);
    if (vec.size() < dim_)
        throw std::invalid_argument("vector dimension does not match index dimension");
    if (count_ == kMaxCount) throw std::length_error(kTooMany);
    ids_.check_positions_add();
    ids_.reserve(count_, 1, false);
    const auto row = vec.first(dim_);
    data_.insert(data_.end(), row.begin(), row.end());  // no effect if it throws
    ids_.append_positions(count_, 1);
    ++count_;
}

void FlatIndex::add_batch(std::span<const float> data, std::size_t n) {
    std::unique_lock lock(mutex_);
    if (!detail::holds_rows(data, n, dim_))
        throw std::invalid_argument("batch holds fewer than n rows of dim() floats");
    if (n > kMaxCount - count_) throw std::length_error(kTooMany);
    ids_.check_positions_add();
    ids_.reserve(count_, n, false);
    const auto rows = data.first(n * dim_);
    data_.insert(data_.end(), rows.begin(), rows.end());  // no effect if it throws
    ids_.append_positions(count_, n);
    count_ += n;
}

void FlatIndex::add_with_ids(std::span<const float> data, std::size_t n,
                             std::span<const std::int64_t> ids) {
    std::unique_lock lock(mutex_);
    if (!detail::holds_rows(data, n, dim_))
        throw std::invalid_argument("batch holds fewer than n rows of dim() floats");
    if (ids.size() != n) throw std::invalid_argument("ids must hold one id per row");
    if (n > kMaxCount - count_) throw std::length_error(kTooMany);
    ids_.check_new_ids(ids, count_);
    ids_.reserve(count_, n, true);
    const auto rows = data.first(n * dim_);
    data_.insert(data_.end(), rows.begin(), rows.end());  // no effect if it throws
    ids_.append_ids(count_, ids);
    count_ += n;
}

// The store is compacted at once, in place: the rows after each removed one move down, so that
// storage order, and with it every later answer, is that of an index built without them.
std::size_t FlatIndex::remove_ids(std::span<const std::int64_t> ids) {
    std::unique_lock lock(mutex_);
    const std::vector<std::size_t> erased = ids_.rows_of(ids, count_);
    if (erased.empty()) return 0;
    ids_.materialise(count_);  // the last step that may fail
    detail::erase_rows(data_, dim_, erased, count_);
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
    if (allowed != nullptr && candidates < count_ / kGatherRatio) {
        allowed->for_each([&](std::size_t row) {
            top.offer(ids_.id(row), l2_distance_avx2(data_.data() + row * dim_, q, dim_));
        });
        return top.take_sorted();
    }
    // A chunk of distances at a time, from the kernel that streams the rows from memory in
    // address order; each is offered in storage order, as one distance at a time would be.
    float distances[kScanChunk];
    for (std::size_t first = 0; first < count_; first += kScanChunk) {
        const std::size_t count = std::min(kScanChunk, count_ - first);
        l2_distances_streamed_avx2(data_.data() + first * dim_, count, q, dim_, distances);
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t row = first + i;
            if (allowed == nullptr || allowed->contains(row)) top.offer(ids_.id(row), distances[i]);
        }
    }
    return top.take_sorted();
}

// The batch path. Work items are blocks of up to kMaxQueryBlock rows; each walks the store in
// blocks of increasing ids. The first k ids go straight into every row's TopK, as in query().
// For the rest, the product of each panel of kPanel rows with the block's vectors gives their
// dot products, the filter drops the (row, vector) pairs that L2SkipTest proves would be
// rejected, and the survivors are offered in increasing id order with the kernel's own distance.
// A dropped vector would have been rejected by query() too, and a rejection does not change a
// TopK, so every TopK sees the same admissions as in query() and ends with the same content.
//
// The product is our own register-tiled kernel rather than the BLAS library's sgemm: each worker
// needs a single-threaded product, and a BLAS library's thread count is a process-wide setting
// that a const query must not change (called as it is, a threaded BLAS inside each of our
// workers runs slower than one thread per worker). The kernel also hands its dot products to
// the filter in registers, and the thread count of the batch is exactly num_threads().
std::vector<std::vector<Neighbor>> FlatIndex::batch_unlocked(std::span<const float> queries,
                                                             std::size_t n, std::size_t k,
                                                             const detail::RowSet* allowed) const {
    // Where no vector can be dropped (k covers the candidates), with too few rows to share a
    // panel, or beyond what the bound covers, the per-row scan is as fast.
    const std::size_t threads = num_threads();
    const std::size_t candidates = allowed != nullptr ? allowed->count() : count_;
    if (ceil_div(n, threads) < kMinRowsPerThread || k == 0 || k >= candidates || dim_ == 0 ||
        dim_ > detail::L2SkipTest::max_dim)
        return query_rows(queries, n, [&](std::span<const float> row) {
            return query_unlocked(row, k, allowed);
        });
    // The candidates in storage order: every row, or the rows the filter allows, which are
    // copied side by side a block at a time so that the product runs over them alone.
    std::vector<std::size_t> allowed_rows;
    if (allowed != nullptr) {
        allowed_rows.reserve(candidates);
        allowed->for_each([&](std::size_t row) { allowed_rows.push_back(row); });
    }
    const std::size_t* candidate_rows = allowed != nullptr ? allowed_rows.data() : nullptr;
    const auto row_of = [&](std::size_t c) { return candidate_rows ? candidate_rows[c] : c; };

    const detail::L2SkipTest test(dim_);
    const float* store = data_.data();
    std::vector<float> norms(candidates);  // of the candidates, in their order
    detail::parallel_for(ceil_div(candidates, kNormBlock), [&](std::size_t b) {
        const std::size_t end = std::min(candidates, (b + 1) * kNormBlock);
        for (std::size_t c = b * kNormBlock; c < end; ++c)
            norms[c] = detail::squared_norm(store + row_of(c) * dim_, dim_);
    });

    const std::size_t row_bytes = dim_ * sizeof(float);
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
        const float* block = queries.data() + row0 * dim_;
        std::vector<detail::TopK> tops;
        tops.reserve(rows);
        for (std::size_t r = 0; r < rows; ++r) tops.emplace_back(k);
        // Missing rows of the last panel are zeros and never offered anything.
        std::vector<float> packed(panels * kPanel * dim_, 0.0f);
        std::vector<float> q_norms(panels * kPanel, 0.0f);
        std::vector<float> limits(panels * kPanel, 0.0f);
        std::vector<float> gathered(candidate_rows ? store_block * dim_ : 0);
        for (std::size_t r = 0; r < rows; ++r) {
            const float* q = block + r * dim_;
            float* out = packed.data() + (r / kPanel) * kPanel * dim_ + r % kPanel;
            for (std::size_t t = 0; t < dim_; ++t) out[t * kPanel] = q[t];
            q_norms[r] = detail::squared_norm(q, dim_);
        }

        for (std::size_t first = 0; first < candidates; first += store_block) {
            const std::size_t end = std::min(candidates, first + store_block);
            // The first k candidates fill every TopK unconditionally, as in query().
            const std::size_t split = std::clamp(k, first, end);
            for (std::size_t r = 0; r < rows; ++r) {
                const float* q = block + r * dim_;
                for (std::size_t c = first; c < split; ++c)
                    tops[r].offer(ids_.id(row_of(c)),
                                  l2_distance_avx2(store + row_of(c) * dim_, q, dim_));
            }
            if (split == end) continue;
            for (std::size_t r = 0; r < rows; ++r) limits[r] = limit_of(test, tops[r]);
            // The block's candidates side by side: the store itself, or their copies.
            const float* part = store + split * dim_;
            if (candidate_rows != nullptr) {
                for (std::size_t c = split; c < end; ++c)
                    std::copy_n(store + candidate_rows[c] * dim_, dim_,
                                gathered.data() + (c - split) * dim_);
                part = gathered.data();
            }
            for (std::size_t p = 0; p < panels; ++p) {
                const std::size_t in_panel = std::min(kPanel, rows - p * kPanel);
                const Panel panel{packed.data() + p * kPanel * dim_, block + p * kPanel * dim_,
                                  tops.data() + p * kPanel,          q_norms.data() + p * kPanel,
                                  limits.data() + p * kPanel,        (1u << in_panel) - 1u};
                offer_filtered(panel, test, part, dim_, norms.data() + split, ids_,
                               candidate_rows ? candidate_rows + split : nullptr, split,
                               end - split);
            }
        }
        for (std::size_t r = 0; r < rows; ++r) results[row0 + r] = tops[r].take_sorted();
    });
    return results;
}

namespace detail {

// Why skips() is safe. Notation: u = 2^-24 (unit roundoff of float), g_m = m u / (1 - m u),
// D = dim, and for a query q and a stored vector x the exact reals Q = |q|^2, X = |x|^2,
// delta = |x - q|^2 = Q + X - 2 q.x. Floats: qn, xn from squared_norm, g the BLAS dot product,
// a = fl(qn + xn), t = fl(a - 2g) (one rounding, fused), r = fl(s a + L) (fused), s = slope_,
// L = limit(w). eta stands for absolute errors of underflow
// (at most one per operation, each below FLT_MIN); floor_ = 8 (D + 2) FLT_MIN covers them all.
//
// 1. The kernel. Each term (x_i - q_i)^2 of l2_distance_avx2 meets one subtraction rounding
//    (squared: two factors), one product rounding (alone or inside a fused multiply-add) and at
//    most D - 1 additions; all terms are >= 0, so its result d >= (1 - g_{D+2}) delta - eta
//    (overflow gives +inf, which is larger still).
// 2. The dot product, in any summation order, fused or not: each product meets at most D
//    roundings, so |g - q.x| <= g_D sum|q_i x_i| + eta <= g_D sqrt(QX) + eta
//    <= g_D (Q + X) / 2 + eta. No partial sum overflows while a is finite, since each is at most
//    (1 + g_D) sum|q_i x_i| <= (1 + g_D) (Q + X) / 2.
// 3. The norms: the double sum is within D 2^-53 of Q relative, the rounding to float adds u, so
//    |qn - Q| <= g_D Q + eta and |xn - X| <= g_D X + eta.
// 4. Hence the exact y = a - 2g is within (2 g_D + u (1 + g_D)) (Q + X) + eta of delta, and
//    Q + X <= a / ((1 - g_D)(1 - u)) + eta, so delta >= y - c1 a - eta with
//    c1 = (2 g_D + u (1 + g_D)) / ((1 - g_D)(1 - u)).
// 5. A vector is skipped only when r < t < +inf (ordered compares: false with NaN). Then both
//    are finite, r >= 0, and y >= t / (1 + u) > r / (1 + u) >= (s a + L)(1 - u) / (1 + u).
//    (t = +inf, from an overflow or an infinite input, never skips.)
// 6. With s >= c1 (1 + u) / (1 - u): delta > L (1 - u) / (1 + u) - eta, and by 1,
//    d >= (1 - g_{D+2}) L (1 - u) / (1 + u) - 2 eta. So L >= (w + 2 eta)(1 + u) /
//    ((1 - u)(1 - g_{D+2})) gives d >= w: the scan would not admit x (d is not below w).
// The constants below take twice these allowances (s = 2 c1, g_{2D+4} for g_{D+2}) as a margin,
// and every rounding of their own computation goes upwards. The filter's cost of the margin is
// nil in practice: on real data the slope times a is far below the gap to the k-th distance.
L2SkipTest::L2SkipTest(std::size_t dim) {
    assert(dim <= max_dim);
    const double u = std::ldexp(1.0, -24);
    const double d = static_cast<double>(dim);
    auto gamma = [u](double m) { return m * u / (1.0 - m * u); };
    const double margin = 1.0 + std::ldexp(1.0, -40);  // covers the roundings of this double code
    const double c1 = (2.0 * gamma(d) + u * (1.0 + gamma(d))) / ((1.0 - gamma(d)) * (1.0 - u));
    const double slope = 2.0 * c1 * (1.0 + u) / (1.0 - u) * margin;
    slope_ = static_cast<float>(slope);
    if (static_cast<double>(slope_) < slope) slope_ = std::nextafter(slope_, INFINITY);
    scale_ = (1.0 + u) / ((1.0 - u) * (1.0 - gamma(2.0 * d + 4.0))) * margin;
    floor_ = 8.0 * (d + 2.0) * static_cast<double>(FLT_MIN);
}

float L2SkipTest::limit(float worst) const {
    const double exact = (static_cast<double>(worst) + 2.0 * floor_) * scale_;
    float up = static_cast<float>(exact);  // NaN stays NaN, +inf stays +inf
    if (static_cast<double>(up) < exact) up = std::nextafter(up, INFINITY);
    return up;
}

bool L2SkipTest::skips(float q_norm, float x_norm, float dot, float limit) const {
    const float a = q_norm + x_norm;
    const float t = std::fma(-2.0f, dot, a);
    const float r = std::fma(slope_, a, limit);
    return t > r && t < INFINITY;
}

}  // namespace detail
}  // namespace corvane
