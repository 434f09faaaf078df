/*
 * Builds a module definition whose set-up step, exec_module, checks the interpreter, initialises
 * nanobind for the module and runs the stored define function, turning any exception into
 * ImportError.
 */
#include "module/module_setup.hpp"

#include <exception>
#include <string>

namespace nb = nanobind;

namespace orvenna {

namespace {

// Stored by main_interpreter_module for exec_module, which the import calls later with only the
// module object.
DefineModule define_module = nullptr;
PyObject* module_definition = nullptr;

int exec_module(PyObject* m) {
    // Refused before nb_module_init, so nanobind's pointers never refer to a sub-interpreter's
    // objects.
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        // The name the import gave the module, its package included.
        const char* name = PyModule_GetName(m);
        if (!name) return -1;
        PyErr_SetString(PyExc_ImportError,
                        (std::string(name) + " can only be imported in the main interpreter, "
                                             "not in a sub-interpreter")
                            .c_str());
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

}  // namespace

PyObject* main_interpreter_module(const char* name, DefineModule define) {
    nb::detail::init_singletons();
    if (!nb::detail::nb_backend_init(name)) return nullptr;
    // Built once: a repeat call returns the same definition and keeps the first define.
    if (!module_definition) {
        define_module = define;
        module_definition = NB_CALL(module_new)(name, nullptr, reinterpret_cast<void*>(exec_module),
                                                NB_ABI_MINOR_TAG);
    }
    return module_definition;
}

}  // namespace orvenna
