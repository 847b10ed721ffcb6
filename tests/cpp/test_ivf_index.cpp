// The inverted-file index through the C++ interface: storage invariants, ids, and failure safety.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <numeric>
#include <ostream>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "corvane/common/metric.h"
#include "corvane/common/topk.h"
#include "corvane/flat/flat_index.h"
#include "corvane/ivf/ivf_index.h"
#include "corvane/kernels/distance.h"
#include "corvane/kernels/kernels.h"
#include "helpers.h"

namespace corvane {
namespace {

using corvane::testing::expect_same_neighbors;
using corvane::testing::form_name;
using corvane::testing::panel_forms;
using corvane::testing::random_floats;
using corvane::testing::random_integers;
using corvane::testing::ScopedPanelForm;
using corvane::testing::ScopedThreads;

constexpr std::size_t kDim = 8;
constexpr std::size_t kNlist = 100;

// An index owns its lock, so it is neither copied nor moved: the helper fills a new one.
std::unique_ptr<IVFIndex> trained_index(std::size_t pq_subspaces, std::uint32_t seed = 7) {
    auto index = std::make_unique<IVFIndex>(kDim, kNlist, 4);
    if (pq_subspaces != 0) index->enable_pq(pq_subspaces, 16);
    const auto train = random_floats(300 * kDim, seed);
    index->train(train, 300, 10, seed);
    return index;
}

// Every id appears exactly once across the lists, ids increase within each list, and each list
// holds one payload per id.
void expect_consistent(const IVFIndex& index, std::size_t m) {
    std::vector<int> seen(index.size(), 0);
    for (std::size_t c = 0; c < kNlist; ++c) {
        const InvertedList* list = index.list(c);
        if (list == nullptr) continue;
        EXPECT_FALSE(list->ids.empty());
        for (std::size_t i = 0; i < list->ids.size(); ++i) {
            ASSERT_LT(list->ids[i], index.size());
            ++seen[list->ids[i]];
            if (i > 0) {
                EXPECT_LT(list->ids[i - 1], list->ids[i]);
            }
        }
        if (m == 0) {
            EXPECT_EQ(list->vectors.size(), list->ids.size() * kDim);
            EXPECT_TRUE(list->codes.empty());
        } else {
            EXPECT_EQ(list->codes.size(), list->ids.size() * m);
            EXPECT_TRUE(list->vectors.empty());
        }
    }
    for (int count : seen) EXPECT_EQ(count, 1);
}

class IVFStorage : public ::testing::TestWithParam<std::size_t> {};

TEST_P(IVFStorage, BatchAndSingleAddsKeepListsConsistent) {
    const std::size_t m = GetParam();
    const auto owned = trained_index(m);
    IVFIndex& index = *owned;
    const auto data = random_floats(500 * kDim, 99);
    index.add_batch(std::span(data.data(), 300 * kDim), 300);
    for (std::size_t i = 300; i < 320; ++i) index.add(std::span(data.data() + i * kDim, kDim));
    index.add_batch(std::span(data.data() + 320 * kDim, 180 * kDim), 180);
    EXPECT_EQ(index.size(), 500u);
    expect_consistent(index, m);
}

TEST_P(IVFStorage, EncodingIsTheSameOnEveryThreadCount) {
    const std::size_t m = GetParam();
    const auto data = random_floats(700 * kDim, 5);
    std::vector<std::vector<std::uint8_t>> codes;
    for (std::size_t threads : {1, 2, 8}) {
        ScopedThreads scope(threads);
        const auto owned = trained_index(m);
        IVFIndex& index = *owned;
        index.add_batch(data, 700);
        std::vector<std::uint8_t> all;
        for (std::size_t c = 0; c < kNlist; ++c) {
            const InvertedList* list = index.list(c);
            if (list == nullptr) continue;
            all.insert(all.end(), list->codes.begin(), list->codes.end());
            for (auto id : list->ids) all.push_back(static_cast<std::uint8_t>(id));
        }
        codes.push_back(all);
    }
    EXPECT_EQ(codes[0], codes[1]);
    EXPECT_EQ(codes[0], codes[2]);
}

INSTANTIATE_TEST_SUITE_P(RawAndPQ, IVFStorage, ::testing::Values(0, 2, 4));

// A batch chooses its lists through the product kernel and a bound, a panel of rows at a time;
// each row must probe exactly the lists of its single query, at every nprobe below nlist (and
// with NaN, infinite and repeated rows, where the bound proves nothing), on any thread count.
// At each nprobe, on 1 and 2 threads, every row of a batch is the single query's answer.
void expect_batch_rows_are_single_queries(IVFIndex& index, const std::vector<float>& queries,
                                          std::size_t nq, std::size_t k,
                                          std::initializer_list<std::size_t> nprobes) {
    for (const std::size_t nprobe : nprobes) {
        index.set_nprobe(nprobe);
        for (const std::size_t threads : {1, 2}) {
            ScopedThreads scope(threads);
            const auto batch = index.query_batch(queries, nq, k);
            for (std::size_t r = 0; r < nq; ++r)
                expect_same_neighbors(batch[r], index.query({&queries[r * kDim], kDim}, k));
        }
    }
}

TEST(IVFIndex, BatchProbesAreTheSingleQueryProbes) {
    constexpr std::size_t nq = 70;
    auto queries = random_floats(nq * kDim, 12, -2.0f, 2.0f);
    queries[3 * kDim] = std::numeric_limits<float>::quiet_NaN();
    queries[5 * kDim + 1] = std::numeric_limits<float>::infinity();
    std::copy_n(queries.begin(), 10 * kDim, queries.begin() + 40 * kDim);
    auto index = trained_index(0);
    const auto data = random_floats(2000 * kDim, 13);
    index->add_batch(data, 2000);
    expect_batch_rows_are_single_queries(*index, queries, nq, 5, {1, 3, 17, 99});
}

// A large batch reads each probed list once for many rows. With coordinates in {-1, 0, 1} most
// distances tie, so which tied entries a row keeps depends on the order its scores reach its
// pool; caller ids that fall as rows rise make that order differ from the id order.
TEST(IVFIndex, BatchReadingListsOnceForManyRowsIsTheSingleQueryAnswer) {
    constexpr std::size_t n = 3000, nq = 300;
    std::mt19937 engine(21);
    const auto ternary = [&](std::size_t count) {
        std::vector<float> v(count);
        for (float& x : v) x = static_cast<float>(static_cast<int>(engine() % 3) - 1);
        return v;
    };
    const auto data = ternary(n * kDim);
    auto queries = ternary(nq * kDim);
    queries[7 * kDim] = std::numeric_limits<float>::quiet_NaN();
    std::vector<std::int64_t> ids(n);
    for (std::size_t i = 0; i < n; ++i) ids[i] = static_cast<std::int64_t>(5 * (n - i));
    auto positions = trained_index(0);
    positions->add_batch(data, n);
    auto keyed = trained_index(0);
    keyed->add_with_ids(data, n, ids);
    const std::int64_t removed[] = {5, 50, 500, 5000};
    keyed->remove_ids(removed);
    for (IVFIndex* index : {positions.get(), keyed.get()})
        expect_batch_rows_are_single_queries(*index, queries, nq, 7, {2, 9, 40});
}

// An unfiltered batch on raw lists keeps the scores of a group of rows until each row has taken
// its answer: at most this many bytes, whatever the lengths of the lists the rows probe.
constexpr std::size_t kScoreBound = std::size_t{32} << 20;

// One list holds nearly every vector and every row probes it, so the rows' scores are many times
// those an average list length promises: the batch scores them in groups within the bound, and
// each row is still its single query.
TEST(IVFIndex, BatchScoresOfSkewedListsStayWithinTheBound) {
    constexpr std::size_t n = 6000, nq = 2048;
    auto index = trained_index(0);
    const std::vector<float> hub(index->centroids().begin(), index->centroids().begin() + kDim);
    const auto noise = random_floats((n + nq) * kDim, 41, -1e-3f, 1e-3f);
    const auto spread = random_floats(n * kDim, 42);
    std::vector<float> data(n * kDim), queries(nq * kDim);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < kDim; ++j)
            data[i * kDim + j] = i % 20 == 0 ? spread[i * kDim + j] : hub[j] + noise[i * kDim + j];
    for (std::size_t i = 0; i < nq * kDim; ++i) queries[i] = hub[i % kDim] + noise[n * kDim + i];
    queries[5 * kDim] = std::numeric_limits<float>::quiet_NaN();
    index->add_batch(data, n);
    ASSERT_NE(index->list(0), nullptr);
    ASSERT_GT(index->list(0)->ids.size(), n * 9 / 10);

    detail::take_together_scores_peak();
    expect_batch_rows_are_single_queries(*index, queries, nq, 10, {1, 4, 30});
    const std::size_t peak = detail::take_together_scores_peak();
    EXPECT_LE(peak, kScoreBound);
    EXPECT_GT(peak, kScoreBound / 2);  // the rows were scored together, in groups near the bound
}

// A row whose probed lists alone hold more scores than the bound is scanned on its own, as its
// single query scans it, between rows that share their lists in groups.
TEST(IVFIndex, BatchRowOverTheScoreBoundIsScannedAlone) {
    constexpr std::size_t big = kScoreBound / sizeof(float) + 1000, n = big + 2000, nq = 64;
    IVFIndex index(1, kNlist, 1);
    std::vector<float> train(kNlist);
    for (std::size_t c = 0; c < kNlist; ++c) train[c] = 10.0f * static_cast<float>(c);
    index.train(train, kNlist, 5, 1u);  // one point per cluster: the centroids are the points
    std::vector<float> data(n);
    for (std::size_t i = 0; i < big; ++i) data[i] = 1e-4f * static_cast<float>(i % 997);
    for (std::size_t i = big; i < n; ++i) data[i] = 10.0f * static_cast<float>(i % kNlist) + 0.5f;
    index.add_batch(data, n);
    std::vector<float> queries(nq);
    for (std::size_t r = 0; r < nq; ++r)
        queries[r] = r % 2 == 0 ? 0.05f : 10.0f * static_cast<float>(r % kNlist) + 0.25f;

    const ScopedThreads scope(1);
    detail::take_together_scores_peak();
    const auto batch = index.query_batch(queries, nq, 5);
    const std::size_t peak = detail::take_together_scores_peak();
    EXPECT_LE(peak, kScoreBound);
    EXPECT_GT(peak, 0u);  // the rows under the bound were scored together
    for (std::size_t r = 0; r < nq; ++r)
        expect_same_neighbors(batch[r], index.query({&queries[r], 1}, 5));
    EXPECT_EQ(batch[0].size(), 5u);
}

TEST(IVFIndex, SingleAddUsesTheNearestCentroidList) {
    const auto owned = trained_index(0);
    IVFIndex& index = *owned;
    const auto v = random_floats(kDim, 1234);
    index.add(v);
    const auto& centroids = index.centroids();
    std::size_t best = 0;
    float best_d = std::numeric_limits<float>::max();
    for (std::size_t c = 0; c < kNlist; ++c) {
        float d = 0;
        for (std::size_t j = 0; j < kDim; ++j) {
            const float diff = v[j] - centroids[c * kDim + j];
            d += diff * diff;
        }
        if (d < best_d) {
            best_d = d;
            best = c;
        }
    }
    ASSERT_NE(index.list(best), nullptr);
    EXPECT_EQ(index.list(best)->ids, std::vector<std::uint32_t>{0});
}

TEST(IVFIndex, IdCounterNeverWraps) {
    const auto owned = trained_index(0);
    IVFIndex& index = *owned;
    const auto data = random_floats(5 * kDim, 3);
    index.add_batch(data, 5);
    const std::size_t too_many[] = {std::size_t{1} << 32, (std::size_t{1} << 32) - 5,
                                    std::numeric_limits<std::size_t>::max()};
    for (std::size_t n : too_many) {
        EXPECT_THROW(index.add_batch(data, n), std::length_error) << n;
        EXPECT_EQ(index.size(), 5u);
    }
    expect_consistent(index, 0);
}

TEST(IVFIndex, HugeKIsALengthErrorNotACrash) {
    const auto owned = trained_index(0);
    IVFIndex& index = *owned;
    const auto data = random_floats(20 * kDim, 3);
    index.add_batch(data, 20);
    const std::size_t huge = std::numeric_limits<std::size_t>::max() / 2 + 1;
    EXPECT_THROW(index.query(std::span(data.data(), kDim), huge), std::length_error);
    // A k beyond the size but representable answers with every candidate of the probed lists.
    index.set_nprobe(kNlist);
    EXPECT_EQ(index.query(std::span(data.data(), kDim), std::size_t{1} << 40).size(), 20u);
}

TEST(IVFIndex, FailedTrainChangesNothing) {
    IVFIndex index(kDim, kNlist, 4);
    index.enable_pq(2, 256);
    const auto data = random_floats(150 * kDim, 8);
    EXPECT_THROW(index.train(data, 150, 5, 1), std::invalid_argument);
    EXPECT_FALSE(index.is_trained());
    EXPECT_TRUE(index.centroids().empty());
    index.enable_pq(2, 16);  // still configurable
    index.train(data, 150, 5, 1);
    EXPECT_TRUE(index.is_trained());
}

// A NaN or infinite training row would give a NaN or infinite centroid: the sample is refused,
// naming its first such row, before anything changes, with or without PQ.
TEST(IVFIndex, NonFiniteTrainingRowsChangeNothing) {
    for (const std::size_t m : {0, 2}) {
        IVFIndex index(kDim, kNlist, 4);
        if (m != 0) index.enable_pq(m, 16);
        for (const float bad :
             {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::infinity()}) {
            auto data = random_floats(300 * kDim, 8);
            data[211 * kDim + 5] = bad;
            data[299 * kDim] = bad;
            try {
                index.train(data, 300, 5, 1u);
                ADD_FAILURE() << "trained on " << bad;
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), "training data holds NaN or infinity in row 211");
            }
            EXPECT_FALSE(index.is_trained());
            EXPECT_TRUE(index.centroids().empty());
        }
        index.enable_pq(4, 16);  // still configurable
        const auto data = random_floats(300 * kDim, 8);
        index.train(data, 300, 5, 1u);
        EXPECT_TRUE(index.is_trained());
    }
}

// The lists a query probes are the nprobe smallest (distance, cluster) pairs in rank order, NaN
// after every number, scanned worst first: a NaN distance holds a place only when too few
// numbers are offered.
TEST(TopK, ProbesAreTheSmallestInRankOrderWithNaNLast) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        std::vector<float> distances;
        std::size_t nprobe;
    };
    const Case cases[] = {
        {{nan, 1.0f, 2.0f}, 2},
        {{3.0f, nan, 1.0f, nan, 2.0f}, 3},
        {{nan, nan, nan, nan, nan}, 3},
        {{nan, 1.0f, nan}, 2},
        {{1.0f, 1.0f, 1.0f, 0.5f}, 2},
        {{inf, nan, inf, nan}, 2},
        {{nan, inf, -0.0f, 0.0f, nan, 7.0f}, 4},
        {{nan, 4.0f, 3.0f, 2.0f, 1.0f, 0.0f}, 5},
    };
    const auto probe_order = [](const Neighbor& a, const Neighbor& b) {
        if (std::isnan(a.distance) != std::isnan(b.distance)) return std::isnan(b.distance);
        if (a.distance != b.distance && !std::isnan(a.distance)) return a.distance < b.distance;
        return a.id < b.id;
    };
    for (const Case& c : cases) {
        detail::TopK selector(c.nprobe);
        std::vector<Neighbor> want;
        for (std::size_t i = 0; i < c.distances.size(); ++i) {
            selector.offer(i, c.distances[i]);
            want.push_back({i, c.distances[i]});
        }
        std::sort(want.begin(), want.end(), probe_order);
        want.resize(std::min(c.nprobe, want.size()));
        std::reverse(want.begin(), want.end());
        const auto got = selector.take_worst_first();
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t j = 0; j < got.size(); ++j) {
            EXPECT_EQ(got[j].id, want[j].id) << "case " << &c - cases << " probe " << j;
            EXPECT_EQ(std::bit_cast<std::uint32_t>(got[j].distance),
                      std::bit_cast<std::uint32_t>(want[j].distance));
        }
    }
}

// Long streams replace the worst held many times over: what is held stays the smallest in rank
// order, with ties, NaN and infinities throughout.
TEST(TopK, LongStreamsKeepTheSmallestInRankOrder) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const auto probe_order = [](const Neighbor& a, const Neighbor& b) {
        return detail::ranks_before(a, b);
    };
    std::mt19937 rng(5);
    for (const std::size_t nprobe : {1, 2, 7, 16, 64}) {
        for (const unsigned levels : {4u, 100u, 100000u}) {
            detail::TopK selector(nprobe);
            std::vector<Neighbor> want;
            for (std::size_t i = 0; i < 3000; ++i) {
                const unsigned draw = static_cast<unsigned>(rng() % (levels + 2));
                const float distance = draw == levels       ? nan
                                       : draw == levels + 1 ? inf
                                                            : static_cast<float>(draw);
                selector.offer(i, distance);
                want.push_back({i, distance});
            }
            std::sort(want.begin(), want.end(), probe_order);
            want.resize(nprobe);
            const auto got = selector.take_sorted();
            ASSERT_EQ(got.size(), want.size());
            for (std::size_t j = 0; j < got.size(); ++j) {
                EXPECT_EQ(got[j].id, want[j].id) << nprobe << " " << levels << " " << j;
                EXPECT_EQ(std::bit_cast<std::uint32_t>(got[j].distance),
                          std::bit_cast<std::uint32_t>(want[j].distance));
            }
        }
    }
}

// The rank order is strict and total, so what is kept does not depend on the order of the offers:
// the same candidates offered in id order, against it and shuffled give the same bits, ties,
// signed zeros, NaN and infinities included.
TEST(TopK, WhatIsKeptDoesNotDependOnTheOrderOfOffers) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::mt19937 rng(9);
    std::vector<Neighbor> offers;
    for (std::size_t i = 0; i < 500; ++i) {
        const unsigned draw = static_cast<unsigned>(rng() % 9);
        const float distance = draw == 6   ? nan
                               : draw == 7 ? inf
                               : draw == 8 ? -0.0f
                                           : static_cast<float>(draw);
        offers.push_back({i, distance});
    }
    const auto kept = [](const std::vector<Neighbor>& in_order, std::size_t k) {
        detail::TopK selector(k);
        for (const Neighbor& n : in_order) selector.offer(n.id, n.distance);
        return selector.take_sorted();
    };
    for (const std::size_t k : {1, 5, 64, 499, 500, 600}) {
        SCOPED_TRACE(::testing::Message() << "k " << k);
        const auto want = kept(offers, k);
        ASSERT_EQ(want.size(), std::min<std::size_t>(k, offers.size()));
        auto order = offers;
        std::reverse(order.begin(), order.end());
        expect_same_neighbors(kept(order, k), want);
        for (int round = 0; round < 5; ++round) {
            std::shuffle(order.begin(), order.end(), rng);
            expect_same_neighbors(kept(order, k), want);
        }
    }
}

// The pool keeps what its rule admits, however it picks the k smallest at a cut: checked against
// the rule written plainly (a full sort at every cut), threshold after threshold, on streams with
// many ties at every place, NaN and infinity among them.
TEST(CandidatePool, FollowsTheThresholdRuleThroughEveryCut) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    using Pair = std::pair<float, std::uint64_t>;
    const auto less = [](const Pair& a, const Pair& b) {
        return a.first < b.first || (a.first == b.first && a.second < b.second);
    };
    std::mt19937 rng(17);
    for (const std::size_t k : {1, 2, 3, 10, 33}) {
        for (const int levels : {3, 40, 1000}) {
            detail::CandidatePool pool(k, 100000);
            float threshold = inf;
            std::vector<Pair> kept;
            std::vector<std::uint64_t> ids(2000);
            std::iota(ids.begin(), ids.end(), std::uint64_t{0});
            std::shuffle(ids.begin(), ids.end(), rng);
            for (std::size_t i = 0; i < ids.size(); ++i) {
                const std::uint64_t id = ids[i];
                const int draw = static_cast<int>(rng() % static_cast<unsigned>(levels + 2));
                // Scores mostly fall as the stream goes on, as a scan's do, with ties throughout.
                const float score = draw == levels     ? nan
                                    : draw == levels + 1 ? inf
                                                         : static_cast<float>(draw) +
                                                               static_cast<float>((2000 - i) / 8);
                pool.consider(score, id);
                if (score < threshold) {
                    kept.emplace_back(score, id);
                    if (kept.size() >= 2 * k) {
                        std::sort(kept.begin(), kept.end(), less);
                        kept.resize(k);
                        threshold = kept.back().first;
                    }
                }
                ASSERT_EQ(std::bit_cast<std::uint32_t>(pool.threshold()),
                          std::bit_cast<std::uint32_t>(threshold))
                    << k << " " << levels;
            }
            std::sort(kept.begin(), kept.end(), less);
            kept.resize(std::min(k, kept.size()));
            const auto got = pool.take_sorted();
            ASSERT_EQ(got.size(), kept.size());
            for (std::size_t j = 0; j < got.size(); ++j) {
                EXPECT_EQ(got[j].id, kept[j].second) << k << " " << levels << " " << j;
                EXPECT_EQ(got[j].distance, kept[j].first);
            }
        }
    }
}

TEST(IVFIndex, RawQueryWithAllProbesIsExact) {
    const auto owned = trained_index(0);
    IVFIndex& index = *owned;
    index.set_nprobe(kNlist);
    FlatIndex flat(kDim);
    const auto data = random_floats(400 * kDim, 17);
    index.add_batch(data, 400);
    flat.add_batch(data, 400);
    const auto queries = random_floats(10 * kDim, 18);
    for (std::size_t q = 0; q < 10; ++q) {
        const std::span vec(queries.data() + q * kDim, kDim);
        expect_same_neighbors(index.query(vec, 15), flat.query(vec, 15));
    }
}

// Each reported PQ score is the codebook's own ADC or SDC distance of the stored code for the
// residual against the centroid of the entry's list.
TEST(IVFIndex, PQScoresAreTheCodebookDistances) {
    const auto owned = trained_index(4);
    IVFIndex& index = *owned;
    index.set_nprobe(kNlist);
    const auto data = random_floats(300 * kDim, 31);
    index.add_batch(data, 300);
    const PQCodebook& book = *index.codebook();
    const auto q = random_floats(kDim, 32);
    for (PQDistance mode : {PQDistance::ADC, PQDistance::SDC}) {
        index.set_pq_distance(mode);
        const auto result = index.query(q, 25);
        ASSERT_EQ(result.size(), 25u);
        for (const Neighbor& nb : result) {
            for (std::size_t c = 0; c < kNlist; ++c) {
                const InvertedList* list = index.list(c);
                if (list == nullptr) continue;
                const auto at = std::find(list->ids.begin(), list->ids.end(), nb.id);
                if (at == list->ids.end()) continue;
                const auto entry = static_cast<std::size_t>(at - list->ids.begin());
                std::vector<float> residual(kDim);
                for (std::size_t j = 0; j < kDim; ++j)
                    residual[j] = q[j] - index.centroids()[c * kDim + j];
                const std::span code(list->codes.data() + entry * 4, 4);
                float expected = 0.0f;
                if (mode == PQDistance::SDC) {
                    expected = book.distance_sdc(book.encode(residual), code);
                } else {
                    std::vector<float> table(4 * 16);
                    book.compute_adc_table(residual, table);
                    for (std::size_t m = 0; m < 4; ++m) expected += table[m * 16 + code[m]];
                }
                EXPECT_EQ(nb.distance, expected);
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Metrics: every case below runs under each metric, on raw lists and on PQ codes.

// Rows of uniform coordinates, each scaled by a power of two from 1/4 to 4 (so that L2, inner
// product and cosine rank differently), with a zero row every 97 rows.
std::vector<float> varied_rows(std::size_t n, std::uint32_t seed) {
    auto rows = random_floats(n * kDim, seed);
    for (std::size_t i = 0; i < n; ++i) {
        const float scale = i % 97 == 3 ? 0.0f : std::ldexp(1.0f, static_cast<int>(i % 5) - 2);
        for (std::size_t j = 0; j < kDim; ++j) rows[i * kDim + j] *= scale;
    }
    return rows;
}

std::unique_ptr<IVFIndex> metric_index(Metric metric, std::size_t pq_subspaces,
                                       std::size_t nprobe = 4, std::uint32_t seed = 7) {
    auto index = std::make_unique<IVFIndex>(kDim, kNlist, nprobe, metric);
    if (pq_subspaces != 0) index->enable_pq(pq_subspaces, 16);
    const auto train = varied_rows(300, seed);
    index->train(train, 300, 10, seed);
    return index;
}

// The distance a raw list reports, as the row-wise kernels compute it.
float kernel_distance(Metric metric, const float* x, const float* q) {
    switch (metric) {
        case Metric::L2:
            return l2_distance_avx2(x, q, kDim);
        case Metric::InnerProduct:
            return -inner_product_avx2(x, q, kDim);
        case Metric::Cosine:
            return cosine_distance_avx2(x, q, kDim);
    }
    return 0.0f;
}

// The same distance in double precision, for the exact top-k.
double reference_distance(Metric metric, const float* x, const float* q) {
    double dot = 0.0, xx = 0.0, qq = 0.0, l2 = 0.0;
    for (std::size_t j = 0; j < kDim; ++j) {
        const double a = x[j], b = q[j];
        dot += a * b;
        xx += a * a;
        qq += b * b;
        l2 += (a - b) * (a - b);
    }
    if (metric == Metric::L2) return l2;
    if (metric == Metric::InnerProduct) return -dot;
    const double norms = std::sqrt(xx) * std::sqrt(qq);
    return norms < 1e-10 ? 1.0 : 1.0 - dot / norms;
}

// Every list's norms are the AVX2 norms of its vectors where the index keeps them (raw lists
// under cosine), and absent otherwise.
void expect_norms_in_step(const IVFIndex& index) {
    const bool kept = index.metric() == Metric::Cosine && index.codebook() == nullptr;
    for (std::size_t c = 0; c < kNlist; ++c) {
        const InvertedList* list = index.list(c);
        if (list == nullptr) continue;
        ASSERT_EQ(list->norms.size(), kept ? list->ids.size() : 0u) << "list " << c;
        for (std::size_t i = 0; i < list->norms.size(); ++i)
            ASSERT_EQ(
                std::bit_cast<std::uint32_t>(list->norms[i]),
                std::bit_cast<std::uint32_t>(norm_avx2(list->vectors.data() + i * kDim, kDim)))
                << "list " << c << " entry " << i;
    }
}

std::string metric_case_name(Metric metric, std::size_t m) {
    return std::string(metric_name(metric)) + (m == 0 ? "_raw" : "_pq" + std::to_string(m));
}

class IVFMetric : public ::testing::TestWithParam<std::tuple<Metric, std::size_t>> {};

// Caller ids that fall as rows rise, some removed, coordinates in {-2, .., 2} (many exact ties, so
// that the order of a row's offers decides which tied entries it keeps), queries with a NaN row,
// a zero row and repeated rows: every batch row is its single query, with and without a filter,
// on 1 and 2 threads, through the grouped scan of raw lists as well. Below nprobe = nlist the
// batch chooses its lists through the metric's filter (150 rows a thread, many panels).
TEST_P(IVFMetric, BatchRowsAreSingleQueries) {
    const auto [metric, m] = GetParam();
    constexpr std::size_t n = 3000, nq = 300;
    std::mt19937 engine(21);
    const auto small_integers = [&](std::size_t count) {
        std::vector<float> v(count);
        for (std::size_t i = 0; i < count; ++i)
            v[i] = static_cast<float>(static_cast<int>(engine() % 3) - 1) *
                   static_cast<float>(1 + (i / kDim) % 2);
        return v;
    };
    const auto data = small_integers(n * kDim);
    auto queries = small_integers(nq * kDim);
    queries[7 * kDim] = std::numeric_limits<float>::quiet_NaN();
    std::fill_n(queries.begin() + 11 * kDim, kDim, 0.0f);
    std::copy_n(queries.begin(), 10 * kDim, queries.begin() + 40 * kDim);
    std::vector<std::int64_t> ids(n);
    for (std::size_t i = 0; i < n; ++i) ids[i] = static_cast<std::int64_t>(5 * (n - i));
    auto index = metric_index(metric, m);
    index->add_with_ids(data, n, ids);
    const std::int64_t removed[] = {5, 50, 500, 5000, 14995};
    ASSERT_EQ(index->remove_ids(removed), 5u);

    detail::take_together_scores_peak();
    expect_batch_rows_are_single_queries(*index, queries, nq, 7, {1, 9, kNlist});
    if (m == 0) {
        EXPECT_GT(detail::take_together_scores_peak(), 0u);  // the grouped scan ran
    }

    std::vector<std::int64_t> allowed;
    for (std::size_t i = 0; i < n; i += 3) allowed.push_back(ids[i]);
    const IdFilter filter(allowed);
    for (const std::size_t nprobe : {3, 40}) {
        index->set_nprobe(nprobe);
        for (const std::size_t threads : {1, 2}) {
            ScopedThreads scope(threads);
            const auto batch = index->query_batch(queries, nq, 7, filter);
            for (std::size_t r = 0; r < nq; ++r)
                expect_same_neighbors(batch[r],
                                      index->query({&queries[r * kDim], kDim}, 7, filter));
        }
    }
}

// A seeded training (the coarse quantizer, the codebook) and the lists filled from it are the
// same on 1 and 2 threads.
TEST_P(IVFMetric, SeededTrainingIsTheSameOnEveryThreadCount) {
    const auto [metric, m] = GetParam();
    const auto data = varied_rows(700, 5);
    std::vector<std::vector<float>> floats;
    std::vector<std::vector<std::uint8_t>> codes;
    std::vector<std::vector<std::uint32_t>> ids;
    for (const std::size_t threads : {1, 2}) {
        ScopedThreads scope(threads);
        const auto index = metric_index(metric, m, 4, 19);
        index->add_batch(data, 700);
        std::vector<float> f = index->centroids();
        if (m != 0)
            f.insert(f.end(), index->codebook()->centroids().begin(),
                     index->codebook()->centroids().end());
        std::vector<std::uint8_t> c;
        std::vector<std::uint32_t> i;
        for (std::size_t cluster = 0; cluster < kNlist; ++cluster) {
            const InvertedList* list = index->list(cluster);
            if (list == nullptr) continue;
            i.push_back(static_cast<std::uint32_t>(cluster));
            i.insert(i.end(), list->ids.begin(), list->ids.end());
            c.insert(c.end(), list->codes.begin(), list->codes.end());
            f.insert(f.end(), list->norms.begin(), list->norms.end());
        }
        floats.push_back(f);
        codes.push_back(c);
        ids.push_back(i);
    }
    EXPECT_EQ(floats[0], floats[1]);
    EXPECT_EQ(codes[0], codes[1]);
    EXPECT_EQ(ids[0], ids[1]);
}

// The norms of raw lists under cosine follow every change of the lists: single adds, batch adds
// under caller ids, the compaction of a removal, and an index built from released parts, which
// keeps the norms they hold and computes those of lists that hold none. Under the other metrics
// and with PQ the lists keep none. The stored vectors are exactly the ones added, under every
// metric.
TEST_P(IVFMetric, NormsFollowTheListsThroughEveryChange) {
    const auto [metric, m] = GetParam();
    auto index = metric_index(metric, m);
    const auto data = varied_rows(600, 61);
    std::vector<std::int64_t> ids(500);
    std::iota(ids.begin(), ids.end(), 1000);
    index->add_with_ids(std::span(data).first(500 * kDim), 500, ids);
    ASSERT_NO_FATAL_FAILURE(expect_norms_in_step(*index));
    std::vector<std::int64_t> removed;
    for (std::int64_t id = 1000; id < 1500; id += 3) removed.push_back(id);
    index->remove_ids(removed);
    ASSERT_NO_FATAL_FAILURE(expect_norms_in_step(*index));
    std::vector<std::int64_t> more(100);
    std::iota(more.begin(), more.end(), 5000);
    for (std::size_t i = 0; i < 50; ++i)
        index->add_with_ids(std::span(data.data() + (500 + i) * kDim, kDim), 1,
                            std::span(more).subspan(i, 1));
    index->add_with_ids(std::span(data).subspan(550 * kDim), 50, std::span(more).subspan(50));
    ASSERT_NO_FATAL_FAILURE(expect_norms_in_step(*index));
    if (m == 0) {
        const std::int64_t some[] = {1001, 1499, 5000, 5099};
        const std::size_t rows[] = {1, 499, 500, 599};
        const auto back = index->reconstruct(some);
        for (std::size_t i = 0; i < 4; ++i)
            for (std::size_t j = 0; j < kDim; ++j)
                EXPECT_EQ(back[i * kDim + j], data[rows[i] * kDim + j]) << i << " " << j;
    }

    index->set_nprobe(kNlist);
    const auto queries = random_floats(5 * kDim, 62);
    const auto before = index->query_batch(queries, 5, 20);
    IVFIndex::Parts parts = index->release();
    const bool kept = metric == Metric::Cosine && m == 0;
    if (kept) {
        // A list's norms of another length are refused.
        auto other = metric_index(metric, m);
        other->add_batch(std::span(data).first(100 * kDim), 100);
        IVFIndex::Parts wrong = other->release();
        InvertedList& list = wrong.lists.front().second;
        list.norms = list.norms.slice(0, list.norms.size() - 1);
        EXPECT_THROW((IVFIndex(std::move(wrong))), std::invalid_argument);
        // The first list holds none: they are computed.
        parts.lists.front().second.norms = {};
    }
    const IVFIndex rebuilt(std::move(parts));
    ASSERT_NO_FATAL_FAILURE(expect_norms_in_step(rebuilt));
    const auto after = rebuilt.query_batch(queries, 5, 20);
    for (std::size_t r = 0; r < 5; ++r) expect_same_neighbors(after[r], before[r]);
}

INSTANTIATE_TEST_SUITE_P(Metrics, IVFMetric,
                         ::testing::Combine(::testing::Values(Metric::L2, Metric::InnerProduct,
                                                              Metric::Cosine),
                                            ::testing::Values(0, 4)),
                         [](const auto& param_info) {
                             return metric_case_name(std::get<0>(param_info.param),
                                                     std::get<1>(param_info.param));
                         });

class IVFMetricRaw : public ::testing::TestWithParam<Metric> {};

// With every list probed, raw lists give the exact top-k of the metric (computed in double,
// tie-tolerant), each distance bit for bit the row-wise kernel's (under cosine
// cosine_distance_avx2(stored, query)), inner products reported negated and below zero where
// they are positive; a zero query is at cosine distance 1 from everything.
TEST_P(IVFMetricRaw, AllProbesGiveTheExactTopK) {
    const Metric metric = GetParam();
    constexpr std::size_t n = 400, nq = 12, k = 15;
    auto index = metric_index(metric, 0, kNlist);
    const auto data = varied_rows(n, 17);
    index->add_batch(data, n);
    auto queries = random_floats(nq * kDim, 18, -1.0f, 3.0f);
    std::fill_n(queries.begin() + 4 * kDim, kDim, 0.0f);
    for (std::size_t j = 0; j < kDim; ++j) queries[5 * kDim + j] *= 64.0f;
    for (std::size_t r = 0; r < nq; ++r) {
        const float* q = queries.data() + r * kDim;
        const auto got = index->query({q, kDim}, k);
        ASSERT_EQ(got.size(), k) << "query " << r;
        std::vector<double> reference(n);
        for (std::size_t i = 0; i < n; ++i)
            reference[i] = reference_distance(metric, data.data() + i * kDim, q);
        std::vector<double> sorted = reference;
        std::sort(sorted.begin(), sorted.end());
        const double kth = sorted[k - 1];
        const double tolerance = 1e-5 * (1.0 + std::fabs(kth));
        std::set<std::size_t> reported;
        for (std::size_t j = 0; j < k; ++j) {
            const std::size_t id = got[j].id;
            reported.insert(id);
            EXPECT_EQ(
                std::bit_cast<std::uint32_t>(got[j].distance),
                std::bit_cast<std::uint32_t>(kernel_distance(metric, data.data() + id * kDim, q)))
                << "query " << r << " entry " << j;
            EXPECT_LE(reference[id], kth + tolerance) << "query " << r << " entry " << j;
            if (j > 0) {
                EXPECT_LE(got[j - 1].distance, got[j].distance);
            }
        }
        for (std::size_t i = 0; i < n; ++i)
            if (reference[i] < kth - tolerance) {
                EXPECT_TRUE(reported.contains(i)) << "query " << r << " misses " << i;
            }
        if (metric == Metric::InnerProduct && r != 4) {
            EXPECT_LT(got[0].distance, 0.0f) << "query " << r;
        }
        if (metric == Metric::Cosine && r == 4) {
            for (const Neighbor& nb : got) EXPECT_EQ(nb.distance, 1.0f);
        }
    }
}

// A query probes the nprobe lists of its smallest metric distances to the centroids (under
// inner product its largest inner products) and answers with the best entries of those lists:
// the reported distances are the smallest of their entries' kernel distances, in order.
TEST_P(IVFMetricRaw, QueriesProbeTheListsOfTheirNearestCentroids) {
    const Metric metric = GetParam();
    constexpr std::size_t n = 1500, nprobe = 3, k = 10;
    auto index = metric_index(metric, 0, nprobe);
    const auto data = varied_rows(n, 23);
    index->add_batch(data, n);
    const auto queries = random_floats(20 * kDim, 24, -1.0f, 2.0f);
    const float* centroids = index->centroids().data();
    for (std::size_t r = 0; r < 20; ++r) {
        const float* q = queries.data() + r * kDim;
        std::vector<Neighbor> lists(kNlist);
        for (std::size_t c = 0; c < kNlist; ++c)
            lists[c] = {c, kernel_distance(metric, centroids + c * kDim, q)};
        std::sort(lists.begin(), lists.end(), detail::RankOrder{});
        std::vector<float> want;
        for (std::size_t p = 0; p < nprobe; ++p) {
            const InvertedList* list = index->list(lists[p].id);
            if (list == nullptr) continue;
            for (const std::uint32_t row : list->ids)
                want.push_back(kernel_distance(metric, data.data() + std::size_t{row} * kDim, q));
        }
        std::sort(want.begin(), want.end());
        want.resize(std::min(k, want.size()));
        const auto got = index->query({q, kDim}, k);
        ASSERT_EQ(got.size(), want.size()) << "query " << r;
        for (std::size_t j = 0; j < got.size(); ++j)
            EXPECT_EQ(got[j].distance, want[j]) << "query " << r << " entry " << j;
    }
}

INSTANTIATE_TEST_SUITE_P(Metrics, IVFMetricRaw,
                         ::testing::Values(Metric::L2, Metric::InnerProduct, Metric::Cosine),
                         [](const auto& param_info) {
                             return std::string(metric_name(param_info.param));
                         });

// ---------------------------------------------------------------------------------------------
// The coarse step of a batch under every metric: a panel of rows meets the centroids through the
// product kernel, and the metric's filter drops the centroids it proves a row would not probe.
// The cases below build centroids that strain the filter's rounding bounds.

constexpr std::size_t kCoarseLists = 203;  // 33 groups of six centroids and a tail of five
constexpr std::size_t kCoarseRows = 75;    // a partial panel at the end, on one or two threads
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

/// Centroids (kCoarseLists x dim) and queries (kCoarseRows x dim) of one stress case.
struct CoarseSet {
    std::string name;
    std::size_t dim;
    std::function<void(std::vector<float>& centroids, std::vector<float>& queries)> make;
};

void PrintTo(const CoarseSet& set, std::ostream* os) { *os << set.name; }

/// Scales each row of dim floats in v by a power of two from 2^lo to 2^hi.
void scale_rows(std::vector<float>& v, std::size_t dim, int lo, int hi, std::uint32_t seed) {
    std::mt19937 engine(seed);
    for (std::size_t i = 0; i < v.size(); i += dim) {
        const int e = lo + static_cast<int>(engine() % static_cast<unsigned>(hi - lo + 1));
        for (std::size_t t = 0; t < dim; ++t) v[i + t] = std::ldexp(v[i + t], e);
    }
}

const std::vector<CoarseSet>& coarse_sets() {
    static const std::vector<CoarseSet> sets = {
        // Norms from 2^-60 to 2^60, some beyond what the cosine filter covers, and a zero query.
        {"norms_over_decades_dim16", 16,
         [](auto& centroids, auto& queries) {
             centroids = random_floats(kCoarseLists * 16, 31);
             queries = random_floats(kCoarseRows * 16, 32);
             scale_rows(centroids, 16, -60, 60, 33);
             scale_rows(queries, 16, -60, 60, 34);
             std::fill_n(queries.begin() + 20 * 16, 16, 0.0f);
         }},
        // Centroids around a large offset of alternating sign and queries around a large
        // constant: the dot products cancel, so that their rounding errors dwarf the gaps
        // between them, and the distances nearly tie.
        {"cancelling_dim16", 16,
         [](auto& centroids, auto& queries) {
             centroids = random_floats(kCoarseLists * 16, 35, -1e-3f, 1e-3f);
             queries = random_floats(kCoarseRows * 16, 36, -1.0f, 1.0f);
             for (std::size_t i = 0; i < centroids.size(); ++i)
                 centroids[i] += i % 2 == 0 ? 1e3f : -1e3f;
             for (float& x : queries) x += 1e3f;
         }},
        {"cancelling_dim48", 48,
         [](auto& centroids, auto& queries) {
             centroids = random_floats(kCoarseLists * 48, 37, -0.5f, 0.5f);
             queries = random_floats(kCoarseRows * 48, 38, -0.5f, 0.5f);
             for (std::size_t i = 0; i < centroids.size(); ++i) centroids[i] += 1e5f;
             for (std::size_t i = 0; i < queries.size(); ++i)
                 queries[i] += i % 2 == 0 ? 1e5f : -1e5f;
         }},
        // Centroids and queries near a common offset: the norm expansion of the squared
        // distance cancels catastrophically, while the distances stay small and nearly tie.
        {"offset_dim32", 32,
         [](auto& centroids, auto& queries) {
             centroids = random_floats(kCoarseLists * 32, 50);
             queries = random_floats(kCoarseRows * 32, 51);
             for (auto* v : {&centroids, &queries})
                 for (float& x : *v) x += 1e3f;
             std::copy_n(centroids.begin() + 9 * 32, 5 * 32, queries.begin());
         }},
        // Each direction at several lengths, from 2^-30 to 2^30: cosine ties in exact
        // arithmetic, which rounding breaks; queries along stored directions.
        {"scaled_copies_dim8", 8,
         [](auto& centroids, auto& queries) {
             const auto unique = random_floats(29 * 8, 39);
             const float scales[] = {1.0f, 2.0f, 0.5f, 3.0f, 0x1p-30f, 0x1p30f, 0.75f};
             for (const float scale : scales)
                 for (const float x : unique) centroids.push_back(x * scale);
             queries = random_floats(kCoarseRows * 8, 40);
             std::copy_n(unique.begin(), 20 * 8, queries.begin());
         }},
        // Zero centroids, centroids with NaN and infinite coordinates, norms about the zero
        // rule's threshold; queries with NaN and infinite coordinates, zero and tiny.
        {"zero_and_nan_dim12", 12,
         [](auto& centroids, auto& queries) {
             centroids = random_floats(kCoarseLists * 12, 41);
             queries = random_floats(kCoarseRows * 12, 42);
             for (std::size_t c = 5; c < kCoarseLists; c += 11)
                 std::fill_n(centroids.begin() + c * 12, 12, 0.0f);
             for (std::size_t c = 7; c < kCoarseLists; c += 13)
                 for (std::size_t t = 0; t < 12; ++t) centroids[c * 12 + t] *= 1e-10f;
             for (const std::size_t c : {9u, 60u, 150u}) centroids[c * 12 + 3] = kNaN;
             centroids[100 * 12 + 4] = kInf;
             centroids[101 * 12 + 5] = -kInf;
             for (const std::size_t r : {0u, 17u, 40u})
                 std::fill_n(queries.begin() + r * 12, 12, 0.0f);
             queries[3 * 12 + 2] = kNaN;
             std::fill_n(queries.begin() + 4 * 12, 12, kNaN);
             queries[6 * 12] = kInf;
             for (std::size_t t = 0; t < 12; ++t) queries[8 * 12 + t] *= 1e-5f;
         }},
        // Small integers: many exact ties, broken by the cluster's number.
        {"integer_ties_dim3", 3,
         [](auto& centroids, auto& queries) {
             centroids = random_integers(kCoarseLists * 3, 43);
             queries = random_integers(kCoarseRows * 3, 44);
             for (auto* v : {&centroids, &queries})
                 for (float& x : *v) x = std::round(x / 4.0f);
         }},
        // Unit centroids, as spherical k-means leaves them, and queries among them.
        {"unit_dim33", 33,
         [](auto& centroids, auto& queries) {
             centroids = random_floats(kCoarseLists * 33, 45);
             for (std::size_t c = 0; c < kCoarseLists; ++c)
                 detail::unit_vector(centroids.data() + c * 33, 33, centroids.data() + c * 33);
             queries = random_floats(kCoarseRows * 33, 46, -3.0f, 3.0f);
             std::copy_n(centroids.begin() + 50 * 33, 10 * 33, queries.begin());
         }},
        {"uniform_dim128", 128,
         [](auto& centroids, auto& queries) {
             centroids = random_floats(kCoarseLists * 128, 47);
             queries = random_floats(kCoarseRows * 128, 48);
         }},
    };
    return sets;
}

/// A trained index of the given centroids whose list c holds one vector, of row c: a query's
/// answer with k at least nprobe names every list it probes.
std::unique_ptr<IVFIndex> index_of_centroids(Metric metric, std::size_t dim,
                                             std::vector<float> centroids) {
    IVFIndex::Parts parts;
    parts.dim = dim;
    parts.metric = metric;
    parts.nlist = kCoarseLists;
    parts.count = kCoarseLists;
    parts.trained = true;
    parts.centroids = std::move(centroids);
    const auto vectors = random_floats(kCoarseLists * dim, 49);
    for (std::size_t c = 0; c < kCoarseLists; ++c) {
        InvertedList list;
        list.ids.edit().push_back(static_cast<std::uint32_t>(c));
        list.vectors.edit().assign(vectors.begin() + c * dim, vectors.begin() + (c + 1) * dim);
        parts.lists.emplace_back(static_cast<std::uint16_t>(c), std::move(list));
    }
    parts.ids.restore({}, kCoarseLists, kCoarseLists, false, false);
    return std::make_unique<IVFIndex>(std::move(parts));
}

class IVFCoarseBatch : public ::testing::TestWithParam<std::tuple<CoarseSet, Metric>> {};

// Every batch row probes the lists of its single query, bit for bit the same answer, at nprobe 1,
// a few and all but one, on 1 and 2 threads, without a filter (the rows of a thread scanned
// together) and with one (each row scanned alone), under each form of the batch filter the
// processor runs.
TEST_P(IVFCoarseBatch, RowsProbeTheListsOfTheirSingleQueries) {
    const auto& [set, metric] = GetParam();
    std::vector<float> centroids, queries;
    set.make(centroids, queries);
    ASSERT_EQ(centroids.size(), kCoarseLists * set.dim);
    ASSERT_EQ(queries.size(), kCoarseRows * set.dim);
    const auto index = index_of_centroids(metric, set.dim, centroids);
    std::vector<std::int64_t> even;
    for (std::size_t c = 0; c < kCoarseLists; c += 2) even.push_back(static_cast<std::int64_t>(c));
    const IdFilter filter(even);
    for (const auto form : panel_forms()) {
        ScopedPanelForm use(form);
        for (const std::size_t nprobe : {std::size_t{1}, std::size_t{7}, kCoarseLists - 1}) {
            index->set_nprobe(nprobe);
            for (const std::size_t threads : {1, 2}) {
                ScopedThreads scope(threads);
                const auto batch = index->query_batch(queries, kCoarseRows, nprobe);
                const auto filtered = index->query_batch(queries, kCoarseRows, nprobe, filter);
                for (std::size_t r = 0; r < kCoarseRows; ++r) {
                    SCOPED_TRACE(::testing::Message() << form_name(form) << ", nprobe " << nprobe
                                                      << " threads " << threads << " row " << r);
                    const std::span<const float> q(queries.data() + r * set.dim, set.dim);
                    expect_same_neighbors(batch[r], index->query(q, nprobe));
                    expect_same_neighbors(filtered[r], index->query(q, nprobe, filter));
                    if (::testing::Test::HasFailure()) return;
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Centroids, IVFCoarseBatch,
                         ::testing::Combine(::testing::ValuesIn(coarse_sets()),
                                            ::testing::Values(Metric::L2, Metric::InnerProduct,
                                                              Metric::Cosine)),
                         [](const auto& param_info) {
                             return std::get<0>(param_info.param).name + "_" +
                                    metric_name(std::get<1>(param_info.param));
                         });

// The inner-product index is trained and filled as the L2 index (its queries probe by inner
// product): the same centroids, codebook and lists. The cosine index trains on the sample scaled
// to unit length (rows scaled by powers of two train the same centroids, which are unit vectors),
// and a vector joins the list of its smallest cosine distance, added alone or in a batch.
TEST(IVFMetricTraining, ListsFollowEachMetricsRule) {
    for (const std::size_t m : {0, 4}) {
        const auto l2 = metric_index(Metric::L2, m);
        const auto ip = metric_index(Metric::InnerProduct, m);
        const auto data = varied_rows(500, 3);
        l2->add_batch(data, 500);
        ip->add_batch(data, 500);
        EXPECT_EQ(ip->centroids(), l2->centroids());
        if (m != 0) {
            EXPECT_EQ(ip->codebook()->centroids(), l2->codebook()->centroids());
        }
        for (std::size_t c = 0; c < kNlist; ++c) {
            ASSERT_EQ(ip->list(c) == nullptr, l2->list(c) == nullptr) << c;
            if (ip->list(c) == nullptr) continue;
            EXPECT_EQ(ip->list(c)->ids, l2->list(c)->ids) << c;
            EXPECT_EQ(ip->list(c)->vectors, l2->list(c)->vectors) << c;
            EXPECT_EQ(ip->list(c)->codes, l2->list(c)->codes) << c;
        }
    }

    const auto sample = varied_rows(300, 7);
    auto scaled = sample;
    for (std::size_t i = 0; i < 300; ++i)
        for (std::size_t j = 0; j < kDim; ++j)
            scaled[i * kDim + j] *= std::ldexp(1.0f, static_cast<int>(i % 7) - 3);
    const auto cosine = metric_index(Metric::Cosine, 0);
    IVFIndex from_scaled(kDim, kNlist, 4, Metric::Cosine);
    from_scaled.train(scaled, 300, 10, 7u);
    EXPECT_EQ(from_scaled.centroids(), cosine->centroids());
    for (std::size_t c = 0; c < kNlist; ++c)
        EXPECT_NEAR(norm_avx2(cosine->centroids().data() + c * kDim, kDim), 1.0f, 1e-6f) << c;

    const auto data = varied_rows(400, 9);
    cosine->add_batch(data, 400);
    const auto one_by_one = metric_index(Metric::Cosine, 0);
    for (std::size_t i = 0; i < 400; ++i) one_by_one->add({data.data() + i * kDim, kDim});
    const float* centroids = cosine->centroids().data();
    for (std::size_t c = 0; c < kNlist; ++c) {
        const InvertedList* list = cosine->list(c);
        ASSERT_EQ(list == nullptr, one_by_one->list(c) == nullptr) << c;
        if (list == nullptr) continue;
        EXPECT_EQ(list->ids, one_by_one->list(c)->ids) << c;
        for (const std::uint32_t row : list->ids) {
            const float* x = data.data() + std::size_t{row} * kDim;
            const float own = cosine_distance_avx2(centroids + c * kDim, x, kDim);
            for (std::size_t other = 0; other < kNlist; ++other) {
                const float d = cosine_distance_avx2(centroids + other * kDim, x, kDim);
                EXPECT_TRUE(own < d || (own == d && c <= other))
                    << "row " << row << " in list " << c << " is nearer to " << other;
            }
        }
    }
}

// Codes under inner product and cosine are scored by ADC: a result's distance is minus the inner
// product of the query (under cosine scaled to unit length, plus 1) with the decoded vector that
// reconstruct returns, the code is that of the residual x - c (under cosine x / |x| - c), a zero
// query scores 1 everywhere under cosine, and a query scaled by a power of two scores the same.
TEST(IVFMetricPQ, ScoresAreInnerProductsWithTheDecodedVectors) {
    for (const Metric metric : {Metric::InnerProduct, Metric::Cosine}) {
        SCOPED_TRACE(metric_name(metric));
        auto index = metric_index(metric, 4, kNlist);
        const auto data = varied_rows(300, 31);
        index->add_batch(data, 300);
        const PQCodebook& book = *index->codebook();
        const auto q = random_floats(kDim, 32, -1.0f, 2.0f);
        double q_norm = 0.0;
        for (float v : q) q_norm += double(v) * v;
        q_norm = std::sqrt(q_norm);
        const auto result = index->query(q, 40);
        ASSERT_EQ(result.size(), 40u);
        for (const Neighbor& nb : result) {
            const std::int64_t id = static_cast<std::int64_t>(nb.id);
            const auto decoded = index->reconstruct(std::span(&id, 1));
            double dot = 0.0;
            for (std::size_t j = 0; j < kDim; ++j) dot += double(q[j]) * decoded[j];
            const double expected = metric == Metric::Cosine ? 1.0 - dot / q_norm : -dot;
            EXPECT_NEAR(nb.distance, expected, 1e-5 * (1.0 + std::fabs(expected))) << id;
        }
        for (std::size_t c = 0; c < kNlist; ++c) {
            const InvertedList* list = index->list(c);
            if (list == nullptr) continue;
            for (std::size_t i = 0; i < list->ids.size(); ++i) {
                std::vector<float> residual(kDim);
                const float* x = data.data() + std::size_t{list->ids[i]} * kDim;
                if (metric == Metric::Cosine) {
                    detail::unit_vector(x, kDim, residual.data());
                } else {
                    std::copy_n(x, kDim, residual.data());
                }
                for (std::size_t j = 0; j < kDim; ++j)
                    residual[j] = residual[j] - index->centroids()[c * kDim + j];
                const std::vector<std::uint8_t> code(list->codes.begin() + i * 4,
                                                     list->codes.begin() + (i + 1) * 4);
                EXPECT_EQ(book.encode(residual), code) << "list " << c << " entry " << i;
            }
        }
        if (metric == Metric::Cosine) {
            const std::vector<float> zero(kDim, 0.0f);
            for (const Neighbor& nb : index->query(zero, 30)) EXPECT_EQ(nb.distance, 1.0f);
            auto larger = q;
            for (float& v : larger) v *= 8.0f;
            expect_same_neighbors(index->query(larger, 40), result);
        }
    }
}

// Symmetric distances compare the query's code with the stored codes, which has no meaning for
// inner products: SDC is refused under inner product and cosine, by set_pq_distance and by the
// parts constructor, and the index keeps ADC; under L2 both accept it.
TEST(IVFMetricPQ, SdcIsRefusedOutsideL2) {
    const std::string message =
        "SDC scoring needs the l2 metric: inner-product and cosine scores of a query against "
        "codes are only defined by ADC";
    for (const Metric metric : {Metric::L2, Metric::InnerProduct, Metric::Cosine}) {
        SCOPED_TRACE(metric_name(metric));
        auto index = metric_index(metric, 4);
        if (metric == Metric::L2) {
            index->set_pq_distance(PQDistance::SDC);
            EXPECT_EQ(index->pq_distance(), PQDistance::SDC);
            IVFIndex::Parts parts = index->release();
            EXPECT_EQ(IVFIndex(std::move(parts)).pq_distance(), PQDistance::SDC);
            continue;
        }
        try {
            index->set_pq_distance(PQDistance::SDC);
            ADD_FAILURE() << "SDC accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
        EXPECT_EQ(index->pq_distance(), PQDistance::ADC);
        IVFIndex::Parts parts = index->release();
        parts.pq_distance = PQDistance::SDC;
        try {
            const IVFIndex built(std::move(parts));
            ADD_FAILURE() << "SDC parts accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
}

// A cosine scan turns inner products into distances eight at a time: bit for bit the scalar rule,
// for every tail length, with zero and tiny norms (distance 1), NaN and infinities.
TEST(CosinesFromNorms, AreTheScalarRule) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float special_norms[] = {0.0f, 1e-12f, 1e-10f, 1.0f, inf, nan};
    const float special_dots[] = {0.0f, -0.0f, 1.0f, -3.0f, inf, nan};
    for (std::size_t count :
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 31, 33, 97}) {
        const auto seed = static_cast<std::uint32_t>(count);
        auto dots = random_floats(count, seed, -4.0f, 4.0f);
        auto norms = random_floats(count, seed + 100, 0.0f, 3.0f);
        for (std::size_t i = 0; i < count; i += 3) {
            norms[i] = special_norms[(i / 3) % std::size(special_norms)];
            dots[i] = special_dots[(i / 5) % std::size(special_dots)];
        }
        for (const float q_norm : {0.0f, 1e-11f, 0.5f, 2.0f, nan}) {
            std::vector<float> got(count, 9.0f), in_place = dots;
            detail::cosines_from_norms(dots.data(), norms.data(), q_norm, count, got.data());
            detail::cosines_from_norms(in_place.data(), norms.data(), q_norm, count,
                                       in_place.data());
            for (std::size_t i = 0; i < count; ++i) {
                const float want = cosine_from_norms(dots[i], norms[i], q_norm);
                ASSERT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(want))
                    << count << " " << i << " " << q_norm;
                ASSERT_EQ(std::bit_cast<std::uint32_t>(in_place[i]),
                          std::bit_cast<std::uint32_t>(want));
            }
        }
    }
}

// The scan offers only the scores below the pool's threshold: the selection must be exactly the
// ordered comparison, for every tail length, with NaN, infinities and ties at the limit.
TEST(PositionsBelow, IsTheOrderedComparison) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float pool[] = {-inf, -1.0f, 0.0f, -0.0f, 1.0f, 2.0f, nan, inf};
    std::mt19937 engine(11);
    for (std::size_t count : {0, 1, 7, 8, 9, 15, 16, 17, 31, 256}) {
        std::vector<float> values(count);
        for (float& v : values) v = pool[engine() % std::size(pool)];
        for (float limit : {-inf, 0.0f, 1.0f, inf, nan}) {
            std::vector<std::uint16_t> want;
            for (std::size_t i = 0; i < count; ++i)
                if (values[i] < limit) want.push_back(static_cast<std::uint16_t>(i));
            std::vector<std::uint16_t> got(count + 1, 0xffff);
            got.resize(detail::positions_below(values.data(), count, limit, got.data()));
            EXPECT_EQ(got, want) << "count " << count << " limit " << limit;
        }
    }
}

}  // namespace
}  // namespace corvane
