#include <nanobind/nanobind.h>

#include "kernel/interrupt.hpp"
#include "module/bodies.hpp"
#include "module/module_setup.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// Runs the handlers of signals that arrived during a long call (Ctrl-C among
// them), with the interpreter lock held as always; a handler that raised ends
// the call with its exception.
void raise_from_signal_handlers() {
    if (PyErr_CheckSignals() != 0) throw nb::python_error();
}

void define_module(nb::module_ m) {
    orvenna::set_interrupt_hook(&raise_from_signal_handlers);

    m.attr("__doc__") = nb::str(
        "Native acceleration of the host application's kernel-density hot paths, "
        "built on nanobind.");

    // Registration order is part of the module's surface.
    m.def("gauss_kde_eval", &orvenna::gauss_kde_eval, "x"_a, "x_obs"_a, "y_obs"_a, "bw"_a,
          "deriv_order"_a, "use_truncation"_a = true, "cutoff"_a = 5.0);
    m.def("gauss_kde_all_eval", &orvenna::gauss_kde_all_eval, "x"_a, "x_obs"_a, "y_obs"_a, "bw"_a,
          "use_truncation"_a = true, "cutoff"_a = 5.0);
    m.def("kde_deriv_scalar", &orvenna::kde_deriv_scalar, "xi"_a, "x_obs"_a, "y_obs"_a, "bw"_a,
          "deriv_order"_a, "use_truncation"_a, "cutoff"_a);
    m.def("find_roots_on_grid", &orvenna::find_roots_on_grid, "x"_a, "y_grid"_a, "x_obs"_a,
          "y_obs"_a, "bw"_a, "yi"_a, "tol"_a, "max_iter"_a, "use_truncation"_a, "cutoff"_a);
    m.def("find_extrema_from_grid", &orvenna::find_extrema_from_grid, "x"_a, "d1_grid"_a, "x_obs"_a,
          "y_obs"_a, "bw"_a, "tol"_a, "max_iter"_a, "use_truncation"_a, "cutoff"_a);
}

}  // namespace

extern "C" NB_EXPORT PyObject* PyInit__orvenna(void) {
    return orvenna::main_interpreter_module("_orvenna", &define_module);
}
