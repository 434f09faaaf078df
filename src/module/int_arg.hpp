#pragma once
// A signed 32-bit integer argument that converts the way nanobind's int did up
// to 2.13: an exact int directly; otherwise anything but a float (or a float
// subclass) that int() accepts, a str holding an integer literal included.
// Newer nanobind releases accept only objects with __index__.
#include <cstdint>

#include <nanobind/nanobind.h>

namespace orvenna {

struct Int32Arg {
    std::int32_t value;
};

}  // namespace orvenna

namespace nanobind::detail {

template <>
struct type_caster<orvenna::Int32Arg> {
    NB_TYPE_CASTER(orvenna::Int32Arg, const_name("int"))

    bool from_python(handle src, uint8_t flags, cleanup_list*) noexcept {
        PyObject* o = src.ptr();
        if (PyLong_CheckExact(o)) return load_exact_int(o);
        if (!(flags & static_cast<uint8_t>(cast_flags::convert)) || PyFloat_Check(o)) return false;
        PyObject* as_int = PyNumber_Long(o);
        if (!as_int) {
            PyErr_Clear();
            return false;
        }
        const bool ok = load_exact_int(as_int);
        Py_DECREF(as_int);
        return ok;
    }

    static handle from_cpp(orvenna::Int32Arg v, rv_policy, cleanup_list*) noexcept {
        return PyLong_FromLong(v.value);
    }

private:
    bool load_exact_int(PyObject* o) noexcept {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (overflow != 0 || (v == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return false;
        }
        if (v < INT32_MIN || v > INT32_MAX) return false;
        value.value = static_cast<std::int32_t>(v);
        return true;
    }
};

}  // namespace nanobind::detail
