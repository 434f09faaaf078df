#include "module/array_arg.hpp"

#include <cstring>

#include "module/numpy_abi.hpp"

namespace nb = nanobind;

namespace orvenna {

namespace {

// numpy.ndarray, once an array has been seen while NumPy was imported. Set
// once and kept: NumPy's array type is static and never unloaded, and the
// module runs in the main interpreter only.
PyTypeObject* numpy_array_type = nullptr;

// Whether `type` is numpy.ndarray, found without importing anything: only a
// type of that name is compared with the one NumPy's module holds, and only
// when NumPy is in sys.modules already.
bool learn_numpy_array_type(PyTypeObject* type) noexcept {
    if (std::strcmp(type->tp_name, "numpy.ndarray") != 0) return false;
    PyObject* name = PyUnicode_FromString("numpy");
    PyObject* numpy = name ? PyImport_GetModule(name) : nullptr;
    Py_XDECREF(name);
    if (!numpy) {
        PyErr_Clear();
        return false;
    }
    PyObject* found = PyObject_GetAttrString(numpy, "ndarray");
    Py_DECREF(numpy);
    if (!found) {
        PyErr_Clear();
        return false;
    }
    if (found != reinterpret_cast<PyObject*>(type)) {
        Py_DECREF(found);
        return false;
    }
    numpy_array_type = type;  // keeps the reference
    return true;
}

bool is_exact_numpy_array(PyObject* o) noexcept {
    PyTypeObject* type = Py_TYPE(o);
    if (type == numpy_array_type) return true;
    return numpy_array_type == nullptr && learn_numpy_array_type(type);
}

bool is_aligned_for_doubles(const void* p) {
    return reinterpret_cast<std::uintptr_t>(p) % alignof(double) == 0;
}

// Whether nanobind would have tried to convert `src` with the array's astype
// method: a NumPy array (or subclass) of one dimension, in CPU memory, whose
// elements are not complex, as nanobind's own DLPack view of it shows.
bool is_numpy_conversion_candidate(nb::handle src) {
    nb::detail::make_caster<nb::ndarray<nb::ro>> any_array;
    if (!any_array.from_python(src, 0, nullptr)) return false;
    const nb::ndarray<nb::ro>& a = any_array.value;
    const auto code = static_cast<nb::dlpack::dtype_code>(a.dtype().code);
    if (a.ndim() != 1 || a.device_type() != nb::device::cpu::value || a.dtype().lanes != 1 ||
        code == nb::dlpack::dtype_code::Complex || code == nb::dlpack::dtype_code::Bcomplex) {
        return false;
    }
    nb::object module_name = nb::getattr(src.type(), "__module__", nb::none());
    return nb::isinstance<nb::str>(module_name) &&
           std::strncmp(nb::borrow<nb::str>(module_name).c_str(), "numpy", 5) == 0;
}

// nanobind drops the reason when a conversion fails. Repeats the conversion
// it attempted and raises its MemoryError, if that was the reason; any other
// failure stays a refusal.
void raise_if_conversion_runs_out_of_memory(nb::handle src) {
    if (!is_numpy_conversion_candidate(src)) return;
    PyObject* copy = PyObject_CallMethod(src.ptr(), "astype", "ss", "float64", "C");
    if (copy) {
        Py_DECREF(copy);
        return;
    }
    if (PyErr_ExceptionMatches(PyExc_MemoryError)) throw nb::python_error();
    PyErr_Clear();
}

}  // namespace

bool view_plain_float64_array(PyObject* o, InputArray& out) noexcept {
    if (!is_exact_numpy_array(o)) return false;
    const auto* a = reinterpret_cast<const numpy_abi::ArrayHead*>(o);
    if (a->nd != 1 || a->descr->type_num != numpy_abi::kDoubleTypeNum ||
        a->descr->byteorder != numpy_abi::kNativeByteOrder) {
        return false;
    }
    const Py_ssize_t count = a->dimensions[0];
    if ((count > 1 && a->strides[0] != sizeof(double)) || !is_aligned_for_doubles(a->data)) {
        return false;
    }
    out = {reinterpret_cast<const double*>(a->data), static_cast<std::uint64_t>(count)};
    return true;
}

bool convert_with_nanobind(nb::handle src, std::uint32_t flags, nb::detail::cleanup_list* cleanup,
                           std::optional<ConvertedArray>& held, InputArray& out) {
    nb::detail::make_caster<ConvertedArray> nanobind_caster;
    if (!nanobind_caster.from_python(src, flags, cleanup)) {
        if (flags & static_cast<std::uint32_t>(nb::detail::cast_flags::convert)) {
            raise_if_conversion_runs_out_of_memory(src);
        }
        return false;
    }
    // Only a producer in error reports a negative extent; no array has one.
    if (nanobind_caster.value.shape_ptr()[0] < 0) return false;
    held.emplace(std::move(nanobind_caster.value));
    out = {held->data(), static_cast<std::uint64_t>(held->shape(0))};
    return true;
}

}  // namespace orvenna
