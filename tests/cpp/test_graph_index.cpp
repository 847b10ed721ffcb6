// The graph index: its 8-bit code kernels, a graph that does not depend on the thread count,
// batches that answer as single queries, exact answers at full width, recall, removal and
// argument checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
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
    // The centres come from seed and the draws below from seed + 1, so the two use separate
    // engines. Data and queries made with different seeds therefore get different centres, and the
    // queries need not lie inside the data's clusters.
    const std::vector<float> centres = random_floats(clusters * dim, seed, -4.0f, 4.0f);
    std::mt19937 engine(seed + 1);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::vector<float> v(n * dim);
    for (std::size_t i = 0; i < n; ++i) {
        // One engine supplies both the cluster choice and the noise in a fixed order, so changing
        // the order or number of draws changes every later vector and with it the data behind the
        // recall bounds.
        const std::size_t c = engine() % clusters;
        for (std::size_t t = 0; t < dim; ++t) v[i * dim + t] = centres[c * dim + t] + noise(engine);
    }
    return v;
}

// Names the parameterised cases. GoogleTest needs names that are unique within a suite and made of
// letters, digits or underscores, so a new metric needs a label of its own here.
std::string metric_label(const ::testing::TestParamInfo<Metric>& info) {
    switch (info.param) {
        case Metric::L2:
            return "L2";
        case Metric::InnerProduct:
            return "InnerProduct";
        case Metric::Cosine:
            return "Cosine";
    }
    // Reached only by a value outside the three cases; with no default in the switch, this return
    // keeps every path returning a string.
    return "Unknown";
}

// Shared by both parameterised suites below, so a metric added here is run through all of their
// tests.
const auto kMetrics = ::testing::Values(Metric::L2, Metric::InnerProduct, Metric::Cosine);

/// The share of want's ids that got holds, row by row.
double recall(const std::vector<std::vector<Neighbor>>& got,
              const std::vector<std::vector<Neighbor>>& want) {
    // Walks want and looks each id up in the same row of got, so got needs at least as many rows
    // as want. Order and distances do not count: two rows of 10 with 19 ids found give 0.95.
    std::size_t hits = 0, total = 0;
    for (std::size_t i = 0; i < want.size(); ++i)
        for (const Neighbor& w : want[i]) {
            ++total;
            hits += std::any_of(got[i].begin(), got[i].end(),
                                [&](const Neighbor& g) { return g.id == w.id; });
        }
    // With nothing to find the share is taken as 1.0, which also avoids dividing zero by zero.
    return total == 0 ? 1.0 : static_cast<double>(hits) / static_cast<double>(total);
}

/// The ids among 0 .. n - 1 for which pick(id) holds.
template <class Pick>
std::vector<std::int64_t> ids_where(std::size_t n, Pick&& pick) {
    // The ids come out ascending, and each is also the row's position in an index filled by one
    // add_batch.
    std::vector<std::int64_t> ids;
    for (std::size_t i = 0; i < n; ++i)
        if (pick(i)) ids.push_back(static_cast<std::int64_t>(i));
    return ids;
}

TEST(GraphCodeKernels, WeightedSumsAreExactInEveryForm) {
    // Lengths around the 16-wide steps and past the point where the 32-bit lanes are moved into
    // 64-bit sums; the extreme weights and codes would overflow 32-bit lanes if they were not.
    for (const std::size_t n : {0, 1, 7, 15, 16, 17, 31, 33, 97, 1023, 1024, 1025, 2049, 4100}) {
        // Length 0 is among the cases, so both kernels must also accept empty vectors and agree on
        // their sum.
        std::vector<std::int16_t> w(n);
        std::vector<std::uint8_t> code(n);
        std::mt19937 engine(static_cast<unsigned>(n) + 5);
        for (std::size_t t = 0; t < n; ++t) {
            // The remainder is 0 to 65534, so the weights run from -32767 to 32767 and -32768 does
            // not occur. The inner cast to int comes first because the subtraction would wrap in
            // unsigned arithmetic.
            w[t] = static_cast<std::int16_t>(static_cast<int>(engine() % 65535) - 32767);
            code[t] = static_cast<std::uint8_t>(engine() % 256);
        }
        // The sums are integers, so the two forms must agree exactly and no tolerance is needed,
        // whatever order the vector form adds in.
        EXPECT_EQ(detail::sq8_weighted_sum_avx2(w.data(), code.data(), n),
                  detail::sq8_weighted_sum_scalar(w.data(), code.data(), n))
            << n;
        std::fill(w.begin(), w.end(), std::int16_t{32767});
        std::fill(code.begin(), code.end(), std::uint8_t{255});
        // Each product is 32767 * 255 = 8355585, so a signed 32-bit sum holds 257 of them and
        // overflows at the 258th. At n = 4100 the total is 34257898500. The expected value starts
        // from an int64_t so that it is itself computed in 64 bits.
        EXPECT_EQ(detail::sq8_weighted_sum_avx2(w.data(), code.data(), n),
                  std::int64_t{32767} * 255 * static_cast<std::int64_t>(n))
            << n;
    }
}

TEST(GraphIndexSettings, BadArgumentsThrowAndChangeNothing) {
    // The third argument is the degree and the fourth the build width. Each is tried at zero and
    // one past its maximum, the nearest values outside the accepted range.
    EXPECT_THROW(GraphIndex(8, Metric::L2, 0), std::invalid_argument);
    EXPECT_THROW(GraphIndex(8, Metric::L2, GraphIndex::kMaxDegree + 1), std::invalid_argument);
    EXPECT_THROW(GraphIndex(8, Metric::L2, 16, 0), std::invalid_argument);
    EXPECT_THROW(GraphIndex(8, Metric::L2, 16, GraphIndex::kMaxWidth + 1), std::invalid_argument);

    GraphIndex index(8);
    EXPECT_EQ(index.degree(), GraphIndex::kDefaultDegree);
    EXPECT_EQ(index.build_width(), GraphIndex::kDefaultBuildWidth);
    // A valid width is set first so that the check after the two rejected calls can tell an
    // untouched setting from one that was overwritten before the throw.
    index.set_search_width(17);
    EXPECT_THROW(index.set_search_width(0), std::invalid_argument);
    EXPECT_THROW(index.set_search_width(GraphIndex::kMaxWidth + 1), std::invalid_argument);
    EXPECT_EQ(index.search_width(), 17u);

    const std::vector<float> data = random_floats(8 * 4, 1);
    // The span holds 24 floats while the count of 4 asks for 32. The size check that follows shows
    // that the three whole vectors present were not added either.
    EXPECT_THROW(index.add_batch(std::span(data).first(8 * 3), 4), std::invalid_argument);
    EXPECT_EQ(index.size(), 0u);
    EXPECT_TRUE(index.query(std::span(data).first(8), 3).empty());  // empty index: no answer
}

// Carries no state of its own; it gives the tests below the metric through GetParam().
class GraphIndexMetric : public ::testing::TestWithParam<Metric> {};

// The graph a build gives, its entry point and neighbour lists, read through the view.
std::pair<std::uint32_t, std::vector<std::uint32_t>> built_graph(Metric metric,
                                                                 const std::vector<float>& data,
                                                                 std::size_t dim,
                                                                 std::size_t threads) {
    // Set before the index is made, so that both adds run under the requested thread count.
    ScopedThreads scoped(threads);
    // Degree 12 and build width 24. The tests that read the lists use the same 12 as their row
    // stride, so the two must change together.
    GraphIndex index(dim, metric, 12, 24);
    const std::size_t n = data.size() / dim;
    // Two calls: the second inserts into the graph the first built.
    index.add_batch(std::span(data).first((n - 300) * dim), n - 300);
    // The last 300 vectors go in on their own, so data must hold more than 300 rows or n - 300
    // wraps around. With 3000 rows the calls add 2700 and then 300.
    index.add_batch(std::span(data).subspan((n - 300) * dim), 300);
    const GraphIndex::View view = index.view();
    // The lists are copied out because the index is destroyed when the function returns.
    return {view.entry, std::vector<std::uint32_t>(view.neighbors.begin(), view.neighbors.end())};
}

TEST_P(GraphIndexMetric, SameGraphOnOneAndTwoThreads) {
    const std::size_t dim = 16;
    const std::vector<float> data = clustered(3000, dim, 12, 7);
    const auto one = built_graph(GetParam(), data, dim, 1);
    const auto two = built_graph(GetParam(), data, dim, 2);
    // The entry point is compared as well as the lists, since a search depends on where it starts
    // as much as on the edges.
    EXPECT_EQ(one.first, two.first);
    EXPECT_TRUE(one.second == two.second);
    // Every list is well formed: in range, no repeats, no self-loops.
    for (std::size_t row = 0; row < 3000; ++row) {
        std::set<std::uint32_t> seen;
        for (std::size_t j = 0; j < 12; ++j) {
            // The lists lie end to end, 12 slots per row, so slot 2 of row 5 is element 62. A
            // shorter list is ended by kNoNeighbor, and the slots after that mark are not looked
            // at.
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
    // Caller ids fall from 10000 to 5 in steps of 5 as the row rises, so ids run in the opposite
    // order to positions. A result that gave a row number in place of an id would show up against
    // the filters.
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
            // A filter speaks in the ids the index answers with, so the same rows need different
            // filter ids in the two keyings.
            const std::int64_t id = with_ids ? caller[i] : static_cast<std::int64_t>(i);
            if (i % 2 == 0) half.push_back(id);
            // Rows 0, 97, up to 1940 give 21 ids, which leaves enough allowed vectors for the ten
            // results that every query must return.
            if (i % 97 == 0) few.push_back(id);
        }
        const IdFilter half_filter(half);
        const IdFilter few_filter(few);
        // A null pointer stands for the unfiltered call, which lets one loop cover all three
        // cases.
        const std::vector<const IdFilter*> filters = {nullptr, &half_filter, &few_filter};
        for (const IdFilter* filter : filters) {
            // The single answers are made once, outside any thread setting of this test, and serve
            // as the reference for the batches on both one and two threads.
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
                    // A full row is required even under the narrow filter; without this check,
                    // batch and single answers that were both short would still pass as equal.
                    ASSERT_EQ(singles[i].size(), 10u);
                    for (std::size_t j = 1; j < singles[i].size(); ++j)
                        EXPECT_TRUE(detail::ranks_before(singles[i][j - 1], singles[i][j]));
                }
            }
            // Batches were already matched to the single answers, so checking the singles against
            // the allowed ids covers both.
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
    // Rows 0, 50, up to 750 give 16 allowed ids, one in fifty, and still more than the ten asked
    // for.
    for (std::size_t i = 0; i < n; i += 50) few.push_back(static_cast<std::int64_t>(i));
    const IdFilter filter(few);
    // With a width equal to the number of vectors the walk has room to keep every one of them, so
    // nothing is lost to pruning and the answer must equal the flat scan's.
    graph.set_search_width(n);
    for (std::size_t i = 0; i < 20; ++i) {
        const auto row = std::span(queries).subspan(i * dim, dim);
        expect_same_neighbors(graph.query(row, 10), flat.query(row, 10));
    }
    // The width goes back to 16 for the filtered queries, so their exactness has to come from the
    // handling of narrow filters and not from a wide walk.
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
    // Every twentieth vector (marked only, still routing) or every other one (repaired by the
    // removal), and the entry point with them.
    static_assert(GraphIndex::kRepairShare > 0.051 && GraphIndex::kRepairShare < 0.5);
    // Step 20 removes 100 rows, or 101 with the entry point, a share of at most 0.0505 and so
    // below the asserted 0.051. Step 2 removes at least half, which is above kRepairShare.
    for (const std::size_t step : {20, 2}) {
        GraphIndex index(dim, GetParam(), 12, 24);
        index.add_batch(data, n);
        std::vector<std::int64_t> removed;
        for (std::size_t i = 0; i < n; i += step) removed.push_back(static_cast<std::int64_t>(i));
        // Read before the removal, because a repair may renumber the rows and choose another entry
        // point.
        const std::uint32_t entry = index.view().entry;
        removed.push_back(static_cast<std::int64_t>(entry));
        // When the entry point is a multiple of step it stands in the list twice but counts once:
        // for step 20 the result is 100 if it is a multiple and 101 if not.
        EXPECT_EQ(index.remove_ids(removed), entry % step == 0 ? n / step : n / step + 1);
        EXPECT_EQ(index.remove_ids(removed), 0u);
        const std::set<std::int64_t> gone(removed.begin(), removed.end());
        // The set has dropped the possible duplicate, so its size is the true number of vectors
        // removed.
        EXPECT_EQ(index.size(), n - gone.size());
        // Marked rows still take up space in the view, while a repair drops them. size() leaves
        // out the removed vectors in both cases.
        EXPECT_EQ(index.view().count, step == 20 ? n : n - gone.size());
        EXPECT_FALSE(index.contains(0));
        EXPECT_TRUE(index.contains(1));
        const std::int64_t zero = 0;
        EXPECT_THROW(index.reconstruct(std::span(&zero, 1)), std::invalid_argument);
        // The narrow width tests an ordinary walk. The width n exceeds the number of remaining
        // vectors, so even a walk with room for everything must leave the removed ones out.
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
}

// ---------------------------------------------------------------------------------------------
// Repair after removal

// The index after a removal (a sixteenth of the rows and the entry point) and a repair.
struct Repaired {
    std::uint32_t entry;
    // Flat, 12 slots per row, with kNoNeighbor ending a shorter list.
    std::vector<std::uint32_t> neighbors;
    // Kept beside the lists because a repair drops rows: equal row numbers in two graphs mean
    // equal neighbours only if the vectors stand in the same order.
    std::vector<float> vectors;
    std::size_t count;
};

Repaired repaired_graph(Metric metric, const std::vector<float>& data, std::size_t dim,
                        std::size_t threads) {
    ScopedThreads scoped(threads);
    GraphIndex index(dim, metric, 12, 24);
    const std::size_t n = data.size() / dim;
    index.add_batch(data, n);
    static_assert(GraphIndex::kRepairShare > 0.07);  // marked only, then repaired explicitly
    // For the 3000 rows used below this picks 188, and the entry point makes at most 189, a share
    // of 0.063. That stays under the asserted 0.07, so the removal only marks and the work is left
    // to repair().
    std::vector<std::int64_t> removed = ids_where(n, [](std::size_t i) { return i % 16 == 3; });
    // Taking the entry point away makes the repair name a new one, a choice that must not depend
    // on the thread count either.
    removed.push_back(static_cast<std::int64_t>(index.view().entry));
    index.remove_ids(removed);
    index.repair();
    const GraphIndex::View view = index.view();
    return {view.entry, std::vector<std::uint32_t>(view.neighbors.begin(), view.neighbors.end()),
            std::vector<float>(view.vectors.begin(), view.vectors.end()), view.count};
}

TEST_P(GraphIndexMetric, RepairGivesTheSameGraphOnOneAndTwoThreads) {
    const std::size_t dim = 16;
    const std::size_t n = 3000;
    const std::vector<float> data = clustered(n, dim, 12, 61);
    const Repaired one = repaired_graph(GetParam(), data, dim, 1);
    const Repaired two = repaired_graph(GetParam(), data, dim, 2);
    // 3000 / 16 is 187 in integer division, one less than the 188 rows picked, so the bound holds
    // whether or not the entry point was among them.
    ASSERT_LE(one.count, n - n / 16);
    EXPECT_EQ(one.count, two.count);
    EXPECT_EQ(one.entry, two.entry);
    EXPECT_TRUE(one.neighbors == two.neighbors);
    EXPECT_TRUE(one.vectors == two.vectors);
    // Fatal on a mismatch, because the loop below indexes the lists by count and a shorter array
    // would be read past its end.
    ASSERT_EQ(one.neighbors.size(), one.count * 12);
    // Every list is well formed over the new rows, and no list is left empty.
    for (std::size_t row = 0; row < one.count; ++row) {
        std::set<std::uint32_t> seen;
        for (std::size_t j = 0; j < 12; ++j) {
            const std::uint32_t v = one.neighbors[row * 12 + j];
            if (v == GraphIndex::kNoNeighbor) break;
            ASSERT_LT(v, one.count);
            ASSERT_NE(v, row);
            ASSERT_TRUE(seen.insert(v).second);
        }
        // The set is empty only when the first slot is already kNoNeighbor, which would leave a
        // node from which no walk could go on.
        EXPECT_FALSE(seen.empty()) << row;
    }
}

// Beyond kRebuildShare deleted, the repaired graph is the one a single add of the remaining
// vectors builds.
TEST_P(GraphIndexMetric, RepairAfterAHeavyRemovalBuildsAfresh) {
    const std::size_t dim = 16;
    const std::size_t n = 2000;
    const std::vector<float> data = clustered(n, dim, 12, 65);
    // Rows 2, 7, 12 and so on stay, 400 of the 2000. The removed share is exactly 0.8, which the
    // next assertion keeps above kRebuildShare.
    const auto gone = [](std::size_t i) { return i % 5 != 2; };  // four fifths
    static_assert(GraphIndex::kRebuildShare < 0.8);
    GraphIndex repaired(dim, GetParam(), 12, 24);
    repaired.add_batch(data, n);
    repaired.remove_ids(ids_where(n, gone));
    // The share removed is also past kRepairShare, so the removal has already repaired the index.
    // This call finds no marked rows and must leave the graph as it is.
    repaired.repair();
    // The remaining vectors are gathered in their original order, because the comparison is row by
    // row and a different insertion order could give a different graph.
    std::vector<float> rest;
    for (std::size_t i = 0; i < n; ++i)
        if (!gone(i)) rest.insert(rest.end(), data.begin() + i * dim, data.begin() + (i + 1) * dim);
    GraphIndex fresh(dim, GetParam(), 12, 24);
    fresh.add_batch(rest, rest.size() / dim);
    const GraphIndex::View a = repaired.view();
    const GraphIndex::View b = fresh.view();
    ASSERT_EQ(a.count, b.count);
    EXPECT_EQ(a.entry, b.entry);
    // The form of std::equal with both ends also compares the lengths, so a list array that is
    // merely a prefix of the other fails.
    EXPECT_TRUE(
        std::equal(a.neighbors.begin(), a.neighbors.end(), b.neighbors.begin(), b.neighbors.end()));
    EXPECT_TRUE(std::equal(a.vectors.begin(), a.vectors.end(), b.vectors.begin(), b.vectors.end()));
}

INSTANTIATE_TEST_SUITE_P(Metrics, GraphIndexMetric, kMetrics, metric_label);

// The bool chooses the keying: true for ids given by the caller, false for positions.
class GraphIndexRepair : public ::testing::TestWithParam<std::tuple<Metric, bool>> {};

// Two removals: a twentieth of the rows, below the automatic repair, then repaired explicitly;
// then seven twentieths more, which repair by themselves. Checked against a FlatIndex given the
// same removals, keyed by positions or by the caller's ids.
TEST_P(GraphIndexRepair, RepairKeepsEveryRemainingVectorAndNoRemovedOne) {
    const auto [metric, caller_ids] = GetParam();
    const std::size_t dim = 16;
    const std::size_t n = 1500;
    const std::vector<float> data = clustered(n, dim, 10, 71);
    const std::vector<float> queries = clustered(30, dim, 10, 72);
    // Caller ids fall from 4501 for row 0 to 4 for the last row, so they differ from the row
    // numbers and run against them.
    std::vector<std::int64_t> id_of(n);
    for (std::size_t i = 0; i < n; ++i)
        id_of[i] =
            caller_ids ? static_cast<std::int64_t>(3 * (n - i) + 1) : static_cast<std::int64_t>(i);
    GraphIndex graph(dim, metric, 12, 24);
    FlatIndex flat(dim, n, metric);
    if (caller_ids) {
        graph.add_with_ids(data, n, id_of);
        flat.add_with_ids(data, n, id_of);
    } else {
        graph.add_batch(data, n);
        flat.add_batch(data, n);
    }
    // pick chooses rows and id_of turns them into ids, so the same choice works in both keyings.
    // Both indexes take the same removal and must report the same count, which keeps the flat one
    // usable as the reference.
    const auto remove = [&](auto pick) {
        std::vector<std::int64_t> ids;
        for (const std::int64_t row : ids_where(n, pick))
            ids.push_back(id_of[static_cast<std::size_t>(row)]);
        EXPECT_EQ(graph.remove_ids(ids), flat.remove_ids(ids));
    };
    static_assert(GraphIndex::kRepairShare > 0.05 && GraphIndex::kRebuildShare > 0.4);
    // 75 of 1500 rows, exactly 0.05, which the assertion keeps under kRepairShare.
    remove([](std::size_t i) { return i % 20 == 0; });
    EXPECT_EQ(graph.view().count, n);  // marked only
    graph.repair();
    EXPECT_EQ(graph.view().count, n - n / 20);
    // 525 of the 1425 rows left, a share of about 0.37. Being under the asserted 0.4, it repairs
    // the existing lists and does not reach the rebuild.
    remove([](std::size_t i) { return i % 20 >= 1 && i % 20 <= 7; });
    // The union of both removals, by original row: 600 rows gone and 900 kept. The checks below
    // use it to tell which ids must answer.
    const auto gone = [](std::size_t i) { return i % 20 <= 7; };

    ASSERT_EQ(graph.size(), flat.size());
    {
        const GraphIndex::View view = graph.view();
        EXPECT_EQ(view.count, flat.size());
        EXPECT_EQ(view.vectors.size(), view.count * dim);
        // One zero flag per row means that no row is still only marked as deleted, so the second
        // removal did repair without an explicit call.
        EXPECT_EQ(std::count(view.deleted.begin(), view.deleted.end(), 0), view.count);
    }
    std::vector<std::int64_t> kept;
    for (std::size_t i = 0; i < n; ++i) {
        EXPECT_EQ(graph.contains(id_of[i]), !gone(i)) << i;
        if (gone(i)) {
            EXPECT_THROW(graph.reconstruct(std::span(&id_of[i], 1)), std::invalid_argument);
        } else {
            kept.push_back(id_of[i]);
        }
    }
    // The ids are asked for in original row order, so the result can be compared with the source
    // data directly even though the repairs moved rows.
    const std::vector<float> stored = graph.reconstruct(kept);
    std::vector<float> want;
    for (std::size_t i = 0; i < n; ++i)
        if (!gone(i)) want.insert(want.end(), data.begin() + i * dim, data.begin() + (i + 1) * dim);
    EXPECT_TRUE(stored == want);

    // At full width the answer is the exact one over the remaining vectors.
    graph.set_search_width(graph.size());
    for (std::size_t i = 0; i < 30; ++i) {
        const auto row = std::span(queries).subspan(i * dim, dim);
        expect_same_neighbors(graph.query(row, 10), flat.query(row, 10));
    }
    // Every remaining node is reached from the entry point, and the walk returns no removed
    // vector.
    {
        const GraphIndex::View view = graph.view();
        // A depth-first walk along the directed lists. A node is flagged when it is pushed, not
        // when it is popped, so it enters the stack once and count does not take it twice.
        std::vector<std::uint8_t> reached(view.count, 0);
        std::vector<std::uint32_t> stack = {view.entry};
        reached[view.entry] = 1;
        // Starts at 1 for the entry point, which is flagged before the loop and so is not counted
        // inside it.
        std::size_t count = 1;
        while (!stack.empty()) {
            const std::uint32_t u = stack.back();
            stack.pop_back();
            for (std::size_t j = 0; j < view.degree; ++j) {
                const std::uint32_t v = view.neighbors[u * view.degree + j];
                if (v == GraphIndex::kNoNeighbor) break;
                if (reached[v] != 0) continue;
                reached[v] = 1;
                ++count;
                stack.push_back(v);
            }
        }
        EXPECT_EQ(count, view.count);
    }
    graph.set_search_width(16);
    // Every third row, 500 queries in all, mixes removed and remaining vectors, so the walk also
    // starts looking near places where the answer itself has been removed.
    for (std::size_t i = 0; i < n; i += 3) {
        const auto result = graph.query(std::span(data).subspan(i * dim, dim), 10);
        EXPECT_EQ(result.size(), 10u);
        for (const Neighbor& nb : result)
            EXPECT_TRUE(flat.contains(static_cast<std::int64_t>(nb.id))) << nb.id;
    }
}

// Every id removed, then vectors added again: by position the ids go on from those issued; by
// the caller's ids the removed ids are taken again.
TEST_P(GraphIndexRepair, RemovingEverythingLeavesAnEmptyIndexThatTakesAdds) {
    const auto [metric, caller_ids] = GetParam();
    const std::size_t dim = 8;
    const std::size_t n = 500;
    const std::vector<float> data = clustered(n, dim, 5, 81);
    // These ids equal the positions, so one list removes everything in either keying.
    const std::vector<std::int64_t> ids = ids_where(n, [](std::size_t) { return true; });
    GraphIndex index(dim, metric, 8, 16);
    if (caller_ids) {
        index.add_with_ids(data, n, ids);
    } else {
        index.add_batch(data, n);
    }
    EXPECT_EQ(index.remove_ids(ids), n);
    // The full removal has already passed the repair share, so this also asks repair() to accept
    // an index without rows.
    index.repair();
    EXPECT_EQ(index.size(), 0u);
    EXPECT_EQ(index.view().count, 0u);
    EXPECT_TRUE(index.view().neighbors.empty());
    EXPECT_TRUE(index.query(std::span(data).first(dim), 5).empty());

    const std::size_t again = 200;
    if (caller_ids) {
        index.add_with_ids(std::span(data).first(again * dim), again, std::span(ids).first(again));
    } else {
        index.add_batch(std::span(data).first(again * dim), again);
    }
    EXPECT_EQ(index.size(), again);
    EXPECT_TRUE(index.contains(caller_ids ? 0 : static_cast<std::int64_t>(n)));
    // By position the 200 new vectors get ids 500 to 699, so 500 is present. By caller ids only 0
    // to 199 exist and 500 must be absent.
    EXPECT_EQ(index.contains(static_cast<std::int64_t>(n)), !caller_ids);
    // The new graph answers as a FlatIndex of the same vectors, ids shifted by the positions
    // issued before.
    FlatIndex flat(dim, again, metric);
    flat.add_batch(std::span(data).first(again * dim), again);
    index.set_search_width(again);
    for (std::size_t i = 0; i < 20; ++i) {
        // Queries step through rows 0, 25, up to 475. The first eight are vectors that were added
        // again; the other twelve are not in the new index.
        const auto row = std::span(data).subspan(i * 25 * dim, dim);
        std::vector<Neighbor> want = flat.query(row, 5);
        // The flat index counts from 0, so its id 3 corresponds to 503 in the index that had
        // already issued 500 positions.
        for (Neighbor& nb : want) nb.id += caller_ids ? 0 : n;
        expect_same_neighbors(index.query(row, 5), want);
    }
}

std::string metric_and_keys_label(const ::testing::TestParamInfo<std::tuple<Metric, bool>>& p) {
    // Wraps the metric in a parameter record of its own so that metric_label can be reused, giving
    // names such as L2CallerIds.
    return metric_label(::testing::TestParamInfo<Metric>(std::get<0>(p.param), p.index)) +
           (std::get<1>(p.param) ? "CallerIds" : "Positions");
}

INSTANTIATE_TEST_SUITE_P(MetricsAndKeys, GraphIndexRepair,
                         ::testing::Combine(kMetrics, ::testing::Bool()), metric_and_keys_label);

// remove_ids marks rows until the deleted ones reach kRepairShare of all rows, and then repairs:
// the rows are dropped and a removed id may be added again.
TEST(GraphIndexRepairThreshold, RemovalRepairsOnceTheDeletedShareIsReached) {
    const std::size_t dim = 8;
    const std::size_t n = 1000;
    const std::vector<float> data = clustered(n, dim, 5, 91);
    const std::vector<std::int64_t> ids = ids_where(n, [](std::size_t) { return true; });
    GraphIndex index(dim, Metric::L2, 8, 16);
    index.add_with_ids(data, n, ids);
    std::size_t threshold = 0;  // the fewest deleted rows that trigger the repair
    // Rounds the share up to whole rows: if it came to 123.4 rows, the loop would stop at 124, the
    // first count that is not below it.
    while (static_cast<double>(threshold) < GraphIndex::kRepairShare * static_cast<double>(n))
        ++threshold;
    // Ensures that the first removal takes at least id 0, on which the checks of held and repeated
    // ids rely.
    ASSERT_GT(threshold, 1u);

    // One short of the threshold, so the rows must only be marked and the view must still show all
    // n.
    EXPECT_EQ(index.remove_ids(std::span(ids).first(threshold - 1)), threshold - 1);
    EXPECT_EQ(index.view().count, n);
    // A removed id is still held until the repair.
    EXPECT_THROW(index.add_with_ids(std::span(data).first(dim), 1, std::span(ids).first(1)),
                 std::invalid_argument);
    // Removing an id removed already changes nothing.
    EXPECT_EQ(index.remove_ids(std::span(ids).first(1)), 0u);
    EXPECT_EQ(index.view().count, n);

    // A single further id tips the share over. The repair then drops all the marked rows, not just
    // this one.
    EXPECT_EQ(index.remove_ids(std::span(ids).subspan(threshold - 1, 1)), 1u);
    EXPECT_EQ(index.view().count, n - threshold);
    EXPECT_EQ(index.size(), n - threshold);

    // The first id, with another vector.
    const std::vector<float> moved(dim, 50.0f);
    // This same id was refused while its row was only marked. The new vector lies far from the
    // data, whose centres are within -4 and 4, so a stale copy of the old vector would be easy to
    // tell apart.
    index.add_with_ids(moved, 1, std::span(ids).first(1));
    EXPECT_TRUE(index.contains(0));
    EXPECT_TRUE(index.reconstruct(std::span(ids).first(1)) == moved);
    index.set_search_width(16);
    const auto result = index.query(moved, 3);
    ASSERT_EQ(result.size(), 3u);
    // The query is the stored vector itself, so under L2 its distance is exactly zero and it must
    // come first under the reused id.
    EXPECT_EQ(result[0].id, 0u);
    EXPECT_EQ(result[0].distance, 0.0f);
}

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
    // There are 200 * 10 = 2000 true neighbours, so the bound asks for at least 1900. The name
    // hides the recall function above within this test.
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
    // Gives 500 allowed ids out of 10000, enough for ten true neighbours per query, so dividing by
    // nq * 10 below is right.
    for (std::size_t i = 0; i < n; i += 20) allowed.push_back(static_cast<std::int64_t>(i));
    const IdFilter filter(allowed);
    const auto got = graph.query_batch(queries, nq, 10, filter);
    const auto want = flat.query_batch(queries, nq, 10, filter);
    std::size_t hits = 0;
    for (std::size_t i = 0; i < nq; ++i)
        for (const Neighbor& w : want[i])
            hits += std::any_of(got[i].begin(), got[i].end(),
                                [&](const Neighbor& g) { return g.id == w.id; });
    // The flat index applies the same filter, so the 2000 wanted neighbours are the nearest
    // allowed ones, not the nearest overall.
    EXPECT_GE(static_cast<double>(hits) / static_cast<double>(nq * 10), 0.95);
}

// Half the vectors removed and the graph repaired: the recall stays within 0.01 of that of a
// graph built afresh from the vectors that remain.
TEST(GraphIndexRecall, RepairAfterRemovingHalfIsCloseToAFreshBuild) {
    const std::size_t dim = 32;
    const std::size_t n = 10000;
    const std::size_t nq = 200;
    const std::vector<float> data = clustered(n, dim, 50, 45);
    const std::vector<float> queries = clustered(nq, dim, 50, 46);
    // Exactly half, at kRebuildShare: the lists are repaired, not built afresh.
    static_assert(GraphIndex::kRebuildShare >= 0.5);
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Taking the first half of a seeded shuffle removes exactly 5000 distinct rows. A random
    // choice made per row would only come near half and could pass the asserted rebuild share.
    std::shuffle(order.begin(), order.end(), std::mt19937(47));
    std::vector<std::uint8_t> gone(n, 0);
    for (std::size_t i = 0; i < n / 2; ++i) gone[order[i]] = 1;
    std::vector<float> rest;
    std::vector<std::int64_t> rest_ids;
    for (std::size_t i = 0; i < n; ++i)
        if (gone[i] == 0) {
            rest.insert(rest.end(), data.begin() + i * dim, data.begin() + (i + 1) * dim);
            // The original row numbers are kept as ids, since the repaired index was filled by
            // position. All three indexes then name a vector alike and their answers can be
            // compared by id.
            rest_ids.push_back(static_cast<std::int64_t>(i));
        }
    GraphIndex repaired(dim);
    repaired.add_batch(data, n);
    repaired.remove_ids(ids_where(n, [&](std::size_t i) { return gone[i] != 0; }));
    repaired.repair();
    GraphIndex fresh(dim);
    fresh.add_with_ids(rest, rest_ids.size(), rest_ids);
    FlatIndex flat(dim, rest_ids.size());
    flat.add_with_ids(rest, rest_ids.size(), rest_ids);
    ASSERT_EQ(repaired.view().count, rest_ids.size());
    const auto want = flat.query_batch(queries, nq, 10);
    // Both graphs get the same width each time, so a difference in recall comes from the graphs
    // and not from the search effort.
    for (const std::size_t width : {32, 64}) {
        repaired.set_search_width(width);
        fresh.set_search_width(width);
        const double after = recall(repaired.query_batch(queries, nq, 10), want);
        const double built = recall(fresh.query_batch(queries, nq, 10), want);
        // The bound is relative: if the fresh graph reaches 0.97, the repaired one needs 0.96. A
        // repaired graph that does better also passes.
        EXPECT_GE(after, built - 0.01) << "width " << width;
    }
}

TEST(GraphIndexStore, ReconstructReturnsTheStoredVectors) {
    const std::size_t dim = 8;
    const std::vector<float> data = random_floats(300 * dim, 51);
    GraphIndex index(dim, Metric::Cosine);
    index.add_batch(data, 300);
    // The last, the first and a middle row, out of order, so the result must follow the order of
    // the request: its second vector is row 0.
    const std::vector<std::int64_t> ids = {299, 0, 17};
    const std::vector<float> got = index.reconstruct(ids);
    // Compared for exact equality under the cosine metric, so the vectors must come back as they
    // were given and not scaled to unit length.
    for (std::size_t i = 0; i < ids.size(); ++i)
        for (std::size_t t = 0; t < dim; ++t)
            EXPECT_EQ(got[i * dim + t], data[static_cast<std::size_t>(ids[i]) * dim + t]);
}

}  // namespace
}  // namespace corvane
