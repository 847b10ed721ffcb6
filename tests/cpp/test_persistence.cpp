// Saving and loading through streams and buffers, and a reader that allocates only what arrives.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <streambuf>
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

constexpr std::size_t kDim = 8;
constexpr std::size_t kRows = 400;

using corvane::testing::bytes_of;
using corvane::testing::OneWayBuffer;
using corvane::testing::saved;

TEST(Persistence, StreamsAndBuffersRoundTripEveryKind) {
    const auto data = random_floats(kRows * kDim, 1);
    const auto queries = random_floats(10 * kDim, 2);
    auto ivf = std::make_unique<IVFIndex>(kDim, 100, 9);
    ivf->enable_pq(4, 32);
    ivf->train(data, kRows, 3, 4u);
    ivf->set_pq_distance(PQDistance::SDC);
    RefineIndex refine(*ivf, 4);
    refine.add_batch(data, kRows);
    FlatIndex flat(kDim);
    flat.add_batch(data, kRows);

    for (const Index* index :
         {static_cast<const Index*>(&flat), static_cast<const Index*>(&refine)}) {
        const std::string bytes = saved(*index);
        ASSERT_EQ(bytes.size(), saved_size(*index));
        std::vector<std::byte> buffer(bytes.size());
        ASSERT_TRUE(save(*index, buffer));
        ASSERT_EQ(std::memcmp(buffer.data(), bytes.data(), bytes.size()), 0);
        EXPECT_FALSE(save(*index, std::span(buffer).first(buffer.size() - 1)));

        std::istringstream seekable(bytes);
        OneWayBuffer one_way(bytes);
        std::istream unseekable(&one_way);
        std::vector<LoadedObject> copies;
        copies.push_back(load(bytes_of(bytes)));
        copies.push_back(load(seekable));
        copies.push_back(load(unseekable));
        for (const LoadedObject& loaded : copies) {
            const Index& copy = *loaded.indexes.back();
            EXPECT_EQ(saved(copy), bytes);
            for (std::size_t r = 0; r < 10; ++r) {
                const std::span<const float> q(&queries[r * kDim], kDim);
                expect_same_neighbors(copy.query(q, 7), index->query(q, 7));
            }
        }
    }
}

// A header that promises 2^40 vectors over a stream that holds a few: the reader allocates in
// bounded steps as bytes arrive, so it runs out of data, not of memory (a sanitizer build stops
// at any allocation of that size).
TEST(Persistence, FalseSizesOnAStreamAllocateOnlyWhatArrives) {
    FlatIndex flat(kDim);
    const auto data = random_floats(kRows * kDim, 3);
    flat.add_batch(data, kRows);
    std::string bytes = saved(flat);
    const std::uint64_t huge = std::uint64_t{1} << 40;
    const auto put = [&](std::size_t at, std::uint64_t v) { std::memcpy(&bytes[at], &v, 8); };
    put(64 + 8 + 8, huge);                // count setting
    put(64 + 128 + 8, huge);              // rows of the vectors section
    put(64 + 128 + 32, huge * kDim * 4);  // its byte length
    put(24, 64 * 4 + huge * kDim * 4);    // the file length
    const std::uint64_t dir_bytes = 64 + 128 + 48;
    put(32, detail::checksum(bytes_of(bytes).subspan(64, dir_bytes - 64)));
    put(56, detail::checksum(bytes_of(bytes).first(56)));

    OneWayBuffer one_way(bytes);
    std::istream unseekable(&one_way);
    try {
        load(unseekable);
        ADD_FAILURE() << "loaded";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("truncated"), std::string::npos) << e.what();
    }
    EXPECT_THROW(load(bytes_of(bytes)), std::invalid_argument);  // a known length is checked first
}

// A long section is read by several threads side by side, each summing its part; the joined sum
// is the section's checksum, so the copy is whole and a changed byte in any part is caught, from a
// file and from memory alike, on any thread count.
TEST(Persistence, LongSectionsReadOnSeveralThreadsGiveTheSameObject) {
    constexpr std::size_t dim = 64, rows = 90'000;  // a vector section of 22 MiB
    FlatIndex flat(dim);
    flat.add_batch(random_floats(rows * dim, 5), rows);
    const std::string bytes = saved(flat);
    const std::string path = ::testing::TempDir() + "ombrik-long-section.omb";
    save_file(flat, path);
    const auto query = random_floats(dim, 6);
    std::string damaged = bytes;
    damaged[bytes.size() - 1000] ^= 0x40;  // a vector of the last part
    const std::string damaged_path = ::testing::TempDir() + "ombrik-long-section-damaged.omb";
    {
        std::ofstream out(damaged_path, std::ios::binary);
        out << damaged;
    }
    for (const std::size_t threads : {1, 2, 3}) {
        const corvane::testing::ScopedThreads scoped(threads);
        std::vector<LoadedObject> copies;
        copies.push_back(load(bytes_of(bytes)));
        copies.push_back(load_file(path));
        for (const LoadedObject& loaded : copies) {
            const Index& copy = *loaded.indexes.back();
            EXPECT_EQ(saved(copy), bytes) << threads << " threads";
            expect_same_neighbors(copy.query(query, 5), flat.query(query, 5));
        }
        EXPECT_THROW(load(bytes_of(damaged)), std::invalid_argument) << threads << " threads";
        EXPECT_THROW(load_file(damaged_path), std::invalid_argument) << threads << " threads";
    }
    std::remove(path.c_str());
    std::remove(damaged_path.c_str());
}

}  // namespace
}  // namespace corvane
