// The bulk arrays of an index or codebook: memory of their own, or a read-only view of memory
// that another owner keeps alive (a file's mapping, or one array read for many lists), and the
// error of an object whose arrays may not change.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace corvane {

/// Thrown by every call that would change an object opened from a mapped file (load_file with
/// LoadOptions::mmap): its arrays are the file's pages, shared read-only with other processes.
class ReadOnlyError : public std::invalid_argument {
public:
    ReadOnlyError(const std::string& operation, const std::string& kind, const std::string& path)
        : std::invalid_argument("cannot " + operation + ": this " + kind +
                                " is mapped read-only from the file '" + path +
                                "'; load the file without mmap (ombrik.load(path), "
                                "load_file(path)) for a writable copy") {}
};

namespace detail {

/// An array of T that either owns its items (a std::vector, to grow and change) or views items
/// kept alive by a keeper it shares (a mapping, an arena read once). The search code reads both
/// alike through data() and size(); a change goes through edit(), which first copies a view
/// into memory of its own.
template <class T>
class Storage {
public:
    Storage() = default;
    Storage(std::vector<T> owned) : own_(std::move(owned)) {}  // NOLINT: a vector is an array

    /// The items, viewed: `keeper` keeps them alive and unchanged for as long as any view does.
    static Storage view(std::span<const T> items, std::shared_ptr<const void> keeper) {
        Storage s;
        if (items.empty()) return s;
        s.view_ = items;
        s.keeper_ = std::move(keeper);
        return s;
    }

    const T* data() const { return keeper_ ? view_.data() : own_.data(); }
    std::size_t size() const { return keeper_ ? view_.size() : own_.size(); }
    bool empty() const { return size() == 0; }
    const T& operator[](std::size_t i) const { return data()[i]; }
    const T* begin() const { return data(); }
    const T* end() const { return data() + size(); }
    std::span<const T> span() const { return {data(), size()}; }
    operator std::span<const T>() const { return span(); }  // NOLINT: read as a span anywhere

    /// Whether the items are viewed rather than owned.
    bool viewed() const { return keeper_ != nullptr; }
    /// n items from `first` on, viewed under the same keeper (a copy, when owned).
    Storage slice(std::size_t first, std::size_t n) const {
        if (!keeper_) return Storage(std::vector<T>(begin() + first, begin() + first + n));
        return view(view_.subspan(first, n), keeper_);
    }
    /// The items as a vector of their own to change: a view is copied first and let go. On a
    /// failure to allocate nothing changes.
    std::vector<T>& edit() {
        if (keeper_) {
            own_.assign(view_.begin(), view_.end());
            view_ = {};
            keeper_.reset();
        }
        return own_;
    }

    friend bool operator==(const Storage& a, const Storage& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }

private:
    std::vector<T> own_;
    std::span<const T> view_;
    std::shared_ptr<const void> keeper_;
};

}  // namespace detail
}  // namespace corvane
