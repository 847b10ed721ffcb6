// Bindings of the re-ranking wrapper and the index factory.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/unique_ptr.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "bindings.h"
#include "corvane/factory.h"
#include "corvane/refine/refine_index.h"

namespace ombrik {

void bind_refine(nb::module_& m) {
    using namespace nb::literals;
    using corvane::RefineIndex;

    const char* k_factor_doc = "Candidates fetched from base per result (k * k_factor)";
    const char* doc =
        "Re-rank an empty, trained approximate index with exact distances. Add vectors through "
        "this wrapper.";
    auto cls = nb::class_<RefineIndex, corvane::Index>(m, "RefineIndex", doc);
    // The wrapper refers to its base's core object, so the base's Python object is kept alive
    // as long as the wrapper's.
    cls.def(
           "__init__",
           [](RefineIndex* self, corvane::Index& base, std::size_t k_factor, nb::handle metric) {
               // The candidates are re-ranked under the metric the base found them by.
               if (!metric.is_none() && metric_arg(metric) != base.metric())
                   throw std::invalid_argument(
                       std::string("a RefineIndex ranks by its base's metric ('") +
                       corvane::metric_name(base.metric()) + "'), not '" +
                       corvane::metric_name(metric_arg(metric)) + "'");
               nb::gil_scoped_release release;
               new (self) RefineIndex(base, k_factor);
           },
           "base"_a, "k_factor"_a = 10, nb::kw_only(), "metric"_a.none() = nb::none(),
           nb::keep_alive<1, 2>(), doc)
        .def_prop_rw(
            "k_factor", [](const RefineIndex& self) { return self.k_factor(); },
            [](RefineIndex& self, std::size_t k_factor) { self.set_k_factor(k_factor); },
            nb::for_getter(k_factor_doc), nb::for_setter(k_factor_doc), ReleaseGil());
    def_index_methods(cls, "Add matrix of vectors to base and raw storage");

    nb::enum_<corvane::IndexType>(m, "IndexType")
        .value("Flat", corvane::IndexType::Flat)
        .value("IVF", corvane::IndexType::IVF)
        .value("Graph", corvane::IndexType::Graph);

    nb::class_<corvane::IndexOptions>(m, "IndexOptions")
        .def(nb::init<>())
        .def_rw("capacity", &corvane::IndexOptions::capacity)
        .def_rw("nlist", &corvane::IndexOptions::nlist)
        .def_rw("nprobe", &corvane::IndexOptions::nprobe)
        .def_rw("pq_subspaces", &corvane::IndexOptions::pq_subspaces)
        .def_rw("pq_centroids", &corvane::IndexOptions::pq_centroids)
        .def_rw("pq_fast_scan", &corvane::IndexOptions::pq_fast_scan)
        .def_rw("degree", &corvane::IndexOptions::degree)
        .def_rw("build_width", &corvane::IndexOptions::build_width)
        .def_rw("search_width", &corvane::IndexOptions::search_width)
        .def_prop_rw(
            "metric", [](const corvane::IndexOptions& self) { return self.metric; },
            [](corvane::IndexOptions& self, nb::handle metric) {
                self.metric = metric_arg(metric);
            },
            "What the index ranks by: an ombrik.Metric or 'l2', 'ip', 'cosine'");
}

void bind_factory(nb::module_& m) {
    using namespace nb::literals;
    // The result is converted by its run-time class, so callers get a FlatIndex, an IVFIndex or
    // a GraphIndex with every member of that class. The type takes IndexType members only, not
    // integers. Without options every call starts from fresh defaults: a default object shared
    // between calls would be reachable through the function's signature, and writable.
    m.def(
        "make_index",
        [](corvane::IndexType type, std::size_t dim, std::optional<corvane::IndexOptions> opts) {
            return corvane::make_index(type, dim, opts.value_or(corvane::IndexOptions()));
        },
        "type"_a.noconvert(), "dim"_a, "opts"_a = nb::none(),
        "Construct an index of the given type. Returns a base Index handle; for IVF-specific "
        "methods like train(), construct IVFIndex directly instead.",
        ReleaseGil());
}

}  // namespace ombrik
