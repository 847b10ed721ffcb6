// Builds an index from a type tag and an options record.
#include "corvane/factory.h"

#include <stdexcept>

#include "corvane/flat/flat_index.h"
#include "corvane/graph/graph_index.h"
#include "corvane/ivf/ivf_index.h"

namespace corvane {

// Picks the concrete class from the tag, passes it only the options it uses, and gives the caller
// sole ownership.
std::unique_ptr<Index> make_index(IndexType type, std::size_t dim, const IndexOptions& opts) {
    switch (type) {
        case IndexType::Flat:
            // The capacity only reserves room: the index starts empty and can grow past it.
            return std::make_unique<FlatIndex>(dim, opts.capacity, opts.metric);
        case IndexType::IVF: {
            auto index = std::make_unique<IVFIndex>(dim, opts.nlist, opts.nprobe, opts.metric);
            // With zero subspaces the other two pq options are ignored.
            if (opts.pq_subspaces != 0)
                index->enable_pq(opts.pq_subspaces, opts.pq_centroids, opts.pq_fast_scan);
            return index;
        }
        case IndexType::Graph: {
            auto index =
                std::make_unique<GraphIndex>(dim, opts.metric, opts.degree, opts.build_width);
            index->set_search_width(opts.search_width);
            return index;
        }
    }
    // Every case returns, so only a value matching none gets here.
    throw std::invalid_argument("unknown IndexType");
}

}  // namespace corvane
