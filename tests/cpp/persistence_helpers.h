// Helpers of the saving and loading tests: an index's saved bytes, and a stream that cannot seek.
#pragma once

#include <cstddef>
#include <span>
#include <sstream>
#include <streambuf>
#include <string>
#include <utility>

#include "corvane/common/index.h"
#include "corvane/io/persistence.h"

namespace corvane::testing {

inline std::string saved(const Index& index) {
    std::ostringstream out;
    save(index, out);
    return out.str();
}

inline std::span<const std::byte> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

// A stream that cannot seek, so the reader cannot learn its length up front.
class OneWayBuffer : public std::streambuf {
public:
    explicit OneWayBuffer(std::string data) : data_(std::move(data)) {
        setg(data_.data(), data_.data(), data_.data() + data_.size());
    }

private:
    std::string data_;
};

}  // namespace corvane::testing
