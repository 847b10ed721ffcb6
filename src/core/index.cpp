// Default batch operations of the index interface.
#include "corvane/index.h"

#include <stdexcept>

#include "corvane/parallel.h"

namespace corvane {

// Checks the whole batch before the first add, so a short one throws with nothing added. If a
// later add throws, nothing here takes back the rows before it.
void Index::add_batch(std::span<const float> data, std::size_t n) {
    const std::size_t d = dim();
    if (!detail::holds_rows(data, n, d))
        throw std::invalid_argument("batch holds fewer than n rows of dim() floats");
    // Rows lie end to end: with d = 3, row 2 is floats 6 to 8.
    for (std::size_t i = 0; i < n; ++i) add(std::span<const float>(data.data() + i * d, d));
}

std::vector<std::vector<Neighbor>> Index::query_batch(std::span<const float> queries,
                                                      std::size_t n, std::size_t k) const {
    return query_rows(queries, n, [&](std::span<const float> row) { return query(row, k); });
}

// row_query runs inside parallel_for, so it must bear concurrent calls.
std::vector<std::vector<Neighbor>> Index::query_rows(std::span<const float> queries,
                                                     std::size_t n,
                                                     const RowQuery& row_query) const {
    const std::size_t d = dim();
    if (!detail::holds_rows(queries, n, d))
        throw std::invalid_argument("batch holds fewer than n rows of dim() floats");
    // Sized before the loop so that each i writes only its own slot: no lock or reallocation is
    // needed, and results[i] answers row i whatever order the rows finish in.
    std::vector<std::vector<Neighbor>> results(n);
    detail::parallel_for(n, [&](std::size_t i) {
        results[i] = row_query(std::span<const float>(queries.data() + i * d, d));
    });
    return results;
}

}  // namespace corvane
