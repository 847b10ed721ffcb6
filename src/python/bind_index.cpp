// Bindings of the index interface, the five methods shared by every index class, and FlatIndex.
#include <algorithm>
#include <limits>
#include <stdexcept>

#include "bindings.h"
#include "corvane/flat_index.h"

namespace ombrik {
namespace {

// The largest element count of an int64 vector (its max_size()): the padded arrays must fit.
constexpr std::size_t kMaxResultElements = (std::size_t{1} << 60) - 1;

/// Writes the first `count` entries of a result to ids and dists.
void copy_neighbors(const std::vector<corvane::Neighbor>& result, std::size_t count,
                    std::int64_t* ids, float* dists) {
    for (std::size_t j = 0; j < count; ++j) {
        ids[j] = static_cast<std::int64_t>(result[j].id);
        dists[j] = result[j].distance;
    }
}

void check_query_dim(std::size_t d, const corvane::Index& self) {
    if (d != self.dim())
        throw std::invalid_argument("query dimension does not match index dimension");
}

}  // namespace

void index_add(corvane::Index& self, const FloatMatrix& data) {
    if (data.shape(1) != self.dim())
        throw std::invalid_argument("vector dimension does not match index dimension");
    self.add_batch(as_span(data), data.shape(0));
}

SearchResult index_query(const corvane::Index& self, const FloatVector& query, std::size_t k) {
    check_query_dim(query.shape(0), self);
    std::vector<std::int64_t> ids;
    std::vector<float> dists;
    {
        nb::gil_scoped_release release;
        const auto result = self.query(as_span(query), k);
        ids.resize(result.size());
        dists.resize(result.size());
        copy_neighbors(result, result.size(), ids.data(), dists.data());
    }
    const std::size_t m = ids.size();
    return {to_numpy(std::move(ids), {m}), to_numpy(std::move(dists), {m})};
}

SearchResult index_batch_query(const corvane::Index& self, const FloatMatrix& query,
                               std::size_t k) {
    check_query_dim(query.shape(1), self);
    const std::size_t rows = query.shape(0);
    std::vector<std::int64_t> ids;
    std::vector<float> dists;
    {
        nb::gil_scoped_release release;
        const auto results = self.query_batch(as_span(query), rows, k);

        // Checked by division so that a product beyond 64 bits counts as too large instead of
        // wrapping around to a small, wrongly shaped array. A k beyond the limit is refused even
        // with no rows: NumPy cannot describe a (0, k) array that wide (its byte strides
        // overflow).
        if (k > kMaxResultElements || (k != 0 && rows > kMaxResultElements / k))
            throw std::length_error("cannot create std::vector larger than max_size()");
        const std::size_t total = rows * k;
        ids.assign(total, -1);
        dists.assign(total, std::numeric_limits<float>::infinity());
        for (std::size_t i = 0; i < rows; ++i)
            copy_neighbors(results[i], std::min(results[i].size(), k), ids.data() + i * k,
                           dists.data() + i * k);
    }
    return {to_numpy(std::move(ids), {rows, k}), to_numpy(std::move(dists), {rows, k})};
}

std::size_t index_size(const corvane::Index& self) { return self.size(); }
std::size_t index_dim(const corvane::Index& self) { return self.dim(); }

void bind_index(nb::module_& m) {
    using namespace nb::literals;
    // No constructor: the common base that makes every index object an Index, so parameters and
    // results typed as an index accept any of them.
    nb::class_<corvane::Index>(m, "Index");

    const char* doc = "Construct FlatIndex with vector dimension";
    nb::class_<corvane::FlatIndex, corvane::Index> flat(m, "FlatIndex", doc);
    // Python always reserves room for 1024 vectors; make_index lets a caller choose otherwise.
    flat.def(
        "__init__",
        [](corvane::FlatIndex* self, std::size_t dim) { new (self) corvane::FlatIndex(dim, 1024); },
        "dim"_a, doc);
    def_index_methods(flat);
}

}  // namespace ombrik
