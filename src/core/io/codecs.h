// One codec per saved kind: what a kind writes into the container and how its reader checks and
// builds it. The index codecs are registered in one table (codecs.cpp); the codebook, saved
// alone or inside an inverted file, has its own functions. A new index kind is one codec here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "corvane/common/ids.h"
#include "corvane/common/index.h"
#include "corvane/common/parallel.h"
#include "corvane/quantization/pq_codebook.h"
#include "io/container.h"

namespace corvane::detail {

/// The kinds of saved objects, by the number the format gives them.
enum class Kind : std::uint32_t { Flat = 1, IVF = 2, Refine = 3, Codebook = 4, Graph = 5 };

/// The name of the section holding the ids of an index's rows, last of every index from format
/// 1.1 on.
inline constexpr const char* kRowIdsSection = "row_ids";

/// An object about to be written: what the container writes, an index's ids (written by the
/// part that all index kinds share) and the locks that keep it unchanged meanwhile.
struct Outgoing {
    Object object;
    const IdTable* ids = nullptr;
    Metric metric = Metric::L2;
    /// The minor version this object needs beyond its kind's first (a setting added later).
    std::uint16_t minor = 0;
    std::vector<std::shared_lock<SharedMutex>> locks;
};

/// Reads the ids of an index of `rows` rows, its last section, once the codec has read its own.
using IdsReader = std::function<IdTable(std::uint64_t rows)>;

class IndexCodec {
public:
    virtual ~IndexCodec() = default;

    virtual Kind kind() const = 0;
    virtual const char* name() const = 0;
    /// The names of the kind's own sections, in file order (the ids' section follows them from
    /// format 1.1 on).
    virtual std::span<const char* const> sections() const = 0;
    /// How many settings the kind has (the ids' two follow them from format 1.1 on).
    virtual std::size_t settings() const = 0;
    /// The vectors an object of the kind holds.
    virtual std::uint64_t rows(const Object& o) const = 0;
    /// The minor version that introduced the kind: a file holding it is of that version or
    /// newer, so that older readers refuse it by its version.
    virtual std::uint16_t first_minor() const { return 0; }
    /// How many of sections() an object of the kind has in a file of the minor version.
    virtual std::size_t section_count(std::uint16_t /*minor*/) const { return sections().size(); }
    /// Adds to an object plan() made the sections that a file of the minor version holds and
    /// the object left out, empty (a later minor version gave the kind sections that only some
    /// of its objects fill).
    virtual void add_later_sections(Object&, std::uint16_t /*minor*/) const {}
    /// Settings a later minor version added to the kind, after the metric's: how many an object
    /// has in a file of that version (older files hold them as unused, so zero).
    virtual std::size_t later_settings(std::uint16_t) const { return 0; }

    /// Whether the index is of this codec's class.
    virtual bool writes(const Index& index) const = 0;
    /// The index a wrapper re-ranks, saved before it; null for every other kind.
    virtual const Index* base_of(const Index&) const { return nullptr; }
    /// The object of an index (written by writes()), holding its lock shared.
    virtual Outgoing plan(const Index& index) const = 0;
    /// The ids of an index of this codec's class.
    virtual const IdTable& ids_of(const Index& index) const = 0;

    /// The kind's settings against each other and the shapes of its sections, before anything
    /// is allocated; base is the object before it in the file (null for the first), metric the
    /// object's (checked already).
    virtual void validate(const Object& o, const Object* base, std::uint64_t file_bytes,
                          Metric metric) const = 0;
    /// Reads the kind's sections (`at`: where src stands) and builds the index of that metric;
    /// base is the index read before it (null for the first).
    virtual std::unique_ptr<Index> read(Source& src, const Object& o, std::uint64_t& at,
                                        Index* base, const IdsReader& read_ids,
                                        Metric metric) const = 0;

protected:
    /// Throws FileProblem naming section i of the kind unless it has this type and shape.
    void shape(const Object& o, std::size_t i, DType dtype, std::uint64_t rows,
               std::uint64_t cols) const;
};

/// Every index codec, in one table.
std::span<const IndexCodec* const> index_codecs();
/// The codec of a kind's number; null for the codebook and numbers no kind has.
const IndexCodec* codec_of(std::uint32_t kind);
/// The codec that writes index; throws std::invalid_argument for a class this library did not
/// define.
const IndexCodec& codec_for(const Index& index);

// ---- The ids, shared by every index kind -------------------------------------------------------

/// The minor version an index's ids need: 1 unless its ids are its rows (format 1.0 holds
/// nothing else).
std::uint16_t ids_minor(const IdTable& ids);
/// Adds the ids' settings and section to the object of an index (format 1.1).
void add_ids(Object& o, const IndexCodec& codec, const IdTable& ids);
/// The ids' settings of an object of format 1.1 against its rows and its ids' section.
void validate_ids(const Object& o, const IndexCodec& codec);
/// Reads the ids of an object's `rows` rows: from its last section in format 1.1, else
/// positions.
IdTable read_ids(Source& src, const Object& o, const IndexCodec& codec, std::uint64_t& at,
                 std::uint16_t minor, std::uint64_t rows);
/// Throws FileProblem unless a wrapper's ids are its base's.
void check_same_ids(const IdTable& wrapper, const IdTable& base);

// ---- The metric, shared by every index kind ---------------------------------------------------

/// The minor version an index's metric needs: 2 unless it is squared L2 (older versions hold
/// nothing else).
std::uint16_t metric_minor(Metric metric);
/// Adds the metric's setting, after the ids' two, to the object of an index (format 1.2).
void add_metric(Object& o, const IndexCodec& codec, Metric metric);
/// The metric of an object in a file of the minor version: squared L2 before 1.2. Throws
/// FileProblem for a number that stands for no metric.
Metric metric_of(const Object& o, const IndexCodec& codec, std::uint16_t minor);

// ---- The codebook ------------------------------------------------------------------------------

struct CodebookSettings {
    std::uint64_t dim, m, ksub, trained;
};

/// The object of a codebook saved alone, holding its lock shared.
Outgoing plan_codebook(const PQCodebook& codebook);
/// Appends the two sections of a codebook (its centroids and its SDC table) to o.
void add_codebook_sections(Object& o, const PQCodebook::View& codebook);
/// A codebook's shape against its ranges.
void check_codebook_settings(std::uint64_t dim, std::uint64_t m, std::uint64_t ksub);
/// A codebook saved alone.
void validate_codebook(const Object& o);
/// Reads a codebook's two sections, from section `first` of o on, then builds it: only then
/// is the size of its tables known to be held by the data.
std::unique_ptr<PQCodebook> read_codebook(Source& src, const Object& o, std::size_t first,
                                          std::uint64_t& at, std::uint64_t dim, std::uint64_t m,
                                          std::uint64_t ksub, bool trained);

}  // namespace corvane::detail
