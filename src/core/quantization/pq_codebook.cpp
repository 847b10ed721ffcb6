// Product quantization: training of the subspace codebooks, encoding, ADC tables and SDC distance.
#include "corvane/quantization/pq_codebook.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <utility>

#include "corvane/common/index.h"
#include "corvane/common/parallel.h"
#include "corvane/kernels/kernels.h"
#include "corvane/quantization/kmeans.h"

namespace corvane {
namespace {

// Compresses a vector to one byte per subspace by cutting it into equal slices and replacing each
// slice with the index of its nearest centroid. Training runs k-means on every slice and yields
// three arrays that must agree: the centroids, a coordinate-first copy that encoding and the query
// tables read, and a table of centroid-to-centroid distances for comparing two codes. An empty
// distance table marks the codebook as untrained. One shared mutex guards this state: readers
// share it, training and release take it exclusively, and the methods ending in _unlocked leave
// the locking to their caller.
constexpr std::size_t kMaxCentroids = 256;  // every code fits in one byte

// The slice length, once the sizes have been checked; runs before any member allocates.
std::size_t checked_subspace_dim(std::size_t dim, std::size_t num_subspaces,
                                 std::size_t centroids_per_subspace) {
    // Must come before the remainder below, since an integer division by zero is undefined.
    if (num_subspaces == 0) throw std::invalid_argument("num_subspaces must be at least 1");
    if (dim % num_subspaces != 0)
        throw std::invalid_argument("dim must be divisible by num_subspaces");
    if (centroids_per_subspace == 0 || centroids_per_subspace > kMaxCentroids)
        throw std::invalid_argument("centroids_per_subspace must be in [1, 256]");
    // The centroids hold ksub x dim floats and the SDC table m x ksub x ksub: refuse sizes whose
    // products would wrap around rather than allocate too little.
    const std::size_t max_floats = std::vector<float>().max_size();
    // Dividing the limit keeps the test itself from overflowing, and the divisor is known to be
    // nonzero by now.
    if (dim > max_floats / centroids_per_subspace)
        throw std::length_error("dim is too large for a codebook");
    // The squared count is at most 256 x 256 = 65536, so this divisor cannot wrap.
    if (num_subspaces > max_floats / (centroids_per_subspace * centroids_per_subspace))
        throw std::length_error("num_subspaces is too large for a codebook");
    return dim / num_subspaces;
}

}  // namespace

PQCodebook::PQCodebook(std::size_t dim, std::size_t num_subspaces,
                       std::size_t centroids_per_subspace)
    : dim_(dim),
      num_subspaces_(num_subspaces),
      subspace_dim_(checked_subspace_dim(dim, num_subspaces, centroids_per_subspace)),
      centroids_per_subspace_(centroids_per_subspace),
      centroids_(centroids_per_subspace * dim, 0.0f),
      centroids_transposed_(centroids_per_subspace * dim, 0.0f) {}

// Rebuilds a codebook from its parts. The coordinate-first copy is not among them and is derived
// here, while a missing distance table is recomputed if the parts say they are trained.
PQCodebook::PQCodebook(Parts parts)
    : dim_(parts.dim),
      num_subspaces_(parts.num_subspaces),
      subspace_dim_(
          checked_subspace_dim(parts.dim, parts.num_subspaces, parts.centroids_per_subspace)),
      centroids_per_subspace_(parts.centroids_per_subspace),
      centroids_(std::move(parts.centroids)) {
    if (centroids_.size() != centroids_per_subspace_ * dim_)
        throw std::invalid_argument("centroids do not fit the codebook's shape");
    // Cannot wrap: checked_subspace_dim has already bounded this product.
    const std::size_t sdc_size = num_subspaces_ * centroids_per_subspace_ * centroids_per_subspace_;
    // A table on untrained parts is refused because a non-empty table is what marks a codebook as
    // trained.
    if (!parts.sdc_table.empty() && (!parts.trained || parts.sdc_table.size() != sdc_size))
        throw std::invalid_argument("the SDC table does not fit the codebook's shape");
    if (parts.trained) {
        centroids_transposed_ = transposed_of(centroids_);
        sdc_table_ = parts.sdc_table.empty()
                         ? detail::Storage<float>(sdc_table_of(centroids_transposed_))
                         : std::move(parts.sdc_table);
    } else {
        centroids_transposed_.assign(centroids_.size(), 0.0f);
    }
}

PQCodebook::View PQCodebook::view() const {
    // The lock moves into the returned View and stays held for as long as the View keeps it, so
    // train() and release() wait until then.
    std::shared_lock lock(mutex_);
    return {std::move(lock), dim_, num_subspaces_, centroids_per_subspace_, centroids_, sdc_table_};
}

PQCodebook::Parts PQCodebook::release() {
    std::unique_lock lock(mutex_);
    // Braced initialisers are evaluated left to right, so the trained flag is read from sdc_table_
    // before the next initialiser moves that table away.
    Parts parts{dim_, num_subspaces_, centroids_per_subspace_, std::move(centroids_),
                !sdc_table_.empty(), std::move(sdc_table_)};
    // The sizes come from parts because centroids_ has just been moved from. The codebook keeps
    // its shape and returns to the zeroed, untrained state.
    centroids_.assign(parts.centroids.size(), 0.0f);
    centroids_transposed_.assign(parts.centroids.size(), 0.0f);
    sdc_table_ = {};
    return parts;
}

void PQCodebook::train(std::span<const float> data, std::size_t n, std::size_t max_iters,
                       std::optional<std::uint32_t> seed) {
    // Held exclusively for the whole of training, so encoding and table calls that take the lock
    // wait until the new codebook is in place.
    std::unique_lock lock(mutex_);
    if (!mapped_path_.empty()) throw ReadOnlyError("train", "PQCodebook", mapped_path_);
    const std::size_t m = num_subspaces_, ksub = centroids_per_subspace_, dsub = subspace_dim_;
    if (!detail::holds_rows(data, n, dim_))
        throw std::invalid_argument("training set holds fewer than n rows of dim() floats");
    if (n < ksub)
        throw std::invalid_argument(
            "training set must have at least centroids_per_subspace_ vectors");
    // A NaN or infinite coordinate would make a centroid of its subspace NaN or infinite.
    detail::require_finite_points(data.data(), n, dim_, dim_);

    // Everything is built aside and swapped in at the end, so that a failure leaves the previous
    // codebook whole. Each subspace writes only its own slice of the centroids, and its seed
    // depends on the subspace alone, so the result is the same on any number of threads.
    std::vector<float> centroids(centroids_.size());
    // Each task reads its slice in place: the pointer starts at the slice's first coordinate and
    // the stride stays the full dim_. With dim 8 and 4 subspaces, subspace 3 reads floats 6 and 7
    // of every row.
    detail::parallel_for(m, [&](std::size_t sub) {
        std::optional<std::uint32_t> subspace_seed;
        // Seed 7 gives subspace 3 the seed 10. Without a seed, each k-means run draws its own from
        // the random device.
        if (seed) subspace_seed = static_cast<std::uint32_t>(*seed + sub);  // wraps past 2^32 - 1
        const detail::KMeansResult result =
            detail::kmeans(data.data() + sub * dsub, n, dim_, dsub, ksub, max_iters, subspace_seed);
        std::copy(result.centroids.begin(), result.centroids.end(),
                  centroids.begin() + static_cast<std::ptrdiff_t>(sub * ksub * dsub));
    });

    std::vector<float> transposed = transposed_of(centroids);
    std::vector<float> sdc = sdc_table_of(transposed);
    centroids_.swap(centroids);
    centroids_transposed_.swap(transposed);
    sdc_table_ = detail::Storage<float>(std::move(sdc));
}

// Reorders each subspace from centroid-first to coordinate-first, so that one coordinate of all
// ksub centroids is contiguous for the kernels. With ksub 4 and dsub 2, coordinate 0 of centroid 2
// in subspace 1 moves from index 12 to index 10. The centroids are an argument, not the member, so
// train() can call this before its swap.
std::vector<float> PQCodebook::transposed_of(const std::vector<float>& centroids) const {
    const std::size_t m = num_subspaces_, ksub = centroids_per_subspace_, dsub = subspace_dim_;
    std::vector<float> transposed(centroids.size());
    for (std::size_t sub = 0; sub < m; ++sub)
        for (std::size_t c = 0; c < ksub; ++c)
            for (std::size_t t = 0; t < dsub; ++t)
                transposed[(sub * dsub + t) * ksub + c] = centroids[(sub * ksub + c) * dsub + t];
    return transposed;
}

std::vector<float> PQCodebook::sdc_table_of(const std::vector<float>& transposed) const {
    const std::size_t m = num_subspaces_, ksub = centroids_per_subspace_, dsub = subspace_dim_;
    std::vector<float> sdc(m * ksub * ksub, 0.0f);

    // Entry (sub, a, b) sums the squared coordinate differences of centroids a and b in ascending
    // coordinate order; (a, b) and (b, a) see differences of opposite sign, so the table is
    // exactly symmetric with a zero diagonal.
    for (std::size_t sub = 0; sub < m; ++sub) {
        const float* coordinates = transposed.data() + sub * dsub * ksub;
        // Centroid a plays the query here, with its coordinates ksub floats apart in the
        // transposed block. With ksub 4 and dsub 2, centroid 2 is read at offsets 2 and 6.
        for (std::size_t a = 0; a < ksub; ++a)
            detail::transposed_squared_distances(coordinates + a, ksub, coordinates, dsub, ksub,
                                                 sdc.data() + (sub * ksub + a) * ksub);
    }
    return sdc;
}

// Longer spans are accepted; the table methods use just the leading dim_ floats and the leading m
// x ksub entries.
void PQCodebook::check_table_arguments(std::span<const float> query,
                                       std::span<const float> table) const {
    if (query.size() < dim_) throw std::invalid_argument("query holds fewer than dim() floats");
    if (table.size() < num_subspaces_ * centroids_per_subspace_)
        throw std::invalid_argument(
            "table holds fewer than num_subspaces x centroids_per_subspace floats");
}

void PQCodebook::compute_adc_table(std::span<const float> query, std::span<float> table) const {
    std::shared_lock lock(mutex_);
    compute_adc_table_unlocked(query, table);
}

// Takes no lock, so that encode_unlocked() can call it under a lock already held; locking a
// std::shared_mutex twice on one thread is undefined.
void PQCodebook::compute_adc_table_unlocked(std::span<const float> query,
                                            std::span<float> table) const {
    check_table_arguments(query, table);
    const std::size_t m = num_subspaces_, ksub = centroids_per_subspace_, dsub = subspace_dim_;
    // Row sub receives the squared distances from the query's slice to that subspace's ksub
    // centroids. Adding one entry per row, picked by a code's bytes, gives the squared distance to
    // the vector that code stands for.
    for (std::size_t sub = 0; sub < m; ++sub)
        detail::transposed_squared_distances(query.data() + sub * dsub, 1,
                                             centroids_transposed_.data() + sub * dsub * ksub, dsub,
                                             ksub, table.data() + sub * ksub);
}

void PQCodebook::compute_inner_product_table(std::span<const float> query,
                                             std::span<float> table) const {
    std::shared_lock lock(mutex_);
    compute_inner_product_table_unlocked(query, table);
}

// Same layout as the squared-distance table, but with negated products, so that a smaller entry
// still means a better match.
void PQCodebook::compute_inner_product_table_unlocked(std::span<const float> query,
                                                      std::span<float> table) const {
    check_table_arguments(query, table);
    const std::size_t m = num_subspaces_, ksub = centroids_per_subspace_, dsub = subspace_dim_;
    for (std::size_t sub = 0; sub < m; ++sub)
        detail::transposed_negated_products(query.data() + sub * dsub, 1,
                                            centroids_transposed_.data() + sub * dsub * ksub, dsub,
                                            ksub, table.data() + sub * ksub);
}

void PQCodebook::compute_adc_tables_unlocked(const float* const* queries, std::size_t count,
                                             float* const* tables) const {
    const std::size_t m = num_subspaces_, ksub = centroids_per_subspace_, dsub = subspace_dim_;
    // The two arrays below have this fixed size, so callers must split larger groups. The spans'
    // size checks have no counterpart here either: each query needs dim_ floats and each table m x
    // ksub.
    assert(count <= detail::kMaxTablePoints);
    const float* q[detail::kMaxTablePoints];
    float* out[detail::kMaxTablePoints];
    // Subspaces form the outer loop so that one kernel call serves all the points from the same
    // block of centroids.
    for (std::size_t sub = 0; sub < m; ++sub) {
        for (std::size_t p = 0; p < count; ++p) {
            q[p] = queries[p] + sub * dsub;
            out[p] = tables[p] + sub * ksub;
        }
        detail::transposed_squared_distances_many(
            q, count, 1, centroids_transposed_.data() + sub * dsub * ksub, dsub, ksub, out);
    }
}

std::vector<std::uint8_t> PQCodebook::encode(std::span<const float> x) const {
    std::shared_lock lock(mutex_);
    return encode_unlocked(x);
}

std::vector<std::uint8_t> PQCodebook::encode_unlocked(std::span<const float> x) const {
    const std::size_t m = num_subspaces_, ksub = centroids_per_subspace_;
    if (x.size() < dim_) throw std::invalid_argument("vector holds fewer than dim() floats");
    std::vector<float> table(m * ksub);
    compute_adc_table_unlocked(x, table);
    std::vector<std::uint8_t> codes(m);
    // The index of the smallest entry in each row is the code. It is at most ksub - 1, hence at
    // most 255, so the cast to a byte loses nothing.
    for (std::size_t sub = 0; sub < m; ++sub)
        codes[sub] =
            static_cast<std::uint8_t>(detail::index_of_min(table.data() + sub * ksub, ksub));
    return codes;
}

float PQCodebook::distance_sdc(std::span<const std::uint8_t> a,
                               std::span<const std::uint8_t> b) const {
    std::shared_lock lock(mutex_);
    const std::size_t m = num_subspaces_, ksub = centroids_per_subspace_;
    // A trained table has at least one entry, since both counts are at least 1, so empty can only
    // mean untrained.
    if (sdc_table_.empty())
        throw std::logic_error("distance_sdc needs a trained codebook: train() has not been run");
    if (a.size() < m || b.size() < m)
        throw std::invalid_argument("codes hold fewer than num_subspaces bytes");
    // With 256 centroids every byte is a valid code and the scan is skipped. With fewer, a larger
    // code would index into another row or past the table.
    if (ksub < kMaxCentroids) {
        for (std::size_t sub = 0; sub < m; ++sub)
            if (a[sub] >= ksub || b[sub] >= ksub)
                throw std::invalid_argument("code values must be below centroids_per_subspace");
    }
    // The sum is a squared distance, with no root taken. With ksub 16, codes 3 and 5 in subspace 2
    // read entry (2 x 16 + 3) x 16 + 5 = 565.
    float s = 0.0f;
    for (std::size_t sub = 0; sub < m; ++sub)
        s += sdc_table_[(sub * ksub + a[sub]) * ksub + b[sub]];
    return s;
}

}  // namespace corvane
