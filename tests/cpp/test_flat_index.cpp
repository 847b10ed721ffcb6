// The exact index through the Index interface, and the interface's default batch operations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvane/flat/flat_index.h"
#include "corvane/kernels/distance.h"
#include "helpers.h"

namespace corvane {
namespace {

using corvane::testing::random_floats;
using corvane::testing::random_integers;
using corvane::testing::ScopedThreads;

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
