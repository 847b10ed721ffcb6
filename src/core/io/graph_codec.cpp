// The codec of GraphIndex: settings dim, count, degree, build_width, search_width and entry, and
// three sections: the stored vectors, the neighbour lists and the deleted flags. The codes and
// the norms are computed again from the vectors on loading.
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
enum : std::size_t { kVectors, kNeighbors, kDeleted };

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
    void validate(const Object& o, const Object*, std::uint64_t, Metric) const override {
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
        // A walk follows every entry up to the first kNoNeighbor, and an add appends after it:
        // each entry is a node, and a list ends at its first kNoNeighbor. A list holds no node
        // twice and never its own row, as every list an add writes. last_lister[v] is the last
        // row seen listing v: 4 bytes a row, less than the lists themselves take.
        std::vector<std::uint32_t> last_lister(s.count, GraphIndex::kNoNeighbor);
        const auto refuse = [](std::uint64_t row, const std::string& what) {
            bad_file("GraphIndex row " + std::to_string(row) + " lists " + what);
        };
        for (std::uint64_t row = 0; row < s.count; ++row) {
            const std::uint32_t* list = parts.neighbors.data() + row * s.degree;
            bool ended = false;
            for (std::uint64_t j = 0; j < s.degree; ++j) {
                const std::uint32_t v = list[j];
                if (v == GraphIndex::kNoNeighbor) {
                    ended = true;
                    continue;
                }
                if (ended) refuse(row, "a neighbour after the end of its list");
                if (v >= s.count)
                    refuse(row, "neighbour " + std::to_string(v) + ", not below the count (" +
                                    std::to_string(s.count) + ")");
                if (v == row) refuse(row, "itself as a neighbour");
                if (last_lister[v] == row) refuse(row, "neighbour " + std::to_string(v) + " twice");
                last_lister[v] = static_cast<std::uint32_t>(row);
            }
        }

        SectionReader deleted(src, o.sections[kDeleted], at, "deleted");
        deleted.append(parts.deleted, s.count);
        deleted.finish();
        for (std::uint64_t row = 0; row < s.count; ++row)
            if (parts.deleted[row] > 1)
                bad_file("GraphIndex deleted flag of row " + std::to_string(row) + " is " +
                         std::to_string(parts.deleted[row]) + ", not 0 or 1");

        parts.ids = read_ids(s.count);
        return std::make_unique<GraphIndex>(std::move(parts));
    }

private:
    static constexpr const char* kSections[] = {"vectors", "neighbors", "deleted"};
};

}  // namespace

const IndexCodec& graph_codec() {
    static const GraphCodec codec;
    return codec;
}

}  // namespace corvane::detail
