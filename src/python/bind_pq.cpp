// Bindings of the product-quantization codebook.
#include <nanobind/stl/optional.h>

#include <stdexcept>

#include "bindings.h"
#include "corvane/quantization/pq_codebook.h"

namespace ombrik {
namespace {

using corvane::PQCodebook;

// Both distance functions call this before they use a code. distance_adc then reads num_subspaces
// entries through a raw pointer, so a shorter array would be read past its end.
void check_code_length(const PQCodebook& pq, const CodeVector& code) {
    if (code.shape(0) != pq.num_subspaces())
        throw std::invalid_argument("code length must equal num_subspaces");
}

void train(PQCodebook& pq, const FloatMatrix& data, std::size_t max_iters,
           std::optional<std::uint32_t> seed) {
    if (data.shape(1) != pq.dim())
        throw std::invalid_argument("training vector dimension does not match codebook dimension");
    // The InputSpan made by as_span lives until this full expression ends, so a realigned copy of
    // the data outlasts the training call.
    pq.train(as_span(data), data.shape(0), max_iters, seed);
}

nb::ndarray<nb::numpy, std::uint8_t> encode(const PQCodebook& pq, const FloatVector& vec) {
    if (vec.shape(0) != pq.dim())
        throw std::invalid_argument("vector dimension does not match codebook dimension");
    // Declared outside the inner scope so that it outlives the lock release: to_numpy creates
    // Python objects and must run after the scope has taken the lock back.
    std::vector<std::uint8_t> code;
    {
        nb::gil_scoped_release release;
        code = pq.encode(as_span(vec));
    }
    return to_numpy(std::move(code), {pq.num_subspaces()});
}

nb::ndarray<nb::numpy, float> compute_adc_table(const PQCodebook& pq, const FloatVector& query) {
    if (query.shape(0) != pq.dim())
        throw std::invalid_argument("query dimension does not match codebook dimension");
    // One float per pair of subspace and centroid: 8 subspaces of 256 centroids give 2048 entries,
    // returned as one flat dimension, the length distance_adc checks for.
    const std::size_t size = pq.num_subspaces() * pq.centroids_per_subspace();
    std::vector<float> table;
    {
        nb::gil_scoped_release release;
        table.assign(size, 0.0f);
        pq.compute_adc_table(as_span(query), table);
    }
    return to_numpy(std::move(table), {size});
}

// The same float sum, in subspace order, as the inverted-file index's ADC scan.
float distance_adc(const PQCodebook& pq, const FloatVector& table, const CodeVector& code) {
    const std::size_t m = pq.num_subspaces(), ksub = pq.centroids_per_subspace();
    if (table.shape(0) != m * ksub)
        throw std::invalid_argument("table must come from compute_adc_table");
    check_code_length(pq, code);
    const float* t = table.data();
    const std::uint8_t* c = code.data();
    // The whole code is checked before anything is summed. With ksub 16, a value of 16 in subspace
    // 0 would pick up the first entry of subspace 1, and in the last subspace it would read past
    // the table.
    for (std::size_t sub = 0; sub < m; ++sub)
        if (c[sub] >= ksub)
            throw std::invalid_argument("code values must be below centroids_per_subspace");
    float s = 0.0f;
    // Each subspace owns a run of ksub entries: with ksub 256, code value 5 in subspace 2 reads
    // t[517].
    for (std::size_t sub = 0; sub < m; ++sub) s += t[sub * ksub + c[sub]];
    return s;
}

float distance_sdc(const PQCodebook& pq, const CodeVector& query_code, const CodeVector& code) {
    check_code_length(pq, query_code);
    check_code_length(pq, code);
    return pq.distance_sdc(as_span(query_code), as_span(code));
}

}  // namespace

// train and distance_sdc return no array, so ReleaseGil covers them whole; encode and
// compute_adc_table build arrays and release the lock only around the core's work.
void bind_pq(nb::module_& m) {
    using namespace nb::literals;
    const char* doc = "Construct a PQ codebook; dim must be divisible by num_subspaces";
    nb::class_<PQCodebook> cls(m, "PQCodebook", doc);
    // The default of 256 centroids uses the full range of a uint8 code, 0 to 255.
    cls.def(nb::init<std::size_t, std::size_t, std::size_t>(), "dim"_a, "num_subspaces"_a,
            "centroids_per_subspace"_a = 256, doc)
        .def("train", &train, "data"_a, "max_iters"_a = 25, "seed"_a = nb::none(),
             "Run per-subspace k-means over (N, dim) float32 vectors and build the SDC table",
             ReleaseGil())
        .def("encode", &encode, "vec"_a, "Encode a (dim,) vector into num_subspaces uint8 codes")
        .def("compute_adc_table", &compute_adc_table, "query"_a,
             "Distances from each query slice to every centroid; reuse across many codes")
        .def("distance_adc", &distance_adc, "table"_a, "code"_a,
             "Approximate squared L2 between the table's query and a code")
        .def("distance_sdc", &distance_sdc, "query_code"_a, "code"_a,
             "Approximate squared L2 between two codes via the precomputed SDC table", ReleaseGil())
        .def("dim", &PQCodebook::dim)
        .def("num_subspaces", &PQCodebook::num_subspaces)
        .def("centroids_per_subspace", &PQCodebook::centroids_per_subspace);
    def_persistence_methods(cls);
}

}  // namespace ombrik
