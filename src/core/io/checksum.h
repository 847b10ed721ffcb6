// The checksum of saved sections and directories (docs/FORMAT.md).
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace corvane::detail {

// The section checksum: position-weighted sums of the data's 64-bit words in four lanes (a
// Fletcher-style checksum that runs at the speed of memory), mixed with the byte length at the
// end. See docs/FORMAT.md.
class Checksum {
public:
    static constexpr std::uint64_t P1 = 0x9E3779B185EBCA87ull;
    static constexpr std::uint64_t P2 = 0xC2B2AE3D27D4EB4Full;
    static constexpr std::uint64_t P3 = 0x165667B19E3779F9ull;

    void update(const std::byte* p, std::size_t n) {
        // An empty piece may come from an empty vector, whose data() can be null: memcpy must
        // not be handed it, even for zero bytes.
        if (n == 0) return;
        length_ += n;
        if (pending_ != 0) {
            const std::size_t take = std::min(n, std::size_t{32} - pending_);
            std::memcpy(buffer_.data() + pending_, p, take);
            pending_ += take;
            p += take;
            n -= take;
            if (pending_ < 32) return;
            blocks(buffer_.data(), 1);
            pending_ = 0;
        }
        blocks(p, n / 32);
        p += n / 32 * 32;
        n %= 32;
        if (n != 0) std::memcpy(buffer_.data(), p, n);
        pending_ = n;
    }

    /// Continues this checksum with the bytes `later` has seen, as if update() had been handed
    /// them here: the parts of a long stretch can be summed on several threads and joined in
    /// order. This checksum must hold a whole number of 32-byte blocks.
    void join(const Checksum& later) {
        // Blocks b_1..b_n after a state (s, w) give s + sum b_i and w + n s + (the weighted sum
        // of the b_i alone): the sums are linear in the blocks.
        const std::uint64_t blocks = (later.length_ - later.pending_) / 32;
        for (std::size_t i = 0; i < 4; ++i) {
            weighted_[i] += blocks * sums_[i] + later.weighted_[i];
            sums_[i] += later.sums_[i];
        }
        buffer_ = later.buffer_;
        pending_ = later.pending_;
        length_ += later.length_;
    }

    /// Bytes taken but not yet summed (fewer than a 32-byte block).
    std::size_t pending() const { return pending_; }

    std::uint64_t finish() {
        if (pending_ != 0) {
            std::memset(buffer_.data() + pending_, 0, 32 - pending_);
            blocks(buffer_.data(), 1);
            pending_ = 0;
        }
        std::uint64_t h = length_ * P3;
        for (std::uint64_t v : sums_) h = std::rotl(h ^ v, 27) * P1 + P3;
        for (std::uint64_t v : weighted_) h = std::rotl(h ^ v, 31) * P2 + P1;
        h ^= h >> 33;
        h *= P2;
        h ^= h >> 29;
        h *= P3;
        h ^= h >> 32;
        return h;
    }

private:
    // Lane i adds word i of each 32-byte block to its sum, then that sum to its weighted sum, so
    // that every word counts once in the sum and as often as the blocks from its own to the end in
    // the weighted sum: moved, swapped or lost blocks change the result. All modulo 2^64.
    void blocks(const std::byte* p, std::size_t count) {
        // Four lanes of 64 bits: one 256-bit vector with AVX2, two adds per block.
        using Lanes = std::uint64_t __attribute__((vector_size(32)));
        Lanes s, w;
        std::memcpy(&s, sums_.data(), 32);
        std::memcpy(&w, weighted_.data(), 32);
        for (std::size_t b = 0; b < count; ++b, p += 32) {
            Lanes x;
            std::memcpy(&x, p, 32);
            s += x;
            w += s;
        }
        std::memcpy(sums_.data(), &s, 32);
        std::memcpy(weighted_.data(), &w, 32);
    }

    std::array<std::uint64_t, 4> sums_{};
    std::array<std::uint64_t, 4> weighted_{};
    std::array<std::byte, 32> buffer_{};
    std::size_t pending_ = 0;
    std::uint64_t length_ = 0;
};

/// The checksum of n bytes at p.
std::uint64_t checksum_of(const std::byte* p, std::size_t n);

}  // namespace corvane::detail
