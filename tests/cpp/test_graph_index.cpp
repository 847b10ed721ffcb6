// The graph index: its 8-bit code kernels, a graph that does not depend on the thread count,
// batches that answer as single queries, exact answers at full width, recall, removal and
// argument checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "corvane/flat/flat_index.h"
#include "corvane/graph/graph_index.h"
#include "corvane/kernels/kernels.h"
#include "helpers.h"

namespace corvane {
namespace {

using corvane::testing::expect_same_neighbors;
using corvane::testing::random_floats;
using corvane::testing::random_integers;
using corvane::testing::ScopedThreads;

/// n points of dim floats around `clusters` random centres, reproducible from seed.
std::vector<float> clustered(std::size_t n, std::size_t dim, std::size_t clusters,
                             std::uint32_t seed) {
    const std::vector<float> centres = random_floats(clusters * dim, seed, -4.0f, 4.0f);
    std::mt19937 engine(seed + 1);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::vector<float> v(n * dim);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t c = engine() % clusters;
        for (std::size_t t = 0; t < dim; ++t) v[i * dim + t] = centres[c * dim + t] + noise(engine);
    }
    return v;
}

std::string metric_label(const ::testing::TestParamInfo<Metric>& info) {
    switch (info.param) {
        case Metric::L2:
            return "L2";
        case Metric::InnerProduct:
            return "InnerProduct";
        case Metric::Cosine:
            return "Cosine";
    }
    return "Unknown";
}

const auto kMetrics = ::testing::Values(Metric::L2, Metric::InnerProduct, Metric::Cosine);

TEST(GraphCodeKernels, WeightedSumsAreExactInEveryForm) {
    // Lengths around the 16-wide steps and past the point where the 32-bit lanes are moved into
    // 64-bit sums; the extreme weights and codes would overflow 32-bit lanes if they were not.
    for (const std::size_t n : {0, 1, 7, 15, 16, 17, 31, 33, 97, 1023, 1024, 1025, 2049, 4100}) {
        std::vector<std::int16_t> w(n);
        std::vector<std::uint8_t> code(n);
        std::mt19937 engine(static_cast<unsigned>(n) + 5);
        for (std::size_t t = 0; t < n; ++t) {
            w[t] = static_cast<std::int16_t>(static_cast<int>(engine() % 65535) - 32767);
            code[t] = static_cast<std::uint8_t>(engine() % 256);
        }
        EXPECT_EQ(detail::sq8_weighted_sum_avx2(w.data(), code.data(), n),
                  detail::sq8_weighted_sum_scalar(w.data(), code.data(), n))
            << n;
        std::fill(w.begin(), w.end(), std::int16_t{32767});
        std::fill(code.begin(), code.end(), std::uint8_t{255});
        EXPECT_EQ(detail::sq8_weighted_sum_avx2(w.data(), code.data(), n),
                  std::int64_t{32767} * 255 * static_cast<std::int64_t>(n))
            << n;
    }
}

TEST(GraphIndexSettings, BadArgumentsThrowAndChangeNothing) {
    EXPECT_THROW(GraphIndex(8, Metric::L2, 0), std::invalid_argument);
    EXPECT_THROW(GraphIndex(8, Metric::L2, GraphIndex::kMaxDegree + 1), std::invalid_argument);
    EXPECT_THROW(GraphIndex(8, Metric::L2, 16, 0), std::invalid_argument);
    EXPECT_THROW(GraphIndex(8, Metric::L2, 16, GraphIndex::kMaxWidth + 1), std::invalid_argument);

    GraphIndex index(8);
    EXPECT_EQ(index.degree(), GraphIndex::kDefaultDegree);
    EXPECT_EQ(index.build_width(), GraphIndex::kDefaultBuildWidth);
    index.set_search_width(17);
    EXPECT_THROW(index.set_search_width(0), std::invalid_argument);
    EXPECT_THROW(index.set_search_width(GraphIndex::kMaxWidth + 1), std::invalid_argument);
    EXPECT_EQ(index.search_width(), 17u);

    const std::vector<float> data = random_floats(8 * 4, 1);
    EXPECT_THROW(index.add_batch(std::span(data).first(8 * 3), 4), std::invalid_argument);
    EXPECT_EQ(index.size(), 0u);
    EXPECT_TRUE(index.query(std::span(data).first(8), 3).empty());  // empty index: no answer
}

class GraphIndexMetric : public ::testing::TestWithParam<Metric> {};

// The graph a build gives, its entry point and neighbour lists, read through the view.
std::pair<std::uint32_t, std::vector<std::uint32_t>> built_graph(Metric metric,
                                                                 const std::vector<float>& data,
                                                                 std::size_t dim,
                                                                 std::size_t threads) {
    ScopedThreads scoped(threads);
    GraphIndex index(dim, metric, 12, 24);
    const std::size_t n = data.size() / dim;
    // Two calls: the second inserts into the graph the first built.
    index.add_batch(std::span(data).first((n - 300) * dim), n - 300);
    index.add_batch(std::span(data).subspan((n - 300) * dim), 300);
    const GraphIndex::View view = index.view();
    return {view.entry, std::vector<std::uint32_t>(view.neighbors.begin(), view.neighbors.end())};
}

TEST_P(GraphIndexMetric, SameGraphOnOneAndTwoThreads) {
    const std::size_t dim = 16;
    const std::vector<float> data = clustered(3000, dim, 12, 7);
    const auto one = built_graph(GetParam(), data, dim, 1);
    const auto two = built_graph(GetParam(), data, dim, 2);
    EXPECT_EQ(one.first, two.first);
    EXPECT_TRUE(one.second == two.second);
    // Every list is well formed: in range, no repeats, no self-loops.
    for (std::size_t row = 0; row < 3000; ++row) {
        std::set<std::uint32_t> seen;
        for (std::size_t j = 0; j < 12; ++j) {
            const std::uint32_t v = one.second[row * 12 + j];
            if (v == GraphIndex::kNoNeighbor) break;
            ASSERT_LT(v, 3000u);
            ASSERT_NE(v, row);
            ASSERT_TRUE(seen.insert(v).second);
        }
    }
}

TEST_P(GraphIndexMetric, BatchEqualsSingleWithFiltersAndCallerIds) {
    const std::size_t dim = 16;
    const std::size_t n = 2000;
    const std::vector<float> data = clustered(n, dim, 10, 11);
    const std::vector<float> queries = clustered(40, dim, 10, 12);
    std::vector<std::int64_t> caller(n);
    for (std::size_t i = 0; i < n; ++i) caller[i] = static_cast<std::int64_t>(5 * (n - i));
    for (const bool with_ids : {false, true}) {
        GraphIndex index(dim, GetParam(), 12, 24);
        index.set_search_width(24);
        if (with_ids) {
            index.add_with_ids(data, n, caller);
        } else {
            index.add_batch(data, n);
        }
        // Filters: half the ids (the walk), and a few (the exact scan).
        std::vector<std::int64_t> half, few;
        for (std::size_t i = 0; i < n; ++i) {
            const std::int64_t id = with_ids ? caller[i] : static_cast<std::int64_t>(i);
            if (i % 2 == 0) half.push_back(id);
            if (i % 97 == 0) few.push_back(id);
        }
        const IdFilter half_filter(half);
        const IdFilter few_filter(few);
        const std::vector<const IdFilter*> filters = {nullptr, &half_filter, &few_filter};
        for (const IdFilter* filter : filters) {
            std::vector<std::vector<Neighbor>> singles;
            for (std::size_t i = 0; i < 40; ++i) {
                const auto row = std::span(queries).subspan(i * dim, dim);
                singles.push_back(filter ? index.query(row, 10, *filter) : index.query(row, 10));
            }
            for (const std::size_t threads : {1, 2}) {
                ScopedThreads scoped(threads);
                const auto batch = filter ? index.query_batch(queries, 40, 10, *filter)
                                          : index.query_batch(queries, 40, 10);
                ASSERT_EQ(batch.size(), 40u);
                for (std::size_t i = 0; i < 40; ++i) {
                    expect_same_neighbors(batch[i], singles[i]);
                    ASSERT_EQ(singles[i].size(), 10u);
                    for (std::size_t j = 1; j < singles[i].size(); ++j)
                        EXPECT_TRUE(detail::ranks_before(singles[i][j - 1], singles[i][j]));
                }
            }
            if (filter != nullptr) {
                const auto ids = filter->ids();
                const std::set<std::int64_t> allowed(ids.begin(), ids.end());
                for (const auto& result : singles)
                    for (const Neighbor& nb : result)
                        EXPECT_TRUE(allowed.count(static_cast<std::int64_t>(nb.id)));
            }
        }
    }
}

TEST_P(GraphIndexMetric, FullWidthAndNarrowFiltersGiveTheExactAnswer) {
    const std::size_t dim = 12;
    const std::size_t n = 800;
    const std::vector<float> data = clustered(n, dim, 6, 21);
    const std::vector<float> queries = clustered(20, dim, 6, 22);
    GraphIndex graph(dim, GetParam(), 8, 16);
    FlatIndex flat(dim, n, GetParam());
    graph.add_batch(data, n);
    flat.add_batch(data, n);
    std::vector<std::int64_t> few;
    for (std::size_t i = 0; i < n; i += 50) few.push_back(static_cast<std::int64_t>(i));
    const IdFilter filter(few);
    graph.set_search_width(n);
    for (std::size_t i = 0; i < 20; ++i) {
        const auto row = std::span(queries).subspan(i * dim, dim);
        expect_same_neighbors(graph.query(row, 10), flat.query(row, 10));
    }
    graph.set_search_width(16);
    for (std::size_t i = 0; i < 20; ++i) {
        const auto row = std::span(queries).subspan(i * dim, dim);
        expect_same_neighbors(graph.query(row, 10, filter), flat.query(row, 10, filter));
    }
}

TEST_P(GraphIndexMetric, RemovedVectorsAreNeverReturned) {
    const std::size_t dim = 16;
    const std::size_t n = 2000;
    const std::vector<float> data = clustered(n, dim, 10, 31);
    GraphIndex index(dim, GetParam(), 12, 24);
    index.add_batch(data, n);
    // Remove every other vector, and the entry point with them.
    std::vector<std::int64_t> removed;
    for (std::size_t i = 0; i < n; i += 2) removed.push_back(static_cast<std::int64_t>(i));
    const std::uint32_t entry = index.view().entry;
    removed.push_back(static_cast<std::int64_t>(entry));
    EXPECT_EQ(index.remove_ids(removed), entry % 2 == 0 ? n / 2 : n / 2 + 1);
    EXPECT_EQ(index.remove_ids(removed), 0u);
    const std::set<std::int64_t> gone(removed.begin(), removed.end());
    EXPECT_EQ(index.size(), n - gone.size());
    EXPECT_FALSE(index.contains(0));
    EXPECT_TRUE(index.contains(1));
    const std::int64_t zero = 0;
    EXPECT_THROW(index.reconstruct(std::span(&zero, 1)), std::invalid_argument);
    for (const std::size_t width : {std::size_t{16}, n}) {
        index.set_search_width(width);
        for (std::size_t i = 0; i < 100; ++i) {
            // The stored vectors themselves as queries: a removed one is its own nearest.
            const auto result = index.query(std::span(data).subspan(i * dim, dim), 10);
            EXPECT_EQ(result.size(), 10u);
            for (const Neighbor& nb : result)
                EXPECT_FALSE(gone.count(static_cast<std::int64_t>(nb.id))) << nb.id;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Metrics, GraphIndexMetric, kMetrics, metric_label);

TEST(GraphIndexRecall, ClusteredSetAtModerateWidth) {
    const std::size_t dim = 32;
    const std::size_t n = 10000;
    const std::size_t nq = 200;
    const std::vector<float> data = clustered(n, dim, 50, 41);
    const std::vector<float> queries = clustered(nq, dim, 50, 42);
    GraphIndex graph(dim);
    FlatIndex flat(dim, n);
    graph.add_batch(data, n);
    flat.add_batch(data, n);
    graph.set_search_width(64);
    const auto got = graph.query_batch(queries, nq, 10);
    const auto want = flat.query_batch(queries, nq, 10);
    std::size_t hits = 0;
    for (std::size_t i = 0; i < nq; ++i)
        for (const Neighbor& w : want[i])
            hits += std::any_of(got[i].begin(), got[i].end(),
                                [&](const Neighbor& g) { return g.id == w.id; });
    const double recall = static_cast<double>(hits) / static_cast<double>(nq * 10);
    EXPECT_GE(recall, 0.95);
}

// A filter allowing one vector in twenty, above the share served by the exact scan: the walk
// must still find the allowed neighbours.
TEST(GraphIndexRecall, NarrowFilterAtModerateWidth) {
    const std::size_t dim = 32;
    const std::size_t n = 10000;
    const std::size_t nq = 200;
    const std::vector<float> data = clustered(n, dim, 50, 43);
    const std::vector<float> queries = clustered(nq, dim, 50, 44);
    GraphIndex graph(dim);
    FlatIndex flat(dim, n);
    graph.add_batch(data, n);
    flat.add_batch(data, n);
    graph.set_search_width(64);
    std::vector<std::int64_t> allowed;
    for (std::size_t i = 0; i < n; i += 20) allowed.push_back(static_cast<std::int64_t>(i));
    const IdFilter filter(allowed);
    const auto got = graph.query_batch(queries, nq, 10, filter);
    const auto want = flat.query_batch(queries, nq, 10, filter);
    std::size_t hits = 0;
    for (std::size_t i = 0; i < nq; ++i)
        for (const Neighbor& w : want[i])
            hits += std::any_of(got[i].begin(), got[i].end(),
                                [&](const Neighbor& g) { return g.id == w.id; });
    EXPECT_GE(static_cast<double>(hits) / static_cast<double>(nq * 10), 0.95);
}

TEST(GraphIndexStore, ReconstructReturnsTheStoredVectors) {
    const std::size_t dim = 8;
    const std::vector<float> data = random_floats(300 * dim, 51);
    GraphIndex index(dim, Metric::Cosine);
    index.add_batch(data, 300);
    const std::vector<std::int64_t> ids = {299, 0, 17};
    const std::vector<float> got = index.reconstruct(ids);
    for (std::size_t i = 0; i < ids.size(); ++i)
        for (std::size_t t = 0; t < dim; ++t)
            EXPECT_EQ(got[i * dim + t], data[static_cast<std::size_t>(ids[i]) * dim + t]);
}

}  // namespace
}  // namespace corvane
