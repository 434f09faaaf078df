#pragma once
// The parts of NumPy's binary interface that the module uses, declared here
// rather than taken from NumPy's headers, so that building the module does
// not need NumPy and importing it does not import NumPy. They are what
// numpy/ndarraytypes.h and numpy/__multiarray_api.h define, and NumPy keeps
// them fixed within an ABI version.
#include <Python.h>

namespace orvenna::numpy_abi {

// The leading members of a dtype (PyArray_Descr); they lie at the same offsets
// in NumPy 1.x and 2.x. The members after type_num differ between the two.
struct DescrHead {
    PyObject_HEAD PyTypeObject* typeobj;
    char kind;
    char type;
    char byteorder;
    char former_flags;
    int type_num;
};

// The leading members of an array object (PyArrayObject_fields), read by
// NumPy's own inline accessors in compiled extensions.
struct ArrayHead {
    PyObject_HEAD char* data;
    int nd;
    Py_ssize_t* dimensions;
    Py_ssize_t* strides;
    PyObject* base;
    DescrHead* descr;
};

constexpr int kDoubleTypeNum = 12;  // NPY_DOUBLE
constexpr char kNativeByteOrder = '=';

// The four entries of NumPy's C API table that make a result array.
struct ArrayApi {
    PyTypeObject* array_type;  // numpy.ndarray
    PyObject* (*descr_from_type)(int type_num);
    PyObject* (*new_from_descr)(PyTypeObject* subtype, PyObject* descr, int nd,
                                const Py_ssize_t* dims, const Py_ssize_t* strides, void* data,
                                int flags, PyObject* obj);
    int (*set_base_object)(PyObject* array, PyObject* base);
};

constexpr int kCContiguous = 0x0001;  // NPY_ARRAY_C_CONTIGUOUS
constexpr int kAligned = 0x0100;      // NPY_ARRAY_ALIGNED
constexpr int kWriteable = 0x0400;    // NPY_ARRAY_WRITEABLE

// NumPy's C API table, imported at the first call that finds NumPy 2's ABI;
// nullptr (with no Python error pending) when NumPy cannot be imported or has
// another ABI version.
const ArrayApi* array_api() noexcept;

}  // namespace orvenna::numpy_abi
