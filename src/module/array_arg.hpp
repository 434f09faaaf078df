#pragma once
// The array arguments. A plain float64 NumPy array, by far the common case, is
// read in place from the array object itself; everything else goes through
// nanobind's ndarray conversion. Asking an array for a DLPack capsule costs
// several allocations and attribute look-ups per argument, which is most of
// the time of a small call.
#include <cstdint>
#include <optional>

#include <nanobind/ndarray.h>

namespace orvenna {

// What a body receives for an array argument: count read-only doubles in CPU
// memory. It views memory that the argument's caster keeps valid for the call.
struct InputArray {
    const double* values = nullptr;
    std::uint64_t count = 0;

    const double* data() const { return values; }
};

inline std::uint64_t length(const InputArray& a) { return a.count; }

// nanobind's view of an array argument (or of its float64 copy). Its type text
// is also the one every array parameter shows in signatures and errors.
using ConvertedArray =
    nanobind::ndarray<const double, nanobind::shape<-1>, nanobind::c_contig, nanobind::device::cpu>;

// Views `o` when it is exactly a numpy.ndarray (no subclass) of float64 in
// native byte order, one-dimensional, C-contiguous and aligned.
bool view_plain_float64_array(PyObject* o, InputArray& out) noexcept;

// nanobind's conversion, with one difference: when it fails because NumPy
// cannot allocate the float64 copy, that MemoryError is raised (as
// nanobind::python_error) instead of being reported as a type mismatch.
bool convert_with_nanobind(nanobind::handle src, std::uint32_t flags,
                           nanobind::detail::cleanup_list* cleanup,
                           std::optional<ConvertedArray>& held, InputArray& out);

}  // namespace orvenna

namespace nanobind::detail {

template <>
struct type_caster<orvenna::InputArray> {
    NB_TYPE_CASTER(orvenna::InputArray, make_caster<orvenna::ConvertedArray>::Name)

    // Not noexcept: running out of memory ends the call with MemoryError.
    bool from_python(handle src, uint32_t flags, cleanup_list* cleanup) {
        // The plain array is one of the call's arguments, alive until it returns.
        if (orvenna::view_plain_float64_array(src.ptr(), value)) return true;
        return orvenna::convert_with_nanobind(src, flags, cleanup, converted, value);
    }

private:
    std::optional<orvenna::ConvertedArray> converted;
};

}  // namespace nanobind::detail
