/*
 * Fetches NumPy's C API table from the _ARRAY_API capsule of its core extension module, checks its
 * ABI version, and copies four entries into a static ArrayApi that later calls reuse.
 */
#include "module/numpy_abi.hpp"

namespace orvenna::numpy_abi {

namespace {

// Positions in the table of numpy/__multiarray_api.h.
constexpr int kAbiVersionSlot = 0;       // PyArray_GetNDArrayCVersion
constexpr int kArrayTypeSlot = 2;        // PyArray_Type
constexpr int kDescrFromTypeSlot = 45;   // PyArray_DescrFromType
constexpr int kNewFromDescrSlot = 94;    // PyArray_NewFromDescr
constexpr int kSetBaseObjectSlot = 282;  // PyArray_SetBaseObject
constexpr unsigned kNumpy2Abi = 0x02000000;

void** import_api_table() noexcept {
    PyObject* numpy = PyImport_ImportModule("numpy._core._multiarray_umath");
    if (!numpy) return nullptr;
    PyObject* capsule = PyObject_GetAttrString(numpy, "_ARRAY_API");
    Py_DECREF(numpy);
    if (!capsule) return nullptr;
    void* table = PyCapsule_CheckExact(capsule) ? PyCapsule_GetPointer(capsule, nullptr) : nullptr;
    // NumPy's extension module, and with it the table, is never unloaded.
    Py_DECREF(capsule);
    return static_cast<void**>(table);
}

template <typename Entry>
Entry entry(void** table, int slot) {
    return reinterpret_cast<Entry>(table[slot]);
}

}  // namespace

const ArrayApi* array_api() noexcept {
    static ArrayApi api{};
    // A wrong ABI version is remembered and never retried, while a failed import leaves both
    // statics untouched, so the next call tries again.
    static bool other_abi = false;
    // array_type is stored last, so a non-null one means all four entries are set.
    if (api.array_type) return &api;
    if (other_abi) return nullptr;
    void** table = import_api_table();
    if (!table) {
        PyErr_Clear();
        return nullptr;
    }
    // The version is checked before any other slot is read, so no entry is taken from a table of
    // another ABI version.
    if (entry<unsigned (*)()>(table, kAbiVersionSlot)() != kNumpy2Abi) {
        other_abi = true;
        return nullptr;
    }
    api.descr_from_type = entry<decltype(api.descr_from_type)>(table, kDescrFromTypeSlot);
    api.new_from_descr = entry<decltype(api.new_from_descr)>(table, kNewFromDescrSlot);
    api.set_base_object = entry<decltype(api.set_base_object)>(table, kSetBaseObjectSlot);
    api.array_type = static_cast<PyTypeObject*>(table[kArrayTypeSlot]);
    return &api;
}

}  // namespace orvenna::numpy_abi
