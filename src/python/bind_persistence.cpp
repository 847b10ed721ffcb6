// Bindings of saving and loading: save, to_bytes and pickling on every class; load and
// from_bytes in the module.
#include <nanobind/stl/string.h>
#include <nanobind/stl/unique_ptr.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <type_traits>

#include "bindings.h"
#include "corvane/io/persistence.h"

namespace ombrik {
namespace {

/// Python objects for what a file held. Each RefineIndex keeps its base's object alive, as
/// one constructed in Python does.
nb::object to_python(corvane::LoadedObject&& loaded) {
    if (loaded.codebook) return nb::cast(std::move(loaded.codebook));
    nb::object previous;
    for (auto& index : loaded.indexes) {
        nb::object current = nb::cast(std::move(index));
        if (previous.is_valid()) nb::keep_alive_obj(current, previous);
        previous = std::move(current);
    }
    return previous;
}

/// The bytes of any object with a C-contiguous buffer of single-byte items.
class ByteView {
public:
    explicit ByteView(nb::handle data) {
        if (PyObject_GetBuffer(data.ptr(), &view_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
            PyErr_Clear();
            throw nb::type_error(
                "from_bytes needs bytes, a bytearray, a contiguous memoryview or a uint8 array");
        }
        const char* format = view_.format;
        if (view_.itemsize != 1 ||
            (format != nullptr && std::strcmp(format, "B") != 0 && std::strcmp(format, "b") != 0 &&
             std::strcmp(format, "c") != 0)) {
            PyBuffer_Release(&view_);
            throw nb::type_error("from_bytes needs bytes or an array of single bytes (uint8)");
        }
    }
    ~ByteView() { PyBuffer_Release(&view_); }
    ByteView(const ByteView&) = delete;
    ByteView& operator=(const ByteView&) = delete;

    std::span<const std::byte> bytes() const {
        return {static_cast<const std::byte*>(view_.buf), static_cast<std::size_t>(view_.len)};
    }

private:
    Py_buffer view_{};
};

template <class T>
nb::bytes to_bytes(const T& self) {
    // The bytes object is made with the interpreter lock held and filled without it. An add from
    // another thread between the two steps changes the size: then the object is measured again.
    for (;;) {
        std::size_t size;
        {
            nb::gil_scoped_release release;
            size = corvane::saved_size(self);
        }
        PyObject* raw = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
        if (raw == nullptr) throw nb::python_error();
        nb::bytes result = nb::steal<nb::bytes>(raw);
        const std::span<std::byte> out(reinterpret_cast<std::byte*>(PyBytes_AS_STRING(raw)), size);
        bool written;
        {
            nb::gil_scoped_release release;
            written = corvane::save(self, out);
        }
        if (written) return result;
    }
}

corvane::LoadedObject load_view(const ByteView& view) {
    nb::gil_scoped_release release;
    return corvane::load(view.bytes());
}

template <class T>
void restore(nb::pointer_and_handle<T> self, const nb::tuple& state) {
    if (state.size() != 1) throw nb::value_error("the pickled state must be one bytes object");
    corvane::LoadedObject loaded = load_view(ByteView(state[0]));
    if (!corvane::emplace_loaded(loaded, self.p))
        throw nb::type_error("the pickled state holds an object of another class");
    if constexpr (std::is_same_v<T, corvane::RefineIndex>) {
        // The bases become Python objects of their own, kept alive by the new wrapper.
        nb::keep_alive_obj(self.h, to_python(std::move(loaded)));
    }
}

}  // namespace

void save_object(const corvane::Index& self, const std::filesystem::path& path) {
    corvane::save_file(self, path.string());
}
void save_object(const corvane::PQCodebook& self, const std::filesystem::path& path) {
    corvane::save_file(self, path.string());
}
nb::bytes object_to_bytes(const corvane::Index& self) { return to_bytes(self); }
nb::bytes object_to_bytes(const corvane::PQCodebook& self) { return to_bytes(self); }
void restore_object(nb::pointer_and_handle<corvane::FlatIndex> self, const nb::tuple& state) {
    restore(self, state);
}
void restore_object(nb::pointer_and_handle<corvane::IVFIndex> self, const nb::tuple& state) {
    restore(self, state);
}
void restore_object(nb::pointer_and_handle<corvane::RefineIndex> self, const nb::tuple& state) {
    restore(self, state);
}
void restore_object(nb::pointer_and_handle<corvane::GraphIndex> self, const nb::tuple& state) {
    restore(self, state);
}
void restore_object(nb::pointer_and_handle<corvane::PQCodebook> self, const nb::tuple& state) {
    restore(self, state);
}

void bind_persistence(nb::module_& m) {
    using namespace nb::literals;
    // An operating-system failure on a file becomes the matching OSError (FileNotFoundError,
    // PermissionError, ...) naming the path.
    nb::register_exception_translator([](const std::exception_ptr& p, void*) {
        try {
            std::rethrow_exception(p);
        } catch (const corvane::FileError& e) {
            if (e.reason().empty()) {
                errno = e.code().value();
                PyErr_SetFromErrnoWithFilename(PyExc_OSError, e.path().c_str());
                return;
            }
            // OSError(errno, text, filename) makes the subclass the number names.
            nb::object error = nb::handle(PyExc_OSError)(e.code().value(), e.reason(), e.path());
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
        }
    });

    // Reading and checking a file runs without the interpreter lock: a file may be a pipe that
    // another thread of this process feeds.
    m.def(
        "load",
        [](const std::filesystem::path& path, bool mmap, bool verify_checksums) {
            corvane::LoadedObject loaded;
            {
                nb::gil_scoped_release release;
                loaded = corvane::load_file(path.string(), {mmap, verify_checksums});
            }
            return to_python(std::move(loaded));
        },
        "path"_a, nb::kw_only(), "mmap"_a = false, "verify_checksums"_a = false,
        "Load an index or codebook written by save(); returns an object of the saved class.\n\n"
        "With mmap=True the file is mapped read-only instead of read: the object answers from "
        "the file's pages, shared with every process that maps the file, and any call that would "
        "change it raises ValueError (load without mmap for a writable copy). "
        "verify_checksums=True also checks the checksums of the vectors and codes, reading them "
        "whole at open.");
    m.def(
        "from_bytes", [](nb::handle data) { return to_python(load_view(ByteView(data))); },
        "data"_a,
        "Load an index or codebook from what to_bytes() returned: bytes, bytearray, memoryview "
        "or a uint8 NumPy array; returns an object of the saved class");
}

}  // namespace ombrik
