// Shared array conventions of the ombrik module and the registration functions of its parts.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/filesystem.h>
#include <nanobind/stl/pair.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <span>
#include <utility>
#include <vector>

#include "corvane/flat_index.h"
#include "corvane/index.h"
#include "corvane/ivf_index.h"
#include "corvane/pq_codebook.h"
#include "corvane/refine_index.h"

namespace ombrik {

namespace nb = nanobind;

// Array arguments: C-contiguous, on the CPU. Other arrays (float64, strided, lists) are converted
// to a temporary copy by nanobind; conforming arrays, read-only ones included, are used in place.
using FloatMatrix = nb::ndarray<const float, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using FloatVector = nb::ndarray<const float, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using CodeVector = nb::ndarray<const std::uint8_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

/// All elements of an array argument, in row-major order, as a span the core reads. An array
/// whose data is not aligned for T (one made from a buffer at an odd offset, as a message
/// unpacked from the network may be) is copied to aligned memory first, which lives as long as
/// this object: the core reads the elements as T.
template <class T>
class InputSpan {
public:
    template <class... Ts>
    explicit InputSpan(const nb::ndarray<const T, Ts...>& a) : span_(a.data(), a.size()) {
        if (reinterpret_cast<std::uintptr_t>(a.data()) % alignof(T) != 0) {
            copy_.resize(a.size());
            std::memcpy(copy_.data(), a.data(), a.size() * sizeof(T));
            span_ = copy_;
        }
    }
    operator std::span<const T>() const { return span_; }
    const T* data() const { return span_.data(); }

private:
    std::vector<T> copy_;
    std::span<const T> span_;
};

template <class T, class... Ts>
InputSpan<T> as_span(const nb::ndarray<const T, Ts...>& a) {
    return InputSpan<T>(a);
}

/// Hands a vector to NumPy without copying: the array owns the vector through a capsule.
template <class T>
nb::ndarray<nb::numpy, T> to_numpy(std::vector<T>&& values,
                                   std::initializer_list<std::size_t> shape) {
    auto* owned = new std::vector<T>(std::move(values));
    if (owned->empty()) owned->reserve(1);  // a valid data pointer even for zero elements
    nb::capsule owner(owned, [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
    return nb::ndarray<nb::numpy, T>(owned->data(), shape, owner);
}

/// Releases the interpreter lock for the whole bound function, for functions that return no
/// array: arguments are converted before and the result after, with the lock held. Every call
/// that reaches an index's or codebook's lock releases it, so that a call waiting there (behind
/// a long training, say) never stops the other Python threads.
using ReleaseGil = nb::call_guard<nb::gil_scoped_release>;

/// Search results as the tuple (ids, distances): int64 ids and float32 squared distances.
using SearchResult = std::pair<nb::ndarray<nb::numpy, std::int64_t>, nb::ndarray<nb::numpy, float>>;

// The five methods every index class carries. `self` is any index: each call reaches the concrete
// object through the virtual operations of corvane::Index. Shapes are checked against dim() first.
// query and batch_query run the core with the interpreter lock released and take it back to
// build their arrays.
void index_add(corvane::Index& self, const FloatMatrix& data);
SearchResult index_query(const corvane::Index& self, const FloatVector& query, std::size_t k);
SearchResult index_batch_query(const corvane::Index& self, const FloatMatrix& query, std::size_t k);
std::size_t index_size(const corvane::Index& self);
std::size_t index_dim(const corvane::Index& self);

// Saving and loading, shared by every index class and the codebook (bind_persistence.cpp).
void save_object(const corvane::Index& self, const std::filesystem::path& path);
void save_object(const corvane::PQCodebook& self, const std::filesystem::path& path);
nb::bytes object_to_bytes(const corvane::Index& self);
nb::bytes object_to_bytes(const corvane::PQCodebook& self);

/// Fills self, memory for a T not yet constructed, with the object that a state from
/// __getstate__ describes; the loader validates it first. Bases of a RefineIndex become Python
/// objects kept alive by self.
void restore_object(nb::pointer_and_handle<corvane::FlatIndex> self, const nb::tuple& state);
void restore_object(nb::pointer_and_handle<corvane::IVFIndex> self, const nb::tuple& state);
void restore_object(nb::pointer_and_handle<corvane::RefineIndex> self, const nb::tuple& state);
void restore_object(nb::pointer_and_handle<corvane::PQCodebook> self, const nb::tuple& state);

/// Registers save, to_bytes and pickling (through the same writer and reader) on a class.
template <class T, class... Base>
void def_persistence_methods(nb::class_<T, Base...>& cls) {
    using namespace nb::literals;
    cls.def(
        "save", [](const T& self, const std::filesystem::path& path) { save_object(self, path); },
        "path"_a, ReleaseGil(),
        "Save to a file, atomically: a failed save leaves an existing file as it was. "
        "ombrik.load(path) reads it back");
    cls.def(
        "to_bytes", [](const T& self) { return object_to_bytes(self); },
        "The saved form as bytes; ombrik.from_bytes(data) reads it back");
    cls.def("__getstate__", [](const T& self) { return nb::make_tuple(object_to_bytes(self)); });
    cls.def("__setstate__", [](nb::pointer_and_handle<T> self, const nb::tuple& state) {
        restore_object(self, state);
    });
}

inline constexpr const char* kIndexAddDoc = "Add matrix of vectors to index";

/// Registers add, query, batch_query, size and dim, in that order, on an index class.
template <class T>
void def_index_methods(nb::class_<T, corvane::Index>& cls, const char* add_doc = kIndexAddDoc) {
    using namespace nb::literals;
    cls.def("add", &index_add, "data"_a, add_doc, ReleaseGil());
    cls.def("query", &index_query, "query"_a, "k"_a,
            "Query k-NN for a (dim,) vector; returns 1D (indices, distances)");
    cls.def("batch_query", &index_batch_query, "query"_a, "k"_a,
            "Query k-NN for each row; returns (indices, distances) arrays of shape "
            "(num_queries, k), padded with -1 / inf");
    cls.def("size", &index_size, "Get number of indexed vectors", ReleaseGil());
    cls.def("dim", &index_dim, "Get vector dimension");
    def_persistence_methods(cls);
}

// Registration, in the order the module presents its attributes.
void bind_functions(nb::module_& m);  // l2_distance, cosine_distance, set_num_threads, num_threads
void bind_index(nb::module_& m);      // Index, FlatIndex
void bind_ivf(nb::module_& m);        // PQDistance, IVFIndex
void bind_refine(nb::module_& m);     // RefineIndex, IndexType, IndexOptions
void bind_pq(nb::module_& m);         // PQCodebook
void bind_factory(nb::module_& m);    // make_index
void bind_persistence(nb::module_& m);  // load, from_bytes

}  // namespace ombrik
