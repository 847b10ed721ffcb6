// The product-quantization codebook: checks, reproducible training, tables, encoding and SDC.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvane/kernels/kernels.h"
#include "corvane/quantization/kmeans.h"
#include "corvane/quantization/pq_codebook.h"
#include "helpers.h"

namespace corvane {
namespace {

using corvane::testing::random_floats;
using corvane::testing::ScopedThreads;

// Runs f and demands an exception of type E whose text equals message exactly. E is named by the
// caller and F is deduced. An exception of another type is not caught here, so it leaves the
// helper and fails the whole test instead of this one check.
template <class E, class F>
void expect_message(F&& f, const std::string& message) {
    try {
        f();
        // FAIL also returns from this void function, so a call that does not throw is reported
        // once and the caller goes on with its next check.
        FAIL() << "no exception, expected: " << message;
    } catch (const E& e) {
        EXPECT_EQ(std::string(e.what()), message);
    }
}

// Squared distance between two slices, one fused multiply-add per coordinate in ascending order:
// the order the codebook's tables promise.
float fma_distance(const float* a, const float* b, std::size_t n) {
    // Each step rounds once, so the result depends on the order of the coordinates. The tests
    // compare with exact equality, and summing in another order or with a separate multiply and
    // add could differ in the last bit.
    float s = 0.0f;
    for (std::size_t t = 0; t < n; ++t) s = std::fma(a[t] - b[t], a[t] - b[t], s);
    return s;
}

// A codebook trained on its own random rows, which are kept so that tests can encode them again.
// The members are initialised in declaration order, with data and pq built before the constructor
// body trains. n must be at least k, or train throws.
struct Trained {
    std::size_t dim, m, k;
    std::vector<float> data;
    PQCodebook pq;
    Trained(std::size_t dim_, std::size_t m_, std::size_t k_, std::size_t n, std::uint32_t seed)
        : dim(dim_), m(m_), k(k_), data(random_floats(n * dim_, seed)), pq(dim_, m_, k_) {
        pq.train(data, n, 6, seed);
    }
    std::size_t sd() const { return dim / m; }
    // Centroids lie subspace by subspace, each one sd() consecutive floats. With dim 12, m 3 and k
    // 40, sd() is 4, and centroid 2 of subspace 1 starts at float (1 * 40 + 2) * 4 = 168.
    const float* centroid(std::size_t sub, std::size_t c) const {
        return pq.centroids().data() + (sub * k + c) * sd();
    }
};

TEST(PQCodebook, ConstructionChecksInOrder) {
    using IA = std::invalid_argument;
    const std::string divisible = "dim must be divisible by num_subspaces";
    const std::string range = "centroids_per_subspace must be in [1, 256]";
    expect_message<IA>([] { PQCodebook(10, 3, 16); }, divisible);
    // Both arguments are wrong here, 10 is not a multiple of 3 and 0 centroids are out of range,
    // so the message shows that divisibility is checked first.
    expect_message<IA>([] { PQCodebook(10, 3, 0); }, divisible);
    expect_message<IA>([] { PQCodebook(8, 2, 0); }, range);
    expect_message<IA>([] { PQCodebook(8, 2, 257); }, range);
    // Zero subspaces needs its own check ahead of the divisibility test, because a remainder by
    // zero is undefined behaviour.
    expect_message<IA>([] { PQCodebook(8, 0, 16); }, "num_subspaces must be at least 1");
    // The sizes must be checked before they are multiplied: 2^62 coordinates times 256 centroids
    // is 2^70 floats, which would wrap around in a 64-bit size.
    EXPECT_THROW(PQCodebook(std::size_t{1} << 62, 1, 256), std::length_error);
    // A dim of 0 is divisible by any subspace count and needs no centroid floats, yet the 2^60 *
    // 256 = 2^68 centroids still overflow as a count. The check can't rest on the size of the
    // centroid storage alone.
    EXPECT_THROW(PQCodebook(0, std::size_t{1} << 60, 256), std::length_error);
    // 256 is the largest count allowed, since a code is one byte and its values run from 0 to 255.
    const PQCodebook pq(8, 2, 256);
    EXPECT_EQ(pq.dim(), 8u);
    EXPECT_EQ(pq.num_subspaces(), 2u);
    EXPECT_EQ(pq.centroids_per_subspace(), 256u);
}

TEST(PQCodebook, UntrainedCodebookUsesZeroCentroids) {
    const PQCodebook pq(6, 3, 5);
    const std::vector<float> x = {1, 2, 3, -1, 0.5f, 0};
    // All five centroids of a subspace are equal, so every distance ties and the lowest index, 0,
    // is the code.
    EXPECT_EQ(pq.encode(x), std::vector<std::uint8_t>(3, 0));
    // No squared distance is negative, so an entry left at -1 would show that the table was not
    // filled completely.
    std::vector<float> table(15, -1.0f);
    pq.compute_adc_table(x, table);
    // The centroids are zero, so each entry is the squared length of the query slice, built in the
    // order of the fused chain. Slice 0 is (1, 2): 1 * 1 gives 1, then 2 * 2 + 1 gives 5. The five
    // entries of a subspace are the same.
    for (std::size_t m = 0; m < 3; ++m)
        for (std::size_t c = 0; c < 5; ++c)
            EXPECT_EQ(table[m * 5 + c], std::fma(x[2 * m + 1], x[2 * m + 1], x[2 * m] * x[2 * m]));
    const std::vector<std::uint8_t> code = {0, 0, 0};
    // The symmetric table exists only after training. Until then a code distance has nothing to
    // read and must throw, even for codes that are in range.
    EXPECT_THROW(pq.distance_sdc(code, code), std::logic_error);
    EXPECT_TRUE(pq.sdc_table().empty());
}

TEST(PQCodebook, TooSmallTrainingSetChangesNothing) {
    PQCodebook pq(4, 2, 16);
    const auto data = random_floats(15 * 4, 3);
    expect_message<std::invalid_argument>(
        [&] { pq.train(data, 15, 5, 1u); },
        "training set must have at least centroids_per_subspace_ vectors");
    // The row count has to be checked before anything is written: 2 subspaces of 16 centroids with
    // 2 coordinates each are still the 64 zeros of a new codebook.
    EXPECT_EQ(pq.centroids(), std::vector<float>(16 * 4, 0.0f));
    const auto enough = random_floats(16 * 4, 3);
    pq.train(enough, 16, 5, 1u);  // exactly K vectors is enough
    // One 16 by 16 table for each of the 2 subspaces, 512 entries in all.
    EXPECT_EQ(pq.sdc_table().size(), 2u * 16 * 16);
}

// A NaN or infinite coordinate would become a NaN or infinite centroid of its subspace: training
// refuses the sample and keeps the codebook it had; encoding such a vector stays allowed.
TEST(PQCodebook, NonFiniteTrainingRowsChangeNothing) {
    PQCodebook pq(8, 4, 16);
    const auto first = random_floats(200 * 8, 5);
    pq.train(first, 200, 5, 1u);
    // Copies, not references: the checks after a refused training need the values as they were
    // before it.
    const std::vector<float> centroids = pq.centroids();
    const std::vector<float> sdc(pq.sdc_table().begin(), pq.sdc_table().end());
    for (const float bad :
         {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        auto data = random_floats(200 * 8, 6);
        // Row 57 is bad in its last coordinate, which belongs to subspace 3, and row 120 in its
        // first, which belongs to subspace 0. A scan that went subspace by subspace would meet row
        // 120 first, but the message must name the lowest bad row.
        data[57 * 8 + 7] = bad;
        data[120 * 8] = bad;
        expect_message<std::invalid_argument>([&] { pq.train(data, 200, 5, 1u); },
                                              "training data holds NaN or infinity in row 57");
        EXPECT_EQ(pq.centroids(), centroids);
        EXPECT_EQ(std::vector<float>(pq.sdc_table().begin(), pq.sdc_table().end()), sdc);
        // With every coordinate NaN or infinite no distance is finite, so no centroid is truly
        // nearest. The code must still be below 16, or it would index past the tables.
        const std::vector<float> x(8, bad);
        for (std::uint8_t code : pq.encode(x)) EXPECT_LT(code, 16);
    }
}

TEST(PQCodebook, SeededTrainingIsIdenticalOnEveryThreadCount) {
    const std::size_t dim = 24, m = 6, k = 32, n = 1500;
    const auto data = random_floats(n * dim, 21);
    std::unique_ptr<PQCodebook> first;
    // The first pass, on one thread, becomes the reference and the others are compared with it.
    // The count 2 comes twice, so two runs on the same number of threads are compared as well.
    for (std::size_t threads : {1, 2, 8, 2}) {
        ScopedThreads scope(threads);
        auto pq = std::make_unique<PQCodebook>(dim, m, k);
        pq->train(data, n, 7, 77u);
        if (!first) {
            first = std::move(pq);
            continue;
        }
        EXPECT_EQ(pq->centroids(), first->centroids()) << threads << " threads";
        // The symmetric table is derived from the centroids, so comparing it too covers the
        // threads that may fill it.
        EXPECT_EQ(pq->sdc_table(), first->sdc_table()) << threads << " threads";
        const std::vector<float> x(data.begin(), data.begin() + dim);
        EXPECT_EQ(pq->encode(x), first->encode(x));
    }
}

TEST(PQCodebook, SubspaceSeedsWrapAround) {
    // Subspace m is clustered with seed + m modulo 2^32: 4294967295 then 0 then 1.
    const std::size_t dim = 6, m = 3, k = 8, n = 400;
    const auto data = random_floats(n * dim, 8);
    PQCodebook pq(dim, m, k);
    pq.train(data, n, 4, 4294967295u);
    const std::uint32_t seeds[] = {4294967295u, 0u, 1u};
    for (std::size_t sub = 0; sub < m; ++sub) {
        // The expected centroids come from clustering one slice directly: start at coordinate sub
        // * 2 and step a whole row of dim floats each time. Subspace 1 thus reads coordinates 2
        // and 3 of every row, as the codebook must.
        const auto expected = detail::kmeans(data.data() + sub * 2, n, dim, 2, k, 4, seeds[sub]);
        // Each subspace owns k * 2 = 16 consecutive floats, so subspace 1 is the range from 16 up
        // to, not including, 32.
        const std::vector<float> got(pq.centroids().begin() + sub * k * 2,
                                     pq.centroids().begin() + (sub + 1) * k * 2);
        EXPECT_EQ(got, expected.centroids) << "subspace " << sub;
    }
}

TEST(PQCodebook, TablesFollowTheCentroids) {
    // K values that reach every mix of the blocks of 64, 32 and 8 centroids of the vectorised
    // loops and the single ones after them.
    for (std::size_t k : {1, 5, 8, 13, 40, 100, 256}) {
        // The 600 rows cover the largest K of 256, which training needs. As examples of the mix,
        // 13 is one block of 8 and 5 singles, and 100 is 64 + 32 + 4 singles.
        const Trained t(12, 3, k, 600, std::uint32_t(k));
        const auto& sdc = t.pq.sdc_table();
        ASSERT_EQ(sdc.size(), t.m * k * k);
        for (std::size_t sub = 0; sub < t.m; ++sub) {
            for (std::size_t a = 0; a < k; ++a) {
                for (std::size_t b = 0; b < k; ++b) {
                    const float expected =
                        fma_distance(t.centroid(sub, a), t.centroid(sub, b), t.sd());
                    // The table is indexed by subspace, then row a, then column b. For k = 13,
                    // subspace 1, a = 2 and b = 3 the entry is (13 + 2) * 13 + 3 = 198.
                    ASSERT_EQ(sdc[(sub * k + a) * k + b], expected) << k << " " << a << " " << b;
                }
                // A finite value minus itself is exactly zero, so the diagonal has no rounding
                // error to allow for.
                ASSERT_EQ(sdc[(sub * k + a) * k + a], 0.0f);
            }
        }
        const auto query = random_floats(12, 99);
        std::vector<float> table(t.m * k);
        t.pq.compute_adc_table(query, table);
        for (std::size_t sub = 0; sub < t.m; ++sub)
            for (std::size_t c = 0; c < k; ++c)
                ASSERT_EQ(table[sub * k + c],
                          fma_distance(query.data() + sub * t.sd(), t.centroid(sub, c), t.sd()))
                    << k << " " << sub << " " << c;
    }
}

// Negated inner product of two slices, one fused multiply-add of the negated query coordinate per
// coordinate in ascending order: the order the inner-product tables promise.
float fma_negated_product(const float* q, const float* x, std::size_t n) {
    // The chain starts at positive zero, so an empty slice gives +0. That sign matters because the
    // test below compares bits.
    float s = 0.0f;
    for (std::size_t t = 0; t < n; ++t) s = std::fma(-q[t], x[t], s);
    return s;
}

// Every entry of the inner-product table is the scalar chain, bit for bit, for every mix of the
// kernel's blocks of 32 and 8 centroids and the single ones, strided queries included, with
// integer coordinates (exact sums, where a wrong sign or a missing term shows) and fractional
// ones (where only the same order of roundings agrees).
TEST(PQCodebook, InnerProductTablesAreTheNegatedProducts) {
    // A dsub of 0 is the empty sum: every entry must be written as +0, not left alone.
    for (std::size_t dsub : {0, 1, 3, 8, 17}) {
        for (std::size_t ksub : {1, 5, 8, 15, 16, 17, 31, 33, 40, 97, 256}) {
            for (const bool integers : {true, false}) {
                const auto seed = static_cast<std::uint32_t>(dsub * 1000 + ksub);
                const auto coordinates = integers
                                             ? corvane::testing::random_integers(dsub * ksub, seed)
                                             : random_floats(dsub * ksub, seed);
                for (const std::size_t stride : {1, 3}) {
                    // The query holds dsub * stride values, of which only each stride-th is used.
                    // With stride 3 the values between are random too, so a kernel that ignored
                    // the stride would give other sums.
                    const auto q = integers
                                       ? corvane::testing::random_integers(dsub * stride, seed + 1)
                                       : random_floats(dsub * stride, seed + 1, -2.0f, 2.0f);
                    // The filler 7 makes an entry that the kernel skipped stand out, above all for
                    // dsub 0, where zero is the right answer.
                    std::vector<float> got(ksub, 7.0f), column(dsub), strided(dsub);
                    detail::transposed_negated_products(q.data(), stride, coordinates.data(), dsub,
                                                        ksub, got.data());
                    for (std::size_t t = 0; t < dsub; ++t) strided[t] = q[t * stride];
                    for (std::size_t c = 0; c < ksub; ++c) {
                        // The kernel takes its centroids transposed: coordinate t of all centroids
                        // lies together, so coordinate 2 of centroid 3 with ksub 5 is at 2 * 5 + 3
                        // = 13. The column is gathered back into one slice for the scalar chain.
                        for (std::size_t t = 0; t < dsub; ++t)
                            column[t] = coordinates[t * ksub + c];
                        // Comparing bits tells +0 from -0, which the float comparison would treat
                        // as equal.
                        ASSERT_EQ(std::bit_cast<std::uint32_t>(got[c]),
                                  std::bit_cast<std::uint32_t>(
                                      fma_negated_product(strided.data(), column.data(), dsub)))
                            << dsub << " " << ksub << " " << stride << " " << c;
                    }
                }
            }
        }
    }

    // The codebook's table: query slice m against centroid c of subspace m, summed over the
    // subspaces it is minus the inner product with the decoded vector.
    const Trained t(12, 3, 40, 600, 8);
    const auto query = random_floats(12, 98);
    std::vector<float> table(3 * 40);
    t.pq.compute_inner_product_table(query, table);
    for (std::size_t sub = 0; sub < 3; ++sub)
        for (std::size_t c = 0; c < 40; ++c)
            ASSERT_EQ(table[sub * 40 + c],
                      fma_negated_product(query.data() + sub * 4, t.centroid(sub, c), 4));
    // One float short is enough to be refused, both for the query (11 of 12) and for the table
    // (119 of 120).
    EXPECT_THROW(t.pq.compute_inner_product_table(std::span(query).first(11), table),
                 std::invalid_argument);
    EXPECT_THROW(t.pq.compute_inner_product_table(query, std::span(table).first(119)),
                 std::invalid_argument);
}

// A query's lookup tables for several lists at once are, bit for bit, the tables of one list at a
// time, for every block size of the kernel and every tail.
TEST(PQCodebook, TablesOfSeveralPointsAreTheOnePointTables) {
    for (std::size_t dsub : {1, 3, 8}) {
        for (std::size_t ksub : {1, 5, 8, 15, 16, 17, 40, 100, 256}) {
            const auto coordinates = random_floats(dsub * ksub, static_cast<std::uint32_t>(ksub));
            // Room for four query slices. The loop below reads one for each point up to
            // detail::kMaxTablePoints, so that constant must not exceed 4 unless this grows with
            // it.
            const auto points =
                random_floats(4 * dsub, static_cast<std::uint32_t>(dsub + 50), -2.0f, 2.0f);
            for (std::size_t count = 1; count <= detail::kMaxTablePoints; ++count) {
                // Each point gets its own output vector, all sized before their addresses are
                // taken, so the pointers in out stay valid through the call.
                std::vector<std::vector<float>> many(count, std::vector<float>(ksub, -1.0f));
                const float* q[detail::kMaxTablePoints];
                float* out[detail::kMaxTablePoints];
                for (std::size_t p = 0; p < count; ++p) {
                    q[p] = points.data() + p * dsub;
                    out[p] = many[p].data();
                }
                detail::transposed_squared_distances_many(q, count, 1, coordinates.data(), dsub,
                                                          ksub, out);
                for (std::size_t p = 0; p < count; ++p) {
                    std::vector<float> one(ksub);
                    detail::transposed_squared_distances(q[p], 1, coordinates.data(), dsub, ksub,
                                                         one.data());
                    for (std::size_t c = 0; c < ksub; ++c)
                        ASSERT_EQ(std::bit_cast<std::uint32_t>(many[p][c]),
                                  std::bit_cast<std::uint32_t>(one[c]))
                            << dsub << " " << ksub << " " << count << " " << p << " " << c;
                }
            }
        }
    }
}

TEST(PQCodebook, EncodePicksTheSmallestTableEntry) {
    const Trained t(16, 4, 40, 1000, 5);
    for (std::size_t row = 0; row < 50; ++row) {
        const std::span<const float> x(t.data.data() + row * 16, 16);
        std::vector<float> table(4 * 40);
        t.pq.compute_adc_table(x, table);
        const auto code = t.pq.encode(x);
        ASSERT_EQ(code.size(), 4u);
        // Encoding must agree with the table in every subspace, ties included: both have to settle
        // on the same index among the 40 entries that start at sub * 40.
        for (std::size_t sub = 0; sub < 4; ++sub)
            EXPECT_EQ(code[sub], detail::index_of_min(table.data() + sub * 40, 40));
        // Encoding a centroid gives back that centroid (K distinct centroids from distinct data).
        std::vector<float> centre(16);
        // Joins the four chosen centroids into one vector. Each slice is then at distance 0 from
        // its own centroid, so only an identical centroid with a lower index could change the
        // code.
        for (std::size_t sub = 0; sub < 4; ++sub)
            std::copy_n(t.centroid(sub, code[sub]), 4, centre.begin() + sub * 4);
        EXPECT_EQ(t.pq.encode(centre), code);
    }
}

TEST(PQCodebook, SdcSumsTheTableAndRejectsCodesOutOfRange) {
    const Trained t(8, 4, 10, 300, 17);
    // For subspace 1 the codes 9 and 2 read entry (10 + 9) * 10 + 2 = 192. Subspace 2 has code 3
    // on both sides and adds 0.
    const std::vector<std::uint8_t> a = {0, 9, 3, 3}, b = {7, 2, 3, 0};
    float expected = 0.0f;
    for (std::size_t sub = 0; sub < 4; ++sub)
        expected += t.pq.sdc_table()[(sub * 10 + a[sub]) * 10 + b[sub]];
    EXPECT_EQ(t.pq.distance_sdc(a, b), expected);
    EXPECT_EQ(t.pq.distance_sdc(a, b), t.pq.distance_sdc(b, a));
    EXPECT_EQ(t.pq.distance_sdc(a, a), 0.0f);
    // Code 10 is the first one out of range for 10 centroids. Unchecked it would stay inside the
    // table but read the wrong part: in subspace 1 as a row, (10 + 10) * 10 = 200 is where
    // subspace 2 begins. Both arguments therefore need the check.
    const std::vector<std::uint8_t> high = {0, 10, 0, 0};
    EXPECT_THROW(t.pq.distance_sdc(a, high), std::invalid_argument);
    EXPECT_THROW(t.pq.distance_sdc(high, a), std::invalid_argument);

    const Trained full(4, 2, 256, 300, 2);  // every byte is a valid code
    const std::vector<std::uint8_t> top = {255, 255}, bottom = {0, 255};
    // Subspace 0 reads row 255, column 0, which is entry 255 * 256, and subspace 1 compares 255
    // with itself and adds 0. The sum is that single entry.
    EXPECT_EQ(full.pq.distance_sdc(top, bottom), full.pq.sdc_table()[255 * 256]);
}

TEST(PQCodebook, SingleCentroidCodebook) {
    const Trained t(6, 2, 1, 50, 4);
    // With one centroid each subspace has a 1 by 1 table, the distance of the centroid to itself,
    // which leaves two zeros.
    EXPECT_EQ(std::vector<float>(t.pq.sdc_table().begin(), t.pq.sdc_table().end()),
              std::vector<float>(2, 0.0f));
    const std::span<const float> x(t.data.data(), 6);
    EXPECT_EQ(t.pq.encode(x), std::vector<std::uint8_t>(2, 0));
}

}  // namespace
}  // namespace corvane
