// orvenna._native: what the orvenna package computes natively beyond the five
// functions of _orvenna, built from the same core and installed inside the
// package. Each group of functions registers itself from define_module.
//
// Sub-interpreters: not supported, as for _orvenna and for the same reasons
// (module/module_setup.hpp): nanobind's per-interpreter pointers and the
// core's interrupt hook are variables of this library, and NumPy, whose arrays
// every function takes, does not support sub-interpreters either. The set-up
// step refuses them.
#include <chrono>
#include <cstdint>
#include <string>
#include <tuple>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/tuple.h>

#include "kernel/interrupt.hpp"
#include "kernel/leave_one_out.hpp"
#include "module/module_setup.hpp"
#include "module/package_arrays.hpp"
#include "module/package_binned.hpp"
#include "module/package_exceedance.hpp"
#include "module/package_local_poly.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

template <class T>
using Vector = orvenna::VectorArg<T>;

template <class T>
using Aligned = orvenna::AlignedArray<T>;

using orvenna::aligned;

// Taking the interpreter lock back waits, while another thread runs Python,
// until that thread gives it up (up to the switch interval, 5 ms by default):
// at every call of the hook, a few milliseconds apart, that made a pass beside
// a busy Python thread four times slower. So a thread takes it at most this
// often; Ctrl-C still ends a pass well within a second.
constexpr std::chrono::milliseconds kSignalCheckInterval{50};

// Runs the handlers of signals that arrived during a long call (Ctrl-C among
// them), taking the interpreter lock for it (kernel/interrupt.hpp); a handler
// that raised ends the call with its exception.
void raise_from_signal_handlers() {
    thread_local std::chrono::steady_clock::time_point last_check{};
    const auto now = std::chrono::steady_clock::now();
    if (now - last_check < kSignalCheckInterval) return;
    last_check = now;
    nb::gil_scoped_acquire locked;
    if (PyErr_CheckSignals() != 0) throw nb::python_error();
}

void require_observation_indices(const std::int64_t* indices, std::uint64_t count,
                                 std::uint64_t n) {
    for (std::uint64_t p = 0; p < count; ++p) {
        if (indices[p] < 0 || static_cast<std::uint64_t>(indices[p]) >= n) {
            throw nb::index_error(("held_out[" + std::to_string(p) + "] = " +
                                   std::to_string(indices[p]) + " is not an observation index")
                                      .c_str());
        }
    }
}

std::tuple<double, std::uint64_t, double> leave_one_out(const Vector<double>& x_obs,
                                                        const Vector<double>& y_obs,
                                                        const Vector<std::int64_t>& held_out,
                                                        double bw, bool use_truncation,
                                                        double cutoff) {
    const std::uint64_t n = x_obs.shape(0);
    if (y_obs.shape(0) != n) {
        throw nb::value_error("x_obs and y_obs must have the same length");
    }
    // The arguments stay alive until the call returns, but with the lock
    // released another thread may write into them: into x_obs or y_obs, which
    // changes the result (as for any function that releases the lock), or into
    // held_out, whose indices are therefore checked in a copy of the call's own.
    const auto xs = aligned(x_obs);
    const auto ys = aligned(y_obs);
    const auto held = aligned(held_out, Aligned<std::int64_t>::Copy::always);
    const std::uint64_t count = held_out.shape(0);
    require_observation_indices(held.data(), count, n);
    orvenna::LeaveOneOutSum sum;
    {
        nb::gil_scoped_release unlocked;
        sum = orvenna::leave_one_out_sum({xs.data(), ys.data(), n}, {bw, use_truncation, cutoff},
                                         held.data(), count);
    }
    return {sum.squared_errors, sum.undefined, sum.scale};
}

void define_leave_one_out(nb::module_& m) {
    m.def("leave_one_out", &leave_one_out, "x_obs"_a, "y_obs"_a, "held_out"_a, "bw"_a,
          "use_truncation"_a, "cutoff"_a,
          "The leave-one-out errors at the held-out indices of ascending x_obs: the sum of "
          "their squares in units of scale**2, the number of held-out points whose prediction "
          "is undefined, and scale, a power of two (1.0 unless max |y_obs| lies beyond "
          "2**-256 to 2**256, where y_obs is divided by it first so that no square leaves "
          "the range of doubles). Releases the interpreter lock; Ctrl-C stops it.");
}

void define_module(nb::module_ m) {
    orvenna::set_interrupt_hook(&raise_from_signal_handlers);
    m.attr("__doc__") = nb::str("The orvenna package's own native functions.");
    define_leave_one_out(m);
    bind_local_poly(m);
    bind_binned(m);
    bind_exceedance(m);
}

}  // namespace

extern "C" NB_EXPORT PyObject* PyInit__native(void) {
    return orvenna::main_interpreter_module("_native", &define_module);
}
