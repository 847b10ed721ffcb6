// Small helpers shared by the C++ tests of the core.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "corvane/common/index.h"
#include "corvane/common/parallel.h"
#include "corvane/kernels/kernels.h"

namespace corvane::testing {

/// n floats uniform in [lo, hi), reproducible from seed.
inline std::vector<float> random_floats(std::size_t n, std::uint32_t seed, float lo = -1.0f,
                                        float hi = 1.0f) {
    std::mt19937 engine(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<float> v(n);
    for (auto& x : v) x = dist(engine);
    return v;
}

/// n small integers in [-8, 8] as floats: sums of their squares and products are exact.
inline std::vector<float> random_integers(std::size_t n, std::uint32_t seed) {
    std::mt19937 engine(seed);
    std::vector<float> v(n);
    for (auto& x : v) x = static_cast<float>(static_cast<int>(engine() % 17) - 8);
    return v;
}

/// Expects got to hold exactly want: the same ids and distance bits, in the same order.
inline void expect_same_neighbors(const std::vector<Neighbor>& got,
                                  const std::vector<Neighbor>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t j = 0; j < got.size(); ++j) {
        EXPECT_EQ(got[j].id, want[j].id) << "entry " << j;
        EXPECT_EQ(std::bit_cast<std::uint32_t>(got[j].distance),
                  std::bit_cast<std::uint32_t>(want[j].distance))
            << "entry " << j;
    }
}

/// Sets the thread count for one scope and restores the automatic choice afterwards.
class ScopedThreads {
public:
    explicit ScopedThreads(std::size_t n) { set_num_threads(n); }
    ~ScopedThreads() { set_num_threads(0); }
    ScopedThreads(const ScopedThreads&) = delete;
    ScopedThreads& operator=(const ScopedThreads&) = delete;
};

/// The forms of the panel filters (the batch product's skip tests) this processor runs.
inline std::vector<detail::PanelForm> panel_forms() {
    std::vector<detail::PanelForm> forms;
    for (const auto form : {detail::PanelForm::Avx2, detail::PanelForm::Avx512})
        if (detail::panel_form_supported(form)) forms.push_back(form);
    return forms;
}

inline const char* form_name(detail::PanelForm form) {
    return form == detail::PanelForm::Avx2 ? "AVX2" : "AVX-512";
}

/// Makes the panel filters use one form while it lives.
class ScopedPanelForm {
public:
    explicit ScopedPanelForm(detail::PanelForm form) : before_(detail::panel_form()) {
        detail::set_panel_form(form);
    }
    ~ScopedPanelForm() { detail::set_panel_form(before_); }
    ScopedPanelForm(const ScopedPanelForm&) = delete;
    ScopedPanelForm& operator=(const ScopedPanelForm&) = delete;

private:
    detail::PanelForm before_;
};

}  // namespace corvane::testing
