// The re-ranking wrapper and the factory through the C++ interface.
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvane/factory.h"
#include "corvane/flat/flat_index.h"
#include "corvane/ivf/ivf_index.h"
#include "corvane/refine/refine_index.h"
#include "helpers.h"

namespace corvane {
namespace {

using corvane::testing::expect_same_neighbors;
using corvane::testing::random_floats;

// Answers with fixed candidates, whatever it holds: shows what the wrapper does with them.
class ScriptedIndex : public Index {
public:
    explicit ScriptedIndex(std::vector<Neighbor> answer) : answer_(std::move(answer)) {}
    void add(std::span<const float>) override { ++size_; }
    std::vector<Neighbor> query(std::span<const float>, std::size_t k) const override {
        last_k_ = k;
        return {answer_.begin(), answer_.begin() + std::min(k, answer_.size())};
    }
    std::size_t size() const override { return size_; }
    std::size_t dim() const override { return 2; }
    mutable std::size_t last_k_ = 0;

private:
    std::vector<Neighbor> answer_;
    std::size_t size_ = 0;
};

TEST(RefineIndex, ConstructionChecksInOrder) {
    FlatIndex base(4);
    EXPECT_THROW(RefineIndex(base, 0), std::invalid_argument);
    const std::vector<float> v(4, 1.0f);
    base.add(v);
    try {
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
    wrapper.query(v, 0);
    EXPECT_EQ(base.last_k_, 0u);
}

TEST(RefineIndex, RescoresExactlyAndKeepsSmallestIdsOnTies) {
    // Ids 0..3 with exact squared distances 4, 1, 1, 0 from the origin; the base ranks them badly.
    ScriptedIndex base({{0, 0.f}, {2, 0.f}, {1, 0.f}, {3, 9.f}});
    RefineIndex wrapper(base, 1);
    const std::vector<float> rows = {2, 0, 1, 0, 0, -1, 0, 0};
    wrapper.add_batch(rows, 4);
    const std::vector<float> origin(2, 0.0f);
    wrapper.set_k_factor(2);
    const auto result = wrapper.query(origin, 2);
    ASSERT_EQ(result.size(), 2u);
    EXPECT_EQ(result[0].id, 3u);
    EXPECT_EQ(result[0].distance, 0.0f);
    EXPECT_EQ(result[1].id, 1u);  // ids 1 and 2 tie at 1; the smaller id is kept
    EXPECT_EQ(result[1].distance, 1.0f);
}

TEST(RefineIndex, CandidateBeyondTheRawStorageIsAnError) {
    ScriptedIndex base({{0, 0.f}, {7, 0.f}});
    RefineIndex wrapper(base, 1);
    const std::vector<float> v(2, 0.0f);
    wrapper.add(v);
    wrapper.add(v);
    EXPECT_THROW(wrapper.query(v, 2), std::logic_error);
}

TEST(RefineIndex, OverFlatReturnsWhatFlatReturns) {
    FlatIndex base(16);
    RefineIndex wrapper(base, 3);
    const auto data = random_floats(300 * 16, 1);
    wrapper.add_batch(data, 300);
    EXPECT_EQ(base.size(), 300u);
    const auto q = random_floats(16, 2);
    for (std::size_t k : {1, 10, 299, 300, 1000}) {
        expect_same_neighbors(wrapper.query(q, k), base.query(q, k));
    }
}

TEST(RefineIndex, FailedAddOnUntrainedBaseChangesNothing) {
    IVFIndex base(4, 100, 10);
    RefineIndex wrapper(base, 2);
    const std::vector<float> v(4, 1.0f);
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
    opts.pq_subspaces = 3;
    EXPECT_NO_THROW(make_index(IndexType::Flat, 4, opts));
    EXPECT_THROW(make_index(IndexType::IVF, 4, opts), std::invalid_argument);

    opts = IndexOptions{};
    const auto raw = make_index(IndexType::IVF, 8, opts);
    const auto* ivf = dynamic_cast<IVFIndex*>(raw.get());
    ASSERT_NE(ivf, nullptr);
    EXPECT_EQ(ivf->nlist(), 100u);
    EXPECT_EQ(ivf->nprobe(), 10u);
    EXPECT_EQ(ivf->codebook(), nullptr);

    opts.pq_subspaces = 4;
    opts.pq_centroids = 16;
    const auto pq = make_index(IndexType::IVF, 8, opts);
    const auto* book = dynamic_cast<IVFIndex&>(*pq).codebook();
    ASSERT_NE(book, nullptr);
    EXPECT_EQ(book->num_subspaces(), 4u);
    EXPECT_EQ(book->centroids_per_subspace(), 16u);

    EXPECT_THROW(make_index(static_cast<IndexType>(2), 4), std::invalid_argument);
}

}  // namespace
}  // namespace corvane
