// The codec of RefineIndex: saved after its base, with settings dim, k_factor and count and one
// section of the exact copies of its vectors.
#include "corvane/refine/refine_index.h"
#include "io/codecs.h"

namespace corvane::detail {
namespace {

// The dimension has to stay the first member: validate compares it with the base's settings[0],
// and a wrapper around another wrapper meets this same layout as its base.
struct RefineSettings {
    std::uint64_t dim, k_factor, count;
};

// Saving goes through base_of, then plan, whose result is checked by validate before a byte is
// written. Loading runs validate on the directory's objects first and read afterwards, so read
// relies on the checks made there.
class RefineCodec : public IndexCodec {
public:
    Kind kind() const override { return Kind::Refine; }
    const char* name() const override { return "RefineIndex"; }
    std::span<const char* const> sections() const override { return kSections; }
    std::size_t settings() const override { return setting_count<RefineSettings>(); }
    std::uint64_t rows(const Object& o) const override {
        return settings_of<RefineSettings>(o).count;
    }

    bool writes(const Index& index) const override {
        return dynamic_cast<const RefineIndex*>(&index) != nullptr;
    }
    // The cast is unchecked, here as in plan and ids_of, so index must be one for which writes
    // returned true.
    const Index* base_of(const Index& index) const override {
        return &static_cast<const RefineIndex&>(index).base();
    }
    Outgoing plan(const Index& index) const override {
        RefineIndex::View v = static_cast<const RefineIndex&>(index).view();
        Outgoing out;
        out.object.kind = static_cast<std::uint32_t>(Kind::Refine);
        set_settings(out.object, RefineSettings{v.dim, v.k_factor, v.count});
        out.object.sections.push_back(section<float>(v.count, v.dim, v.vectors));
        out.ids = &v.ids;
        out.metric = static_cast<const RefineIndex&>(index).metric();
        // The lock travels with the plan because the section refers to the index's own vectors,
        // which must not change until they are written.
        out.locks.push_back(std::move(v.lock));
        return out;
    }
    const IdTable& ids_of(const Index& index) const override {
        return static_cast<const RefineIndex&>(index).view().ids;
    }

    void validate(const Object& o, const Object* base, std::uint64_t, Metric) const override {
        const IndexCodec* base_codec = base != nullptr ? codec_of(base->kind) : nullptr;
        if (base_codec == nullptr) bad_file("a RefineIndex without an index as its base");
        const auto s = settings_of<RefineSettings>(o);
        if (s.k_factor == 0) bad_file("RefineIndex k_factor of 0");
        // Every index kind's first setting is its dimension.
        if (s.dim != base->settings[0]) bad_file("RefineIndex dim differs from its base's");
        // The count comes from the base's own codec, since its place among the settings depends on
        // the kind.
        if (s.count != base_codec->rows(*base))
            bad_file("RefineIndex count differs from its base's");
        shape(o, 0, DType::F32, s.count, s.dim);
    }
    // Needs the base already built, which the saved order provides. The ids are read after the
    // vectors' section is finished, as both advance through the same source and share the position
    // at.
    std::unique_ptr<Index> read(Source& src, const Object& o, std::uint64_t& at, Index* base,
                                const IdsReader& read_ids, Metric) const override {
        const auto s = settings_of<RefineSettings>(o);
        RefineIndex::Parts parts;
        parts.k_factor = s.k_factor;
        parts.count = s.count;
        SectionReader r(src, o.sections[0], at, "vectors");
        parts.vectors = r.take<float>(s.dim * s.count, Contents::Values);
        r.finish();
        parts.ids = read_ids(s.count);
        // The wrapper and its base hold the same vectors in the same order, under the same ids.
        check_same_ids(parts.ids, codec_for(*base).ids_of(*base));
        return std::make_unique<RefineIndex>(*base, std::move(parts));
    }

private:
    static constexpr const char* kSections[] = {"vectors"};
};

}  // namespace

// The codec has no state, so one instance, built at the first call, serves all saves and loads.
const IndexCodec& refine_codec() {
    static const RefineCodec codec;
    return codec;
}

}  // namespace corvane::detail
