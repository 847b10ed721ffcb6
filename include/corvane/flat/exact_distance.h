// The exact distance under each metric, from the kernels: the one place where a kernel's value
// becomes the distance an exact search reports (FlatIndex, the re-ranking of RefineIndex).
#pragma once

#include <cstddef>

#include "corvane/common/metric.h"
#include "corvane/kernels/distance.h"
#include "corvane/kernels/kernels.h"

namespace corvane::detail {

// Under squared L2 the kernel is l2_distance_avx2(x, q, dim), whose value is the distance. Under
// the other metrics it is inner_product_avx2(x, q, dim) with the stored vector x first: the inner
// product reports its negation, cosine cosine_from_norms(dot, |x|, |q|) with the norms from
// norm_avx2, which is cosine_distance_avx2(x, q, dim) bit for bit. An index that keeps the norms
// of its vectors (FlatIndex under cosine) thus reports the row-wise function's very numbers, and
// every path that scores the same pair (a single query, a batch, a re-ranking) agrees to the bit.

/// The norm the metric's distance needs of a vector (n floats): norm_avx2 under cosine, 0
/// otherwise (where it is never read).
inline float metric_norm(Metric metric, const float* x, std::size_t n) {
    return metric == Metric::Cosine ? norm_avx2(x, n) : 0.0f;
}

/// The distance under metric from the value of the metric's kernel for a stored vector and a
/// query whose metric_norm are x_norm and q_norm.
inline float distance_from_kernel(Metric metric, float value, float x_norm, float q_norm) {
    switch (metric) {
        case Metric::InnerProduct:
            return -value;
        case Metric::Cosine:
            return cosine_from_norms(value, x_norm, q_norm);
        case Metric::L2:
            break;
    }
    return value;
}

/// The exact distance of the stored vector x to the query q (dim floats each) under metric.
inline float exact_distance(Metric metric, const float* x, const float* q, std::size_t dim,
                            float x_norm, float q_norm) {
    if (metric == Metric::L2) return l2_distance_avx2(x, q, dim);
    return distance_from_kernel(metric, inner_product_avx2(x, q, dim), x_norm, q_norm);
}

/// exact_distance of `count` stored vectors back to back (rows: count x dim floats, their
/// metric_norm in x_norms, which may be null unless the metric is cosine) to q, written to out
/// (count floats), each bit for bit the single-vector value (distance_from_kernel written out
/// per metric, so that its loop is vectorised). The rows are read one after another, the fast
/// order for rows that come from memory.
inline void exact_distances(Metric metric, const float* rows, std::size_t count, const float* q,
                            std::size_t dim, const float* x_norms, float q_norm, float* out) {
    switch (metric) {
        case Metric::InnerProduct:
            inner_products_streamed_avx2(rows, count, q, dim, out);
            for (std::size_t i = 0; i < count; ++i) out[i] = -out[i];
            return;
        case Metric::Cosine:
            inner_products_streamed_avx2(rows, count, q, dim, out);
            return cosines_from_norms(out, x_norms, q_norm, count, out);
        case Metric::L2:
            break;
    }
    l2_distances_streamed_avx2(rows, count, q, dim, out);
}

}  // namespace corvane::detail
