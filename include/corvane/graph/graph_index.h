// The graph index: a single-layer proximity graph of fixed out-degree, searched greedily from a
// fixed entry point over 8-bit codes, with an exact re-rank of the best candidates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <span>
#include <utility>
#include <vector>

#include "corvane/common/ids.h"
#include "corvane/common/index.h"
#include "corvane/common/index_base.h"
#include "corvane/common/parallel.h"
#include "corvane/common/storage.h"

namespace corvane {

/// Approximate k-nearest-neighbour search over a proximity graph.
///
/// Every stored vector is a node with at most degree() out-neighbours. Vectors are inserted in
/// batches: each member of a batch searches the graph as it stood before the batch (members in
/// parallel), keeps a robust-pruned list of the nodes it found (a candidate is dropped when a
/// nearer kept neighbour is closer to it by the factor alpha), and then every node that gained
/// back-edges merges them in id order, pruning again when its list overflows. Every tie is broken
/// by (distance, row), so the same vectors added through the same calls give the same graph on
/// any thread count. Adding the same vectors in several calls may give a different graph than
/// one call.
///
/// The graph is built under squared L2 (under the inner product between the vectors lifted by
/// one coordinate to a common norm) or the cosine distance; queries rank by the index's metric.
/// A query walks the graph from the entry point (the vector nearest to the mean) and 256 nodes
/// spread over the rows, keeping the w best nodes by their 8-bit code's score, w the larger of
/// search_width() and k, then re-ranks the nodes it may return by the exact distance
/// (flat/exact_distance.h). With w at least the number of stored vectors, or a filter that allows
/// few, the query scores the allowed vectors exactly instead: the answer is then the exact k
/// smallest (distance, id) pairs. So does a walk that met fewer than k vectors the query may
/// return (nodes it cannot reach, a filter that leaves few of those it meets): an answer is
/// shorter than k only where fewer than k vectors are held and allowed.
/// Results are in (distance, id) order; batch_query answers each row exactly as query does.
///
/// remove_ids marks vectors deleted: they are never returned and still route searches. repair()
/// drops them: every node that pointed at a deleted node chooses its list again, by the robust
/// prune, from its live neighbours and the live nodes its deleted neighbours pointed at, and
/// offers itself back to the nodes it chose, as in the build; a node left with no in-edge gets
/// one from its nearest neighbour. The remaining rows move down, keeping their order; the codes
/// are trained again and the entry point chosen again. With more than kRebuildShare of the rows
/// deleted, the graph is built afresh from the remaining rows instead. remove_ids repairs by
/// itself once the deleted rows reach kRepairShare of all rows. A repair gives the same graph on
/// any thread count.
///
/// Locking: add, add_batch, add_with_ids, remove_ids, repair and set_search_width hold the lock
/// exclusively; the other operations share it.
class GraphIndex : public detail::RowSearchIndex {
public:
    static constexpr std::size_t kDefaultDegree = 32;
    static constexpr std::size_t kDefaultBuildWidth = 128;
    static constexpr std::size_t kDefaultSearchWidth = 64;
    static constexpr std::size_t kMaxDegree = 1024;
    static constexpr std::size_t kMaxWidth = std::size_t{1} << 20;
    static constexpr float kAlpha = 1.2f;
    /// The share of deleted rows (of all rows, deleted ones included) at which remove_ids
    /// repairs the graph.
    static constexpr double kRepairShare = 0.1;
    /// Beyond this share of deleted rows a repair builds the graph afresh from the remaining
    /// rows, as one add call of them in row order would.
    static constexpr double kRebuildShare = 0.5;

    /// Throws std::invalid_argument for a degree or build width of 0 or beyond kMaxDegree and
    /// kMaxWidth, and for a dim of which no vector can be held.
    explicit GraphIndex(std::size_t dim, Metric metric = Metric::L2,
                        std::size_t degree = kDefaultDegree,
                        std::size_t build_width = kDefaultBuildWidth);

    void add(std::span<const float> vec) override;
    void add_batch(std::span<const float> data, std::size_t n) override;
    void add_with_ids(std::span<const float> data, std::size_t n,
                      std::span<const std::int64_t> ids) override;
    /// Marks the vectors deleted: they leave size() and are never returned, but stay in the
    /// graph, where they still route searches, and keep their memory, until a repair. Once the
    /// deleted rows reach kRepairShare of all rows, repairs the graph before returning (then the
    /// rows move: a View taken before is out of date). Either all of it happens or, on a failure
    /// (memory), nothing.
    std::size_t remove_ids(std::span<const std::int64_t> ids) override;
    /// Drops the deleted vectors: reconnects the nodes that pointed at them, renumbers the
    /// remaining rows keeping their order, trains the codes again on them, chooses the entry
    /// point again and gives the memory of the dropped rows back. A removed id may then be added
    /// again. The new arrays are built beside the old ones (memory for both is needed for a
    /// while) and then swapped in, so a failure leaves the index as it was. Does nothing when no
    /// vector is deleted.
    void repair();
    /// The stored vectors, as added.
    std::vector<float> reconstruct(std::span<const std::int64_t> ids) const override;
    /// Vectors held, deleted ones excluded.
    std::size_t size() const override;
    bool contains(std::int64_t id) const override;

    std::size_t dim() const override { return dim_; }
    Metric metric() const override { return metric_; }
    std::size_t degree() const { return degree_; }
    std::size_t build_width() const { return build_width_; }
    std::size_t search_width() const;
    /// Nodes kept during a query's walk. Throws std::invalid_argument for 0 or beyond kMaxWidth,
    /// leaving the width as it was.
    void set_search_width(std::size_t width);

    /// What the index stores, unchanged for as long as the view lives (it holds the lock shared).
    struct View {
        std::shared_lock<detail::SharedMutex> lock;
        std::size_t dim;
        Metric metric;
        std::size_t degree;
        std::size_t build_width;
        std::size_t search_width;
        std::size_t count;                         ///< nodes, deleted ones included
        std::uint32_t entry;                       ///< the node every search starts from
        std::span<const float> vectors;            ///< count x dim floats
        std::span<const std::uint32_t> neighbors;  ///< count x degree rows, each list ended by
                                                   ///< kNoNeighbor where shorter than degree
        std::span<const std::uint8_t> deleted;     ///< count flags, nonzero where deleted
        const detail::IdTable& ids;
        // What the walk reads, derived from the vectors (empty when count is 0):
        std::span<const std::uint8_t> codes;    ///< count x dim 8-bit codes
        std::span<const float> code_offset;     ///< dim floats: the value of code 0
        std::span<const float> code_step;       ///< dim floats: one code step's value
        std::span<const float> code_norms;      ///< count floats; empty under cosine
        std::span<const float> norms;           ///< count floats under cosine, else empty
        std::span<const float> lifts;           ///< count floats under inner product, else empty
    };
    View view() const;

    /// What an index is built from; whoever assembles them (the loader) checks that they agree:
    /// the settings within their ranges, the arrays of these shapes, every list entry below
    /// count or kNoNeighbor with none after the first kNoNeighbor, entry below count (0 when
    /// empty), flags 0 or 1. The 8-bit codes and the arrays derived from the vectors are taken
    /// as given when `derived` holds them, else computed again from the vectors, as an add
    /// computes them: either way the index answers exactly as the one the parts came from.
    struct Parts {
        std::size_t dim = 0;
        Metric metric = Metric::L2;
        std::size_t degree = kDefaultDegree;
        std::size_t build_width = kDefaultBuildWidth;
        std::size_t search_width = kDefaultSearchWidth;
        std::uint32_t entry = 0;
        std::size_t count = 0;                 ///< nodes, deleted ones included
        detail::Storage<float> vectors;        ///< count x dim floats
        std::vector<std::uint32_t> neighbors;  ///< count x degree, as in View
        std::vector<std::uint8_t> deleted;     ///< count flags, 1 where deleted
        detail::IdTable ids;                   ///< the ids of all count rows
        /// The arrays of View derived from the vectors, of View's shapes.
        struct Derived {
            detail::Storage<std::uint8_t> codes;
            std::vector<float> code_offset, code_step, code_norms, lifts;
            detail::Storage<float> norms;
        };
        std::optional<Derived> derived;  ///< computed from the vectors when absent
    };
    explicit GraphIndex(Parts parts);
    /// Hands over the parts, leaving the index empty: for an index no other thread can reach.
    Parts release();

    static constexpr std::uint32_t kNoNeighbor = 0xffffffffu;

private:
    std::size_t rows_unlocked() const override { return count_; }
    std::vector<Neighbor> query_unlocked(std::span<const float> vec, std::size_t k,
                                         const detail::RowSet* allowed) const override;
    std::vector<std::vector<Neighbor>> batch_unlocked(std::span<const float> queries, std::size_t n,
                                                      std::size_t k,
                                                      const detail::RowSet* allowed) const override;

    /// Makes room for n more rows in every array (the ids' room is the caller's), then appends
    /// their vectors and norms and room for their codes, lists and flags; the caller then appends
    /// their ids and calls insert_rows.
    void append_vectors(std::span<const float> data, std::size_t n);
    /// Trains the codes on every vector, encodes them, and links rows [first, count_) into the
    /// graph.
    void insert_rows(std::size_t first);
    void train_codes();
    /// Under the inner product, the lift of every row (see the build); else empties lifts_.
    void compute_lifts();
    void choose_entry();

    /// The distance the graph is built under between two stored rows, and to a vector.
    float build_distance(std::size_t a, std::size_t b) const;
    float build_distance_to(const float* q, float q_norm, std::size_t row) const;
    /// The nodes a walk for the vector of row p expands (p excluded), best first: (distance,
    /// row) pairs. The walk sees the graph as it stands: the nodes of earlier batches.
    std::vector<std::pair<float, std::uint32_t>> build_search(
        std::size_t p, std::span<const std::uint32_t> seeds) const;
    /// Keeps at most degree_ of the candidates (sorted by (distance, row), p excluded) by the
    /// robust prune and writes them as p's list (out), with their distances (out_dist).
    void prune_into(std::size_t p, const std::vector<std::pair<float, std::uint32_t>>& cands,
                    std::uint32_t* out, float* out_dist) const;
    /// Builds into out, an empty index of the same settings, this index without the rows flagged
    /// in gone (count_ flags), its graph repaired around them.
    void repair_into(std::span<const std::uint8_t> gone, GraphIndex& out) const;
    /// Writes p's list (old rows) after the rows flagged in gone are dropped: p's own list where
    /// it points at none of them, else a robust prune of p's live neighbours and the live
    /// neighbours of its dropped ones. Returns whether the list was chosen again. scratch is
    /// reused between calls.
    bool relink(std::size_t p, std::span<const std::uint8_t> gone,
                std::vector<std::uint32_t>& scratch, std::uint32_t* out) const;
    /// Offers target's list (degree_ rows, kNoNeighbor-terminated, old rows) the back-edges of
    /// edges ((target, source) pairs, sources ascending, old rows, none held yet) by the rule
    /// of the build's merge: appended while there is room, then each taken unless a held,
    /// nearer neighbour occludes it, in place of the farthest held one if nearer.
    void take_back_edges(std::size_t target,
                         std::span<const std::pair<std::uint32_t, std::uint32_t>> edges,
                         std::uint32_t* list) const;
    /// Gives every node that no list points at an edge from its nearest neighbour: appended
    /// where that list has room, else in place of its farthest entry among those pointed at
    /// from elsewhere too (none: the node stays as it is).
    void link_orphans();
    /// Exchanges what the two indexes store (rows, graph, codes, ids), not their settings.
    void swap_rows(GraphIndex& other) noexcept;
    /// The exact k best of the rows allowed and not deleted.
    std::vector<Neighbor> exact_scan(const float* q, std::size_t k,
                                     const detail::RowSet* allowed) const;

    std::size_t dim_;
    Metric metric_;
    std::size_t degree_;
    std::size_t build_width_;
    std::size_t search_width_ = kDefaultSearchWidth;
    std::size_t count_ = 0;  ///< nodes, deleted ones included
    std::size_t deleted_count_ = 0;
    std::uint32_t entry_ = 0;
    detail::Storage<float> data_;      ///< count_ x dim_ floats
    detail::Storage<float> norms_;  ///< under cosine the norm_avx2 of each row, else empty
    detail::Storage<std::uint8_t> codes_;  ///< count_ x dim_ bytes
    std::vector<float> code_norms_;    ///< count_ floats, sum (step c)^2 per code; not cosine
    std::vector<float> lifts_;  ///< under the inner product sqrt(M^2 - |x|^2) per row, else empty
    std::vector<float> code_offset_;        ///< dim_ floats after an add: the value of code 0
    std::vector<float> code_step_;          ///< dim_ floats after an add: one code step's value
    std::vector<std::uint32_t> neighbors_;  ///< count_ x degree_ rows, kNoNeighbor-terminated
    std::vector<std::uint8_t> deleted_;     ///< count_ flags
};

}  // namespace corvane
