// Indexes opened from a mapped file (read-only, the same answers as a copy) and loaded indexes
// whose lists view one array per section until they change.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "corvane/flat/flat_index.h"
#include "corvane/io/persistence.h"
#include "corvane/ivf/ivf_index.h"
#include "corvane/refine/refine_index.h"
#include "helpers.h"
#include "persistence_helpers.h"

namespace corvane {
namespace {

using corvane::testing::expect_same_neighbors;
using corvane::testing::random_floats;
using corvane::testing::saved;

constexpr std::size_t kDim = 8;
// Training asks for 100 clusters, so these rows average 15 to a list.
constexpr std::size_t kRows = 1500;

// Binary mode keeps every byte as stored, so the result can be compared directly with what saved()
// returns for an index.
std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Gives each test a directory of its own. Any file a test puts there must be listed in paths_,
// because rmdir removes only an empty directory.
class Mapped : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "ombrik-mapped-XXXXXX";
        // mkdtemp overwrites the six X characters in place, so pattern holds the real directory
        // name only after this call; folder_ is therefore set afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
    }
    void TearDown() override {
        for (const std::string& path : paths_) ::unlink(path.c_str());
        ::rmdir(folder_.c_str());
    }
    std::string save_as(const Index& index, const std::string& name) {
        // The path is recorded before the write, so TearDown also removes a partial file if
        // save_file throws.
        paths_.push_back(folder_ + "/" + name);
        save_file(index, paths_.back());
        return paths_.back();
    }

    std::string folder_;
    std::vector<std::string> paths_;
    std::vector<float> data_ = random_floats(kRows * kDim, 3);
    std::vector<float> queries_ = random_floats(20 * kDim, 4);
};

// Returns an index that is trained but holds no vectors. With m = 0 product quantization stays
// off; otherwise it is enabled before training. The fixed seed makes repeated calls start from the
// same random draws.
std::unique_ptr<IVFIndex> trained_ivf(const std::vector<float>& data, std::size_t m) {
    auto ivf = std::make_unique<IVFIndex>(kDim, 100, 6);
    if (m != 0) ivf->enable_pq(m, 16);
    ivf->train(data, kRows, 3, 1u);
    return ivf;
}

TEST_F(Mapped, AnswersAsACopyAndRefusesEveryChange) {
    FlatIndex flat(kDim);
    flat.add_batch(data_, kRows);
    auto raw = trained_ivf(data_, 0);
    raw->add_batch(data_, kRows);
    // Nothing is added to this base directly: the rows go in through refine, and the size check
    // further down expects kRows in the base as well.
    auto pq_base = trained_ivf(data_, 4);
    RefineIndex refine(*pq_base, 3);
    refine.add_batch(data_, kRows);

    for (const Index* index :
         {static_cast<const Index*>(&flat), static_cast<const Index*>(raw.get()),
          static_cast<const Index*>(&refine)}) {
        // The name is built before save_as appends to paths_, so the three files are index0,
        // index1 and index2.
        const std::string path = save_as(*index, "index" + std::to_string(paths_.size()));
        const std::string bytes = read_all(path);
        LoadedObject copy = load_file(path);
        LoadedObject mapped = load_file(path, {.mmap = true});
        // The saved index is the last in the file; for the RefineIndex, its inverted-file base
        // comes before it.
        Index& m = *mapped.indexes.back();
        EXPECT_EQ(saved(m), bytes);
        const auto batch = m.query_batch(queries_, 20, 9);
        const auto want = copy.indexes.back()->query_batch(queries_, 20, 9);
        for (std::size_t r = 0; r < 20; ++r) {
            expect_same_neighbors(batch[r], want[r]);
            const std::span<const float> q(&queries_[r * kDim], kDim);
            expect_same_neighbors(m.query(q, 9), want[r]);
        }

        // Every index of the file refuses, the base of a RefineIndex too, and nothing changes.
        const std::vector<std::int64_t> ids{0, 1};
        for (auto& each : mapped.indexes) {
            EXPECT_THROW(each->add(std::span(data_).first(kDim)), ReadOnlyError);
            EXPECT_THROW(each->add_batch(data_, 2), ReadOnlyError);
            // These ids lie outside the 1500 stored rows, so a clash with an existing id cannot be
            // what causes the exception.
            EXPECT_THROW(each->add_with_ids(data_, 2, std::vector<std::int64_t>{9000, 9001}),
                         ReadOnlyError);
            EXPECT_THROW(each->remove_ids(ids), ReadOnlyError);
            EXPECT_EQ(each->size(), kRows);
        }
        // The cast gives null for the flat file and succeeds for the other two, where the front
        // index is the inverted file itself or the base of the RefineIndex.
        if (auto* ivf = dynamic_cast<IVFIndex*>(mapped.indexes.front().get())) {
            EXPECT_THROW(ivf->train(data_, kRows, 2, 1u), ReadOnlyError);
            EXPECT_THROW(ivf->enable_pq(2, 16), ReadOnlyError);
            ivf->set_nprobe(50);  // a query-time setting, in memory only
            EXPECT_EQ(ivf->nprobe(), 50u);
        }
        // Read again after the refused changes and the nprobe setting, to show that none of them
        // reached the file.
        EXPECT_EQ(read_all(path), bytes);
    }
}

TEST_F(Mapped, TheMessageNamesTheFileAndTheWayToAWritableCopy) {
    FlatIndex flat(kDim);
    flat.add_batch(data_, 10);
    const std::string path = save_as(flat, "flat.omb");
    LoadedObject mapped = load_file(path, {.mmap = true});
    try {
        mapped.indexes.back()->add(std::span(data_).first(kDim));
        FAIL() << "a mapped index took a vector";
    } catch (const ReadOnlyError& e) {
        const std::string message = e.what();
        EXPECT_NE(message.find("cannot add: this FlatIndex is mapped read-only"), std::string::npos)
            << message;
        EXPECT_NE(message.find(path), std::string::npos) << message;
    }
}

// A loaded inverted file's lists view the arrays its sections were read into; the first change
// of a list gives it memory of its own. Changes then give what they give the saved index.
TEST_F(Mapped, ALoadedInvertedFileChangesAsTheSavedOne) {
    for (std::size_t m : {0u, 4u}) {
        auto original = trained_ivf(data_, m);
        original->add_batch(std::span(data_).first(1000 * kDim), 1000);
        const std::string bytes = saved(*original);
        LoadedObject loaded = load(corvane::testing::bytes_of(bytes));
        auto& copy = dynamic_cast<IVFIndex&>(*loaded.indexes.back());
        std::size_t viewed = 0;
        // A list may be null and is skipped. The threshold of 50 out of 100 leaves room for that,
        // yet proves that the changes below start from viewed lists.
        for (std::size_t c = 0; c < 100; ++c)
            if (const InvertedList* list = copy.list(c)) viewed += list->ids.viewed();
        EXPECT_GT(viewed, 50u);

        // All four ids fall within the first 1000 rows, so removal acts on entries that came from
        // the saved bytes, 999 being the last of them.
        const std::vector<std::int64_t> gone{3, 17, 400, 999};
        for (IVFIndex* index : {original.get(), &copy}) {
            // Row 1000 goes in alone and rows 1001 to 1499 as a batch of 499, so both ways of
            // adding are applied to the loaded lists.
            index->add(std::span(data_).subspan(1000 * kDim, kDim));
            index->add_batch(std::span(data_).subspan(1001 * kDim), kRows - 1001);
            EXPECT_EQ(index->remove_ids(gone), gone.size());
        }
        EXPECT_EQ(saved(copy), saved(*original)) << "m = " << m;
    }
}

TEST_F(Mapped, ABadPathIsAFileError) {
    EXPECT_THROW(load_file(folder_ + "/missing", {.mmap = true}), FileError);
    EXPECT_THROW(load_file(folder_, {.mmap = true}), FileError);
    const std::string empty = folder_ + "/empty";
    // This file bypasses save_as, so it is listed by hand for TearDown to delete.
    paths_.push_back(empty);
    std::ofstream(empty).close();
    EXPECT_THROW(load_file(empty, {.mmap = true}), std::invalid_argument);
}

}  // namespace
}  // namespace corvane
