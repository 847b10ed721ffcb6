// The measures an index ranks by. Every one reports a distance where smaller is nearer, so that
// result order, padding, filters and merging work alike under each.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane {

/// What an index ranks its vectors by.
enum class Metric : std::uint32_t {
    /// Squared Euclidean distance.
    L2 = 0,
    /// The negated inner product, -q.x: the largest inner product comes first. It may be negative.
    InnerProduct = 1,
    /// Cosine distance, 1 - q.x / (|q| |x|), as cosine_distance_avx2 computes it: 1 where either
    /// vector is zero (the product of the norms below 1e-10).
    Cosine = 2,
};

/// The metric's short name: "l2", "ip" or "cosine".
const char* metric_name(Metric metric);
/// The metric of a short name, or nothing for any other text.
std::optional<Metric> metric_from_name(std::string_view name);
/// The metric a stored number stands for, or nothing when it stands for none.
std::optional<Metric> metric_from_number(std::uint32_t number);

}  // namespace corvane
