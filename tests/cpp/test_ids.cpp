// Tests of caller ids, removal, look-up and filtered search on every index kind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <numeric>
#include <random>
#include <stdexcept>
#include <vector>

#include "corvane/flat/flat_index.h"
#include "corvane/io/persistence.h"
#include "corvane/ivf/ivf_index.h"
#include "corvane/kernels/kernels.h"
#include "corvane/refine/refine_index.h"
#include "helpers.h"

namespace corvane {
namespace {

using testing::expect_same_neighbors;
using testing::random_integers;

// Vectors lie back to back in one flat array: row i is the kDim floats starting at i * kDim. The
// row slices, query spans and expected reconstructions below all rest on this layout.
constexpr std::size_t kDim = 8;

/// Distinct ids in no particular order, far from positions.
std::vector<std::int64_t> shuffled_ids(std::size_t n, std::uint32_t seed) {
    std::vector<std::int64_t> ids(n);
    // Ids run 1000, 1007, 1014 and so on, so they are distinct and non-negative, and small
    // literals such as the 3 and 5 used below are never held by an index filled from here.
    for (std::size_t i = 0; i < n; ++i) ids[i] = static_cast<std::int64_t>(1000 + 7 * i);
    // Shuffling breaks the link between id order and row order, so a tie settled by position
    // instead of by id gives a different result.
    std::shuffle(ids.begin(), ids.end(), std::mt19937(seed));
    return ids;
}

/// The rows of data whose entry in keep is true, and their ids.
std::pair<std::vector<float>, std::vector<std::int64_t>> subset(
    const std::vector<float>& data, const std::vector<std::int64_t>& ids,
    const std::vector<bool>& keep) {
    std::vector<float> rows;
    std::vector<std::int64_t> kept;
    // Rows keep their original order, so the j-th block of kDim floats in rows belongs to kept[j].
    // keep must be at least as long as ids.
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (!keep[i]) continue;
        rows.insert(rows.end(), data.begin() + static_cast<std::ptrdiff_t>(i * kDim),
                    data.begin() + static_cast<std::ptrdiff_t>((i + 1) * kDim));
        kept.push_back(ids[i]);
    }
    return {rows, kept};
}

/// The index saved and loaded again.
LoadedObject round_trip(const Index& index) {
    std::vector<std::byte> bytes(saved_size(index));
    // EXPECT rather than ASSERT, because the fatal GoogleTest macros return without a value and
    // need a void function.
    EXPECT_TRUE(save(index, std::span<std::byte>(bytes)));
    return load(std::span<const std::byte>(bytes));
}

// Each row is drawn independently, so the number kept is only near n * share; 0.0 keeps none and
// 1.0 keeps all. The same seed gives the same choice again.
std::vector<bool> random_keep(std::size_t n, double share, std::uint32_t seed) {
    std::mt19937 engine(seed);
    std::bernoulli_distribution pick(share);
    std::vector<bool> keep(n);
    for (std::size_t i = 0; i < n; ++i) keep[i] = pick(engine);
    return keep;
}

// Small integer coordinates tie many distances, so the (distance, id) order decides; the shares
// reach the path that scores the allowed rows alone, the full scan and the batch's product.
TEST(Ids, FlatFilteredQueryIsTheQueryOnTheAllowedVectorsAlone) {
    constexpr std::size_t n = 3000, nq = 40;
    const auto data = random_integers(n * kDim, 1);
    const auto queries = random_integers(nq * kDim, 2);
    const auto ids = shuffled_ids(n, 3);
    FlatIndex index(kDim);
    index.add_with_ids(data, n, ids);
    // With 0.0 the second index is given no rows and both sides must agree on an empty result.
    // With 0.01 about 30 of the 3000 rows stay, fewer than the largest k of 200, so short results
    // are compared too.
    for (const double share : {0.0, 0.01, 0.3, 1.0}) {
        const auto keep = random_keep(n, share, 4);
        const auto [rows, allowed] = subset(data, ids, keep);
        FlatIndex only(kDim);
        only.add_with_ids(rows, allowed.size(), allowed);
        std::vector<std::int64_t> listed = allowed;
        // When nothing is allowed the list becomes {5}, which matches no vector but is not empty;
        // otherwise the first allowed id stands in it twice and must not be returned twice.
        listed.push_back(listed.empty() ? 5 : listed.front());  // repeats and ids not held
        const IdFilter filter(listed);
        for (const std::size_t k : {1, 10, 200}) {
            const auto batch = index.query_batch(queries, nq, k, filter);
            const auto want = only.query_batch(queries, nq, k);
            for (std::size_t q = 0; q < nq; ++q) {
                const std::span<const float> row(queries.data() + q * kDim, kDim);
                expect_same_neighbors(index.query(row, k, filter), only.query(row, k));
                expect_same_neighbors(batch[q], want[q]);
            }
        }
    }
}

// A mask of one byte per row becomes the row set of its nonzero bytes (any nonzero value, at
// every length around the 64-row words), as inserting its rows one by one would.
TEST(Ids, RowSetFromMaskHoldsTheRowsOfNonzeroBytes) {
    std::mt19937 rng(3);
    for (const std::size_t n : {0, 1, 31, 32, 63, 64, 65, 127, 128, 200, 1000}) {
        std::vector<std::uint8_t> mask(n);
        // About a third of the bytes are nonzero, spread over 1 to 255, so code that tests only
        // the lowest bit or compares with 1 would fail.
        for (auto& m : mask) m = rng() % 3 == 0 ? static_cast<std::uint8_t>(1 + rng() % 255) : 0;
        detail::RowSet expected(n);
        for (std::size_t r = 0; r < n; ++r)
            if (mask[r] != 0) expected.insert(r);
        const detail::RowSet got = detail::RowSet::from_mask(mask);
        EXPECT_EQ(got.count(), expected.count()) << n;
        // The visited rows are compared unsorted, so both sets must also walk their rows in the
        // same order.
        std::vector<std::size_t> rows;
        got.for_each([&](std::size_t r) { rows.push_back(r); });
        std::vector<std::size_t> want;
        expected.for_each([&](std::size_t r) { want.push_back(r); });
        EXPECT_EQ(rows, want) << n;
        // One bit per row, rounded up to whole 64-bit words: 64 rows need one word, 65 need two
        // and 0 need none. The two kernels must agree on the return value as well as on the words
        // written.
        std::vector<std::uint64_t> scalar((n + 63) / 64), avx2((n + 63) / 64);
        EXPECT_EQ(detail::nonzero_bits_scalar(mask.data(), n, scalar.data()),
                  detail::nonzero_bits_avx2(mask.data(), n, avx2.data()));
        EXPECT_EQ(scalar, avx2) << n;
    }
}

TEST(Ids, FlatMaskFilterIsByPosition) {
    constexpr std::size_t n = 200;
    const auto data = random_integers(n * kDim, 5);
    FlatIndex index(kDim);
    index.add_batch(data, n);
    std::vector<std::uint8_t> mask(n, 0);
    for (std::size_t i = 0; i < n; i += 3) mask[i] = 1;
    // k equals n, so every allowed row comes back: positions 0, 3, up to 198, which is 67, or (200
    // + 2) / 3. Without caller ids the id is the position, hence the check of id % 3.
    const auto got = index.query(std::span(data).first(kDim), n, IdFilter::from_mask(mask));
    ASSERT_EQ(got.size(), (n + 2) / 3);
    for (const Neighbor& nb : got) EXPECT_EQ(nb.id % 3, 0u);
    // The mask now has 199 bytes for 200 rows; a mask of the wrong length is refused rather than
    // padded.
    mask.pop_back();
    EXPECT_THROW(index.query(std::span(data).first(kDim), 5, IdFilter::from_mask(mask)),
                 std::invalid_argument);
}

/// An IVF index over data trained with a fixed seed, with or without PQ.
std::unique_ptr<IVFIndex> trained_ivf(const std::vector<float>& data, std::size_t n, bool pq,
                                      PQDistance mode) {
    auto index = std::make_unique<IVFIndex>(kDim, 100, 7);
    // PQ is chosen before training, and the index returned holds no vectors yet. Equal arguments
    // give equally trained indexes, which lets callers compare two of them exactly.
    if (pq) index->enable_pq(4, 16);
    index->set_pq_distance(mode);
    index->train(data, n, 5, 11);
    return index;
}

class IvfIds : public ::testing::TestWithParam<std::pair<bool, PQDistance>> {};

// With the same trained quantizer, removing or filtering out vectors gives exactly what an
// index that never held them gives.
TEST_P(IvfIds, RemovalAndFilterEqualAnIndexWithoutTheVectors) {
    const auto [pq, mode] = GetParam();
    constexpr std::size_t n = 4000, nq = 30;
    const auto data = random_integers(n * kDim, 6);
    const auto queries = random_integers(nq * kDim, 7);
    const auto ids = shuffled_ids(n, 8);
    auto index = trained_ivf(data, n, pq, mode);
    index->add_with_ids(data, n, ids);

    const auto keep = random_keep(n, 0.4, 9);
    const auto [rows, allowed] = subset(data, ids, keep);
    // Trained on all of data, not on the kept rows: a quantizer trained on the subset could
    // differ, and the approximate results would no longer match exactly.
    auto only = trained_ivf(data, n, pq, mode);
    only->add_with_ids(rows, allowed.size(), allowed);
    const IdFilter filter(allowed);
    const auto batch = index->query_batch(queries, nq, 10, filter);
    for (std::size_t q = 0; q < nq; ++q) {
        const std::span<const float> row(queries.data() + q * kDim, kDim);
        expect_same_neighbors(index->query(row, 10, filter), only->query(row, 10));
        expect_same_neighbors(batch[q], only->query(row, 10));
    }

    // Removal comes after the filter checks because those need the full index. From here on the
    // same results must come without a filter.
    std::vector<std::int64_t> removed;
    for (std::size_t i = 0; i < n; ++i)
        if (!keep[i]) removed.push_back(ids[i]);
    removed.push_back(3);  // not held: ignored
    EXPECT_EQ(index->remove_ids(removed), n - allowed.size());
    EXPECT_EQ(index->size(), allowed.size());
    EXPECT_FALSE(index->contains(removed.front()));
    EXPECT_TRUE(index->contains(allowed.front()));
    for (std::size_t q = 0; q < nq; ++q) {
        const std::span<const float> row(queries.data() + q * kDim, kDim);
        expect_same_neighbors(index->query(row, 10), only->query(row, 10));
    }
    // Saved and loaded, the ids and the removals stay.
    LoadedObject loaded = round_trip(*index);
    for (std::size_t q = 0; q < nq; ++q) {
        const std::span<const float> row(queries.data() + q * kDim, kDim);
        expect_same_neighbors(loaded.indexes.back()->query(row, 10), only->query(row, 10));
    }
    // Exact equality holds only without PQ, whose codes lose precision. The vectors must come back
    // in the order the ids were asked for.
    if (!pq) {
        EXPECT_EQ(index->reconstruct(std::span(allowed).first(3)),
                  std::vector<float>(rows.begin(), rows.begin() + 3 * kDim));
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, IvfIds,
                         ::testing::Values(std::pair{false, PQDistance::ADC},
                                           std::pair{true, PQDistance::ADC},
                                           std::pair{true, PQDistance::SDC}));

TEST(Ids, PositionsSurviveRemovalAndStayPositions) {
    constexpr std::size_t n = 50;
    const auto data = random_integers(n * kDim, 10);
    FlatIndex index(kDim);
    index.add_batch(data, n);
    // The repeated 7 counts once and 1000 is not held, so the first removal reports 3 and the
    // second, finding nothing left, reports 0.
    const std::vector<std::int64_t> gone = {0, 7, 7, 49, 1000};
    EXPECT_EQ(index.remove_ids(gone), 3u);
    EXPECT_EQ(index.remove_ids(gone), 0u);
    // The index holds 47 vectors here and the last position, 49, was removed, yet neither fact may
    // lead to an old position being reused.
    index.add(std::span(data).first(kDim));  // the next position is 50, whatever was removed
    EXPECT_TRUE(index.contains(50));
    EXPECT_FALSE(index.contains(7));
    const auto got = index.query(std::span(data).first(kDim), 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].id, 50u);  // the removed id 0 held the same vector
    // Row 8 sits just after a removed one, so this fails if ids are mapped to storage without
    // allowing for the gap.
    EXPECT_EQ(index.reconstruct(std::vector<std::int64_t>{8}),
              std::vector<float>(data.begin() + 8 * kDim, data.begin() + 9 * kDim));
    // A mask covers every position issued, removed ones included.
    std::vector<std::uint8_t> mask(51, 1);
    // 51 positions were issued and 3 removed, so 48 results come back although k is 100 and the
    // mask allows every position.
    EXPECT_EQ(index.query(std::span(data).first(kDim), 100, IdFilter::from_mask(mask)).size(), 48u);
}

TEST(Ids, BadIdsAreRefusedAndChangeNothing) {
    const auto data = random_integers(4 * kDim, 12);
    FlatIndex base(kDim);
    RefineIndex index(base, 2);
    index.add_with_ids(data, 2, std::vector<std::int64_t>{5, 9});
    // In turn: a repeat within the batch, a negative id, an id already held, and one id for two
    // vectors. In {9, 10} the 10 is acceptable, but the whole batch must still be refused.
    const std::vector<std::vector<std::int64_t>> bad = {{1, 1}, {-1, 2}, {9, 10}, {1}};
    for (const auto& ids : bad) {
        EXPECT_THROW(index.add_with_ids(std::span(data).subspan(2 * kDim), 2, ids),
                     std::invalid_argument);
        EXPECT_EQ(index.size(), 2u);
        // The base is checked as well, since a batch that reached only one of the two would leave
        // them out of step.
        EXPECT_EQ(base.size(), 2u);
    }
    // Caller ids and positions do not mix: an index begun with ids refuses a plain add, and the
    // positions index below refuses the reverse.
    EXPECT_THROW(index.add(std::span(data).first(kDim)), std::logic_error);
    // 5 is held, but the negative id beside it refuses the whole call; the size check below shows
    // that 5 was not removed.
    EXPECT_THROW(index.remove_ids(std::vector<std::int64_t>{5, -2}), std::invalid_argument);
    // Unlike remove_ids, which skips ids that are not held, reconstruct throws for the unknown 6.
    EXPECT_THROW(index.reconstruct(std::vector<std::int64_t>{5, 6}), std::invalid_argument);
    // An empty mask is refused; it does not mean that no filter is set.
    EXPECT_THROW(index.query(std::span(data).first(kDim), 1, IdFilter::from_mask({})),
                 std::invalid_argument);
    EXPECT_EQ(index.size(), 2u);

    FlatIndex positions(kDim);
    positions.add(std::span(data).first(kDim));
    EXPECT_THROW(positions.add_with_ids(data, 1, std::vector<std::int64_t>{3}), std::logic_error);
    EXPECT_EQ(positions.size(), 1u);
}

TEST(Ids, RefineRemovesFromItsBaseAndFiltersThroughIt) {
    constexpr std::size_t n = 500;
    const auto data = random_integers(n * kDim, 13);
    const auto ids = shuffled_ids(n, 14);
    FlatIndex base(kDim);
    RefineIndex index(base, 3);
    index.add_with_ids(data, n, ids);
    const std::vector<std::int64_t> gone(ids.begin(), ids.begin() + 100);
    EXPECT_EQ(index.remove_ids(gone), 100u);
    EXPECT_EQ(base.size(), 400u);
    EXPECT_FALSE(base.contains(gone[0]));
    // Entries 50 to 149 of ids: the first half overlaps the removed 0 to 99, so only entries 100
    // to 149 can be found, which is what the search from allowed.begin() + 50 checks.
    const std::vector<std::int64_t> allowed(ids.begin() + 50, ids.begin() + 150);
    const auto got = index.query(std::span(data).first(kDim), 100, IdFilter(allowed));
    ASSERT_EQ(got.size(), 50u);  // the other 50 allowed ones are gone
    for (const Neighbor& nb : got)
        EXPECT_NE(std::find(allowed.begin() + 50, allowed.end(), nb.id), allowed.end());
    EXPECT_EQ(index.reconstruct(std::vector<std::int64_t>{ids[200]}),
              std::vector<float>(data.begin() + 200 * kDim, data.begin() + 201 * kDim));
    // Saved and loaded with its base, it answers alike.
    LoadedObject loaded = round_trip(index);
    // The first 20 rows serve as queries although their own vectors were removed, so a removal
    // lost in saving would show up as a nearer neighbour.
    for (std::size_t q = 0; q < 20; ++q) {
        const std::span<const float> row(data.data() + q * kDim, kDim);
        expect_same_neighbors(loaded.indexes.back()->query(row, 5), index.query(row, 5));
    }
}

}  // namespace
}  // namespace corvane
