// The checksum of saved sections and directories.
#include "io/checksum.h"

#include "corvane/io/persistence.h"

namespace corvane::detail {

std::uint64_t checksum_of(const std::byte* p, std::size_t n) {
    Checksum c;
    c.update(p, n);
    return c.finish();
}

std::uint64_t checksum(std::span<const std::byte> bytes) {
    return checksum_of(bytes.data(), bytes.size());
}

}  // namespace corvane::detail
