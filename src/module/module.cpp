#include <exception>

#include <nanobind/nanobind.h>

#include "kernel/interrupt.hpp"
#include "module/bodies.hpp"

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

// The module's set-up step: what NB_MODULE (nanobind 3.1) writes, with the
// interpreter check in front. nanobind keeps pointers to its per-interpreter
// objects in variables of this library; a set-up in a sub-interpreter would
// point them at objects that die with it. The module definition declares
// that multiple interpreters are not supported, but a legacy sub-interpreter
// does not enforce that, so the set-up refuses them itself, before nanobind
// is initialised.
int exec_module(PyObject* m) {
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_ImportError,
                        "_orvenna can only be imported in the main interpreter, "
                        "not in a sub-interpreter");
        return -1;
    }
    nb::detail::internals = NB_CALL(nb_module_init)(NB_DOMAIN_STR, m);
    if (!nb::detail::internals) return -1;
    try {
        define_module(nb::borrow<nb::module_>(m));
        return 0;
    } catch (nb::python_error& e) {
        e.restore();
        nb::chain_error(PyExc_ImportError,
                        "Encountered an error while initializing the extension.");
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_ImportError, e.what());
    }
    return -1;
}

PyObject* module_definition = nullptr;

}  // namespace

extern "C" NB_EXPORT PyObject* PyInit__orvenna(void) {
    nb::detail::init_singletons();
    if (!nb::detail::nb_backend_init("_orvenna")) return nullptr;
    if (!module_definition) {
        module_definition = NB_CALL(module_new)(
            "_orvenna", nullptr, reinterpret_cast<void*>(exec_module), NB_ABI_MINOR_TAG);
    }
    return module_definition;
}
