// Saving and loading: the chain of objects a save writes (a wrapper after its base), the checks
// both directions share, and the reader that builds what a file holds.
#include "corvane/io/persistence.h"

#include <istream>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>

#include "io/bytes.h"
#include "io/codecs.h"
#include "io/container.h"

namespace corvane {
namespace detail {
namespace {

/// The objects to write, innermost base first, and the locks that keep them unchanged meanwhile.
struct Planned {
    std::vector<Object> objects;
    std::vector<const IdTable*> ids;  ///< of each object, null for a codebook
    std::vector<Metric> metrics;      ///< of each object, L2 for a codebook
    std::vector<std::shared_lock<SharedMutex>> locks;
    std::uint16_t minor = 0;
};

const char* kind_name(std::uint32_t kind) {
    if (kind == static_cast<std::uint32_t>(Kind::Codebook)) return "PQCodebook";
    const IndexCodec* codec = codec_of(kind);
    return codec != nullptr ? codec->name() : nullptr;
}

std::size_t section_count(std::uint32_t kind, std::uint16_t minor) {
    if (kind == static_cast<std::uint32_t>(Kind::Codebook)) return 2;
    return codec_of(kind)->section_count(minor) + (minor >= 1 ? 1 : 0);
}

// The checks of one object that the reader makes and the writer repeats: unused settings are
// zero, the ids' settings and the kind's own fit its sections, and the objects come in an order
// a save writes (a codebook alone, or an index followed by the wrappers around it).
void check_object(const Object& o, const Object* base, std::size_t count, std::uint16_t minor,
                  std::uint64_t file_bytes) {
    const bool codebook = o.kind == static_cast<std::uint32_t>(Kind::Codebook);
    const IndexCodec* codec = codebook ? nullptr : codec_of(o.kind);
    // From 1.1 on every index has the ids' two settings after its own, from 1.2 on its metric,
    // then those its kind gained later.
    const std::size_t used = codebook ? setting_count<CodebookSettings>()
                                      : codec->settings() + (minor >= 1 ? 2 : 0) +
                                            (minor >= 2 ? 1 : 0) + codec->later_settings(minor);
    for (std::size_t i = used; i < kSettings; ++i)
        if (o.settings[i] != 0)
            bad_file(std::string(kind_name(o.kind)) + " setting " + std::to_string(i + 1) +
                     " is unused but not zero");
    if (codebook) {
        validate_codebook(o);
    } else {
        if (minor < codec->first_minor())
            bad_file(std::string(codec->name()) + " in a file of format 1." +
                     std::to_string(minor) + ", older than the kind (1." +
                     std::to_string(codec->first_minor()) + ")");
        if (minor >= 1) validate_ids(o, *codec);
        const Metric metric = metric_of(o, *codec, minor);
        // A wrapper re-ranks under the metric its base's candidates were found by.
        if (base != nullptr && codec_of(base->kind) != nullptr &&
            metric_of(*base, *codec_of(base->kind), minor) != metric)
            bad_file(std::string(codec->name()) + " metric differs from its base's");
        codec->validate(o, base, file_bytes, metric);
    }
    const bool first = base == nullptr;
    if (o.kind == static_cast<std::uint32_t>(Kind::Refine) ? first : !first)
        bad_file("objects in an order no save writes");
    if (codebook && count != 1) bad_file("a codebook stored with other objects");
}

// Plans index and, first, the index it wraps: the wrapper's lock is taken before its base's.
void plan_index(const Index& index, Planned& p) {
    const IndexCodec& codec = codec_for(index);
    Outgoing out = codec.plan(index);
    for (auto& lock : out.locks) p.locks.push_back(std::move(lock));
    if (const Index* base = codec.base_of(index)) {
        plan_index(*base, p);
        if (p.objects.size() >= kMaxObjects)
            throw std::invalid_argument("too many RefineIndex wrappers around one base to save");
    }
    p.minor = std::max({p.minor, codec.first_minor(), out.minor, ids_minor(*out.ids),
                        metric_minor(out.metric)});
    p.objects.push_back(std::move(out.object));
    p.ids.push_back(out.ids);
    p.metrics.push_back(out.metric);
}

// The reader's checks, run on what is about to be written, so that no save writes a file that
// the reader refuses. They fail only where the objects disagree, which misuse can cause (a
// vector added to or removed from a RefineIndex's base directly): then nothing is written.
void check_writable(Planned& p) {
    const std::uint64_t file_bytes = lay_out(p.objects).file_bytes;
    try {
        for (std::size_t i = 0; i < p.objects.size(); ++i) {
            const Object* base = i == 0 ? nullptr : &p.objects[i - 1];
            check_object(p.objects[i], base, p.objects.size(), p.minor, file_bytes);
            if (p.objects[i].kind == static_cast<std::uint32_t>(Kind::Refine))
                check_same_ids(*p.ids[i], *p.ids[i - 1]);
        }
    } catch (const FileProblem& e) {
        std::string message = "cannot save: " + e.problem();
        if (p.objects.back().kind == static_cast<std::uint32_t>(Kind::Refine))
            message +=
                "; a RefineIndex and its base must hold the same vectors (add and remove them "
                "through the RefineIndex, not on its base directly)";
        throw std::logic_error(message);
    }
}

Planned plan_of(const Index& index) {
    Planned p;
    plan_index(index, p);
    // Where some index has ids of its own, every index gets its ids' settings and section
    // (format 1.1); where some index ranks by another metric than squared L2, every index gets
    // its metric's setting too (1.2); a kind newer than both (a graph, 1.3) or a setting or
    // section added later (fast-scan codes, 1.4; the norms kept under cosine, 1.5) brings both.
    // Otherwise the file is of the version older readers read.
    for (std::size_t i = 0; i < p.objects.size(); ++i) {
        const IndexCodec& codec = *codec_of(p.objects[i].kind);
        codec.add_later_sections(p.objects[i], p.minor);
        if (p.minor >= 1) add_ids(p.objects[i], codec, *p.ids[i]);
        if (p.minor >= 2) add_metric(p.objects[i], codec, p.metrics[i]);
    }
    check_writable(p);
    return p;
}

Planned plan_of(const PQCodebook& codebook) {
    Planned p;
    Outgoing out = plan_codebook(codebook);
    p.objects.push_back(std::move(out.object));
    p.ids.push_back(nullptr);
    p.metrics.push_back(Metric::L2);
    p.locks = std::move(out.locks);
    return p;
}

template <class T>
std::size_t size_of(const T& object) {
    Planned p = plan_of(object);
    return lay_out(p.objects).file_bytes;
}

template <class T>
void save_to_stream(const T& object, std::ostream& out) {
    Planned p = plan_of(object);
    StreamSink sink(out);
    emit(p.objects, p.minor, sink);
}

template <class T>
bool save_to_buffer(const T& object, std::span<std::byte> out) {
    Planned p = plan_of(object);
    if (out.size() != lay_out(p.objects).file_bytes) return false;
    prepare_fill(out.data(), out.size());
    BufferSink sink(out);
    emit(p.objects, p.minor, sink);
    return true;
}

// The object's locks are held while its bytes are written, not while they are flushed, so
// that queries and changes of the object wait for no disk.
template <class T>
void save_to_file(const T& object, const std::string& path) {
    const ReplaceTarget target = replace_target(path);
    Planned p = plan_of(object);
    replace_file(target, [&](Sink& sink) {
        emit(p.objects, p.minor, sink);
        p.locks.clear();
    });
}

LoadedObject read(Source& src) {
    const KindRules rules{kind_name, section_count,
                          [](const Object& o, const std::vector<Object>& before, std::size_t count,
                             std::uint16_t minor, std::uint64_t file_bytes) {
                              check_object(o, before.empty() ? nullptr : &before.back(), count,
                                           minor, file_bytes);
                          }};
    const Directory directory = read_directory(src, rules);
    LoadedObject loaded;
    std::uint64_t at = directory.directory_bytes;
    for (const Object& o : directory.objects) {
        if (o.kind == static_cast<std::uint32_t>(Kind::Codebook)) {
            const auto s = settings_of<CodebookSettings>(o);
            loaded.codebook = read_codebook(src, o, 0, at, s.dim, s.m, s.ksub, s.trained != 0);
            continue;
        }
        const IndexCodec& codec = *codec_of(o.kind);
        Index* base = loaded.indexes.empty() ? nullptr : loaded.indexes.back().get();
        const IdsReader ids = [&](std::uint64_t rows) {
            return read_ids(src, o, codec, at, directory.minor, rows);
        };
        loaded.indexes.push_back(
            codec.read(src, o, at, base, ids, metric_of(o, codec, directory.minor)));
    }
    if (!src.size() && src.has_more()) bad_file("trailing bytes after the end of the object");
    return loaded;
}

// Building the last object of `loaded` in memory given by the caller, from its parts.
template <class T, class Build>
bool emplace(LoadedObject& loaded, T* where, Build build) {
    auto* from = loaded.indexes.empty() ? nullptr : dynamic_cast<T*>(loaded.indexes.back().get());
    if (from == nullptr) return false;
    build(where, *from);
    if (!from->mapped_from().empty())
        where->set_mapped_from(codec_for(*from).name(), from->mapped_from());
    loaded.indexes.pop_back();
    return true;
}

}  // namespace
}  // namespace detail

std::size_t saved_size(const Index& index) { return detail::size_of(index); }
std::size_t saved_size(const PQCodebook& codebook) { return detail::size_of(codebook); }

void save(const Index& index, std::ostream& out) { detail::save_to_stream(index, out); }
void save(const PQCodebook& codebook, std::ostream& out) { detail::save_to_stream(codebook, out); }

bool save(const Index& index, std::span<std::byte> out) {
    return detail::save_to_buffer(index, out);
}
bool save(const PQCodebook& codebook, std::span<std::byte> out) {
    return detail::save_to_buffer(codebook, out);
}

void save_file(const Index& index, const std::string& path) { detail::save_to_file(index, path); }
void save_file(const PQCodebook& codebook, const std::string& path) {
    detail::save_to_file(codebook, path);
}

LoadedObject load(std::span<const std::byte> data) {
    detail::BufferSource src(data);
    return detail::read(src);
}

LoadedObject load(std::istream& in) {
    detail::StreamSource src(in);
    return detail::read(src);
}

LoadedObject load_file(const std::string& path, const LoadOptions& options) {
    if (!options.mmap) {
        detail::FileSource src(path);
        return detail::read(src);
    }
    detail::MappedSource src(std::make_shared<const detail::MappedFile>(path),
                             options.verify_checksums);
    LoadedObject loaded = detail::read(src);
    for (auto& index : loaded.indexes) {
        auto& locked = dynamic_cast<detail::LockedIndex&>(*index);
        locked.set_mapped_from(detail::codec_for(*index).name(), path);
    }
    if (loaded.codebook) loaded.codebook->set_mapped_from(path);
    return loaded;
}

bool emplace_loaded(LoadedObject& loaded, FlatIndex* where) {
    return detail::emplace(
        loaded, where, [](FlatIndex* to, FlatIndex& from) { new (to) FlatIndex(from.release()); });
}
bool emplace_loaded(LoadedObject& loaded, IVFIndex* where) {
    return detail::emplace(loaded, where,
                           [](IVFIndex* to, IVFIndex& from) { new (to) IVFIndex(from.release()); });
}
bool emplace_loaded(LoadedObject& loaded, RefineIndex* where) {
    return detail::emplace(loaded, where, [](RefineIndex* to, RefineIndex& from) {
        new (to) RefineIndex(from.base(), from.release());
    });
}
bool emplace_loaded(LoadedObject& loaded, GraphIndex* where) {
    return detail::emplace(loaded, where, [](GraphIndex* to, GraphIndex& from) {
        new (to) GraphIndex(from.release());
    });
}
bool emplace_loaded(LoadedObject& loaded, PQCodebook* where) {
    if (!loaded.codebook) return false;
    new (where) PQCodebook(loaded.codebook->release());
    where->set_mapped_from(loaded.codebook->mapped_from());
    loaded.codebook.reset();
    return true;
}

}  // namespace corvane
