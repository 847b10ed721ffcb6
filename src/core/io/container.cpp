// The container of saved objects: layout, directory, header, and their checks.
#include "io/container.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "corvane/io/persistence.h"

namespace corvane::detail {
namespace {

// Fields are written as they lie in memory; the format is little-endian.
static_assert(std::endian::native == std::endian::little);

// Adding 63 before the truncating division rounds up without a branch: 130 becomes 193 / 64 * 64 =
// 192, while a multiple such as 128 stays as it is. The writer and the reader both place sections
// with this function, so a change here changes which files can be read.
std::uint64_t align_up(std::uint64_t x) { return (x + kAlign - 1) / kAlign * kAlign; }

// a x b, or nullopt when the product does not fit in 64 bits.
std::optional<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b) {
    // Dividing the maximum by a lets the test run without overflowing itself, and a zero a is left
    // out because it cannot be a divisor. With a = 2^33 and b = 2^31 the quotient is 2^31 - 1,
    // less than b, so the result is nullopt.
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::nullopt;
    return a * b;
}

// Little-endian field access on a byte buffer.
template <class T>
void put(std::vector<std::byte>& out, std::size_t at, T value) {
    // Copying bytes needs no alignment of the position. The buffer must already reach at +
    // sizeof(T), since nothing here grows or checks it.
    std::memcpy(out.data() + at, &value, sizeof(T));
}
template <class T>
T get(const std::byte* in, std::size_t at) {
    T value;
    std::memcpy(&value, in + at, sizeof(T));
    return value;
}

// Builds the header and the directory in one buffer. The offsets and byte counts from lay_out and
// the section checksums from emit must be in place already, and objects must not be empty because
// the last one gives the header its kind.
std::vector<std::byte> directory(const std::vector<Object>& objects, std::uint16_t minor,
                                 const Layout& layout) {
    // Zero filling also settles the header bytes that no field covers: the reader refuses a file
    // where bytes 44 to 55 are not zero.
    std::vector<std::byte> out(layout.directory_bytes, std::byte{0});
    std::size_t at = kHeaderBytes;
    for (const Object& o : objects) {
        put<std::uint32_t>(out, at, o.kind);
        put<std::uint32_t>(out, at + 4, static_cast<std::uint32_t>(o.sections.size()));
        for (std::size_t i = 0; i < kSettings; ++i)
            put<std::uint64_t>(out, at + 8 + 8 * i, o.settings[i]);
        at += kObjectBytes;
        for (std::size_t i = 0; i < o.sections.size(); ++i, at += kSectionBytes) {
            const Section& s = o.sections[i];
            // Tags count from 1 within each object, which lets the reader notice entries that are
            // missing or swapped.
            put<std::uint32_t>(out, at, static_cast<std::uint32_t>(i + 1));
            put<std::uint32_t>(out, at + 4, static_cast<std::uint32_t>(s.dtype));
            put<std::uint64_t>(out, at + 8, s.rows);
            put<std::uint64_t>(out, at + 16, s.cols);
            put<std::uint64_t>(out, at + 24, s.offset);
            put<std::uint64_t>(out, at + 32, s.bytes);
            put<std::uint64_t>(out, at + 40, s.checksum);
        }
    }
    std::memcpy(out.data(), kMagic, sizeof kMagic);
    put<std::uint16_t>(out, 8, kFormatMajor);
    put<std::uint16_t>(out, 10, minor);
    put<std::uint32_t>(out, 12, static_cast<std::uint32_t>(objects.size()));
    put<std::uint64_t>(out, 16, layout.directory_bytes);
    put<std::uint64_t>(out, 24, layout.file_bytes);
    // The directory's checksum goes in before the header's, because the header's covers bytes 0 to
    // 55 and so includes this field.
    put<std::uint64_t>(out, 32, checksum_of(out.data() + kHeaderBytes, out.size() - kHeaderBytes));
    put<std::uint32_t>(out, 40, objects.back().kind);
    put<std::uint64_t>(out, 56, checksum_of(out.data(), 56));
    return out;
}

}  // namespace

std::size_t item_size(DType t) {
    switch (t) {
        case DType::F32:
            return 4;
        case DType::U8:
            return 1;
        case DType::U16:
            return 2;
        case DType::U32:
            return 4;
        case DType::U64:
            return 8;
    }
    return 0;
}

// The directory is measured first since the first offset depends on it. One object with two
// sections takes 64 + 128 + 2 * 48 = 288 bytes, so its first section starts at 320; if that holds
// 3 x 5 floats, it ends at 380 and the second starts at 384.
Layout lay_out(std::vector<Object>& objects) {
    Layout layout;
    layout.directory_bytes = kHeaderBytes;
    for (const Object& o : objects)
        layout.directory_bytes += kObjectBytes + kSectionBytes * o.sections.size();
    std::uint64_t at = layout.directory_bytes;
    for (Object& o : objects) {
        for (Section& s : o.sections) {
            s.offset = align_up(at);
            s.bytes = s.rows * s.cols * item_size(s.dtype);
            // An empty section still gets an aligned offset, so a file whose last section is empty
            // ends at that offset, padding included.
            at = s.offset + s.bytes;
        }
    }
    layout.file_bytes = at;
    return layout;
}

// Goes over the pieces twice: once for the checksums, which the directory ahead of the sections
// must contain, and once to write them. The bytes must not change between the passes, or the
// stored checksum will not match the data.
void emit(std::vector<Object>& objects, std::uint16_t minor, Sink& sink) {
    const Layout layout = lay_out(objects);
    for (Object& o : objects) {
        for (Section& s : o.sections) {
            Checksum c;
            for (const Piece& p : s.pieces) c.update(p.data, p.bytes);
            s.checksum = c.finish();
        }
    }
    const std::vector<std::byte> dir = directory(objects, minor, layout);
    sink.write(dir.data(), dir.size());
    static constexpr std::array<std::byte, kAlign> kZeros{};
    std::uint64_t at = dir.size();
    for (const Object& o : objects) {
        for (const Section& s : o.sections) {
            // The gap is below 64 bytes because lay_out aligned the offset from this same
            // position, so one block of zeros is enough. The pieces of a section must add up to
            // its byte count, as the position advances by that count and not by what was written.
            sink.write(kZeros.data(), s.offset - at);
            for (const Piece& p : s.pieces) sink.write(p.data, p.bytes);
            at = s.offset + s.bytes;
        }
    }
}

Directory read_directory(Source& src, const KindRules& rules) {
    std::array<std::byte, kHeaderBytes> header;
    src.read(header.data(), header.size());
    if (std::memcmp(header.data(), kMagic, sizeof kMagic) != 0)
        bad_file("wrong magic number: this is not a saved ombrik object");
    const auto major = get<std::uint16_t>(header.data(), 8);
    const auto minor = get<std::uint16_t>(header.data(), 10);
    // The version is tested before any checksum, so a newer file is reported as newer even if its
    // header is laid out differently.
    if (major > kFormatMajor || (major == kFormatMajor && minor > kFormatMinor))
        bad_file("format version " + std::to_string(major) + "." + std::to_string(minor) +
                 " is newer than this library reads (" + std::to_string(kFormatMajor) + "." +
                 std::to_string(kFormatMinor) + "); upgrade ombrik to load it");
    if (major == 0) bad_file("format version 0 does not exist");
    if (get<std::uint64_t>(header.data(), 56) != checksum_of(header.data(), 56))
        bad_file("checksum mismatch in the header");
    const auto count = get<std::uint32_t>(header.data(), 12);
    const auto dir_bytes = get<std::uint64_t>(header.data(), 16);
    const auto file_bytes = get<std::uint64_t>(header.data(), 24);
    const auto top_kind = get<std::uint32_t>(header.data(), 40);
    if (std::any_of(header.begin() + 44, header.begin() + 56,
                    [](std::byte b) { return b != std::byte{0}; }))
        bad_file("reserved header bytes are not zero");
    if (count == 0 || count > kMaxObjects) bad_file("object count outside [1, 64]");
    // Each object has between one and ten sections, so one object needs 240 to 672 bytes. With at
    // most 64 objects, the buffer allocated below stays under 40 KB whatever the header claims.
    if (dir_bytes < kHeaderBytes + count * (kObjectBytes + kSectionBytes) ||
        dir_bytes > kHeaderBytes + count * (kObjectBytes + kMaxSections * kSectionBytes))
        bad_file("directory size does not fit the object count");
    // A source of unknown length skips this comparison, and a short stream then shows up only when
    // a read runs out.
    if (const auto size = src.size()) {
        if (*size < file_bytes) truncated();
        if (*size > file_bytes) bad_file("trailing bytes after the end of the object");
    }

    std::vector<std::byte> dir(dir_bytes);
    // With the header copied in front, positions in this buffer equal positions in the file.
    std::memcpy(dir.data(), header.data(), kHeaderBytes);
    src.read(dir.data() + kHeaderBytes, dir.size() - kHeaderBytes);
    if (get<std::uint64_t>(header.data(), 32) !=
        checksum_of(dir.data() + kHeaderBytes, dir.size() - kHeaderBytes))
        bad_file("checksum mismatch in the directory");

    Directory out;
    out.minor = minor;
    out.directory_bytes = dir_bytes;
    out.file_bytes = file_bytes;
    std::vector<Object>& objects = out.objects;
    std::size_t pos = kHeaderBytes;
    std::uint64_t expected = dir_bytes;  // where the next section must start, before alignment
    for (std::uint32_t i = 0; i < count; ++i) {
        // The remainder is compared instead of a sum; pos never passes the end, because each
        // advance follows a check like this one.
        if (dir.size() - pos < kObjectBytes) bad_file("directory shorter than its objects");
        Object o;
        o.kind = get<std::uint32_t>(dir.data(), pos);
        const char* name = rules.name(o.kind);
        if (name == nullptr) bad_file("unknown object kind " + std::to_string(o.kind));
        const auto sections = get<std::uint32_t>(dir.data(), pos + 4);
        // The count must be exactly what the kind has in this minor version, which also bounds the
        // multiplication and the loop below.
        if (sections != rules.sections(o.kind, minor))
            bad_file(std::string(name) + " with " + std::to_string(sections) + " sections");
        for (std::size_t s = 0; s < kSettings; ++s)
            o.settings[s] = get<std::uint64_t>(dir.data(), pos + 8 + 8 * s);
        pos += kObjectBytes;
        if (dir.size() - pos < sections * kSectionBytes)
            bad_file("directory shorter than its sections");
        for (std::uint32_t s = 0; s < sections; ++s, pos += kSectionBytes) {
            Section sec;
            const auto tag = get<std::uint32_t>(dir.data(), pos);
            const auto dtype = get<std::uint32_t>(dir.data(), pos + 4);
            if (tag != s + 1) bad_file("sections out of order");
            // The range is checked before the cast, so item_size meets only the types it knows.
            if (dtype < 1 || dtype > 5) bad_file("unknown element type " + std::to_string(dtype));
            sec.dtype = static_cast<DType>(dtype);
            sec.rows = get<std::uint64_t>(dir.data(), pos + 8);
            sec.cols = get<std::uint64_t>(dir.data(), pos + 16);
            sec.offset = get<std::uint64_t>(dir.data(), pos + 24);
            sec.bytes = get<std::uint64_t>(dir.data(), pos + 32);
            sec.checksum = get<std::uint64_t>(dir.data(), pos + 40);
            // Both products are checked for overflow: 2^62 rows of 4 columns would otherwise wrap
            // to 0 and match a section claiming no bytes.
            const auto elements = checked_mul(sec.rows, sec.cols);
            const auto bytes =
                elements ? checked_mul(*elements, item_size(sec.dtype)) : std::nullopt;
            if (!bytes || *bytes != sec.bytes)
                bad_file("a section's byte length is not rows x cols x element size");
            // Requiring the exact offset rules out overlaps and keeps the gap below 64 bytes,
            // which the fixed padding buffer of SectionReader depends on.
            if (sec.offset != align_up(expected))
                bad_file("a section does not start where the one before it ends");
            // The size is compared first so that the subtraction cannot go below zero; the sum of
            // offset and bytes then cannot wrap either.
            if (sec.bytes > file_bytes || sec.offset > file_bytes - sec.bytes)
                bad_file("a section reaches past the end of the file");
            expected = sec.offset + sec.bytes;
            o.sections.push_back(sec);
        }
        // The object is checked before it joins the list, so the rules see only those that precede
        // it in the file.
        rules.check(o, objects, count, minor, file_bytes);
        objects.push_back(std::move(o));
    }
    if (pos != dir.size()) bad_file("directory longer than its objects");
    if (expected != file_bytes) bad_file("file length does not match the end of its last section");
    if (objects.back().kind != top_kind) bad_file("header kind differs from the saved object's");
    return out;
}

// The index i must be within the object's sections. Rows and columns are compared separately,
// since a 4 x 6 section has as many bytes as a 6 x 4 one and passes the length check of
// read_directory.
void check_shape(const Object& o, std::size_t i, DType dtype, std::uint64_t rows,
                 std::uint64_t cols, const std::string& name) {
    const Section& s = o.sections[i];
    if (s.dtype != dtype) bad_file(name + " has the wrong element type");
    if (s.rows != rows || s.cols != cols)
        bad_file(name + " has shape (" + std::to_string(s.rows) + ", " + std::to_string(s.cols) +
                 "), expected (" + std::to_string(rows) + ", " + std::to_string(cols) + ")");
}

}  // namespace corvane::detail
