// The AVX2 kernels against the portable forms, over lengths that reach every tail path.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "corvane/kernels/distance.h"
#include "corvane/kernels/kernels.h"
#include "helpers.h"

namespace corvane {
namespace {

using corvane::testing::random_floats;
using corvane::testing::random_integers;

using Kernel = float (*)(const float*, const float*, std::size_t);

struct KernelPair {
    const char* name;
    Kernel portable;
    Kernel avx2;
    Kernel neon;
};

const KernelPair kPairs[] = {
    {"l2", l2_distance_scalar, l2_distance_avx2, l2_distance_neon},
    {"cosine", cosine_distance_scalar, cosine_distance_avx2, cosine_distance_neon},
};

std::vector<std::size_t> lengths() {
    std::vector<std::size_t> ns;
    for (std::size_t n = 0; n <= 40; ++n) ns.push_back(n);
    for (std::size_t n : {63, 64, 65, 97, 128, 384, 1000}) ns.push_back(n);
    return ns;
}

double l2_reference(const std::vector<float>& a, const std::vector<float>& b) {
    double s = 0;
    for (std::size_t i = 0; i < a.size(); ++i) s += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    return s;
}

TEST(Distance, IntegerInputsAreExactForEveryLength) {
    for (std::size_t n : lengths()) {
        const auto a = random_integers(n, 1u + unsigned(n));
        const auto b = random_integers(n, 1000u + unsigned(n));
        const float expected = static_cast<float>(l2_reference(a, b));
        EXPECT_EQ(l2_distance_scalar(a.data(), b.data(), n), expected) << n;
        EXPECT_EQ(l2_distance_avx2(a.data(), b.data(), n), expected) << n;
    }
}

TEST(Distance, FormsAgreeForEveryLength) {
    for (const auto& k : kPairs) {
        for (std::size_t n : lengths()) {
            const auto a = random_floats(n, 7u + unsigned(n));
            const auto b = random_floats(n, 9000u + unsigned(n));
            const float p = k.portable(a.data(), b.data(), n);
            const float v = k.avx2(a.data(), b.data(), n);
            // The NEON entry points are exactly the portable forms on x86-64.
            EXPECT_EQ(k.neon(a.data(), b.data(), n), p) << k.name << " n=" << n;
            if (n < 8) {
                EXPECT_EQ(v, p) << k.name << " n=" << n;  // same sequential order
            } else {
                EXPECT_NEAR(v, p, 1e-5f * std::max(1.0f, std::fabs(p))) << k.name << " n=" << n;
            }
        }
    }
}

// The inner product against an exact sum, and its forms against each other: each term of a sum of
// small integers is exact, so every order of summation gives the same float.
TEST(InnerProduct, IntegerInputsAreExactAndFormsAgree) {
    for (std::size_t n : lengths()) {
        const auto a = random_integers(n, 3u + unsigned(n));
        const auto b = random_integers(n, 500u + unsigned(n));
        double exact = 0;
        for (std::size_t i = 0; i < n; ++i) exact += double(a[i]) * b[i];
        EXPECT_EQ(inner_product_scalar(a.data(), b.data(), n), static_cast<float>(exact)) << n;
        EXPECT_EQ(inner_product_avx2(a.data(), b.data(), n), static_cast<float>(exact)) << n;
        EXPECT_EQ(inner_product_neon(a.data(), b.data(), n), static_cast<float>(exact)) << n;
    }
}

// What an index that keeps its vectors' norms computes is the row-wise cosine distance itself,
// bit for bit, zero vectors and NaN included.
TEST(Cosine, FromNormsIsTheRowWiseKernel) {
    for (std::size_t n : lengths()) {
        auto a = random_floats(n, 11u + unsigned(n), -50.0f, 50.0f);
        const auto b = random_floats(n, 77u + unsigned(n), -50.0f, 50.0f);
        const std::vector<float> zero(n, 0.0f);
        const std::vector<float>* sides[] = {&a, &zero};
        for (const std::vector<float>* x : sides) {
            const float want = cosine_distance_avx2(x->data(), b.data(), n);
            const float got = cosine_from_norms(inner_product_avx2(x->data(), b.data(), n),
                                                norm_avx2(x->data(), n), norm_avx2(b.data(), n));
            EXPECT_EQ(std::bit_cast<std::uint32_t>(got), std::bit_cast<std::uint32_t>(want)) << n;
        }
        if (n > 0) {
            a[n / 2] = std::numeric_limits<float>::quiet_NaN();
            EXPECT_TRUE(
                std::isnan(cosine_from_norms(inner_product_avx2(a.data(), b.data(), n),
                                             norm_avx2(a.data(), n), norm_avx2(b.data(), n))));
        }
    }
}

TEST(Distance, EmptyVectors) {
    EXPECT_EQ(l2_distance_scalar(nullptr, nullptr, 0), 0.0f);
    EXPECT_EQ(l2_distance_avx2(nullptr, nullptr, 0), 0.0f);
    EXPECT_EQ(cosine_distance_scalar(nullptr, nullptr, 0), 1.0f);
    EXPECT_EQ(cosine_distance_avx2(nullptr, nullptr, 0), 1.0f);
}

TEST(Distance, EveryElementCountedOnce) {
    // A single difference of 1 placed at every position of vectors that cross block boundaries.
    for (std::size_t n : {8, 9, 15, 16, 17, 31, 33}) {
        for (std::size_t pos = 0; pos < n; ++pos) {
            std::vector<float> a(n, 2.0f), b(n, 2.0f);
            b[pos] = 3.0f;
            EXPECT_EQ(l2_distance_avx2(a.data(), b.data(), n), 1.0f) << n << " " << pos;
        }
    }
}

TEST(Distance, CosineZeroNormRule) {
    for (std::size_t n : {3, 8, 17}) {
        const std::vector<float> zero(n, 0.0f);
        const auto x = random_floats(n, 3);
        const std::vector<float> tiny(n, 1e-6f / std::sqrt(static_cast<float>(n)));
        for (const auto& k : kPairs) {
            if (k.portable != cosine_distance_scalar) continue;
            EXPECT_EQ(k.portable(zero.data(), x.data(), n), 1.0f);
            EXPECT_EQ(k.avx2(x.data(), zero.data(), n), 1.0f);
            EXPECT_EQ(k.avx2(zero.data(), zero.data(), n), 1.0f);
            // Both norms about 1e-6: their product is below 1e-10.
            EXPECT_EQ(k.portable(tiny.data(), tiny.data(), n), 1.0f);
            EXPECT_EQ(k.avx2(tiny.data(), tiny.data(), n), 1.0f);
        }
    }
}

TEST(Distance, CosineOfSameAndOppositeVectors) {
    for (std::size_t n : {1, 7, 8, 33, 128}) {
        const auto x = random_floats(n, 11u + unsigned(n));
        std::vector<float> neg(x);
        for (auto& v : neg) v = -v;
        EXPECT_NEAR(cosine_distance_avx2(x.data(), x.data(), n), 0.0f, 1e-6f);
        EXPECT_NEAR(cosine_distance_scalar(x.data(), x.data(), n), 0.0f, 1e-6f);
        EXPECT_NEAR(cosine_distance_avx2(x.data(), neg.data(), n), 2.0f, 1e-6f);
    }
}

TEST(Distance, SwappingArgumentsChangesNothing) {
    for (const auto& k : kPairs) {
        for (std::size_t n : {5, 8, 19, 64}) {
            const auto a = random_floats(n, 21u + unsigned(n));
            const auto b = random_floats(n, 42u + unsigned(n));
            EXPECT_EQ(k.avx2(a.data(), b.data(), n), k.avx2(b.data(), a.data(), n));
            EXPECT_EQ(k.portable(a.data(), b.data(), n), k.portable(b.data(), a.data(), n));
        }
    }
}

TEST(Distance, NaNPropagates) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const auto& k : kPairs) {
        for (std::size_t n : {1, 8, 9, 16, 33}) {
            for (std::size_t pos : {std::size_t{0}, n - 1}) {
                auto a = random_floats(n, 5);
                const auto b = random_floats(n, 6);
                a[pos] = nan;
                EXPECT_TRUE(std::isnan(k.portable(a.data(), b.data(), n))) << k.name << n;
                EXPECT_TRUE(std::isnan(k.avx2(a.data(), b.data(), n))) << k.name << n;
                EXPECT_TRUE(std::isnan(k.avx2(b.data(), a.data(), n))) << k.name << n;
            }
        }
    }
}

TEST(Distance, UnalignedPointers) {
    const auto buf = random_floats(200, 77);
    for (std::size_t off = 0; off < 8; ++off) {
        const float* a = buf.data() + off;
        const float* b = buf.data() + 100 + (7 - off);
        EXPECT_NEAR(l2_distance_avx2(a, b, 64), l2_distance_scalar(a, b, 64), 1e-4f);
    }
}

// Lengths that reach every tail path of the block loop, and row counts that reach every mix of
// groups of eight, a group of four and single rows.
const std::size_t kKernelLengths[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                      11, 12, 13, 14, 15, 16, 17, 31, 33, 97, 128};
const std::size_t kRowCounts[] = {0, 1, 3, 4, 5, 7, 8, 9, 11, 12, 13, 16, 20, 27};

using RowsKernel = void (*)(const float*, std::size_t, const float*, std::size_t, float*);

// A single-row kernel and its two many-row forms.
struct RowsFamily {
    const char* name;
    Kernel one;
    RowsKernel side_by_side;
    RowsKernel streamed;
};

const RowsFamily kRowsFamilies[] = {
    {"l2", l2_distance_avx2, l2_distances_avx2, l2_distances_streamed_avx2},
    {"inner product", inner_product_avx2, inner_products_avx2, inner_products_streamed_avx2},
};

// Expects out[i] to be the single-row kernel's value for (row i, q) to the bit from both many-row
// kernels of every family, for `count` rows starting at rows. Where two different NaNs meet, which
// one an addition passes on depends on the operand order the compiler picks (it may swap the
// operands of a commutative operation), in either kernel: there a NaN is all that is expected.
void expect_rows_match(const float* rows, std::size_t count, const float* q, std::size_t n,
                       const char* what) {
    for (const RowsFamily& family : kRowsFamilies) {
        const std::pair<const char*, RowsKernel> kernels[] = {{"side by side", family.side_by_side},
                                                              {"streamed", family.streamed}};
        for (const auto& [form, kernel] : kernels) {
            const std::string name = std::string(family.name) + ' ' + form;
            std::vector<float> out(count + 1, -1.0f);
            kernel(rows, count, q, n, out.data());
            for (std::size_t i = 0; i < count; ++i) {
                const float want = family.one(rows + i * n, q, n);
                if (std::isnan(want)) {
                    EXPECT_TRUE(std::isnan(out[i]))
                        << name << ' ' << what << " n=" << n << " rows=" << count << " row " << i;
                } else {
                    EXPECT_EQ(std::bit_cast<std::uint32_t>(out[i]),
                              std::bit_cast<std::uint32_t>(want))
                        << name << ' ' << what << " n=" << n << " rows=" << count << " row " << i;
                }
            }
            EXPECT_EQ(out[count], -1.0f) << name << " wrote past the last row";
        }
    }
}

TEST(MultiRowKernels, EqualsTheSingleRowKernelBitForBit) {
    for (std::size_t n : kKernelLengths) {
        for (std::size_t count : kRowCounts) {
            const auto seed = static_cast<std::uint32_t>(n * 100 + count);
            // Wide random values round at every step; small integers are exact.
            const auto rows = random_floats(count * n, seed, -100.0f, 100.0f);
            const auto q = random_floats(n, seed + 7, -100.0f, 100.0f);
            expect_rows_match(rows.data(), count, q.data(), n, "random");
            const auto int_rows = random_integers(count * n, seed);
            const auto int_q = random_integers(n, seed + 7);
            expect_rows_match(int_rows.data(), count, int_q.data(), n, "integer");
        }
    }
}

TEST(MultiRowKernels, UnalignedRowsAndQuery) {
    const auto buf = random_floats(40 * 33 + 8 + 33, 99);
    for (std::size_t off = 0; off < 8; ++off)
        expect_rows_match(buf.data() + off, 40, buf.data() + 40 * 33 + (7 - off), 33, "unaligned");
}

TEST(MultiRowKernels, SpecialValuesKeepTheirBits) {
    // NaNs of different signs and payloads on both sides, infinities whose difference is NaN,
    // signed zeros and values whose squares overflow.
    const float specials[] = {std::bit_cast<float>(0x7fc00001u),
                              std::bit_cast<float>(0xffc00002u),
                              std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(),
                              -0.0f,
                              0.0f,
                              1e30f};
    std::mt19937 engine(5);
    for (std::size_t n : kKernelLengths) {
        for (std::size_t count : {4, 8, 13}) {
            auto rows = random_floats(count * n, 3);
            auto q = random_floats(n, 4);
            for (std::size_t t = 0; t < (count * n) / 3; ++t)
                rows[engine() % (count * n)] = specials[engine() % std::size(specials)];
            for (std::size_t t = 0; t < n / 4 + 1 && n > 0; ++t)
                q[engine() % n] = specials[engine() % std::size(specials)];
            expect_rows_match(rows.data(), count, q.data(), n, "special");
        }
    }
}

// The many-at-once form against cosine_from_norms, to the bit: every count of the block loop and
// tail, with norm products on both sides of the zero rule's threshold, zero, NaN and infinite
// norms and dot products.
TEST(Cosine, FromNormsManyEqualsOneAtATime) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float specials[] = {0.0f,   -0.0f, nan, inf, 1e-5f, 1e-5f * 0.99999f, 1e-5f * 1.00001f,
                              1e-30f, 1e30f};
    std::mt19937 engine(13);
    for (std::size_t count : kRowCounts) {
        for (const float norm_b : {1.0f, 1e-5f, 0.0f, nan, inf, 3e4f}) {
            auto dots = random_floats(count, static_cast<std::uint32_t>(count + 1), -2.0f, 2.0f);
            auto norms = random_floats(count, static_cast<std::uint32_t>(count + 2), 0.0f, 2.0f);
            for (std::size_t i = 0; i < count; i += 2) {
                norms[i] = specials[engine() % std::size(specials)];
                if (i % 3 == 0) dots[i] = specials[engine() % std::size(specials)];
            }
            std::vector<float> out(count + 1, -1.0f);
            detail::cosines_from_norms(dots.data(), norms.data(), norm_b, count, out.data());
            for (std::size_t i = 0; i < count; ++i)
                EXPECT_EQ(
                    std::bit_cast<std::uint32_t>(out[i]),
                    std::bit_cast<std::uint32_t>(cosine_from_norms(dots[i], norms[i], norm_b)))
                    << "count " << count << " norm_b " << norm_b << " entry " << i;
            EXPECT_EQ(out[count], -1.0f) << "wrote past the last entry";
            // In place, as the exact scan calls it.
            detail::cosines_from_norms(dots.data(), norms.data(), norm_b, count, dots.data());
            for (std::size_t i = 0; i < count; ++i)
                EXPECT_EQ(std::bit_cast<std::uint32_t>(dots[i]),
                          std::bit_cast<std::uint32_t>(out[i]));
        }
    }
}

// The code sums in their defining order: one running float sum per code, ascending subspace.
float serial_sum(const std::vector<const float*>& rows, const std::uint8_t* code) {
    float s = 0.0f;
    for (std::size_t sub = 0; sub < rows.size(); ++sub) s = s + rows[sub][code[sub]];
    return s;
}

TEST(LookupSums, EqualsTheSerialSumBitForBit) {
    std::mt19937 engine(17);
    for (std::size_t m : {1, 2, 3, 4, 7, 8, 16, 17, 32}) {
        for (std::size_t ksub : {1, 16, 256}) {
            // Rows at arbitrary places of one table, as the code-to-code rows are.
            const auto table =
                random_floats(m * ksub * 2, static_cast<std::uint32_t>(m + ksub), 0.0f, 1000.0f);
            std::vector<const float*> rows(m);
            for (auto& r : rows) r = table.data() + engine() % (table.size() - ksub + 1);
            for (std::size_t count : kRowCounts) {
                std::vector<std::uint8_t> codes(count * m);
                for (auto& c : codes) c = static_cast<std::uint8_t>(engine() % ksub);
                std::vector<float> out(count + 1, -1.0f);
                lookup_sums(rows.data(), m, codes.data(), count, out.data());
                for (std::size_t i = 0; i < count; ++i)
                    EXPECT_EQ(std::bit_cast<std::uint32_t>(out[i]),
                              std::bit_cast<std::uint32_t>(serial_sum(rows, &codes[i * m])))
                        << "m=" << m << " ksub=" << ksub << " count=" << count << " code " << i;
                EXPECT_EQ(out[count], -1.0f) << "wrote past the last code";
            }
        }
    }
}

}  // namespace
}  // namespace corvane
