// The process-wide thread-count setting and the writer-preferring reader/writer lock.
#include "corvane/common/parallel.h"

namespace corvane {
namespace {
std::atomic<std::size_t> g_num_threads{0};  // 0: one thread per hardware thread
}  // namespace

void set_num_threads(std::size_t n) { g_num_threads.store(n, std::memory_order_relaxed); }

std::size_t num_threads() {
    const std::size_t n = g_num_threads.load(std::memory_order_relaxed);
    if (n != 0) return n;
    const unsigned hw = std::thread::hardware_concurrency();
    return hw == 0 ? 1 : hw;
}

namespace detail {

void SharedMutex::lock() {
    std::unique_lock<std::mutex> guard(mutex_);
    ++writers_waiting_;
    writers_cv_.wait(guard, [this] { return !writer_ && readers_ == 0; });
    --writers_waiting_;
    writer_ = true;
}

// Both kinds of waiter are woken: a waiting writer goes first (readers still see it waiting),
// and only when none is left do the readers get in. Waking happens under the mutex, so that
// the lock is never touched after another thread may have taken it and destroyed its owner.
void SharedMutex::unlock() {
    std::lock_guard<std::mutex> guard(mutex_);
    writer_ = false;
    writers_cv_.notify_one();
    readers_cv_.notify_all();
}

void SharedMutex::lock_shared() {
    std::unique_lock<std::mutex> guard(mutex_);
    const auto admitted = [this] { return !writer_ && writers_waiting_ == 0; };
    if (!admitted()) {
        ++readers_waiting_;
        readers_cv_.wait(guard, admitted);
        --readers_waiting_;
    }
    ++readers_;
}

std::pair<std::size_t, std::size_t> SharedMutex::waiting() {
    std::lock_guard<std::mutex> guard(mutex_);
    return {writers_waiting_, readers_waiting_};
}

void SharedMutex::unlock_shared() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (--readers_ == 0 && writers_waiting_ != 0) writers_cv_.notify_one();
}

}  // namespace detail

}  // namespace corvane
