// Saving and loading a GraphIndex: answers bit for bit after a round trip, the same bytes when
// saved again, and a reader that refuses every file whose graph a search could not walk safely.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <tuple>
#include <vector>

#include "corvane/flat/flat_index.h"
#include "corvane/graph/graph_index.h"
#include "corvane/io/persistence.h"
#include "corvane/refine/refine_index.h"
#include "helpers.h"
#include "persistence_helpers.h"

namespace corvane {
namespace {

using corvane::testing::expect_same_neighbors;
using corvane::testing::random_floats;

constexpr std::size_t kDim = 16;
constexpr std::size_t kRows = 1500;
constexpr std::size_t kQueries = 40;
constexpr std::size_t kK = 10;

using corvane::testing::bytes_of;
using corvane::testing::OneWayBuffer;
using corvane::testing::saved;

/// The message load() throws for bytes, read from memory and from a stream that cannot seek;
/// fails the test when either accepts them or the two disagree.
std::string refusal(const std::string& bytes) {
    std::string messages[2];
    for (int i = 0; i < 2; ++i) {
        try {
            if (i == 0) {
                load(bytes_of(bytes));
            } else {
                OneWayBuffer one_way(bytes);
                std::istream unseekable(&one_way);
                load(unseekable);
            }
            ADD_FAILURE() << "loaded";
        } catch (const std::invalid_argument& e) {
            messages[i] = e.what();
        }
    }
    EXPECT_EQ(messages[0], messages[1]);
    EXPECT_EQ(messages[0].rfind("invalid ombrik file: ", 0), 0u) << messages[0];
    return messages[0];
}

/// The ids of a graph's rows as the caller chose them: descending, with gaps.
std::vector<std::int64_t> caller_ids(std::size_t first, std::size_t n) {
    std::vector<std::int64_t> ids(n);
    for (std::size_t i = 0; i < n; ++i) ids[i] = static_cast<std::int64_t>(7 * (5000 - first - i));
    return ids;
}

void add_rows(GraphIndex& index, const std::vector<float>& data, std::size_t first, std::size_t n,
              bool by_caller) {
    const auto rows = std::span(data).subspan(first * kDim, n * kDim);
    if (by_caller) {
        index.add_with_ids(rows, n, caller_ids(first, n));
    } else {
        index.add_batch(rows, n);
    }
}

// ---- Round trips -------------------------------------------------------------------------------

class GraphRoundTrip : public ::testing::TestWithParam<std::tuple<Metric, bool>> {};

// A graph built by two adds, keyed by positions or the caller's ids, with every fifth vector and
// the entry point removed (they stay in the graph and route searches), searched at a width
// below its size so that queries walk the graph over the codes the loader recomputes.
TEST_P(GraphRoundTrip, LoadedIndexAnswersAndGrowsAsTheSavedOne) {
    const auto [metric, by_caller] = GetParam();
    const std::vector<float> data = random_floats((kRows + 300) * kDim, 1);
    const std::vector<float> queries = random_floats(kQueries * kDim, 2);
    GraphIndex index(kDim, metric, 12, 24);
    index.set_search_width(20);
    add_rows(index, data, 0, 1000, by_caller);
    add_rows(index, data, 1000, kRows - 1000, by_caller);
    const std::vector<std::int64_t> ids = by_caller ? caller_ids(0, kRows) : [] {
        std::vector<std::int64_t> v(kRows);
        for (std::size_t i = 0; i < kRows; ++i) v[i] = static_cast<std::int64_t>(i);
        return v;
    }();
    std::vector<std::int64_t> removed;
    for (std::size_t i = 0; i < kRows; i += 5) removed.push_back(ids[i]);
    removed.push_back(ids[index.view().entry]);
    index.remove_ids(removed);

    const std::string bytes = saved(index);
    ASSERT_EQ(bytes.size(), saved_size(index));
    LoadedObject loaded = load(bytes_of(bytes));
    ASSERT_EQ(loaded.indexes.size(), 1u);
    auto* copy = dynamic_cast<GraphIndex*>(loaded.indexes.back().get());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(saved(*copy), bytes);
    EXPECT_EQ(copy->metric(), metric);
    EXPECT_EQ(copy->degree(), 12u);
    EXPECT_EQ(copy->build_width(), 24u);
    EXPECT_EQ(copy->search_width(), 20u);
    EXPECT_EQ(copy->size(), index.size());
    EXPECT_FALSE(copy->contains(removed.front()));
    EXPECT_TRUE(copy->contains(ids[1]));

    // Filters: half the ids (the walk) and one in forty (the exact scan).
    std::vector<std::int64_t> half, few;
    for (std::size_t i = 0; i < kRows; ++i) {
        if (i % 2 == 1) half.push_back(ids[i]);
        if (i % 40 == 1) few.push_back(ids[i]);
    }
    const IdFilter half_filter(half);
    const IdFilter few_filter(few);
    for (const IdFilter* filter : {static_cast<const IdFilter*>(nullptr), &half_filter,
                                   static_cast<const IdFilter*>(&few_filter)}) {
        const auto batch = filter ? copy->query_batch(queries, kQueries, kK, *filter)
                                  : copy->query_batch(queries, kQueries, kK);
        ASSERT_EQ(batch.size(), kQueries);
        for (std::size_t i = 0; i < kQueries; ++i) {
            const auto q = std::span(queries).subspan(i * kDim, kDim);
            const auto want = filter ? index.query(q, kK, *filter) : index.query(q, kK);
            ASSERT_EQ(want.size(), kK);
            expect_same_neighbors(filter ? copy->query(q, kK, *filter) : copy->query(q, kK), want);
            expect_same_neighbors(batch[i], want);
        }
    }

    // More vectors added to both: the build walks the graph over the codes from the entry
    // point, so the same bytes afterwards mean that all three came back as they were.
    add_rows(index, data, kRows, 300, by_caller);
    add_rows(*copy, data, kRows, 300, by_caller);
    EXPECT_EQ(saved(*copy), saved(index));
}

std::string round_trip_label(const ::testing::TestParamInfo<std::tuple<Metric, bool>>& info) {
    const char* metrics[] = {"L2", "InnerProduct", "Cosine"};
    return std::string(metrics[static_cast<int>(std::get<0>(info.param))]) +
           (std::get<1>(info.param) ? "CallerIds" : "Positions");
}

INSTANTIATE_TEST_SUITE_P(MetricsAndIds, GraphRoundTrip,
                         ::testing::Combine(::testing::Values(Metric::L2, Metric::InnerProduct,
                                                              Metric::Cosine),
                                            ::testing::Bool()),
                         round_trip_label);

// Indexes that answer nothing: never given a vector (one of them of a dimension whose code
// tables alone would take terabytes, which neither the index nor the reader sizes before a
// vector arrives), and every vector removed.
TEST(GraphRoundTripEmpty, IndexesThatHoldNothingLive) {
    struct Case {
        const char* name;
        std::function<std::unique_ptr<GraphIndex>()> make;
    };
    const std::vector<float> data = random_floats(30 * 8, 3);
    const std::vector<Case> cases = {
        {"never added to",
         [] {
             auto g = std::make_unique<GraphIndex>(8, Metric::Cosine, 5, 7);
             g->set_search_width(9);
             return g;
         }},
        {"a huge dimension",
         [] { return std::make_unique<GraphIndex>(std::size_t{1} << 40, Metric::InnerProduct); }},
        {"every vector removed",
         [&] {
             auto g = std::make_unique<GraphIndex>(8, Metric::L2, 5, 7);
             g->add_batch(data, 30);
             std::vector<std::int64_t> all(30);
             for (std::size_t i = 0; i < 30; ++i) all[i] = static_cast<std::int64_t>(i);
             g->remove_ids(all);
             return g;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto index = c.make();
        const std::string bytes = saved(*index);
        LoadedObject loaded = load(bytes_of(bytes));
        auto* copy = dynamic_cast<GraphIndex*>(loaded.indexes.back().get());
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(saved(*copy), bytes);
        EXPECT_EQ(copy->dim(), index->dim());
        EXPECT_EQ(copy->search_width(), index->search_width());
        EXPECT_EQ(copy->size(), 0u);
        if (copy->dim() != 8) continue;
        EXPECT_TRUE(copy->query(std::span(data).first(8), 3).empty());
        // Both grow alike from what they held.
        index->add_batch(std::span(data).first(8 * 20), 20);
        copy->add_batch(std::span(data).first(8 * 20), 20);
        EXPECT_EQ(saved(*copy), saved(*index));
        expect_same_neighbors(copy->query(std::span(data).last(8), 3),
                              index->query(std::span(data).last(8), 3));
    }
}

// A RefineIndex over a graph is saved with it, as over any base.
TEST(GraphRoundTripRefine, RefineOverAGraph) {
    const std::vector<float> data = random_floats(600 * kDim, 4);
    const std::vector<float> queries = random_floats(10 * kDim, 5);
    GraphIndex graph(kDim, Metric::InnerProduct, 8, 16);
    graph.set_search_width(12);
    RefineIndex refine(graph, 3);
    refine.add_batch(data, 600);
    const std::string bytes = saved(refine);
    LoadedObject loaded = load(bytes_of(bytes));
    ASSERT_EQ(loaded.indexes.size(), 2u);
    ASSERT_NE(dynamic_cast<GraphIndex*>(loaded.indexes.front().get()), nullptr);
    const Index& copy = *loaded.indexes.back();
    EXPECT_EQ(saved(copy), bytes);
    for (std::size_t i = 0; i < 10; ++i) {
        const auto q = std::span(queries).subspan(i * kDim, kDim);
        expect_same_neighbors(copy.query(q, 5), refine.query(q, 5));
    }
}

// A file holding a graph is of version 1.4, which older readers refuse by its number; the
// files of the other kinds keep the versions they had.
TEST(GraphFileVersion, AGraphFileIsOfVersion14AndBuildsInPlace) {
    const std::vector<float> data = random_floats(100 * 4, 6);
    GraphIndex graph(4);
    graph.add_batch(data, 100);
    const std::string bytes = saved(graph);
    std::uint16_t version[2];
    std::memcpy(version, bytes.data() + 8, sizeof version);
    EXPECT_EQ(version[0], 1u);
    EXPECT_EQ(version[1], 4u);
    FlatIndex flat(4);
    flat.add_batch(data, 100);
    std::memcpy(version, saved(flat).data() + 8, sizeof version);
    EXPECT_EQ(version[1], 0u);

    // Built in memory the caller gives, as unpickling does.
    LoadedObject loaded = load(bytes_of(bytes));
    EXPECT_FALSE(emplace_loaded(loaded, static_cast<FlatIndex*>(nullptr)));
    alignas(GraphIndex) unsigned char room[sizeof(GraphIndex)];
    auto* where = reinterpret_cast<GraphIndex*>(room);
    ASSERT_TRUE(emplace_loaded(loaded, where));
    GraphIndex& built = *std::launder(where);
    EXPECT_TRUE(loaded.indexes.empty());
    EXPECT_EQ(saved(built), bytes);
    expect_same_neighbors(built.query(std::span(data).first(4), 5),
                          graph.query(std::span(data).first(4), 5));
    built.~GraphIndex();
}

// ---- Hostile files ------------------------------------------------------------------------------

// The settings of a saved graph: its own six, then the ids' two and the metric.
enum : std::size_t { kSetDim, kSetCount, kSetDegree, kSetBuildWidth, kSetSearchWidth, kSetEntry };
// The sections of a saved graph.
enum : std::size_t { kVectors, kNeighbors, kDeleted, kCodes, kCodeScale, kCodeNorms, kNorms, kLifts };

/// The bytes of a saved graph, to change and seal again.
class SavedGraph {
public:
    explicit SavedGraph(std::string bytes) : b(std::move(bytes)) {}

    template <class T>
    T get(std::size_t at) const {
        T v;
        std::memcpy(&v, b.data() + at, sizeof(T));
        return v;
    }
    template <class T>
    void put(std::size_t at, T v) {
        std::memcpy(b.data() + at, &v, sizeof(T));
    }
    void setting(std::size_t i, std::uint64_t v) { put(64 + 8 + 8 * i, v); }
    /// Where the directory entry of section s of the graph starts.
    static std::size_t entry(std::size_t s) { return 64 + 128 + 48 * s; }
    /// Element i of section s, of type T.
    template <class T>
    std::size_t element(std::size_t s, std::size_t i) const {
        return static_cast<std::size_t>(get<std::uint64_t>(entry(s) + 24)) + i * sizeof(T);
    }

    /// Recomputes the checksums of the sections, the directory and the header (where the
    /// directory still places them inside the file), so that the reader's checks of what the
    /// file says are reached.
    void seal() {
        const std::uint64_t size = b.size();
        const std::uint32_t sections = std::min<std::uint32_t>(get<std::uint32_t>(64 + 4), 9);
        for (std::size_t s = 0; s < sections && entry(s) + 48 <= size; ++s) {
            const auto offset = get<std::uint64_t>(entry(s) + 24);
            const auto bytes = get<std::uint64_t>(entry(s) + 32);
            if (offset <= size && bytes <= size - offset)
                put(entry(s) + 40, detail::checksum(bytes_of(b).subspan(offset, bytes)));
        }
        const auto directory_end = get<std::uint64_t>(16);
        if (directory_end >= 64 && directory_end <= size)
            put(32, detail::checksum(bytes_of(b).subspan(64, directory_end - 64)));
        put(56, detail::checksum(bytes_of(b).first(56)));
    }

    std::string b;
};

constexpr std::size_t kSmallRows = 60;
constexpr std::size_t kSmallDim = 4;
constexpr std::size_t kSmallDegree = 6;

/// A small saved graph, with vectors 3 and 10 removed.
std::string small_graph() {
    GraphIndex graph(kSmallDim, Metric::L2, kSmallDegree, 8);
    graph.set_search_width(5);
    graph.add_batch(random_floats(kSmallRows * kSmallDim, 7), kSmallRows);
    const std::int64_t removed[] = {3, 10};
    graph.remove_ids(removed);
    return saved(graph);
}

TEST(GraphHostileFile, EachFaultIsRefusedByName) {
    const std::string good = small_graph();
    {
        // The faults below need a list of at least two neighbours at row 2.
        const SavedGraph f(good);
        ASSERT_NE(f.get<std::uint32_t>(f.element<std::uint32_t>(kNeighbors, 2 * kSmallDegree + 1)),
                  GraphIndex::kNoNeighbor);
    }
    const auto neighbor = [](std::size_t row, std::size_t j) { return row * kSmallDegree + j; };
    struct Case {
        const char* name;
        std::function<void(SavedGraph&)> change;
        const char* message;
    };
    const std::uint32_t none = GraphIndex::kNoNeighbor;
    const std::vector<Case> cases = {
        {"neighbour equal to the count",
         [&](SavedGraph& f) {
             f.put(f.element<std::uint32_t>(kNeighbors, neighbor(2, 0)), std::uint32_t{60});
         },
         "GraphIndex row 2 lists neighbour 60, not below the count (60)"},
        {"neighbour far beyond the count",
         [&](SavedGraph& f) {
             f.put(f.element<std::uint32_t>(kNeighbors, neighbor(59, 0)), none - 1);
         },
         "GraphIndex row 59 lists neighbour 4294967294, not below the count (60)"},
        {"a neighbour after the end of its list",
         [&](SavedGraph& f) { f.put(f.element<std::uint32_t>(kNeighbors, neighbor(2, 0)), none); },
         "GraphIndex row 2 lists a neighbour after the end of its list"},
        {"a node listed twice",
         [&](SavedGraph& f) {
             f.put(f.element<std::uint32_t>(kNeighbors, neighbor(2, 0)), std::uint32_t{0});
             f.put(f.element<std::uint32_t>(kNeighbors, neighbor(2, 1)), std::uint32_t{0});
         },
         "GraphIndex row 2 lists neighbour 0 twice"},
        {"a node listing itself",
         [&](SavedGraph& f) {
             f.put(f.element<std::uint32_t>(kNeighbors, neighbor(2, 1)), std::uint32_t{2});
         },
         "GraphIndex row 2 lists itself as a neighbour"},
        {"entry point equal to the count", [](SavedGraph& f) { f.setting(kSetEntry, 60); },
         "GraphIndex entry point 60 not below the count (60)"},
        {"entry point beyond 32 bits",
         [](SavedGraph& f) { f.setting(kSetEntry, std::uint64_t{1} << 32); },
         "GraphIndex entry point 4294967296 not below the count (60)"},
        {"deleted flag 2",
         [](SavedGraph& f) { f.put(f.element<std::uint8_t>(kDeleted, 7), std::uint8_t{2}); },
         "GraphIndex deleted flag of row 7 is 2, not 0 or 1"},
        {"degree 0", [](SavedGraph& f) { f.setting(kSetDegree, 0); },
         "GraphIndex degree 0 outside [1, 1024]"},
        {"degree beyond the maximum", [](SavedGraph& f) { f.setting(kSetDegree, 1025); },
         "GraphIndex degree 1025 outside [1, 1024]"},
        {"degree beyond 32 bits",
         [](SavedGraph& f) { f.setting(kSetDegree, (std::uint64_t{1} << 32) + kSmallDegree); },
         "GraphIndex degree 4294967302 outside [1, 1024]"},
        {"build width 0", [](SavedGraph& f) { f.setting(kSetBuildWidth, 0); },
         "GraphIndex build_width 0 outside [1, 1048576]"},
        {"search width 0", [](SavedGraph& f) { f.setting(kSetSearchWidth, 0); },
         "GraphIndex search_width 0 outside [1, 1048576]"},
        {"search width beyond the maximum",
         [](SavedGraph& f) { f.setting(kSetSearchWidth, GraphIndex::kMaxWidth + 1); },
         "GraphIndex search_width 1048577 outside [1, 1048576]"},
        {"count beyond 32-bit rows",
         [](SavedGraph& f) {
             f.setting(kSetCount, std::uint64_t{1} << 32);
             f.setting(7, std::uint64_t{1} << 32);  // the positions issued, which match it
         },
         "GraphIndex count beyond 4294967294"},
        {"degree against the lists", [](SavedGraph& f) { f.setting(kSetDegree, 5); },
         "GraphIndex section neighbors has shape (60, 6), expected (60, 5)"},
        {"dim against the vectors", [](SavedGraph& f) { f.setting(kSetDim, 5); },
         "GraphIndex section vectors has shape (60, 4), expected (60, 5)"},
        {"lists one row short",
         [](SavedGraph& f) {
             f.put(SavedGraph::entry(kNeighbors) + 8, std::uint64_t{59});
             f.put(SavedGraph::entry(kNeighbors) + 32, std::uint64_t{59 * kSmallDegree * 4});
         },
         "GraphIndex section neighbors has shape (59, 6), expected (60, 6)"},
        {"flags one row short",
         [](SavedGraph& f) {
             f.put(SavedGraph::entry(kDeleted) + 8, std::uint64_t{59});
             f.put(SavedGraph::entry(kDeleted) + 32, std::uint64_t{59});
         },
         "GraphIndex section deleted has shape (59, 1), expected (60, 1)"},
        {"flags of another type",
         [](SavedGraph& f) {
             f.put(SavedGraph::entry(kDeleted) + 4, std::uint32_t{3});  // u16, as many bytes
             f.put(SavedGraph::entry(kDeleted) + 8, std::uint64_t{30});
         },
         "GraphIndex section deleted has the wrong element type"},
        {"the sections of 1.4 in a file of version 1.3",
         [](SavedGraph& f) { f.put(10, std::uint16_t{3}); }, "GraphIndex with 9 sections"},
        {"a newer minor version", [](SavedGraph& f) { f.put(10, std::uint16_t{6}); },
         "format version 1.6 is newer than this library reads (1.5); upgrade ombrik to load it"},
        {"codes one row short",
         [](SavedGraph& f) {
             f.put(SavedGraph::entry(kCodes) + 8, std::uint64_t{59});
             f.put(SavedGraph::entry(kCodes) + 32, std::uint64_t{59 * kSmallDim});
         },
         "GraphIndex section codes has shape (59, 4), expected (60, 4)"},
        {"a code norm that is NaN",
         [](SavedGraph& f) {
             f.put(f.element<float>(kCodeNorms, 7), std::numeric_limits<float>::quiet_NaN());
         },
         "GraphIndex code_norms of row 7 is NaN or negative"},
        {"a negative code step",
         [](SavedGraph& f) { f.put(f.element<float>(kCodeScale, kSmallDim + 1), -1.0f); },
         "GraphIndex code_scale entry 5 is not finite or is a negative step"},
        {"an infinite code offset",
         [](SavedGraph& f) {
             f.put(f.element<float>(kCodeScale, 0), std::numeric_limits<float>::infinity());
         },
         "GraphIndex code_scale entry 0 is not finite or is a negative step"},
        {"unused setting", [](SavedGraph& f) { f.setting(9, 1); },
         "GraphIndex setting 10 is unused but not zero"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SavedGraph f(good);
        c.change(f);
        f.seal();
        ASSERT_NE(f.b, good);
        const std::string message = refusal(f.b);
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }
}

TEST(GraphHostileFile, TruncatedFilesAreRefused) {
    const std::string good = small_graph();
    const SavedGraph f(good);
    std::vector<std::size_t> cuts = {0, 10, 63, 64 + 100, good.size() - 1};
    for (std::size_t s = kVectors; s <= kDeleted; ++s) {
        cuts.push_back(f.element<std::uint8_t>(s, 0));
        cuts.push_back(f.element<std::uint8_t>(s, 3));
    }
    for (const std::size_t cut : cuts) {
        SCOPED_TRACE(cut);
        const std::string message = refusal(good.substr(0, cut));
        EXPECT_NE(message.find("truncated"), std::string::npos) << message;
    }
}

// Every byte of a small saved graph changed in turn (the checksums sealed again, so that every
// check of the content is reached): each file is either refused with the reader's error, or
// gives an index that answers queries with ids it holds and saves to the bytes it came from (a
// file of a later minor version that holds the same sections saves under the graph's own).
TEST(GraphHostileFile, EveryChangedByteIsRefusedOrLoadsAWorkingIndex) {
    const std::string good = small_graph();
    const std::vector<float> queries = random_floats(4 * kSmallDim, 8);
    std::size_t refused = 0, accepted = 0;
    for (std::size_t at = 0; at < good.size(); ++at) {
        const auto old = static_cast<unsigned char>(good[at]);
        for (const unsigned value : {0x00u, 0xffu, old ^ 0x01u, old ^ 0x80u}) {
            if (value == old) continue;
            SavedGraph f(good);
            f.b[at] = static_cast<char>(value);
            f.seal();
            std::unique_ptr<Index> index;
            try {
                LoadedObject loaded = load(bytes_of(f.b));
                index = std::move(loaded.indexes.back());
            } catch (const std::invalid_argument& e) {
                ASSERT_EQ(std::string(e.what()).rfind("invalid ombrik file: ", 0), 0u) << e.what();
                ++refused;
                continue;
            }
            ++accepted;
            ASSERT_EQ(saved(*index), at == 10 ? good : f.b) << "byte " << at << " set to " << value;
            for (const auto& result : index->query_batch(queries, 4, 5)) {
                ASSERT_LE(result.size(), 5u);
                for (const Neighbor& nb : result)
                    ASSERT_TRUE(index->contains(static_cast<std::int64_t>(nb.id)));
            }
        }
    }
    EXPECT_GT(refused, 0u);
    EXPECT_GT(accepted, 0u);
}

}  // namespace
}  // namespace corvane
