#pragma once
// The set-up step shared by the project's extension modules (_orvenna and
// orvenna._native): what NB_MODULE (nanobind 3.1) writes, with an interpreter
// check in front. nanobind keeps pointers to its per-interpreter objects in
// variables of each module's library, and the core's interrupt hook is one
// such variable too; a set-up in a sub-interpreter would point them at objects
// that die with it. The module definition declares that multiple interpreters
// are not supported, but a legacy sub-interpreter does not enforce that, so
// the set-up refuses them itself, before nanobind is initialised.
#include <nanobind/nanobind.h>

namespace orvenna {

using DefineModule = void (*)(nanobind::module_ m);

// What PyInit_<name> returns: the definition of the module `name` (the name
// nanobind's NB_MODULE would pass, without its package), whose set-up step
// raises ImportError in a sub-interpreter and otherwise calls `define`.
// Each module is a library of its own, so each holds one definition.
PyObject* main_interpreter_module(const char* name, DefineModule define);

}  // namespace orvenna
