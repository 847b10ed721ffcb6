// The table of index codecs, the ids part every index kind shares, and the codebook's codec.
#include "io/codecs.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace corvane::detail {

// Finds the codec that handles an index, either from a saved kind number or from the live object,
// and supplies the parts that codecs share: row ids, metric and codebook. Each part has a writing
// side that fills an Object's settings and sections, and a reading side that checks or restores
// them. The reading functions lean on earlier checks: read_ids casts the keying that validate_ids
// has to have accepted, and read_codebook multiplies sizes without testing them itself.
extern const IndexCodec& flat_codec();
extern const IndexCodec& ivf_codec();
extern const IndexCodec& refine_codec();
extern const IndexCodec& graph_codec();

// The table is a function-local static, built on the first call, so it does not depend on the
// order in which other source files initialise, and the returned span stays valid afterwards.
std::span<const IndexCodec* const> index_codecs() {
    static const IndexCodec* const table[] = {&flat_codec(), &ivf_codec(), &refine_codec(),
                                              &graph_codec()};
    return table;
}

// An unknown kind gives null rather than an exception, so the caller has to test the result.
const IndexCodec* codec_of(std::uint32_t kind) {
    for (const IndexCodec* codec : index_codecs())
        if (static_cast<std::uint32_t>(codec->kind()) == kind) return codec;
    return nullptr;
}

// The first codec that accepts the index wins, so table order would matter if two ever accepted
// the same one.
const IndexCodec& codec_for(const Index& index) {
    for (const IndexCodec* codec : index_codecs())
        if (codec->writes(index)) return *codec;
    throw std::invalid_argument(
        "only FlatIndex, IVFIndex, RefineIndex and GraphIndex can be saved");
}

void IndexCodec::shape(const Object& o, std::size_t i, DType dtype, std::uint64_t rows,
                       std::uint64_t cols) const {
    // An index past the codec's own section names is labelled as the row ids, which add_ids
    // appends after them.
    const char* section = i < sections().size() ? sections()[i] : kRowIdsSection;
    check_shape(o, i, dtype, rows, cols, std::string(name()) + " section " + section);
}

// ---- The ids -----------------------------------------------------------------------------------

namespace {

/// How an index is keyed: by positions with nothing removed (each row's id is the row), by
/// positions with some removed, or by the caller's ids.
enum class Keying : std::uint64_t { Identity = 0, Positions = 1, Caller = 2 };

// Two consecutive settings words starting at codec.settings(); the metric takes the word after
// them, so adding a field here would collide with it.
struct IdsSettings {
    std::uint64_t keying, positions;  ///< positions: the positions issued (0 for the caller's)
};

}  // namespace

// Minor 0 tells read_ids to look at neither the ids settings nor a row ids section.
std::uint16_t ids_minor(const IdTable& ids) { return ids.identity() ? 0 : 1; }

void add_ids(Object& o, const IndexCodec& codec, const IdTable& ids) {
    // Identity is tested first: such a table is keyed by positions too and would otherwise be
    // saved as Positions.
    const Keying keying = ids.identity()       ? Keying::Identity
                          : ids.caller_keyed() ? Keying::Caller
                                               : Keying::Positions;
    set_settings(o, IdsSettings{static_cast<std::uint64_t>(keying), ids.next_position()},
                 codec.settings());
    const auto& rows = ids.materialised_ids();
    // Has to be the last section added, because validate_ids and read_ids find it at the end of
    // the list.
    o.sections.push_back(
        section<std::uint64_t>(rows.size(), 1, std::span<const std::uint64_t>(rows)));
}

void validate_ids(const Object& o, const IndexCodec& codec) {
    const std::uint64_t n = codec.rows(o);
    const auto s = settings_of<IdsSettings>(o, codec.settings());
    // Checked before the cast, so that k below is one of the three enumerators.
    if (s.keying > 2) bad_file("ids keyed neither by positions nor by the caller");
    const auto k = static_cast<Keying>(s.keying);
    if (k == Keying::Identity && s.positions != n)
        bad_file("positions issued differ from the count of an index with nothing removed");
    // With 5 rows, 8 positions issued means 3 were removed and is accepted; 4 is refused, since 5
    // rows cannot come from 4 positions.
    if (k == Keying::Positions && (s.positions < n || s.positions > std::uint64_t{1} << 63))
        bad_file("positions issued outside [count, 2^63]");
    if (k == Keying::Caller && s.positions != 0) bad_file("positions issued by caller-keyed ids");
    check_shape(o, o.sections.size() - 1, DType::U64, k == Keying::Identity ? 0 : n, 1,
                std::string(codec.name()) + " section " + kRowIdsSection);
}

IdTable read_ids(Source& src, const Object& o, const IndexCodec& codec, std::uint64_t& at,
                 std::uint16_t minor, std::uint64_t rows) {
    IdTable table;
    if (minor == 0) {
        // Without stored ids, the row count serves as both the number of rows and the positions
        // issued.
        table.restore({}, rows, rows, false, false);
        return table;
    }
    const auto s = settings_of<IdsSettings>(o, codec.settings());
    const auto keying = static_cast<Keying>(s.keying);
    std::vector<std::uint64_t> ids;
    SectionReader r(src, o.sections.back(), at, kRowIdsSection);
    // Identity can also arrive here under a non-zero minor; its section is then empty.
    r.append(ids, keying == Keying::Identity ? 0 : rows);
    r.finish();
    // Only restore() is inside the try. FileProblem is itself an invalid_argument, so one thrown
    // by the section reader would otherwise be caught here and labelled a second time.
    try {
        table.restore(std::move(ids), rows, s.positions, keying == Keying::Caller,
                      keying != Keying::Identity);
    } catch (const std::invalid_argument& e) {
        bad_file(std::string(codec.name()) + " row_ids: " + e.what());
    }
    return table;
}

void check_same_ids(const IdTable& wrapper, const IdTable& base) {
    // The cheap properties are compared first; the full id lists are compared only when those
    // agree.
    if (wrapper.identity() != base.identity() || wrapper.caller_keyed() != base.caller_keyed() ||
        wrapper.next_position() != base.next_position() ||
        wrapper.materialised_ids() != base.materialised_ids())
        bad_file("RefineIndex ids differ from its base's");
}

// ---- The metric --------------------------------------------------------------------------------

std::uint16_t metric_minor(Metric metric) { return metric == Metric::L2 ? 0 : 2; }

void add_metric(Object& o, const IndexCodec& codec, Metric metric) {
    o.settings[codec.settings() + 2] = static_cast<std::uint64_t>(metric);
}

Metric metric_of(const Object& o, const IndexCodec& codec, std::uint16_t minor) {
    if (minor < 2) return Metric::L2;
    const std::uint64_t number = o.settings[codec.settings() + 2];
    // The range test precedes the narrowing: 4294967296 would otherwise become 0 and pass as l2.
    const auto metric = number <= 0xffffffffu
                            ? metric_from_number(static_cast<std::uint32_t>(number))
                            : std::nullopt;
    if (!metric)
        bad_file(std::string(codec.name()) + " metric " + std::to_string(number) +
                 " is none of l2 (0), ip (1), cosine (2)");
    return *metric;
}

// ---- The codebook ------------------------------------------------------------------------------

Outgoing plan_codebook(const PQCodebook& codebook) {
    PQCodebook::View v = codebook.view();
    Outgoing out;
    out.object.kind = static_cast<std::uint32_t>(Kind::Codebook);
    set_settings(out.object, CodebookSettings{v.dim, v.num_subspaces, v.centroids_per_subspace,
                                              !v.sdc_table.empty()});
    add_codebook_sections(out.object, v);
    // The lock moves into the plan last, once the view has been used, so it outlives this function
    // along with the sections.
    out.locks.push_back(std::move(v.lock));
    return out;
}

void add_codebook_sections(Object& o, const PQCodebook::View& v) {
    const std::size_t m = v.num_subspaces, ksub = v.centroids_per_subspace;
    // For dim 128, 8 subspaces and 256 centroids each, this is 2048 rows of 16 floats, and the
    // table below is 2048 rows of 256.
    o.sections.push_back(section<float>(m * ksub, v.dim / m, v.centroids));
    o.sections.push_back(section<float>(v.sdc_table.empty() ? 0 : m * ksub, ksub, v.sdc_table));
}

void check_codebook_settings(std::uint64_t dim, std::uint64_t m, std::uint64_t ksub) {
    if (m == 0) bad_file("a codebook with 0 subspaces");
    // Together with the limit of 256 on ksub, this keeps m * ksub * ksub at or below 2^56, so the
    // product cannot wrap.
    if (m > (std::uint64_t{1} << 40)) bad_file("a codebook with more than 2^40 subspaces");
    if (dim % m != 0) bad_file("dim is not a multiple of the number of subspaces");
    if (ksub == 0 || ksub > 256) bad_file("centroids per subspace outside [1, 256]");
}

void validate_codebook(const Object& o) {
    const auto s = settings_of<CodebookSettings>(o);
    // Has to run before the shape checks, which divide by m.
    check_codebook_settings(s.dim, s.m, s.ksub);
    if (s.trained > 1) bad_file("codebook trained flag is not 0 or 1");
    check_shape(o, 0, DType::F32, s.m * s.ksub, s.dim / s.m, "PQCodebook section centroids");
    check_shape(o, 1, DType::F32, s.trained ? s.m * s.ksub : 0, s.ksub, "PQCodebook section sdc");
}

std::unique_ptr<PQCodebook> read_codebook(Source& src, const Object& o, std::size_t first,
                                          std::uint64_t& at, std::uint64_t dim, std::uint64_t m,
                                          std::uint64_t ksub, bool trained) {
    std::vector<float> centroids;
    SectionReader c(src, o.sections[first], at, "centroids");
    // Equals the section's (m * ksub) * (dim / m) values, because dim is a multiple of m.
    c.append(centroids, ksub * dim);
    c.finish();
    // The SDC table is taken as saved rather than computed again (which costs more than reading
    // it): it holds distance values only, which no code uses to index anything, so like the
    // vectors of a file it is viewed in place in a mapping, its bits can change answers but not
    // bounds, and its checksum guards it.
    SectionReader s(src, o.sections[first + 1], at, "sdc");
    Storage<float> sdc = s.take<float>(trained ? m * ksub * ksub : 0, Contents::Values);
    s.finish();
    // Negative zero passes this test, while a NaN counts as non-zero and is refused.
    if (!trained &&
        std::any_of(centroids.begin(), centroids.end(), [](float x) { return x != 0.0f; }))
        bad_file("an untrained codebook with non-zero centroids");
    return std::make_unique<PQCodebook>(
        PQCodebook::Parts{dim, m, ksub, std::move(centroids), trained, std::move(sdc)});
}

}  // namespace corvane::detail
