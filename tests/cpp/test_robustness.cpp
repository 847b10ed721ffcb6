// One index used from many threads at once (queries alone, and queries mixed with changes), and
// the limits that keep ids and order sound.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "corvane/flat/flat_index.h"
#include "corvane/graph/graph_index.h"
#include "corvane/ivf/ivf_index.h"
#include "corvane/quantization/pq_codebook.h"
#include "corvane/refine/refine_index.h"
#include "helpers.h"

namespace corvane {
namespace {

using corvane::testing::expect_same_neighbors;
using corvane::testing::random_floats;
using corvane::testing::ScopedThreads;

constexpr std::size_t kDim = 8;
constexpr std::size_t kRows = 600;
constexpr std::size_t kQueries = 24;

// Every kind of index the library builds, filled with the same rows. Each owns what it wraps.
struct Filled {
    std::string name;
    std::unique_ptr<Index> base;  ///< the wrapped index of a RefineIndex, else empty
    std::unique_ptr<Index> index;
};

std::unique_ptr<IVFIndex> trained_ivf(std::size_t pq_subspaces, PQDistance mode) {
    auto ivf = std::make_unique<IVFIndex>(kDim, 100, 8);
    if (pq_subspaces != 0) ivf->enable_pq(pq_subspaces, 16);
    ivf->set_pq_distance(mode);
    const auto train = random_floats(300 * kDim, 21);
    ivf->train(train, 300, 5, 21u);
    return ivf;
}

std::vector<Filled> every_index(const std::vector<float>& data) {
    std::vector<Filled> all;
    all.push_back({"flat", nullptr, std::make_unique<FlatIndex>(kDim)});
    all.push_back({"ivf", nullptr, trained_ivf(0, PQDistance::ADC)});
    all.push_back({"ivf-pq-adc", nullptr, trained_ivf(4, PQDistance::ADC)});
    all.push_back({"ivf-pq-sdc", nullptr, trained_ivf(4, PQDistance::SDC)});
    auto base = trained_ivf(2, PQDistance::ADC);
    auto refine = std::make_unique<RefineIndex>(*base, 3);
    all.push_back({"refine-ivf-pq", std::move(base), std::move(refine)});
    all.push_back({"graph", nullptr, std::make_unique<GraphIndex>(kDim)});
    for (auto& f : all) f.index->add_batch(data, kRows);
    return all;
}

// Queries share the lock: several callers, each running batch queries that fan out onto workers
// of their own, must all see exactly what one thread sees. Run under ThreadSanitizer this shows
// that the query paths share nothing writable.
TEST(Concurrency, QueriesFromManyThreadsAgreeWithOneThread) {
    const auto data = random_floats(kRows * kDim, 20);
    const auto queries = random_floats(kQueries * kDim, 22);
    for (const Filled& f : every_index(data)) {
        SCOPED_TRACE(f.name);
        const Index& index = *f.index;
        std::vector<std::vector<Neighbor>> want;
        {
            ScopedThreads one(1);
            want = index.query_batch(queries, kQueries, 10);
        }
        ScopedThreads scope(3);
        constexpr std::size_t kCallers = 4;
        std::vector<std::vector<std::vector<Neighbor>>> batch(kCallers), single(kCallers);
        std::vector<std::thread> callers;
        for (std::size_t t = 0; t < kCallers; ++t) {
            callers.emplace_back([&, t] {
                batch[t] = index.query_batch(queries, kQueries, 10);
                for (std::size_t r = 0; r < kQueries; ++r)
                    single[t].push_back(index.query({&queries[r * kDim], kDim}, 10));
            });
        }
        for (auto& c : callers) c.join();
        for (std::size_t t = 0; t < kCallers; ++t) {
            ASSERT_EQ(batch[t].size(), kQueries);
            ASSERT_EQ(single[t].size(), kQueries);
            for (std::size_t r = 0; r < kQueries; ++r) {
                expect_same_neighbors(batch[t][r], want[r]);
                expect_same_neighbors(single[t][r], want[r]);
            }
        }
    }
}

bool same_neighbors(const std::vector<Neighbor>& a, const std::vector<Neighbor>& b) {
    if (a.size() != b.size()) return false;
    const auto bits = [](float x) { return std::bit_cast<std::uint32_t>(x); };
    for (std::size_t j = 0; j < a.size(); ++j)
        if (a[j].id != b[j].id || bits(a[j].distance) != bits(b[j].distance)) return false;
    return true;
}

// One index kind with the sequence of changes a writer makes to it, step by step.
struct Scenario {
    std::string name;
    std::unique_ptr<Index> base;  ///< the wrapped index of a RefineIndex, else empty
    std::unique_ptr<Index> index;
    std::vector<std::function<void()>> steps;  ///< applied in order by one writer
    std::function<void()> set_same;            ///< rewrites a setting with its current value
};

// Flat, IVF raw, PQ by ADC and by SDC, a RefineIndex over IVF-PQ, and a graph.
constexpr std::size_t kScenarios = 6;

Scenario make_scenario(std::size_t kind, const std::vector<float>& data) {
    const auto train = random_floats(300 * kDim, 21);
    Scenario sc;
    IVFIndex* ivf = nullptr;
    if (kind == 0) {
        sc.name = "flat";
        sc.index = std::make_unique<FlatIndex>(kDim);
    } else if (kind == kScenarios - 1) {
        sc.name = "graph";
        auto graph = std::make_unique<GraphIndex>(kDim, Metric::L2, 8, 16);
        GraphIndex* g = graph.get();
        sc.set_same = [g] { g->set_search_width(g->search_width()); };
        sc.index = std::move(graph);
    } else {
        auto owned = std::make_unique<IVFIndex>(kDim, 100, 8);
        ivf = owned.get();
        if (kind != 1) ivf->enable_pq(4, 16);
        if (kind == 3) ivf->set_pq_distance(PQDistance::SDC);
        const char* names[] = {"", "ivf", "ivf-pq-adc", "ivf-pq-sdc", "refine-ivf-pq"};
        sc.name = names[kind];
        if (kind == 4) {
            auto refine = std::make_unique<RefineIndex>(*owned, 3);
            RefineIndex* r = refine.get();
            sc.set_same = [r] { r->set_k_factor(r->k_factor()); };
            sc.base = std::move(owned);
            sc.index = std::move(refine);
        } else {
            sc.set_same = [ivf] {
                ivf->set_nprobe(ivf->nprobe());
                ivf->set_pq_distance(ivf->pq_distance());
            };
            sc.index = std::move(owned);
        }
        // Training goes to the IVFIndex itself, also under a wrapper, whose queries fail until
        // then like the base's.
        sc.steps.push_back([ivf, train] { ivf->train(train, 300, 5, 21u); });
    }
    if (!sc.set_same) sc.set_same = [] {};
    Index* index = sc.index.get();
    const float* rows = data.data();
    sc.steps.push_back([index, rows] { index->add_batch({rows, 200 * kDim}, 200); });
    for (std::size_t i = 200; i < 203; ++i)
        sc.steps.push_back([index, rows, i] { index->add({rows + i * kDim, kDim}); });
    sc.steps.push_back([index, rows] { index->add_batch({rows + 203 * kDim, 397 * kDim}, 397); });
    return sc;
}

// The answers to every query after each number of steps, or nullopt where queries throw.
using Answers = std::vector<std::vector<Neighbor>>;

std::optional<Answers> answers_of(const Index& index, const std::vector<float>& queries) {
    Answers out;
    try {
        for (std::size_t r = 0; r < kQueries; ++r)
            out.push_back(index.query({&queries[r * kDim], kDim}, 10));
    } catch (const std::logic_error&) {
        return std::nullopt;
    }
    return out;
}

// Readers query while one writer trains and adds step by step and another thread rewrites the
// settings. Every answer must be that of the index after some number of steps, never of a step
// half done; a batch sees one state for all its rows; the states one reader sees never go back.
TEST(Concurrency, ReadersAndWritersOnEveryIndexKind) {
    const auto data = random_floats(kRows * kDim, 50);
    const auto queries = random_floats(kQueries * kDim, 51);
    ScopedThreads scope(2);
    for (std::size_t kind = 0; kind < kScenarios; ++kind) {
        std::vector<std::optional<Answers>> states;
        {
            Scenario alone = make_scenario(kind, data);
            states.push_back(answers_of(*alone.index, queries));
            for (auto& step : alone.steps) {
                step();
                states.push_back(answers_of(*alone.index, queries));
            }
        }
        Scenario sc = make_scenario(kind, data);
        SCOPED_TRACE(sc.name);
        const Index& index = *sc.index;

        // The first state at or after `from` whose answers match, or states.size().
        const auto find_state = [&](std::size_t from, const std::optional<Answers>& got,
                                    std::size_t row) {
            for (std::size_t s = from; s < states.size(); ++s) {
                if (!got || !states[s]) {
                    if (!got && !states[s]) return s;
                    continue;
                }
                bool all = true;
                for (std::size_t r = 0; r < got->size() && all; ++r)
                    all = same_neighbors((*got)[r], (*states[s])[row == kQueries ? r : row]);
                if (all) return s;
            }
            return states.size();
        };

        std::atomic<bool> writing{true};
        std::atomic<std::size_t> failures{0};
        std::vector<std::thread> threads;
        for (std::size_t t = 0; t < 3; ++t) {
            threads.emplace_back([&, t] {
                std::size_t seen = 0;
                for (std::size_t round = 0; writing.load() || round < 4; ++round) {
                    std::optional<Answers> got;
                    const std::size_t row = (round + t) % (kQueries + 1);  // kQueries: a batch
                    try {
                        if (row == kQueries) {
                            got = index.query_batch(queries, kQueries, 10);
                        } else {
                            got = Answers{index.query({&queries[row * kDim], kDim}, 10)};
                        }
                    } catch (const std::logic_error&) {
                    }
                    const std::size_t s = find_state(seen, got, row);
                    if (s == states.size()) {
                        ++failures;
                        return;
                    }
                    seen = s;
                }
            });
        }
        threads.emplace_back([&] {
            while (writing.load()) {
                sc.set_same();
                (void)index.size();
            }
        });
        for (auto& step : sc.steps) step();
        writing = false;
        for (auto& th : threads) th.join();
        EXPECT_EQ(failures.load(), 0u);
        EXPECT_EQ(index.size(), kRows);
    }
}

// A wrapper queried while one thread adds through it and another adds to its base directly (a
// misuse): the direct add takes only the base's lock, so a wrapper query may meet an id it does
// not hold, which it reports as std::logic_error; nothing races.
TEST(Concurrency, RefineQueriedWhileItsBaseIsFilledBothWays) {
    const auto data = random_floats(kRows * kDim, 60);
    const auto queries = random_floats(kQueries * kDim, 61);
    ScopedThreads scope(2);
    FlatIndex base(kDim);
    RefineIndex wrapper(base, 2);
    wrapper.add_batch(data, 100);
    std::atomic<bool> writing{true};
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            while (writing.load()) {
                try {
                    (void)wrapper.query_batch(queries, kQueries, 5);
                    (void)wrapper.query({queries.data(), kDim}, 5);
                } catch (const std::logic_error&) {
                }
            }
        });
    }
    threads.emplace_back([&] {
        for (std::size_t i = 100; i < 300; ++i) wrapper.add({&data[i * kDim], kDim});
    });
    threads.emplace_back([&] { base.add_batch({&data[300 * kDim], 300 * kDim}, 300); });
    threads[2].join();
    threads[3].join();
    writing = false;
    threads[0].join();
    threads[1].join();
    EXPECT_EQ(wrapper.size(), 300u);
    EXPECT_EQ(base.size(), kRows);
}

// A codebook retrained with the same seed while others encode: every code is the one the
// trained codebook gives, never one from tables half rebuilt.
TEST(Concurrency, CodebookReadersWhileItRetrains) {
    const auto data = random_floats(kRows * kDim, 70);
    ScopedThreads scope(2);
    PQCodebook pq(kDim, 4, 16);
    pq.train(data, kRows, 4, 3u);
    std::vector<std::vector<std::uint8_t>> want;
    for (std::size_t r = 0; r < kQueries; ++r) want.push_back(pq.encode({&data[r * kDim], kDim}));
    std::atomic<bool> writing{true};
    std::atomic<std::size_t> failures{0};
    std::vector<std::thread> readers;
    for (std::size_t t = 0; t < 2; ++t) {
        readers.emplace_back([&] {
            std::vector<float> table(4 * 16);
            while (writing.load()) {
                for (std::size_t r = 0; r < kQueries; ++r) {
                    if (pq.encode({&data[r * kDim], kDim}) != want[r]) ++failures;
                    pq.compute_adc_table({&data[r * kDim], kDim}, table);
                    (void)pq.distance_sdc(want[r], want[0]);
                }
            }
        });
    }
    for (int i = 0; i < 3; ++i) pq.train(data, kRows, 4, 3u);
    writing = false;
    for (auto& th : readers) th.join();
    EXPECT_EQ(failures.load(), 0u);
}

// Batch adds encode on worker threads while the lists are appended on the caller: a batch add
// followed by batch queries, all with several threads, gives the single-threaded index.
TEST(Concurrency, ParallelEncodingThenParallelQueries) {
    const auto data = random_floats(kRows * kDim, 30);
    const auto queries = random_floats(kQueries * kDim, 31);
    std::vector<std::vector<std::vector<Neighbor>>> answers;
    for (std::size_t threads : {1, 4}) {
        ScopedThreads scope(threads);
        auto ivf = trained_ivf(4, PQDistance::ADC);
        ivf->add_batch(data, kRows);
        answers.push_back(ivf->query_batch(queries, kQueries, 7));
    }
    for (std::size_t r = 0; r < kQueries; ++r) expect_same_neighbors(answers[1][r], answers[0][r]);
}

// A dimension of 0 lets a batch of any row count cost no memory, so the count is the only limit.
TEST(Limits, FlatIdsNeverWrapAndStayBelowTwoToThe63) {
    constexpr std::size_t kMax = std::numeric_limits<std::int64_t>::max();
    FlatIndex index(0, 0);
    index.add_batch({}, kMax - 1);
    EXPECT_THROW(index.add_batch({}, 2), std::length_error);
    EXPECT_THROW(index.add_batch({}, std::numeric_limits<std::size_t>::max()), std::length_error);
    EXPECT_EQ(index.size(), kMax - 1);
    index.add({});
    EXPECT_EQ(index.size(), kMax);
    EXPECT_THROW(index.add({}), std::length_error);
    EXPECT_THROW(index.add_batch({}, 1), std::length_error);
    EXPECT_EQ(index.size(), kMax);
    index.add_batch({}, 0);
    EXPECT_EQ(index.size(), kMax);

    // The wrapper counts what its base accepted, so it cannot wrap either.
    FlatIndex base(0, 0);
    RefineIndex wrapper(base, 1);
    wrapper.add_batch({}, kMax);
    EXPECT_THROW(wrapper.add_batch({}, 1), std::length_error);
    EXPECT_EQ(wrapper.size(), kMax);
    EXPECT_EQ(base.size(), kMax);
}

// Stored vectors with a NaN coordinate have NaN exact distances. They come after every number,
// in id order, exactly as the FlatIndex base itself ranks them, and never push out a real one.
TEST(Limits, RefineRanksNaNDistancesLast) {
    constexpr std::size_t dim = 2, n = 40;
    auto data = random_floats(n * dim, 8);
    for (std::size_t i = 0; i < n; i += 3) data[i * dim] = std::numeric_limits<float>::quiet_NaN();
    FlatIndex base(dim);
    RefineIndex wrapper(base, 1);
    wrapper.add_batch(data, n);
    const auto queries = random_floats(10 * dim, 9);
    for (std::size_t r = 0; r < 10; ++r) {
        const std::span<const float> q(&queries[r * dim], dim);
        for (std::size_t k : {1, 5, 26, 27, 30, 40, 50}) {
            SCOPED_TRACE(k);
            const auto got = wrapper.query(q, k);
            expect_same_neighbors(got, base.query(q, k));
            for (std::size_t j = 1; j < got.size(); ++j) {
                if (!std::isnan(got[j].distance)) {
                    EXPECT_FALSE(std::isnan(got[j - 1].distance));
                }
            }
        }
    }
}

// A span shorter than what an operation reads is refused before anything changes, on every
// public operation that takes one; the count is never taken from the span, so the check is
// against the rows or codes the call asks for.
TEST(Limits, ShortSpansAreRefusedBeforeAnythingChanges) {
    const auto data = random_floats(kRows * kDim, 40);
    const std::span<const float> short_vec(data.data(), kDim - 1);
    const std::span<const float> rows(data.data(), 3 * kDim);
    const std::size_t huge = std::numeric_limits<std::size_t>::max() / 2;  // n x dim wraps

    auto ivf = trained_ivf(4, PQDistance::ADC);
    ivf->add_batch(data, 10);
    IVFIndex untrained(kDim, 100, 8);
    PQCodebook pq(kDim, 4, 16);
    pq.train(data, kRows, 3, 1u);
    const std::vector<float> centroids = pq.centroids();
    FlatIndex base(kDim);
    RefineIndex wrapper(base, 2);
    wrapper.add_batch(data, 10);
    std::vector<float> table(4 * 16);
    const std::vector<std::uint8_t> code(4, 1), short_code(3, 1);

    const std::vector<std::pair<std::string, std::function<void()>>> calls = {
        {"ivf add", [&] { ivf->add(short_vec); }},
        {"ivf add_batch", [&] { ivf->add_batch(rows, 4); }},
        {"refine add_batch wrapping", [&] { wrapper.add_batch(rows, huge); }},
        {"ivf query", [&] { (void)ivf->query(short_vec, 3); }},
        {"ivf query_batch", [&] { (void)ivf->query_batch(rows, 4, 3); }},
        {"ivf train", [&] { untrained.train(rows, 200, 3, 1u); }},
        {"pq train", [&] { pq.train(rows, 20, 3, 1u); }},
        {"pq encode", [&] { (void)pq.encode(short_vec); }},
        {"pq adc query", [&] { pq.compute_adc_table(short_vec, table); }},
        {"pq adc table", [&] { pq.compute_adc_table(rows, std::span(table).first(63)); }},
        {"pq sdc", [&] { (void)pq.distance_sdc(code, short_code); }},
        {"refine add", [&] { wrapper.add(short_vec); }},
        {"refine add_batch", [&] { wrapper.add_batch(rows, 4); }},
        {"refine query", [&] { (void)wrapper.query(short_vec, 3); }},
        {"flat add", [&] { base.add(short_vec); }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        EXPECT_THROW(call(), std::invalid_argument);
    }
    EXPECT_EQ(ivf->size(), 10u);
    EXPECT_FALSE(untrained.is_trained());
    EXPECT_EQ(pq.centroids(), centroids);
    EXPECT_EQ(wrapper.size(), 10u);
    EXPECT_EQ(base.size(), 10u);
}

}  // namespace
}  // namespace corvane
