// Builds an index from a type tag and an options record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "corvane/common/index.h"

namespace corvane {

enum class IndexType : std::uint32_t {
    Flat = 0,   ///< FlatIndex
    IVF = 1,    ///< IVFIndex
    Graph = 2,  ///< GraphIndex
};

/// Settings for make_index; fields the chosen type does not use are ignored.
struct IndexOptions {
    std::size_t capacity = 1024;     ///< Flat: vectors to reserve room for
    std::size_t nlist = 100;         ///< IVF: coarse clusters
    std::size_t nprobe = 10;         ///< IVF: lists scanned per query
    std::size_t pq_subspaces = 0;    ///< IVF: PQ subspaces; 0 leaves PQ off
    std::size_t pq_centroids = 256;  ///< IVF: centroids per subspace when PQ is on
    bool pq_fast_scan = false;       ///< IVF: 4-bit fast-scan codes (pq_centroids 16)
    std::size_t degree = 32;         ///< Graph: most out-neighbours per node
    std::size_t build_width = 128;   ///< Graph: nodes the walk linking an added vector keeps
    std::size_t search_width = 64;   ///< Graph: nodes a query's walk keeps
    Metric metric = Metric::L2;      ///< what the index ranks by
};

/// A new, empty (and for IVF untrained) index. Throws std::invalid_argument "unknown IndexType"
/// for a type outside the enumeration; constructor errors pass through.
std::unique_ptr<Index> make_index(IndexType type, std::size_t dim, const IndexOptions& opts = {});

}  // namespace corvane
