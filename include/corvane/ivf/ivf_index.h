// The inverted-file index: a k-means coarse quantizer over lists of raw vectors or PQ codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "corvane/common/ids.h"
#include "corvane/common/index.h"
#include "corvane/common/index_base.h"
#include "corvane/common/parallel.h"
#include "corvane/common/storage.h"
#include "corvane/common/topk.h"
#include "corvane/ivf/packed_codes.h"
#include "corvane/quantization/pq_codebook.h"

namespace corvane {

namespace detail {

/// The largest buffer of scores, in bytes, that an unfiltered batch on raw lists has used since
/// the previous call (in any thread; 0 when none did), and the count starts again: what the
/// tests of the buffer's bound read.
std::size_t take_together_scores_peak();

/// Working memory of one query's list scans, reused from list to list: with PQ, the residual (dim
/// floats), the ADC lookup table (M x K floats) and the M table rows that score the codes.
struct ScanBuffers {
    std::vector<float> residual;
    std::vector<float> table;
    std::vector<const float*> rows;
    /// With ADC, the lookup table of the list to scan when it was computed beforehand.
    const float* ready_table = nullptr;
    /// With PQ under inner product or cosine: the query the codes are scored against (dim floats,
    /// under cosine scaled to unit length) and its inner-product table (M x K floats), the same
    /// for every list; a list's table differs from it in subspace 0's row alone.
    std::vector<float> query;
    std::vector<float> products;
};

}  // namespace detail

/// How an IVF query scores PQ codes.
enum class PQDistance : std::uint32_t {
    ADC = 0,  ///< query residual in floats against the codes, through a lookup table
    SDC = 1,  ///< query residual encoded too, compared code to code
};

/// The entries of one coarse cluster, in append order. A loaded index's lists view spans of the
/// arrays the file's sections were read into (or of the file's mapping), one array per section
/// for all lists; a list takes memory of its own when it first changes.
struct InvertedList {
    /// The row of each entry: rows number the index's vectors 0 .. size() - 1 in the order they
    /// were added; a row's id is its row until something is removed or the caller chose the ids.
    detail::Storage<std::uint32_t> ids;
    detail::Storage<float> vectors;       ///< raw index: dim floats per entry; empty with PQ
    /// PQ index: M bytes per entry, or with fast-scan codes the blocked layout of packed_codes.h
    /// (ceil(entries / 32) blocks of packed_block_bytes(M)); empty without PQ.
    detail::Storage<std::uint8_t> codes;
    /// Raw index under cosine: norm_avx2 of each entry's vector, which a scan divides by; empty
    /// otherwise. Derived from the vectors, and saved with them so that an open need not read
    /// every vector.
    detail::Storage<float> norms;
};

/// Inverted-file index.
///
/// Life: construct; optionally enable_pq; train exactly once; then add and query. nprobe and
/// pq_distance may be changed at any time. Rows are 32-bit inside the index, so it holds at most
/// 4294967295 vectors.
///
/// Metrics. Each reports its distance, smaller nearer (metric.h): on raw lists a result's distance
/// is exactly the metric's distance of the stored vector to the query (under cosine
/// cosine_distance_avx2(stored, query, dim)), and the coarse step ranks the centroids by the same
/// distance to the query.
/// - L2: k-means on the sample; a vector joins the list of its nearest centroid; PQ encodes the
///   residual x - c.
/// - Cosine: spherical k-means on the sample scaled to unit length (a zero row stays zero), so the
///   centroids are unit vectors; a vector joins the list of its smallest cosine distance; PQ
///   encodes the residual of the unit vector, x / |x| - c.
/// - InnerProduct (distance -q.x, which may be negative): the coarse quantizer is trained and
///   filled as under L2 (k-means, each vector in the list of its nearest centroid, PQ residuals
///   x - c), and a query probes the lists of its largest inner products with the centroids.
///   Filling the lists by largest inner product instead sends the vectors of large norm to the
///   few centroids of large norm: on vectors whose norms spread over a decade that left up to
///   half the lists empty and made a query scan two to six times as many entries for the same
///   recall, where lists by squared distance stay compact and keep PQ residuals small. The same
///   recall then takes more probes, of shorter lists.
/// Fast-scan codes (enable_pq(m, 16, true)): 4-bit codes packed two per byte in blocks of 32
/// (packed_codes.h), trained and assigned exactly as the byte codes of enable_pq(m, 16), and
/// scored by ADC through 8-bit tables in registers: a query's float ADC tables (the same tables
/// as below, one per probed list) are quantized with one step for all of them and an offset per
/// row, and a result's distance is the de-quantized integer sum, an approximation of the float ADC
/// score within about m x step / 2. SDC is refused with them.
/// PQ codes are scored by ADC under every metric; under inner product and cosine the score of a
/// code is minus the inner product of the query (under cosine scaled to unit length, a zero query
/// scoring 1 everywhere) with the decoded vector c + r, plus 1 under cosine. SDC is an L2 scoring
/// only.
///
/// Locking: enable_pq, train, add, add_batch, add_with_ids, remove_ids, set_nprobe and
/// set_pq_distance hold the lock exclusively; query, query_batch and the other accessors share it.
/// The owned codebook is used under this lock only. centroids(), codebook() and list() return
/// references into the index that are not guarded: read them only while nothing changes the index.
class IVFIndex : public detail::RowSearchIndex {
public:
    /// Throws std::invalid_argument when nlist is outside [100, 65535] or nprobe is 0.
    IVFIndex(std::size_t dim, std::size_t nlist, std::size_t nprobe, Metric metric = Metric::L2);

    /// Throws std::invalid_argument when nprobe is 0 or greater than nlist.
    void set_nprobe(std::size_t nprobe);
    std::size_t nprobe() const;
    std::size_t nlist() const { return nlist_; }

    /// Applies from the next query. Throws std::invalid_argument for SDC under a metric other
    /// than L2 or with fast-scan codes, before anything changes.
    void set_pq_distance(PQDistance mode);
    PQDistance pq_distance() const;

    /// Switches on product quantization of residuals (replacing an earlier codebook). Only
    /// before training; throws std::logic_error afterwards. fast_scan stores 4-bit codes in the
    /// blocked layout and scores them in registers: it needs centroids_per_subspace 16, ADC
    /// scoring and at most 65535 subspaces (std::invalid_argument otherwise, nothing changed).
    void enable_pq(std::size_t num_subspaces, std::size_t centroids_per_subspace,
                   bool fast_scan = false);
    /// Whether the codes are fast-scan codes (false without PQ).
    bool fast_scan() const;

    /// Trains the coarse quantizer on n rows of dim floats and, with PQ on, the codebook on the
    /// residuals with seed + 1. Every coordinate must be finite: a row holding NaN or infinity is
    /// refused (std::invalid_argument naming the first), before anything changes.
    void train(std::span<const float> data, std::size_t n, std::size_t max_iters,
               std::optional<std::uint32_t> seed);

    void add(std::span<const float> vec) override;
    void add_batch(std::span<const float> data, std::size_t n) override;
    std::size_t dim() const override { return dim_; }
    Metric metric() const override { return metric_; }

    /// Like add_batch; only once trained.
    void add_with_ids(std::span<const float> data, std::size_t n,
                      std::span<const std::int64_t> ids) override;
    /// The lists are compacted at once: the memory of the removed entries is free for the next
    /// adds (and handed back where more than half a list is free), and the cost is one pass over
    /// the stored entries.
    std::size_t remove_ids(std::span<const std::int64_t> ids) override;
    /// The stored vectors where the lists hold them, exactly as added under every metric; with PQ,
    /// the decoded approximation: the vector's centroid plus the codebook's centroids its code
    /// names, which under cosine approximates the vector scaled to unit length.
    std::vector<float> reconstruct(std::span<const std::int64_t> ids) const override;
    // A filtered query passes over the entries the filter leaves out in its scan: exactly the
    // answer of an index holding only the allowed vectors, with the same quantizer and ids.

    bool is_trained() const;
    /// (nlist, dim) floats once trained.
    const std::vector<float>& centroids() const { return centroids_; }
    /// The codebook, or nullptr without PQ.
    const PQCodebook* codebook() const { return pq_.get(); }
    /// The list of cluster c, or nullptr when that cluster has received no vector.
    const InvertedList* list(std::size_t c) const;

    // Saving and loading go through a view of what is stored and the parts an index is built
    // from, never through the members.

    /// What the index stores, unchanged for as long as the view lives (it holds the lock
    /// shared; the codebook has its own view).
    struct View {
        std::shared_lock<detail::SharedMutex> lock;
        std::size_t dim;
        Metric metric;
        std::size_t nlist;
        std::size_t nprobe;
        std::size_t count;
        bool trained;
        PQDistance pq_distance;
        std::span<const float> centroids;  ///< (nlist, dim) once trained, else empty
        /// The clusters that hold entries, ascending, with their lists.
        std::vector<std::pair<std::uint16_t, const InvertedList*>> lists;
        const PQCodebook* codebook;  ///< null without PQ
        const detail::IdTable& ids;
        bool fast_scan;  ///< the lists' codes are in the packed layout
    };
    View view() const;

    /// What an index is built from; whoever assembles them (the loader) checks that they agree.
    struct Parts {
        std::size_t dim = 0;
        Metric metric = Metric::L2;
        std::size_t nlist = 100;
        std::size_t nprobe = 1;
        std::size_t count = 0;
        bool trained = false;
        PQDistance pq_distance = PQDistance::ADC;
        std::vector<float> centroids;  ///< (nlist, dim) once trained, else empty
        /// The clusters that hold entries, with their lists.
        std::vector<std::pair<std::uint16_t, InvertedList>> lists;
        std::unique_ptr<PQCodebook> codebook;  ///< null without PQ
        detail::IdTable ids;
        bool fast_scan = false;  ///< the lists' codes are in the packed layout
    };
    /// Throws as the shape constructor does, and std::invalid_argument for SDC under a metric
    /// other than L2, and for fast-scan codes without a codebook of 16 centroids per subspace or
    /// with SDC. The loader checks the lists' code lengths against their entries. The norms of raw
    /// lists under cosine are computed here from the vectors where a list holds none; a list
    /// holding some must hold one per entry (std::invalid_argument otherwise).
    explicit IVFIndex(Parts parts);
    /// Hands over the parts, leaving the index untrained and empty: for an index no other
    /// thread can reach.
    Parts release();

private:
    std::size_t rows_unlocked() const override { return count_; }
    std::vector<Neighbor> query_unlocked(std::span<const float> vec, std::size_t k,
                                         const detail::RowSet* allowed) const override;
    /// The rows are answered on worker threads.
    std::vector<std::vector<Neighbor>> batch_unlocked(std::span<const float> queries, std::size_t n,
                                                      std::size_t k,
                                                      const detail::RowSet* allowed) const override;
    /// The checks of a batch add of n rows (data holds n x dim floats), before anything changes.
    void check_batch_add(std::span<const float> data, std::size_t n) const;
    /// Appends n checked rows, under ids or (empty) the next positions.
    void insert_rows(std::span<const float> data, std::size_t n, std::span<const std::int64_t> ids);
    /// Checks a query's k and the index state; false when the answer is empty (k = 0).
    bool query_ready(std::size_t k) const;
    /// Whether the lists keep the norms of their vectors (raw lists under cosine).
    bool keeps_norms() const { return metric_ == Metric::Cosine && !pq_; }
    /// The cluster whose list a vector x (dim floats) joins.
    std::size_t list_of(const float* x) const;
    /// list_of for n rows of dim floats, into labels (n entries).
    void lists_of(const float* data, std::size_t n, std::uint32_t* labels) const;
    /// The residual PQ encodes for x (dim floats) in cluster c, into out (dim floats).
    void residual_of(const float* x, std::size_t c, float* out) const;
    /// How the lists store their codes (with PQ only).
    detail::CodeLayout code_layout() const { return {pq_->num_subspaces(), fast_scan_}; }

    /// Chooses the lists: offers every centroid with its metric distance to the query, in
    /// increasing cluster order, to selectors[r] for each of the `rows` queries (rows x dim
    /// floats). A block of centroids small enough to stay in the first-level cache meets every
    /// query of the block in turn.
    void choose_lists(const float* queries, std::size_t rows,
                      std::span<detail::TopK> selectors) const;
    /// choose_lists for at most one panel of rows (detail::kPanelRows), nprobe below nlist and
    /// a dimension the skip tests cover, through the batch filter of the index's metric
    /// (detail::L2Filter, InnerProductFilter or CosineFilter, skip_tests.h) with the filter's
    /// candidate_term of every centroid in terms (nlist floats).
    template <class Filter>
    void choose_lists_bounded(const float* queries, std::size_t rows, const Filter& filter,
                              const float* terms, std::span<detail::TopK> selectors) const;
    /// Scans the list of cluster c, if it has one, for the query q (dim floats): every entry is
    /// scored and those in allowed (all when null) are offered to pool in list order.
    void scan_list(std::size_t c, const float* q, detail::ScanBuffers& buffers,
                   detail::CandidatePool& pool, const detail::RowSet* allowed) const;
    /// Scores the entries of list with scanner (one per encoding) and offers them to pool in
    /// list order: those in allowed (all when null).
    template <class Scanner>
    void scan_entries(const InvertedList& list, const Scanner& scanner, detail::CandidatePool& pool,
                      const detail::RowSet* allowed) const;
    /// Offers the scores of `count` entries of list, from entry first on, to pool in list
    /// order: those in allowed (all when null) whose score could enter.
    void consider_scores(const InvertedList& list, std::size_t first, std::size_t count,
                         const float* scores, detail::CandidatePool& pool,
                         const detail::RowSet* allowed) const;
    /// How many rows of an unfiltered batch of n rows scan_chosen_lists_together takes at once (a
    /// multiple of the panel, at most n / threads), from the average list length; 0 with PQ codes
    /// or too few rows.
    std::size_t together_block_rows(std::size_t n) const;
    /// The answers of `rows` queries (rows x dim floats) whose lists selectors hold, written to
    /// results[0 .. rows - 1]: exactly those of scan_chosen_lists(), with every probed list read
    /// once for all the rows of a group that probe it. The scores of a group take at most 16 MiB,
    /// whatever the lengths of the lists; a row whose lists alone hold more is scanned as query()
    /// scans it. Raw lists and no filter only.
    void scan_chosen_lists_together(const float* queries, std::size_t rows, std::size_t k,
                                    std::span<detail::TopK> selectors,
                                    std::vector<Neighbor>* results) const;
    /// One query answered from the lists its selector holds (a TopK of clusters).
    std::vector<Neighbor> scan_chosen_lists(const float* q, std::size_t k, detail::TopK& selector,
                                            const detail::RowSet* allowed) const;
    /// scan_chosen_lists for fast-scan codes, the probes given worst first: the float tables
    /// of every probed cluster (whether its list holds entries or not) set the query's step,
    /// then each list is scanned with its 8-bit table.
    std::vector<Neighbor> scan_packed_lists(const float* q, std::size_t k,
                                            const std::vector<Neighbor>& probes,
                                            const detail::RowSet* allowed) const;
    /// The float ADC tables (M x 16 floats each) of the clusters probes[first .. first + count)
    /// for the query q (dim floats), into tables; products: the query's inner-product table
    /// (M x 16 floats) under inner product and cosine, unused under L2.
    void packed_tables(const float* q, const std::vector<Neighbor>& probes, std::size_t first,
                       std::size_t count, const std::vector<float>& products, float* tables) const;

    std::size_t dim_;
    Metric metric_;
    std::size_t nlist_;
    std::size_t nprobe_;
    std::uint32_t count_ = 0;  ///< vectors stored; also the next row
    bool trained_ = false;
    std::vector<float> centroids_;  ///< (nlist, dim) once trained
    /// Under cosine, norm_avx2 of each centroid once trained (the cosine distance divides by it).
    std::vector<float> centroid_norms_;
    std::unordered_map<std::uint16_t, InvertedList> lists_;
    std::unique_ptr<PQCodebook> pq_;
    PQDistance pq_distance_ = PQDistance::ADC;
    bool fast_scan_ = false;  ///< with pq_: codes in the packed layout, scored in registers
    // The lock (mutex_) guards every member but dim_, metric_ and nlist_, which never change.
};

}  // namespace corvane
