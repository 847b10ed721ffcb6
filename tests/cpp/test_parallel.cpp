// The fork-join helper, the thread-count setting and the reader/writer lock.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <mutex>
#include <new>
#include <set>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "corvane/common/parallel.h"
#include "helpers.h"

namespace corvane {
namespace {

using corvane::testing::ScopedThreads;

TEST(Threads, SettingRoundTripsAndZeroResolvesToHardware) {
    ScopedThreads scope(5);
    EXPECT_EQ(num_threads(), 5u);
    set_num_threads(0);
    const unsigned hw = std::thread::hardware_concurrency();
    EXPECT_EQ(num_threads(), hw == 0 ? 1u : hw);
    EXPECT_GE(num_threads(), 1u);
}

TEST(ParallelFor, EveryItemRunsExactlyOnce) {
    for (std::size_t threads : {1, 2, 3, 8}) {
        ScopedThreads scope(threads);
        for (std::size_t n : {0, 1, 2, 5, 1000}) {
            std::vector<std::atomic<int>> hits(n);
            detail::parallel_for(n, [&](std::size_t i) { hits[i].fetch_add(1); });
            for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(hits[i].load(), 1) << threads << " " << n;
        }
    }
}

TEST(ParallelFor, NoItemsCallsNothing) {
    ScopedThreads scope(4);
    bool called = false;
    detail::parallel_for(0, [&](std::size_t) { called = true; });
    EXPECT_FALSE(called);
}

TEST(ParallelFor, SingleThreadRunsInOrderOnCaller) {
    const auto caller = std::this_thread::get_id();
    for (auto [threads, n] : {std::pair<std::size_t, std::size_t>{1, 50}, {8, 1}}) {
        ScopedThreads scope(threads);
        std::vector<std::size_t> order;
        detail::parallel_for(n, [&](std::size_t i) {
            EXPECT_EQ(std::this_thread::get_id(), caller);
            order.push_back(i);
        });
        ASSERT_EQ(order.size(), n);
        for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(order[i], i);
    }
}

TEST(ParallelFor, SingleThreadStopsAtFirstException) {
    ScopedThreads scope(1);
    std::vector<std::size_t> ran;
    EXPECT_THROW(detail::parallel_for(10,
                                      [&](std::size_t i) {
                                          ran.push_back(i);
                                          if (i == 3) throw std::out_of_range("item 3");
                                      }),
                 std::out_of_range);
    EXPECT_EQ(ran, (std::vector<std::size_t>{0, 1, 2, 3}));
}

TEST(ParallelFor, StartsOneThreadPerItemWhenSettingExceedsItems) {
    // Every item waits until all three have started, which needs three distinct threads.
    ScopedThreads scope(8);
    std::barrier sync(3);
    std::mutex m;
    std::set<std::thread::id> ids;
    detail::parallel_for(3, [&](std::size_t) {
        {
            std::lock_guard<std::mutex> lock(m);
            ids.insert(std::this_thread::get_id());
        }
        sync.arrive_and_wait();
    });
    EXPECT_EQ(ids.size(), 3u);
}

TEST(ParallelFor, ExceptionArrivesAfterJoinUnchanged) {
    for (std::size_t threads : {2, 4}) {
        ScopedThreads scope(threads);
        std::atomic<int> running{0};
        std::atomic<int> started{0};
        const std::size_t n = 10000;
        try {
            detail::parallel_for(n, [&](std::size_t i) {
                running.fetch_add(1);
                started.fetch_add(1);
                if (i == 17) {
                    running.fetch_sub(1);
                    throw std::invalid_argument("bad item 17");
                }
                // Long enough that the other workers could not start every item before the
                // failure is stored, even on a machine that pauses the failing thread a while.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                running.fetch_sub(1);
            });
            FAIL() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), "bad item 17");
            EXPECT_EQ(running.load(), 0);  // every worker finished before the rethrow
            // Once stored, no thread starts a new item: the rest of the range is abandoned.
            EXPECT_LT(started.load(), static_cast<int>(n));
        }
    }
}

TEST(ParallelFor, OnlyFirstOfSeveralExceptionsIsRethrown) {
    ScopedThreads scope(4);
    try {
        detail::parallel_for(
            100, [&](std::size_t i) { throw std::runtime_error("item " + std::to_string(i)); });
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        EXPECT_EQ(what.rfind("item ", 0), 0u);
    }
}

// A failed thread start (the system refusing a thread, or memory running out) leaves through the
// caller with its own type, after the workers already started have been joined; none is left
// joinable, which would end the process.
TEST(ParallelFor, FailedThreadStartJoinsStartedWorkersThenRethrows) {
    ScopedThreads scope(4);
    for (int fail_at : {0, 1, 2}) {
        std::atomic<int> running{0};
        int starts = 0;
        const auto start = [&](std::vector<std::thread>& threads, auto& worker) {
            if (starts++ == fail_at) throw std::bad_alloc();
            threads.emplace_back(worker);
        };
        EXPECT_THROW(detail::parallel_for(
                         1000,
                         [&](std::size_t) {
                             running.fetch_add(1);
                             std::this_thread::sleep_for(std::chrono::microseconds(20));
                             running.fetch_sub(1);
                         },
                         start),
                     std::bad_alloc)
            << fail_at;
        EXPECT_EQ(running.load(), 0) << fail_at;
    }
    const auto refuse = [](std::vector<std::thread>&, auto&) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    EXPECT_THROW(detail::parallel_for(10, [](std::size_t) {}, refuse), std::system_error);
}

// Readers share the lock, a writer has it alone, and once a writer waits a new reader queues
// behind it. Each step goes on once the lock counts the thread before it among its waiters, however
// slowly the machine runs that thread; the order of events is what is checked.
TEST(SharedMutex, ReadersShareWritersExcludeAndAWaitingWriterGoesFirst) {
    detail::SharedMutex lock;
    std::mutex events_mutex;
    std::vector<std::string> events;
    const auto note = [&](const char* what) {
        std::lock_guard<std::mutex> guard(events_mutex);
        events.push_back(what);
    };
    const auto wait_until_waiting = [&](std::size_t writers, std::size_t readers) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (lock.waiting() != std::make_pair(writers, readers)) {
            ASSERT_LT(std::chrono::steady_clock::now(), give_up)
                << "a thread never reached its wait";
            std::this_thread::yield();
        }
    };

    lock.lock_shared();
    std::thread second_reader([&] {
        std::shared_lock<detail::SharedMutex> shared(lock);  // admitted beside the first
        note("second reader");
    });
    second_reader.join();
    std::thread writer([&] {
        std::unique_lock<detail::SharedMutex> exclusive(lock);
        note("writer");
    });
    wait_until_waiting(1, 0);
    std::thread late_reader([&] {
        std::shared_lock<detail::SharedMutex> shared(lock);
        note("late reader");
    });
    wait_until_waiting(1, 1);
    note("first reader leaves");
    lock.unlock_shared();
    writer.join();
    late_reader.join();
    const std::vector<std::string> want = {"second reader", "first reader leaves", "writer",
                                           "late reader"};
    EXPECT_EQ(events, want);
}

}  // namespace
}  // namespace corvane
