// The codec of GraphIndex: settings dim, count, degree, build_width, search_width and entry, and
// the sections: the stored vectors, the neighbour lists and the deleted flags, then (from format
// 1.4 on) what the walk reads, derived from the vectors: the 8-bit codes, their scale, the code
// norms, and the norms under cosine or the lifts under inner product. A file of 1.3 holds the
// first three only, and its codes and norms are computed again from the vectors on loading.
#include <cmath>
#include <string>
#include <vector>

#include "corvane/graph/graph_index.h"
#include "io/codecs.h"

namespace corvane::detail {
namespace {

struct GraphSettings {
    std::uint64_t dim, count, degree, build_width, search_width, entry;
};

// Sections, in file order.
enum : std::size_t {
    kVectors,
    kNeighbors,
    kDeleted,
    kCodes,      // u8 (count, dim)
    kCodeScale,  // f32 (2, dim): the value of code 0 and one step's value per coordinate; (0, dim)
                 // when count is 0
    kCodeNorms,  // f32 (count, 1), (0, 1) under cosine
    kNorms,      // f32 (count, 1) under cosine, else (0, 1)
    kLifts,      // f32 (count, 1) under inner product, else (0, 1)
};
constexpr std::size_t kSectionsBefore14 = kDeleted + 1;
// Fewer rows than this are checked on one thread.
constexpr std::uint64_t kRowsPerCheckStretch = 65536;
constexpr std::uint16_t kDerivedMinor = 4;

// Whether an object (whose section count the container has checked against its version) holds
// the derived sections: more sections than the three of 1.3 and the ids'.
bool holds_derived(const Object& o) { return o.sections.size() > kSectionsBefore14 + 1; }

// Rows are 32-bit in the lists, and one value marks the end of a list.
constexpr std::uint64_t kMaxCount = GraphIndex::kNoNeighbor - 1;

class GraphCodec : public IndexCodec {
public:
    Kind kind() const override { return Kind::Graph; }
    const char* name() const override { return "GraphIndex"; }
    std::span<const char* const> sections() const override { return kSections; }
    std::size_t settings() const override { return setting_count<GraphSettings>(); }
    std::uint64_t rows(const Object& o) const override {
        return settings_of<GraphSettings>(o).count;
    }
    std::uint16_t first_minor() const override { return 3; }
    std::size_t section_count(std::uint16_t minor) const override {
        return minor >= kDerivedMinor ? std::size(kSections) : kSectionsBefore14;
    }

    bool writes(const Index& index) const override {
        return dynamic_cast<const GraphIndex*>(&index) != nullptr;
    }
    Outgoing plan(const Index& index) const override {
        GraphIndex::View v = static_cast<const GraphIndex&>(index).view();
        Outgoing out;
        out.object.kind = static_cast<std::uint32_t>(Kind::Graph);
        set_settings(out.object, GraphSettings{v.dim, v.count, v.degree, v.build_width,
                                               v.search_width, v.entry});
        out.object.sections.push_back(section<float>(v.count, v.dim, v.vectors));
        out.object.sections.push_back(section<std::uint32_t>(v.count, v.degree, v.neighbors));
        out.object.sections.push_back(section<std::uint8_t>(v.count, 1, v.deleted));
        out.object.sections.push_back(section<std::uint8_t>(v.count, v.dim, v.codes));
        Section scale = section<float>(v.count == 0 ? 0 : 2, v.dim, v.code_offset);
        if (v.count != 0)
            scale.pieces.push_back({reinterpret_cast<const std::byte*>(v.code_step.data()),
                                    v.code_step.size_bytes()});
        out.object.sections.push_back(std::move(scale));
        out.object.sections.push_back(section<float>(v.code_norms.size(), 1, v.code_norms));
        out.object.sections.push_back(section<float>(v.norms.size(), 1, v.norms));
        out.object.sections.push_back(section<float>(v.lifts.size(), 1, v.lifts));
        out.minor = kDerivedMinor;  // the sections of what the walk reads
        out.ids = &v.ids;
        out.metric = v.metric;
        out.locks.push_back(std::move(v.lock));
        return out;
    }
    const IdTable& ids_of(const Index& index) const override {
        return static_cast<const GraphIndex&>(index).view().ids;
    }

    // The settings a search relies on, and the shapes they imply. The count bounds the lists'
    // bytes, so a few bytes cannot claim many nodes; a loaded index sizes nothing by its
    // dimension before it holds vectors, so an empty index of a huge dimension costs nothing.
    void validate(const Object& o, const Object*, std::uint64_t, Metric metric) const override {
        const auto s = settings_of<GraphSettings>(o);
        if (s.dim > std::vector<float>().max_size())
            bad_file("GraphIndex dim " + std::to_string(s.dim) + " is too large for a vector");
        if (s.degree == 0 || s.degree > GraphIndex::kMaxDegree)
            bad_file("GraphIndex degree " + std::to_string(s.degree) + " outside [1, " +
                     std::to_string(GraphIndex::kMaxDegree) + "]");
        if (s.build_width == 0 || s.build_width > GraphIndex::kMaxWidth)
            bad_file("GraphIndex build_width " + std::to_string(s.build_width) + " outside [1, " +
                     std::to_string(GraphIndex::kMaxWidth) + "]");
        if (s.search_width == 0 || s.search_width > GraphIndex::kMaxWidth)
            bad_file("GraphIndex search_width " + std::to_string(s.search_width) + " outside [1, " +
                     std::to_string(GraphIndex::kMaxWidth) + "]");
        if (s.count > kMaxCount) bad_file("GraphIndex count beyond " + std::to_string(kMaxCount));
        if (s.count == 0 ? s.entry != 0 : s.entry >= s.count)
            bad_file("GraphIndex entry point " + std::to_string(s.entry) +
                     (s.count == 0 ? " in an empty index (0 expected)"
                                   : " not below the count (" + std::to_string(s.count) + ")"));
        shape(o, kVectors, DType::F32, s.count, s.dim);
        shape(o, kNeighbors, DType::U32, s.count, s.degree);
        shape(o, kDeleted, DType::U8, s.count, 1);
        if (holds_derived(o)) {
            shape(o, kCodes, DType::U8, s.count, s.dim);
            shape(o, kCodeScale, DType::F32, s.count == 0 ? 0 : 2, s.dim);
            shape(o, kCodeNorms, DType::F32, metric == Metric::Cosine ? 0 : s.count, 1);
            shape(o, kNorms, DType::F32, metric == Metric::Cosine ? s.count : 0, 1);
            shape(o, kLifts, DType::F32, metric == Metric::InnerProduct ? s.count : 0, 1);
        }
    }

    std::unique_ptr<Index> read(Source& src, const Object& o, std::uint64_t& at, Index*,
                                const IdsReader& read_ids, Metric metric) const override {
        const auto s = settings_of<GraphSettings>(o);
        GraphIndex::Parts parts;
        parts.dim = s.dim;
        parts.metric = metric;
        parts.degree = s.degree;
        parts.build_width = s.build_width;
        parts.search_width = s.search_width;
        parts.entry = static_cast<std::uint32_t>(s.entry);
        parts.count = s.count;

        SectionReader vectors(src, o.sections[kVectors], at, "vectors");
        parts.vectors = vectors.take<float>(s.count * s.dim, Contents::Values);
        vectors.finish();

        SectionReader neighbors(src, o.sections[kNeighbors], at, "neighbors");
        neighbors.append(parts.neighbors, s.count * s.degree);
        neighbors.finish();
        check_lists(parts.neighbors, s.count, s.degree);

        SectionReader deleted(src, o.sections[kDeleted], at, "deleted");
        deleted.append(parts.deleted, s.count);
        deleted.finish();
        for (std::uint64_t row = 0; row < s.count; ++row)
            if (parts.deleted[row] > 1)
                bad_file("GraphIndex deleted flag of row " + std::to_string(row) + " is " +
                         std::to_string(parts.deleted[row]) + ", not 0 or 1");

        if (holds_derived(o)) parts.derived = read_derived(src, o, at, s);

        parts.ids = read_ids(s.count);
        return std::make_unique<GraphIndex>(std::move(parts));
    }

private:
    // A walk follows every entry up to the first kNoNeighbor, and an add appends after it: each
    // entry is a node, and a list ends at its first kNoNeighbor. A list holds no node twice and
    // never its own row, as every list an add writes. The rows are checked in one stretch per
    // thread, each with its own last_lister (last_lister[v]: the last row of the stretch seen
    // listing v, 4 bytes a row, less than the lists themselves take); the first fault of the
    // first stretch that has one is reported, so the message does not depend on the threads.
    static void check_lists(const std::vector<std::uint32_t>& neighbors, std::uint64_t count,
                            std::uint64_t degree) {
        // At most `degree` stretches, so that their last_listers take no more than the lists.
        const std::size_t stretches =
            count < kRowsPerCheckStretch
                ? 1
                : std::min<std::size_t>({num_threads(), 8, static_cast<std::size_t>(degree)});
        std::vector<std::string> faults(stretches);
        parallel_for(stretches, [&](std::size_t t) {
            const std::uint64_t first = count * t / stretches;
            const std::uint64_t last = count * (t + 1) / stretches;
            std::vector<std::uint32_t> last_lister(count, GraphIndex::kNoNeighbor);
            const auto refuse = [&](std::uint64_t row, const std::string& what) {
                faults[t] = "GraphIndex row " + std::to_string(row) + " lists " + what;
            };
            for (std::uint64_t row = first; row < last; ++row) {
                const std::uint32_t* list = neighbors.data() + row * degree;
                bool ended = false;
                for (std::uint64_t j = 0; j < degree; ++j) {
                    const std::uint32_t v = list[j];
                    if (v == GraphIndex::kNoNeighbor) {
                        ended = true;
                        continue;
                    }
                    if (ended) return refuse(row, "a neighbour after the end of its list");
                    if (v >= count)
                        return refuse(row, "neighbour " + std::to_string(v) +
                                               ", not below the count (" +
                                               std::to_string(count) + ")");
                    if (v == row) return refuse(row, "itself as a neighbour");
                    if (last_lister[v] == row)
                        return refuse(row, "neighbour " + std::to_string(v) + " twice");
                    last_lister[v] = static_cast<std::uint32_t>(row);
                }
            }
        });
        for (const std::string& fault : faults)
            if (!fault.empty()) bad_file(fault);
    }

    // The codes and the norms are values that a walk scores with and never indexes by, viewed in
    // place in a mapped file; the scale, the code norms and the lifts are copied and checked to
    // be what an add computes (finite, or at least not NaN, and not negative), so that no score
    // of the walk is NaN.
    static GraphIndex::Parts::Derived read_derived(Source& src, const Object& o,
                                                   std::uint64_t& at, const GraphSettings& s) {
        GraphIndex::Parts::Derived d;
        SectionReader codes(src, o.sections[kCodes], at, "codes");
        d.codes = codes.take<std::uint8_t>(s.count * s.dim, Contents::Values);
        codes.finish();

        std::vector<float> scale;
        SectionReader scale_reader(src, o.sections[kCodeScale], at, "code_scale");
        scale_reader.append(scale, o.sections[kCodeScale].rows * s.dim);
        scale_reader.finish();
        for (std::size_t t = 0; t < scale.size(); ++t)
            if (!std::isfinite(scale[t]) || (t >= s.dim && scale[t] < 0.0f))
                bad_file("GraphIndex code_scale entry " + std::to_string(t) +
                         " is not finite or is a negative step");
        if (!scale.empty()) {
            d.code_offset.assign(scale.begin(), scale.begin() + static_cast<std::ptrdiff_t>(s.dim));
            d.code_step.assign(scale.begin() + static_cast<std::ptrdiff_t>(s.dim), scale.end());
        }

        const auto per_row = [&](std::size_t i, const char* name, bool finite) {
            std::vector<float> values;
            SectionReader r(src, o.sections[i], at, name);
            r.append(values, o.sections[i].rows);
            r.finish();
            for (std::size_t row = 0; row < values.size(); ++row)
                if (std::isnan(values[row]) || values[row] < 0.0f ||
                    (finite && !std::isfinite(values[row])))
                    bad_file(std::string("GraphIndex ") + name + " of row " +
                             std::to_string(row) + " is " +
                             (finite ? "not finite" : "NaN") + " or negative");
            return values;
        };
        d.code_norms = per_row(kCodeNorms, "code_norms", false);
        SectionReader norms(src, o.sections[kNorms], at, "norms");
        d.norms = norms.take<float>(o.sections[kNorms].rows, Contents::Values);
        norms.finish();
        d.lifts = per_row(kLifts, "lifts", true);
        return d;
    }

    static constexpr const char* kSections[] = {"vectors",    "neighbors",  "deleted",
                                                "codes",      "code_scale", "code_norms",
                                                "norms",      "lifts"};
};

}  // namespace

const IndexCodec& graph_codec() {
    static const GraphCodec codec;
    return codec;
}

}  // namespace corvane::detail
