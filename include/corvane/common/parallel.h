// The process-wide thread-count setting, the fork-join helper that batch work runs on, and the
// reader/writer lock that guards each index and codebook.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace corvane {

/// Stores the number of threads that batch work may use; 0 means one per hardware thread.
/// Does not govern the threads of the BLAS library.
void set_num_threads(std::size_t n);

/// The thread count batch work will use: the setting, or the hardware thread count when the
/// setting is 0 (and 1 when the platform reports none). Always at least 1.
std::size_t num_threads();

namespace detail {

/// Calls fn(i) exactly once for every i in [0, n) and returns when all calls are done.
///
/// Up to min(num_threads(), n) threads work, the calling thread among them; items are handed out
/// one at a time from a shared counter. fn must be safe to run concurrently for different i and
/// write only what belongs to item i. The first exception thrown by any item is rethrown on the
/// calling thread after every worker has been joined; once it is stored no thread starts a new
/// item. With a single thread the items run in order on the calling thread and an exception
/// leaves at once. If starting a worker throws (the system refuses a thread, or memory runs
/// out), no new item is started, the workers already running are joined, and that exception is
/// rethrown.
///
/// start_thread(threads, worker) appends one thread running worker to threads; the default
/// emplaces a std::thread. Tests pass their own to make a start fail.
template <class Fn, class StartThread>
void parallel_for(std::size_t n, Fn&& fn, StartThread&& start_thread) {
    const std::size_t t = std::min(num_threads(), n);
    if (t <= 1) {
        for (std::size_t i = 0; i < n; ++i) fn(i);
        return;
    }

    std::atomic<std::size_t> next{0};
    std::mutex error_mutex;
    std::exception_ptr error;

    auto worker = [&]() {
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(error_mutex);
                if (error) return;
            }
            const std::size_t i = next.fetch_add(1);
            if (i >= n) return;
            try {
                fn(i);
            } catch (...) {
                std::lock_guard<std::mutex> lock(error_mutex);
                if (!error) error = std::current_exception();
                return;
            }
        }
    };

    // Every thread started must be joined before this frame goes, whatever fails: a joinable
    // std::thread destroyed during unwinding would end the process.
    std::vector<std::thread> threads;
    std::exception_ptr start_error;
    try {
        threads.reserve(t - 1);
        for (std::size_t w = 0; w + 1 < t; ++w) start_thread(threads, worker);
    } catch (...) {
        start_error = std::current_exception();
        std::lock_guard<std::mutex> lock(error_mutex);
        if (!error) error = start_error;  // the running workers take no new item
    }
    if (!start_error) worker();
    for (auto& th : threads) th.join();
    if (error) std::rethrow_exception(error);
}

template <class Fn>
void parallel_for(std::size_t n, Fn&& fn) {
    parallel_for(n, std::forward<Fn>(fn), [](std::vector<std::thread>& threads, auto& worker) {
        threads.emplace_back(worker);
    });
}

/// A reader/writer lock that prefers writers: once a writer waits, no new reader is admitted,
/// so a steady stream of queries cannot hold off an add forever (std::shared_mutex on glibc
/// admits new readers past a waiting writer). Meets the SharedMutex requirements that
/// std::shared_lock and std::unique_lock need; not recursive.
///
/// Because a waiting writer blocks new readers, a thread that holds a shared lock must never
/// wait for another shared lock on the same object, neither by locking it again nor by waiting
/// for worker threads that lock it: each public operation locks once, and its workers run
/// unlocked code.
class SharedMutex {
public:
    void lock();
    void unlock();
    void lock_shared();
    void unlock_shared();

    /// Threads blocked in lock() and in lock_shared(), in that order: lets a test know that a
    /// thread has reached its wait instead of guessing it from the time that has passed.
    std::pair<std::size_t, std::size_t> waiting();

private:
    std::mutex mutex_;  ///< guards the counts below
    std::condition_variable readers_cv_;
    std::condition_variable writers_cv_;
    std::size_t readers_ = 0;          ///< shared holders
    std::size_t writers_waiting_ = 0;  ///< writers blocked in lock()
    std::size_t readers_waiting_ = 0;  ///< readers blocked in lock_shared()
    bool writer_ = false;              ///< an exclusive holder exists
};

}  // namespace detail
}  // namespace corvane
