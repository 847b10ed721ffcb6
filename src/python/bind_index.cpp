// Bindings of the index interface, the five methods shared by every index class, and FlatIndex.
#include <nanobind/stl/string.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <stdexcept>
#include <string>

#include "bindings.h"
#include "corvane/flat/flat_index.h"
#include "corvane/graph/graph_index.h"
#include "corvane/ivf/ivf_index.h"
#include "corvane/refine/refine_index.h"

namespace ombrik {
namespace {

// The largest element count of an int64 vector (its max_size()): the padded arrays must fit.
constexpr std::size_t kMaxResultElements = (std::size_t{1} << 60) - 1;

/// Writes the first `count` entries of a result to ids and dists.
void copy_neighbors(const std::vector<corvane::Neighbor>& result, std::size_t count,
                    std::int64_t* ids, float* dists) {
    for (std::size_t j = 0; j < count; ++j) {
        ids[j] = static_cast<std::int64_t>(result[j].id);
        dists[j] = result[j].distance;
    }
}

void check_query_dim(std::size_t d, const corvane::Index& self) {
    if (d != self.dim())
        throw std::invalid_argument("query dimension does not match index dimension");
}

nb::object numpy() { return nb::module_::import_("numpy"); }

/// The NumPy array of an argument, refused unless it is a scalar or one-dimensional.
nb::object one_dimensional(nb::handle value, const char* name, bool& scalar) {
    nb::object array = numpy().attr("asarray")(value);
    const auto ndim = nb::cast<std::size_t>(array.attr("ndim"));
    if (ndim > 1) throw std::invalid_argument(std::string(name) + " must be one-dimensional");
    scalar = ndim == 0;
    return array;
}

char dtype_kind(const nb::object& array) {
    return nb::cast<std::string>(array.attr("dtype").attr("kind")).at(0);
}

[[noreturn]] void wrong_dtype(const char* name, const char* wanted, const nb::object& array) {
    const auto dtype = nb::cast<std::string>(array.attr("dtype").attr("name"));
    throw nb::type_error((std::string(name) + " must be " + wanted + ", not " + dtype).c_str());
}

/// The truth of a Python object (a NumPy bool among them).
bool truthy(nb::handle value) {
    const int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0) throw nb::python_error();
    return truth == 1;
}

/// The integers of `value` (already `array`, its NumPy form) as a one-dimensional int64 array.
/// NumPy reads a list that mixes ids of 2^63 or more with smaller ones as float64 (or object),
/// so a list is read item by item when every item is a Python integer. Ids of 2^63 or more,
/// which no index can hold, are refused or, with `drop_too_large`, left out; ids below -2^63 are
/// refused as negative. Throws TypeError for items that are not integers, naming `wanted`.
nb::object int64_ids(nb::handle value, nb::object array, const char* name, const char* wanted,
                     bool drop_too_large) {
    using namespace nb::literals;
    char kind = dtype_kind(array);
    const bool empty = nb::cast<std::size_t>(array.attr("size")) == 0;
    if ((kind == 'f' || kind == 'O') && !empty && !nb::isinstance(value, numpy().attr("ndarray"))) {
        nb::object items = numpy().attr("asarray")(value, "dtype"_a = "object").attr("ravel")();
        bool integers = true;
        for (nb::handle item : items)
            integers = integers && PyLong_Check(item.ptr()) && !PyBool_Check(item.ptr());
        if (integers) {
            array = items;
            kind = 'i';
        }
    }
    if (kind != 'i' && kind != 'u' && !empty) wrong_dtype(name, wanted, array);
    array = array.attr("ravel")();
    if (kind != 'u' && dtype_kind(array) != 'O') {
        return numpy().attr("ascontiguousarray")(array, "dtype"_a = "int64");
    }
    // Comparisons of an object array give objects: made booleans before they select.
    const nb::object too_large = numpy().attr("asarray")(
        array.attr("__gt__")(std::numeric_limits<std::int64_t>::max()), "dtype"_a = "bool");
    if (truthy(too_large.attr("any")())) {
        if (!drop_too_large)
            throw std::invalid_argument(std::string(name) +
                                        " must be below 2^63: larger ids are out of range");
        array = array.attr("__getitem__")(too_large.attr("__invert__")());
    }
    if (dtype_kind(array) == 'O' &&
        truthy(numpy().attr("any")(array.attr("__lt__")(std::numeric_limits<std::int64_t>::min()))))
        throw std::invalid_argument("ids must be non-negative");
    return numpy().attr("ascontiguousarray")(array, "dtype"_a = "int64");
}

}  // namespace

IdArray::IdArray(nb::handle ids, const char* name, bool drop_too_large) {
    nb::object array = one_dimensional(ids, name, scalar_);
    array_ = int64_ids(ids, array, name, scalar_ ? "an integer" : "integers", drop_too_large);
    const auto view = nb::cast<nb::ndarray<const std::int64_t, nb::ndim<1>, nb::c_contig>>(array_);
    span_ = std::span<const std::int64_t>(view.data(), view.shape(0));
}

FilterArg::FilterArg(nb::handle filter) {
    using namespace nb::literals;
    if (filter.is_none()) return;
    bool scalar = false;
    nb::object array = one_dimensional(filter, "filter", scalar);
    if (scalar) throw nb::type_error("filter must be an array of ids or a boolean mask");
    const char kind = dtype_kind(array);
    if (kind == 'b') {
        array_ = numpy().attr("ascontiguousarray")(array);
        const auto view = nb::cast<nb::ndarray<const bool, nb::ndim<1>, nb::c_contig>>(array_);
        filter_ = corvane::IdFilter::from_mask(std::span<const std::uint8_t>(
            reinterpret_cast<const std::uint8_t*>(view.data()), view.shape(0)));
        return;
    }
    // Ids of 2^63 or more are not held by any index: ignored, as ids not held are.
    array_ = int64_ids(filter, array, "filter", "an integer array of ids or a boolean mask", true);
    const auto view = nb::cast<nb::ndarray<const std::int64_t, nb::ndim<1>, nb::c_contig>>(array_);
    filter_ = corvane::IdFilter(std::span<const std::int64_t>(view.data(), view.shape(0)));
}

void index_add(corvane::Index& self, const FloatMatrix& data) {
    if (data.shape(1) != self.dim())
        throw std::invalid_argument("vector dimension does not match index dimension");
    self.add_batch(as_span(data), data.shape(0));
}

SearchResult index_query(const corvane::Index& self, const FloatVector& query, std::size_t k,
                         nb::handle filter) {
    check_query_dim(query.shape(0), self);
    const FilterArg allowed(filter);
    std::vector<std::int64_t> ids;
    std::vector<float> dists;
    {
        nb::gil_scoped_release release;
        const auto result = allowed.get() != nullptr ? self.query(as_span(query), k, *allowed.get())
                                                     : self.query(as_span(query), k);
        ids.resize(result.size());
        dists.resize(result.size());
        copy_neighbors(result, result.size(), ids.data(), dists.data());
    }
    const std::size_t m = ids.size();
    return {to_numpy(std::move(ids), {m}), to_numpy(std::move(dists), {m})};
}

SearchResult index_batch_query(const corvane::Index& self, const FloatMatrix& query, std::size_t k,
                               nb::handle filter) {
    check_query_dim(query.shape(1), self);
    const FilterArg allowed(filter);
    const std::size_t rows = query.shape(0);
    std::vector<std::int64_t> ids;
    std::vector<float> dists;
    {
        nb::gil_scoped_release release;
        const auto results = allowed.get() != nullptr
                                 ? self.query_batch(as_span(query), rows, k, *allowed.get())
                                 : self.query_batch(as_span(query), rows, k);

        // Checked by division so that a product beyond 64 bits counts as too large instead of
        // wrapping around to a small, wrongly shaped array. A k beyond the limit is refused even
        // with no rows: NumPy cannot describe a (0, k) array that wide (its byte strides
        // overflow).
        if (k > kMaxResultElements || (k != 0 && rows > kMaxResultElements / k))
            throw std::length_error("cannot create std::vector larger than max_size()");
        const std::size_t total = rows * k;
        ids.assign(total, -1);
        dists.assign(total, std::numeric_limits<float>::infinity());
        for (std::size_t i = 0; i < rows; ++i)
            copy_neighbors(results[i], std::min(results[i].size(), k), ids.data() + i * k,
                           dists.data() + i * k);
    }
    return {to_numpy(std::move(ids), {rows, k}), to_numpy(std::move(dists), {rows, k})};
}

std::size_t index_size(const corvane::Index& self) { return self.size(); }
std::size_t index_dim(const corvane::Index& self) { return self.dim(); }

void index_add_with_ids(corvane::Index& self, const FloatMatrix& data, nb::handle ids) {
    if (data.shape(1) != self.dim())
        throw std::invalid_argument("vector dimension does not match index dimension");
    const IdArray keys(ids, "ids");
    if (keys.size() != data.shape(0))
        throw std::invalid_argument("ids must hold one id per row of data");
    nb::gil_scoped_release release;
    self.add_with_ids(as_span(data), data.shape(0), keys);
}

std::size_t index_remove_ids(corvane::Index& self, nb::handle ids) {
    // Ids of 2^63 or more are absent from every index, and count 0 as absent ids do.
    const IdArray keys(ids, "ids", true);
    nb::gil_scoped_release release;
    return self.remove_ids(keys);
}

nb::ndarray<nb::numpy, float> index_reconstruct(const corvane::Index& self, nb::handle ids) {
    const IdArray keys(ids, "ids");
    std::vector<float> vectors;
    {
        nb::gil_scoped_release release;
        vectors = self.reconstruct(keys);
    }
    const std::size_t d = self.dim();
    if (keys.scalar()) return to_numpy(std::move(vectors), {d});
    return to_numpy(std::move(vectors), {keys.size(), d});
}

bool index_contains(const corvane::Index& self, nb::handle id) {
    const IdArray key(id, "id", true);
    if (!key.scalar()) throw std::invalid_argument("id must be a single integer");
    if (key.size() == 0) return false;  // 2^63 or more: no index holds it
    const std::int64_t value = std::span<const std::int64_t>(key)[0];
    nb::gil_scoped_release release;
    return self.contains(value);
}

corvane::Metric metric_arg(nb::handle value) {
    constexpr const char* choices = "'l2', 'ip' or 'cosine' (or an ombrik.Metric)";
    if (nb::isinstance<nb::str>(value)) {
        std::string name = nb::cast<std::string>(value);
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (const auto metric = corvane::metric_from_name(lower)) return *metric;
        throw nb::value_error(("unknown metric '" + name + "': choose " + choices).c_str());
    }
    corvane::Metric metric;
    if (nb::try_cast(value, metric, false)) return metric;
    const std::string type = nb::cast<std::string>(nb::type_name(value.type()));
    throw nb::type_error(("metric must be " + std::string(choices) + ", not " + type).c_str());
}

namespace {

std::string repr_of(const corvane::Index& self) {
    const std::string metric = std::string("'") + corvane::metric_name(self.metric()) + "'";
    const std::string size = ", size=" + std::to_string(self.size()) + ")";
    if (const auto* ivf = dynamic_cast<const corvane::IVFIndex*>(&self)) {
        std::string pq = "None";
        if (const corvane::PQCodebook* codebook = ivf->codebook())
            pq = "'" + std::to_string(codebook->num_subspaces()) + "x" +
                 std::to_string(codebook->centroids_per_subspace()) +
                 (ivf->fast_scan() ? " fast_scan'" : "'");
        return "IVFIndex(dim=" + std::to_string(ivf->dim()) +
               ", nlist=" + std::to_string(ivf->nlist()) +
               ", nprobe=" + std::to_string(ivf->nprobe()) + ", metric=" + metric + ", pq=" + pq +
               ", trained=" + (ivf->is_trained() ? "True" : "False") + size;
    }
    if (const auto* graph = dynamic_cast<const corvane::GraphIndex*>(&self)) {
        return "GraphIndex(dim=" + std::to_string(graph->dim()) +
               ", degree=" + std::to_string(graph->degree()) +
               ", build_width=" + std::to_string(graph->build_width()) +
               ", search_width=" + std::to_string(graph->search_width()) + ", metric=" + metric +
               size;
    }
    if (const auto* refine = dynamic_cast<const corvane::RefineIndex*>(&self)) {
        const std::string base = repr_of(refine->base());
        return "RefineIndex(base=" + base + ", k_factor=" + std::to_string(refine->k_factor()) +
               ", metric=" + metric + size;
    }
    const char* name = dynamic_cast<const corvane::FlatIndex*>(&self) ? "FlatIndex" : "Index";
    return std::string(name) + "(dim=" + std::to_string(self.dim()) + ", metric=" + metric + size;
}

}  // namespace

std::string index_repr(const corvane::Index& self) {
    nb::gil_scoped_release release;  // size() and the settings wait for the index's lock
    return repr_of(self);
}

void bind_index(nb::module_& m) {
    using namespace nb::literals;
    // No constructor: the common base that makes every index object an Index, so parameters and
    // results typed as an index accept any of them.
    nb::class_<corvane::Index>(m, "Index");

    nb::enum_<corvane::Metric>(m, "Metric",
                               "What an index ranks by; every metric reports a distance where "
                               "smaller is nearer")
        .value("L2", corvane::Metric::L2, "squared Euclidean distance")
        .value("INNER_PRODUCT", corvane::Metric::InnerProduct,
               "the negated inner product -q.x: the largest inner product first")
        .value("COSINE", corvane::Metric::Cosine,
               "cosine distance 1 - cosine similarity, 1 where either vector is zero");

    const char* doc = "Construct FlatIndex with vector dimension";
    nb::class_<corvane::FlatIndex, corvane::Index> flat(m, "FlatIndex", doc);
    // Python always reserves room for 1024 vectors; make_index lets a caller choose otherwise.
    flat.def(
        "__init__",
        [](corvane::FlatIndex* self, std::size_t dim, nb::handle metric) {
            new (self) corvane::FlatIndex(dim, 1024, metric_arg(metric));
        },
        "dim"_a, nb::kw_only(), "metric"_a = "l2", doc);
    def_index_methods(flat);
}

}  // namespace ombrik
