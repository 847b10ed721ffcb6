// The codec of FlatIndex: settings dim and count, one section of the stored vectors.
#include <limits>
#include <string>

#include "corvane/flat/flat_index.h"
#include "io/codecs.h"

namespace corvane::detail {
namespace {

struct FlatSettings {
    std::uint64_t dim, count;
};

class FlatCodec : public IndexCodec {
public:
    Kind kind() const override { return Kind::Flat; }
    const char* name() const override { return "FlatIndex"; }
    std::span<const char* const> sections() const override { return kSections; }
    std::size_t settings() const override { return setting_count<FlatSettings>(); }
    std::uint64_t rows(const Object& o) const override {
        return settings_of<FlatSettings>(o).count;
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
        out.ids = &v.ids;
        out.metric = v.metric;
        out.locks.push_back(std::move(v.lock));
        return out;
    }
    const IdTable& ids_of(const Index& index) const override {
        return static_cast<const FlatIndex&>(index).view().ids;
    }

    void validate(const Object& o, const Object*, std::uint64_t file_bytes, Metric) const override {
        const auto s = settings_of<FlatSettings>(o);
        if (s.count > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            bad_file("FlatIndex count beyond 2^63 - 1");
        // Vectors of dimension 0 take no bytes: without a bound a few bytes could claim 2^63 of
        // them, whose every query would walk them all.
        if (s.dim == 0 && s.count > file_bytes)
            bad_file("a FlatIndex of dimension 0 holding more vectors (" + std::to_string(s.count) +
                     ") than its file has bytes (" + std::to_string(file_bytes) + ")");
        shape(o, 0, DType::F32, s.count, s.dim);
    }
    std::unique_ptr<Index> read(Source& src, const Object& o, std::uint64_t& at, Index*,
                                const IdsReader& read_ids, Metric metric) const override {
        const auto s = settings_of<FlatSettings>(o);
        FlatIndex::Parts parts;
        parts.dim = s.dim;
        parts.metric = metric;
        parts.count = s.count;
        SectionReader r(src, o.sections[0], at, "vectors");
        parts.vectors = r.take<float>(s.dim * s.count, Contents::Values);
        r.finish();
        parts.ids = read_ids(s.count);
        return std::make_unique<FlatIndex>(std::move(parts));
    }

private:
    static constexpr const char* kSections[] = {"vectors"};
};

}  // namespace

const IndexCodec& flat_codec() {
    static const FlatCodec codec;
    return codec;
}

}  // namespace corvane::detail
