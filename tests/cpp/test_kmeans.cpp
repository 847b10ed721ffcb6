// k-means: the random draw, the seeding, the fixed small cases, assignment and cluster repair.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvane/common/parallel.h"
#include "corvane/kernels/distance.h"
#include "corvane/kernels/kernels.h"
#include "corvane/quantization/kmeans.h"
#include "helpers.h"

namespace corvane {
namespace {

using corvane::testing::random_floats;
using corvane::testing::random_integers;
using corvane::testing::ScopedThreads;
using detail::assign_nearest;
using detail::kmeans;
using detail::nearest_centroid;
using detail::reseed_empty_clusters;

constexpr std::uint64_t kTwo32 = std::uint64_t{1} << 32;
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// ---------------------------------------------------------------------------------------------
// uniform_int

// The draw written out from its definition, one case at a time, to hold the library to it.
std::uint64_t reference_draw(std::mt19937& e, std::uint64_t a, std::uint64_t b) {
    const std::uint64_t range = b - a;
    if (range == kTwo32 - 1) return a + e();
    if (range > kTwo32 - 1) {
        for (;;) {
            const std::uint64_t h = reference_draw(e, 0, range / kTwo32);
            const std::uint64_t u = e();
            const std::uint64_t v = h * kTwo32 + u;
            if (v >= h * kTwo32 && v <= range) return a + v;
        }
    }
    const std::uint64_t s = range + 1;
    const std::uint64_t threshold = (kTwo32 - s) % s;  // only consulted when low < s
    for (;;) {
        const std::uint64_t p = std::uint64_t{e()} * s;
        const std::uint64_t low = p % kTwo32;
        if (low >= s || low >= threshold) return a + p / kTwo32;
    }
}

TEST(UniformInt, EmptyRangeConsumesOneOutput) {
    std::mt19937 engine(7), expected(7);
    EXPECT_EQ(detail::uniform_int(engine, 41, 41), 41u);
    expected.discard(1);
    EXPECT_EQ(engine, expected);
}

TEST(UniformInt, KnownDrawFromDefaultSeed) {
    // The first output of the default-seeded engine is 3499211612; 3499211612 * 10 / 2^32 = 8.147.
    std::mt19937 engine;
    EXPECT_EQ(detail::uniform_int(engine, 0, 9), 8u);
    std::mt19937 shifted;
    EXPECT_EQ(detail::uniform_int(shifted, 100, 109), 108u);
}

TEST(UniformInt, FullWordRangeIsOneOutput) {
    std::mt19937 engine(3), expected(3);
    EXPECT_EQ(detail::uniform_int(engine, 5, 5 + kTwo32 - 1), 5 + std::uint64_t{expected()});
    EXPECT_EQ(engine, expected);
}

TEST(UniformInt, MatchesDefinitionAndConsumesTheSameOutputs) {
    // Ranges chosen to reach every branch: tiny, rejection-heavy (s = 2^31 + 1 rejects almost half
    // the time), the largest single-word range, and ranges wider than one output.
    const std::pair<std::uint64_t, std::uint64_t> ranges[] = {
        {0, 1},
        {3, 5},
        {0, 99999},
        {10, 10 + (kTwo32 >> 1)},
        {0, kTwo32 - 2},
        {0, kTwo32},
        {7, 7 + 2 * kTwo32 - 1},
        {0, (kTwo32 << 8) + 12345},
    };
    for (const auto& [a, b] : ranges) {
        std::mt19937 engine(2024), reference(2024);
        for (int i = 0; i < 2000; ++i) {
            const std::uint64_t v = detail::uniform_int(engine, a, b);
            ASSERT_EQ(v, reference_draw(reference, a, b)) << a << ".." << b << " draw " << i;
            ASSERT_GE(v, a);
            ASSERT_LE(v, b);
        }
        EXPECT_EQ(engine, reference) << a << ".." << b;
    }
}

TEST(UniformInt, RejectionConsumesExtraOutputs) {
    // With s = 2^31 + 1 about half the first outputs are rejected, so 200 draws take more outputs.
    std::mt19937 engine(99), counted(99);
    for (int i = 0; i < 200; ++i) detail::uniform_int(engine, 0, kTwo32 >> 1);
    counted.discard(200);
    EXPECT_NE(engine, counted);
}

// ---------------------------------------------------------------------------------------------
// index_of_min

std::size_t reference_index_of_min(const std::vector<float>& v) {
    float best = kInf;
    std::size_t index = 0;
    for (std::size_t i = 0; i < v.size(); ++i)
        if (v[i] < best) best = v[i], index = i;
    return index;
}

TEST(IndexOfMin, MatchesOrderedScanForEveryTail) {
    for (std::size_t n : {0, 1, 2, 7, 8, 9, 15, 16, 17, 31, 33, 97, 256}) {
        for (std::uint32_t seed = 0; seed < 20; ++seed) {
            // Few distinct values, so that ties across lanes and blocks are common.
            auto v = random_integers(n, seed);
            std::mt19937 e(seed);
            for (auto& x : v) {
                if (e() % 11 == 0) x = kNaN;
                if (e() % 13 == 0) x = kInf;
            }
            EXPECT_EQ(detail::index_of_min(v.data(), n), reference_index_of_min(v))
                << "n=" << n << " seed=" << seed;
        }
    }
}

// The assignment takes the index of the smallest score straight from the dot products and norms:
// the same index as writing the scores out first, ties, NaN and infinities included.
TEST(IndexOfMin, OfScoresIsTheIndexOfTheWrittenScores) {
    for (std::size_t n : {0, 1, 2, 7, 8, 9, 15, 16, 17, 31, 33, 97, 256}) {
        for (std::uint32_t seed = 0; seed < 20; ++seed) {
            auto dots = random_integers(n, seed);
            auto norms = random_integers(n, seed + 100);
            std::mt19937 e(seed);
            for (std::size_t j = 0; j < n; ++j) {
                if (e() % 11 == 0) dots[j] = kNaN;
                if (e() % 13 == 0) norms[j] = kInf;
                if (e() % 17 == 0) dots[j] = -kInf;
            }
            std::vector<float> scores(n);
            for (std::size_t j = 0; j < n; ++j) scores[j] = std::fma(-2.0f, dots[j], norms[j]);
            EXPECT_EQ(detail::index_of_min_score(dots.data(), norms.data(), n),
                      detail::index_of_min(scores.data(), n))
                << "n=" << n << " seed=" << seed;
        }
    }
}

TEST(IndexOfMin, NothingBelowInfinityGivesZero) {
    const std::vector<float> v = {kNaN, kInf, kNaN, kInf, kInf, kNaN, kNaN, kInf, kNaN, kInf};
    EXPECT_EQ(detail::index_of_min(v.data(), v.size()), 0u);
    EXPECT_EQ(detail::index_of_min(v.data(), 0), 0u);
}

// ---------------------------------------------------------------------------------------------
// kmeans

// Centroid j of the initial sample is point order[j] after a partial Fisher-Yates shuffle.
std::vector<std::size_t> initial_sample(std::uint32_t seed, std::size_t n, std::size_t k) {
    std::mt19937 engine(seed);
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    for (std::size_t j = 0; j < k; ++j)
        std::swap(order[j], order[detail::uniform_int(engine, j, n - 1)]);
    order.resize(k);
    return order;
}

TEST(KMeans, RejectsFewerPointsThanClusters) {
    const auto data = random_floats(5 * 3, 1);
    try {
        kmeans(data.data(), 5, 3, 3, 8, 10, 1u);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "kmeans: need at least k points");
    }
    EXPECT_THROW(kmeans(data.data(), 5, 3, 3, 0, 10, 1u), std::invalid_argument);
}

// Training refuses any point holding NaN or an infinity and names the first; the floats between
// dim and stride are never read.
TEST(KMeans, NonFinitePointsAreRefusedNamingTheFirst) {
    struct Case {
        std::size_t row, coordinate;
        float value;
    };
    const std::size_t n = 40, stride = 6, dim = 4;
    for (const Case& c : {Case{0, 0, kNaN}, Case{17, 3, kInf}, Case{38, 2, -kInf}}) {
        auto data = random_floats(n * stride, 4);
        data[c.row * stride + c.coordinate] = c.value;
        data[39 * stride + 3] = kNaN;  // a later bad row is not the one named
        try {
            detail::require_finite_points(data.data(), n, stride, dim);
            ADD_FAILURE() << "row " << c.row << " accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()),
                      "training data holds NaN or infinity in row " + std::to_string(c.row));
        }
    }
    auto data = random_floats(n * stride, 4);
    for (std::size_t i = 0; i < n; ++i) data[i * stride + dim] = kNaN;  // past dim: not a point's
    data[5 * stride + 1] = std::numeric_limits<float>::max();
    data[6 * stride + 2] = std::numeric_limits<float>::denorm_min();
    EXPECT_NO_THROW(detail::require_finite_points(data.data(), n, stride, dim));
    EXPECT_NO_THROW(detail::require_finite_points(data.data(), 0, stride, dim));
}

TEST(KMeans, ZeroIterationsReturnsTheSeededSample) {
    const std::size_t n = 300, dim = 5, k = 17;
    const auto data = random_floats(n * dim, 4);
    const auto result = kmeans(data.data(), n, dim, dim, k, 0, 31337u);
    const auto order = initial_sample(31337u, n, k);
    std::vector<float> expected(k * dim);
    for (std::size_t j = 0; j < k; ++j)
        std::copy_n(data.data() + order[j] * dim, dim, expected.data() + j * dim);
    EXPECT_EQ(result.centroids, expected);
    std::vector<std::uint32_t> labels(n);
    assign_nearest(data.data(), n, dim, expected.data(), k, dim, labels.data());
    EXPECT_EQ(result.labels, labels);
}

TEST(KMeans, AsManyPointsAsClustersKeepsOnePointEach) {
    // Points far apart on a line: each cluster keeps its own point through every iteration.
    const std::size_t k = 12, dim = 2;
    std::vector<float> data(k * dim);
    for (std::size_t i = 0; i < k; ++i) data[i * dim] = 100.0f * float(i), data[i * dim + 1] = 1;
    const auto result = kmeans(data.data(), k, dim, dim, k, 5, 8u);
    const auto order = initial_sample(8u, k, k);
    std::vector<std::uint32_t> sorted = result.labels;
    std::sort(sorted.begin(), sorted.end());
    for (std::uint32_t j = 0; j < k; ++j) {
        EXPECT_EQ(sorted[j], j);
        EXPECT_EQ(result.labels[order[j]], j);
        EXPECT_TRUE(std::equal(data.begin() + order[j] * dim, data.begin() + (order[j] + 1) * dim,
                               result.centroids.begin() + j * dim));
    }
}

TEST(KMeans, OneClusterIsTheMeanSummedInPointOrder) {
    const std::size_t n = 1500, dim = 7;
    const auto data = random_floats(n * dim, 12, -3.0f, 5.0f);
    const auto result = kmeans(data.data(), n, dim, dim, 1, 3, 1u);
    std::vector<float> mean(dim, 0.0f);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t t = 0; t < dim; ++t) mean[t] += data[i * dim + t];
    for (auto& x : mean) x /= static_cast<float>(n);
    EXPECT_EQ(result.centroids, mean);
    EXPECT_EQ(result.labels, std::vector<std::uint32_t>(n, 0));
}

TEST(KMeans, EqualPointsAreSplitByOnePartIn1024) {
    const std::vector<float> data = {1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3};
    const auto result = kmeans(data.data(), 4, 3, 3, 2, 1, 5u);
    const std::vector<float> expected = {
        1 * 0.9990234375f, 2 * 0.9990234375f, 3 * 0.9990234375f,
        1 * 1.0009765625f, 2 * 1.0009765625f, 3 * 1.0009765625f,
    };
    EXPECT_EQ(result.centroids, expected);
    EXPECT_EQ(result.labels, (std::vector<std::uint32_t>{0, 0, 0, 0}));
}

TEST(KMeans, ZeroPointsGiveZeroCentroids) {
    const std::vector<float> data(20 * 4, 0.0f);
    const auto result = kmeans(data.data(), 20, 4, 4, 5, 3, 2u);
    EXPECT_EQ(result.centroids, std::vector<float>(5 * 4, 0.0f));
    EXPECT_EQ(result.labels, std::vector<std::uint32_t>(20, 0));
}

TEST(KMeans, SeededRunsRepeatAndSeedsMatter) {
    const std::size_t n = 2100, dim = 6, k = 20;
    const auto data = random_floats(n * dim, 77);
    const auto a = kmeans(data.data(), n, dim, dim, k, 8, 123u);
    const auto b = kmeans(data.data(), n, dim, dim, k, 8, 123u);
    const auto c = kmeans(data.data(), n, dim, dim, k, 8, 124u);
    EXPECT_EQ(a.centroids, b.centroids);
    EXPECT_EQ(a.labels, b.labels);
    EXPECT_NE(a.centroids, c.centroids);
}

// ---------------------------------------------------------------------------------------------
// unit_vector and spherical k-means

// Each coordinate divided by the AVX2 norm, for every tail length; a vector scaled by a power of
// two has the same unit vector bit for bit; a norm below 1e-10 gives zeros; NaN spreads.
TEST(UnitVector, DividesByTheNormAndZeroesWhatCountsAsZero) {
    for (std::size_t n :
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 31, 33, 97}) {
        const auto x = random_floats(n, static_cast<std::uint32_t>(n + 1), -3.0f, 3.0f);
        std::vector<float> got(n, 5.0f), scaled(n), tiny(n), inplace = x;
        detail::unit_vector(x.data(), n, got.data());
        const float norm = norm_avx2(x.data(), n);
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(got[i], x[i] / norm) << n << " " << i;
        if (n != 0) {
            EXPECT_NEAR(norm_avx2(got.data(), n), 1.0f, 1e-6f) << n;
        }

        detail::unit_vector(inplace.data(), n, inplace.data());
        EXPECT_EQ(inplace, got) << n;
        for (std::size_t i = 0; i < n; ++i) scaled[i] = x[i] * 1024.0f;
        detail::unit_vector(scaled.data(), n, scaled.data());
        EXPECT_EQ(scaled, got) << n;

        for (std::size_t i = 0; i < n; ++i) tiny[i] = x[i] * 1e-12f;  // norm below 1e-10
        detail::unit_vector(tiny.data(), n, tiny.data());
        EXPECT_EQ(tiny, std::vector<float>(n, 0.0f)) << n;

        if (n != 0) {
            std::vector<float> nan = x;
            nan[n / 2] = kNaN;
            detail::unit_vector(nan.data(), n, nan.data());
            for (float v : nan) EXPECT_TRUE(std::isnan(v)) << n;
        }
    }
}

std::vector<float> unit_rows(std::size_t n, std::size_t dim, std::uint32_t seed) {
    auto rows = random_floats(n * dim, seed);
    for (std::size_t i = 0; i < n; ++i)
        detail::unit_vector(rows.data() + i * dim, dim, rows.data() + i * dim);
    return rows;
}

// Spherical k-means starts from the same sample and assigns as plain k-means does; its centroids
// are the means scaled to unit length, so after one iteration every centroid is exactly the unit
// vector of plain k-means' centroid.
TEST(KMeans, UnitMeanCentroidsAreTheMeansScaledToUnitLength) {
    const std::size_t n = 2000, dim = 6, k = 25;
    const auto data = unit_rows(n, dim, 31);
    const auto plain = kmeans(data.data(), n, dim, dim, k, 1, 4u);
    const auto spherical = kmeans(data.data(), n, dim, dim, k, 1, 4u, detail::Centroids::UnitMean);
    for (std::size_t c = 0; c < k; ++c) {
        std::vector<float> want(dim);
        detail::unit_vector(plain.centroids.data() + c * dim, dim, want.data());
        const std::vector<float> got(spherical.centroids.begin() + c * dim,
                                     spherical.centroids.begin() + (c + 1) * dim);
        EXPECT_EQ(got, want) << "centroid " << c;
    }
    // More iterations keep every centroid on the unit sphere, and the labels belong to them.
    const auto longer = kmeans(data.data(), n, dim, dim, k, 7, 4u, detail::Centroids::UnitMean);
    for (std::size_t c = 0; c < k; ++c)
        EXPECT_NEAR(norm_avx2(longer.centroids.data() + c * dim, dim), 1.0f, 1e-6f) << c;
    std::vector<std::uint32_t> labels(n);
    assign_nearest(data.data(), n, dim, longer.centroids.data(), k, dim, labels.data());
    EXPECT_EQ(longer.labels, labels);
}

// A repair by splitting scales a centroid off the unit sphere: spherical k-means scales it back,
// and a cluster of zero points keeps a zero centroid.
TEST(KMeans, UnitMeanRepairsStayOnTheSphereAndZeroStaysZero) {
    const std::vector<float> equal = {0.6f, 0.8f, 0.0f, 0.6f, 0.8f, 0.0f, 0.6f, 0.8f, 0.0f};
    const auto split = kmeans(equal.data(), 3, 3, 3, 2, 2, 5u, detail::Centroids::UnitMean);
    for (std::size_t c = 0; c < 2; ++c)
        EXPECT_NEAR(norm_avx2(split.centroids.data() + c * 3, 3), 1.0f, 1e-6f) << c;
    const auto plain = kmeans(equal.data(), 3, 3, 3, 2, 2, 5u);
    EXPECT_GT(std::fabs(norm_avx2(plain.centroids.data() + 3, 3) - 1.0f), 1e-4f);

    const std::vector<float> zeros(20 * 4, 0.0f);
    const auto zero = kmeans(zeros.data(), 20, 4, 4, 5, 3, 2u, detail::Centroids::UnitMean);
    EXPECT_EQ(zero.centroids, std::vector<float>(5 * 4, 0.0f));
}

// Zero points have no direction: drawn as initial centroids, their clusters (of zero points
// only, the unit points lying close together) are repaired from unit points, and no repair copies
// them, so every spherical centroid is a unit vector.
TEST(KMeans, ZeroPointsNeverBecomeUnitMeanCentroids) {
    const std::size_t units = 12, zeros = 40, n = units + zeros, dim = 5, k = 6;
    auto data = random_floats(units * dim, 71, -0.1f, 0.1f);
    for (std::size_t i = 0; i < units; ++i) {
        data[i * dim] = 1.0f;
        detail::unit_vector(data.data() + i * dim, dim, data.data() + i * dim);
    }
    data.resize(n * dim, 0.0f);
    std::size_t plain_zero = 0;
    for (std::uint32_t seed = 0; seed < 20; ++seed) {
        for (const std::size_t iters : {1, 4}) {
            const auto result =
                kmeans(data.data(), n, dim, dim, k, iters, seed, detail::Centroids::UnitMean);
            for (std::size_t c = 0; c < k; ++c)
                EXPECT_NEAR(norm_avx2(result.centroids.data() + c * dim, dim), 1.0f, 1e-6f)
                    << "seed " << seed << " iterations " << iters << " centroid " << c;
            const auto plain = kmeans(data.data(), n, dim, dim, k, iters, seed);
            for (std::size_t c = 0; c < k; ++c)
                plain_zero += norm_avx2(plain.centroids.data() + c * dim, dim) == 0.0f;
        }
    }
    EXPECT_GT(plain_zero, 0u);  // zero centroids are drawn, and plain k-means keeps them
}

TEST(Reseed, UnitMeanPassesOverZeroPoints) {
    // Point 1 is zero and farthest from its centroid; under UnitMean point 2 reseeds instead.
    const std::vector<float> data = {1, 0, 0, 0, 0.6f, 0.8f};
    std::vector<float> centroids = {1, 0, 9, 9, 5, 5};
    const std::vector<std::uint32_t> labels = {0, 1, 0};
    std::vector<std::size_t> counts = {2, 1, 0};
    auto plain = centroids;
    auto plain_counts = counts;
    reseed_empty_clusters(data.data(), 3, 2, 2, plain.data(), 3, labels, plain_counts);
    EXPECT_EQ(plain[4], 0.0f);
    EXPECT_EQ(plain[5], 0.0f);
    reseed_empty_clusters(data.data(), 3, 2, 2, centroids.data(), 3, labels, counts,
                          detail::Centroids::UnitMean);
    EXPECT_EQ(centroids[4], 0.6f);
    EXPECT_EQ(centroids[5], 0.8f);
}

TEST(KMeans, StridedSlicesMatchACompactCopy) {
    // Points given as columns 3..6 of rows of 10 floats cluster exactly like the copied slices.
    const std::size_t n = 1300, stride = 10, offset = 3, dim = 4, k = 9;
    const auto rows = random_floats(n * stride, 5);
    std::vector<float> compact(n * dim);
    for (std::size_t i = 0; i < n; ++i)
        std::copy_n(rows.data() + i * stride + offset, dim, compact.data() + i * dim);
    const auto strided = kmeans(rows.data() + offset, n, stride, dim, k, 6, 9u);
    const auto packed = kmeans(compact.data(), n, dim, dim, k, 6, 9u);
    EXPECT_EQ(strided.centroids, packed.centroids);
    EXPECT_EQ(strided.labels, packed.labels);
}

TEST(KMeans, LabelsBelongToTheReturnedCentroids) {
    const std::size_t n = 3000, dim = 3, k = 40;
    const auto data = random_floats(n * dim, 6);
    const auto result = kmeans(data.data(), n, dim, dim, k, 4, std::nullopt);
    std::vector<std::uint32_t> labels(n);
    assign_nearest(data.data(), n, dim, result.centroids.data(), k, dim, labels.data());
    EXPECT_EQ(result.labels, labels);
}

// ---------------------------------------------------------------------------------------------
// assign_nearest and nearest_centroid

TEST(AssignNearest, MatchesDirectScanOnIntegerData) {
    // Integer coordinates make dot products, norms and distances exact, so ranking by the BLAS
    // score and by the direct distance must agree exactly, ties included. The point counts cross
    // the 1024-row blocks; the centroid counts reach every tail of the vectorised scan.
    for (std::size_t n : {1, 1023, 1024, 2500}) {
        for (std::size_t k : {1, 7, 8, 13, 64}) {
            const std::size_t dim = 5, stride = 6;
            const auto data = random_integers(n * stride, std::uint32_t(n + k));
            const auto centroids = random_integers(k * dim, std::uint32_t(3 * k));
            std::vector<std::uint32_t> labels(n, 9999);
            assign_nearest(data.data(), n, stride, centroids.data(), k, dim, labels.data());
            for (std::size_t i = 0; i < n; ++i)
                ASSERT_EQ(labels[i],
                          nearest_centroid(data.data() + i * stride, centroids.data(), k, dim))
                    << "n=" << n << " k=" << k << " point " << i;
        }
    }
}

TEST(AssignNearest, LargestCentroidCount) {
    // 65535 centroids of three small integers repeat each value about 13 times, so every point
    // ties across far-apart indices; the scratch block is then 1024 x 65535 scores.
    const std::size_t n = 1030, k = 65535, dim = 3;
    const auto data = random_integers(n * dim, 1);
    const auto centroids = random_integers(k * dim, 2);
    std::vector<std::uint32_t> labels(n);
    assign_nearest(data.data(), n, dim, centroids.data(), k, dim, labels.data());
    for (std::size_t i = 0; i < n; i += 41)
        ASSERT_EQ(labels[i], nearest_centroid(data.data() + i * dim, centroids.data(), k, dim))
            << "point " << i;
}

TEST(AssignNearest, EqualCentroidsGoToTheLowestIndex) {
    const std::vector<float> centroids = {5, 5, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    const std::vector<float> data = {1, 1, 2, 0, 5, 5};
    std::vector<std::uint32_t> labels(3);
    assign_nearest(data.data(), 3, 2, centroids.data(), 9, 2, labels.data());
    EXPECT_EQ(labels, (std::vector<std::uint32_t>{1, 1, 0}));
    EXPECT_EQ(nearest_centroid(data.data(), centroids.data(), 9, 2), 1u);
}

TEST(AssignNearest, DegenerateSizes) {
    const std::vector<float> data = {1, 2, 3, 4};
    std::vector<std::uint32_t> labels = {7, 7};
    assign_nearest(data.data(), 0, 2, data.data(), 2, 2, labels.data());
    EXPECT_EQ(labels, (std::vector<std::uint32_t>{7, 7}));  // no point, nothing written
    assign_nearest(data.data(), 2, 2, data.data() + 2, 1, 2, labels.data());
    EXPECT_EQ(labels, (std::vector<std::uint32_t>{0, 0}));  // one centroid
    labels = {7, 7};
    assign_nearest(data.data(), 2, 2, data.data(), 2, 0, labels.data());
    EXPECT_EQ(labels, (std::vector<std::uint32_t>{0, 0}));  // no coordinate: all scores equal
}

TEST(AssignNearest, ManyCentroidsAndConcurrentCallsAgree) {
    // Several threads assign at once, each with products large enough for the BLAS to split them
    // over its own threads; every answer must equal the one computed alone. Integer data keeps
    // the check against the direct scan exact.
    const std::size_t n = 2048 + 77, dim = 16, k = 1100, jobs = 8;
    std::vector<std::vector<float>> data(jobs), centroids(jobs);
    std::vector<std::vector<std::uint32_t>> alone(jobs, std::vector<std::uint32_t>(n));
    for (std::size_t j = 0; j < jobs; ++j) {
        data[j] = random_integers(n * dim, std::uint32_t(100 + j));
        centroids[j] = random_integers(k * dim, std::uint32_t(200 + j));
        assign_nearest(data[j].data(), n, dim, centroids[j].data(), k, dim, alone[j].data());
    }
    for (std::size_t i = 0; i < n; i += 97)
        EXPECT_EQ(alone[0][i], nearest_centroid(&data[0][i * dim], centroids[0].data(), k, dim));
    ScopedThreads scope(jobs);
    for (int round = 0; round < 3; ++round) {
        std::vector<std::vector<std::uint32_t>> together(jobs, std::vector<std::uint32_t>(n));
        detail::parallel_for(jobs, [&](std::size_t j) {
            assign_nearest(data[j].data(), n, dim, centroids[j].data(), k, dim, together[j].data());
        });
        EXPECT_EQ(together, alone) << "round " << round;
    }
}

TEST(NearestCentroid, NoFiniteDistanceGivesZero) {
    const std::vector<float> x = {1, 2};
    const std::vector<float> centroids = {kNaN, 0, kInf, 0, kNaN, kNaN};
    EXPECT_EQ(nearest_centroid(x.data(), centroids.data(), 3, 2), 0u);
    EXPECT_EQ(nearest_centroid(x.data(), centroids.data(), 0, 2), 0u);
    const std::vector<float> later = {kNaN, 0, 3, 3, 1, 2, 1, 2};
    EXPECT_EQ(nearest_centroid(x.data(), later.data(), 4, 2), 2u);
}

// ---------------------------------------------------------------------------------------------
// reseed_empty_clusters

struct ReseedCase {
    std::vector<float> data;  // points of one coordinate
    std::vector<std::uint32_t> labels;
    std::vector<float> centroids;
    std::vector<std::size_t> counts;
};

void reseed(ReseedCase& c) {
    reseed_empty_clusters(c.data.data(), c.data.size(), 1, 1, c.centroids.data(),
                          c.centroids.size(), c.labels, c.counts);
}

TEST(Reseed, NoEmptyClusterChangesNothing) {
    ReseedCase c{{1, 2, 3}, {0, 1, 1}, {1, 2.5f}, {1, 2}};
    const ReseedCase before = c;
    reseed(c);
    EXPECT_EQ(c.centroids, before.centroids);
    EXPECT_EQ(c.counts, before.counts);
}

TEST(Reseed, FarthestPointsFillEmptyClustersInAscendingOrder) {
    // Distances from the own centroid (0): 1, 9, 4, 9, 6.25. The three empty clusters take the
    // three farthest points, the lowest empty id the nearest of them; point 2 is pushed out by
    // point 4.
    ReseedCase c{{1, 3, -2, -3, 2.5f}, {0, 0, 0, 0, 0}, {0, 0, 0, 0}, {5, 0, 0, 0}};
    reseed(c);
    EXPECT_EQ(c.centroids, (std::vector<float>{0, 2.5f, 3, -3}));
    // Filling from points leaves the counts alone.
    EXPECT_EQ(c.counts, (std::vector<std::size_t>{5, 0, 0, 0}));
}

TEST(Reseed, OneEmptyClusterTakesTheFirstOfEqualFarthestPoints) {
    // Points 1 to 4 are all at distance 9 from their own centroid; point 1 was met first.
    ReseedCase c{{1, -3, 3, 13, 7}, {0, 0, 0, 1, 1}, {0, 10, 0}, {3, 2, 0}};
    reseed(c);
    EXPECT_EQ(c.centroids, (std::vector<float>{0, 10, -3}));
}

TEST(Reseed, PointsOnTheirCentroidSplitTheLargestCluster) {
    // No point is 1e-6 away from its centroid, so both empty clusters are made by splitting the
    // largest cluster, the lowest id among equal counts: cluster 1 (5 points), then cluster 1
    // again, which then ties with cluster 3 at 3 points.
    ReseedCase c{{2, 2, 2, 2, 2, 8, 8, 8}, {1, 1, 1, 1, 1, 3, 3, 3}, {0, 2, 0, 8}, {0, 5, 0, 3}};
    reseed(c);
    const float up = 1.0009765625f, down = 0.9990234375f, kept = 2 * down;
    EXPECT_EQ(c.centroids, (std::vector<float>{2 * up, kept * down, kept * up, 8}));
    EXPECT_EQ(c.counts, (std::vector<std::size_t>{2, 2, 1, 3}));
}

TEST(Reseed, TooFewEligiblePointsThenSplit) {
    // Only point 2 is eligible (distance 0.25 >= 1e-6; 1e-7 is below the limit): it fills the
    // first empty cluster, and the second is a split of cluster 0.
    const float tiny = std::sqrt(1e-7f);
    ReseedCase c{{4, 4 + tiny, 4.5f}, {0, 0, 0}, {4, 0, 0}, {3, 0, 0}};
    reseed(c);
    EXPECT_EQ(c.centroids, (std::vector<float>{4 * 0.9990234375f, 4.5f, 4 * 1.0009765625f}));
    EXPECT_EQ(c.counts, (std::vector<std::size_t>{2, 0, 1}));
}

}  // namespace
}  // namespace corvane
