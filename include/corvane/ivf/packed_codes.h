// 4-bit product codes of the inverted file: the blocked layout a register scan reads, how a list
// stores its codes (one byte per subspace, or packed), and the 8-bit tables a query scores with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "corvane/kernels/fast_scan.h"

namespace corvane::detail {

// The packed layout. A list of L codes of m subspaces (16 centroids each) is ceil(L / 32)
// blocks of kFastScanBlock codes, in list order. The subspaces are padded to an even count m_pad
// (a last subspace whose codes are all 0 when m is odd); a block is, for each subspace s in
// ascending order, 16 bytes: byte i holds the code of the block's entry i in its low nibble and
// that of entry i + 16 in its high nibble (fast_scan.h in kernels). The entries of a last block
// beyond L, and the padded subspace, are written as zeros and read by no one: a scan masks them
// out and the padded subspace's table row is all zero, so every byte value of them is harmless.

/// The subspaces of the packed layout: m rounded up to even.
inline std::size_t packed_subspaces(std::size_t m) { return m + (m & 1); }
/// Bytes of one block: packed_subspaces(m) x 16.
inline std::size_t packed_block_bytes(std::size_t m) { return packed_subspaces(m) * 16; }
/// Blocks that hold `entries` codes.
inline std::size_t packed_blocks(std::size_t entries) {
    return (entries + kFastScanBlock - 1) / kFastScanBlock;
}

/// How the lists of an index store their codes: m bytes per entry, or packed 4-bit codes in
/// blocks. The inverted file changes its lists' codes only through these operations.
class CodeLayout {
public:
    CodeLayout(std::size_t m, bool packed) : m_(m), packed_(packed) {}

    bool packed() const { return packed_; }
    /// Bytes that `entries` codes take.
    std::size_t bytes(std::size_t entries) const {
        return packed_ ? packed_blocks(entries) * packed_block_bytes(m_) : entries * m_;
    }
    /// Appends n codes (n x m bytes, one per subspace; below 16 when packed) to the `entries`
    /// codes held in codes. Allocates only beyond codes' capacity, which reserving
    /// bytes(entries + n) beforehand avoids.
    void append(std::vector<std::uint8_t>& codes, std::size_t entries, const std::uint8_t* add,
                std::size_t n) const;
    /// The code of entry i (m bytes) into out.
    void decode(const std::uint8_t* codes, std::size_t i, std::uint8_t* out) const;
    /// Writes the code of entry `from` over that of entry `to`.
    void move(std::uint8_t* codes, std::size_t from, std::size_t to) const;
    /// Keeps the first `entries` codes (of more held); packed, the entries after them in the last
    /// block become zeros, as a list that never held more has them. Never allocates.
    void truncate(std::vector<std::uint8_t>& codes, std::size_t entries) const;

private:
    std::size_t m_;
    bool packed_;
};

// The 8-bit tables. A query's float tables (one per probed list, m rows of 16 floats: squared
// distances of the residual under L2, the inner-product table with the list's constant in row 0
// under inner product and cosine) are quantized with one step per query, over the tables of
// every list it probes, and an offset per row, the row's minimum:
//   widest = the largest row span (maximum - minimum) over the query's tables;
//   entry = round((value - row minimum) x scale), to nearest with ties to even, at most max_entry,
//   with scale = max_entry / widest and max_entry = max_lut_entry(m);
//   a code's score is dequantize(bias, sum of its entries, step), with step = widest / max_entry
//   and bias the sum of the row minima of its list's table, in subspace order, in float.
// Capping entries at max_entry keeps every sum of m entries within 65535, the reach of the
// scan's 16-bit lanes. The step depends on the query and the probed clusters alone, never on
// what their lists hold, so filters and removals leave the other entries' scores as they were.

/// The largest 8-bit entry for m subspaces: min(255, 65535 / m). m must be in [1, 65535].
inline std::uint32_t max_lut_entry(std::size_t m) {
    const std::size_t cap = 65535 / m;
    return static_cast<std::uint32_t>(cap < 255 ? cap : 255);
}

/// How one query's tables are quantized and its sums read back.
struct TableStep {
    float step;   ///< widest / max_entry: the score of a unit of sum
    float scale;  ///< max_entry / widest (0 when widest is 0; at most the largest float)
    float cap;    ///< max_entry
};
TableStep table_step(float widest, std::size_t m);

/// Writes the minimum of each of the m rows of table (m x 16 floats) to row_min and raises widest
/// to the largest row span. Returns false, leaving widest as it was, when the table holds a value
/// or a span that is not finite: such a table scores nothing.
bool table_range(const float* table, std::size_t m, float* row_min, float& widest);

/// Quantizes table (m x 16 floats, row minima row_min) into lut (packed_subspaces(m) x 16 bytes;
/// a padded row is zeros) by the rule above, and returns the bias.
float quantize_table(const float* table, const float* row_min, std::size_t m, const TableStep& step,
                     std::uint8_t* lut);

/// The score of a sum of 8-bit entries: bias + sum x step, each operation rounded once. The
/// product passes through an empty asm statement, which no compiler sees through, so that no
/// caller compiled with contraction fuses the two into one multiply-add.
inline float dequantize(float bias, std::uint32_t sum, float step) {
    float product = static_cast<float>(sum) * step;
    __asm__("" : "+x"(product));
    return bias + product;
}

/// The smallest sum in [0, 65535] whose score is not below threshold, or 65536 when there is
/// none: as a score only grows with its sum, exactly the sums below it score below threshold.
std::uint32_t sum_limit(float bias, float step, float threshold);

}  // namespace corvane::detail
