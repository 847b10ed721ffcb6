// The container of saved objects, which knows no object kinds: the header, the directory of
// objects (a kind number, fifteen settings, the section entries), sections at fixed 64-byte
// aligned offsets with their checksums, and reading a section in bounded steps
// (docs/FORMAT.md).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "corvane/common/parallel.h"
#include "corvane/common/storage.h"
#include "io/bytes.h"
#include "io/checksum.h"

namespace corvane::detail {

inline constexpr char kMagic[8] = {'O', 'M', 'B', 'R', 'I', 'K', '\r', '\n'};
inline constexpr std::size_t kHeaderBytes = 64;
inline constexpr std::size_t kObjectBytes = 128;
inline constexpr std::size_t kSectionBytes = 48;
inline constexpr std::size_t kAlign = 64;
inline constexpr std::size_t kSettings = 15;
inline constexpr std::size_t kMaxObjects = 64;  // a base and up to 63 wrappers around it
inline constexpr std::size_t kMaxSections = 10;
// Reading a stream of unknown length allocates at most this much ahead of the bytes it has.
inline constexpr std::size_t kChunkBytes = std::size_t{16} << 20;
// Reading a section into memory already reserved goes in steps that stay in the cache.
inline constexpr std::size_t kCopyStepBytes = std::size_t{256} << 10;
// A section of two parts or more is read by several threads, a part at a time.
inline constexpr std::size_t kReadPartBytes = std::size_t{4} << 20;

enum class DType : std::uint32_t { F32 = 1, U8 = 2, U16 = 3, U32 = 4, U64 = 5 };

std::size_t item_size(DType t);

template <class T>
constexpr DType dtype_of() {
    if constexpr (std::is_same_v<T, float>) return DType::F32;
    if constexpr (std::is_same_v<T, std::uint8_t>) return DType::U8;
    if constexpr (std::is_same_v<T, std::uint16_t>) return DType::U16;
    if constexpr (std::is_same_v<T, std::uint32_t>) return DType::U32;
    if constexpr (std::is_same_v<T, std::uint64_t>) return DType::U64;
}

/// A stretch of bytes a section is written from.
struct Piece {
    const std::byte* data;
    std::size_t bytes;
};

struct Section {
    DType dtype;
    std::uint64_t rows = 0, cols = 0;
    std::uint64_t offset = 0, bytes = 0, checksum = 0;
    std::vector<Piece> pieces;  ///< writer only: the bytes, in order
};

/// One object of a file: its kind's number, its settings and its sections.
struct Object {
    std::uint32_t kind = 0;
    std::array<std::uint64_t, kSettings> settings{};
    std::vector<Section> sections;
    /// Writer only: small arrays made for the file, which sections point into.
    std::vector<std::shared_ptr<const void>> owned;
};

/// Settings as a struct of named 64-bit fields, from position `first` on.
template <class S>
S settings_of(const Object& o, std::size_t first = 0) {
    static_assert(std::is_trivially_copyable_v<S> && sizeof(S) % 8 == 0);
    S s;
    std::memcpy(&s, o.settings.data() + first, sizeof(S));
    return s;
}
template <class S>
void set_settings(Object& o, const S& s, std::size_t first = 0) {
    std::memcpy(o.settings.data() + first, &s, sizeof(S));
}
template <class S>
constexpr std::size_t setting_count() {
    return sizeof(S) / 8;
}

/// A section of rows x cols elements of T, written from `values` when given.
template <class T>
Section section(std::uint64_t rows, std::uint64_t cols, std::span<const T> values = {}) {
    Section s;
    s.dtype = dtype_of<T>();
    s.rows = rows;
    s.cols = cols;
    if (!values.empty())
        s.pieces.push_back(
            {reinterpret_cast<const std::byte*>(values.data()), values.size_bytes()});
    return s;
}

/// Where the directory and the file end.
struct Layout {
    std::uint64_t directory_bytes = 0;
    std::uint64_t file_bytes = 0;
};

/// Places the sections: each starts at the first multiple of 64 at or after the end of the one
/// before (the first after the directory), and the file ends with the last.
Layout lay_out(std::vector<Object>& objects);

/// Writes the file of the objects (the last is the one saved) under format 1.minor.
void emit(std::vector<Object>& objects, std::uint16_t minor, Sink& sink);

/// What the container asks of the kinds it reads.
struct KindRules {
    /// The kind's name, or null for a number no kind has.
    std::function<const char*(std::uint32_t kind)> name;
    /// The sections of an object of the kind in a file of the minor version.
    std::function<std::size_t(std::uint32_t kind, std::uint16_t minor)> sections;
    /// Checks an object's settings and shapes, given those before it and the count of objects
    /// in the file; throws FileProblem.
    std::function<void(const Object& o, const std::vector<Object>& before, std::size_t count,
                       std::uint16_t minor, std::uint64_t file_bytes)>
        check;
};

/// The directory of a file, checked: every size, offset and setting against each other and the
/// length of the file, before anything large is allocated.
struct Directory {
    std::uint16_t minor = 0;
    std::uint64_t directory_bytes = 0;
    std::uint64_t file_bytes = 0;
    std::vector<Object> objects;
};

/// Reads and checks the header and the directory, leaving src at the end of the directory.
Directory read_directory(Source& src, const KindRules& rules);

/// Throws FileProblem naming the section unless section i of o has this type and shape.
void check_shape(const Object& o, std::size_t i, DType dtype, std::uint64_t rows,
                 std::uint64_t cols, const std::string& name);

/// What a section holds: the structure a search indexes with (rows, codes that could name a
/// centroid outside their table), which is always read into memory of its own and checked, or
/// values only (vectors, codes whose every byte names a centroid), whose bits cannot lead a
/// search outside its arrays: those a mapped file views in place, checking their checksum only
/// on request, so that a program writing into the file can change answers but not bounds.
enum class Contents { Structure, Values };

/// Reads one section's bytes into consecutive destinations, checking its checksum at the end.
class SectionReader {
public:
    SectionReader(Source& src, const Section& s, std::uint64_t& at, const char* name)
        : src_(src), section_(s), name_(name) {
        // Padding between sections is zero.
        std::array<std::byte, kAlign> pad;
        const std::size_t gap = static_cast<std::size_t>(s.offset - at);
        src_.read(pad.data(), gap);
        for (std::size_t i = 0; i < gap; ++i)
            if (pad[i] != std::byte{0}) bad_file("non-zero padding before section " + name_);
        at = s.offset + s.bytes;
    }

    /// Appends n elements to v. Where the source's length is known (and so every size has been
    /// checked against it) the room is reserved at once and filled a cache-sized step at a time,
    /// so that clearing new memory and copying into it touch it once; otherwise v grows in
    /// bounded steps, so that a false count never allocates more than the source holds.
    template <class T>
    void append(std::vector<T>& v, std::size_t n) {
        if (n > (section_.bytes - done_) / sizeof(T)) bad_file("section " + name_ + " overrun");
        std::size_t step = std::max<std::size_t>(1, kChunkBytes / sizeof(T));
        if (src_.size()) {
            v.reserve(v.size() + n);
            prepare_fill(v.data() + v.size(), n * sizeof(T));
            step = std::max<std::size_t>(1, kCopyStepBytes / sizeof(T));
        }
        for (std::size_t left = n; left > 0;) {
            const std::size_t take = std::min(step, left);
            const std::size_t old = v.size();
            v.resize(old + take);
            auto* dst = reinterpret_cast<std::byte*>(v.data() + old);
            src_.read(dst, take * sizeof(T));
            checksum_.update(dst, take * sizeof(T));
            left -= take;
        }
        done_ += n * sizeof(T);
    }

    /// The next n elements as one array: values viewed in place where the source is a mapping,
    /// else read once into memory of its own, not cleared first, which slices of the array
    /// share.
    template <class T>
    Storage<T> take(std::size_t n, Contents contents) {
        if (n > (section_.bytes - done_) / sizeof(T)) bad_file("section " + name_ + " overrun");
        if (n == 0) return {};
        const std::size_t bytes = n * sizeof(T);
        std::optional<Viewed> viewed;
        if (contents == Contents::Values) viewed = src_.view(bytes, alignof(T));
        if (viewed) {
            if (src_.verifies_values()) {
                checksum_.update(viewed->data, bytes);
            } else {
                unchecked_ = true;
            }
            done_ += bytes;
            return Storage<T>::view({reinterpret_cast<const T*>(viewed->data), n},
                                    std::move(viewed->keeper));
        }
        if (!src_.size()) {  // a false count must not allocate ahead of the bytes
            auto items = std::make_shared<std::vector<T>>();
            append(*items, n);
            return Storage<T>::view(*items, items);
        }
        std::shared_ptr<T[]> items = std::make_shared_for_overwrite<T[]>(n);
        fill(reinterpret_cast<std::byte*>(items.get()), bytes);
        done_ += bytes;
        const std::span<const T> filled(items.get(), n);
        return Storage<T>::view(filled, std::move(items));
    }

    void finish() {
        if (done_ != section_.bytes) bad_file("section " + name_ + " was not read whole");
        if (!unchecked_ && checksum_.finish() != section_.checksum)
            bad_file("checksum mismatch in section " + name_);
    }

private:
    /// Reads the next `bytes` bytes into fresh memory at dst, summing them as they arrive. A long
    /// stretch from a source that reads at a position is cut into parts of whole checksum blocks
    /// that threads take one at a time, read and sum, their sums joined in order: the same
    /// checksum, with the page faults of the fresh memory and the copies spread over the
    /// threads, and a thread slowed by other work on its core taking fewer parts.
    void fill(std::byte* dst, std::size_t bytes) {
        if (num_threads() < 2 || bytes < 2 * kReadPartBytes || !src_.reads_at() ||
            checksum_.pending() != 0) {
            prepare_fill(dst, bytes);
            for (std::size_t at = 0; at < bytes;) {
                const std::size_t step = std::min(kCopyStepBytes, bytes - at);
                populate(dst + at, step);
                src_.read(dst + at, step);
                checksum_.update(dst + at, step);
                at += step;
            }
            return;
        }
        // Parts end on a whole checksum block just before a 2 MiB boundary of memory, so that
        // each thread faults in huge pages of its own.
        constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
        const auto base = reinterpret_cast<std::uintptr_t>(dst);
        const std::size_t parts = bytes / kReadPartBytes;
        std::vector<std::size_t> ends(parts + 1, 0);
        for (std::size_t p = 1; p < parts; ++p) {
            const std::uintptr_t huge = (base + p * kReadPartBytes + kHuge - 1) & ~(kHuge - 1);
            ends[p] = std::max(ends[p - 1], std::min<std::size_t>(bytes, huge - base) / 32 * 32);
        }
        ends[parts] = bytes;
        std::vector<Checksum> sums(parts);
        parallel_for(parts, [&](std::size_t p) {
            const std::size_t first = ends[p];
            const std::size_t last = ends[p + 1];
            prepare_fill(dst + first, last - first);
            for (std::size_t at = first; at < last;) {
                const std::size_t step = std::min(kCopyStepBytes, last - at);
                populate(dst + at, step);
                src_.read_at(at, dst + at, step);
                sums[p].update(dst + at, step);
                at += step;
            }
        });
        src_.skip(bytes);
        for (const Checksum& sum : sums) checksum_.join(sum);
    }

    Source& src_;
    const Section& section_;
    std::string name_;
    Checksum checksum_;
    std::uint64_t done_ = 0;
    bool unchecked_ = false;  ///< bytes of values viewed in place without their checksum
};

}  // namespace corvane::detail
