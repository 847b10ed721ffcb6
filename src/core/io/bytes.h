// Where saved bytes go and come from: sinks and sources over streams, memory and files, the
// atomic replacement of a file, and the exception that names what is wrong with a file.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

namespace corvane::detail {

/// What the reader refuses in a file. The writer runs the same checks on what it is about to
/// write and reports a failure as the state of the object it was given.
class FileProblem : public std::invalid_argument {
public:
    explicit FileProblem(const std::string& what)
        : std::invalid_argument("invalid ombrik file: " + what), problem_(what) {}
    const std::string& problem() const { return problem_; }

private:
    std::string problem_;
};

[[noreturn]] void bad_file(const std::string& what);
[[noreturn]] void truncated();

// ---- Where bytes go ----------------------------------------------------------------------------

class Sink {
public:
    virtual ~Sink() = default;
    virtual void write(const std::byte* p, std::size_t n) = 0;
};

class StreamSink : public Sink {
public:
    explicit StreamSink(std::ostream& out) : out_(out) {}
    void write(const std::byte* p, std::size_t n) override;

private:
    std::ostream& out_;
};

class BufferSink : public Sink {
public:
    explicit BufferSink(std::span<std::byte> out) : out_(out) {}
    void write(const std::byte* p, std::size_t n) override;

private:
    std::span<std::byte> out_;
    std::size_t at_ = 0;
};

// ---- Where bytes come from ---------------------------------------------------------------------

/// Bytes viewed in place, and what keeps them alive.
struct Viewed {
    const std::byte* data;
    std::shared_ptr<const void> keeper;
};

class Source {
public:
    virtual ~Source() = default;
    /// Reads exactly n bytes; a short read means the file is truncated.
    virtual void read(std::byte* dst, std::size_t n) = 0;
    /// Where the source is a mapping: the next n bytes, viewed in place (the source moves past
    /// them), when they start at a multiple of `align`. Else nothing, and nothing is read.
    virtual std::optional<Viewed> view(std::size_t /*n*/, std::size_t /*align*/) {
        return std::nullopt;
    }
    /// Whether the checksums of sections that hold only vector or code values are checked when
    /// they are viewed in place (copied bytes are always checked).
    virtual bool verifies_values() const { return true; }
    /// The total length, when it can be known before reading.
    virtual std::optional<std::uint64_t> size() const = 0;
    /// Whether read_at and skip serve: the source can read at a position, from several threads
    /// at once.
    virtual bool reads_at() const { return false; }
    /// Reads exactly n bytes that start `offset` bytes past the current position, which does not
    /// move; may run on several threads at once. Only where reads_at().
    virtual void read_at(std::uint64_t /*offset*/, std::byte* /*dst*/, std::size_t /*n*/) {
        truncated();
    }
    /// Moves past n bytes (read with read_at). Only where reads_at().
    virtual void skip(std::size_t /*n*/) { truncated(); }
    /// Whether bytes remain after the end of the object.
    virtual bool has_more() = 0;
};

class BufferSource : public Source {
public:
    explicit BufferSource(std::span<const std::byte> data) : data_(data) {}
    void read(std::byte* dst, std::size_t n) override;
    std::optional<std::uint64_t> size() const override { return data_.size(); }
    bool has_more() override { return at_ < data_.size(); }
    bool reads_at() const override { return true; }
    void read_at(std::uint64_t offset, std::byte* dst, std::size_t n) override;
    void skip(std::size_t n) override;

protected:
    std::span<const std::byte> data_;
    std::size_t at_ = 0;
};

/// A regular file mapped read-only, whole; unmapped when the last holder lets go.
class MappedFile {
public:
    /// Throws FileError when the file cannot be opened or mapped, or is not a regular file.
    explicit MappedFile(const std::string& path);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    std::span<const std::byte> bytes() const { return {data_, size_}; }

private:
    const std::byte* data_ = nullptr;
    std::size_t size_ = 0;
};

/// The bytes of a mapped file, whose sections can be viewed in place.
class MappedSource : public BufferSource {
public:
    MappedSource(std::shared_ptr<const MappedFile> file, bool verify_values)
        : BufferSource(file->bytes()), file_(std::move(file)), verify_values_(verify_values) {}
    std::optional<Viewed> view(std::size_t n, std::size_t align) override;
    bool verifies_values() const override { return verify_values_; }

private:
    std::shared_ptr<const MappedFile> file_;
    bool verify_values_;
};

class StreamSource : public Source {
public:
    explicit StreamSource(std::istream& in);
    void read(std::byte* dst, std::size_t n) override;
    std::optional<std::uint64_t> size() const override { return size_; }
    bool has_more() override;

private:
    std::istream& in_;
    std::optional<std::uint64_t> size_;
};

/// A file opened for reading; its length is known when it is a regular file.
class FileSource : public Source {
public:
    explicit FileSource(const std::string& path);
    ~FileSource() override;
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    void read(std::byte* dst, std::size_t n) override;
    std::optional<std::uint64_t> size() const override { return size_; }
    bool has_more() override;
    /// A regular file reads at a position (pread).
    bool reads_at() const override { return size_.has_value(); }
    void read_at(std::uint64_t offset, std::byte* dst, std::size_t n) override;
    void skip(std::size_t n) override;

private:
    /// Reads exactly n bytes: from position `at` where given, else from where the file stands.
    void transfer(std::byte* dst, std::size_t n, std::optional<std::uint64_t> at) const;

    int fd_ = -1;
    const std::string& path_;
    std::optional<std::uint64_t> size_;  ///< known for a regular file, read at positions
    std::uint64_t at_ = 0;               ///< bytes of the object read so far
};

/// Prepares fresh memory that a large read or write is about to fill (asks for huge pages).
void prepare_fill(const void* start, std::size_t bytes);
/// Maps the pages of fresh memory about to be filled in one call rather than a fault at a time:
/// called a cache-sized step ahead of the copy, so that a cleared page is still in the cache
/// when the copy writes it.
void populate(const void* start, std::size_t bytes);

// ---- Replacing a file --------------------------------------------------------------------------

/// The file a save replaces: the path given, the file its symbolic links end at, and that
/// file's status when it exists.
struct ReplaceTarget {
    std::string path;
    std::string file;
    std::optional<struct stat> existing;
};

/// Resolves path as a save must: a symbolic link is followed (and kept), and only a regular file
/// (or none) may be replaced. Throws FileError for a folder, a device, a pipe or a socket.
ReplaceTarget replace_target(const std::string& path);

/// Writes a new file beside the target with write(sink), flushes it to disk and renames it over
/// the target, atomically: on any failure the target is left as it was. The new file has no
/// name until it is complete where the file system offers unnamed files, and takes the
/// permissions of the file it replaces. write() returns before the flush: what it holds (the
/// locks of the object written) is free while the disk catches up.
void replace_file(const ReplaceTarget& target, const std::function<void(Sink&)>& write);

}  // namespace corvane::detail
