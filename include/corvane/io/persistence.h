// Saving and loading indexes and codebooks: one writer, one validating reader, one format
// (docs/FORMAT.md).
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "corvane/common/index.h"
#include "corvane/flat/flat_index.h"
#include "corvane/graph/graph_index.h"
#include "corvane/ivf/ivf_index.h"
#include "corvane/quantization/pq_codebook.h"
#include "corvane/refine/refine_index.h"

namespace corvane {

/// The newest format version this library writes: 1.5 where a FlatIndex or a raw IVFIndex ranks
/// by cosine (1.5 keeps their vectors' norms, which a reader of an older file computes again),
/// else 1.4 where the file holds a GraphIndex (1.3 held its graph without the codes its walk
/// reads, which a reader computes again) or an IVFIndex with fast-scan codes, else 1.2 where an
/// index ranks by a metric other than squared L2, else 1.1 where an index holds ids of its own
/// (the caller's, or positions after a removal), else 1.0, which older readers read too. A
/// reader refuses files of a newer version, naming both, and reads every older one.
inline constexpr std::uint16_t kFormatMajor = 1;
inline constexpr std::uint16_t kFormatMinor = 5;

/// What a file holds.
struct LoadedObject {
    /// The indexes of the file, innermost base first: each RefineIndex refers to the index just
    /// before it, so the vector must outlive every use of its entries. The last entry is the
    /// index that was saved. Empty when the file holds a codebook.
    std::vector<std::unique_ptr<Index>> indexes;
    /// The codebook, when the file holds one.
    std::unique_ptr<PQCodebook> codebook;
};

/// An operating-system failure on a file, with the path it concerns, and the reason in words
/// where the error number alone would not say it.
class FileError : public std::system_error {
public:
    FileError(int error, const std::string& path)
        : std::system_error(error, std::generic_category(), path), path_(path) {}
    FileError(int error, const std::string& path, const std::string& reason)
        : std::system_error(error, std::generic_category(), path + ": " + reason),
          path_(path),
          reason_(reason) {}
    const std::string& path() const { return path_; }
    /// Empty where the error number's own text says it.
    const std::string& reason() const { return reason_; }

private:
    std::string path_;
    std::string reason_;
};

/// The exact number of bytes save() writes for the object.
std::size_t saved_size(const Index& index);
std::size_t saved_size(const PQCodebook& codebook);

/// Writes the object to a stream. A RefineIndex is written with its base (and its base's base).
/// Throws std::invalid_argument for an index class this library did not define, or a chain of
/// wrappers deeper than the format holds; std::logic_error, writing nothing, when a RefineIndex
/// is out of step with its base (vectors added to or removed from the base directly), which
/// the reader would refuse; std::ios_base::failure when the stream fails.
void save(const Index& index, std::ostream& out);
void save(const PQCodebook& codebook, std::ostream& out);

/// Writes the object into out when out holds exactly as many bytes as the object's saved form;
/// otherwise (the object changed since saved_size() was read) writes nothing and returns false.
bool save(const Index& index, std::span<std::byte> out);
bool save(const PQCodebook& codebook, std::span<std::byte> out);

/// Writes the object to the file at path, atomically: the bytes go to a new file in the same
/// folder (unnamed until complete, where the file system allows), which is flushed to disk and
/// then renamed over path. A symbolic link is followed: the file it points to is replaced, with
/// its permissions kept. On any failure path is left as it was. Throws FileError for an
/// operating-system failure, and for a path that names something other than a regular file (a
/// folder, a device, a pipe); std::logic_error where the object is not in a state that a file
/// can hold (a RefineIndex out of step with its base), before anything is written. The object's
/// locks are released before the flush.
void save_file(const Index& index, const std::string& path);
void save_file(const PQCodebook& codebook, const std::string& path);

/// Reads an object written by save(). Every file is treated as hostile: sizes, offsets, counts
/// and checksums are checked against each other and against the real length before anything
/// large is allocated. A malformed file throws std::invalid_argument with a message naming what
/// is wrong; nothing else is left behind.
LoadedObject load(std::span<const std::byte> data);
/// As above, from a stream. A stream whose length cannot be found (it cannot seek) is read in
/// bounded chunks, so a false size in a file never allocates more than the stream holds.
LoadedObject load(std::istream& in);
/// How load_file opens a file.
struct LoadOptions {
    /// Map the file read-only instead of reading it: the vectors (and the codes of 256
    /// centroids per subspace) stay in the file, and queries read them from its pages, which the
    /// operating system reads on first use and shares between every process that maps the file.
    /// Everything a query indexes with (the lists' rows, the ids, a graph's neighbour lists,
    /// codes of fewer centroids) and the small tables (centroids, codebooks) are read into
    /// memory of the object's own and checked at open, so that no file, nor a program writing
    /// into it later, can lead a query outside its arrays. A mapped object is read-only: a call
    /// that would change what the file holds throws ReadOnlyError; query-time settings (nprobe,
    /// pq_distance, k_factor, search_width) change in memory only.
    bool mmap = false;
    /// With mmap: check the checksums of the sections that hold only vectors or codes too, which
    /// reads them whole at open. The other sections' checksums are always checked, and a copy
    /// checks every checksum.
    bool verify_checksums = false;
};

/// As above, from a file (read whole, or mapped: LoadOptions). Throws FileError when the file
/// cannot be opened, read or mapped (a path that is not a regular file cannot be mapped).
LoadedObject load_file(const std::string& path, const LoadOptions& options = {});

/// Builds, in the memory at `where` (room for a T, holding no object), the object that `loaded`
/// holds last, taking its state; returns false, building nothing, when that object is not a T.
/// A RefineIndex built this way refers to the base still held by `loaded`. For callers that
/// must construct in memory they are given (the module's unpickling); the classes hold a lock,
/// so they neither copy nor move.
bool emplace_loaded(LoadedObject& loaded, FlatIndex* where);
bool emplace_loaded(LoadedObject& loaded, IVFIndex* where);
bool emplace_loaded(LoadedObject& loaded, RefineIndex* where);
bool emplace_loaded(LoadedObject& loaded, GraphIndex* where);
bool emplace_loaded(LoadedObject& loaded, PQCodebook* where);

namespace detail {
/// The checksum the format gives each section and its directory (docs/FORMAT.md).
std::uint64_t checksum(std::span<const std::byte> bytes);
}  // namespace detail

}  // namespace corvane
