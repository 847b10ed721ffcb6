// The top-k collectors: the parts that run once per query.
#include "corvane/common/topk.h"

#include <cassert>
#include <stdexcept>

namespace corvane::detail {
namespace {

// Candidate order of the pool: by distance, then by id. The pool never admits a NaN.
bool candidate_less(const std::pair<float, std::uint64_t>& a,
                    const std::pair<float, std::uint64_t>& b) {
    return a.first < b.first || (a.first == b.first && a.second < b.second);
}

}  // namespace

std::vector<Neighbor> TopK::take_sorted() {
    std::sort(heap_.begin(), heap_.end(), RankOrder{});
    worst_ = std::numeric_limits<float>::infinity();
    return std::move(heap_);
}

std::vector<Neighbor> TopK::take_worst_first() {
    std::vector<Neighbor> out = take_sorted();
    std::reverse(out.begin(), out.end());
    return out;
}

CandidatePool::CandidatePool(std::size_t k, std::size_t room)
    : k_(k), threshold_(std::numeric_limits<float>::infinity()) {
    assert(k >= 1);
    if (k > std::numeric_limits<std::size_t>::max() / 2) throw std::length_error("vector::reserve");
    pool_.reserve(std::min(2 * k, room));
}

// The order is strict and total, so any way of picking the k smallest keeps the same pairs. A cut
// leaves them sorted; the next one sorts only the k that entered since and merges the two runs,
// which takes fewer comparisons than a selection over all 2k.
void CandidatePool::cut() {
    if (!sorted_) {
        std::sort(pool_.begin(), pool_.end(), candidate_less);
        sorted_ = true;
    } else {
        const auto kept = pool_.begin() + static_cast<std::ptrdiff_t>(k_);
        std::sort(kept, pool_.end(), candidate_less);
        merged_.resize(k_);
        auto a = pool_.begin(), b = kept;
        for (auto& out : merged_) out = candidate_less(*b, *a) ? *b++ : *a++;
        std::copy(merged_.begin(), merged_.end(), pool_.begin());
    }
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
    sorted_ = false;
    return result;
}

}  // namespace corvane::detail
