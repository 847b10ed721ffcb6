// The re-ranking wrapper and the factory through the C++ interface.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvane/factory.h"
#include "corvane/flat/flat_index.h"
#include "corvane/graph/graph_index.h"
#include "corvane/ivf/ivf_index.h"
#include "corvane/kernels/distance.h"
#include "corvane/refine/refine_index.h"
#include "helpers.h"

namespace corvane {
namespace {

using corvane::testing::expect_same_neighbors;
using corvane::testing::random_floats;
using corvane::testing::ScopedThreads;

constexpr Metric kMetrics[] = {Metric::L2, Metric::InnerProduct, Metric::Cosine};

// Answers with fixed candidates, whatever it holds: shows what the wrapper does with them.
class ScriptedIndex : public Index {
public:
    explicit ScriptedIndex(std::vector<Neighbor> answer, Metric metric = Metric::L2)
        : answer_(std::move(answer)), metric_(metric) {}
    // The vector is dropped and only counted. The count matters because the wrapper limits its
    // fetch to the size.
    void add(std::span<const float>) override { ++size_; }
    // Ignores the query and returns the first k scripted candidates in their scripted order, or
    // all of them if k is larger. Distances and ids are whatever the test wrote, even ids that
    // were never added.
    std::vector<Neighbor> query(std::span<const float>, std::size_t k) const override {
        last_k_ = k;
        return {answer_.begin(), answer_.begin() + std::min(k, answer_.size())};
    }
    std::size_t size() const override { return size_; }
    std::size_t dim() const override { return 2; }
    Metric metric() const override { return metric_; }
    // The number of candidates the wrapper last asked for. It is mutable because query is const,
    // and it is written without a lock, so queries should come from one thread.
    mutable std::size_t last_k_ = 0;

private:
    std::vector<Neighbor> answer_;
    Metric metric_;
    std::size_t size_ = 0;
};

TEST(RefineIndex, ConstructionChecksInOrder) {
    FlatIndex base(4);
    EXPECT_THROW(RefineIndex(base, 0), std::invalid_argument);
    const std::vector<float> v(4, 1.0f);
    base.add(v);
    try {
        // Both arguments are wrong, a base that holds a vector and a factor of 0, so the message
        // shows that the base is checked first.
        RefineIndex wrapper(base, 0);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "base index must be empty");
    }
}

TEST(RefineIndex, FetchIsBoundedAndSaturates) {
    ScriptedIndex base({});
    RefineIndex wrapper(base, 10);
    const std::vector<float> v(2, 0.0f);
    for (int i = 0; i < 3; ++i) wrapper.add(v);
    wrapper.query(v, 5);
    EXPECT_EQ(base.last_k_, 3u);  // min(5 x 10, size 3)
    wrapper.query(v, std::numeric_limits<std::size_t>::max());
    EXPECT_EQ(base.last_k_, 3u);  // k x k_factor does not wrap around
    // The recorded value was 3, so reading 0 afterwards shows that the base was really asked, with
    // k = 0.
    wrapper.query(v, 0);
    EXPECT_EQ(base.last_k_, 0u);
}

TEST(RefineIndex, RescoresExactlyAndKeepsSmallestIdsOnTies) {
    // Ids 0..3 with exact squared distances 4, 1, 1, 0 from the origin; the base ranks them badly.
    ScriptedIndex base({{0, 0.f}, {2, 0.f}, {1, 0.f}, {3, 9.f}});
    RefineIndex wrapper(base, 1);
    // Four rows of two coordinates, (2, 0), (1, 0), (0, -1) and (0, 0), which take the ids 0 to 3
    // in that order.
    const std::vector<float> rows = {2, 0, 1, 0, 0, -1, 0, 0};
    wrapper.add_batch(rows, 4);
    const std::vector<float> origin(2, 0.0f);
    // The factor decides which candidates are seen at all. With 1 the base would hand over only
    // ids 0 and 2, and the nearest, id 3, would be lost. With 2 the fetch is 2 x 2 = 4 and covers
    // everything.
    wrapper.set_k_factor(2);
    const auto result = wrapper.query(origin, 2);
    ASSERT_EQ(result.size(), 2u);
    EXPECT_EQ(result[0].id, 3u);
    EXPECT_EQ(result[0].distance, 0.0f);
    EXPECT_EQ(result[1].id, 1u);  // ids 1 and 2 tie at 1; the smaller id is kept
    EXPECT_EQ(result[1].distance, 1.0f);
}

TEST(RefineIndex, RescoresByTheBaseMetric) {
    // Against q = (1, 1): squared L2 distances 2, 1, 5 and 2; inner products 2, 1, -1 and 0;
    // cosine ties the first two (the same direction), then the zero vector (distance 1) comes
    // before the one pointing away.
    const std::vector<float> rows = {2, 0, 1, 0, 0, -1, 0, 0};
    const std::vector<float> q = {1, 1};
    // Equal distances are ordered by id: under L2 ids 0 and 3 tie at 2, so 0 comes first, giving
    // 1, 0, 3, 2.
    const std::pair<Metric, std::vector<std::size_t>> cases[] = {
        {Metric::L2, {1, 0, 3, 2}},
        {Metric::InnerProduct, {0, 1, 3, 2}},
        {Metric::Cosine, {0, 1, 3, 2}},
    };
    for (const auto& [metric, order] : cases) {
        // The base returns the ids backwards and all at distance 0, so neither its order nor its
        // distances can produce the expected ranking. That must come from the stored rows.
        ScriptedIndex base({{3, 0.f}, {2, 0.f}, {1, 0.f}, {0, 0.f}}, metric);
        RefineIndex wrapper(base, 1);
        EXPECT_EQ(wrapper.metric(), metric);
        wrapper.add_batch(rows, 4);
        const auto result = wrapper.query(q, 4);
        ASSERT_EQ(result.size(), 4u);
        for (std::size_t j = 0; j < 4; ++j) {
            EXPECT_EQ(result[j].id, order[j]) << metric_name(metric) << " entry " << j;
            const float* x = &rows[result[j].id * 2];
            // Smaller means nearer under each metric, so the inner product is negated: id 0 has
            // product 2 and therefore distance -2, ahead of id 1 at -1.
            const float want = metric == Metric::L2 ? l2_distance_avx2(q.data(), x, 2)
                               : metric == Metric::InnerProduct
                                   ? -inner_product_avx2(x, q.data(), 2)
                                   : cosine_distance_avx2(x, q.data(), 2);
            // The distance must be the kernel's own result to the last bit, the sign of a zero
            // included.
            EXPECT_EQ(std::bit_cast<std::uint32_t>(result[j].distance),
                      std::bit_cast<std::uint32_t>(want));
        }
    }
}

TEST(RefineIndex, CandidateBeyondTheRawStorageIsAnError) {
    // Id 7 was never added. With two rows stored and k = 2 both candidates are fetched, and the
    // wrapper has to check the id before it uses it to find a row, or it would read past its
    // storage.
    ScriptedIndex base({{0, 0.f}, {7, 0.f}});
    RefineIndex wrapper(base, 1);
    const std::vector<float> v(2, 0.0f);
    wrapper.add(v);
    wrapper.add(v);
    EXPECT_THROW(wrapper.query(v, 2), std::logic_error);
}

// The wrapper re-ranks by the base's metric with the base's own distances, so over an exact base
// it answers as the base does, batches and filters included.
TEST(RefineIndex, OverFlatOfEachMetricReturnsWhatFlatReturns) {
    const std::size_t dim = 16, n = 600, rows = 40;
    auto data = random_floats(n * dim, 1);
    // A zero vector has no direction, which makes it the special case of the cosine metric.
    std::fill_n(data.begin() + 5 * dim, dim, 0.0f);                      // a zero vector
    // Rows 7 and 300 are now equal and tie for every query, so their order rests on the id alone.
    std::copy_n(data.begin() + 7 * dim, dim, data.begin() + 300 * dim);  // a duplicate
    auto queries = random_floats(rows * dim, 2);
    std::fill_n(queries.begin() + 3 * dim, dim, 0.0f);  // a zero query
    std::vector<std::int64_t> allowed;
    // Every third id, 200 of the 600. Row 300 is allowed but its twin 7 is not, so the filter must
    // keep one of two equal vectors and drop the other.
    for (std::int64_t id = 0; id < static_cast<std::int64_t>(n); id += 3) allowed.push_back(id);
    const IdFilter filter(allowed);
    for (const Metric metric : kMetrics) {
        SCOPED_TRACE(metric_name(metric));
        FlatIndex base(dim, 0, metric);
        RefineIndex wrapper(base, 3);
        wrapper.add_batch(data, n);
        // Adding through the wrapper also fills the base, which is why the base can serve as the
        // reference below.
        EXPECT_EQ(base.size(), n);
        // With a factor of 3, k = 10 fetches 30 candidates, while 599 and above reach the limit of
        // 600 rows. For k = 1000 the answer is shorter than k.
        for (std::size_t k : {1, 10, 599, 600, 1000}) {
            // The first four queries include the zero query in row 3.
            for (std::size_t r = 0; r < 4; ++r) {
                const std::span<const float> q(&queries[r * dim], dim);
                expect_same_neighbors(wrapper.query(q, k), base.query(q, k));
            }
        }
        // Batches are compared with single queries on one and on two threads, so the split of the
        // work must not affect any row's answer.
        for (std::size_t threads : {1, 2}) {
            ScopedThreads scope(threads);
            const auto batch = wrapper.query_batch(queries, rows, 10);
            const auto filtered = wrapper.query_batch(queries, rows, 10, filter);
            for (std::size_t r = 0; r < rows; ++r) {
                const std::span<const float> q(&queries[r * dim], dim);
                expect_same_neighbors(batch[r], base.query(q, 10));
                expect_same_neighbors(filtered[r], base.query(q, 10, filter));
            }
        }
    }
}

TEST(RefineIndex, OverAnInvertedFileProbingEveryListRanksByTheMetric) {
    // Asked for every vector from every list, the base's own ranking no longer matters: the
    // wrapper's answer is the exact one under the metric.
    const std::size_t dim = 8, n = 2000;
    const auto data = random_floats(n * dim, 3);
    const auto queries = random_floats(10 * dim, 4);
    for (const Metric metric : kMetrics) {
        SCOPED_TRACE(metric_name(metric));
        IVFIndex base(dim, 100, 100, metric);
        // The base is trained before it is wrapped and filled. Training adds no vectors, so the
        // wrapper still finds it empty, as its constructor demands.
        base.train(data, n, 5, 7);
        // The factor n makes the fetch 10 x 2000, cut to the 2000 vectors stored, so no candidate
        // is lost before the exact ranking.
        RefineIndex wrapper(base, n);
        wrapper.add_batch(data, n);
        FlatIndex exact(dim, n, metric);
        exact.add_batch(data, n);
        for (std::size_t r = 0; r < 10; ++r) {
            const std::span<const float> q(&queries[r * dim], dim);
            expect_same_neighbors(wrapper.query(q, 10), exact.query(q, 10));
        }
    }
}

TEST(RefineIndex, FailedAddOnUntrainedBaseChangesNothing) {
    IVFIndex base(4, 100, 10);
    RefineIndex wrapper(base, 2);
    const std::vector<float> v(4, 1.0f);
    // The base refuses the vector because it is untrained. The wrapper must not keep its raw copy
    // then, or the rows would no longer line up with the ids the base gives out later.
    EXPECT_THROW(wrapper.add(v), std::logic_error);
    EXPECT_THROW(wrapper.add_batch(v, 1), std::logic_error);
    EXPECT_EQ(wrapper.size(), 0u);
    EXPECT_EQ(base.size(), 0u);
}

TEST(Factory, BuildsTheRequestedIndex) {
    const auto flat = make_index(IndexType::Flat, 4);
    EXPECT_NE(dynamic_cast<FlatIndex*>(flat.get()), nullptr);
    EXPECT_EQ(flat->dim(), 4u);
    EXPECT_EQ(flat->size(), 0u);

    IndexOptions opts;
    opts.nlist = 5;  // ignored by Flat
    // 4 is not divisible by 3, so the same options fail for IVF but go unnoticed by Flat, which
    // reads neither field.
    opts.pq_subspaces = 3;
    EXPECT_NO_THROW(make_index(IndexType::Flat, 4, opts));
    EXPECT_THROW(make_index(IndexType::IVF, 4, opts), std::invalid_argument);

    opts = IndexOptions{};
    const auto raw = make_index(IndexType::IVF, 8, opts);
    const auto* ivf = dynamic_cast<IVFIndex*>(raw.get());
    ASSERT_NE(ivf, nullptr);
    EXPECT_EQ(ivf->nlist(), 100u);
    EXPECT_EQ(ivf->nprobe(), 10u);
    // Product quantization is off by default, and a null codebook is how the index reports that.
    EXPECT_EQ(ivf->codebook(), nullptr);

    // A non-zero subspace count is what switches the codebook on. The 8 dimensions split into 4
    // subspaces of 2.
    opts.pq_subspaces = 4;
    opts.pq_centroids = 16;
    const auto pq = make_index(IndexType::IVF, 8, opts);
    // The cast to a reference throws std::bad_cast for a wrong type, so book is never read from
    // another kind of index.
    const auto* book = dynamic_cast<IVFIndex&>(*pq).codebook();
    ASSERT_NE(book, nullptr);
    EXPECT_EQ(book->num_subspaces(), 4u);
    EXPECT_EQ(book->centroids_per_subspace(), 16u);

    // An enum can hold a value without a name, and the factory must throw for it, not return an
    // empty pointer.
    EXPECT_THROW(make_index(static_cast<IndexType>(3), 4), std::invalid_argument);
}

TEST(Factory, BuildsAGraphIndexFromTheGraphOptions) {
    IndexOptions opts;
    opts.nlist = 5;  // ignored by Graph
    const auto plain = make_index(IndexType::Graph, 8, opts);
    // A plain view of the object that the returned pointer owns, so plain has to outlive its use.
    const auto* graph = dynamic_cast<GraphIndex*>(plain.get());
    ASSERT_NE(graph, nullptr);
    // The options' defaults are the class's own.
    EXPECT_EQ(graph->degree(), GraphIndex::kDefaultDegree);
    EXPECT_EQ(graph->build_width(), GraphIndex::kDefaultBuildWidth);
    EXPECT_EQ(graph->search_width(), GraphIndex::kDefaultSearchWidth);
    EXPECT_EQ(graph->metric(), Metric::L2);
    EXPECT_EQ(graph->dim(), 8u);

    // Three different values, so that options passed on in the wrong order would show up in the
    // getters below.
    opts.degree = 5;
    opts.build_width = 7;
    opts.search_width = 9;
    opts.metric = Metric::Cosine;
    const auto chosen = make_index(IndexType::Graph, 4, opts);
    graph = dynamic_cast<GraphIndex*>(chosen.get());
    ASSERT_NE(graph, nullptr);
    EXPECT_EQ(graph->degree(), 5u);
    EXPECT_EQ(graph->build_width(), 7u);
    EXPECT_EQ(graph->search_width(), 9u);
    EXPECT_EQ(graph->metric(), Metric::Cosine);

    // Loops over pointers to members. Each pass starts from fresh defaults and sets just one field
    // to 0, so the exception can only be due to that field.
    for (const auto bad :
         {&IndexOptions::degree, &IndexOptions::build_width, &IndexOptions::search_width}) {
        IndexOptions wrong;
        wrong.*bad = 0;
        EXPECT_THROW(make_index(IndexType::Graph, 4, wrong), std::invalid_argument);
    }
}

}  // namespace
}  // namespace corvane
