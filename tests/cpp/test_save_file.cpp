// Saving to a file, observed at the moment the new file is flushed to disk: what a process
// killed then would leave in the folder, and whether the index is free for other calls.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "corvane/flat/flat_index.h"
#include "corvane/io/persistence.h"
#include "helpers.h"

namespace {

// Called, when set, by every fsync of this test program before the real one. The core calls
// fsync from the C library; the definition below takes its place at link time, the usual way to
// observe a system call without changing the code under test.
std::function<void(int fd)> on_fsync;

}  // namespace

extern "C" int fsync(int fd) {
    if (on_fsync) on_fsync(fd);
    return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace corvane {
namespace {

using corvane::testing::random_floats;

constexpr std::size_t kDim = 16;
constexpr std::size_t kRows = 2000;

class SaveFile : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "ombrik-save-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        index_.add_batch(data_, kRows);
    }
    void TearDown() override {
        on_fsync = nullptr;
        for (const std::string& name : names()) ::unlink((folder_ + "/" + name).c_str());
        ::rmdir(folder_.c_str());
    }

    std::set<std::string> names() const {
        std::set<std::string> out;
        DIR* dir = ::opendir(folder_.c_str());
        if (dir == nullptr) return out;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") out.insert(name);
        }
        ::closedir(dir);
        return out;
    }

    static bool is_folder(int fd) {
        struct stat st;
        return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    }

    std::string folder_;
    std::vector<float> data_ = random_floats(kRows * kDim, 5);
    FlatIndex index_{kDim};
};

// Until the file is complete it has no name (the file system here offers unnamed files), so a
// save killed while writing or flushing leaves nothing behind.
TEST_F(SaveFile, TheFileBeingFlushedHasNoNameYet) {
    const std::string path = folder_ + "/index.omb";
    save_file(index_, path);
    int flushes = 0;
    on_fsync = [&](int fd) {
        if (is_folder(fd)) return;
        ++flushes;
        struct stat st;
        ASSERT_EQ(::fstat(fd, &st), 0);
        EXPECT_EQ(st.st_nlink, 0u) << "the file being flushed has a name";
        EXPECT_EQ(names(), std::set<std::string>{"index.omb"});
    };
    save_file(index_, path);
    EXPECT_EQ(flushes, 1);
    EXPECT_EQ(names(), std::set<std::string>{"index.omb"});
}

// The index's locks are held while its bytes are written, not while the disk catches up: an add
// (which waits for every reader) and the queries behind it go on during the flush. Were the lock
// still held, the add would wait for the flush, which here waits for the add; the wait is
// bounded so that such a build fails instead of hanging.
TEST_F(SaveFile, TheIndexIsFreeWhileTheFileIsFlushed) {
    const auto extra = random_floats(kDim, 6);
    std::future<std::size_t> during;
    bool finished_during_flush = false;
    on_fsync = [&](int fd) {
        if (is_folder(fd) || during.valid()) return;
        during = std::async(std::launch::async, [&] {
            index_.add(extra);
            return index_.query(extra, 1).front().id;
        });
        finished_during_flush =
            during.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
    };
    save_file(index_, folder_ + "/index.omb");
    ASSERT_TRUE(during.valid());
    EXPECT_EQ(during.get(), kRows);
    EXPECT_TRUE(finished_during_flush) << "the add waited for the flush";
    // The file holds the index as it was before the add.
    on_fsync = nullptr;
    const LoadedObject loaded = load_file(folder_ + "/index.omb");
    EXPECT_EQ(loaded.indexes.back()->size(), kRows);
}

}  // namespace
}  // namespace corvane
