// Where saved bytes go and come from, and the atomic replacement of a file.
#include "io/bytes.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <istream>
#include <ostream>
#include <vector>

#include "corvane/io/persistence.h"

namespace corvane::detail {

void bad_file(const std::string& what) { throw FileProblem(what); }

void truncated() { bad_file("truncated: the data ends before the object does"); }

void StreamSink::write(const std::byte* p, std::size_t n) {
    // ostream::write takes a signed count.
    constexpr std::size_t kStep = std::size_t{1} << 30;
    for (std::size_t done = 0; done < n; done += kStep) {
        const std::size_t step = std::min(kStep, n - done);
        out_.write(reinterpret_cast<const char*>(p + done), static_cast<std::streamsize>(step));
        if (!out_) throw std::ios_base::failure("writing the saved object to the stream failed");
    }
}

void BufferSink::write(const std::byte* p, std::size_t n) {
    if (n > out_.size() - at_) throw std::invalid_argument("buffer is smaller than saved_size()");
    if (n == 0) return;  // p may be an empty vector's null data()
    std::memcpy(out_.data() + at_, p, n);
    at_ += n;
}

namespace {

// Writes to a file descriptor; failures name the path of the file being saved.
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

}  // namespace

void BufferSource::read(std::byte* dst, std::size_t n) {
    if (n > data_.size() - at_) truncated();
    if (n == 0) return;  // dst may be an empty vector's null data()
    std::memcpy(dst, data_.data() + at_, n);
    at_ += n;
}

void BufferSource::read_at(std::uint64_t offset, std::byte* dst, std::size_t n) {
    const std::size_t left = data_.size() - at_;
    if (offset > left || n > left - offset) truncated();
    if (n == 0) return;
    std::memcpy(dst, data_.data() + at_ + offset, n);
}

void BufferSource::skip(std::size_t n) {
    if (n > data_.size() - at_) truncated();
    at_ += n;
}

namespace {

// Mappings this long or longer ask for huge pages.
constexpr std::size_t kHugeMappingBytes = std::size_t{4} << 20;

}  // namespace

MappedFile::MappedFile(const std::string& path) {
    // Without O_NONBLOCK, opening a pipe waits for a program to open it for writing, which may
    // never happen, only for the pipe to be refused below; on a regular file it changes nothing.
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw FileError(errno, path);
    struct stat st;
    int error = 0;
    if (::fstat(fd, &st) != 0) {
        error = errno;
    } else if (S_ISDIR(st.st_mode)) {
        error = EISDIR;
    } else if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        throw FileError(EINVAL, path, "not a regular file: only a regular file can be mapped");
    } else if (st.st_size > 0) {
        size_ = static_cast<std::size_t>(st.st_size);
        void* p = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) {
            error = errno;
            size_ = 0;
        } else {
            data_ = static_cast<const std::byte*>(p);
            // Asks for the file's pages in 2 MiB mappings where the kernel can give them (file
            // systems whose page cache holds large folios): a query that walks lists or vectors
            // spread over the file then misses the TLB as seldom as on a copy in huge pages.
            // A hint; a kernel that cannot ignores it.
            if (size_ >= kHugeMappingBytes) ::madvise(p, size_, MADV_HUGEPAGE);
        }
    }
    ::close(fd);  // the mapping keeps the file
    if (error != 0) throw FileError(error, path);
}

MappedFile::~MappedFile() {
    if (data_ != nullptr) ::munmap(const_cast<std::byte*>(data_), size_);
}

std::optional<Viewed> MappedSource::view(std::size_t n, std::size_t align) {
    if (n > data_.size() - at_) truncated();
    const std::byte* p = data_.data() + at_;
    if (reinterpret_cast<std::uintptr_t>(p) % align != 0) return std::nullopt;
    at_ += n;
    return Viewed{p, file_};
}

StreamSource::StreamSource(std::istream& in) : in_(in) {
    const auto start = in_.tellg();
    if (start != std::istream::pos_type(-1) && in_.seekg(0, std::ios::end)) {
        const auto end = in_.tellg();
        if (end != std::istream::pos_type(-1) && end >= start)
            size_ = static_cast<std::uint64_t>(end - start);
        in_.seekg(start);
    }
    in_.clear();
}

void StreamSource::read(std::byte* dst, std::size_t n) {
    constexpr std::size_t kStep = std::size_t{1} << 30;
    for (std::size_t done = 0; done < n;) {
        const std::size_t step = std::min(kStep, n - done);
        in_.read(reinterpret_cast<char*>(dst + done), static_cast<std::streamsize>(step));
        if (static_cast<std::size_t>(in_.gcount()) != step) truncated();
        done += step;
    }
}

bool StreamSource::has_more() { return in_.peek() != std::istream::traits_type::eof(); }

FileSource::FileSource(const std::string& path) : path_(path) {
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

FileSource::~FileSource() { ::close(fd_); }

// A regular file is read at named positions (pread), so that threads can read parts of it at
// once; anything else (a pipe) in order. at_ is where the object's next bytes lie.
void FileSource::transfer(std::byte* dst, std::size_t n, std::optional<std::uint64_t> at) const {
    while (n > 0) {
        const std::size_t step = std::min(n, std::size_t{1} << 30);
        const ssize_t r = at ? ::pread(fd_, dst, step, static_cast<off_t>(*at))
                             : ::read(fd_, dst, step);
        if (r < 0) {
            if (errno == EINTR) continue;
            throw FileError(errno, path_);
        }
        if (r == 0) truncated();
        dst += r;
        n -= static_cast<std::size_t>(r);
        if (at) *at += static_cast<std::uint64_t>(r);
    }
}

void FileSource::read(std::byte* dst, std::size_t n) {
    transfer(dst, n, size_ ? std::optional(at_) : std::nullopt);
    at_ += n;
}

void FileSource::read_at(std::uint64_t offset, std::byte* dst, std::size_t n) {
    transfer(dst, n, at_ + offset);
}

void FileSource::skip(std::size_t n) { at_ += n; }

bool FileSource::has_more() {
    std::byte b;
    for (;;) {
        const ssize_t r = size_ ? ::pread(fd_, &b, 1, static_cast<off_t>(at_)) : ::read(fd_, &b, 1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) throw FileError(errno, path_);
        return r > 0;
    }
}

// Prepares fresh memory that a large read or write is about to fill: asks for huge pages where
// the kernel can give them (as NumPy does for its large arrays), and has the kernel map every page
// in one call rather than one page fault at a time. Both are hints; a kernel that knows neither
// ignores them.
void prepare_fill(const void* start, std::size_t bytes) {
    constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
    const auto begin = reinterpret_cast<std::uintptr_t>(start);
    if (bytes >= 2 * kHuge) {
        const auto first = (begin + kHuge - 1) & ~(kHuge - 1);
        const auto last = (begin + bytes) & ~(kHuge - 1);
        if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
}

void populate(const void* start, std::size_t bytes) {
#ifdef MADV_POPULATE_WRITE
    static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(start);
    const auto first = (begin + page - 1) & ~(page - 1);
    const auto last = (begin + bytes) & ~(page - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
#else
    (void)start;
    (void)bytes;
#endif
}

namespace {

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

}  // namespace

// The file a save replaces: path itself or, when path is a symbolic link, the file its links
// end at, which is updated as a program writing through the link would update it (the link is
// kept). Its current status, when it exists, goes to `existing`. Only a regular file is replaced:
// a folder, a device, a pipe or a socket is refused before anything is written.
ReplaceTarget replace_target(const std::string& path) {
    constexpr int kMaxLinks = 40;  // as the kernel allows in one path
    std::string current = path;
    for (int links = 0;; ++links) {
        struct stat st;
        if (::lstat(current.c_str(), &st) != 0) {
            // A new file (a dangling link makes the file it names); a missing folder fails
            // when the file is created.
            if (errno == ENOENT) return {path, current, std::nullopt};
            throw FileError(errno, path);
        }
        if (S_ISLNK(st.st_mode)) {
            if (links == kMaxLinks) throw FileError(ELOOP, path);
            current = link_target(current, path);
            continue;
        }
        if (S_ISDIR(st.st_mode)) throw FileError(EISDIR, path);
        if (!S_ISREG(st.st_mode))
            throw FileError(EINVAL, path, "not a regular file: save replaces regular files only");
        return {path, current, st};
    }
}

void replace_file(const ReplaceTarget& target, const std::function<void(Sink&)>& write) {
    const std::string& path = target.path;
    const std::string folder = folder_of(target.file);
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
        if (target.existing && ::fchmod(fd, target.existing->st_mode & 07777) != 0)
            throw FileError(errno, path);
        FileSink sink(fd, path);
        write(sink);
        if (::fsync(fd) != 0) throw FileError(errno, path);
        if (tmp.empty()) tmp = link_temporary(fd, folder, path);
        const int closed = ::close(fd);
        fd = -1;
        if (closed != 0) throw FileError(errno, path);
        if (::rename(tmp.c_str(), target.file.c_str()) != 0) throw FileError(errno, path);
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

}  // namespace corvane::detail
