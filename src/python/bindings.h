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
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "corvane/common/ids.h"
#include "corvane/common/index.h"
#include "corvane/flat/flat_index.h"
#include "corvane/graph/graph_index.h"
#include "corvane/ivf/ivf_index.h"
#include "corvane/quantization/pq_codebook.h"
#include "corvane/refine/refine_index.h"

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

/// An id argument as int64: any array-like of integers (NumPy integer arrays of any width,
/// lists, a single integer), converted through numpy.asarray. Other element types are refused
/// with TypeError, more than one dimension with ValueError; an empty list is no ids. Ids of 2^63
/// or more are refused with ValueError or, with drop_too_large, left out (a single one leaves
/// no ids).
class IdArray {
public:
    IdArray(nb::handle ids, const char* name, bool drop_too_large = false);
    operator std::span<const std::int64_t>() const { return span_; }
    std::size_t size() const { return span_.size(); }
    /// Whether the argument was a single id rather than an array.
    bool scalar() const { return scalar_; }

private:
    nb::object array_;  ///< the int64 array the span reads
    std::span<const std::int64_t> span_;
    bool scalar_ = false;
};

/// The filter argument of a search: None (no filter), an array-like of allowed ids, or a
/// boolean array with one entry per position id.
class FilterArg {
public:
    explicit FilterArg(nb::handle filter);
    /// The core's filter, or null for None.
    const corvane::IdFilter* get() const { return filter_ ? &*filter_ : nullptr; }

private:
    nb::object array_;  ///< the array the filter views
    std::optional<corvane::IdFilter> filter_;
};

/// A metric argument: an ombrik.Metric member or one of the names "l2", "ip", "cosine" (in any
/// case). Other text is refused with ValueError, other types (plain integers included) with
/// TypeError, both naming the choices.
corvane::Metric metric_arg(nb::handle value);

/// What repr() shows of an index: its class, shape, settings, metric and size.
std::string index_repr(const corvane::Index& self);

/// Search results as the tuple (ids, distances): int64 ids and float32 distances under the
/// index's metric.
using SearchResult = std::pair<nb::ndarray<nb::numpy, std::int64_t>, nb::ndarray<nb::numpy, float>>;

// The methods every index class carries. `self` is any index: each call reaches the concrete
// object through the virtual operations of corvane::Index. Shapes are checked against dim() first.
// The core runs with the interpreter lock released; arguments are converted before and arrays
// built after, with the lock held.
void index_add(corvane::Index& self, const FloatMatrix& data);
SearchResult index_query(const corvane::Index& self, const FloatVector& query, std::size_t k,
                         nb::handle filter);
SearchResult index_batch_query(const corvane::Index& self, const FloatMatrix& query, std::size_t k,
                               nb::handle filter);
std::size_t index_size(const corvane::Index& self);
std::size_t index_dim(const corvane::Index& self);
void index_add_with_ids(corvane::Index& self, const FloatMatrix& data, nb::handle ids);
std::size_t index_remove_ids(corvane::Index& self, nb::handle ids);
nb::ndarray<nb::numpy, float> index_reconstruct(const corvane::Index& self, nb::handle ids);
bool index_contains(const corvane::Index& self, nb::handle id);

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
void restore_object(nb::pointer_and_handle<corvane::GraphIndex> self, const nb::tuple& state);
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

/// Registers add, query, batch_query, size and dim, in that order, on an index class, then the
/// methods of ids, removal and look-up, and saving.
template <class T>
void def_index_methods(nb::class_<T, corvane::Index>& cls, const char* add_doc = kIndexAddDoc) {
    using namespace nb::literals;
    cls.def("add", &index_add, "data"_a, add_doc, ReleaseGil());
    cls.def("query", &index_query, "query"_a, "k"_a, "filter"_a = nb::none(),
            "Query k-NN for a (dim,) vector; returns 1D (indices, distances)");
    cls.def("batch_query", &index_batch_query, "query"_a, "k"_a, "filter"_a = nb::none(),
            "Query k-NN for each row; returns (indices, distances) arrays of shape "
            "(num_queries, k), padded with -1 / inf");
    cls.def("size", &index_size, "Get number of indexed vectors", ReleaseGil());
    cls.def("dim", &index_dim, "Get vector dimension");
    cls.def("add_with_ids", &index_add_with_ids, "data"_a, "ids"_a,
            "Add matrix of vectors under the given int64 ids (non-negative, unique in the "
            "index); results then report these ids. An index uses either add or add_with_ids");
    cls.def("remove_ids", &index_remove_ids, "ids"_a,
            "Remove the vectors with these ids; returns how many were removed (absent ids count "
            "0)");
    cls.def("reconstruct", &index_reconstruct, "ids"_a,
            "The stored vectors of these ids, shape (len(ids), dim); (dim,) for a single id. "
            "With PQ, the decoded approximation");
    cls.def("contains", &index_contains, "id"_a, "Whether a vector with this id is stored");
    cls.def("__contains__", &index_contains, "id"_a);
    cls.def_prop_ro(
        "metric", [](const T& self) { return self.metric(); },
        "What the index ranks by (ombrik.Metric), fixed at construction: distances are squared "
        "L2, the negated inner product, or 1 - cosine similarity; smaller is nearer under each");
    cls.def("__repr__", &index_repr);
    def_persistence_methods(cls);
}

// Registration, in the order the module presents its attributes.
void bind_functions(nb::module_& m);  // l2_distance, cosine_distance, set_num_threads, num_threads
void bind_index(nb::module_& m);      // Index, Metric, FlatIndex
void bind_ivf(nb::module_& m);        // PQDistance, IVFIndex
void bind_graph(nb::module_& m);      // GraphIndex
void bind_refine(nb::module_& m);     // RefineIndex, IndexType, IndexOptions
void bind_pq(nb::module_& m);         // PQCodebook
void bind_factory(nb::module_& m);    // make_index
void bind_persistence(nb::module_& m);  // load, from_bytes

}  // namespace ombrik
