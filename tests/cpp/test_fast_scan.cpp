// Tests of the register scan of 4-bit codes: the kernel's two forms, the packed layout and the
// 8-bit tables.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "corvane/ivf/packed_codes.h"
#include "corvane/kernels/fast_scan.h"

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
const std::size_t kLengths[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 31, 32,
                                33, 97};
const std::size_t kSubspaces[] = {1, 2, 3, 4, 7, 8, 16, 31, 32, 64, 257, 258, 512};

TEST(FastScanKernel, BothFormsGiveTheSumsOfTheTableEntries) {
    for (const std::size_t m : kSubspaces) {
        const std::size_t m_pad = detail::packed_subspaces(m);
        const std::uint32_t top = detail::max_lut_entry(m);
        ASSERT_LE(m * top, 65535u) << m;
        for (const std::size_t len : kLengths) {
            const CodeLayout layout(m, true);
            const std::vector<std::uint8_t> codes = random_codes(len, m, static_cast<std::uint32_t>(7 + 131 * len));
            std::vector<std::uint8_t> packed;
            layout.append(packed, 0, codes.data(), len);
            ASSERT_EQ(packed.size(), layout.bytes(len));
            // Random entries, then every entry at the cap: the largest sums the scan can meet.
            for (const bool at_cap : {false, true}) {
                std::mt19937 engine(static_cast<unsigned>(m * 1000 + len));
                std::vector<std::uint8_t> lut(m_pad * 16, 0);
                for (std::size_t i = 0; i < m * 16; ++i)
                    lut[i] = static_cast<std::uint8_t>(at_cap ? top : engine() % (top + 1));
                for (std::size_t b = 0; b < detail::packed_blocks(len); ++b) {
                    const std::uint8_t* block = packed.data() + b * detail::packed_block_bytes(m);
                    std::uint16_t want[kFastScanBlock];
                    for (std::size_t i = 0; i < kFastScanBlock; ++i) {
                        const std::size_t e = b * kFastScanBlock + i;
                        std::uint32_t sum = 0;
                        for (std::size_t s = 0; s < m; ++s)
                            sum += lut[s * 16 + (e < len ? codes[e * m + s] : 0)];
                        want[i] = static_cast<std::uint16_t>(sum);
                    }
                    for (const std::uint32_t limit :
                         {0u, 1u, static_cast<std::uint32_t>(want[0]), 12345u, 65535u, 65536u}) {
                        std::uint16_t portable[kFastScanBlock], fast[kFastScanBlock];
                        const std::uint32_t mask_portable =
                            detail::fast_scan_block_scalar(block, m_pad, lut.data(), limit, portable);
                        const std::uint32_t mask_fast =
                            detail::fast_scan_block_avx2(block, m_pad, lut.data(), limit, fast);
                        std::uint32_t mask_want = 0;
                        for (std::size_t i = 0; i < kFastScanBlock; ++i) {
                            EXPECT_EQ(portable[i], want[i]) << m << " " << len << " " << i;
                            EXPECT_EQ(fast[i], want[i]) << m << " " << len << " " << i;
                            if (want[i] < limit) mask_want |= std::uint32_t{1} << i;
                        }
                        EXPECT_EQ(mask_portable, mask_want) << m << " " << len << " " << limit;
                        EXPECT_EQ(mask_fast, mask_want) << m << " " << len << " " << limit;
                    }
                }
            }
        }
    }
}

TEST(PackedCodes, AppendDecodeMoveAndTruncateKeepTheLayout) {
    for (const std::size_t m : {1, 2, 3, 8, 33}) {
        for (const bool packed : {false, true}) {
            const CodeLayout layout(m, packed);
            const std::vector<std::uint8_t> codes = random_codes(97, m, 11u + static_cast<unsigned>(m));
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
    const float bias = detail::quantize_table(table.data(), row_min, 2, 4.0f, 255, lut.data());
    EXPECT_EQ(bias, 2.0f);
    const std::uint8_t row0[16] = {0, 0, 0, 1, 1, 1, 2, 2, 2, 2, 2, 3, 3, 3, 4, 4};
    for (std::size_t c = 0; c < 16; ++c) EXPECT_EQ(lut[c], row0[c]) << c;
    // Entries that would round above the cap stay at it.
    detail::quantize_table(table.data(), row_min, 2, 0.1f, 255, lut.data());
    EXPECT_EQ(lut[16 + 15], 255);
    // A step of 0 (every row constant) gives zeros and the bias alone.
    detail::quantize_table(table.data(), row_min, 2, 0.0f, 255, lut.data());
    for (std::uint8_t e : lut) EXPECT_EQ(e, 0);

    // A non-finite value or span scores nothing and leaves widest as it was.
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::infinity()}) {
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

}  // namespace
}  // namespace corvane
