// The graph index: batched insertion with a robust prune, the greedy walk over 8-bit codes, the
// exact re-rank and the exact scan that serves wide searches and narrow filters.
#include "corvane/graph/graph_index.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "corvane/common/topk.h"
#include "corvane/flat/exact_distance.h"
#include "corvane/kernels/distance.h"
#include "corvane/kernels/kernels.h"

namespace corvane {
namespace {

using Scored = std::pair<float, std::uint32_t>;  // (distance, row), ordered as pairs are

// Rows are 32-bit in the neighbour lists, and one value is the end-of-list mark.
constexpr std::size_t kMaxCount = GraphIndex::kNoNeighbor - 1;
constexpr const char* kTooMany = "GraphIndex cannot hold more than 4294967294 vectors";

// Batches grow with the graph (a batch never holds more members than the graph has nodes, so
// early members find a graph to search) up to kMaxBatch: members of one batch cannot link to each
// other directly, so larger batches give a looser graph, and smaller ones less parallel work.
constexpr std::size_t kMaxBatch = 512;
// A walk starts from kSeeds nodes spread evenly over the rows besides the entry point, scored
// by their codes: on data in separate clusters a single entry point leaves the walk in the wrong
// cluster, and no path of short edges leads out. Measured on 200,000 vectors of 400 clusters
// under the inner product, recall@10 at widths 10/40/160/640 was 0.15/0.37/0.54/0.69 from the
// entry point alone, 0.45/0.61/0.75/0.82 with 64 seeds, 0.65/0.73/0.82/0.90 with 256 and
// 0.89/0.93/0.96/0.98 with 1,024; on 200,000 SIFT vectors 64 and 256 seeds gave slightly higher
// recall at small widths, about the same query rate and a quarter shorter build, while 1,024 cost
// a third of the query rate.
constexpr std::size_t kSeeds = 256;

/// The seeds of a walk over the nodes node(0) .. node(nodes - 1): the entry point, then nodes
/// spread evenly over them.
template <class Node>
std::vector<std::uint32_t> seeds_of(std::uint32_t entry, std::size_t nodes, Node&& node) {
    std::vector<std::uint32_t> seeds{entry};
    const std::size_t spread = std::min(nodes, kSeeds);
    for (std::size_t i = 0; i < spread; ++i) seeds.push_back(node(i * nodes / spread));
    return seeds;
}

// Rows per work item of the passes over every vector (code training and encoding).
constexpr std::size_t kRowBlock = 4096;
// Nodes per work item of a repair: the items are small enough to share out evenly, large enough
// to reuse their scratch.
constexpr std::size_t kRelinkBlock = 256;
// A filter allowing fewer than one stored vector in this many is served by scoring the allowed
// vectors exactly: a walk would meet too few of them.
constexpr std::size_t kExactFilterRatio = 32;

std::size_t ceil_div(std::size_t a, std::size_t b) { return (a + b - 1) / b; }

/// The rows a walk has met: one bit per row, kept per thread across queries (a walk over 500,000
/// rows touches 61 KiB of it); a walk clears the bits it set when it ends.
class Visited {
public:
    void start(std::size_t rows) {
        if (bits_.size() * 64 < rows) bits_.assign(ceil_div(rows, 64), 0);
        set_.clear();
    }
    /// Marks row, returning whether it was already marked.
    bool test_and_set(std::uint32_t row) {
        std::uint64_t& word = bits_[row >> 6];
        const std::uint64_t bit = std::uint64_t{1} << (row & 63);
        if ((word & bit) != 0) return true;
        word |= bit;
        set_.push_back(row);
        return false;
    }
    void clear() {
        for (const std::uint32_t row : set_) bits_[row >> 6] = 0;
        set_.clear();
    }

private:
    std::vector<std::uint64_t> bits_;
    std::vector<std::uint32_t> set_;
};

/// The thread's visited rows for one walk, cleared when the walk ends, however it ends.
class VisitedScope {
public:
    explicit VisitedScope(std::size_t rows) : visited_(thread_visited()) { visited_.start(rows); }
    ~VisitedScope() { visited_.clear(); }
    VisitedScope(const VisitedScope&) = delete;
    VisitedScope& operator=(const VisitedScope&) = delete;
    Visited& operator*() { return visited_; }

private:
    static Visited& thread_visited() {
        thread_local Visited visited;
        return visited;
    }
    Visited& visited_;
};

/// The best `width` nodes met by a walk, sorted by (distance, row), each with whether its list
/// has been expanded.
class Beam {
public:
    explicit Beam(std::size_t width) : width_(width) { items_.reserve(width + 1); }

    /// Whether a node at this distance would enter.
    bool admits(const Scored& s) const { return items_.size() < width_ || s < items_.back().first; }
    void insert(const Scored& s) {
        const auto pos =
            std::upper_bound(items_.begin(), items_.end(), s,
                             [](const Scored& a, const Item& b) { return a < b.first; });
        const auto at = static_cast<std::size_t>(pos - items_.begin());
        items_.insert(pos, Item{s, false});
        if (items_.size() > width_) items_.pop_back();
        cursor_ = std::min(cursor_, at);
    }
    /// The node that next() would give after the coming one, or kNoNeighbor: its list is
    /// fetched while the coming one's is scored.
    std::uint32_t following() const {
        for (std::size_t i = cursor_ + 1; i < items_.size(); ++i)
            if (!items_[i].expanded) return items_[i].first.second;
        return GraphIndex::kNoNeighbor;
    }
    /// The best node not yet expanded, marked expanded, or false when none is left.
    bool next(std::uint32_t& row) {
        while (cursor_ < items_.size() && items_[cursor_].expanded) ++cursor_;
        if (cursor_ == items_.size()) return false;
        items_[cursor_].expanded = true;
        row = items_[cursor_].first.second;
        return true;
    }
    std::size_t size() const { return items_.size(); }
    const Scored& operator[](std::size_t i) const { return items_[i].first; }

private:
    struct Item {
        Scored first;
        bool expanded;
    };
    std::size_t width_;
    std::size_t cursor_ = 0;
    std::vector<Item> items_;
};

/// A vector prepared for scoring 8-bit codes (count x dim bytes) under a metric, as one 16-bit
/// weight per coordinate and a scale (sq8_weighted_sum).
///
/// A code c stands for offset + step * c. Under squared L2 the distance is, up to the query's own
/// constant |q - offset|^2, sum (step c)^2 - 2 sum step (q - offset) c: the first sum is the
/// code's (code_norms, computed once per code), the second the weighted sum with weights
/// step (q - offset). Under the inner product and cosine (the query at unit length) the score is
/// -sum q step c, the constant -sum q offset left out. The float weights are scaled so that the
/// largest is 32767 and rounded; a weight that is not finite counts as 0.
class CodeQuery {
public:
    CodeQuery(Metric metric, const float* q, std::size_t dim, const std::uint8_t* codes,
              const float* code_norms, const float* offset, const float* step)
        : dim_(dim),
          codes_(codes),
          code_norms_(metric == Metric::L2 ? code_norms : nullptr),
          weights_(dim) {
        std::vector<float> w(dim);
        if (metric == Metric::L2) {
            for (std::size_t t = 0; t < dim; ++t) w[t] = step[t] * (q[t] - offset[t]);
        } else {
            const float norm = metric == Metric::Cosine ? norm_avx2(q, dim) : 1.0f;
            const float scale = norm > 0.0f ? 1.0f / norm : 0.0f;
            for (std::size_t t = 0; t < dim; ++t) w[t] = q[t] * scale * step[t];
        }
        float largest = 0.0f;
        for (float& x : w) {
            if (!std::isfinite(x)) x = 0.0f;
            largest = std::max(largest, std::abs(x));
        }
        // Weights too small to scale (the largest below about 1e-34) score nothing, as zero ones
        // do: an infinite factor would turn a zero weight into NaN, which no integer holds.
        float to_int = largest > 0.0f ? 32767.0f / largest : 0.0f;
        if (!std::isfinite(to_int)) to_int = 0.0f;
        for (std::size_t t = 0; t < dim; ++t)
            weights_[t] = static_cast<std::int16_t>(
                std::clamp(std::nearbyint(w[t] * to_int), -32767.0f, 32767.0f));
        // The score: code_norm - 2 sum / to_int under squared L2, -sum / to_int otherwise.
        unit_ = to_int > 0.0f ? (code_norms_ != nullptr ? 2.0f : 1.0f) / to_int : 0.0f;
    }
    float score(std::uint32_t row) const {
        const std::uint8_t* code = codes_ + static_cast<std::size_t>(row) * dim_;
        return finish(row, detail::sq8_weighted_sum_avx2(weights_.data(), code, dim_));
    }
    /// The scores of m rows into out.
    void score(const std::uint32_t* rows, std::size_t m, float* out) const {
        std::int64_t sums[GraphIndex::kMaxDegree];
        detail::sq8_weighted_sums_avx2(weights_.data(), codes_, dim_, rows, m, sums);
        for (std::size_t j = 0; j < m; ++j) out[j] = finish(rows[j], sums[j]);
    }

    /// Adds to every score the squared difference of the rows' lifts (one float per row) and
    /// the query's: squared L2 between lifted vectors.
    void lift(const float* lifts, float query_lift) {
        lifts_ = lifts;
        query_lift_ = query_lift;
    }

private:
    float finish(std::uint32_t row, std::int64_t sum) const {
        if (code_norms_ == nullptr) return -unit_ * static_cast<float>(sum);
        const float score = code_norms_[row] - unit_ * static_cast<float>(sum);
        if (lifts_ == nullptr) return score;
        const float lift = lifts_[row] - query_lift_;
        return score + lift * lift;
    }

    std::size_t dim_;
    const std::uint8_t* codes_;
    const float* code_norms_;
    std::vector<std::int16_t> weights_;
    float unit_ = 0.0f;
    const float* lifts_ = nullptr;
    float query_lift_ = 0.0f;
};

/// The greedy walk from the seeds: expands the best unexpanded node of the beam until none is
/// left, scoring the seeds and then the neighbours not met before (code.score). Calls met(scored)
/// for every node scored, the seeds included, and expanded(row) for every node expanded. The list
/// of the node likely expanded next is fetched while the current one's neighbours are scored.
template <class Met, class Expanded>
void walk(const std::uint32_t* neighbors, std::size_t degree, std::size_t rows,
          std::span<const std::uint32_t> seeds, Beam& beam, const CodeQuery& code, Met&& met,
          Expanded&& expanded) {
    VisitedScope scope(rows);
    Visited& visited = *scope;
    std::vector<std::uint32_t> fresh(std::max(GraphIndex::kMaxDegree, seeds.size()));
    std::vector<float> scores(fresh.size());
    std::size_t m = 0;
    for (const std::uint32_t seed : seeds)
        if (!visited.test_and_set(seed)) fresh[m++] = seed;
    code.score(fresh.data(), m, scores.data());
    for (std::size_t j = 0; j < m; ++j) {
        const Scored s{scores[j], fresh[j]};
        met(s);
        if (beam.admits(s)) beam.insert(s);
    }
    std::uint32_t u = 0;
    while (beam.next(u)) {
        const std::uint32_t* list = neighbors + static_cast<std::size_t>(u) * degree;
        if (const std::uint32_t after = beam.following(); after != GraphIndex::kNoNeighbor) {
            const char* at =
                reinterpret_cast<const char*>(neighbors + static_cast<std::size_t>(after) * degree);
            for (std::size_t b = 0; b < degree * sizeof(std::uint32_t); b += 64)
                __builtin_prefetch(at + b, 0, 3);
        }
        expanded(u);
        m = 0;
        for (std::size_t j = 0; j < degree && list[j] != GraphIndex::kNoNeighbor; ++j)
            if (!visited.test_and_set(list[j])) fresh[m++] = list[j];
        code.score(fresh.data(), m, scores.data());
        for (std::size_t j = 0; j < m; ++j) {
            const Scored s{scores[j], fresh[j]};
            met(s);
            if (beam.admits(s)) beam.insert(s);
        }
    }
}

}  // namespace

GraphIndex::GraphIndex(std::size_t dim, Metric metric, std::size_t degree, std::size_t build_width)
    : dim_(dim), metric_(metric), degree_(degree), build_width_(build_width) {
    if (!metric_from_number(static_cast<std::uint32_t>(metric)))
        throw std::invalid_argument("unknown Metric");
    if (degree == 0 || degree > kMaxDegree)
        throw std::invalid_argument("degree must be between 1 and 1024");
    if (build_width == 0 || build_width > kMaxWidth)
        throw std::invalid_argument("build_width must be between 1 and 1048576");
    if (dim > std::vector<float>().max_size())
        throw std::invalid_argument("dim is too large for a GraphIndex");
}

GraphIndex::GraphIndex(Parts parts)
    : GraphIndex(parts.dim, parts.metric, parts.degree, parts.build_width) {
    if (parts.search_width == 0 || parts.search_width > kMaxWidth)
        throw std::invalid_argument("search_width must be between 1 and 1048576");
    search_width_ = parts.search_width;
    count_ = parts.count;
    entry_ = parts.entry;
    data_ = std::move(parts.vectors);
    neighbors_ = std::move(parts.neighbors);
    deleted_ = std::move(parts.deleted);
    ids_ = std::move(parts.ids);
    deleted_count_ = static_cast<std::size_t>(
        std::count_if(deleted_.begin(), deleted_.end(), [](std::uint8_t f) { return f != 0; }));
    if (parts.derived && count_ > 0) {
        Parts::Derived& d = *parts.derived;
        const std::size_t rows = count_;
        if (d.codes.size() != rows * dim_ || d.code_offset.size() != dim_ ||
            d.code_step.size() != dim_ ||
            d.code_norms.size() != (metric_ == Metric::Cosine ? 0 : rows) ||
            d.norms.size() != (metric_ == Metric::Cosine ? rows : 0) ||
            d.lifts.size() != (metric_ == Metric::InnerProduct ? rows : 0))
            throw std::invalid_argument("the derived arrays do not fit the graph's shape");
        codes_ = std::move(d.codes);
        code_offset_ = std::move(d.code_offset);
        code_step_ = std::move(d.code_step);
        code_norms_ = std::move(d.code_norms);
        norms_ = std::move(d.norms);
        lifts_ = std::move(d.lifts);
        return;
    }
    if (metric_ == Metric::Cosine) {
        std::vector<float>& norms = norms_.edit();
        norms.resize(count_);
        detail::parallel_for(ceil_div(count_, kRowBlock), [&](std::size_t b) {
            const std::size_t end = std::min(count_, (b + 1) * kRowBlock);
            for (std::size_t r = b * kRowBlock; r < end; ++r)
                norms[r] = norm_avx2(data_.data() + r * dim_, dim_);
        });
    }
    // The codes are a function of every stored vector, deleted ones included, which an add
    // trains them on: trained here on the same vectors, they are the codes the index held.
    if (count_ > 0) {
        code_offset_.resize(dim_);
        code_step_.resize(dim_);
        train_codes();
        compute_lifts();
    }
}

GraphIndex::Parts GraphIndex::release() {
    std::unique_lock lock(mutex_);
    Parts parts{
        dim_,           metric_, degree_,          build_width_,          search_width_,
        entry_,         count_,  std::move(data_), std::move(neighbors_), std::move(deleted_),
        std::move(ids_), std::nullopt};
    if (count_ > 0)
        parts.derived = Parts::Derived{std::move(codes_),      std::move(code_offset_),
                                       std::move(code_step_),  std::move(code_norms_),
                                       std::move(lifts_),      std::move(norms_)};
    count_ = 0;
    deleted_count_ = 0;
    entry_ = 0;
    data_ = {};
    norms_ = {};
    codes_ = {};
    code_norms_.clear();
    lifts_.clear();
    code_offset_.clear();
    code_step_.clear();
    neighbors_.clear();
    deleted_.clear();
    ids_ = detail::IdTable();
    return parts;
}

std::size_t GraphIndex::search_width() const {
    std::shared_lock lock(mutex_);
    return search_width_;
}

void GraphIndex::set_search_width(std::size_t width) {
    if (width == 0 || width > kMaxWidth)
        throw std::invalid_argument("search_width must be between 1 and 1048576");
    std::unique_lock lock(mutex_);
    search_width_ = width;
}

std::size_t GraphIndex::size() const {
    std::shared_lock lock(mutex_);
    return count_ - deleted_count_;
}

bool GraphIndex::contains(std::int64_t id) const {
    std::shared_lock lock(mutex_);
    const std::size_t row = ids_.find(id, count_);
    return row != detail::IdTable::npos && deleted_[row] == 0;
}

GraphIndex::View GraphIndex::view() const {
    std::shared_lock lock(mutex_);
    return {std::move(lock), dim_,        metric_,    degree_,     build_width_,
            search_width_,   count_,      entry_,     data_,       neighbors_,
            deleted_,        ids_,        codes_,     code_offset_, code_step_,
            code_norms_,     norms_,      lifts_};
}

// Room for every array is made first, so that a failure (memory) leaves the index as it was
// and the appends that follow cannot fail. The code tables are sized here, not by the
// constructors, so that an index that holds nothing (a loaded one too) costs nothing per
// dimension.
void GraphIndex::append_vectors(std::span<const float> data, std::size_t n) {
    code_offset_.resize(dim_);
    code_step_.resize(dim_);
    std::vector<float>& vectors = data_.edit();
    detail::reserve_more(vectors, n * dim_);
    std::vector<float>& norms = norms_.edit();
    std::vector<std::uint8_t>& codes = codes_.edit();
    if (metric_ == Metric::Cosine) detail::reserve_more(norms, n);
    detail::reserve_more(codes, n * dim_);
    if (metric_ != Metric::Cosine) detail::reserve_more(code_norms_, n);
    detail::reserve_more(neighbors_, n * degree_);
    detail::reserve_more(deleted_, n);
    const auto rows = data.first(n * dim_);
    vectors.insert(vectors.end(), rows.begin(), rows.end());
    if (metric_ == Metric::Cosine)
        for (std::size_t r = count_; r < count_ + n; ++r)
            norms.push_back(norm_avx2(data_.data() + r * dim_, dim_));
    codes.resize((count_ + n) * dim_);
    if (metric_ != Metric::Cosine) code_norms_.resize(count_ + n);
    neighbors_.resize((count_ + n) * degree_, kNoNeighbor);
    deleted_.resize(count_ + n, 0);
}

void GraphIndex::add(std::span<const float> vec) {
    if (vec.size() < dim_)
        throw std::invalid_argument("vector dimension does not match index dimension");
    add_batch(vec, 1);
}

void GraphIndex::add_batch(std::span<const float> data, std::size_t n) {
    std::unique_lock lock(mutex_);
    check_writable("add");
    if (!detail::holds_rows(data, n, dim_))
        throw std::invalid_argument("batch holds fewer than n rows of dim() floats");
    if (n > kMaxCount - count_) throw std::length_error(kTooMany);
    ids_.check_positions_add();
    if (n == 0) return;
    ids_.reserve(count_, n, false);
    append_vectors(data, n);
    ids_.append_positions(count_, n);
    const std::size_t first = count_;
    count_ += n;
    insert_rows(first);
}

void GraphIndex::add_with_ids(std::span<const float> data, std::size_t n,
                              std::span<const std::int64_t> ids) {
    std::unique_lock lock(mutex_);
    check_writable("add_with_ids");
    if (!detail::holds_rows(data, n, dim_))
        throw std::invalid_argument("batch holds fewer than n rows of dim() floats");
    if (ids.size() != n) throw std::invalid_argument("ids must hold one id per row");
    if (n > kMaxCount - count_) throw std::length_error(kTooMany);
    ids_.check_new_ids(ids, count_);
    if (n == 0) return;
    ids_.reserve(count_, n, true);
    append_vectors(data, n);
    ids_.append_ids(count_, ids);
    const std::size_t first = count_;
    count_ += n;
    insert_rows(first);
}

std::size_t GraphIndex::remove_ids(std::span<const std::int64_t> ids) {
    std::unique_lock lock(mutex_);
    check_writable("remove_ids");
    const std::vector<std::size_t> rows = ids_.rows_of(ids, count_);
    std::size_t removed = 0;
    for (const std::size_t row : rows) removed += deleted_[row] == 0;
    if (removed == 0) return 0;
    if (static_cast<double>(deleted_count_ + removed) >=
        kRepairShare * static_cast<double>(count_)) {
        // The repaired index is built aside from flags that include this removal, so a failure
        // leaves the index as it was, the removal not made.
        std::vector<std::uint8_t> gone = deleted_;
        for (const std::size_t row : rows) gone[row] = 1;
        GraphIndex repaired(dim_, metric_, degree_, build_width_);
        repair_into(gone, repaired);
        swap_rows(repaired);
        return removed;
    }
    for (const std::size_t row : rows) deleted_[row] = 1;
    deleted_count_ += removed;
    return removed;
}

void GraphIndex::repair() {
    std::unique_lock lock(mutex_);
    check_writable("repair");
    if (deleted_count_ == 0) return;
    GraphIndex repaired(dim_, metric_, degree_, build_width_);
    repair_into(deleted_, repaired);
    swap_rows(repaired);
}

std::vector<float> GraphIndex::reconstruct(std::span<const std::int64_t> ids) const {
    std::shared_lock lock(mutex_);
    for (const std::int64_t id : ids) {
        const std::size_t row = ids_.find(id, count_);
        if (row != detail::IdTable::npos && deleted_[row] != 0)
            throw std::invalid_argument("id " + std::to_string(id) + " is not in the index");
    }
    return copy_rows(data_, ids);
}

// ---------------------------------------------------------------------------------------------
// Building

float GraphIndex::build_distance(std::size_t a, std::size_t b) const {
    const float* x = data_.data() + a * dim_;
    const float* y = data_.data() + b * dim_;
    if (metric_ == Metric::Cosine)
        return cosine_from_norms(inner_product_avx2(x, y, dim_), norms_[a], norms_[b]);
    const float d = l2_distance_avx2(x, y, dim_);
    if (metric_ != Metric::InnerProduct) return d;
    const float lift = lifts_[a] - lifts_[b];
    return d + lift * lift;
}

float GraphIndex::build_distance_to(const float* q, float q_norm, std::size_t row) const {
    const float* x = data_.data() + row * dim_;
    if (metric_ == Metric::Cosine)
        return cosine_from_norms(inner_product_avx2(x, q, dim_), norms_[row], q_norm);
    const float d = l2_distance_avx2(x, q, dim_);
    if (metric_ != Metric::InnerProduct) return d;
    const float lift = lifts_[row] - q_norm;
    return d + lift * lift;
}

// Under the inner product the graph is built under squared L2 between the vectors lifted by one
// coordinate, sqrt(M^2 - |x|^2) with M the largest norm held: every lifted vector then has norm
// M, so for a query (lifted by 0) the lifted distance |q|^2 + M^2 - 2 q.x ranks as the inner
// product does, and a graph of lifted neighbours leads a walk towards the largest products. A
// graph of the plain vectors' neighbours does not: on 200,000 vectors of norms spread over
// [0.5, 5] its recall@10 stayed below 0.5 at any width. The largest norm is a maximum, so the
// lifts do not depend on the thread count.
void GraphIndex::compute_lifts() {
    lifts_.assign(metric_ == Metric::InnerProduct ? count_ : 0, 0.0f);
    if (lifts_.empty()) return;
    std::vector<float> squares(count_);
    detail::parallel_for(ceil_div(count_, kRowBlock), [&](std::size_t b) {
        const std::size_t end = std::min(count_, (b + 1) * kRowBlock);
        for (std::size_t r = b * kRowBlock; r < end; ++r) {
            const float* x = data_.data() + r * dim_;
            squares[r] = inner_product_avx2(x, x, dim_);
        }
    });
    float largest = 0.0f;
    for (const float sq : squares)
        if (std::isfinite(sq)) largest = std::max(largest, sq);
    for (std::size_t r = 0; r < count_; ++r)
        lifts_[r] =
            std::isfinite(squares[r]) ? std::sqrt(std::max(largest - squares[r], 0.0f)) : 0.0f;
}

// Per-coordinate codes: the range of each coordinate over every stored vector (under cosine,
// every vector scaled to unit length) split into 255 steps. Minima and maxima do not depend on
// the order they are taken in, so the codes are the same on any thread count.
void GraphIndex::train_codes() {
    // Sized here for every path that trains (an add has made the room already).
    std::vector<std::uint8_t>& codes = codes_.edit();
    codes.resize(count_ * dim_);
    code_norms_.resize(metric_ == Metric::Cosine ? 0 : count_);
    code_offset_.resize(dim_);
    code_step_.resize(dim_);
    const std::size_t blocks = ceil_div(count_, kRowBlock);
    std::vector<float> lo(blocks * dim_, std::numeric_limits<float>::infinity());
    std::vector<float> hi(blocks * dim_, -std::numeric_limits<float>::infinity());
    const auto coordinate = [&](std::size_t r, std::size_t t) {
        const float x = data_[r * dim_ + t];
        if (metric_ != Metric::Cosine) return x;
        return norms_[r] > 0.0f ? x / norms_[r] : 0.0f;
    };
    detail::parallel_for(blocks, [&](std::size_t b) {
        const std::size_t end = std::min(count_, (b + 1) * kRowBlock);
        for (std::size_t r = b * kRowBlock; r < end; ++r)
            for (std::size_t t = 0; t < dim_; ++t) {
                const float x = coordinate(r, t);
                if (!std::isfinite(x)) continue;
                lo[b * dim_ + t] = std::min(lo[b * dim_ + t], x);
                hi[b * dim_ + t] = std::max(hi[b * dim_ + t], x);
            }
    });
    for (std::size_t t = 0; t < dim_; ++t) {
        float l = std::numeric_limits<float>::infinity();
        float h = -l;
        for (std::size_t b = 0; b < blocks; ++b) {
            l = std::min(l, lo[b * dim_ + t]);
            h = std::max(h, hi[b * dim_ + t]);
        }
        const float step = (h - l) / 255.0f;
        const bool usable = l <= h && std::isfinite(step) && step > 0.0f;
        code_offset_[t] = l <= h ? l : 0.0f;
        code_step_[t] = usable ? step : 0.0f;
    }
    detail::parallel_for(blocks, [&](std::size_t b) {
        const std::size_t end = std::min(count_, (b + 1) * kRowBlock);
        for (std::size_t r = b * kRowBlock; r < end; ++r)
            for (std::size_t t = 0; t < dim_; ++t) {
                const float step = code_step_[t];
                const float c = step > 0.0f
                                    ? std::nearbyint((coordinate(r, t) - code_offset_[t]) / step)
                                    : 0.0f;
                // NaN and out-of-range values (an infinity) land on a valid code.
                codes[r * dim_ + t] =
                    static_cast<std::uint8_t>(c >= 0.0f ? std::min(c, 255.0f) : 0.0f);
            }
        if (code_norms_.empty()) return;
        for (std::size_t r = b * kRowBlock; r < end; ++r) {
            float sum = 0.0f;
            for (std::size_t t = 0; t < dim_; ++t) {
                const float x = code_step_[t] * static_cast<float>(codes[r * dim_ + t]);
                sum += x * x;
            }
            code_norms_[r] = sum;
        }
    });
}

// The entry point is the stored vector nearest to the mean of all (ties to the lowest row): a
// walk from the middle of the data reaches any region in few steps. The mean is summed in row
// order in double, so it does not depend on the thread count.
void GraphIndex::choose_entry() {
    std::vector<double> sum(dim_, 0.0);
    for (std::size_t r = 0; r < count_; ++r)
        for (std::size_t t = 0; t < dim_; ++t) sum[t] += data_[r * dim_ + t];
    std::vector<float> mean(dim_);
    for (std::size_t t = 0; t < dim_; ++t)
        mean[t] = static_cast<float>(sum[t] / static_cast<double>(count_));
    const float mean_norm = detail::metric_norm(metric_, mean.data(), dim_);
    Scored best{std::numeric_limits<float>::infinity(), 0};
    for (std::size_t r = 0; r < count_; ++r) {
        const float d = metric_ == Metric::InnerProduct
                            ? l2_distance_avx2(data_.data() + r * dim_, mean.data(), dim_)
                            : build_distance_to(mean.data(), mean_norm, r);
        const Scored s{d, static_cast<std::uint32_t>(r)};
        if (s < best) best = s;
    }
    entry_ = best.second;
}

std::vector<Scored> GraphIndex::build_search(std::size_t p,
                                             std::span<const std::uint32_t> seeds) const {
    const float* q = data_.data() + p * dim_;
    const float q_norm = metric_ == Metric::Cosine         ? norms_[p]
                         : metric_ == Metric::InnerProduct ? lifts_[p]
                                                           : 0.0f;
    std::vector<std::uint32_t> expanded;
    expanded.reserve(2 * build_width_);
    // The walk ranks by the codes, under the metric the graph is built under; the prune then
    // works on exact distances.
    CodeQuery code_query(metric_ == Metric::Cosine ? Metric::Cosine : Metric::L2, q, dim_,
                         codes_.data(), code_norms_.data(), code_offset_.data(), code_step_.data());
    if (metric_ == Metric::InnerProduct) code_query.lift(lifts_.data(), q_norm);
    Beam beam(build_width_);
    walk(
        neighbors_.data(), degree_, count_, seeds, beam, code_query, [](const Scored&) {},
        [&](std::uint32_t row) { expanded.push_back(row); });
    // The nodes expanded are the candidates of the prune, with their exact distances.
    std::vector<Scored> cands;
    cands.reserve(expanded.size());
    for (const std::uint32_t row : expanded)
        if (row != p) cands.emplace_back(build_distance_to(q, q_norm, row), row);
    std::sort(cands.begin(), cands.end());
    return cands;
}

// The robust prune: candidates are taken nearest first, and one is dropped when a neighbour
// already kept is nearer to it, by the factor kAlpha on the squared distance, than p is. The
// factor keeps some longer edges, which shortens the walks.
void GraphIndex::prune_into(std::size_t p, const std::vector<Scored>& cands, std::uint32_t* out,
                            float* out_dist) const {
    std::size_t kept = 0;
    for (const Scored& c : cands) {
        if (kept == degree_) break;
        if (c.second == p) continue;
        bool occluded = false;
        for (std::size_t j = 0; j < kept && !occluded; ++j)
            occluded = out[j] == c.second || kAlpha * build_distance(out[j], c.second) <= c.first;
        if (occluded) continue;
        out_dist[kept] = c.first;
        out[kept++] = c.second;
    }
    std::fill(out + kept, out + degree_, kNoNeighbor);
}

// Batched insertion. The rows of a batch search the graph as it stood before the batch, in
// parallel, and each keeps a pruned list of what it found; their lists are then written, and the
// back-edges are merged target by target, each target's new sources in row order. No step depends
// on the order in which threads finish, so the graph is the same on any thread count.
void GraphIndex::insert_rows(std::size_t first) {
    train_codes();
    compute_lifts();
    std::vector<std::uint32_t> order;
    order.reserve(count_ - first);
    if (first == 0) {
        // A new graph starts from its entry point alone.
        choose_entry();
        order.push_back(entry_);
    }
    for (std::size_t r = first; r < count_; ++r)
        if (first != 0 || r != entry_) order.push_back(static_cast<std::uint32_t>(r));

    std::size_t in_graph = first;
    std::size_t pos = 0;
    if (first == 0) {
        in_graph = 1;
        pos = 1;
    }
    // The distance of every list entry to its row, kept through the build so that merging
    // back-edges into a full list does not compute them again: known for the lists written by
    // this call, computed on first use (NaN until then) for lists of earlier calls.
    std::vector<float> list_dist(count_ * degree_, std::numeric_limits<float>::quiet_NaN());
    std::vector<std::uint32_t> lists;
    struct Edge {
        std::uint32_t target;
        std::uint32_t source;
        float distance;
    };
    std::vector<Edge> edges;
    while (pos < order.size()) {
        const std::size_t batch = std::min({order.size() - pos, in_graph, kMaxBatch});
        const std::uint32_t* members = order.data() + pos;
        lists.assign(batch * degree_, kNoNeighbor);
        // The graph as it stands: rows before this call, then the rows of this call inserted.
        const std::vector<std::uint32_t> seeds = seeds_of(entry_, in_graph, [&](std::size_t i) {
            return i < first ? static_cast<std::uint32_t>(i) : order[i - first];
        });
        detail::parallel_for(batch, [&](std::size_t i) {
            prune_into(members[i], build_search(members[i], seeds), lists.data() + i * degree_,
                       list_dist.data() + std::size_t{members[i]} * degree_);
        });
        edges.clear();
        for (std::size_t i = 0; i < batch; ++i) {
            const std::uint32_t* list = lists.data() + i * degree_;
            const float* dist = list_dist.data() + std::size_t{members[i]} * degree_;
            std::copy_n(list, degree_, neighbors_.data() + std::size_t{members[i]} * degree_);
            // The distance between two rows does not depend on which is the source.
            for (std::size_t j = 0; j < degree_ && list[j] != kNoNeighbor; ++j)
                edges.push_back({list[j], members[i], dist[j]});
        }
        std::sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) {
            return std::pair(a.target, a.source) < std::pair(b.target, b.source);
        });
        std::vector<std::size_t> starts;
        for (std::size_t e = 0; e < edges.size(); ++e)
            if (e == 0 || edges[e].target != edges[e - 1].target) starts.push_back(e);
        starts.push_back(edges.size());
        detail::parallel_for(starts.size() - 1, [&](std::size_t g) {
            const std::uint32_t target = edges[starts[g]].target;
            std::uint32_t* list = neighbors_.data() + std::size_t{target} * degree_;
            float* dist = list_dist.data() + std::size_t{target} * degree_;
            std::size_t n = 0;
            while (n < degree_ && list[n] != kNoNeighbor) ++n;
            const std::size_t added = starts[g + 1] - starts[g];
            if (n + added <= degree_) {
                for (std::size_t e = starts[g]; e < starts[g + 1]; ++e) {
                    dist[n] = edges[e].distance;
                    list[n++] = edges[e].source;
                }
                return;
            }
            // A full list takes each new source (in row order) unless a held neighbour nearer
            // to the target occludes it, by the prune's rule, and then gives up its farthest
            // neighbour for it if the source is nearer. This checks each source against the held
            // list only, where a fresh prune over old and new would compare every pair: it
            // cut the build of 50,000 SIFT vectors from 8.0 s to 5.8 s at the same recall.
            std::vector<Scored> held;
            held.reserve(degree_);
            for (std::size_t j = 0; j < n; ++j) {
                if (std::isnan(dist[j])) dist[j] = build_distance(target, list[j]);
                held.emplace_back(dist[j], list[j]);
            }
            for (std::size_t e = starts[g]; e < starts[g + 1]; ++e) {
                const std::uint32_t src = edges[e].source;
                const Scored c{edges[e].distance, src};
                bool occluded = false;
                for (std::size_t j = 0; j < held.size() && !occluded; ++j)
                    occluded = held[j].first < c.first &&
                               kAlpha * build_distance(held[j].second, src) <= c.first;
                if (occluded) continue;
                if (held.size() < degree_) {
                    held.push_back(c);
                    continue;
                }
                const auto worst = std::max_element(held.begin(), held.end());
                if (c < *worst) *worst = c;
            }
            std::sort(held.begin(), held.end());
            for (std::size_t j = 0; j < degree_; ++j) {
                list[j] = j < held.size() ? held[j].second : kNoNeighbor;
                if (j < held.size()) dist[j] = held[j].first;
            }
        });
        pos += batch;
        in_graph += batch;
    }
    if (first != 0) choose_entry();
}

// ---------------------------------------------------------------------------------------------
// Repairing after removal

// A node keeps its list when it points at no dropped row. Otherwise its candidates are its live
// neighbours and the live neighbours of the dropped ones (the paths through a dropped node,
// shortened by one step), pruned as the build prunes: ranked by (distance, row), so the list
// depends on nothing but the old graph.
bool GraphIndex::relink(std::size_t p, std::span<const std::uint8_t> gone,
                        std::vector<std::uint32_t>& scratch, std::uint32_t* out) const {
    const std::uint32_t* list = neighbors_.data() + p * degree_;
    std::size_t n = 0;
    bool touched = false;
    for (; n < degree_ && list[n] != kNoNeighbor; ++n) touched = touched || gone[list[n]] != 0;
    if (!touched) {
        std::copy_n(list, degree_, out);
        return false;
    }
    scratch.clear();
    for (std::size_t j = 0; j < n; ++j) {
        const std::uint32_t v = list[j];
        if (gone[v] == 0) {
            scratch.push_back(v);
            continue;
        }
        const std::uint32_t* second = neighbors_.data() + std::size_t{v} * degree_;
        for (std::size_t i = 0; i < degree_ && second[i] != kNoNeighbor; ++i)
            if (gone[second[i]] == 0 && second[i] != p) scratch.push_back(second[i]);
    }
    std::sort(scratch.begin(), scratch.end());
    scratch.erase(std::unique(scratch.begin(), scratch.end()), scratch.end());
    std::vector<Scored> cands;
    cands.reserve(scratch.size());
    for (const std::uint32_t v : scratch) cands.emplace_back(build_distance(p, v), v);
    std::sort(cands.begin(), cands.end());
    float dist[kMaxDegree];
    prune_into(p, cands, out, dist);
    return true;
}

void GraphIndex::take_back_edges(std::size_t target,
                                 std::span<const std::pair<std::uint32_t, std::uint32_t>> edges,
                                 std::uint32_t* list) const {
    std::vector<Scored> held;
    held.reserve(degree_);
    for (std::size_t j = 0; j < degree_ && list[j] != kNoNeighbor; ++j)
        held.emplace_back(build_distance(target, list[j]), list[j]);
    for (const auto& edge : edges) {
        const Scored c{build_distance(target, edge.second), edge.second};
        if (held.size() < degree_) {
            held.push_back(c);
            continue;
        }
        bool occluded = false;
        for (std::size_t j = 0; j < held.size() && !occluded; ++j)
            occluded = held[j].first < c.first &&
                       kAlpha * build_distance(held[j].second, c.second) <= c.first;
        if (occluded) continue;
        const auto worst = std::max_element(held.begin(), held.end());
        if (c < *worst) *worst = c;
    }
    std::sort(held.begin(), held.end());
    for (std::size_t j = 0; j < degree_; ++j)
        list[j] = j < held.size() ? held[j].second : kNoNeighbor;
}

void GraphIndex::repair_into(std::span<const std::uint8_t> gone, GraphIndex& out) const {
    std::vector<std::uint32_t> kept;  // the old row of each new row
    std::vector<std::uint32_t> renumbered(count_, kNoNeighbor);
    for (std::size_t r = 0; r < count_; ++r) {
        if (gone[r] != 0) continue;
        renumbered[r] = static_cast<std::uint32_t>(kept.size());
        kept.push_back(static_cast<std::uint32_t>(r));
    }
    const std::size_t live = kept.size();

    // Every remaining vector keeps its id, so the table is held (a removal from an index keyed
    // by positions leaves ids that are no longer the rows).
    std::vector<std::uint64_t> ids(live);
    for (std::size_t i = 0; i < live; ++i) ids[i] = ids_.id(kept[i]);
    out.ids_.restore(std::move(ids), live, ids_.next_position(), ids_.caller_keyed(), true);

    std::vector<float>& out_vectors = out.data_.edit();
    out_vectors.resize(live * dim_);
    for (std::size_t i = 0; i < live; ++i)
        std::copy_n(data_.data() + std::size_t{kept[i]} * dim_, dim_,
                    out_vectors.data() + i * dim_);
    if (metric_ == Metric::Cosine) {
        std::vector<float>& out_norms = out.norms_.edit();
        out_norms.resize(live);
        for (std::size_t i = 0; i < live; ++i) out_norms[i] = norms_[kept[i]];
    }
    out.count_ = live;
    out.codes_.edit().resize(live * dim_);
    out.deleted_.assign(live, 0);
    if (live == 0) return;
    if (static_cast<double>(count_ - live) > kRebuildShare * static_cast<double>(count_)) {
        out.neighbors_.assign(live * degree_, kNoNeighbor);
        out.insert_rows(0);
        return;
    }

    // The lists are chosen in the old rows' numbers (the distances are taken there), then
    // renumbered.
    out.neighbors_.resize(live * degree_);
    std::vector<std::uint8_t> relinked(live, 0);
    detail::parallel_for(ceil_div(live, kRelinkBlock), [&](std::size_t b) {
        std::vector<std::uint32_t> scratch;
        const std::size_t end = std::min(live, (b + 1) * kRelinkBlock);
        for (std::size_t i = b * kRelinkBlock; i < end; ++i)
            relinked[i] = relink(kept[i], gone, scratch, out.neighbors_.data() + i * degree_);
    });
    // Back-edges: a list chosen again offers its node to each neighbour not yet pointing back,
    // as the build does, so that the lists the prune has thinned fill again.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> edges;  // (target new row, source old)
    for (std::size_t i = 0; i < live; ++i) {
        if (relinked[i] == 0) continue;
        const std::uint32_t* list = out.neighbors_.data() + i * degree_;
        for (std::size_t j = 0; j < degree_ && list[j] != kNoNeighbor; ++j) {
            const std::uint32_t target = renumbered[list[j]];
            const std::uint32_t* back = out.neighbors_.data() + std::size_t{target} * degree_;
            if (std::find(back, back + degree_, kept[i]) == back + degree_)
                edges.emplace_back(target, kept[i]);
        }
    }
    std::sort(edges.begin(), edges.end());
    std::vector<std::size_t> starts;
    for (std::size_t e = 0; e < edges.size(); ++e)
        if (e == 0 || edges[e].first != edges[e - 1].first) starts.push_back(e);
    starts.push_back(edges.size());
    detail::parallel_for(starts.size() - 1, [&](std::size_t g) {
        const std::uint32_t target = edges[starts[g]].first;
        take_back_edges(kept[target],
                        std::span(edges).subspan(starts[g], starts[g + 1] - starts[g]),
                        out.neighbors_.data() + std::size_t{target} * degree_);
    });
    detail::parallel_for(ceil_div(live, kRelinkBlock), [&](std::size_t b) {
        const std::size_t end = std::min(live, (b + 1) * kRelinkBlock) * degree_;
        for (std::size_t e = b * kRelinkBlock * degree_; e < end; ++e)
            if (out.neighbors_[e] != kNoNeighbor) out.neighbors_[e] = renumbered[out.neighbors_[e]];
    });
    out.compute_lifts();
    out.link_orphans();
    out.train_codes();
    out.choose_entry();
}

// A node whose in-edges all came from dropped nodes, or whose last in-edge a new list pruned
// away, could no longer be reached by any walk; so could a node the build left without one. The
// few such nodes are linked in row order, so the result does not depend on the thread count.
void GraphIndex::link_orphans() {
    std::vector<std::uint32_t> pointed(count_, 0);  // in-edges per node
    for (const std::uint32_t v : neighbors_)
        if (v != kNoNeighbor) ++pointed[v];
    std::vector<std::pair<std::uint32_t, std::uint32_t>> edges;  // (nearest neighbour, orphan)
    for (std::size_t q = 0; q < count_; ++q) {
        if (pointed[q] != 0) continue;
        const std::uint32_t* list = neighbors_.data() + q * degree_;
        Scored nearest{std::numeric_limits<float>::infinity(), kNoNeighbor};
        for (std::size_t j = 0; j < degree_ && list[j] != kNoNeighbor; ++j)
            nearest = std::min(nearest, Scored{build_distance(q, list[j]), list[j]});
        if (nearest.second != kNoNeighbor)
            edges.emplace_back(nearest.second, static_cast<std::uint32_t>(q));
    }
    std::sort(edges.begin(), edges.end());
    for (const auto& [target, orphan] : edges) {
        std::uint32_t* list = neighbors_.data() + std::size_t{target} * degree_;
        std::size_t n = 0;
        while (n < degree_ && list[n] != kNoNeighbor) ++n;
        std::size_t slot = n;
        if (n == degree_) {
            Scored farthest{-std::numeric_limits<float>::infinity(), 0};
            for (std::size_t j = 0; j < n; ++j) {
                const Scored s{build_distance(target, list[j]), list[j]};
                if (pointed[list[j]] > 1 && farthest < s) {
                    farthest = s;
                    slot = j;
                }
            }
            if (slot == n) continue;
            --pointed[list[slot]];
        }
        list[slot] = orphan;
        ++pointed[orphan];
    }
}

void GraphIndex::swap_rows(GraphIndex& other) noexcept {
    std::swap(count_, other.count_);
    std::swap(deleted_count_, other.deleted_count_);
    std::swap(entry_, other.entry_);
    std::swap(data_, other.data_);
    std::swap(norms_, other.norms_);
    std::swap(codes_, other.codes_);
    code_norms_.swap(other.code_norms_);
    lifts_.swap(other.lifts_);
    code_offset_.swap(other.code_offset_);
    code_step_.swap(other.code_step_);
    neighbors_.swap(other.neighbors_);
    deleted_.swap(other.deleted_);
    std::swap(ids_, other.ids_);
}

// ---------------------------------------------------------------------------------------------
// Searching

std::vector<Neighbor> GraphIndex::exact_scan(const float* q, std::size_t k,
                                             const detail::RowSet* allowed) const {
    detail::TopK top(k);
    const float q_norm = detail::metric_norm(metric_, q, dim_);
    const auto offer = [&](std::size_t row) {
        if (deleted_[row] != 0) return;
        top.offer(ids_.id(row),
                  detail::exact_distance(metric_, data_.data() + row * dim_, q, dim_,
                                         metric_ == Metric::Cosine ? norms_[row] : 0.0f, q_norm));
    };
    if (allowed != nullptr) {
        allowed->for_each(offer);
    } else {
        for (std::size_t row = 0; row < count_; ++row) offer(row);
    }
    return top.take_sorted();
}

// The walk scores nodes by their codes; every node met that the query may return (allowed, not
// deleted) is a candidate, and the search_width best candidates by code score are re-ranked by
// their exact distance. Nodes the query may not return still route the walk. A k beyond
// search_width widens the walk to k, so that a query finds k results wherever k are held.
std::vector<Neighbor> GraphIndex::query_unlocked(std::span<const float> vec, std::size_t k,
                                                 const detail::RowSet* allowed) const {
    if (vec.size() < dim_)
        throw std::invalid_argument("query dimension does not match index dimension");
    const std::size_t live = count_ - deleted_count_;
    const std::size_t candidates = allowed != nullptr ? allowed->count() : live;
    if (candidates == 0 || live == 0 || k == 0) return {};
    const float* q = vec.data();
    const std::size_t search_width = std::max(search_width_, k);
    if (search_width >= live ||
        (allowed != nullptr && allowed->count() * kExactFilterRatio < count_))
        return exact_scan(q, std::min(k, candidates), allowed);

    const CodeQuery code_query(metric_, q, dim_, codes_.data(), code_norms_.data(),
                               code_offset_.data(), code_step_.data());
    const float q_norm = detail::metric_norm(metric_, q, dim_);
    const std::vector<std::uint32_t> seeds =
        seeds_of(entry_, count_, [](std::size_t i) { return static_cast<std::uint32_t>(i); });
    const auto exact = [&](std::size_t row) {
        return detail::exact_distance(metric_, data_.data() + row * dim_, q, dim_,
                                      metric_ == Metric::Cosine ? norms_[row] : 0.0f, q_norm);
    };
    const auto fetch_vector = [&](std::size_t row) {
        const char* at = reinterpret_cast<const char*>(data_.data() + row * dim_);
        for (std::size_t b = 0; b < dim_ * sizeof(float); b += 64) __builtin_prefetch(at + b, 0, 3);
    };

    if (allowed == nullptr && deleted_count_ == 0) {
        // Every node met may be returned, so the beam holds the search_width best candidates
        // by code score: they are re-ranked. A beam short of k (nodes the walk cannot reach)
        // gives way to the exact scan, as below.
        Beam beam(search_width);
        walk(
            neighbors_.data(), degree_, count_, seeds, beam, code_query, [](const Scored&) {},
            [](std::uint32_t) {});
        if (beam.size() < std::min(k, candidates))
            return exact_scan(q, std::min(k, candidates), nullptr);
        detail::TopK top(std::min(k, beam.size()));
        if (beam.size() > 0) fetch_vector(beam[0].second);
        for (std::size_t i = 0; i < beam.size(); ++i) {
            if (i + 1 < beam.size()) fetch_vector(beam[i + 1].second);
            top.offer(ids_.id(beam[i].second), exact(beam[i].second));
        }
        return top.take_sorted();
    }

    std::vector<Scored> met;
    met.reserve(4 * search_width);
    // Under a filter the walk keeps more nodes, since only some of those it meets are
    // candidates: the width grows with the square root of the share filtered out (at 5 % allowed
    // of 500,000 SIFT vectors, width 64 found 0.81 of the true ten without it).
    std::size_t width = search_width;
    if (allowed != nullptr) {
        const double share = static_cast<double>(count_) / static_cast<double>(allowed->count());
        width =
            std::min(live, static_cast<std::size_t>(static_cast<double>(width) * std::sqrt(share)));
    }
    Beam beam(width);
    walk(
        neighbors_.data(), degree_, count_, seeds, beam, code_query,
        [&](const Scored& s) {
            if (deleted_[s.second] == 0 && (allowed == nullptr || allowed->contains(s.second)))
                met.push_back(s);
        },
        [](std::uint32_t) {});
    // Nodes the walk cannot reach, or a filter that leaves few of the nodes it meets, may leave
    // fewer candidates than the answer needs: then the allowed vectors are scored exactly, so
    // that a query is short of k only where fewer than k are held.
    if (met.size() < std::min(k, candidates))
        return exact_scan(q, std::min(k, candidates), allowed);
    const std::size_t rerank = std::min(met.size(), search_width);
    std::partial_sort(met.begin(), met.begin() + static_cast<std::ptrdiff_t>(rerank), met.end());

    detail::TopK top(std::min(k, rerank));
    for (std::size_t i = 0; i < rerank; ++i) {
        if (i + 1 < rerank) fetch_vector(met[i + 1].second);
        top.offer(ids_.id(met[i].second), exact(met[i].second));
    }
    return top.take_sorted();
}

// Each row goes through query_unlocked, so a batch answers exactly as single queries do.
std::vector<std::vector<Neighbor>> GraphIndex::batch_unlocked(std::span<const float> queries,
                                                              std::size_t n, std::size_t k,
                                                              const detail::RowSet* allowed) const {
    std::vector<std::vector<Neighbor>> results(n);
    detail::parallel_for(n, [&](std::size_t i) {
        results[i] = query_unlocked(queries.subspan(i * dim_, dim_), k, allowed);
    });
    return results;
}

}  // namespace corvane
