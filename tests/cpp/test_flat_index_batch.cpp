// FlatIndex::query_batch against query() row by row, and the rounding bound of its filter.
#include <cblas.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <ostream>
#include <random>
#include <string>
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

/// Expects every row of query_batch to be query() of that row: ids, distance bits and order.
void expect_batch_equals_queries(const FlatIndex& index, const std::vector<float>& queries,
                                 std::size_t rows, std::size_t k) {
    const std::size_t dim = index.dim();
    const auto batch = index.query_batch(queries, rows, k);
    ASSERT_EQ(batch.size(), rows);
    for (std::size_t r = 0; r < rows; ++r) {
        const auto single = index.query({queries.data() + r * dim, dim}, k);
        SCOPED_TRACE(::testing::Message() << "row " << r << " k " << k);
        expect_same_neighbors(batch[r], single);
        if (::testing::Test::HasFailure()) return;
    }
}

/// A stored set and queries built to stress one aspect of the filter.
struct DataSet {
    std::string name;
    std::size_t dim, n, rows;
    std::function<void(std::vector<float>& data, std::vector<float>& queries)> make;
};

void PrintTo(const DataSet& s, std::ostream* os) { *os << s.name; }

/// Stored vectors x_i = offset + noise: the norm expansion cancels catastrophically, while the
/// distances (near-ties among them) stay small.
DataSet offset_set(std::string name, std::size_t dim, float offset, float noise) {
    return {std::move(name), dim, 1500, 60, [=](auto& data, auto& queries) {
                data = random_floats(1500 * dim, 21, -noise, noise);
                queries = random_floats(60 * dim, 22, -noise, noise);
                for (auto& x : data) x += offset;
                for (auto& x : queries) x += offset;
                std::copy_n(data.begin() + 7 * dim, 5 * dim, queries.begin());  // stored rows
            }};
}

const std::vector<DataSet>& data_sets() {
    static const std::vector<DataSet> sets = {
        {"gaussian_dim128", 128, 3000, 70,
         [](auto& data, auto& queries) {
             data = random_floats(3000 * 128, 1);
             queries = random_floats(70 * 128, 2);
         }},
        // Small integers: hundreds of vectors share each distance, exact duplicates abound.
        {"integer_ties_dim3", 3, 2000, 64,
         [](auto& data, auto& queries) {
             data = random_integers(2000 * 3, 3);
             for (auto& x : data) x = std::round(x / 4.0f);
             queries = random_integers(64 * 3, 4);
             for (auto& x : queries) x = std::round(x / 4.0f);
         }},
        // Each vector stored three times, at ids far apart; queries are stored vectors.
        {"duplicates_dim20", 20, 1800, 40,
         [](auto& data, auto& queries) {
             const auto unique = random_floats(600 * 20, 5);
             for (int copy = 0; copy < 3; ++copy)
                 data.insert(data.end(), unique.begin(), unique.end());
             queries.assign(unique.begin(), unique.begin() + 40 * 20);
         }},
        // Norms from 2^-60 to 2^60 side by side.
        {"mixed_norms_dim16", 16, 2500, 50,
         [](auto& data, auto& queries) {
             data = random_floats(2500 * 16, 6);
             queries = random_floats(50 * 16, 7);
             std::mt19937 engine(8);
             for (auto* v : {&data, &queries})
                 for (std::size_t i = 0; i < v->size(); i += 16) {
                     const float scale = std::ldexp(1.0f, static_cast<int>(engine() % 121) - 60);
                     for (std::size_t t = 0; t < 16; ++t) (*v)[i + t] *= scale;
                 }
         }},
        offset_set("offset_1e2_dim32", 32, 100.0f, 1.0f),
        offset_set("offset_1e4_dim32", 32, 1e4f, 1.0f),
        offset_set("offset_1e3_dim128", 128, 1e3f, 0.5f),
        offset_set("offset_1e6_dim9", 9, 1e6f, 64.0f),
        // Values near 1e18 whose squares are near the float limit, some at 1e20 whose squares
        // overflow, and some below 1e-20 whose squares underflow.
        {"huge_and_tiny_dim8", 8, 1200, 40,
         [](auto& data, auto& queries) {
             data = random_floats(1200 * 8, 9, 0.5f, 1.5f);
             queries = random_floats(40 * 8, 10, 0.5f, 1.5f);
             std::mt19937 engine(11);
             const float scales[] = {1e18f, 3e18f, 1e20f, 1e-20f, 1e-30f, 1.0f};
             for (auto* v : {&data, &queries})
                 for (std::size_t i = 0; i < v->size(); i += 8) {
                     const float scale = scales[engine() % 6];
                     for (std::size_t t = 0; t < 8; ++t) (*v)[i + t] *= scale;
                 }
         }},
        // NaN and inf in stored vectors and in queries (whole rows NaN too).
        {"nan_and_inf_dim12", 12, 1500, 48,
         [](auto& data, auto& queries) {
             data = random_floats(1500 * 12, 12);
             queries = random_floats(48 * 12, 13);
             for (std::size_t i : {0u, 5u, 17u, 400u, 401u, 1499u}) data[i * 12 + i % 12] = kNaN;
             for (std::size_t i : {3u, 30u, 900u}) data[i * 12 + 2] = kInf;
             data[44 * 12 + 1] = -kInf;
             std::fill_n(data.begin() + 600 * 12, 12, kNaN);
             queries[1 * 12 + 3] = kNaN;
             std::fill_n(queries.begin() + 2 * 12, 12, kNaN);
             queries[4 * 12 + 5] = kInf;
             queries[6 * 12 + 5] = -kInf;
         }},
        {"gaussian_dim1", 1, 3000, 50,
         [](auto& data, auto& queries) {
             data = random_floats(3000, 14);
             queries = random_floats(50, 15);
         }},
        {"integer_dim7", 7, 1000, 33,
         [](auto& data, auto& queries) {
             data = random_integers(1000 * 7, 16);
             queries = random_integers(33 * 7, 17);
         }},
        {"dim0", 0, 40, 5, [](auto&, auto&) {}},
    };
    return sets;
}

class FlatIndexBatch : public ::testing::TestWithParam<DataSet> {};

TEST_P(FlatIndexBatch, RowsEqualSingleQueriesBitForBit) {
    const DataSet& set = GetParam();
    std::vector<float> data, queries;
    set.make(data, queries);
    FlatIndex index(set.dim);
    index.add_batch(data, set.n);
    for (std::size_t threads : {1, 2, 8}) {
        ScopedThreads scope(threads);
        for (std::size_t k :
             {std::size_t{1}, std::size_t{10}, std::size_t{100}, set.n - 1, set.n, set.n + 5}) {
            SCOPED_TRACE(::testing::Message() << "threads " << threads << " k " << k);
            expect_batch_equals_queries(index, queries, set.rows, k);
        }
        // Small batches, on both sides of the size where the matrix product takes over.
        for (std::size_t rows : {0, 1, 2, 4, 5, 17})
            if (rows <= set.rows) expect_batch_equals_queries(index, queries, rows, 10);
    }
}

INSTANTIATE_TEST_SUITE_P(DataSets, FlatIndexBatch, ::testing::ValuesIn(data_sets()),
                         [](const auto& param_info) { return param_info.param.name; });

TEST(FlatIndexBatch, StoreSpanningManyBlocksAndRowsAcrossWorkItems) {
    // Several stored blocks of every size class, k reaching into the second block, and more
    // rows than one work item holds.
    const std::size_t dim = 24, n = 9000, rows = 300;
    auto data = random_integers(n * dim, 31);
    const auto queries = random_integers(rows * dim, 32);
    FlatIndex index(dim);
    index.add_batch(data, n);
    ScopedThreads scope(2);
    for (std::size_t k : {1, 7, 2500, 5000}) expect_batch_equals_queries(index, queries, rows, k);
}

TEST(FlatIndexBatch, RejectsBatchSpanTooShort) {
    FlatIndex index(4);
    index.add_batch(random_floats(40, 1), 10);
    const std::vector<float> queries(11);
    EXPECT_THROW((void)index.query_batch(queries, 3, 2), std::invalid_argument);
    EXPECT_EQ(index.query_batch(queries, 2, 2).size(), 2u);
}

/// A float dot product summed in one of several orders, as different BLAS kernels would.
float dot_in_order(const float* a, const float* b, std::size_t n, int order) {
    float s = 0.0f;
    switch (order) {
        case 0:  // forward, separate roundings
            for (std::size_t i = 0; i < n; ++i) s = s + a[i] * b[i];
            return s;
        case 1:  // backward, fused
            for (std::size_t i = n; i-- > 0;) s = std::fma(a[i], b[i], s);
            return s;
        case 2: {  // pairwise
            std::vector<float> p(n);
            for (std::size_t i = 0; i < n; ++i) p[i] = a[i] * b[i];
            for (std::size_t width = 1; width < n; width *= 2)
                for (std::size_t i = 0; i + width < n; i += 2 * width) p[i] = p[i] + p[i + width];
            return n == 0 ? 0.0f : p[0];
        }
        default:  // the BLAS library itself
            return cblas_sdot(static_cast<int>(n), a, 1, b, 1);
    }
}

TEST(L2SkipTest, NeverSkipsAVectorTheScanWouldAdmit) {
    // Pairs built so that the norm expansion is as wrong as it gets: a large common offset, a
    // small difference, norms apart by many orders of magnitude. For each pair, a worst distance
    // just above the kernel's value must not let the vector be skipped.
    std::mt19937 engine(77);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::size_t misleading = 0, pairs = 0;
    for (std::size_t dim : {1, 2, 7, 8, 33, 128, 1000}) {
        const detail::L2SkipTest test(dim);
        for (float offset : {0.0f, 1.0f, 1e3f, 1e6f, 1e15f}) {
            for (float spread : {1e-6f, 1e-3f, 1.0f}) {
                for (int trial = 0; trial < 20; ++trial) {
                    std::vector<float> q(dim), x(dim);
                    for (std::size_t i = 0; i < dim; ++i) {
                        q[i] = offset * (1.0f + 0.1f * unit(engine)) + spread * unit(engine);
                        x[i] = q[i] + spread * unit(engine);
                    }
                    const float d = l2_distance_avx2(x.data(), q.data(), dim);
                    const float qn = detail::squared_norm(q.data(), dim);
                    const float xn = detail::squared_norm(x.data(), dim);
                    const float above = std::nextafter(d, kInf);
                    for (int order = 0; order < 4; ++order) {
                        const float g = dot_in_order(q.data(), x.data(), dim, order);
                        ++pairs;
                        if (std::fma(-2.0f, g, qn + xn) > above) ++misleading;
                        ASSERT_FALSE(test.skips(qn, xn, g, test.limit(above)))
                            << "dim " << dim << " offset " << offset << " spread " << spread;
                    }
                }
            }
        }
    }
    // The data does mislead the plain norm expansion, often: without the allowance these pairs
    // would be dropped although the scan admits them.
    EXPECT_GT(misleading, pairs / 5);
}

TEST(L2SkipTest, SkipsFarVectorsAndNeverOnNonFiniteValues) {
    const std::size_t dim = 64;
    const detail::L2SkipTest test(dim);
    const auto q = random_floats(dim, 3);
    auto x = random_floats(dim, 4);
    for (auto& v : x) v += 10.0f;
    const float qn = detail::squared_norm(q.data(), dim);
    const float xn = detail::squared_norm(x.data(), dim);
    const float g = cblas_sdot(static_cast<int>(dim), q.data(), 1, x.data(), 1);
    const float d = l2_distance_avx2(x.data(), q.data(), dim);
    EXPECT_TRUE(test.skips(qn, xn, g, test.limit(d * 0.999f)));  // the filter does work
    EXPECT_FALSE(test.skips(qn, xn, g, test.limit(kNaN)));
    EXPECT_FALSE(test.skips(qn, xn, g, test.limit(kInf)));
    for (float bad : {kNaN, kInf, -kInf}) {
        EXPECT_FALSE(test.skips(bad, xn, g, test.limit(0.0f)));
        EXPECT_FALSE(test.skips(qn, bad, g, test.limit(0.0f)));
        EXPECT_FALSE(test.skips(qn, xn, bad, test.limit(0.0f)));
    }
    // Squares beyond the float range make the norm +inf, which never lets a vector be skipped.
    const std::vector<float> huge(dim, 1e20f);
    EXPECT_EQ(detail::squared_norm(huge.data(), dim), kInf);
    EXPECT_FALSE(test.skips(detail::squared_norm(huge.data(), dim), xn, 0.0f, test.limit(0.0f)));
    EXPECT_EQ(detail::squared_norm(q.data(), 0), 0.0f);
}

}  // namespace
}  // namespace corvane
