// k-means clustering: seeding, Lloyd iterations, BLAS-based assignment and empty-cluster repair.
#include "corvane/quantization/kmeans.h"

#include <cblas.h>

#include <algorithm>
#include <cassert>
#include <climits>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <queue>
#include <stdexcept>
#include <string>
#include <utility>

#include "corvane/kernels/distance.h"
#include "corvane/kernels/kernels.h"

namespace corvane::detail {
namespace {

constexpr std::uint64_t kTwo32 = std::uint64_t{1} << 32;

// Points per matrix product in assign_nearest: the scratch block is this many rows of k scores.
constexpr std::size_t kAssignBlock = 1024;

// Points closer than this to their own centroid never reseed an empty cluster: copying them would
// give a second centroid on top of the first.
constexpr float kMinReseedDistance = 1e-6f;

// A split moves the two halves apart by this relative amount each way; both are exact in float.
constexpr float kSplitUp = 1.0009765625f;    // 1 + 2^-10
constexpr float kSplitDown = 0.9990234375f;  // 1 - 2^-10

const float* point(const float* data, std::size_t stride, std::size_t i) {
    return data + i * stride;
}

// The BLAS takes sizes and leading dimensions as int.
int blas_int(std::size_t v) {
    if (v > static_cast<std::size_t>(INT_MAX))
        throw std::invalid_argument("assign_nearest: sizes exceed the range of the BLAS interface");
    return static_cast<int>(v);
}

}  // namespace

std::uint64_t uniform_int(std::mt19937& engine, std::uint64_t a, std::uint64_t b) {
    if (a > b) throw std::invalid_argument("uniform_int: empty range");
    const std::uint64_t range = b - a;
    if (range < kTwo32 - 1) {
        // Multiply-and-reject: the high half of u * s is uniform in [0, s) once the low halves
        // below (2^32 - s) mod s are rejected.
        const std::uint64_t s = range + 1;
        std::uint64_t p = static_cast<std::uint64_t>(engine()) * s;
        std::uint64_t low = p & (kTwo32 - 1);
        if (low < s) {
            const std::uint64_t t = (kTwo32 - s) % s;
            while (low < t) {
                p = static_cast<std::uint64_t>(engine()) * s;
                low = p & (kTwo32 - 1);
            }
        }
        return a + (p >> 32);
    }
    if (range == kTwo32 - 1) return a + static_cast<std::uint64_t>(engine());
    // Wider than one output: draw the high word, then the low word, and reject what overshoots.
    for (;;) {
        const std::uint64_t high = uniform_int(engine, 0, range >> 32) << 32;
        const std::uint64_t v = high + static_cast<std::uint64_t>(engine());
        if (v >= high && v <= range) return a + v;
    }
}

void require_finite_points(const float* data, std::size_t n, std::size_t stride, std::size_t dim) {
    for (std::size_t i = 0; i < n; ++i) {
        const float* p = point(data, stride, i);
        if (!std::all_of(p, p + dim, [](float x) { return std::isfinite(x); }))
            throw std::invalid_argument("training data holds NaN or infinity in row " +
                                        std::to_string(i));
    }
}

KMeansResult kmeans(const float* data, std::size_t n, std::size_t stride, std::size_t dim,
                    std::size_t k, std::size_t max_iters, std::optional<std::uint32_t> seed,
                    Centroids placement) {
    if (n < k) throw std::invalid_argument("kmeans: need at least k points");
    if (k == 0) throw std::invalid_argument("kmeans: k must be at least 1");

    std::mt19937 engine(seed ? *seed : static_cast<std::uint32_t>(std::random_device{}()));

    // Initial centroids: k distinct points, a partial Fisher-Yates shuffle of the point indices.
    std::vector<float> centroids(k * dim);
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    for (std::size_t j = 0; j < k; ++j) {
        const auto r = static_cast<std::size_t>(uniform_int(engine, j, n - 1));
        std::swap(order[j], order[r]);
        std::copy_n(point(data, stride, order[j]), dim, centroids.data() + j * dim);
    }

    std::vector<std::uint32_t> labels(n, 0);
    std::vector<float> sums(k * dim);
    std::vector<std::size_t> counts(k);
    for (std::size_t iter = 0; iter < max_iters; ++iter) {
        assign_nearest(data, n, stride, centroids.data(), k, dim, labels.data());

        // Each row is summed in point order, then divided (a true division) by its count.
        std::fill(sums.begin(), sums.end(), 0.0f);
        std::fill(counts.begin(), counts.end(), std::size_t{0});
        for (std::size_t i = 0; i < n; ++i) {
            const float* p = point(data, stride, i);
            float* row = sums.data() + labels[i] * dim;
            for (std::size_t t = 0; t < dim; ++t) row[t] += p[t];
            ++counts[labels[i]];
        }
        for (std::size_t c = 0; c < k; ++c) {
            if (counts[c] == 0) continue;
            const auto count = static_cast<float>(counts[c]);
            float* row = sums.data() + c * dim;
            for (std::size_t t = 0; t < dim; ++t) row[t] /= count;
            if (placement != Centroids::UnitMean) continue;
            unit_vector(row, dim, row);
            if (std::all_of(row, row + dim, [](float x) { return x == 0.0f; })) counts[c] = 0;
        }
        const bool repair = std::find(counts.begin(), counts.end(), 0) != counts.end();
        reseed_empty_clusters(data, n, stride, dim, sums.data(), k, labels, counts, placement);
        // A repair copies points (unit already, but scaled again so that every centroid comes from
        // the same rule) or splits a cluster by scaling its centroid, which leaves the unit sphere.
        if (placement == Centroids::UnitMean && repair)
            for (std::size_t c = 0; c < k; ++c)
                unit_vector(sums.data() + c * dim, dim, sums.data() + c * dim);
        centroids.swap(sums);
    }

    // The returned labels always belong to the returned centroids.
    assign_nearest(data, n, stride, centroids.data(), k, dim, labels.data());
    return {std::move(centroids), std::move(labels)};
}

void assign_nearest(const float* data, std::size_t n, std::size_t stride, const float* centroids,
                    std::size_t k, std::size_t dim, std::uint32_t* labels) {
    if (n == 0) return;
    // With no centroid, or no coordinate (every score equal), the lowest index wins.
    if (k == 0 || dim == 0) {
        std::fill_n(labels, n, std::uint32_t{0});
        return;
    }
    assert(stride >= dim);
    const int blas_k = blas_int(k), blas_dim = blas_int(dim), blas_stride = blas_int(stride);

    // The score of centroid j for point x is |c_j|^2 - 2 x.c_j: the squared distance less |x|^2,
    // which is the same for every centroid and so left out.
    std::vector<float> norms(k);
    for (std::size_t j = 0; j < k; ++j) {
        const float* c = centroids + j * dim;
        float s = 0.0f;
        for (std::size_t t = 0; t < dim; ++t) s += c[t] * c[t];
        norms[j] = s;
    }

    std::vector<float> scores(std::min(n, kAssignBlock) * k);
    for (std::size_t i0 = 0; i0 < n; i0 += kAssignBlock) {
        const std::size_t rows = std::min(kAssignBlock, n - i0);
        // The product is added to zeros (beta = 1): the BLAS library then skips its own pass that
        // scales the block by beta, which is slower than clearing it here, and adds each dot
        // product to +0 exactly as it does after that pass with beta = 0.
        std::fill_n(scores.data(), rows * k, 0.0f);
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(rows), blas_k,
                    blas_dim, 1.0f, point(data, stride, i0), blas_stride, centroids, blas_dim, 1.0f,
                    scores.data(), blas_k);
        for (std::size_t r = 0; r < rows; ++r)
            labels[i0 + r] = static_cast<std::uint32_t>(
                index_of_min_score(scores.data() + r * k, norms.data(), k));
    }
}

std::size_t nearest_centroid(const float* x, const float* centroids, std::size_t k,
                             std::size_t dim) {
    float best = std::numeric_limits<float>::max();
    std::size_t result = 0;
    for (std::size_t i = 0; i < k; ++i) {
        const float d = l2_distance_avx2(x, centroids + i * dim, dim);
        if (d < best) {
            best = d;
            result = i;
        }
    }
    return result;
}

void reseed_empty_clusters(const float* data, std::size_t n, std::size_t stride, std::size_t dim,
                           float* centroids, std::size_t k,
                           const std::vector<std::uint32_t>& labels,
                           std::vector<std::size_t>& counts, Centroids placement) {
    assert(labels.size() >= n && counts.size() == k);
    std::vector<std::size_t> empty;
    for (std::size_t c = 0; c < k; ++c)
        if (counts[c] == 0) empty.push_back(c);
    if (empty.empty()) return;

    // The farthest eligible points from their own centroids, in a min-heap of (distance, index)
    // bounded by the number of empty clusters. A later point enters only when strictly farther
    // than the nearest one held, so among equal distances the earlier points stay.
    using Candidate = std::pair<float, std::size_t>;
    std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> held;
    for (std::size_t i = 0; i < n; ++i) {
        const float* p = point(data, stride, i);
        if (placement == Centroids::UnitMean &&
            std::all_of(p, p + dim, [](float x) { return x == 0.0f; }))
            continue;  // no direction to give a centroid
        const float d = l2_distance_avx2(p, centroids + labels[i] * dim, dim);
        if (!(d >= kMinReseedDistance)) continue;  // too close, or NaN (which has no order)
        if (held.size() < empty.size()) {
            held.push({d, i});
        } else if (d > held.top().first) {
            held.pop();
            held.push({d, i});
        }
    }

    // Nearest held point to the lowest empty id, farthest to the highest.
    std::size_t e = 0;
    for (; !held.empty(); ++e, held.pop())
        std::copy_n(point(data, stride, held.top().second), dim, centroids + empty[e] * dim);

    // Too few eligible points: split the largest cluster (lowest id on ties) for each remaining
    // empty one, moving the two halves apart.
    for (; e < empty.size(); ++e) {
        const std::size_t target = empty[e];
        const std::size_t largest = static_cast<std::size_t>(
            std::max_element(counts.begin(), counts.end()) - counts.begin());
        float* from = centroids + largest * dim;
        float* to = centroids + target * dim;
        for (std::size_t t = 0; t < dim; ++t) to[t] = from[t] * kSplitUp;
        for (std::size_t t = 0; t < dim; ++t) from[t] *= kSplitDown;
        counts[target] = counts[largest] / 2;
        counts[largest] -= counts[target];
    }
}

}  // namespace corvane::detail
