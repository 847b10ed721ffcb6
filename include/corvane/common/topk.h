// The top-k collectors of every search, and the two rules they admit candidates by.
//
// Rank order (TopK): the k smallest (distance, id) pairs, a NaN distance after every number
// (detail::ranks_before). The order is strict and total, so what a TopK holds does not depend on
// the order of the offers. It serves every exact ranking: FlatIndex, the re-ranking of a
// RefineIndex, the lists an IVF query probes (the ids are clusters) and, in ombrik_dask,
// merge_topk across shards.
//
// Threshold (CandidatePool): an inverted-file scan admits a score only when strictly below the
// pool's threshold, which drops to the k-th best each time the pool reaches 2k entries. Of
// entries tied at the threshold, the first scanned stays: an IVF answer's ties follow the
// scanning order, which is the inverted file's specified behaviour, so this rule stays apart.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "corvane/common/index.h"

namespace corvane::detail {

/// The k best candidates by rank order. Offers are taken unconditionally until k are held; from
/// then on one enters only when it ranks before the worst held, which it replaces.
class TopK {
public:
    explicit TopK(std::size_t k) : capacity_(k) { heap_.reserve(k); }

    bool full() const { return heap_.size() == capacity_; }
    /// The distance an offer must not exceed to be considered (NaN while a NaN is held); only
    /// meaningful once full().
    float worst() const { return worst_; }

    /// Returns whether the candidate was taken.
    bool offer(std::size_t id, float distance) {
        if (distance > worst_) return false;  // the common case, once full
        if (heap_.size() < capacity_) {
            heap_.push_back({id, distance});
            if (full()) {
                // A max-heap in rank order from here on: its front is the worst held.
                std::make_heap(heap_.begin(), heap_.end(), RankOrder{});
                worst_ = heap_.front().distance;
            }
            return true;
        }
        if (!heap_.empty() && ranks_before({id, distance}, heap_.front())) {
            replace_worst({id, distance});
            worst_ = heap_.front().distance;
            return true;
        }
        return false;
    }

    /// The candidates in rank order, best first; the collector is left empty.
    std::vector<Neighbor> take_sorted();
    /// The candidates in reverse rank order, worst first (an IVF query scans its farthest list
    /// first); the collector is left empty.
    std::vector<Neighbor> take_worst_first();

private:
    // The candidate takes the worst's place at the front and sinks below every larger child: one
    // pass down the heap where a pop and a push take two. The heap holds the same candidates
    // either way, as the order is strict and total.
    void replace_worst(Neighbor item) {
        const std::size_t n = heap_.size();
        std::size_t at = 0;
        for (std::size_t child = 1; child < n; child = 2 * at + 1) {
            if (child + 1 < n && RankOrder{}(heap_[child], heap_[child + 1])) ++child;
            if (!RankOrder{}(item, heap_[child])) break;
            heap_[at] = heap_[child];
            at = child;
        }
        heap_[at] = item;
    }

    std::size_t capacity_;
    std::vector<Neighbor> heap_;
    float worst_ = std::numeric_limits<float>::infinity();
};

/// The candidate pool of one inverted-file query, by threshold admission: every scored entry
/// passes through consider(), in scanning order. A score enters only when strictly below the
/// threshold (so NaN and +infinity never do); when the pool reaches 2k entries it is cut back to
/// the k smallest (distance, id) pairs and the threshold drops to the largest distance kept.
/// Which of several tied entries survive therefore follows the scanning order.
class CandidatePool {
public:
    /// k >= 1; reserves room for min(2k, room) pairs. Throws std::length_error
    /// ("vector::reserve") when 2k overflows.
    CandidatePool(std::size_t k, std::size_t room);

    void consider(float score, std::uint64_t id) {
        if (!(score < threshold_)) return;  // also drops NaN and +infinity
        pool_.emplace_back(score, id);
        if (pool_.size() >= 2 * k_) cut();
    }

    /// The bound a score must be below to enter now; it only ever decreases.
    float threshold() const { return threshold_; }

    /// The at most k best candidates in ascending (distance, id) order; the pool is left empty.
    std::vector<Neighbor> take_sorted();

private:
    void cut();

    std::size_t k_;
    float threshold_;
    std::vector<std::pair<float, std::uint64_t>> pool_;
    bool sorted_ = false;  ///< the first k entries are in ascending order (true after a cut)
    std::vector<std::pair<float, std::uint64_t>> merged_;  ///< room for the k kept by a cut
};

}  // namespace corvane::detail
