// The exact index through the Index interface under every metric, and the interface's default
// batch operations.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "corvane/flat/flat_index.h"
#include "corvane/kernels/distance.h"
#include "corvane/kernels/kernels.h"
#include "helpers.h"

namespace corvane {
namespace {

using corvane::testing::expect_same_neighbors;
using corvane::testing::random_floats;
using corvane::testing::random_integers;
using corvane::testing::ScopedThreads;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr Metric kMetrics[] = {Metric::L2, Metric::InnerProduct, Metric::Cosine};

/// The k smallest (distance, id) pairs of n stored rows, by sorting every candidate.
std::vector<Neighbor> brute_force(const std::vector<float>& data, std::size_t n, std::size_t dim,
                                  const float* q, std::size_t k) {
    std::vector<Neighbor> all(n);
    for (std::size_t i = 0; i < n; ++i) all[i] = {i, l2_distance_avx2(&data[i * dim], q, dim)};
    std::sort(all.begin(), all.end(), [](const Neighbor& a, const Neighbor& b) {
        return a.distance != b.distance ? a.distance < b.distance : a.id < b.id;
    });
    all.resize(std::min(k, n));
    return all;
}

void expect_equal(const std::vector<Neighbor>& got, const std::vector<Neighbor>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t j = 0; j < got.size(); ++j) {
        EXPECT_EQ(got[j].id, want[j].id) << "entry " << j;
        EXPECT_EQ(got[j].distance, want[j].distance) << "entry " << j;
    }
}

TEST(FlatIndex, KeepsSmallestIdsAmongTiesAtTheCutOff) {
    // Small integer coordinates in dim 2: hundreds of vectors share each distance, so most k cut
    // through a group of ties.
    const std::size_t dim = 2, n = 600;
    const auto data = random_integers(n * dim, 7);
    const std::unique_ptr<Index> index = std::make_unique<FlatIndex>(dim);
    index->add_batch(data, n);
    const auto queries = random_integers(8 * dim, 8);
    for (std::size_t k : {1, 2, 5, 33, 100, 599, 600, 601}) {
        for (std::size_t r = 0; r < 8; ++r) {
            const float* q = &queries[r * dim];
            expect_equal(index->query({q, dim}, k), brute_force(data, n, dim, q, k));
        }
    }
}

TEST(FlatIndex, GrowsFromZeroCapacityAcrossSingleAndBatchAdds) {
    const std::size_t dim = 5;
    const auto data = random_floats(400 * dim, 3);
    FlatIndex index(dim, 0);
    std::size_t added = 0;
    for (std::size_t rows : {1, 0, 7, 1, 150, 41, 200}) {
        if (rows == 1)
            index.add({&data[added * dim], dim});
        else
            index.add_batch({&data[added * dim], rows * dim}, rows);
        added += rows;
        ASSERT_EQ(index.size(), added);
        // The newest row is found under the next id, at distance 0.
        const auto first = index.query({&data[(added - 1) * dim], dim}, 1);
        EXPECT_EQ(first[0].id, added - 1);
        expect_equal(index.query({&data[0], dim}, 20), brute_force(data, added, dim, &data[0], 20));
    }
}

TEST(FlatIndex, QueryBatchRowsEqualSingleQueries) {
    const std::size_t dim = 3, n = 300, rows = 40;
    const auto data = random_integers(n * dim, 11);
    const auto queries = random_integers(rows * dim, 12);
    FlatIndex index(dim);
    index.add_batch(data, n);
    for (std::size_t threads : {1, 2, 8}) {
        ScopedThreads scope(threads);
        EXPECT_TRUE(index.query_batch({}, 0, 5).empty());
        for (std::size_t k : {0, 1, 9, 400}) {
            const auto batch = index.query_batch(queries, rows, k);
            ASSERT_EQ(batch.size(), rows);
            for (std::size_t r = 0; r < rows; ++r)
                expect_equal(batch[r], index.query({&queries[r * dim], dim}, k));
        }
    }
}

/// The distance of the stored vector x to q under metric from its definition, in double
/// precision: NaN wherever a NaN enters (or infinities cancel), and 1 for cosine with a zero
/// vector on either side.
double reference_distance(Metric metric, const float* x, const float* q, std::size_t dim) {
    double dot = 0.0, xx = 0.0, qq = 0.0, l2 = 0.0;
    for (std::size_t t = 0; t < dim; ++t) {
        const double a = x[t], b = q[t];
        dot += a * b;
        xx += a * a;
        qq += b * b;
        l2 += (a - b) * (a - b);
    }
    switch (metric) {
        case Metric::InnerProduct:
            return -dot;
        case Metric::Cosine: {
            const double denom = std::sqrt(xx) * std::sqrt(qq);
            return denom < 1e-10 ? 1.0 : 1.0 - dot / denom;
        }
        case Metric::L2:
            break;
    }
    return l2;
}

/// The row-wise kernel an index of the metric reports, with the stored vector first.
float kernel_distance(Metric metric, const float* x, const float* q, std::size_t dim) {
    switch (metric) {
        case Metric::InnerProduct:
            return -inner_product_avx2(x, q, dim);
        case Metric::Cosine:
            return cosine_distance_avx2(x, q, dim);
        case Metric::L2:
            break;
    }
    return l2_distance_avx2(x, q, dim);
}

/// The allowance for float rounding in distances under metric between q and vectors of norm at
/// most max_norm: a few times dim x 2^-24 of the size of the quantities summed.
double tolerance(Metric metric, std::size_t dim, double q_norm, double max_norm) {
    const double u = 4.0 * static_cast<double>(dim + 2) * 0x1p-24;
    switch (metric) {
        case Metric::InnerProduct:
            return u * q_norm * max_norm + 1e-30;
        case Metric::Cosine:
            return 2.0 * u;
        case Metric::L2:
            break;
    }
    return u * (q_norm + max_norm) * (q_norm + max_norm) + 1e-30;
}

/// Expects result to be an exact top k among the candidates (ids into reference, which holds
/// every stored vector's reference distance to the query): min(k, candidates) entries in rank
/// order, distinct ids, the j-th distance within tol of the j-th smallest reference distance and
/// of the reference distance of its own id, NaN distances last. Of vectors whose distances tie
/// within tol any may be returned.
void expect_exact_top_k(const std::vector<Neighbor>& result, const std::vector<double>& reference,
                        const std::vector<std::size_t>& candidates, std::size_t k, double tol) {
    std::vector<double> sorted;
    for (const std::size_t id : candidates) sorted.push_back(reference[id]);
    std::sort(sorted.begin(), sorted.end(), [](double a, double b) {
        return std::isnan(b) ? !std::isnan(a) : a < b;  // NaN last
    });
    ASSERT_EQ(result.size(), std::min(k, candidates.size()));
    std::vector<bool> seen(reference.size());
    for (std::size_t j = 0; j < result.size(); ++j) {
        SCOPED_TRACE(::testing::Message() << "entry " << j << " id " << result[j].id);
        ASSERT_LT(result[j].id, reference.size());
        EXPECT_TRUE(std::find(candidates.begin(), candidates.end(), result[j].id) !=
                    candidates.end());
        EXPECT_FALSE(seen[result[j].id]);
        seen[result[j].id] = true;
        if (j > 0) {
            EXPECT_FALSE(detail::ranks_before(result[j], result[j - 1]));
        }
        const double got = result[j].distance, want = sorted[j], own = reference[result[j].id];
        if (std::isnan(want)) {
            EXPECT_TRUE(std::isnan(got));
            EXPECT_TRUE(std::isnan(own));
        } else if (std::isinf(want)) {
            EXPECT_EQ(got, want);
            EXPECT_EQ(own, want);
        } else {
            EXPECT_NEAR(got, want, tol);
            EXPECT_NEAR(got, own, tol);
        }
    }
}

/// Stored vectors and queries of one kind.
struct MetricData {
    std::string name;
    std::size_t dim, n, rows;
    std::function<void(std::vector<float>& data, std::vector<float>& queries)> make;
};

void PrintTo(const MetricData& s, std::ostream* os) { *os << s.name; }

void normalise_rows(std::vector<float>& v, std::size_t dim) {
    for (std::size_t i = 0; i < v.size(); i += dim) {
        double s = 0.0;
        for (std::size_t t = 0; t < dim; ++t) s += double(v[i + t]) * v[i + t];
        for (std::size_t t = 0; t < dim; ++t)
            v[i + t] = static_cast<float>(v[i + t] / std::sqrt(s));
    }
}

const MetricData kMetricData[] = {
    {"random", 24, 500, 12,
     [](auto& data, auto& queries) {
         data = random_floats(500 * 24, 1, -1.0f, 1.0f);
         queries = random_floats(12 * 24, 2, -1.0f, 1.0f);
     }},
    {"normalised", 24, 500, 12,
     [](auto& data, auto& queries) {
         data = random_floats(500 * 24, 3);
         queries = random_floats(12 * 24, 4);
         normalise_rows(data, 24);
         normalise_rows(queries, 24);
     }},
    // Zero vectors stored and asked: cosine gives them exactly 1, the inner product 0.
    {"zero_vectors", 16, 400, 10,
     [](auto& data, auto& queries) {
         data = random_floats(400 * 16, 5);
         queries = random_floats(10 * 16, 6);
         for (std::size_t i = 0; i < 400; i += 9) std::fill_n(data.begin() + i * 16, 16, 0.0f);
         std::fill_n(queries.begin() + 3 * 16, 16, 0.0f);
     }},
    // Each vector three times at ids far apart; queries are stored vectors.
    {"duplicates", 20, 450, 10,
     [](auto& data, auto& queries) {
         const auto unique = random_floats(150 * 20, 7, -2.0f, 2.0f);
         for (int copy = 0; copy < 3; ++copy) data.insert(data.end(), unique.begin(), unique.end());
         queries.assign(unique.begin(), unique.begin() + 10 * 20);
     }},
    // NaN and infinities in stored vectors, a query with a NaN and one with an infinity.
    {"nan_and_inf", 12, 300, 8,
     [](auto& data, auto& queries) {
         data = random_floats(300 * 12, 8);
         queries = random_floats(8 * 12, 9);
         for (std::size_t i : {0u, 17u, 150u, 299u}) data[i * 12 + i % 12] = kNaN;
         for (std::size_t i : {5u, 90u}) data[i * 12 + 4] = kInf;
         data[200 * 12 + 7] = -kInf;
         queries[2 * 12 + 1] = kNaN;
         queries[5 * 12 + 3] = kInf;
     }},
};

class FlatIndexMetric : public ::testing::TestWithParam<std::tuple<Metric, MetricData>> {};

// Every query, filtered or not (a filter of few vectors scores them alone), returns an exact top
// k, each distance the row-wise kernel's own to the bit.
TEST_P(FlatIndexMetric, ExactTopKAgainstADoublePrecisionReference) {
    const auto& [metric, set] = GetParam();
    std::vector<float> data, queries;
    set.make(data, queries);
    FlatIndex index(set.dim, 16, metric);
    index.add_batch(data, set.n);
    double max_norm = 0.0;
    for (std::size_t i = 0; i < set.n; ++i) {
        const double x = std::sqrt(double(detail::squared_norm(&data[i * set.dim], set.dim)));
        if (std::isfinite(x)) max_norm = std::max(max_norm, x);
    }
    std::vector<std::size_t> every(set.n), few, half;
    for (std::size_t i = 0; i < set.n; ++i) {
        every[i] = i;
        if (i % 20 == 3) few.push_back(i);
        if (i % 2 == 0) half.push_back(i);
    }
    for (std::size_t r = 0; r < set.rows; ++r) {
        const float* q = &queries[r * set.dim];
        std::vector<double> reference(set.n);
        for (std::size_t i = 0; i < set.n; ++i)
            reference[i] = reference_distance(metric, &data[i * set.dim], q, set.dim);
        const double q_norm = std::sqrt(double(detail::squared_norm(q, set.dim)));
        const double tol = tolerance(metric, set.dim, q_norm, max_norm);
        for (std::size_t k : {std::size_t{1}, std::size_t{10}, set.n - 3, set.n + 5}) {
            SCOPED_TRACE(::testing::Message() << "query " << r << " k " << k);
            const auto result = index.query({q, set.dim}, k);
            expect_exact_top_k(result, reference, every, k, tol);
            for (const Neighbor& nb : result) {
                const float want = kernel_distance(metric, &data[nb.id * set.dim], q, set.dim);
                if (std::isnan(want)) {
                    EXPECT_TRUE(std::isnan(nb.distance)) << "id " << nb.id;
                } else {
                    EXPECT_EQ(std::bit_cast<std::uint32_t>(nb.distance),
                              std::bit_cast<std::uint32_t>(want))
                        << "id " << nb.id;
                }
            }
            for (const auto* allowed : {&few, &half}) {
                const std::vector<std::int64_t> ids(allowed->begin(), allowed->end());
                expect_exact_top_k(index.query({q, set.dim}, k, IdFilter(ids)), reference, *allowed,
                                   k, tol);
            }
            if (::testing::Test::HasFailure()) return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Metrics, FlatIndexMetric,
                         ::testing::Combine(::testing::ValuesIn(kMetrics),
                                            ::testing::ValuesIn(kMetricData)),
                         [](const auto& param_info) {
                             return std::string(metric_name(std::get<0>(param_info.param))) + "_" +
                                    std::get<1>(param_info.param).name;
                         });

TEST(FlatIndexMetric, RanksByTheMetricNotByL2) {
    // Against q = (1, 0): x0 = (1, 0) is nearest by L2, x1 = (3, 0) by inner product, x0 and x1
    // (the same direction, distance 0, smallest id first) by cosine, before x2 = (0.5, 0.01),
    // which is short and slightly off the direction; x3 = (-1, 0) is farthest under all three.
    const std::vector<float> data = {1, 0, 3, 0, 0.5f, 0.01f, -1, 0};
    const std::vector<float> q = {1, 0};
    const std::pair<Metric, std::vector<std::size_t>> cases[] = {
        {Metric::L2, {0, 2, 1, 3}},
        {Metric::InnerProduct, {1, 0, 2, 3}},
        {Metric::Cosine, {0, 1, 2, 3}},
    };
    for (const auto& [metric, order] : cases) {
        FlatIndex index(2, 4, metric);
        EXPECT_EQ(index.metric(), metric);
        index.add_batch(data, 4);
        const auto result = index.query(q, 4);
        ASSERT_EQ(result.size(), 4u);
        for (std::size_t j = 0; j < 4; ++j)
            EXPECT_EQ(result[j].id, order[j]) << metric_name(metric);
        EXPECT_EQ(result[3].distance, metric == Metric::L2       ? 4.0f
                                      : metric == Metric::Cosine ? 2.0f
                                                                 : 1.0f);
    }
}

TEST(FlatIndexMetric, ReconstructReturnsTheVectorsAsAdded) {
    // Norms from 1e-20 to 1e20 and a zero vector: nothing is normalised.
    auto data = random_floats(40 * 8, 11);
    for (std::size_t i = 0; i < 40; ++i)
        for (std::size_t t = 0; t < 8; ++t)
            data[i * 8 + t] *= std::pow(10.0f, float(i % 5) * 10 - 20);
    std::fill_n(data.begin() + 8, 8, 0.0f);
    std::vector<std::int64_t> ids(40);
    for (std::size_t i = 0; i < 40; ++i) ids[i] = static_cast<std::int64_t>(i);
    for (const Metric metric : kMetrics) {
        FlatIndex index(8, 4, metric);
        index.add({data.data(), 8});
        index.add_batch({data.data() + 8, 39 * 8}, 39);
        const auto back = index.reconstruct(ids);
        ASSERT_EQ(back.size(), data.size());
        for (std::size_t i = 0; i < data.size(); ++i)
            EXPECT_EQ(std::bit_cast<std::uint32_t>(back[i]), std::bit_cast<std::uint32_t>(data[i]))
                << metric_name(metric) << " element " << i;
    }
}

/// The k best of the held vectors (id -> vector) under metric by the row-wise kernel, in rank
/// order.
std::vector<Neighbor> kernel_top_k(Metric metric,
                                   const std::map<std::size_t, std::vector<float>>& held,
                                   const float* q, std::size_t k) {
    std::vector<Neighbor> all;
    for (const auto& [id, x] : held)
        all.push_back({id, kernel_distance(metric, x.data(), q, x.size())});
    std::sort(all.begin(), all.end(), detail::ranks_before);
    all.resize(std::min(k, all.size()));
    return all;
}

// The norms kept under cosine move with their vectors through removals (which compact the store),
// single and batch adds after them, and the parts an index is rebuilt from: single and batch
// queries keep giving the row-wise kernel's distances.
TEST(FlatIndexMetric, CosineNormsFollowRemovalsAddsAndParts) {
    const std::size_t dim = 12, n = 900, rows = 40;
    auto data = random_floats((n + 60) * dim, 21, -3.0f, 3.0f);
    for (std::size_t i = 0; i < n + 60; i += 11)
        for (std::size_t t = 0; t < dim; ++t) data[i * dim + t] *= 1e3f;  // norms set apart
    const auto queries = random_floats(rows * dim, 22);
    FlatIndex index(dim, 0, Metric::Cosine);
    index.add_batch(data, n);
    std::map<std::size_t, std::vector<float>> held;
    for (std::size_t i = 0; i < n; ++i)
        held[i].assign(data.begin() + i * dim, data.begin() + (i + 1) * dim);

    const auto expect_kernel_answers = [&](const FlatIndex& idx) {
        ScopedThreads scope(2);
        const auto batch = idx.query_batch(queries, rows, 25);
        for (std::size_t r = 0; r < rows; ++r) {
            const auto want = kernel_top_k(Metric::Cosine, held, &queries[r * dim], 25);
            expect_same_neighbors(idx.query({&queries[r * dim], dim}, 25), want);
            expect_same_neighbors(batch[r], want);
        }
    };
    std::mt19937 engine(23);
    std::vector<std::int64_t> removed;
    for (std::size_t i = 0; i < n; ++i)
        if (engine() % 3 == 0) removed.push_back(static_cast<std::int64_t>(i));
    EXPECT_EQ(index.remove_ids(removed), removed.size());
    for (const std::int64_t id : removed) held.erase(static_cast<std::size_t>(id));
    expect_kernel_answers(index);

    index.add({&data[n * dim], dim});
    index.add_batch({&data[(n + 1) * dim], 59 * dim}, 59);
    for (std::size_t i = 0; i < 60; ++i)
        held[n + i].assign(data.begin() + (n + i) * dim, data.begin() + (n + i + 1) * dim);
    expect_kernel_answers(index);

    FlatIndex::Parts parts = index.release();
    EXPECT_EQ(index.size(), 0u);
    ASSERT_TRUE(parts.norms.has_value());
    // Norms of another count are refused; without any they are computed again.
    FlatIndex::Parts short_norms{dim, Metric::Cosine, parts.count, parts.vectors,
                                 detail::IdTable(), parts.norms->slice(0, parts.count - 1)};
    EXPECT_THROW(FlatIndex{std::move(short_norms)}, std::invalid_argument);
    FlatIndex computed({dim, Metric::Cosine, parts.count, parts.vectors, detail::IdTable(),
                        std::nullopt});
    FlatIndex rebuilt(std::move(parts));
    expect_kernel_answers(rebuilt);
    ASSERT_EQ(computed.size(), rebuilt.size());
    for (std::size_t r = 0; r < rows; ++r) {  // the same distances (under ids of its own)
        const auto a = computed.query({&queries[r * dim], dim}, 25);
        const auto b = rebuilt.query({&queries[r * dim], dim}, 25);
        ASSERT_EQ(a.size(), b.size());
        for (std::size_t i = 0; i < a.size(); ++i)
            EXPECT_EQ(std::bit_cast<std::uint32_t>(a[i].distance),
                      std::bit_cast<std::uint32_t>(b[i].distance));
    }
    // The emptied index takes vectors again, with norms of its own.
    index.add_batch(data, 3);
    const auto first = index.query({data.data(), dim}, 1);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].distance, cosine_distance_avx2(data.data(), data.data(), dim));
}

struct Reservation {
    std::size_t dim, capacity;
};

void PrintTo(const Reservation& r, std::ostream* os) {
    *os << "dim " << r.dim << " capacity " << r.capacity;
}

class FlatIndexReservation : public ::testing::TestWithParam<Reservation> {};

TEST_P(FlatIndexReservation, ThrowsLengthErrorInsteadOfWrapping) {
    const auto [dim, capacity] = GetParam();
    try {
        FlatIndex index(dim, capacity);
        FAIL() << "constructed an index of dim " << index.dim();
    } catch (const std::length_error& e) {
        EXPECT_EQ(std::string(e.what()), "vector::reserve");
    }
}

constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();

INSTANTIATE_TEST_SUITE_P(
    TooLarge, FlatIndexReservation,
    ::testing::Values(Reservation{std::size_t{1} << 31, std::size_t{1} << 31},  // fits 64 bits
                      Reservation{std::size_t{1} << 33, std::size_t{1} << 31},  // wraps to 0
                      Reservation{(std::size_t{1} << 63) + 1, 2},               // wraps to 2
                      Reservation{kMax, kMax}, Reservation{1, kMax}));

TEST(FlatIndex, ZeroDimensionAndZeroCapacityAreValid) {
    FlatIndex index(0, 0);
    index.add({});
    index.add_batch({}, 3);
    EXPECT_EQ(index.size(), 4u);
    const auto result = index.query({}, 3);
    ASSERT_EQ(result.size(), 3u);
    for (std::size_t j = 0; j < 3; ++j) {
        EXPECT_EQ(result[j].id, j);
        EXPECT_EQ(result[j].distance, 0.0f);
    }
    EXPECT_NO_THROW(FlatIndex(0, kMax));
}

TEST(FlatIndex, RejectsSpansTooShortAndChangesNothing) {
    const std::vector<float> row{1, 2, 3, 4};
    FlatIndex index(3);
    index.add(row);  // a longer span is read up to dim floats
    EXPECT_THROW(index.add({row.data(), 2}), std::invalid_argument);
    EXPECT_THROW(index.add_batch(row, 2), std::invalid_argument);
    EXPECT_THROW((void)index.query({row.data(), 2}, 1), std::invalid_argument);
    ASSERT_EQ(index.size(), 1u);
    const auto result = index.query(row, 5);
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0].distance, 0.0f);
}

/// An index whose add and query throw on a marked row, to observe the default batch bodies.
class RecordingIndex : public Index {
public:
    explicit RecordingIndex(float poison) : poison_(poison) {}
    void add(std::span<const float> vec) override {
        if (vec[0] == poison_) throw std::invalid_argument("poisoned row");
        rows_.push_back(vec[0]);
    }
    std::vector<Neighbor> query(std::span<const float> vec, std::size_t k) const override {
        if (vec[0] == poison_) throw std::invalid_argument("poisoned query");
        return std::vector<Neighbor>(k, Neighbor{static_cast<std::size_t>(vec[1]), vec[0]});
    }
    std::size_t size() const override { return rows_.size(); }
    std::size_t dim() const override { return 2; }

    std::vector<float> rows_;

private:
    float poison_;
};

TEST(IndexDefaults, AddBatchAddsRowsInOrderAndStopsAtFirstFailure) {
    RecordingIndex index(-1.0f);
    const std::vector<float> data{0, 9, 1, 9, 2, 9, -1, 9, 4, 9};
    index.add_batch(data, 3);
    EXPECT_EQ(index.rows_, (std::vector<float>{0, 1, 2}));
    EXPECT_THROW(index.add_batch(data, 5), std::invalid_argument);
    EXPECT_EQ(index.rows_, (std::vector<float>{0, 1, 2, 0, 1, 2}));
}

TEST(IndexDefaults, QueryBatchPlacesEachRowInItsSlotAndRethrows) {
    const std::size_t rows = 200;
    std::vector<float> queries(rows * 2);
    for (std::size_t r = 0; r < rows; ++r) {
        queries[r * 2] = static_cast<float>(r);
        queries[r * 2 + 1] = static_cast<float>(rows - r);
    }
    for (std::size_t threads : {1, 3, 8}) {
        ScopedThreads scope(threads);
        RecordingIndex index(-1.0f);
        const auto batch = index.query_batch(queries, rows, 2);
        ASSERT_EQ(batch.size(), rows);
        for (std::size_t r = 0; r < rows; ++r) {
            ASSERT_EQ(batch[r].size(), 2u);
            EXPECT_EQ(batch[r][0].distance, static_cast<float>(r));
            EXPECT_EQ(batch[r][0].id, rows - r);
        }
        RecordingIndex failing(37.0f);
        EXPECT_THROW((void)failing.query_batch(queries, rows, 2), std::invalid_argument);
    }
}

}  // namespace
}  // namespace corvane
