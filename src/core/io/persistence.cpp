// Saving and loading: the writer, the validating reader, and the section checksum.
#include "corvane/io/persistence.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <istream>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <ostream>
#include <shared_mutex>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "corvane/flat/flat_index.h"
#include "corvane/ivf/ivf_index.h"
#include "corvane/refine/refine_index.h"

namespace corvane {
namespace detail {
namespace {

// Fields are written as they lie in memory; the format is little-endian.
static_assert(std::endian::native == std::endian::little);

constexpr char kMagic[8] = {'O', 'M', 'B', 'R', 'I', 'K', '\r', '\n'};
constexpr std::size_t kHeaderBytes = 64;
constexpr std::size_t kObjectBytes = 128;
constexpr std::size_t kSectionBytes = 48;
constexpr std::size_t kAlign = 64;
constexpr std::size_t kSettings = 15;
constexpr std::size_t kMaxObjects = 64;  // a base and up to 63 wrappers around it
constexpr std::size_t kMaxSections = 9;
// Reading a stream of unknown length allocates at most this much ahead of the bytes it has.
constexpr std::size_t kChunkBytes = std::size_t{16} << 20;
// Reading a section into memory already reserved goes in steps that stay in the cache.
constexpr std::size_t kCopyStepBytes = std::size_t{256} << 10;

enum class Kind : std::uint32_t { Flat = 1, IVF = 2, Refine = 3, Codebook = 4 };
enum class DType : std::uint32_t { F32 = 1, U8 = 2, U16 = 3, U32 = 4, U64 = 5 };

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

template <class T>
constexpr DType dtype_of() {
    if constexpr (std::is_same_v<T, float>) return DType::F32;
    if constexpr (std::is_same_v<T, std::uint8_t>) return DType::U8;
    if constexpr (std::is_same_v<T, std::uint16_t>) return DType::U16;
    if constexpr (std::is_same_v<T, std::uint32_t>) return DType::U32;
    if constexpr (std::is_same_v<T, std::uint64_t>) return DType::U64;
}

const char* kind_name(Kind k) {
    switch (k) {
        case Kind::Flat:
            return "FlatIndex";
        case Kind::IVF:
            return "IVFIndex";
        case Kind::Refine:
            return "RefineIndex";
        case Kind::Codebook:
            return "PQCodebook";
    }
    return "?";
}

// Section names, in file order, per kind. From format 1.1 on, every index ends with a section of
// the ids of its rows ("row_ids").
constexpr std::array<const char*, 2> kFlatSections = {"vectors", "row_ids"};
constexpr std::array<const char*, 9> kIVFSections = {
    "centroids", "list_keys", "list_sizes", "ids",    "vectors",
    "codes",     "pq_centroids", "pq_sdc", "row_ids"};
constexpr std::array<const char*, 2> kRefineSections = {"vectors", "row_ids"};
constexpr std::array<const char*, 2> kCodebookSections = {"centroids", "sdc"};

// Where the ids' settings sit among an index's settings: how they are keyed (Keying) and the
// positions issued.
constexpr std::size_t kFlatKeying = 2;
constexpr std::size_t kIVFKeying = 9;
constexpr std::size_t kRefineKeying = 3;

enum class Keying : std::uint64_t { Identity = 0, Positions = 1, Caller = 2 };

std::size_t section_count(Kind k, std::uint16_t minor) {
    const std::size_t row_ids = minor >= 1 ? 1 : 0;
    switch (k) {
        case Kind::Flat:
            return kFlatSections.size() - 1 + row_ids;
        case Kind::IVF:
            return kIVFSections.size() - 1 + row_ids;
        case Kind::Refine:
            return kRefineSections.size() - 1 + row_ids;
        case Kind::Codebook:
            return kCodebookSections.size();
    }
    return 0;
}

const char* section_name(Kind k, std::size_t i) {
    switch (k) {
        case Kind::Flat:
            return kFlatSections[i];
        case Kind::IVF:
            return kIVFSections[i];
        case Kind::Refine:
            return kRefineSections[i];
        case Kind::Codebook:
            return kCodebookSections[i];
    }
    return "?";
}

std::size_t keying_field(Kind k) {
    return k == Kind::Flat ? kFlatKeying : k == Kind::IVF ? kIVFKeying : kRefineKeying;
}

// The settings an object of kind k uses in a file of the given minor version; the rest are zero.
std::size_t settings_used(Kind k, std::uint16_t minor) {
    if (k == Kind::Codebook) return 4;
    return keying_field(k) + (minor >= 1 ? 2 : 0);
}

/// What the reader refuses in a file. The writer runs the same checks on what it is about to
/// write and reports a failure as the state of the object it was given (see check_writable).
class FileProblem : public std::invalid_argument {
public:
    explicit FileProblem(const std::string& what)
        : std::invalid_argument("invalid ombrik file: " + what), problem_(what) {}
    const std::string& problem() const { return problem_; }

private:
    std::string problem_;
};

[[noreturn]] void bad_file(const std::string& what) { throw FileProblem(what); }

std::uint64_t align_up(std::uint64_t x) { return (x + kAlign - 1) / kAlign * kAlign; }

// a x b, or nullopt when the product does not fit in 64 bits.
std::optional<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::nullopt;
    return a * b;
}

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

std::uint64_t checksum_of(const std::byte* p, std::size_t n) {
    Checksum c;
    c.update(p, n);
    return c.finish();
}

// Little-endian field access on a byte buffer.
template <class T>
void put(std::vector<std::byte>& out, std::size_t at, T value) {
    std::memcpy(out.data() + at, &value, sizeof(T));
}
template <class T>
T get(const std::byte* in, std::size_t at) {
    T value;
    std::memcpy(&value, in + at, sizeof(T));
    return value;
}

// ---- Where bytes go --------------------------------------------------------------------------

class Sink {
public:
    virtual ~Sink() = default;
    virtual void write(const std::byte* p, std::size_t n) = 0;
};

class StreamSink : public Sink {
public:
    explicit StreamSink(std::ostream& out) : out_(out) {}
    void write(const std::byte* p, std::size_t n) override {
        // ostream::write takes a signed count.
        constexpr std::size_t kStep = std::size_t{1} << 30;
        for (std::size_t done = 0; done < n; done += kStep) {
            const std::size_t step = std::min(kStep, n - done);
            out_.write(reinterpret_cast<const char*>(p + done), static_cast<std::streamsize>(step));
            if (!out_)
                throw std::ios_base::failure("writing the saved object to the stream failed");
        }
    }

private:
    std::ostream& out_;
};

class BufferSink : public Sink {
public:
    explicit BufferSink(std::span<std::byte> out) : out_(out) {}
    void write(const std::byte* p, std::size_t n) override {
        if (n > out_.size() - at_)
            throw std::invalid_argument("buffer is smaller than saved_size()");
        if (n == 0) return;  // p may be an empty vector's null data()
        std::memcpy(out_.data() + at_, p, n);
        at_ += n;
    }

private:
    std::span<std::byte> out_;
    std::size_t at_ = 0;
};

class FileSink : public Sink {
public:
    FileSink(int fd, const std::string& path) : fd_(fd), path_(path) {}
    void write(const std::byte* p, std::size_t n) override {
        while (n > 0) {
            const ssize_t w = ::write(fd_, p, std::min(n, std::size_t{1} << 30));
            if (w < 0) {
                if (errno == EINTR) continue;
                throw FileError(errno, path_);
            }
            p += w;
            n -= static_cast<std::size_t>(w);
        }
    }

private:
    int fd_;
    const std::string& path_;
};

// ---- Where bytes come from -------------------------------------------------------------------

class Source {
public:
    virtual ~Source() = default;
    /// Reads exactly n bytes; a short read means the file is truncated.
    virtual void read(std::byte* dst, std::size_t n) = 0;
    /// The total length, when it can be known before reading.
    virtual std::optional<std::uint64_t> size() const = 0;
    /// Whether bytes remain after the end of the object.
    virtual bool has_more() = 0;
};

[[noreturn]] void truncated() { bad_file("truncated: the data ends before the object does"); }

class BufferSource : public Source {
public:
    explicit BufferSource(std::span<const std::byte> data) : data_(data) {}
    void read(std::byte* dst, std::size_t n) override {
        if (n > data_.size() - at_) truncated();
        if (n == 0) return;  // dst may be an empty vector's null data()
        std::memcpy(dst, data_.data() + at_, n);
        at_ += n;
    }
    std::optional<std::uint64_t> size() const override { return data_.size(); }
    bool has_more() override { return at_ < data_.size(); }

private:
    std::span<const std::byte> data_;
    std::size_t at_ = 0;
};

class StreamSource : public Source {
public:
    explicit StreamSource(std::istream& in) : in_(in) {
        const auto start = in_.tellg();
        if (start != std::istream::pos_type(-1) && in_.seekg(0, std::ios::end)) {
            const auto end = in_.tellg();
            if (end != std::istream::pos_type(-1) && end >= start)
                size_ = static_cast<std::uint64_t>(end - start);
            in_.seekg(start);
        }
        in_.clear();
    }
    void read(std::byte* dst, std::size_t n) override {
        constexpr std::size_t kStep = std::size_t{1} << 30;
        for (std::size_t done = 0; done < n;) {
            const std::size_t step = std::min(kStep, n - done);
            in_.read(reinterpret_cast<char*>(dst + done), static_cast<std::streamsize>(step));
            if (static_cast<std::size_t>(in_.gcount()) != step) truncated();
            done += step;
        }
    }
    std::optional<std::uint64_t> size() const override { return size_; }
    bool has_more() override { return in_.peek() != std::istream::traits_type::eof(); }

private:
    std::istream& in_;
    std::optional<std::uint64_t> size_;
};

class FileSource : public Source {
public:
    explicit FileSource(const std::string& path) : path_(path) {
        do {
            fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        } while (fd_ < 0 && errno == EINTR);
        if (fd_ < 0) throw FileError(errno, path);
        struct stat st;
        if (::fstat(fd_, &st) != 0) {
            const int error = errno;
            ::close(fd_);
            throw FileError(error, path);
        }
        if (S_ISDIR(st.st_mode)) {
            ::close(fd_);
            throw FileError(EISDIR, path);
        }
        if (S_ISREG(st.st_mode)) size_ = static_cast<std::uint64_t>(st.st_size);
    }
    ~FileSource() override { ::close(fd_); }
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    void read(std::byte* dst, std::size_t n) override {
        while (n > 0) {
            const ssize_t r = ::read(fd_, dst, std::min(n, std::size_t{1} << 30));
            if (r < 0) {
                if (errno == EINTR) continue;
                throw FileError(errno, path_);
            }
            if (r == 0) truncated();
            dst += r;
            n -= static_cast<std::size_t>(r);
        }
    }
    std::optional<std::uint64_t> size() const override { return size_; }
    bool has_more() override {
        std::byte b;
        for (;;) {
            const ssize_t r = ::read(fd_, &b, 1);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) throw FileError(errno, path_);
            return r > 0;
        }
    }

private:
    int fd_ = -1;
    const std::string& path_;
    std::optional<std::uint64_t> size_;
};

// ---- The plan of a file: what the writer emits and the reader expects -----------------------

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

struct Object {
    Object(Kind k, std::array<std::uint64_t, kSettings> values) : kind(k), settings(values) {}

    Kind kind;
    std::array<std::uint64_t, kSettings> settings;
    std::vector<Section> sections;
    // Writer only: small arrays made for the file (list keys and lengths), which sections point
    // into; moving the object keeps their buffers where they are.
    std::vector<std::uint16_t> keys;
    std::vector<std::uint64_t> lengths;
    const IdTable* ids = nullptr;  ///< writer only: an index's ids
};

// The minor version a file needs: 1 when some index is not keyed by positions alone (its
// row_ids section says how), else 0, which a reader of format 1.0 reads too.
std::uint16_t minor_of(const std::vector<Object>& objects) {
    for (const Object& o : objects)
        if (o.kind != Kind::Codebook && o.sections.size() == section_count(o.kind, 1)) return 1;
    return 0;
}

template <class T>
Section section(std::uint64_t rows, std::uint64_t cols) {
    Section s;
    s.dtype = dtype_of<T>();
    s.rows = rows;
    s.cols = cols;
    return s;
}

template <class T>
Section section(std::uint64_t rows, std::uint64_t cols, const std::vector<T>& values) {
    Section s = section<T>(rows, cols);
    s.pieces.push_back(
        {reinterpret_cast<const std::byte*>(values.data()), values.size() * sizeof(T)});
    return s;
}

struct Layout {
    std::uint64_t directory_bytes = 0;
    std::uint64_t file_bytes = 0;
};

// Offsets are fixed by the order of the sections: each starts at the first multiple of 64 at or
// after the end of the one before (the first after the directory), and the file ends with the
// last. Byte lengths are rows x cols x element size.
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
            at = s.offset + s.bytes;
        }
    }
    layout.file_bytes = at;
    return layout;
}

std::vector<std::byte> directory(const std::vector<Object>& objects, const Layout& layout) {
    std::vector<std::byte> out(layout.directory_bytes, std::byte{0});
    std::size_t at = kHeaderBytes;
    for (const Object& o : objects) {
        put<std::uint32_t>(out, at, static_cast<std::uint32_t>(o.kind));
        put<std::uint32_t>(out, at + 4, static_cast<std::uint32_t>(o.sections.size()));
        for (std::size_t i = 0; i < kSettings; ++i)
            put<std::uint64_t>(out, at + 8 + 8 * i, o.settings[i]);
        at += kObjectBytes;
        for (std::size_t i = 0; i < o.sections.size(); ++i, at += kSectionBytes) {
            const Section& s = o.sections[i];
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
    put<std::uint16_t>(out, 10, minor_of(objects));
    put<std::uint32_t>(out, 12, static_cast<std::uint32_t>(objects.size()));
    put<std::uint64_t>(out, 16, layout.directory_bytes);
    put<std::uint64_t>(out, 24, layout.file_bytes);
    put<std::uint64_t>(out, 32, checksum_of(out.data() + kHeaderBytes, out.size() - kHeaderBytes));
    put<std::uint32_t>(out, 40, static_cast<std::uint32_t>(objects.back().kind));
    put<std::uint64_t>(out, 56, checksum_of(out.data(), 56));
    return out;
}

void emit(std::vector<Object>& objects, Sink& sink) {
    const Layout layout = lay_out(objects);
    for (Object& o : objects) {
        for (Section& s : o.sections) {
            Checksum c;
            for (const Piece& p : s.pieces) c.update(p.data, p.bytes);
            s.checksum = c.finish();
        }
    }
    const std::vector<std::byte> dir = directory(objects, layout);
    sink.write(dir.data(), dir.size());
    static constexpr std::array<std::byte, kAlign> kZeros{};
    std::uint64_t at = dir.size();
    for (const Object& o : objects) {
        for (const Section& s : o.sections) {
            sink.write(kZeros.data(), s.offset - at);
            for (const Piece& p : s.pieces) sink.write(p.data, p.bytes);
            at = s.offset + s.bytes;
        }
    }
}

// ---- Reading helpers ---------------------------------------------------------------------------

// Prepares fresh memory that a large read or write is about to fill: asks for huge pages where
// the kernel can give them (as NumPy does for its large arrays), and has the kernel map every page
// in one call rather than one page fault at a time. Both are hints; a kernel that knows neither
// ignores them.
void prepare_fill(const void* start, std::size_t bytes) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
    const auto begin = reinterpret_cast<std::uintptr_t>(start);
    if (bytes >= 2 * kHuge) {
        const auto first = (begin + kHuge - 1) & ~(kHuge - 1);
        const auto last = (begin + bytes) & ~(kHuge - 1);
        if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
#ifdef MADV_POPULATE_WRITE
    if (bytes >= 16 * page) {
        const auto first = (begin + page - 1) & ~(page - 1);
        const auto last = (begin + bytes) & ~(page - 1);
        if (last > first)
            ::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
    }
#endif
}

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

    void finish() {
        if (done_ != section_.bytes) bad_file("section " + name_ + " was not read whole");
        if (checksum_.finish() != section_.checksum)
            bad_file("checksum mismatch in section " + name_);
    }

private:
    Source& src_;
    const Section& section_;
    std::string name_;
    Checksum checksum_;
    std::uint64_t done_ = 0;
};

}  // namespace

using Locks = std::vector<std::shared_lock<SharedMutex>>;

/// The reader and writer; a friend of every class it saves.
struct Persistence {
    // -- Writing --

    /// Plans the objects of index, taking each one's lock shared (a wrapper's before its
    /// base's) for as long as `locks` lives: the plan points into their memory.
    static void plan(const Index& index, std::vector<Object>& objects, Locks& locks) {
        if (const auto* refine = dynamic_cast<const RefineIndex*>(&index)) {
            locks.emplace_back(refine->mutex_);
            // The base goes first, so that a reader meets every object after what it refers to.
            plan(refine->base_, objects, locks);
            if (objects.size() >= kMaxObjects)
                throw std::invalid_argument(
                    "too many RefineIndex wrappers around one base to save");
            objects.push_back(plan_refine(*refine));
        } else if (const auto* flat = dynamic_cast<const FlatIndex*>(&index)) {
            locks.emplace_back(flat->mutex_);
            objects.push_back(plan_flat(*flat));
        } else if (const auto* ivf = dynamic_cast<const IVFIndex*>(&index)) {
            locks.emplace_back(ivf->mutex_);
            objects.push_back(plan_ivf(*ivf));
        } else {
            throw std::invalid_argument("only FlatIndex, IVFIndex and RefineIndex can be saved");
        }
    }

    static Object plan_flat(const FlatIndex& index) {
        Object o(Kind::Flat, {index.dim_, index.count_});
        o.sections.push_back(section<float>(index.count_, index.dim_, index.data_));
        o.ids = &index.ids_;
        return o;
    }

    static Object plan_refine(const RefineIndex& index) {
        Object o(Kind::Refine, {index.dim(), index.k_factor_, index.count_});
        o.sections.push_back(section<float>(index.count_, index.dim(), index.raw_vectors_));
        o.ids = &index.ids_;
        return o;
    }

    // Once every object is planned: where some index has ids of its own, every index gets its
    // ids' settings and a row_ids section (format 1.1); otherwise none does (format 1.0).
    static void plan_ids(std::vector<Object>& objects) {
        const bool needed = std::any_of(objects.begin(), objects.end(), [](const Object& o) {
            return o.ids != nullptr && !o.ids->identity();
        });
        if (!needed) return;
        for (Object& o : objects) {
            if (o.ids == nullptr) continue;
            const IdTable& ids = *o.ids;
            const Keying keying = ids.identity()       ? Keying::Identity
                                  : ids.caller_keyed() ? Keying::Caller
                                                       : Keying::Positions;
            o.settings[keying_field(o.kind)] = static_cast<std::uint64_t>(keying);
            o.settings[keying_field(o.kind) + 1] = ids.next_position();
            const auto& rows = ids.materialised_ids();
            o.sections.push_back(section<std::uint64_t>(rows.size(), 1, rows));
        }
    }

    static void plan_codebook_sections(const PQCodebook& pq, Object& o) {
        const std::size_t m = pq.num_subspaces_, ksub = pq.centroids_per_subspace_;
        o.sections.push_back(section<float>(m * ksub, pq.subspace_dim_, pq.centroids_));
        const std::size_t sdc_rows = pq.sdc_table_.empty() ? 0 : m * ksub;
        o.sections.push_back(section<float>(sdc_rows, ksub, pq.sdc_table_));
    }

    static Object plan_codebook(const PQCodebook& pq) {
        Object o(Kind::Codebook,
                 {pq.dim_, pq.num_subspaces_, pq.centroids_per_subspace_, !pq.sdc_table_.empty()});
        plan_codebook_sections(pq, o);
        return o;
    }

    static Object plan_ivf(const IVFIndex& index) {
        // Lists in ascending cluster order, so that saving the same index always gives the same
        // bytes; each list keeps its entries in append order.
        std::vector<std::uint16_t> keys;
        keys.reserve(index.lists_.size());
        for (const auto& entry : index.lists_) keys.push_back(entry.first);
        std::sort(keys.begin(), keys.end());
        std::vector<std::uint64_t> lengths;
        lengths.reserve(keys.size());
        for (std::uint16_t key : keys) lengths.push_back(index.lists_.at(key).ids.size());

        const PQCodebook* pq = index.pq_.get();
        const std::size_t m = pq ? pq->num_subspaces_ : 0;
        Object o(Kind::IVF, {index.dim_, index.nlist_, index.nprobe_, index.count_, index.trained_,
                             static_cast<std::uint64_t>(index.pq_distance_), m,
                             pq ? pq->centroids_per_subspace_ : 0, keys.size()});
        o.ids = &index.ids_;
        o.keys = std::move(keys);
        o.lengths = std::move(lengths);
        o.sections.push_back(
            section<float>(index.trained_ ? index.nlist_ : 0, index.dim_, index.centroids_));
        o.sections.push_back(section<std::uint16_t>(o.keys.size(), 1, o.keys));
        o.sections.push_back(section<std::uint64_t>(o.lengths.size(), 1, o.lengths));
        Section ids = section<std::uint32_t>(index.count_, 1);
        Section vectors = section<float>(pq ? 0 : index.count_, index.dim_);
        Section codes = section<std::uint8_t>(pq ? index.count_ : 0, m);
        for (std::uint16_t key : o.keys) {
            const InvertedList& list = index.lists_.at(key);
            ids.pieces.push_back({reinterpret_cast<const std::byte*>(list.ids.data()),
                                  list.ids.size() * sizeof(std::uint32_t)});
            vectors.pieces.push_back({reinterpret_cast<const std::byte*>(list.vectors.data()),
                                      list.vectors.size() * sizeof(float)});
            codes.pieces.push_back(
                {reinterpret_cast<const std::byte*>(list.codes.data()), list.codes.size()});
        }
        o.sections.push_back(std::move(ids));
        o.sections.push_back(std::move(vectors));
        o.sections.push_back(std::move(codes));
        if (pq) {
            plan_codebook_sections(*pq, o);
        } else {
            o.sections.push_back(section<float>(0, 0));
            o.sections.push_back(section<float>(0, 0));
        }
        return o;
    }

    static SharedMutex& mutex_of(const PQCodebook& pq) { return pq.mutex_; }

    // -- Reading --

    // Building the saved object in memory given by the caller: a new object whose state is
    // swapped with the loaded one's (the classes hold a lock, so they do not move).
    static bool emplace(LoadedObject& loaded, FlatIndex* where) {
        auto* from = loaded.indexes.empty() ? nullptr
                                            : dynamic_cast<FlatIndex*>(loaded.indexes.back().get());
        if (from == nullptr) return false;
        auto* to = new (where) FlatIndex(from->dim_, 0);
        to->data_.swap(from->data_);
        to->count_ = from->count_;
        to->ids_ = std::move(from->ids_);
        loaded.indexes.pop_back();
        return true;
    }

    static bool emplace(LoadedObject& loaded, IVFIndex* where) {
        auto* from =
            loaded.indexes.empty() ? nullptr : dynamic_cast<IVFIndex*>(loaded.indexes.back().get());
        if (from == nullptr) return false;
        auto* to = new (where) IVFIndex(0, from->nlist_, from->nprobe_);
        to->dim_ = from->dim_;
        to->count_ = from->count_;
        to->trained_ = from->trained_;
        to->centroids_.swap(from->centroids_);
        to->lists_.swap(from->lists_);
        to->pq_.swap(from->pq_);
        to->pq_distance_ = from->pq_distance_;
        to->ids_ = std::move(from->ids_);
        loaded.indexes.pop_back();
        return true;
    }

    static bool emplace(LoadedObject& loaded, RefineIndex* where) {
        auto* from = loaded.indexes.empty()
                         ? nullptr
                         : dynamic_cast<RefineIndex*>(loaded.indexes.back().get());
        if (from == nullptr) return false;
        auto* to = new (where)
            RefineIndex(from->base_, from->k_factor_, from->count_, std::move(from->raw_vectors_));
        to->ids_ = std::move(from->ids_);
        loaded.indexes.pop_back();
        return true;
    }

    static bool emplace(LoadedObject& loaded, PQCodebook* where) {
        PQCodebook* from = loaded.codebook.get();
        if (from == nullptr) return false;
        auto* to =
            new (where) PQCodebook(from->dim_, from->num_subspaces_, from->centroids_per_subspace_);
        to->centroids_.swap(from->centroids_);
        to->centroids_transposed_.swap(from->centroids_transposed_);
        to->sdc_table_.swap(from->sdc_table_);
        loaded.codebook.reset();
        return true;
    }

    static void check_shape(const Object& o, std::size_t i, DType dtype, std::uint64_t rows,
                            std::uint64_t cols) {
        const Section& s = o.sections[i];
        const std::string name =
            std::string(kind_name(o.kind)) + " section " + section_name(o.kind, i);
        if (s.dtype != dtype) bad_file(name + " has the wrong element type");
        if (s.rows != rows || s.cols != cols)
            bad_file(name + " has shape (" + std::to_string(s.rows) + ", " +
                     std::to_string(s.cols) + "), expected (" + std::to_string(rows) + ", " +
                     std::to_string(cols) + ")");
    }

    static void check_codebook_settings(std::uint64_t dim, std::uint64_t m, std::uint64_t ksub) {
        if (m == 0) bad_file("a codebook with 0 subspaces");
        if (m > (std::uint64_t{1} << 40)) bad_file("a codebook with more than 2^40 subspaces");
        if (dim % m != 0) bad_file("dim is not a multiple of the number of subspaces");
        if (ksub == 0 || ksub > 256) bad_file("centroids per subspace outside [1, 256]");
    }

    // Settings against each other and against the section shapes, before anything is allocated.
    // file_bytes is the length of the whole file, which its reader reads to the end.
    static void validate(const Object& o, const Object* base, std::uint16_t minor,
                         std::uint64_t file_bytes) {
        const auto& v = o.settings;
        const std::size_t used = settings_used(o.kind, minor);
        for (std::size_t i = used; i < kSettings; ++i)
            if (v[i] != 0)
                bad_file(std::string(kind_name(o.kind)) + " setting " + std::to_string(i + 1) +
                         " is unused but not zero");
        if (o.kind != Kind::Codebook && minor >= 1) validate_ids(o);
        switch (o.kind) {
            case Kind::Flat:
                if (v[1] > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                    bad_file("FlatIndex count beyond 2^63 - 1");
                // Vectors of dimension 0 take no bytes: without a bound a few bytes could claim
                // 2^63 of them, whose every query would walk them all.
                if (v[0] == 0 && v[1] > file_bytes)
                    bad_file("a FlatIndex of dimension 0 holding more vectors (" +
                             std::to_string(v[1]) + ") than its file has bytes (" +
                             std::to_string(file_bytes) + ")");
                check_shape(o, 0, DType::F32, v[1], v[0]);
                break;
            case Kind::Refine: {
                if (base == nullptr || base->kind == Kind::Codebook)
                    bad_file("a RefineIndex without an index as its base");
                if (v[1] == 0) bad_file("RefineIndex k_factor of 0");
                const std::uint64_t base_dim = base->settings[0];
                const std::size_t count_field[] = {1, 3, 2};  // by kind: Flat, IVF, Refine
                const std::uint64_t base_count =
                    base->settings[count_field[static_cast<std::size_t>(base->kind) - 1]];
                if (v[0] != base_dim) bad_file("RefineIndex dim differs from its base's");
                if (v[2] != base_count) bad_file("RefineIndex count differs from its base's");
                check_shape(o, 0, DType::F32, v[2], v[0]);
                break;
            }
            case Kind::Codebook: {
                const std::uint64_t dim = v[0], m = v[1], ksub = v[2];
                check_codebook_settings(dim, m, ksub);
                if (v[3] > 1) bad_file("codebook trained flag is not 0 or 1");
                check_shape(o, 0, DType::F32, m * ksub, dim / m);
                check_shape(o, 1, DType::F32, v[3] ? m * ksub : 0, ksub);
                break;
            }
            case Kind::IVF: {
                const std::uint64_t dim = v[0], nlist = v[1], nprobe = v[2], count = v[3],
                                    trained = v[4], mode = v[5], m = v[6], ksub = v[7],
                                    lists = v[8];
                if (nlist < 100 || nlist > 65535) bad_file("nlist outside [100, 65535]");
                if (nprobe < 1 || nprobe > nlist) bad_file("nprobe outside [1, nlist]");
                if (count > std::numeric_limits<std::uint32_t>::max())
                    bad_file("IVFIndex count beyond 4294967295");
                if (trained > 1) bad_file("trained flag is not 0 or 1");
                if (mode > 1) bad_file("pq_distance is neither ADC (0) nor SDC (1)");
                if (lists > nlist) bad_file("more lists than nlist");
                if (!trained && (count != 0 || lists != 0))
                    bad_file("an untrained IVFIndex that holds vectors");
                if (lists > count) bad_file("more lists than vectors");
                check_shape(o, 0, DType::F32, trained ? nlist : 0, dim);
                check_shape(o, 1, DType::U16, lists, 1);
                check_shape(o, 2, DType::U64, lists, 1);
                check_shape(o, 3, DType::U32, count, 1);
                if (m == 0) {
                    if (ksub != 0) bad_file("centroids per subspace set without PQ");
                    check_shape(o, 4, DType::F32, count, dim);
                    check_shape(o, 5, DType::U8, 0, 0);
                    check_shape(o, 6, DType::F32, 0, 0);
                    check_shape(o, 7, DType::F32, 0, 0);
                } else {
                    check_codebook_settings(dim, m, ksub);
                    check_shape(o, 4, DType::F32, 0, dim);
                    check_shape(o, 5, DType::U8, count, m);
                    check_shape(o, 6, DType::F32, m * ksub, dim / m);
                    check_shape(o, 7, DType::F32, trained ? m * ksub : 0, ksub);
                }
                break;
            }
        }
    }

    // The ids' settings of an index of format 1.1 against its row_ids section.
    static void validate_ids(const Object& o) {
        const auto& v = o.settings;
        const std::size_t f = keying_field(o.kind);
        const std::size_t count_field[] = {1, 3, 2};  // by kind: Flat, IVF, Refine
        const std::uint64_t n = v[count_field[static_cast<std::size_t>(o.kind) - 1]];
        const std::uint64_t keying = v[f], next = v[f + 1];
        if (keying > 2) bad_file("ids keyed neither by positions nor by the caller");
        const auto k = static_cast<Keying>(keying);
        if (k == Keying::Identity && next != n)
            bad_file("positions issued differ from the count of an index with nothing removed");
        if (k == Keying::Positions && (next < n || next > std::uint64_t{1} << 63))
            bad_file("positions issued outside [count, 2^63]");
        if (k == Keying::Caller && next != 0) bad_file("positions issued by caller-keyed ids");
        check_shape(o, o.sections.size() - 1, DType::U64, k == Keying::Identity ? 0 : n, 1);
    }

    // The ids of an index's rows: a file of format 1.0 holds positions only.
    static void read_ids(Source& src, const Object& o, std::uint64_t& at, std::uint16_t minor,
                         std::uint64_t rows, IdTable& table) {
        if (minor == 0) {
            table.restore({}, rows, rows, false, false);
            return;
        }
        const std::size_t f = keying_field(o.kind);
        const auto keying = static_cast<Keying>(o.settings[f]);
        std::vector<std::uint64_t> ids;
        SectionReader r(src, o.sections.back(), at, "row_ids");
        r.append(ids, keying == Keying::Identity ? 0 : rows);
        r.finish();
        try {
            table.restore(std::move(ids), rows, o.settings[f + 1], keying == Keying::Caller,
                          keying != Keying::Identity);
        } catch (const std::invalid_argument& e) {
            bad_file(std::string(kind_name(o.kind)) + " row_ids: " + e.what());
        }
    }

    // A wrapper and its base hold the same vectors in the same order, under the same ids.
    static void check_same_ids(const IdTable& mine, const IdTable& theirs) {
        if (mine.identity() != theirs.identity() || mine.caller_keyed() != theirs.caller_keyed() ||
            mine.next_position() != theirs.next_position() ||
            mine.materialised_ids() != theirs.materialised_ids())
            bad_file("RefineIndex ids differ from its base's");
    }

    // The reader's checks of settings, shapes and a wrapper's ids against its base's, run on
    // what is about to be written, so that no save writes a file that the reader refuses. They
    // fail only where the objects disagree, which misuse can cause (a vector added to or removed
    // from a RefineIndex's base directly): then nothing is written.
    static void check_writable(std::vector<Object>& objects) {
        const std::uint64_t file_bytes = lay_out(objects).file_bytes;
        const std::uint16_t minor = minor_of(objects);
        try {
            for (std::size_t i = 0; i < objects.size(); ++i) {
                const Object* base = i == 0 ? nullptr : &objects[i - 1];
                validate(objects[i], base, minor, file_bytes);
                if (objects[i].kind == Kind::Refine) check_same_ids(*objects[i].ids, *base->ids);
            }
        } catch (const FileProblem& e) {
            std::string message = "cannot save: " + e.problem();
            if (objects.back().kind == Kind::Refine)
                message +=
                    "; a RefineIndex and its base must hold the same vectors (add and remove "
                    "them through the RefineIndex, not on its base directly)";
            throw std::logic_error(message);
        }
    }

    static const IdTable& ids_of(const Index& index) {
        if (const auto* flat = dynamic_cast<const FlatIndex*>(&index)) return flat->ids_;
        if (const auto* ivf = dynamic_cast<const IVFIndex*>(&index)) return ivf->ids_;
        return dynamic_cast<const RefineIndex&>(index).ids_;
    }

    static std::unique_ptr<PQCodebook> read_codebook(Source& src, const Object& o,
                                                     std::size_t first, std::uint64_t& at,
                                                     std::uint64_t dim, std::uint64_t m,
                                                     std::uint64_t ksub, bool trained) {
        // Both sections are read before the codebook is built: its tables are as large as its
        // centroids, so only then is their size known to be held by the data.
        std::vector<float> centroids;
        SectionReader c(src, o.sections[first], at, "centroids");
        c.append(centroids, ksub * dim);
        c.finish();
        std::vector<float> sdc;
        SectionReader s(src, o.sections[first + 1], at, "sdc");
        s.append(sdc, trained ? m * ksub * ksub : 0);
        s.finish();
        if (!trained && std::any_of(centroids.begin(), centroids.end(),
                                    [](float x) { return x != 0.0f; }))
            bad_file("an untrained codebook with non-zero centroids");
        std::unique_ptr<PQCodebook> pq(new PQCodebook(dim, m, ksub, std::move(centroids), trained));
        // The SDC table is saved so that loading allocates no more than the file holds; it must
        // be the one the centroids give.
        if (trained &&
            std::memcmp(pq->sdc_table_.data(), sdc.data(), sdc.size() * sizeof(float)) != 0)
            bad_file("the SDC table does not match the codebook's centroids");
        return pq;
    }

    static std::unique_ptr<Index> read_flat(Source& src, const Object& o, std::uint64_t& at,
                                            std::uint16_t minor) {
        auto index = std::make_unique<FlatIndex>(o.settings[0], 0);
        SectionReader r(src, o.sections[0], at, "vectors");
        r.append(index->data_, o.settings[0] * o.settings[1]);
        r.finish();
        index->count_ = o.settings[1];
        read_ids(src, o, at, minor, index->count_, index->ids_);
        return index;
    }

    static std::unique_ptr<Index> read_refine(Source& src, const Object& o, std::uint64_t& at,
                                              std::uint16_t minor, Index& base) {
        std::vector<float> raw;
        SectionReader r(src, o.sections[0], at, "vectors");
        r.append(raw, o.settings[0] * o.settings[2]);
        r.finish();
        std::unique_ptr<RefineIndex> index(
            new RefineIndex(base, o.settings[1], o.settings[2], std::move(raw)));
        read_ids(src, o, at, minor, index->count_, index->ids_);
        check_same_ids(index->ids_, ids_of(base));
        return index;
    }

    static std::unique_ptr<Index> read_ivf(Source& src, const Object& o, std::uint64_t& at,
                                           std::uint16_t minor) {
        const auto& v = o.settings;
        const std::uint64_t dim = v[0], count = v[3], m = v[6], ksub = v[7], lists = v[8];
        const bool trained = v[4] != 0;
        // Built with dim 0, which reserves nothing, then given its real dimension.
        auto index = std::make_unique<IVFIndex>(0, v[1], v[2]);
        index->dim_ = dim;
        index->pq_distance_ = static_cast<PQDistance>(v[5]);

        SectionReader centroids(src, o.sections[0], at, "centroids");
        centroids.append(index->centroids_, trained ? v[1] * dim : 0);
        centroids.finish();

        std::vector<std::uint16_t> keys;
        SectionReader key_reader(src, o.sections[1], at, "list_keys");
        key_reader.append(keys, lists);
        key_reader.finish();
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (keys[i] >= v[1]) bad_file("a list key not below nlist");
            if (i > 0 && keys[i] <= keys[i - 1]) bad_file("list keys not in ascending order");
        }
        std::vector<std::uint64_t> sizes;
        SectionReader size_reader(src, o.sections[2], at, "list_sizes");
        size_reader.append(sizes, lists);
        size_reader.finish();
        std::uint64_t total = 0;
        for (std::uint64_t s : sizes) {
            if (s == 0) bad_file("an empty list");
            if (s > count - total) bad_file("list lengths add up to more than the count");
            total += s;
        }
        if (total != count) bad_file("list lengths do not add up to the count");

        std::vector<InvertedList*> targets;
        targets.reserve(keys.size());
        for (std::uint16_t key : keys) targets.push_back(&index->lists_[key]);

        SectionReader id_reader(src, o.sections[3], at, "ids");
        for (std::size_t i = 0; i < keys.size(); ++i) id_reader.append(targets[i]->ids, sizes[i]);
        id_reader.finish();
        // Every id from 0 to count - 1 exactly once.
        std::vector<bool> seen(count, false);
        for (const InvertedList* list : targets) {
            for (std::uint32_t id : list->ids) {
                if (id >= count) bad_file("an id not below the count");
                if (seen[id]) bad_file("an id stored twice");
                seen[id] = true;
            }
        }

        SectionReader vec_reader(src, o.sections[4], at, "vectors");
        if (m == 0)
            for (std::size_t i = 0; i < keys.size(); ++i)
                vec_reader.append(targets[i]->vectors, sizes[i] * dim);
        vec_reader.finish();
        SectionReader code_reader(src, o.sections[5], at, "codes");
        if (m != 0)
            for (std::size_t i = 0; i < keys.size(); ++i)
                code_reader.append(targets[i]->codes, sizes[i] * m);
        code_reader.finish();

        if (m != 0) {
            index->pq_ = read_codebook(src, o, 6, at, dim, m, ksub, trained);
            if (ksub < 256) {
                for (const InvertedList* list : targets)
                    for (std::uint8_t c : list->codes)
                        if (c >= ksub) bad_file("a code not below centroids per subspace");
            }
        } else {
            SectionReader a(src, o.sections[6], at, "pq_centroids");
            a.finish();
            SectionReader b(src, o.sections[7], at, "pq_sdc");
            b.finish();
        }
        read_ids(src, o, at, minor, count, index->ids_);
        index->count_ = static_cast<std::uint32_t>(count);
        index->trained_ = trained;
        return index;
    }

    static LoadedObject read(Source& src) {
        std::array<std::byte, kHeaderBytes> header;
        src.read(header.data(), header.size());
        if (std::memcmp(header.data(), kMagic, sizeof kMagic) != 0)
            bad_file("wrong magic number: this is not a saved ombrik object");
        const auto major = get<std::uint16_t>(header.data(), 8);
        const auto minor = get<std::uint16_t>(header.data(), 10);
        if (major > kFormatMajor)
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
        if (dir_bytes < kHeaderBytes + count * (kObjectBytes + kSectionBytes) ||
            dir_bytes > kHeaderBytes + count * (kObjectBytes + kMaxSections * kSectionBytes))
            bad_file("directory size does not fit the object count");
        if (const auto size = src.size()) {
            if (*size < file_bytes) truncated();
            if (*size > file_bytes) bad_file("trailing bytes after the end of the object");
        }

        std::vector<std::byte> dir(dir_bytes);
        std::memcpy(dir.data(), header.data(), kHeaderBytes);
        src.read(dir.data() + kHeaderBytes, dir.size() - kHeaderBytes);
        if (get<std::uint64_t>(header.data(), 32) !=
            checksum_of(dir.data() + kHeaderBytes, dir.size() - kHeaderBytes))
            bad_file("checksum mismatch in the directory");

        std::vector<Object> objects;
        std::size_t pos = kHeaderBytes;
        std::uint64_t expected = dir_bytes;  // where the next section must start, before alignment
        for (std::uint32_t i = 0; i < count; ++i) {
            if (dir.size() - pos < kObjectBytes) bad_file("directory shorter than its objects");
            const auto raw_kind = get<std::uint32_t>(dir.data(), pos);
            if (raw_kind < 1 || raw_kind > 4)
                bad_file("unknown object kind " + std::to_string(raw_kind));
            Object o(static_cast<Kind>(raw_kind), {});
            const auto sections = get<std::uint32_t>(dir.data(), pos + 4);
            if (sections != section_count(o.kind, minor))
                bad_file(std::string(kind_name(o.kind)) + " with " + std::to_string(sections) +
                         " sections");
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
                if (dtype < 1 || dtype > 5)
                    bad_file("unknown element type " + std::to_string(dtype));
                sec.dtype = static_cast<DType>(dtype);
                sec.rows = get<std::uint64_t>(dir.data(), pos + 8);
                sec.cols = get<std::uint64_t>(dir.data(), pos + 16);
                sec.offset = get<std::uint64_t>(dir.data(), pos + 24);
                sec.bytes = get<std::uint64_t>(dir.data(), pos + 32);
                sec.checksum = get<std::uint64_t>(dir.data(), pos + 40);
                const auto elements = checked_mul(sec.rows, sec.cols);
                const auto bytes =
                    elements ? checked_mul(*elements, item_size(sec.dtype)) : std::nullopt;
                if (!bytes || *bytes != sec.bytes)
                    bad_file("a section's byte length is not rows x cols x element size");
                if (sec.offset != align_up(expected))
                    bad_file("a section does not start where the one before it ends");
                if (sec.bytes > file_bytes || sec.offset > file_bytes - sec.bytes)
                    bad_file("a section reaches past the end of the file");
                expected = sec.offset + sec.bytes;
                o.sections.push_back(sec);
            }
            validate(o, objects.empty() ? nullptr : &objects.back(), minor, file_bytes);
            const bool first = objects.empty();
            if (o.kind == Kind::Refine ? first : !first)
                bad_file("objects in an order no save writes");
            if (o.kind == Kind::Codebook && count != 1)
                bad_file("a codebook stored with other objects");
            objects.push_back(std::move(o));
        }
        if (pos != dir.size()) bad_file("directory longer than its objects");
        if (expected != file_bytes)
            bad_file("file length does not match the end of its last section");
        if (static_cast<std::uint32_t>(objects.back().kind) != top_kind)
            bad_file("header kind differs from the saved object's");

        LoadedObject loaded;
        std::uint64_t at = dir_bytes;
        for (const Object& o : objects) {
            switch (o.kind) {
                case Kind::Flat:
                    loaded.indexes.push_back(read_flat(src, o, at, minor));
                    break;
                case Kind::IVF:
                    loaded.indexes.push_back(read_ivf(src, o, at, minor));
                    break;
                case Kind::Refine:
                    loaded.indexes.push_back(
                        read_refine(src, o, at, minor, *loaded.indexes.back()));
                    break;
                case Kind::Codebook:
                    loaded.codebook = read_codebook(src, o, 0, at, o.settings[0], o.settings[1],
                                                    o.settings[2], o.settings[3] != 0);
                    break;
            }
        }
        if (!src.size() && src.has_more()) bad_file("trailing bytes after the end of the object");
        return loaded;
    }
};

namespace {

/// The objects to write, and the shared locks that keep them unchanged meanwhile.
struct Planned {
    std::vector<Object> objects;
    Locks locks;
};

Planned plan_of(const Index& index) {
    Planned p;
    Persistence::plan(index, p.objects, p.locks);
    Persistence::plan_ids(p.objects);
    Persistence::check_writable(p.objects);
    return p;
}

Planned plan_of(const PQCodebook& codebook) {
    Planned p;
    p.locks.emplace_back(Persistence::mutex_of(codebook));
    p.objects.push_back(Persistence::plan_codebook(codebook));
    return p;
}

template <class T>
std::size_t size_of(const T& object) {
    Planned p = plan_of(object);
    return lay_out(p.objects).file_bytes;
}

template <class T>
bool save_to_buffer(const T& object, std::span<std::byte> out) {
    Planned p = plan_of(object);
    if (out.size() != lay_out(p.objects).file_bytes) return false;
    prepare_fill(out.data(), out.size());
    BufferSink sink(out);
    emit(p.objects, sink);
    return true;
}

// The folder of a path, for files created beside it.
std::string folder_of(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The contents of the symbolic link at path, as a path usable from the current directory.
std::string link_target(const std::string& path, const std::string& named) {
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
        if (n < 0) throw FileError(errno, named);
        if (static_cast<std::size_t>(n) < buffer.size()) {
            std::string target(buffer.data(), static_cast<std::size_t>(n));
            if (target.empty() || target.front() == '/') return target;
            return folder_of(path) + "/" + target;
        }
        buffer.resize(buffer.size() * 2);
    }
}

// The file a save replaces: path itself or, when path is a symbolic link, the file its links
// end at, which is updated as a program writing through the link would update it (the link is
// kept). Its current status, when it exists, goes to `existing`. Only a regular file is replaced:
// a folder, a device, a pipe or a socket is refused before anything is written.
std::string save_target(const std::string& path, std::optional<struct stat>& existing) {
    constexpr int kMaxLinks = 40;  // as the kernel allows in one path
    std::string current = path;
    for (int links = 0;; ++links) {
        struct stat st;
        if (::lstat(current.c_str(), &st) != 0) {
            // A new file (a dangling link makes the file it names); a missing folder fails
            // when the file is created.
            if (errno == ENOENT) return current;
            throw FileError(errno, path);
        }
        if (S_ISLNK(st.st_mode)) {
            if (links == kMaxLinks) throw FileError(ELOOP, path);
            current = link_target(current, path);
            continue;
        }
        if (S_ISDIR(st.st_mode)) throw FileError(EISDIR, path);
        if (!S_ISREG(st.st_mode))
            throw FileError(EINVAL, path,
                            "not a regular file: save replaces regular files only");
        existing = st;
        return current;
    }
}

// A new, empty file in folder that becomes visible only once named by link_temporary: where the
// file system offers unnamed files, a save that dies part way leaves nothing behind. Returns -1,
// leaving errno set, where it does not.
int open_unnamed(const std::string& folder) {
#ifdef O_TMPFILE
    int fd;
    do {
        fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
#else
    (void)folder;
    errno = EOPNOTSUPP;
    return -1;
#endif
}

// A short name, whatever the length of the target's: a name the file system allows for the
// target must not fail because of a suffix.
std::string temporary_name(const std::string& folder) {
    static std::atomic<unsigned> counter{0};
    return folder + "/.ombrik-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) +
           ".tmp";
}

// Gives the unnamed file fd a temporary name in folder and returns it.
std::string link_temporary(int fd, const std::string& folder, const std::string& path) {
    const std::string by_descriptor = "/proc/self/fd/" + std::to_string(fd);
    for (int attempt = 0;; ++attempt) {
        const std::string name = temporary_name(folder);
        int done = ::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH);
        // Naming a file by its descriptor alone needs a privilege; through /proc it does not.
        if (done != 0 && errno != EEXIST)
            done = ::linkat(AT_FDCWD, by_descriptor.c_str(), AT_FDCWD, name.c_str(),
                            AT_SYMLINK_FOLLOW);
        if (done == 0) return name;
        if (errno != EEXIST || attempt > 100) throw FileError(errno, path);
    }
}

// Writes the object to a new file beside the target, flushes it to disk and renames it over the
// target. The object's locks are held while its bytes are written, not while they are flushed,
// so that queries and changes of the object wait for no disk.
template <class T>
void save_to_file(const T& object, const std::string& path) {
    std::optional<struct stat> existing;
    const std::string target = save_target(path, existing);
    const std::string folder = folder_of(target);
    Planned p = plan_of(object);

    std::string tmp;  // the temporary's name, once it has one
    int fd = open_unnamed(folder);
    if (fd < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        throw FileError(errno, path);
    for (int attempt = 0; fd < 0; ++attempt) {
        tmp = temporary_name(folder);
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && (errno != EEXIST || attempt > 100)) throw FileError(errno, path);
    }
    try {
        // A replaced file keeps its permissions.
        if (existing && ::fchmod(fd, existing->st_mode & 07777) != 0) throw FileError(errno, path);
        FileSink sink(fd, path);
        emit(p.objects, sink);
        p.locks.clear();
        if (::fsync(fd) != 0) throw FileError(errno, path);
        if (tmp.empty()) tmp = link_temporary(fd, folder, path);
        const int closed = ::close(fd);
        fd = -1;
        if (closed != 0) throw FileError(errno, path);
        if (::rename(tmp.c_str(), target.c_str()) != 0) throw FileError(errno, path);
    } catch (...) {
        if (fd >= 0) ::close(fd);
        if (!tmp.empty()) ::unlink(tmp.c_str());
        throw;
    }
    // Make the rename itself durable; the file is complete either way.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

}  // namespace

std::uint64_t checksum(std::span<const std::byte> bytes) {
    return checksum_of(bytes.data(), bytes.size());
}

}  // namespace detail

std::size_t saved_size(const Index& index) { return detail::size_of(index); }
std::size_t saved_size(const PQCodebook& codebook) { return detail::size_of(codebook); }

void save(const Index& index, std::ostream& out) {
    auto p = detail::plan_of(index);
    detail::StreamSink sink(out);
    detail::emit(p.objects, sink);
}

void save(const PQCodebook& codebook, std::ostream& out) {
    auto p = detail::plan_of(codebook);
    detail::StreamSink sink(out);
    detail::emit(p.objects, sink);
}

bool save(const Index& index, std::span<std::byte> out) {
    return detail::save_to_buffer(index, out);
}
bool save(const PQCodebook& codebook, std::span<std::byte> out) {
    return detail::save_to_buffer(codebook, out);
}

bool emplace_loaded(LoadedObject& loaded, FlatIndex* where) {
    return detail::Persistence::emplace(loaded, where);
}
bool emplace_loaded(LoadedObject& loaded, IVFIndex* where) {
    return detail::Persistence::emplace(loaded, where);
}
bool emplace_loaded(LoadedObject& loaded, RefineIndex* where) {
    return detail::Persistence::emplace(loaded, where);
}
bool emplace_loaded(LoadedObject& loaded, PQCodebook* where) {
    return detail::Persistence::emplace(loaded, where);
}

void save_file(const Index& index, const std::string& path) { detail::save_to_file(index, path); }
void save_file(const PQCodebook& codebook, const std::string& path) {
    detail::save_to_file(codebook, path);
}

LoadedObject load(std::span<const std::byte> data) {
    detail::BufferSource src(data);
    return detail::Persistence::read(src);
}

LoadedObject load(std::istream& in) {
    detail::StreamSource src(in);
    return detail::Persistence::read(src);
}

LoadedObject load_file(const std::string& path) {
    detail::FileSource src(path);
    return detail::Persistence::read(src);
}

}  // namespace corvane
