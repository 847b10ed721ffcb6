// The inverted-file search: choosing the lists a query probes (the coarse step), scanning them
// into a candidate pool, and the batch that reads each probed list once for a group of rows.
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

#include "corvane/common/parallel.h"
#include "corvane/common/topk.h"
#include "corvane/flat/skip_tests.h"
#include "corvane/ivf/ivf_index.h"
#include "corvane/ivf/packed_codes.h"
#include "corvane/kernels/distance.h"
#include "corvane/kernels/fast_scan.h"
#include "corvane/kernels/kernels.h"

namespace corvane {
namespace {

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
// A batch on raw lists scores groups of rows together (scan_chosen_lists_together) whose scores
// take at most this many bytes, counted from the real lengths of the lists they probe.
constexpr std::size_t kTogetherScoreBytes = std::size_t{32} << 20;
// The rows handed to a thread are planned for half of it from the average list length: the lists
// a query probes are the longer ones more often than not, so that a thread's rows still make one
// group, and each list is read once for all of them, on most data.
constexpr std::size_t kTogetherPlanBytes = kTogetherScoreBytes / 2;
// The piece of a list scored for all of its rows before the next: within the first-level cache.
constexpr std::size_t kTogetherPieceBytes = 32 * 1024;

// The distances searched at once for those a full selector could take (offer_all).
constexpr std::size_t kMaxOfferRun = 256;

std::size_t ceil_div(std::size_t a, std::size_t b) { return (a + b - 1) / b; }

// The metric's distances of `count` rows stored back to back (rows: count x dim floats) to q (dim
// floats): squared distances, negated inner products, or cosine distances formed from the inner
// products and the norms (row_norms: count floats, and q_norm; read under cosine only) exactly as
// cosine_distance_avx2(row, q, dim) forms them. Streamed reads the rows one after another (the
// order for rows from memory), the other form several side by side (rows in cache); every row's
// distance is bit for bit the same either way, and the same as for a count of 1.
template <bool kStreamed>
void metric_distances(Metric metric, const float* rows, const float* row_norms, std::size_t count,
                      const float* q, float q_norm, std::size_t dim, float* out) {
    if (metric == Metric::L2) {
        if constexpr (kStreamed) {
            l2_distances_streamed_avx2(rows, count, q, dim, out);
        } else {
            l2_distances_avx2(rows, count, q, dim, out);
        }
        return;
    }
    if constexpr (kStreamed) {
        inner_products_streamed_avx2(rows, count, q, dim, out);
    } else {
        inner_products_avx2(rows, count, q, dim, out);
    }
    if (metric == Metric::InnerProduct) {
        for (std::size_t i = 0; i < count; ++i) out[i] = -out[i];
    } else {
        detail::cosines_from_norms(out, row_norms, q_norm, count, out);
    }
}

// The norms of a list's entries from entry `from` on, or null where the list keeps none.
const float* norms_from(const InvertedList& list, std::size_t from) {
    return list.norms.empty() ? nullptr : list.norms.data() + from;
}

// The largest score buffer of scan_chosen_lists_together since detail::take_together_scores_peak
// last read it, for the tests of its bound.
std::atomic<std::size_t> together_scores_peak{0};

void note_together_scores(std::size_t bytes) {
    std::size_t seen = together_scores_peak.load(std::memory_order_relaxed);
    while (bytes > seen &&
           !together_scores_peak.compare_exchange_weak(seen, bytes, std::memory_order_relaxed)) {
    }
}

// Offers distances[j] as centroid c0 + j to selector, for j in increasing order. Once the selector
// is full, a distance above its worst is refused and changes nothing: such offers are passed over,
// found in registers, and of each run of distances only those not above the worst at the run's
// start are offered (for a finite worst, those below the next float up). A selector whose worst
// is not finite is offered everything.
void offer_all(detail::TopK& selector, std::size_t c0, const float* distances, std::size_t count) {
    std::size_t j = 0;
    for (; j < count && !selector.full(); ++j) selector.offer(c0 + j, distances[j]);
    if (j == count) return;
    if (!std::isfinite(selector.worst())) {  // stays finite once it is: a NaN never enters then
        for (; j < count; ++j) selector.offer(c0 + j, distances[j]);
        return;
    }
    std::uint16_t at[kMaxOfferRun];
    for (; j < count; j += kMaxOfferRun) {
        const std::size_t n = std::min(kMaxOfferRun, count - j);
        const float limit =
            std::nextafter(selector.worst(), std::numeric_limits<float>::infinity());
        const std::size_t below = detail::positions_below(distances + j, n, limit, at);
        for (std::size_t p = 0; p < below; ++p)
            selector.offer(c0 + j + at[p], distances[j + at[p]]);
    }
}

}  // namespace

// Rows are answered a block at a time: the block's lists are chosen together, so that every
// centroid is read once per block rather than once per row; each row then scans its own lists,
// or, for raw lists and large enough blocks, the block reads each probed list once for all the
// rows that probe it (scan_chosen_lists_together).
// A row's probes come from the same distances offered in the same order as in query(), so the
// answers are the same bit for bit.
std::vector<std::vector<Neighbor>> IVFIndex::batch_unlocked(std::span<const float> queries,
                                                            std::size_t n, std::size_t k,
                                                            const detail::RowSet* allowed) const {
    std::vector<std::vector<Neighbor>> results(n);
    if (n == 0 || !query_ready(k)) return results;
    // Answers every row, choosing the lists of block_rows rows at a time through
    // choose(rows of block, row count, their selectors).
    const auto answer = [&](std::size_t block_rows, const auto& choose) {
        const std::size_t together = allowed == nullptr ? together_block_rows(n) : 0;
        if (together != 0) {
            detail::parallel_for(ceil_div(n, together), [&](std::size_t b) {
                const std::size_t row0 = b * together;
                const std::size_t rows = std::min(together, n - row0);
                const float* block = queries.data() + row0 * dim_;
                std::vector<detail::TopK> selectors(rows, detail::TopK(nprobe_));
                for (std::size_t p = 0; p < rows; p += block_rows) {
                    const std::size_t count = std::min(block_rows, rows - p);
                    choose(block + p * dim_, count, std::span(selectors.data() + p, count));
                }
                scan_chosen_lists_together(block, rows, k, selectors, results.data() + row0);
            });
            return;
        }
        detail::parallel_for(ceil_div(n, block_rows), [&](std::size_t b) {
            const std::size_t row0 = b * block_rows;
            const std::size_t rows = std::min(block_rows, n - row0);
            const float* block = queries.data() + row0 * dim_;
            std::vector<detail::TopK> selectors(rows, detail::TopK(nprobe_));
            choose(block, rows, std::span(selectors));
            for (std::size_t r = 0; r < rows; ++r)
                results[row0 + r] = scan_chosen_lists(block + r * dim_, k, selectors[r], allowed);
        });
    };
    // With more centroids than probes, a panel of rows meets the centroids through the product
    // kernel and the batch filter of the metric, which discards the centroids that cannot be
    // probed; the filter's terms of the centroids are computed once for the batch.
    const auto bounded_by = [&](const auto& filter) {
        std::vector<float> terms(nlist_);
        for (std::size_t c = 0; c < nlist_; ++c)
            terms[c] = filter.candidate_term(centroids_.data() + c * dim_,
                                             centroid_norms_.empty() ? 0.0f : centroid_norms_[c]);
        answer(kPanel, [&](const float* block, std::size_t rows, std::span<detail::TopK> part) {
            choose_lists_bounded(block, rows, filter, terms.data(), part);
        });
    };
    if (nprobe_ >= nlist_ || dim_ == 0 || dim_ > detail::L2SkipTest::max_dim ||
        ceil_div(n, num_threads()) < kPanel) {
        answer(kQueryBlock, [&](const float* block, std::size_t rows,
                                std::span<detail::TopK> part) { choose_lists(block, rows, part); });
        return results;
    }
    switch (metric_) {
        case Metric::InnerProduct:
            bounded_by(detail::InnerProductFilter(dim_));
            break;
        case Metric::Cosine:
            bounded_by(detail::CosineFilter(dim_));
            break;
        case Metric::L2:
            bounded_by(detail::L2Filter(dim_, detail::L2Filter::Ties::Refused));
            break;
    }
    return results;
}

std::vector<Neighbor> IVFIndex::query_unlocked(std::span<const float> vec, std::size_t k,
                                               const detail::RowSet* allowed) const {
    if (vec.size() < dim_)
        throw std::invalid_argument("query dimension does not match index dimension");
    if (!query_ready(k)) return {};
    std::vector<detail::TopK> selectors(1, detail::TopK(nprobe_));
    choose_lists(vec.data(), 1, selectors);
    return scan_chosen_lists(vec.data(), k, selectors[0], allowed);
}

void IVFIndex::choose_lists(const float* queries, std::size_t rows,
                            std::span<detail::TopK> selectors) const {
    const std::size_t row_bytes = std::max<std::size_t>(dim_, 1) * sizeof(float);
    const std::size_t block = std::clamp(kCentroidBlockBytes / row_bytes, std::size_t{8}, nlist_);
    std::vector<float> distances(block);
    std::vector<float> q_norms(metric_ == Metric::Cosine ? rows : 0);
    for (std::size_t r = 0; r < q_norms.size(); ++r)
        q_norms[r] = norm_avx2(queries + r * dim_, dim_);
    for (std::size_t c0 = 0; c0 < nlist_; c0 += block) {
        const std::size_t count = std::min(block, nlist_ - c0);
        const float* norms = centroid_norms_.empty() ? nullptr : centroid_norms_.data() + c0;
        for (std::size_t r = 0; r < rows; ++r) {
            metric_distances<false>(metric_, centroids_.data() + c0 * dim_, norms, count,
                                    queries + r * dim_, q_norms.empty() ? 0.0f : q_norms[r], dim_,
                                    distances.data());
            offer_all(selectors[r], c0, distances.data(), count);
        }
    }
}

// The probes of choose_lists, found with less arithmetic. The first nprobe centroids fill every
// selector; after that a (row, centroid) pair is offered only when the filter cannot prove that
// its selector would refuse it, and then with the distance choose_lists offers. The filter's
// exact distance is the metric's one-row kernel with the centroid first, under cosine
// cosine_from_norms of that inner product, the centroid's kept norm and the row's norm_avx2 (the
// filter's row term): the very numbers metric_distances forms from its many-row kernels and
// cosines_from_norms, which equal the one-row forms bit for bit, and the numbers the skip tests
// bound. A skipped offer would have been refused, and a refusal leaves a selector as it was, so
// every selector ends as in choose_lists.
template <class Filter>
void IVFIndex::choose_lists_bounded(const float* queries, std::size_t rows, const Filter& filter,
                                    const float* terms, std::span<detail::TopK> selectors) const {
    assert(rows <= kPanel && nprobe_ < nlist_);
    std::vector<float> packed(kPanel * dim_, 0.0f);  // rows missing from the panel are zeros
    float row_terms[kPanel] = {};
    float limits[kPanel] = {};
    for (std::size_t r = 0; r < rows; ++r) {
        row_terms[r] = filter.row_term(queries + r * dim_);
        filter.pack(queries + r * dim_, row_terms[r], packed.data() + r);
    }
    const float* centroids = centroids_.data();
    const float* norms = centroid_norms_.empty() ? nullptr : centroid_norms_.data();
    const auto distance = [&](std::size_t c, std::size_t r) {
        return filter.distance(centroids + c * dim_, norms != nullptr ? norms[c] : 0.0f,
                               queries + r * dim_, row_terms[r]);
    };
    for (std::size_t c = 0; c < nprobe_; ++c)
        for (std::size_t r = 0; r < rows; ++r) selectors[r].offer(c, distance(c, r));
    for (std::size_t r = 0; r < rows; ++r)
        limits[r] = filter.limit(selectors[r].worst(), row_terms[r]);

    const unsigned valid = (1u << rows) - 1u;
    unsigned skips[kGroup];
    for (std::size_t group = nprobe_; group < nlist_; group += kGroup) {
        const std::size_t nv = std::min(kGroup, nlist_ - group);
        filter.skips(packed.data(), centroids + group * dim_, nv, row_terms, terms + group,
                     norms != nullptr ? norms + group : nullptr, limits, skips);
        for (std::size_t j = 0; j < nv; ++j) {
            const std::size_t c = group + j;
            for (unsigned keep = valid & ~skips[j]; keep != 0; keep &= keep - 1) {
                const auto r = static_cast<std::size_t>(__builtin_ctz(keep));
                if (selectors[r].offer(c, distance(c, r)))
                    limits[r] = filter.limit(selectors[r].worst(), row_terms[r]);
            }
        }
    }
}

std::vector<Neighbor> IVFIndex::scan_chosen_lists(const float* q, std::size_t k,
                                                  detail::TopK& selector,
                                                  const detail::RowSet* allowed) const {
    if (fast_scan_) return scan_packed_lists(q, k, selector.take_worst_first(), allowed);
    detail::CandidatePool pool(k, std::size_t{count_} + 1);
    detail::ScanBuffers buffers;
    if (pq_) {
        const std::size_t m = pq_->num_subspaces();
        buffers.residual.resize(dim_);
        if (pq_distance_ == PQDistance::ADC)
            buffers.table.resize(m * pq_->centroids_per_subspace());
        buffers.rows.resize(m);
    }
    const auto probes = selector.take_worst_first();
    // Under inner product and cosine a query has one table for every list (scan_list).
    if (!pq_ || pq_distance_ != PQDistance::ADC || metric_ != Metric::L2) {
        for (const Neighbor& probe : probes) scan_list(probe.id, q, buffers, pool, allowed);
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
            const std::size_t c = probes[g].id;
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

// One scanner per encoding: prepared for a query and a list, it scores a chunk of the list's
// entries (chunk) or a single entry (one), and a single entry's score is bit for bit the one the
// chunk gives it. A new encoding is a new scanner; scan_entries below is shared.

// Raw vectors: the metric's distance of each stored vector to the query (q_norm: its norm, read
// under cosine only).
struct RawScanner {
    const InvertedList& list;
    const float* q;
    float q_norm;
    std::size_t dim;
    Metric metric;
    void chunk(std::size_t from, std::size_t n, float* out) const {
        metric_distances<true>(metric, list.vectors.data() + from * dim, norms_from(list, from), n,
                               q, q_norm, dim, out);
    }
    void one(std::size_t at, float* out) const {
        metric_distances<false>(metric, list.vectors.data() + at * dim, norms_from(list, at), 1, q,
                                q_norm, dim, out);
    }
};

// PQ codes: the sum over subspaces of the table row entry that each code byte names (the ADC
// table of the query's residual, or the SDC rows of its code).
struct CodeScanner {
    const InvertedList& list;
    const float* const* rows;  ///< one table row per subspace
    std::size_t m;
    void chunk(std::size_t from, std::size_t n, float* out) const {
        lookup_sums(rows, m, list.codes.data() + from * m, n, out);
    }
    void one(std::size_t at, float* out) const {
        lookup_sums(rows, m, list.codes.data() + at * m, 1, out);
    }
};

// Fast-scan codes: the 8-bit sums of a list's blocks, computed in registers a few blocks at a
// time. Before the entries of each block are offered, the pool's threshold becomes the sum limit
// (sum_limit: the sums below it are exactly those whose de-quantized score is below the
// threshold), so the mask leaves out what the pool would refuse; the others are offered in list
// order with their de-quantized scores, which the pool judges by its own rule. The threshold only
// drops, and so does the limit: at 0 the rest of the list can be passed over.
struct PackedScanner {
    const InvertedList& list;
    const std::uint8_t* lut;  ///< packed_subspaces(m) x 16 bytes
    std::size_t m;
    float bias;
    float step;

    template <class Offer>
    void scan(const detail::CandidatePool& pool, const detail::RowSet* allowed,
              const Offer& offer) const {
        // Blocks are summed a few at a time, so that the loads of one overlap the sums of another.
        constexpr std::size_t kBlocks = 8;
        const std::size_t len = list.ids.size();
        const std::size_t m_pad = detail::packed_subspaces(m);
        const std::size_t block_bytes = detail::packed_block_bytes(m);
        const std::size_t blocks = detail::packed_blocks(len);
        const std::uint8_t* codes = list.codes.data();
        float seen = pool.threshold();
        std::uint32_t limit = detail::sum_limit(bias, step, seen);
        std::uint16_t sums[kBlocks * detail::kFastScanBlock];
        for (std::size_t b0 = 0; b0 < blocks; b0 += kBlocks) {
            const std::size_t count = std::min(kBlocks, blocks - b0);
            // The rows of the entries that pass are read after the sums: ask for them first.
            const std::size_t from = b0 * detail::kFastScanBlock;
            detail::prefetch_bytes(
                list.ids.data() + from,
                std::min(len - from, count * detail::kFastScanBlock) * sizeof(std::uint32_t));
            detail::fast_scan_sums_avx2(codes + b0 * block_bytes, count, m_pad, lut, sums);
            for (std::size_t b = b0; b < b0 + count; ++b) {
                if (pool.threshold() != seen) {
                    seen = pool.threshold();
                    limit = detail::sum_limit(bias, step, seen);
                }
                if (limit == 0) return;
                const std::uint16_t* block_sums = sums + (b - b0) * detail::kFastScanBlock;
                std::uint32_t mask = detail::sums_below_avx2(block_sums, limit);
                const std::size_t first = b * detail::kFastScanBlock;
                const std::size_t in_block = std::min(detail::kFastScanBlock, len - first);
                if (in_block < detail::kFastScanBlock) mask &= (std::uint32_t{1} << in_block) - 1;
                for (; mask != 0; mask &= mask - 1) {
                    const auto i = static_cast<std::size_t>(__builtin_ctz(mask));
                    const float score = detail::dequantize(bias, block_sums[i], step);
                    // The threshold may have dropped since the mask was taken: what the pool
                    // would refuse now is passed over without reading its row.
                    if (!(score < pool.threshold())) continue;
                    const std::uint32_t row = list.ids[first + i];
                    if (allowed != nullptr && !allowed->contains(row)) continue;
                    offer(score, row);
                }
            }
        }
    }
};

// Entries go to the pool with their ids, in list order; those the filter leaves out are passed
// over before they reach it, so the pool sees what it would see on an index that never held
// them. Of a chunk whose entries are mostly left out, the allowed ones are scored alone.
template <class Scanner>
void IVFIndex::scan_entries(const InvertedList& list, const Scanner& scanner,
                            detail::CandidatePool& pool, const detail::RowSet* allowed) const {
    const std::size_t len = list.ids.size();
    float scores[kScanChunk];
    std::size_t picked[kScanChunk];
    for (std::size_t first = 0; first < len; first += kScanChunk) {
        const std::size_t count = std::min(kScanChunk, len - first);
        if (allowed != nullptr) {
            std::size_t np = 0;
            for (std::size_t i = 0; i < count; ++i)
                if (allowed->contains(list.ids[first + i])) picked[np++] = i;
            if (np * kSparseChunk < count) {
                for (std::size_t p = 0; p < np; ++p) {
                    const std::size_t at = first + picked[p];
                    float one = 0.0f;
                    scanner.one(at, &one);
                    pool.consider(one, ids_.id(list.ids[at]));
                }
                continue;
            }
        }
        scanner.chunk(first, count, scores);
        consider_scores(list, first, count, scores, pool, allowed);
    }
}

void IVFIndex::scan_list(std::size_t c, const float* q, detail::ScanBuffers& buffers,
                         detail::CandidatePool& pool, const detail::RowSet* allowed) const {
    const auto found = lists_.find(static_cast<std::uint16_t>(c));
    if (found == lists_.end()) return;  // a cluster that never received a vector
    const InvertedList& list = found->second;
    if (!pq_) {
        const float q_norm = metric_ == Metric::Cosine ? norm_avx2(q, dim_) : 0.0f;
        scan_entries(list, RawScanner{list, q, q_norm, dim_, metric_}, pool, allowed);
        return;
    }

    const std::size_t m = pq_->num_subspaces();
    const std::size_t ksub = pq_->centroids_per_subspace();
    const float* centroid = centroids_.data() + c * dim_;
    if (metric_ != Metric::L2) {
        // The score of code r in list c is -q.(c + r) (under cosine 1 - q_hat.(c + r), q_hat the
        // unit query): the negated inner products of the query's slices with the codebook's
        // centroids, the same for every list and computed at the query's first list (the buffers
        // live for one query), with the list's constant, -q.c (1 - q_hat.c), folded into
        // subspace 0's row.
        if (buffers.products.empty()) {
            buffers.query.resize(dim_);
            if (metric_ == Metric::Cosine) {
                detail::unit_vector(q, dim_, buffers.query.data());
            } else {
                std::copy_n(q, dim_, buffers.query.data());
            }
            buffers.products.resize(m * ksub);
            pq_->compute_inner_product_table_unlocked(buffers.query, buffers.products);
            buffers.table.resize(ksub);
        }
        const float dot = inner_product_avx2(centroid, buffers.query.data(), dim_);
        const float constant = metric_ == Metric::Cosine ? 1.0f - dot : -dot;
        for (std::size_t j = 0; j < ksub; ++j) buffers.table[j] = constant + buffers.products[j];
        buffers.rows[0] = buffers.table.data();
        for (std::size_t sub = 1; sub < m; ++sub)
            buffers.rows[sub] = buffers.products.data() + sub * ksub;
    } else if (pq_distance_ == PQDistance::ADC && buffers.ready_table != nullptr) {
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
    scan_entries(list, CodeScanner{list, buffers.rows.data(), m}, pool, allowed);
}

// The tables of fast-scan codes are those of byte codes: under L2 the squared distances of the
// list's residual (computed a few lists at a time, bit for bit the one-list tables), under inner
// product and cosine the query's inner-product table with the list's constant added to row 0, as
// scan_list forms them. Here q is the query under L2 and the query the products were taken of
// (unit under cosine) otherwise.
void IVFIndex::packed_tables(const float* q, const std::vector<Neighbor>& probes, std::size_t first,
                             std::size_t count, const std::vector<float>& products,
                             float* tables) const {
    const std::size_t table_size = pq_->num_subspaces() * 16;
    if (metric_ != Metric::L2) {
        for (std::size_t p = 0; p < count; ++p) {
            const float* centroid = centroids_.data() + probes[first + p].id * dim_;
            const float dot = inner_product_avx2(centroid, q, dim_);
            const float constant = metric_ == Metric::Cosine ? 1.0f - dot : -dot;
            float* table = tables + p * table_size;
            std::copy_n(products.data(), table_size, table);
            for (std::size_t j = 0; j < 16; ++j) table[j] = constant + products[j];
        }
        return;
    }
    constexpr std::size_t kGroup = detail::kMaxTablePoints;
    std::vector<float> residuals(kGroup * dim_);
    for (std::size_t g0 = 0; g0 < count; g0 += kGroup) {
        const float* points[kGroup];
        float* out[kGroup];
        const std::size_t n = std::min(kGroup, count - g0);
        for (std::size_t g = 0; g < n; ++g) {
            float* residual = residuals.data() + g * dim_;
            const float* centroid = centroids_.data() + probes[first + g0 + g].id * dim_;
            for (std::size_t j = 0; j < dim_; ++j) residual[j] = q[j] - centroid[j];
            points[g] = residual;
            out[g] = tables + (g0 + g) * table_size;
        }
        pq_->compute_adc_tables_unlocked(points, n, out);
    }
}

// The step is set by the tables of every probed cluster, so that it is a function of the query
// alone (and of the trained quantizers), whatever the lists hold: a filter or a removal changes
// which entries are offered, never the scores of the others. The tables are kept between the two
// passes while they fit in kPackedTableBytes, and computed again otherwise (to the same bits).
std::vector<Neighbor> IVFIndex::scan_packed_lists(const float* q, std::size_t k,
                                                  const std::vector<Neighbor>& probes,
                                                  const detail::RowSet* allowed) const {
    constexpr std::size_t kPackedTableBytes = std::size_t{4} << 20;
    detail::CandidatePool pool(k, std::size_t{count_} + 1);
    const std::size_t m = pq_->num_subspaces();
    const std::size_t table_size = m * 16;
    std::vector<float> query, products;
    const float* table_query = q;
    if (metric_ != Metric::L2) {
        query.resize(dim_);
        if (metric_ == Metric::Cosine) {
            detail::unit_vector(q, dim_, query.data());
        } else {
            std::copy_n(q, dim_, query.data());
        }
        products.resize(table_size);
        pq_->compute_inner_product_table_unlocked(query, products);
        table_query = query.data();
    }
    const std::size_t chunk = std::max<std::size_t>(
        1, std::min(probes.size(), kPackedTableBytes / (table_size * sizeof(float))));
    // Every float of the tables is written before it is read.
    const std::unique_ptr<float[]> tables(new float[chunk * table_size]);
    std::vector<float> row_min(probes.size() * m);
    // The list of each probe; null where it scores nothing (no list, or a non-finite table).
    std::vector<const InvertedList*> lists(probes.size(), nullptr);
    float widest = 0.0f;
    for (std::size_t p0 = 0; p0 < probes.size(); p0 += chunk) {
        const std::size_t count = std::min(chunk, probes.size() - p0);
        packed_tables(table_query, probes, p0, count, products, tables.get());
        for (std::size_t p = 0; p < count; ++p) {
            const bool usable = detail::table_range(tables.get() + p * table_size, m,
                                                    row_min.data() + (p0 + p) * m, widest);
            const auto found = lists_.find(static_cast<std::uint16_t>(probes[p0 + p].id));
            if (usable && found != lists_.end()) lists[p0 + p] = &found->second;
        }
    }
    const detail::TableStep step = detail::table_step(widest, m);

    std::vector<std::uint8_t> lut(detail::packed_block_bytes(m));
    const bool kept = chunk == probes.size();
    for (std::size_t p0 = 0; p0 < probes.size(); p0 += chunk) {
        const std::size_t count = std::min(chunk, probes.size() - p0);
        if (!kept) packed_tables(table_query, probes, p0, count, products, tables.get());
        for (std::size_t p = 0; p < count; ++p) {
            const InvertedList* list = lists[p0 + p];
            if (list == nullptr) continue;
            // The next list's first blocks are on their way while this one is scanned.
            if (p0 + p + 1 < probes.size() && lists[p0 + p + 1] != nullptr) {
                const InvertedList& next = *lists[p0 + p + 1];
                detail::prefetch_bytes(
                    next.codes.data(),
                    std::min(next.codes.size(), 2 * detail::packed_block_bytes(m)));
            }
            const float bias = detail::quantize_table(
                tables.get() + p * table_size, row_min.data() + (p0 + p) * m, m, step, lut.data());
            PackedScanner{*list, lut.data(), m, bias, step.step}.scan(
                pool, allowed,
                [&](float score, std::uint32_t row) { pool.consider(score, ids_.id(row)); });
        }
    }
    return pool.take_sorted();
}

void IVFIndex::consider_scores(const InvertedList& list, std::size_t first, std::size_t count,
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

std::size_t IVFIndex::together_block_rows(std::size_t n) const {
    if (pq_ || dim_ == 0 || count_ == 0) return 0;
    // The scores of one row: its probed lists hold about nprobe / nlist of the vectors. This only
    // sizes the blocks handed to the threads; scan_chosen_lists_together bounds its buffer by the
    // real lengths of the lists each row probes.
    const double per_row =
        std::max(1.0, static_cast<double>(nprobe_) * static_cast<double>(count_) /
                          static_cast<double>(nlist_));
    std::size_t rows = static_cast<std::size_t>(static_cast<double>(kTogetherPlanBytes) /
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
void IVFIndex::scan_chosen_lists_together(const float* queries, std::size_t rows, std::size_t k,
                                          std::span<detail::TopK> selectors,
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
        for (const Neighbor& probe : selectors[r].take_worst_first()) {
            const auto c = static_cast<std::uint16_t>(probe.id);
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

    std::vector<float> q_norms(metric_ == Metric::Cosine ? rows : 0);
    for (std::size_t r = 0; r < q_norms.size(); ++r)
        q_norms[r] = norm_avx2(queries + r * dim_, dim_);
    const auto q_norm = [&](std::size_t r) { return q_norms.empty() ? 0.0f : q_norms[r]; };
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
                metric_distances<true>(metric_, list.vectors.data(), norms_from(list, 0), len,
                                       queries + slot.row * dim_, q_norm(slot.row), dim_,
                                       scores_of(slot));
                s0 = s1;
                continue;
            }
            for (std::size_t first = 0; first < len; first += piece) {
                const std::size_t count = std::min(piece, len - first);
                const float* vectors = list.vectors.data() + first * dim_;
                const float* norms = norms_from(list, first);
                for (std::size_t s = s0; s < s1; ++s) {
                    const Slot& slot = slots[by_list[s]];
                    metric_distances<false>(metric_, vectors, norms, count,
                                            queries + slot.row * dim_, q_norm(slot.row), dim_,
                                            scores_of(slot) + first);
                }
            }
            s0 = s1;
        }

        for (std::size_t r = r0; r < r1; ++r) {
            detail::CandidatePool pool(k, std::size_t{count_} + 1);
            for (std::size_t s = row_slots[r]; s < row_slots[r + 1]; ++s) {
                const Slot& slot = slots[s];
                consider_scores(*slot.list, 0, slot.list->ids.size(), scores_of(slot), pool,
                                nullptr);
            }
            results[r] = pool.take_sorted();
        }
    }
}

namespace detail {

std::size_t take_together_scores_peak() {
    return together_scores_peak.exchange(0, std::memory_order_relaxed);
}

}  // namespace detail
}  // namespace corvane
