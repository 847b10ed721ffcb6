// The inverted-file index through the C++ interface: storage invariants, ids, and failure safety.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <numeric>
#include <random>
#include <set>
#include <stdexcept>
#include <vector>

#include "corvane/flat/flat_index.h"
#include "corvane/ivf/ivf_index.h"
#include "corvane/kernels/kernels.h"
#include "helpers.h"

namespace corvane {
namespace {

using corvane::testing::expect_same_neighbors;
using corvane::testing::random_floats;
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
