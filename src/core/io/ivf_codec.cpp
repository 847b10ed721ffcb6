// The codec of IVFIndex: its settings, centroids, the lists (keys, lengths, then the rows,
// vectors and codes of every list, one list after another in key order) and its codebook. Fast-scan
// codes (format 1.4) are the lists' blocks, one list after another. From format 1.5 on, raw lists
// under cosine keep the norms of their vectors in a last section, in the same order.
#include <algorithm>
#include <bit>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "corvane/ivf/ivf_index.h"
#include "corvane/ivf/packed_codes.h"
#include "io/codecs.h"

namespace corvane::detail {
namespace {

struct IVFSettings {
    std::uint64_t dim, nlist, nprobe, count, trained, pq_distance;
    std::uint64_t m, ksub;  ///< the codebook's shape; 0 without PQ
    std::uint64_t lists;    ///< lists that hold entries
};

// From 1.4 on, after the metric's setting: 1 where the codes are fast-scan codes, else 0.
constexpr std::size_t kFastScanSetting = setting_count<IVFSettings>() + 3;
constexpr std::uint16_t kFastScanMinor = 4;
constexpr std::uint16_t kNormsMinor = 5;

// Sections, in file order (kNorms from 1.5 on).
enum : std::size_t {
    kCentroids,
    kKeys,
    kSizes,
    kRows,
    kVectors,
    kCodes,
    kPQCentroids,
    kPQSdc,
    kNorms
};

// Whether the lists keep the norms of their vectors: raw lists under cosine.
bool keeps_norms(Metric metric, std::uint64_t m) { return metric == Metric::Cosine && m == 0; }

// Whether an object (whose section count the container has checked against its version) holds
// the norms' section: more sections than the eight of 1.4 and the ids'.
bool holds_norms(const Object& o) { return o.sections.size() > kNorms + 1; }

template <class T>
Piece piece(const Storage<T>& v) {
    return {reinterpret_cast<const std::byte*>(v.data()), v.size() * sizeof(T)};
}

class IVFCodec : public IndexCodec {
public:
    Kind kind() const override { return Kind::IVF; }
    const char* name() const override { return "IVFIndex"; }
    std::span<const char* const> sections() const override { return kSections; }
    std::size_t settings() const override { return setting_count<IVFSettings>(); }
    std::uint64_t rows(const Object& o) const override { return settings_of<IVFSettings>(o).count; }
    std::size_t later_settings(std::uint16_t minor) const override {
        return minor >= kFastScanMinor ? 1 : 0;
    }
    std::size_t section_count(std::uint16_t minor) const override {
        return minor >= kNormsMinor ? std::size(kSections) : std::size(kSections) - 1;
    }
    void add_later_sections(Object& o, std::uint16_t minor) const override {
        if (minor >= kNormsMinor && o.sections.size() == kNorms)
            o.sections.push_back(section<float>(0, 1));
    }

    bool writes(const Index& index) const override {
        return dynamic_cast<const IVFIndex*>(&index) != nullptr;
    }
    const IdTable& ids_of(const Index& index) const override {
        return static_cast<const IVFIndex&>(index).view().ids;
    }

    // Lists in ascending cluster order, so that saving the same index always gives the same
    // bytes; each list keeps its entries in append order.
    Outgoing plan(const Index& index) const override {
        IVFIndex::View v = static_cast<const IVFIndex&>(index).view();
        Outgoing out;
        Object& o = out.object;
        o.kind = static_cast<std::uint32_t>(Kind::IVF);
        std::optional<PQCodebook::View> pq;
        if (v.codebook != nullptr) pq.emplace(v.codebook->view());
        const std::size_t m = pq ? pq->num_subspaces : 0;
        set_settings(o, IVFSettings{v.dim, v.nlist, v.nprobe, v.count, v.trained,
                                    static_cast<std::uint64_t>(v.pq_distance), m,
                                    pq ? pq->centroids_per_subspace : 0, v.lists.size()});
        std::uint64_t blocks = 0;
        if (v.fast_scan) {
            o.settings[kFastScanSetting] = 1;
            out.minor = kFastScanMinor;
            for (const auto& entry : v.lists) blocks += packed_blocks(entry.second->ids.size());
        }
        auto keys = std::make_shared<std::vector<std::uint16_t>>();
        auto lengths = std::make_shared<std::vector<std::uint64_t>>();
        for (const auto& [cluster, list] : v.lists) {
            keys->push_back(cluster);
            lengths->push_back(list->ids.size());
        }
        o.owned.push_back(keys);
        o.owned.push_back(lengths);
        o.sections.push_back(section<float>(v.trained ? v.nlist : 0, v.dim, v.centroids));
        o.sections.push_back(
            section<std::uint16_t>(keys->size(), 1, std::span<const std::uint16_t>(*keys)));
        o.sections.push_back(
            section<std::uint64_t>(lengths->size(), 1, std::span<const std::uint64_t>(*lengths)));
        Section rows = section<std::uint32_t>(v.count, 1);
        Section vectors = section<float>(pq ? 0 : v.count, v.dim);
        Section codes = v.fast_scan ? section<std::uint8_t>(blocks, packed_block_bytes(m))
                                    : section<std::uint8_t>(pq ? v.count : 0, m);
        for (const auto& entry : v.lists) {
            const InvertedList& list = *entry.second;
            rows.pieces.push_back(piece(list.ids));
            vectors.pieces.push_back(piece(list.vectors));
            codes.pieces.push_back(piece(list.codes));
        }
        o.sections.push_back(std::move(rows));
        o.sections.push_back(std::move(vectors));
        o.sections.push_back(std::move(codes));
        if (pq) {
            add_codebook_sections(o, *pq);
        } else {
            o.sections.push_back(section<float>(0, 0));
            o.sections.push_back(section<float>(0, 0));
        }
        if (keeps_norms(v.metric, m)) {
            Section norms = section<float>(v.count, 1);
            for (const auto& entry : v.lists) norms.pieces.push_back(piece(entry.second->norms));
            o.sections.push_back(std::move(norms));
            out.minor = kNormsMinor;
        }
        out.ids = &v.ids;
        out.metric = v.metric;
        out.locks.push_back(std::move(v.lock));  // the index's lock first, then its codebook's
        if (pq) out.locks.push_back(std::move(pq->lock));
        return out;
    }

    void validate(const Object& o, const Object*, std::uint64_t, Metric metric) const override {
        const auto s = settings_of<IVFSettings>(o);
        if (s.nlist < 100 || s.nlist > 65535) bad_file("nlist outside [100, 65535]");
        if (s.nprobe < 1 || s.nprobe > s.nlist) bad_file("nprobe outside [1, nlist]");
        if (s.count > std::numeric_limits<std::uint32_t>::max())
            bad_file("IVFIndex count beyond 4294967295");
        if (s.trained > 1) bad_file("trained flag is not 0 or 1");
        if (s.pq_distance > 1) bad_file("pq_distance is neither ADC (0) nor SDC (1)");
        if (s.pq_distance == 1 && metric != Metric::L2)
            bad_file("SDC scoring with a metric other than l2");
        if (s.lists > s.nlist) bad_file("more lists than nlist");
        if (!s.trained && (s.count != 0 || s.lists != 0))
            bad_file("an untrained IVFIndex that holds vectors");
        if (s.lists > s.count) bad_file("more lists than vectors");
        const std::uint64_t fast_scan = o.settings[kFastScanSetting];
        if (fast_scan > 1) bad_file("fast_scan flag is not 0 or 1");
        if (fast_scan == 1) {
            if (s.m == 0 || s.ksub != 16)
                bad_file("fast_scan codes without a codebook of 16 centroids per subspace");
            if (s.pq_distance != 0) bad_file("SDC scoring with fast_scan codes");
        }
        shape(o, kCentroids, DType::F32, s.trained ? s.nlist : 0, s.dim);
        shape(o, kKeys, DType::U16, s.lists, 1);
        shape(o, kSizes, DType::U64, s.lists, 1);
        shape(o, kRows, DType::U32, s.count, 1);
        if (s.m == 0) {
            if (s.ksub != 0) bad_file("centroids per subspace set without PQ");
            shape(o, kVectors, DType::F32, s.count, s.dim);
            shape(o, kCodes, DType::U8, 0, 0);
            shape(o, kPQCentroids, DType::F32, 0, 0);
            shape(o, kPQSdc, DType::F32, 0, 0);
        } else {
            check_codebook_settings(s.dim, s.m, s.ksub);
            shape(o, kVectors, DType::F32, 0, s.dim);
            if (fast_scan == 1) {
                // The exact block count follows from the list sizes (checked on reading); here
                // its bounds: at least the blocks of one list, at most one part-filled per list.
                const Section& codes = o.sections[kCodes];
                if (codes.dtype != DType::U8 || codes.cols != packed_block_bytes(s.m) ||
                    codes.rows < packed_blocks(s.count) ||
                    codes.rows > s.count / kFastScanBlock + s.lists)
                    bad_file("IVFIndex section codes does not hold the packed blocks of " +
                             std::to_string(s.count) + " fast_scan codes in " +
                             std::to_string(s.lists) + " lists (blocks of " +
                             std::to_string(packed_block_bytes(s.m)) + " bytes)");
            } else {
                shape(o, kCodes, DType::U8, s.count, s.m);
            }
            shape(o, kPQCentroids, DType::F32, s.m * s.ksub, s.dim / s.m);
            shape(o, kPQSdc, DType::F32, s.trained ? s.m * s.ksub : 0, s.ksub);
        }
        if (holds_norms(o))
            shape(o, kNorms, DType::F32, keeps_norms(metric, s.m) ? s.count : 0, 1);
    }

    std::unique_ptr<Index> read(Source& src, const Object& o, std::uint64_t& at, Index*,
                                const IdsReader& read_ids, Metric metric) const override {
        const auto s = settings_of<IVFSettings>(o);
        IVFIndex::Parts parts;
        parts.dim = s.dim;
        parts.metric = metric;
        parts.nlist = s.nlist;
        parts.nprobe = s.nprobe;
        parts.count = s.count;
        parts.trained = s.trained != 0;
        parts.pq_distance = static_cast<PQDistance>(s.pq_distance);
        parts.fast_scan = o.settings[kFastScanSetting] == 1;
        const CodeLayout layout(s.m, parts.fast_scan);

        SectionReader centroids(src, o.sections[kCentroids], at, "centroids");
        centroids.append(parts.centroids, s.trained ? s.nlist * s.dim : 0);
        centroids.finish();

        std::vector<std::uint16_t> keys;
        SectionReader key_reader(src, o.sections[kKeys], at, "list_keys");
        key_reader.append(keys, s.lists);
        key_reader.finish();
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (keys[i] >= s.nlist) bad_file("a list key not below nlist");
            if (i > 0 && keys[i] <= keys[i - 1]) bad_file("list keys not in ascending order");
        }
        std::vector<std::uint64_t> sizes;
        SectionReader size_reader(src, o.sections[kSizes], at, "list_sizes");
        size_reader.append(sizes, s.lists);
        size_reader.finish();
        std::uint64_t total = 0;
        for (std::uint64_t size : sizes) {
            if (size == 0) bad_file("an empty list");
            if (size > s.count - total) bad_file("list lengths add up to more than the count");
            total += size;
        }
        if (total != s.count) bad_file("list lengths do not add up to the count");

        // Each section is read (or mapped) as one array, and every list views its span of it.
        SectionReader row_reader(src, o.sections[kRows], at, "ids");
        const Storage<std::uint32_t> rows =
            row_reader.take<std::uint32_t>(s.count, Contents::Structure);
        row_reader.finish();
        // Every row from 0 to count - 1 exactly once: count rows, each below count, of which
        // count distinct ones (their bits set in a bitset) are all of them. Both passes run
        // without a branch per row.
        std::uint32_t largest = 0;
        for (std::uint32_t row : rows) largest = std::max(largest, row);
        if (s.count != 0 && largest >= s.count) bad_file("an id not below the count");
        std::vector<std::uint64_t> seen((s.count + 63) / 64, 0);
        for (std::uint32_t row : rows) seen[row >> 6] |= std::uint64_t{1} << (row & 63);
        std::uint64_t distinct = 0;
        for (std::uint64_t word : seen) distinct += static_cast<std::uint64_t>(std::popcount(word));
        if (distinct != s.count) bad_file("an id stored twice");

        SectionReader vec_reader(src, o.sections[kVectors], at, "vectors");
        const Storage<float> vectors =
            vec_reader.take<float>(s.m == 0 ? s.count * s.dim : 0, Contents::Values);
        vec_reader.finish();
        std::uint64_t code_bytes = 0;
        if (s.m != 0) {
            for (std::uint64_t size : sizes) code_bytes += layout.bytes(size);
            if (code_bytes != o.sections[kCodes].bytes)
                bad_file("packed codes: section codes holds " +
                         std::to_string(o.sections[kCodes].rows) +
                         " blocks, the list lengths need " +
                         std::to_string(code_bytes / packed_block_bytes(s.m)));
        }
        SectionReader code_reader(src, o.sections[kCodes], at, "codes");
        // A code of 256 centroids cannot name one outside its table; a smaller one could. A
        // packed nibble always names one of the 16.
        const Storage<std::uint8_t> codes = code_reader.take<std::uint8_t>(
            code_bytes, s.ksub == 256 || parts.fast_scan ? Contents::Values : Contents::Structure);
        code_reader.finish();

        parts.lists.resize(keys.size());
        std::uint64_t first = 0, first_code = 0;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            InvertedList& list = parts.lists[i].second;
            parts.lists[i].first = keys[i];
            list.ids = rows.slice(first, sizes[i]);
            if (s.m == 0) {
                list.vectors = vectors.slice(first * s.dim, sizes[i] * s.dim);
            } else {
                list.codes = codes.slice(first_code, layout.bytes(sizes[i]));
                first_code += layout.bytes(sizes[i]);
            }
            first += sizes[i];
        }

        if (s.m != 0) {
            parts.codebook =
                read_codebook(src, o, kPQCentroids, at, s.dim, s.m, s.ksub, s.trained != 0);
            if (s.ksub < 256 && !parts.fast_scan &&
                std::any_of(
                    codes.begin(), codes.end(), [&](std::uint8_t c) { return c >= s.ksub; }))
                bad_file("a code not below centroids per subspace");
        } else {
            SectionReader a(src, o.sections[kPQCentroids], at, "pq_centroids");
            a.finish();
            SectionReader b(src, o.sections[kPQSdc], at, "pq_sdc");
            b.finish();
        }
        if (holds_norms(o)) {
            // Values a scan only divides by, viewed in place in a mapping like the vectors; a
            // file older than the section leaves the index to compute them.
            const bool kept = keeps_norms(metric, s.m);
            SectionReader norm_reader(src, o.sections[kNorms], at, "norms");
            const Storage<float> norms =
                norm_reader.take<float>(kept ? s.count : 0, Contents::Values);
            norm_reader.finish();
            std::uint64_t from = 0;
            for (auto& [key, list] : parts.lists) {
                if (kept) list.norms = norms.slice(from, list.ids.size());
                from += list.ids.size();
            }
        }
        parts.ids = read_ids(s.count);
        return std::make_unique<IVFIndex>(std::move(parts));
    }

private:
    static constexpr const char* kSections[] = {"centroids", "list_keys",    "list_sizes",
                                                "ids",       "vectors",      "codes",
                                                "pq_centroids", "pq_sdc",    "norms"};
};

}  // namespace

const IndexCodec& ivf_codec() {
    static const IVFCodec codec;
    return codec;
}

}  // namespace corvane::detail
