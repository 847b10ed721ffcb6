// The codec of FlatIndex: settings dim and count, the stored vectors and (format 1.5) the norms
// kept under cosine.
#include <limits>
#include <string>

#include "corvane/flat/flat_index.h"
#include "io/codecs.h"

namespace corvane::detail {
namespace {

struct FlatSettings {
    std::uint64_t dim, count;
};

// From 1.5 on a second section: under cosine the norm of each vector, else empty.
constexpr std::uint16_t kNormsMinor = 5;
enum : std::size_t { kVectors, kNorms };

class FlatCodec : public IndexCodec {
public:
    Kind kind() const override { return Kind::Flat; }
    const char* name() const override { return "FlatIndex"; }
    std::span<const char* const> sections() const override { return kSections; }
    std::size_t settings() const override { return setting_count<FlatSettings>(); }
    std::uint64_t rows(const Object& o) const override {
        return settings_of<FlatSettings>(o).count;
    }
    std::size_t section_count(std::uint16_t minor) const override {
        return minor >= kNormsMinor ? 2 : 1;
    }
    void add_later_sections(Object& o, std::uint16_t minor) const override {
        if (minor >= kNormsMinor && o.sections.size() == kNorms)
            o.sections.push_back(section<float>(0, 1));
    }

    bool writes(const Index& index) const override {
        return dynamic_cast<const FlatIndex*>(&index) != nullptr;
    }
    Outgoing plan(const Index& index) const override {
        FlatIndex::View v = static_cast<const FlatIndex&>(index).view();
        Outgoing out;
        out.object.kind = static_cast<std::uint32_t>(Kind::Flat);
        set_settings(out.object, FlatSettings{v.dim, v.count});
        out.object.sections.push_back(section<float>(v.count, v.dim, v.vectors));
        if (v.metric == Metric::Cosine) {
            out.object.sections.push_back(section<float>(v.count, 1, v.norms));
            out.minor = kNormsMinor;
        }
        out.ids = &v.ids;
        out.metric = v.metric;
        out.locks.push_back(std::move(v.lock));
        return out;
    }
    const IdTable& ids_of(const Index& index) const override {
        return static_cast<const FlatIndex&>(index).view().ids;
    }

    void validate(const Object& o, const Object*, std::uint64_t file_bytes,
                  Metric metric) const override {
        const auto s = settings_of<FlatSettings>(o);
        if (s.count > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            bad_file("FlatIndex count beyond 2^63 - 1");
        // Vectors of dimension 0 take no bytes: without a bound a few bytes could claim 2^63 of
        // them, whose every query would walk them all.
        if (s.dim == 0 && s.count > file_bytes)
            bad_file("a FlatIndex of dimension 0 holding more vectors (" + std::to_string(s.count) +
                     ") than its file has bytes (" + std::to_string(file_bytes) + ")");
        shape(o, kVectors, DType::F32, s.count, s.dim);
        if (holds_norms(o)) shape(o, kNorms, DType::F32, metric == Metric::Cosine ? s.count : 0, 1);
    }
    std::unique_ptr<Index> read(Source& src, const Object& o, std::uint64_t& at, Index*,
                                const IdsReader& read_ids, Metric metric) const override {
        const auto s = settings_of<FlatSettings>(o);
        FlatIndex::Parts parts;
        parts.dim = s.dim;
        parts.metric = metric;
        parts.count = s.count;
        SectionReader vectors(src, o.sections[kVectors], at, "vectors");
        parts.vectors = vectors.take<float>(s.dim * s.count, Contents::Values);
        vectors.finish();
        if (holds_norms(o)) {
            // Values a query only divides by, viewed in place in a mapping like the vectors.
            SectionReader norms(src, o.sections[kNorms], at, "norms");
            auto kept = norms.take<float>(metric == Metric::Cosine ? s.count : 0, Contents::Values);
            norms.finish();
            if (metric == Metric::Cosine) parts.norms = std::move(kept);
        }
        parts.ids = read_ids(s.count);
        return std::make_unique<FlatIndex>(std::move(parts));
    }

private:
    // Whether an object (whose section count the container has checked against its version)
    // holds the norms' section: more sections than the vectors' and the ids'.
    static bool holds_norms(const Object& o) { return o.sections.size() > kNorms + 1; }

    static constexpr const char* kSections[] = {"vectors", "norms"};
};

}  // namespace

const IndexCodec& flat_codec() {
    static const FlatCodec codec;
    return codec;
}

}  // namespace corvane::detail
