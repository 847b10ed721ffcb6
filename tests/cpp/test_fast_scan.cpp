// Tests of the register scan of 4-bit codes: the kernel's two forms, the packed layout and the
// 8-bit tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include "corvane/ivf/ivf_index.h"
#include "corvane/ivf/packed_codes.h"
#include "corvane/kernels/distance.h"
#include "corvane/kernels/fast_scan.h"
#include "helpers.h"

namespace corvane {
namespace {

using detail::CodeLayout;
using detail::kFastScanBlock;

std::vector<std::uint8_t> random_codes(std::size_t n, std::size_t m, std::uint32_t seed) {
    std::mt19937 engine(seed);
    std::vector<std::uint8_t> codes(n * m);
    for (auto& c : codes) c = static_cast<std::uint8_t>(engine() % 16);
    return codes;
}

// Lengths that reach every tail of a block, and subspace counts odd and even, up to where the
// cap on the entries drops below 255 (m > 257).
const std::size_t kLengths[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                11, 12, 13, 14, 15, 16, 17, 31, 32, 33, 97};
const std::size_t kSubspaces[] = {1, 2, 3, 4, 7, 8, 16, 31, 32, 64, 257, 258, 512};

TEST(FastScanKernel, BothFormsGiveTheSumsOfTheTableEntries) {
    for (const std::size_t m : kSubspaces) {
        const std::size_t m_pad = detail::packed_subspaces(m);
        const std::uint32_t top = detail::max_lut_entry(m);
        ASSERT_LE(m * top, 65535u) << m;
        for (const std::size_t len : kLengths) {
            const CodeLayout layout(m, true);
            const std::vector<std::uint8_t> codes =
                random_codes(len, m, static_cast<std::uint32_t>(7 + 131 * len));
            std::vector<std::uint8_t> packed;
            layout.append(packed, 0, codes.data(), len);
            ASSERT_EQ(packed.size(), layout.bytes(len));
            const std::size_t blocks = detail::packed_blocks(len);
            // Random entries, then every entry at the cap: the largest sums the scan can meet.
            for (const bool at_cap : {false, true}) {
                std::mt19937 engine(static_cast<unsigned>(m * 1000 + len));
                std::vector<std::uint8_t> lut(m_pad * 16, 0);
                for (std::size_t i = 0; i < m * 16; ++i)
                    lut[i] = static_cast<std::uint8_t>(at_cap ? top : engine() % (top + 1));
                std::vector<std::uint16_t> want(blocks * kFastScanBlock);
                for (std::size_t e = 0; e < want.size(); ++e) {
                    std::uint32_t sum = 0;
                    for (std::size_t s = 0; s < m; ++s)
                        sum += lut[s * 16 + (e < len ? codes[e * m + s] : 0)];
                    want[e] = static_cast<std::uint16_t>(sum);
                }
                std::vector<std::uint16_t> portable(want.size()), fast(want.size());
                detail::fast_scan_sums_scalar(packed.data(), blocks, m_pad, lut.data(),
                                              portable.data());
                detail::fast_scan_sums_avx2(packed.data(), blocks, m_pad, lut.data(), fast.data());
                EXPECT_EQ(portable, want) << m << " " << len;
                EXPECT_EQ(fast, want) << m << " " << len;
            }
        }
    }
}

TEST(FastScanKernel, BothFormsMaskTheSumsBelowALimit) {
    std::mt19937 engine(5);
    std::vector<std::uint16_t> sums(kFastScanBlock);
    for (std::size_t round = 0; round < 50; ++round) {
        for (auto& s : sums)
            s = static_cast<std::uint16_t>(round % 2 == 0 ? engine() % 65536 : engine() % 8);
        sums[round % kFastScanBlock] = round % 3 == 0 ? 65535 : 0;
        for (const std::uint32_t limit :
             {0u, 1u, 4u, 7u, static_cast<std::uint32_t>(sums[3]), 32768u, 65535u, 65536u}) {
            std::uint32_t want = 0;
            for (std::size_t i = 0; i < kFastScanBlock; ++i)
                if (sums[i] < limit) want |= std::uint32_t{1} << i;
            EXPECT_EQ(detail::sums_below_scalar(sums.data(), limit), want) << limit;
            EXPECT_EQ(detail::sums_below_avx2(sums.data(), limit), want) << limit;
        }
    }
}

// Tables of m rows with integer-valued and random entries, zeros of both signs among them: both
// forms give the same minima, the same widest span and the same 8-bit entries.
TEST(FastScanKernel, BothFormsQuantizeTablesAlike) {
    for (const std::size_t m : {1, 2, 3, 8, 17, 32, 33}) {
        for (const bool integers : {false, true}) {
            std::mt19937 engine(static_cast<unsigned>(m) + (integers ? 100u : 0u));
            std::uniform_real_distribution<float> dist(-50.0f, 50.0f);
            std::vector<float> table(m * 16);
            for (auto& v : table)
                v = integers ? static_cast<float>(static_cast<int>(engine() % 9) - 4)
                             : dist(engine);
            table[0] = -0.0f;
            table[1] = 0.0f;
            float widest_portable = 0.0f, widest_fast = 0.0f;
            std::vector<float> min_portable(m), min_fast(m);
            ASSERT_TRUE(detail::table_rows_range_scalar(table.data(), m, min_portable.data(),
                                                        widest_portable));
            ASSERT_TRUE(
                detail::table_rows_range_avx2(table.data(), m, min_fast.data(), widest_fast));
            EXPECT_EQ(std::bit_cast<std::uint32_t>(widest_portable),
                      std::bit_cast<std::uint32_t>(widest_fast));
            for (std::size_t s = 0; s < m; ++s)
                EXPECT_EQ(std::bit_cast<std::uint32_t>(min_portable[s]),
                          std::bit_cast<std::uint32_t>(min_fast[s]))
                    << s;
            const detail::TableStep step = detail::table_step(widest_fast, m);
            std::vector<std::uint8_t> lut_portable(m * 16), lut_fast(m * 16);
            detail::quantize_table_rows_scalar(table.data(), min_fast.data(), m, step.scale,
                                               step.cap, lut_portable.data());
            detail::quantize_table_rows_avx2(table.data(), min_fast.data(), m, step.scale, step.cap,
                                             lut_fast.data());
            EXPECT_EQ(lut_portable, lut_fast) << m;
            // The widest row reaches the cap and every row's minimum is 0.
            EXPECT_EQ(*std::max_element(lut_fast.begin(), lut_fast.end()), step.cap);
            for (std::size_t s = 0; s < m; ++s)
                EXPECT_EQ(
                    *std::min_element(lut_fast.begin() + s * 16, lut_fast.begin() + s * 16 + 16),
                    0);
        }
    }
    // Non-finite values are found by both forms.
    for (const float bad :
         {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
          -std::numeric_limits<float>::infinity()}) {
        // Rows in groups of eight and after them, every row of both.
        for (std::size_t at = 0; at < 17 * 16; at += 7) {
            std::vector<float> table(17 * 16, 1.0f);
            table[at] = bad;
            std::vector<float> row_min(17);
            float widest = 2.0f;
            EXPECT_FALSE(detail::table_rows_range_scalar(table.data(), 17, row_min.data(), widest));
            EXPECT_FALSE(detail::table_rows_range_avx2(table.data(), 17, row_min.data(), widest));
            EXPECT_EQ(widest, 2.0f);
        }
        // Finite values whose span is not.
        std::vector<float> table(17 * 16, 1.0f);
        table[5 * 16] = -3e38f;
        table[5 * 16 + 1] = 3e38f;
        std::vector<float> row_min(17);
        float widest = 2.0f;
        EXPECT_FALSE(detail::table_rows_range_scalar(table.data(), 17, row_min.data(), widest));
        EXPECT_FALSE(detail::table_rows_range_avx2(table.data(), 17, row_min.data(), widest));
        EXPECT_EQ(widest, 2.0f);
    }
}

TEST(PackedCodes, AppendDecodeMoveAndTruncateKeepTheLayout) {
    for (const std::size_t m : {1, 2, 3, 8, 33}) {
        for (const bool packed : {false, true}) {
            const CodeLayout layout(m, packed);
            const std::vector<std::uint8_t> codes =
                random_codes(97, m, 11u + static_cast<unsigned>(m));
            // Appended in uneven pieces, the codes read back as given.
            std::vector<std::uint8_t> stored;
            std::size_t held = 0;
            for (const std::size_t piece : {1, 16, 15, 0, 33, 32}) {
                layout.append(stored, held, codes.data() + held * m, piece);
                held += piece;
                ASSERT_EQ(stored.size(), layout.bytes(held));
            }
            std::vector<std::uint8_t> one(m);
            for (std::size_t e = 0; e < held; ++e) {
                layout.decode(stored.data(), e, one.data());
                EXPECT_EQ(one, std::vector<std::uint8_t>(codes.begin() + e * m,
                                                         codes.begin() + (e + 1) * m))
                    << m << " " << e;
            }
            // Keeping every third entry and truncating gives the bytes of a list that only ever
            // held those entries, padding included.
            std::size_t out = 0;
            std::vector<std::uint8_t> kept;
            for (std::size_t e = 0; e < held; e += 3) {
                layout.move(stored.data(), e, out++);
                kept.insert(kept.end(), codes.begin() + e * m, codes.begin() + (e + 1) * m);
            }
            layout.truncate(stored, out);
            std::vector<std::uint8_t> fresh;
            layout.append(fresh, 0, kept.data(), out);
            EXPECT_EQ(stored, fresh) << m << " " << packed;
        }
    }
}

TEST(PackedCodes, PaddingIsZero) {
    // m = 3: a padded fourth subspace; 5 entries: 27 padded entries in the block.
    const CodeLayout layout(3, true);
    const std::vector<std::uint8_t> codes(5 * 3, 15);
    std::vector<std::uint8_t> stored;
    layout.append(stored, 0, codes.data(), 5);
    ASSERT_EQ(stored.size(), 4u * 16u);
    for (std::size_t s = 0; s < 4; ++s)
        for (std::size_t i = 0; i < 16; ++i)
            EXPECT_EQ(stored[s * 16 + i], s < 3 && i < 5 ? 0x0f : 0x00) << s << " " << i;
}

TEST(QuantizedTables, EntriesRoundToNearestUnderTheCap) {
    EXPECT_EQ(detail::max_lut_entry(1), 255u);
    EXPECT_EQ(detail::max_lut_entry(257), 255u);
    EXPECT_EQ(detail::max_lut_entry(258), 254u);
    EXPECT_EQ(detail::max_lut_entry(512), 127u);
    EXPECT_EQ(detail::max_lut_entry(65535), 1u);

    // Two rows: 0 .. 15 shifted by 3, and a row of span 30 in steps of 2 (the widest).
    std::vector<float> table(32);
    for (std::size_t c = 0; c < 16; ++c) {
        table[c] = 3.0f + static_cast<float>(c);
        table[16 + c] = -1.0f + 2.0f * static_cast<float>(c);
    }
    float row_min[2];
    float widest = 0.0f;
    ASSERT_TRUE(detail::table_range(table.data(), 2, row_min, widest));
    EXPECT_EQ(widest, 30.0f);
    EXPECT_EQ(row_min[0], 3.0f);
    EXPECT_EQ(row_min[1], -1.0f);
    // A step of 4: row 0's entries c / 4 round to nearest, ties to even (2 / 4 -> 0, 6 / 4 -> 2).
    std::vector<std::uint8_t> lut(32);
    const float bias =
        detail::quantize_table(table.data(), row_min, 2, {4.0f, 0.25f, 255.0f}, lut.data());
    EXPECT_EQ(bias, 2.0f);
    const std::uint8_t row0[16] = {0, 0, 0, 1, 1, 1, 2, 2, 2, 2, 2, 3, 3, 3, 4, 4};
    for (std::size_t c = 0; c < 16; ++c) EXPECT_EQ(lut[c], row0[c]) << c;
    // The widest span maps to the cap exactly: 30 to 255 for one subspace, 127 for 512.
    const detail::TableStep step = detail::table_step(widest, 1);
    EXPECT_EQ(step.cap, 255.0f);
    EXPECT_EQ(step.step, 30.0f / 255.0f);
    detail::quantize_table(table.data(), row_min, 1, detail::table_step(widest, 512), lut.data());
    EXPECT_EQ(lut[15], 63);  // 15 x (127 / 30): just below 63.5
    detail::quantize_table(table.data(), row_min, 2, step, lut.data());
    EXPECT_EQ(lut[16 + 15], 255);
    // Entries that would round above the cap stay at it.
    detail::quantize_table(table.data(), row_min, 2, {0.1f, 10.0f, 255.0f}, lut.data());
    EXPECT_EQ(lut[16 + 15], 255);
    // Every row constant (a widest of 0) gives zeros and the bias alone.
    const detail::TableStep flat = detail::table_step(0.0f, 2);
    EXPECT_EQ(flat.scale, 0.0f);
    EXPECT_EQ(flat.step, 0.0f);
    detail::quantize_table(table.data(), row_min, 2, flat, lut.data());
    for (std::uint8_t e : lut) EXPECT_EQ(e, 0);
    // A subnormal widest keeps the scale finite.
    EXPECT_TRUE(std::isfinite(detail::table_step(1e-44f, 2).scale));

    // A non-finite value or span scores nothing and leaves widest as it was.
    for (const float bad :
         {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        std::vector<float> broken = table;
        broken[20] = bad;
        float kept = 7.0f;
        EXPECT_FALSE(detail::table_range(broken.data(), 2, row_min, kept));
        EXPECT_EQ(kept, 7.0f);
    }
    std::vector<float> huge = table;
    huge[0] = -3e38f;
    huge[1] = 3e38f;
    float kept = 7.0f;
    EXPECT_FALSE(detail::table_range(huge.data(), 2, row_min, kept));
}

TEST(QuantizedTables, SumLimitIsTheFirstSumNotBelowTheThresholdAtRandom) {
    // Against a walk over every sum, with thresholds near the scores of sums (where a guess from
    // the inverse is off by a rounding) and far outside them.
    std::mt19937 engine(9);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (std::size_t round = 0; round < 300; ++round) {
        const float bias = (unit(engine) - 0.5f) * 1000.0f;
        const float step = unit(engine) * (round % 3 == 0 ? 1e-3f : 2.0f);
        const auto near = static_cast<std::uint32_t>(engine() % 65536);
        for (const float threshold : {detail::dequantize(bias, near, step),
                                      std::nextafter(detail::dequantize(bias, near, step), 0.0f),
                                      bias + (unit(engine) - 0.2f) * 70000.0f * step}) {
            std::uint32_t want = 0;
            while (want < 65536 && detail::dequantize(bias, want, step) < threshold) ++want;
            EXPECT_EQ(detail::sum_limit(bias, step, threshold), want)
                << bias << " " << step << " " << threshold;
        }
    }
}

TEST(QuantizedTables, SumLimitIsTheFirstSumNotBelowTheThreshold) {
    const float inf = std::numeric_limits<float>::infinity();
    for (const float bias : {-5.0f, 0.0f, 1.25f, 1e6f}) {
        for (const float step : {0.0f, 1e-3f, 0.37f, 3.0f}) {
            for (const float threshold : {-inf, -7.0f, 0.0f, 1.3f, 40.0f, 1e6f + 11.0f, inf}) {
                const std::uint32_t limit = detail::sum_limit(bias, step, threshold);
                ASSERT_LE(limit, 65536u);
                if (limit < 65536) {
                    EXPECT_GE(detail::dequantize(bias, limit, step), threshold);
                }
                if (limit > 0) {
                    EXPECT_LT(detail::dequantize(bias, limit - 1, step), threshold);
                }
            }
        }
    }
}

// ---- The inverted file with fast-scan codes
// ------------------------------------------------------

std::unique_ptr<IVFIndex> trained_ivf(std::size_t m, bool fast_scan) {
    auto index = std::make_unique<IVFIndex>(12, 100, 8);
    index->enable_pq(m, 16, fast_scan);
    const std::vector<float> train = testing::random_floats(400 * 12, 3);
    index->train(train, 400, 6, 11);
    return index;
}

// Through batch and single adds and a removal, every list holds exactly the blocks of its entries,
// and they decode to the codes the same training gives one-byte codes.
TEST(FastScanIndex, ListsHoldTheBlocksOfTheirEntries) {
    for (const std::size_t m : {3, 4}) {
        const auto fast = trained_ivf(m, true);
        const auto bytes = trained_ivf(m, false);
        EXPECT_TRUE(fast->fast_scan());
        EXPECT_FALSE(bytes->fast_scan());
        const std::vector<float> data = testing::random_floats(3000 * 12, 8);
        for (IVFIndex* index : {fast.get(), bytes.get()}) {
            index->add_batch(std::span(data).first(2900 * 12), 2900);
            for (std::size_t i = 2900; i < 3000; ++i)
                index->add(std::span(data).subspan(i * 12, 12));
            std::vector<std::int64_t> gone;
            for (std::int64_t id = 0; id < 3000; id += 3) gone.push_back(id);
            EXPECT_EQ(index->remove_ids(gone), 1000u);
        }
        const CodeLayout packed(m, true);
        std::vector<std::uint8_t> code(m);
        std::size_t entries = 0;
        for (std::size_t c = 0; c < 100; ++c) {
            const InvertedList* list = fast->list(c);
            const InvertedList* twin = bytes->list(c);
            ASSERT_EQ(list == nullptr, twin == nullptr) << c;
            if (list == nullptr) continue;
            ASSERT_EQ(list->ids, twin->ids);
            ASSERT_EQ(list->codes.size(), packed.bytes(list->ids.size())) << c;
            for (std::size_t i = 0; i < list->ids.size(); ++i) {
                packed.decode(list->codes.data(), i, code.data());
                EXPECT_TRUE(std::equal(code.begin(), code.end(), twin->codes.begin() + i * m)) << c;
            }
            entries += list->ids.size();
        }
        EXPECT_EQ(entries, 2000u);
    }
}

// The answer worked out from the rule the guide states: the float tables of the probed clusters,
// one step over all of them, every entry's 8-bit sum de-quantized. With 256 subspaces a table is
// 16 KiB, so 300 probes take more than the 4 MiB of tables a query keeps between its passes and
// computes them twice, and 100 probes fit: both ways give the rule's distances bit for bit.
TEST(FastScanIndex, ScoresAreTheRulesOnEitherWayOfKeepingTheTables) {
    constexpr std::size_t kDimWide = 256, kLists = 300, kM = 256, kN = 2000, kK = 50;
    IVFIndex index(kDimWide, kLists, kLists);
    index.enable_pq(kM, 16, true);
    const std::vector<float> train = testing::random_floats(600 * kDimWide, 4);
    index.train(train, 600, 3, 2);
    const std::vector<float> data = testing::random_floats(kN * kDimWide, 5);
    index.add_batch(data, kN);
    const std::vector<float> queries = testing::random_floats(3 * kDimWide, 6);
    const PQCodebook& pq = *index.codebook();
    for (const std::size_t nprobe : {kLists, std::size_t{100}}) {
        index.set_nprobe(nprobe);
        for (std::size_t r = 0; r < 3; ++r) {
            const float* q = queries.data() + r * kDimWide;
            // The probes: the nprobe nearest centroids by (distance, cluster).
            std::vector<std::pair<float, std::size_t>> near;
            for (std::size_t c = 0; c < kLists; ++c)
                near.emplace_back(
                    l2_distance_avx2(index.centroids().data() + c * kDimWide, q, kDimWide), c);
            std::sort(near.begin(), near.end());
            near.resize(nprobe);
            std::vector<float> tables(nprobe * kM * 16), row_min(nprobe * kM), residual(kDimWide);
            float widest = 0.0f;
            for (std::size_t p = 0; p < nprobe; ++p) {
                const float* centroid = index.centroids().data() + near[p].second * kDimWide;
                for (std::size_t j = 0; j < kDimWide; ++j) residual[j] = q[j] - centroid[j];
                pq.compute_adc_table(residual, std::span(tables).subspan(p * kM * 16, kM * 16));
                ASSERT_TRUE(detail::table_range(tables.data() + p * kM * 16, kM,
                                                row_min.data() + p * kM, widest));
            }
            const detail::TableStep step = detail::table_step(widest, kM);
            std::vector<std::pair<float, std::uint64_t>> scored;
            std::vector<std::uint8_t> lut(kM * 16), code(kM);
            const CodeLayout layout(kM, true);
            for (std::size_t p = 0; p < nprobe; ++p) {
                const InvertedList* list = index.list(near[p].second);
                if (list == nullptr) continue;
                const float bias = detail::quantize_table(
                    tables.data() + p * kM * 16, row_min.data() + p * kM, kM, step, lut.data());
                for (std::size_t i = 0; i < list->ids.size(); ++i) {
                    layout.decode(list->codes.data(), i, code.data());
                    std::uint32_t sum = 0;
                    for (std::size_t s = 0; s < kM; ++s) sum += lut[s * 16 + code[s]];
                    scored.emplace_back(detail::dequantize(bias, sum, step.step), list->ids[i]);
                }
            }
            std::sort(scored.begin(), scored.end());
            const std::vector<Neighbor> got = index.query({q, kDimWide}, kK);
            ASSERT_EQ(got.size(), kK);
            for (std::size_t j = 0; j < kK; ++j) {
                EXPECT_EQ(std::bit_cast<std::uint32_t>(got[j].distance),
                          std::bit_cast<std::uint32_t>(scored[j].first))
                    << nprobe << " " << r << " " << j;
                if (scored[j].first < scored[kK - 1].first) {
                    EXPECT_EQ(got[j].id, scored[j].second) << nprobe << " " << r << " " << j;
                }
            }
        }
    }
}

TEST(FastScanIndex, RefusesWhatItCannotScoreAndChangesNothing) {
    IVFIndex index(8, 100, 4);
    EXPECT_THROW(index.enable_pq(4, 8, true), std::invalid_argument);
    EXPECT_THROW(index.enable_pq(4, 256, true), std::invalid_argument);
    EXPECT_EQ(index.codebook(), nullptr);
    index.set_pq_distance(PQDistance::SDC);
    EXPECT_THROW(index.enable_pq(4, 16, true), std::invalid_argument);
    EXPECT_EQ(index.codebook(), nullptr);
    EXPECT_FALSE(index.fast_scan());
    index.set_pq_distance(PQDistance::ADC);
    index.enable_pq(4, 16, true);
    EXPECT_THROW(index.set_pq_distance(PQDistance::SDC), std::invalid_argument);
    EXPECT_EQ(index.pq_distance(), PQDistance::ADC);
    EXPECT_TRUE(index.fast_scan());
    // Byte codes again, by a later enable_pq.
    index.enable_pq(4, 16);
    EXPECT_FALSE(index.fast_scan());
    index.set_pq_distance(PQDistance::SDC);

    // 65536 subspaces would leave a 16-bit sum no room for an entry of 1.
    IVFIndex wide(65536, 100, 4);
    EXPECT_THROW(wide.enable_pq(65536, 16, true), std::invalid_argument);
    EXPECT_EQ(wide.codebook(), nullptr);

    // Parts that claim fast-scan codes without a codebook of 16 centroids.
    IVFIndex::Parts parts;
    parts.dim = 8;
    parts.fast_scan = true;
    EXPECT_THROW(IVFIndex{std::move(parts)}, std::invalid_argument);
}

}  // namespace
}  // namespace corvane
