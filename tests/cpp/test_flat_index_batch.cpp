// FlatIndex::query_batch against query() row by row under every metric, and the rounding bounds
// of its filters.
#include <cblas.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "corvane/common/metric.h"
#include "corvane/flat/flat_index.h"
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

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

constexpr Metric kMetrics[] = {Metric::L2, Metric::InnerProduct, Metric::Cosine};

/// Expects every row of query_batch to be query() of that row: ids, distance bits and order;
/// with a filter, both filtered.
void expect_batch_equals_queries(const FlatIndex& index, const std::vector<float>& queries,
                                 std::size_t rows, std::size_t k,
                                 const IdFilter* filter = nullptr) {
    const std::size_t dim = index.dim();
    const auto batch = filter != nullptr ? index.query_batch(queries, rows, k, *filter)
                                         : index.query_batch(queries, rows, k);
    ASSERT_EQ(batch.size(), rows);
    for (std::size_t r = 0; r < rows; ++r) {
        const std::span<const float> row(queries.data() + r * dim, dim);
        const auto single = filter != nullptr ? index.query(row, k, *filter) : index.query(row, k);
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
        // Stored vectors near a common offset, each twice in a row, and queries of alternating
        // sign around it: the dot products cancel, so that their rounding errors dwarf the gaps
        // between them, and each copy ties with the vector before it.
        {"cancelling_dim48", 48, 2000, 48,
         [](auto& data, auto& queries) {
             const auto unique = random_floats(1000 * 48, 25, -0.5f, 0.5f);
             for (std::size_t i = 0; i < 2000; ++i)
                 for (std::size_t t = 0; t < 48; ++t) data.push_back(unique[i / 2 * 48 + t] + 1e5f);
             queries = random_floats(48 * 48, 26, -0.5f, 0.5f);
             for (std::size_t i = 0; i < queries.size(); ++i)
                 queries[i] += i % 2 == 0 ? 1e5f : -1e5f;
         }},
        // Unit vectors: inner product and cosine rank alike, and many pairs nearly tie.
        {"normalised_dim24", 24, 2400, 48,
         [](auto& data, auto& queries) {
             data = random_floats(2400 * 24, 18);
             queries = random_floats(48 * 24, 19);
             for (auto* v : {&data, &queries})
                 for (std::size_t i = 0; i < v->size(); i += 24) {
                     float s = 0.0f;
                     for (std::size_t t = 0; t < 24; ++t) s += (*v)[i + t] * (*v)[i + t];
                     for (std::size_t t = 0; t < 24; ++t) (*v)[i + t] /= std::sqrt(s);
                 }
             std::copy_n(data.begin() + 100 * 24, 4 * 24, queries.begin());  // stored rows
         }},
        // Each direction stored at several lengths, from 2^-50 to 2^50: cosine ties in exact
        // arithmetic, the inner product spans a hundred orders of magnitude.
        {"scaled_copies_dim16", 16, 1800, 40,
         [](auto& data, auto& queries) {
             const auto unique = random_floats(300 * 16, 20);
             const float scales[] = {1.0f, 2.0f, 0.5f, 3.0f, 0x1p-50f, 0x1p50f};
             for (const float scale : scales)
                 for (const float x : unique) data.push_back(x * scale);
             queries.assign(unique.begin(), unique.begin() + 40 * 16);
             for (std::size_t i = 0; i < 10 * 16; ++i) queries[i] *= 1e-3f;
         }},
        // Zero vectors among the stored ones and among the queries: cosine gives them exactly 1,
        // the inner product 0.
        {"zero_vectors_dim16", 16, 1600, 40,
         [](auto& data, auto& queries) {
             data = random_floats(1600 * 16, 23);
             queries = random_floats(40 * 16, 24);
             for (std::size_t i = 0; i < 1600; i += 7) std::fill_n(data.begin() + i * 16, 16, 0.0f);
             for (std::size_t i : {0u, 9u, 33u}) std::fill_n(queries.begin() + i * 16, 16, 0.0f);
             // Norms near the zero rule's threshold: products on both sides of 1e-10. Some
             // stored vectors point away from a query at a norm of about 2e-11: their cosine
             // distance to it is the zero rule's 1, not the 2 of their direction.
             for (std::size_t i = 3; i < 1600; i += 50)
                 for (std::size_t t = 0; t < 16; ++t) data[i * 16 + t] *= 1e-9f;
             for (std::size_t i = 4; i < 1600; i += 50)
                 for (std::size_t t = 0; t < 16; ++t)
                     data[i * 16 + t] = -1e-11f * queries[(i / 50) % 40 * 16 + t];
             for (std::size_t t = 0; t < 16; ++t) queries[5 * 16 + t] *= 1e-2f;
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

class FlatIndexBatch : public ::testing::TestWithParam<std::tuple<DataSet, Metric>> {};

TEST_P(FlatIndexBatch, RowsEqualSingleQueriesBitForBit) {
    const auto& [set, metric] = GetParam();
    std::vector<float> data, queries;
    set.make(data, queries);
    FlatIndex index(set.dim, 1024, metric);
    index.add_batch(data, set.n);
    for (const auto form : panel_forms())
        for (std::size_t threads : {1, 2, 8}) {
            ScopedPanelForm use(form);
            ScopedThreads scope(threads);
            for (std::size_t k :
                 {std::size_t{1}, std::size_t{10}, std::size_t{100}, set.n - 1, set.n, set.n + 5}) {
                SCOPED_TRACE(::testing::Message()
                             << form_name(form) << ", threads " << threads << " k " << k);
                expect_batch_equals_queries(index, queries, set.rows, k);
            }
            // Small batches, on both sides of the size where the matrix product takes over.
            for (std::size_t rows : {0, 1, 2, 4, 5, 17})
                if (rows <= set.rows) expect_batch_equals_queries(index, queries, rows, 10);
        }
}

// Caller ids far from positions, and filters that keep a share of them: the product runs over
// the allowed vectors copied side by side, or the rows are answered one by one.
TEST_P(FlatIndexBatch, FilteredRowsWithCallerIdsEqualSingleQueries) {
    const auto& [set, metric] = GetParam();
    std::vector<float> data, queries;
    set.make(data, queries);
    std::vector<std::int64_t> ids(set.n);
    for (std::size_t i = 0; i < set.n; ++i) ids[i] = static_cast<std::int64_t>(5 * set.n - 3 * i);
    std::shuffle(ids.begin(), ids.end(), std::mt19937(41));
    FlatIndex index(set.dim, 0, metric);
    index.add_with_ids(data, set.n, ids);
    std::mt19937 engine(42);
    for (const unsigned percent : {30u, 4u}) {
        std::vector<std::int64_t> allowed;
        for (const std::int64_t id : ids)
            if (engine() % 100 < percent) allowed.push_back(id);
        const IdFilter filter(allowed);
        for (const auto form : panel_forms())
            for (std::size_t threads : {1, 2}) {
                ScopedPanelForm use(form);
                ScopedThreads scope(threads);
                for (std::size_t k : {std::size_t{1}, std::size_t{10}, allowed.size() / 2}) {
                    SCOPED_TRACE(::testing::Message()
                                 << form_name(form) << ", " << percent << "% allowed, threads "
                                 << threads << " k " << k);
                    expect_batch_equals_queries(index, queries, set.rows, k, &filter);
                }
            }
    }
}

INSTANTIATE_TEST_SUITE_P(DataSets, FlatIndexBatch,
                         ::testing::Combine(::testing::ValuesIn(data_sets()),
                                            ::testing::ValuesIn(kMetrics)),
                         [](const auto& param_info) {
                             return std::get<0>(param_info.param).name + "_" +
                                    metric_name(std::get<1>(param_info.param));
                         });

TEST(FlatIndexBatch, StoreSpanningManyBlocksAndRowsAcrossWorkItems) {
    // Several stored blocks of every size class, k reaching into the second block, and more
    // rows than one work item holds.
    const std::size_t dim = 24, n = 9000, rows = 300;
    auto data = random_integers(n * dim, 31);
    const auto queries = random_integers(rows * dim, 32);
    ScopedThreads scope(2);
    for (const auto form : panel_forms())
        for (const Metric metric : kMetrics) {
            ScopedPanelForm use(form);
            SCOPED_TRACE(::testing::Message() << form_name(form) << ", " << metric_name(metric));
            FlatIndex index(dim, 1024, metric);
            index.add_batch(data, n);
            for (std::size_t k : {1, 7, 2500, 5000})
                expect_batch_equals_queries(index, queries, rows, k);
        }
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

/// A pair (q, x) built to mislead a dot product: coordinates of alternating sign around large
/// offsets cancel in q.x, and the two vectors are scaled to norms far apart.
struct Misleading {
    std::vector<float> q, x;
};

/// The pairs of the inner-product and cosine bound tests, for vectors of dimension dim, each
/// vector scaled by one of scales.
std::vector<Misleading> misleading_pairs(std::size_t dim, std::span<const float> scales,
                                         std::mt19937& engine) {
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::vector<Misleading> pairs;
    for (float offset : {0.0f, 1.0f, 1e3f, 1e6f}) {
        for (float spread : {1e-6f, 1e-2f, 1.0f}) {
            for (int trial = 0; trial < 4; ++trial) {
                Misleading m{std::vector<float>(dim), std::vector<float>(dim)};
                for (std::size_t i = 0; i < dim; ++i) {
                    const float sign = i % 2 == 0 ? 1.0f : -1.0f;
                    m.q[i] = sign * offset * (1.0f + 0.01f * unit(engine)) + spread * unit(engine);
                    m.x[i] = offset * (1.0f + 0.01f * unit(engine)) + spread * unit(engine);
                }
                const float qs = scales[engine() % scales.size()];
                const float xs = scales[engine() % scales.size()];
                for (auto& v : m.q) v *= qs;
                for (auto& v : m.x) v *= xs;
                pairs.push_back(std::move(m));
            }
        }
    }
    return pairs;
}

TEST(InnerProductSkipTest, NeverSkipsAVectorTheScanWouldAdmit) {
    // For each pair, a worst distance equal to the kernel's value must not let the vector be
    // skipped, whatever order the dot product of the filter was summed in.
    // Norms from 2^-60 to beyond the bound's range.
    const float scales[] = {0x1p-60f, 1e-20f, 1e-3f, 1.0f, 1e15f, 0x1p59f, 0x1p61f};
    std::mt19937 engine(78);
    std::size_t misleading = 0, pairs = 0;
    for (std::size_t dim : {1, 2, 7, 8, 33, 128, 1000}) {
        const detail::InnerProductSkipTest test(dim);
        for (const auto& [q, x] : misleading_pairs(dim, scales, engine)) {
            const float d = -inner_product_avx2(x.data(), q.data(), dim);
            const float slope = test.slope(test.norm_bound(detail::squared_norm(q.data(), dim)));
            const float x_bound = test.norm_bound(detail::squared_norm(x.data(), dim));
            for (int order = 0; order < 4; ++order) {
                const float g = dot_in_order(q.data(), x.data(), dim, order);
                ++pairs;
                if (-g > d) ++misleading;
                ASSERT_FALSE(test.skips(slope, x_bound, g, test.limit(d)))
                    << "dim " << dim << " |q| " << std::sqrt(detail::squared_norm(q.data(), dim))
                    << " |x| " << std::sqrt(detail::squared_norm(x.data(), dim)) << " order "
                    << order;
            }
        }
    }
    // Without the allowance these pairs would be dropped although the scan admits them.
    EXPECT_GT(misleading, pairs / 5);
}

TEST(CosineSkipTest, NeverSkipsAVectorTheScanWouldAdmit) {
    // Norms across the bound's range [2^-40, 2^40] and just beyond it, with products on both
    // sides of the zero rule's threshold.
    const float scales[] = {0x1p-41f, 0x1p-39f, 1e-6f, 1e-3f, 1.0f, 1e6f, 0x1p39f, 0x1p41f};
    std::mt19937 engine(79);
    std::size_t misleading = 0, pairs = 0;
    for (std::size_t dim : {1, 2, 7, 8, 33, 128, 1000}) {
        const detail::CosineSkipTest test(dim);
        for (const auto& [q, x] : misleading_pairs(dim, scales, engine)) {
            const float d = cosine_distance_avx2(x.data(), q.data(), dim);
            const float q_norm = norm_avx2(q.data(), dim);
            const float x_norm = norm_avx2(x.data(), dim);
            std::vector<float> unit_q(q);
            for (auto& v : unit_q) v *= 1.0f / q_norm;
            for (int order = 0; order < 4; ++order) {
                const float g = dot_in_order(unit_q.data(), x.data(), dim, order);
                const float scale = detail::CosineSkipTest::scale(x_norm);
                if (!std::isnan(scale) && !std::isnan(test.limit(d, q_norm)) &&
                    x_norm * q_norm >= kMinNormProduct) {
                    ++pairs;  // a pair the bound covers
                    if (1.0f + g * scale > d) ++misleading;
                }
                ASSERT_FALSE(test.skips(g, scale, x_norm, q_norm, test.limit(d, q_norm)))
                    << "dim " << dim << " |q| " << q_norm << " |x| " << x_norm << " order "
                    << order;
            }
        }
    }
    // Without the allowance a good share of these pairs would be dropped although the scan
    // admits them.
    EXPECT_GT(misleading, pairs / 10);
}

TEST(InnerProductSkipTest, SkipsFarVectorsAndNeverOnNonFiniteValues) {
    const std::size_t dim = 64;
    const detail::InnerProductSkipTest test(dim);
    const auto q = random_floats(dim, 3);
    const auto x = random_floats(dim, 4);
    const float g = cblas_sdot(static_cast<int>(dim), q.data(), 1, x.data(), 1);
    const float d = -inner_product_avx2(x.data(), q.data(), dim);
    const float slope = test.slope(test.norm_bound(detail::squared_norm(q.data(), dim)));
    const float x_bound = test.norm_bound(detail::squared_norm(x.data(), dim));
    EXPECT_GE(x_bound, std::sqrt(detail::squared_norm(x.data(), dim)));
    EXPECT_TRUE(test.skips(slope, x_bound, g, test.limit(d - 0.01f)));  // the filter does work
    EXPECT_FALSE(test.skips(slope, x_bound, g, test.limit(kNaN)));
    EXPECT_FALSE(test.skips(slope, x_bound, g, test.limit(kInf)));
    for (float bad : {kNaN, kInf, 0x1p121f}) EXPECT_EQ(test.norm_bound(bad), kInf);
    EXPECT_EQ(test.slope(kInf), kInf);
    // An infinite bound keeps the pair, also against a zero vector (0 x inf is NaN).
    EXPECT_FALSE(test.skips(kInf, x_bound, g, test.limit(-1e30f)));
    EXPECT_FALSE(test.skips(kInf, 0.0f, g, test.limit(-1e30f)));
    EXPECT_FALSE(test.skips(slope, kInf, g, test.limit(-1e30f)));
    // A dot product of NaN or -inf (distance +inf) keeps the pair too.
    for (float bad : {kNaN, -kInf}) EXPECT_FALSE(test.skips(slope, x_bound, bad, test.limit(0.0f)));
    // A worst distance of -inf is refused by every finite one.
    EXPECT_TRUE(test.skips(slope, x_bound, g, test.limit(-kInf)));
}

TEST(CosineSkipTest, SkipsFarVectorsButNeverZeroVectorsOrNormsOutOfRange) {
    const std::size_t dim = 64;
    const detail::CosineSkipTest test(dim);
    const auto q = random_floats(dim, 3);
    const auto x = random_floats(dim, 4);
    const float q_norm = norm_avx2(q.data(), dim), x_norm = norm_avx2(x.data(), dim);
    std::vector<float> unit_q(q);
    for (auto& v : unit_q) v *= 1.0f / q_norm;
    const float g = cblas_sdot(static_cast<int>(dim), unit_q.data(), 1, x.data(), 1);
    const float d = cosine_distance_avx2(x.data(), q.data(), dim);
    const float scale = detail::CosineSkipTest::scale(x_norm);
    EXPECT_EQ(scale, -(1.0f / x_norm));
    EXPECT_TRUE(test.skips(g, scale, x_norm, q_norm, test.limit(d - 0.01f, q_norm)));
    EXPECT_FALSE(test.skips(g, scale, x_norm, q_norm, test.limit(kNaN, q_norm)));
    EXPECT_FALSE(test.skips(g, scale, x_norm, q_norm, test.limit(kInf, q_norm)));
    EXPECT_FALSE(test.skips(kNaN, scale, x_norm, q_norm, test.limit(-1.0f, q_norm)));
    // Norms outside [2^-40, 2^40], zero and NaN leave nothing to skip on either side.
    for (float bad : {0.0f, 0x1p-41f, 0x1p41f, kInf, kNaN}) {
        EXPECT_TRUE(std::isnan(detail::CosineSkipTest::scale(bad))) << bad;
        EXPECT_TRUE(std::isnan(test.limit(0.5f, bad))) << bad;
    }
    // Opposite vectors (distance about 2) of norms 1e-5 and 2e-5 are skipped against a worst
    // distance of 0.5; of norms 1e-5 and 1e-6, under the zero rule (distance exactly 1), they
    // never are.
    const float low = test.limit(0.5f, 1e-5f);
    EXPECT_TRUE(test.skips(-2e-5f, detail::CosineSkipTest::scale(2e-5f), 2e-5f, 1e-5f, low));
    EXPECT_FALSE(test.skips(-1e-6f, detail::CosineSkipTest::scale(1e-6f), 1e-6f, 1e-5f, low));
    EXPECT_LT(test.allowance(), 64.0 * 16.0 * 0x1p-24);
}

/// The dot product the panel kernels form: one fused multiply-add per coordinate, in order.
float fused_dot(const float* a, const float* b, std::size_t n) {
    float s = 0.0f;
    for (std::size_t t = 0; t < n; ++t) s = std::fma(a[t], b[t], s);
    return s;
}

// OMBRIK_PANEL_FORM=avx2 keeps the AVX2 form from the first batch on. The child process runs this
// test alone ("threadsafe" death tests start the binary again), so the form is chosen there
// after the variable is set; without AVX-512 the AVX2 form is the only one anyway.
TEST(PanelKernels, EnvironmentKeepsTheAvx2Form) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("OMBRIK_PANEL_FORM", "avx2", 1);
            std::exit(detail::panel_form() == detail::PanelForm::Avx2 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    if (detail::panel_form_supported(detail::PanelForm::Avx512)) {
        EXPECT_EXIT(
            {
                unsetenv("OMBRIK_PANEL_FORM");
                std::exit(detail::panel_form() == detail::PanelForm::Avx512 ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

// The vectorised filters against the scalar tests, bit by bit: random panels and stored vectors
// with zero, NaN and infinite entries, and thresholds on both sides of each pair's distance.
TEST(PanelKernels, AgreeWithTheScalarTests) {
    constexpr std::size_t kRows = detail::kPanelRows;
    for (const auto form : panel_forms()) {
        ScopedPanelForm use(form);
        SCOPED_TRACE(form_name(form));
        std::mt19937 engine(81);
        std::size_t skipped = 0, kept = 0;
        for (std::size_t dim : {1, 3, 8, 17, 64}) {
            const detail::L2SkipTest l2(dim);
            const detail::InnerProductSkipTest ip(dim);
            const detail::CosineSkipTest cosine(dim);
            for (std::size_t nv = 1; nv <= detail::kPanelGroup; ++nv) {
                auto rows = random_floats(kRows * dim, static_cast<std::uint32_t>(dim * 10 + nv));
                auto x = random_floats(nv * dim, static_cast<std::uint32_t>(dim * 10 + nv + 5));
                std::fill_n(rows.begin() + 3 * dim, dim, 0.0f);
                rows[5 * dim] = kNaN;
                rows[7 * dim] = kInf;
                std::fill_n(x.begin(), dim, 0.0f);
                // Opposite to row 1 at a norm that puts the pair under cosine's zero rule.
                if (nv > 1)
                    for (std::size_t t = 0; t < dim; ++t) x[dim + t] = -1e-11f * rows[dim + t];
                if (nv > 2) x[2 * dim] = kNaN;
                if (nv > 3) x[3 * dim] = -kInf;
                // The panels: the rows as given, and scaled to unit length for cosine.
                std::vector<float> packed(kRows * dim), unit(kRows * dim);
                float q_sq[kRows], q_norms[kRows], slopes[kRows];
                for (std::size_t i = 0; i < kRows; ++i) {
                    const float* q = rows.data() + i * dim;
                    q_sq[i] = detail::squared_norm(q, dim);
                    q_norms[i] = norm_avx2(q, dim);
                    slopes[i] = ip.slope(ip.norm_bound(q_sq[i]));
                    for (std::size_t t = 0; t < dim; ++t) {
                        packed[t * kRows + i] = q[t];
                        unit[t * kRows + i] = q[t] * (1.0f / q_norms[i]);
                    }
                }
                std::vector<float> x_sq(nv), x_norms(nv), x_bounds(nv), x_scales(nv);
                for (std::size_t j = 0; j < nv; ++j) {
                    x_sq[j] = detail::squared_norm(x.data() + j * dim, dim);
                    x_norms[j] = norm_avx2(x.data() + j * dim, dim);
                    x_bounds[j] = ip.norm_bound(x_sq[j]);
                    x_scales[j] = detail::CosineSkipTest::scale(x_norms[j]);
                }
                // Thresholds from the distance of each row to a stored vector, moved up or down.
                std::uniform_real_distribution<float> shift(-0.3f, 0.3f);
                float l2_limits[kRows], ip_limits[kRows], cos_limits[kRows];
                for (std::size_t i = 0; i < kRows; ++i) {
                    const float* q = rows.data() + i * dim;
                    const float* other = x.data() + (i % nv) * dim;
                    l2_limits[i] = l2.limit(l2_distance_avx2(other, q, dim) + shift(engine));
                    ip_limits[i] = ip.limit(-inner_product_avx2(other, q, dim) + shift(engine));
                    cos_limits[i] = cosine.limit(
                        cosine_distance_avx2(other, q, dim) + shift(engine), q_norms[i]);
                }
                unsigned l2_skips[detail::kPanelGroup], ip_skips[detail::kPanelGroup],
                    cos_skips[detail::kPanelGroup];
                detail::panel_skips(packed.data(), x.data(), nv, dim, q_sq, x_sq.data(), l2_limits,
                                    l2.slope(), l2_skips);
                detail::panel_skips_ip(packed.data(), x.data(), nv, dim, slopes, x_bounds.data(),
                                       ip_limits, ip_skips);
                detail::panel_skips_cosine(unit.data(), x.data(), nv, dim, x_scales.data(),
                                           x_norms.data(), q_norms, cos_limits, cos_skips);
                for (std::size_t j = 0; j < nv; ++j) {
                    const float* xj = x.data() + j * dim;
                    for (std::size_t i = 0; i < kRows; ++i) {
                        std::vector<float> q(dim), u(dim);
                        for (std::size_t t = 0; t < dim; ++t) {
                            q[t] = packed[t * kRows + i];
                            u[t] = unit[t * kRows + i];
                        }
                        const bool want[] = {
                            l2.skips(q_sq[i], x_sq[j], fused_dot(xj, q.data(), dim), l2_limits[i]),
                            ip.skips(slopes[i], x_bounds[j], fused_dot(xj, q.data(), dim),
                                     ip_limits[i]),
                            cosine.skips(fused_dot(xj, u.data(), dim), x_scales[j], x_norms[j],
                                         q_norms[i], cos_limits[i])};
                        const unsigned got[] = {l2_skips[j], ip_skips[j], cos_skips[j]};
                        for (std::size_t m = 0; m < 3; ++m) {
                            EXPECT_EQ(((got[m] >> i) & 1u) != 0, want[m])
                                << metric_name(kMetrics[m]) << " dim " << dim << " row " << i
                                << " vector " << j;
                            (want[m] ? skipped : kept) += 1;
                        }
                    }
                }
            }
        }
        // Both outcomes are well represented.
        EXPECT_GT(skipped, 500u);
        EXPECT_GT(kept, 500u);
    }
}

// The pairs of the bound tests through the panel filters of every form: row j of a panel and
// stored vector j form a pair, whose threshold is the exact distance (just above it for squared
// L2, where ties may enter), and no such pair may be skipped.
TEST(PanelKernels, NeverSkipAPairTheScanWouldAdmit) {
    constexpr std::size_t kRows = detail::kPanelRows, kGroup = detail::kPanelGroup;
    const float scales[] = {0x1p-41f, 0x1p-39f, 1e-6f, 1.0f, 1e6f, 0x1p39f, 0x1p41f, 0x1p61f};
    for (const auto form : panel_forms()) {
        ScopedPanelForm use(form);
        std::mt19937 engine(83);
        std::size_t checked = 0;
        for (std::size_t dim : {1, 7, 33, 128, 1000}) {
            const detail::L2SkipTest l2(dim);
            const detail::InnerProductSkipTest ip(dim);
            const detail::CosineSkipTest cosine(dim);
            const auto pairs = misleading_pairs(dim, scales, engine);
            for (std::size_t first = 0; first < pairs.size(); first += kGroup) {
                const std::size_t nv = std::min(kGroup, pairs.size() - first);
                // Missing rows are zeros with NaN thresholds, which never skip.
                std::vector<float> packed(kRows * dim), unit(kRows * dim), x(nv * dim);
                float q_sq[kRows] = {}, q_norms[kRows] = {}, slopes[kRows] = {};
                float l2_limits[kRows], ip_limits[kRows], cos_limits[kRows];
                std::fill_n(l2_limits, kRows, kNaN);
                std::fill_n(ip_limits, kRows, kNaN);
                std::fill_n(cos_limits, kRows, kNaN);
                std::vector<float> x_sq(nv), x_norms(nv), x_bounds(nv), x_scales(nv);
                for (std::size_t j = 0; j < nv; ++j) {
                    const auto& [q, xj] = pairs[first + j];
                    std::copy(xj.begin(), xj.end(), x.begin() + j * dim);
                    q_sq[j] = detail::squared_norm(q.data(), dim);
                    q_norms[j] = norm_avx2(q.data(), dim);
                    slopes[j] = ip.slope(ip.norm_bound(q_sq[j]));
                    for (std::size_t t = 0; t < dim; ++t) {
                        packed[t * kRows + j] = q[t];
                        unit[t * kRows + j] = q[t] * (1.0f / q_norms[j]);
                    }
                    x_sq[j] = detail::squared_norm(xj.data(), dim);
                    x_norms[j] = norm_avx2(xj.data(), dim);
                    x_bounds[j] = ip.norm_bound(x_sq[j]);
                    x_scales[j] = detail::CosineSkipTest::scale(x_norms[j]);
                    l2_limits[j] =
                        l2.limit(std::nextafter(l2_distance_avx2(xj.data(), q.data(), dim), kInf));
                    ip_limits[j] = ip.limit(-inner_product_avx2(xj.data(), q.data(), dim));
                    cos_limits[j] =
                        cosine.limit(cosine_distance_avx2(xj.data(), q.data(), dim), q_norms[j]);
                }
                unsigned l2_skips[kGroup], ip_skips[kGroup], cos_skips[kGroup];
                detail::panel_skips(packed.data(), x.data(), nv, dim, q_sq, x_sq.data(), l2_limits,
                                    l2.slope(), l2_skips);
                detail::panel_skips_ip(packed.data(), x.data(), nv, dim, slopes, x_bounds.data(),
                                       ip_limits, ip_skips);
                detail::panel_skips_cosine(unit.data(), x.data(), nv, dim, x_scales.data(),
                                           x_norms.data(), q_norms, cos_limits, cos_skips);
                for (std::size_t j = 0; j < nv; ++j) {
                    ++checked;
                    const unsigned bit = 1u << j;
                    ASSERT_EQ(l2_skips[j] & bit, 0u) << form_name(form) << " dim " << dim;
                    ASSERT_EQ(ip_skips[j] & bit, 0u) << form_name(form) << " dim " << dim;
                    ASSERT_EQ(cos_skips[j] & bit, 0u) << form_name(form) << " dim " << dim;
                }
            }
        }
        EXPECT_GT(checked, 200u);
    }
}

}  // namespace
}  // namespace corvane
