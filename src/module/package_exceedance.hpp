#pragma once
#include <nanobind/nanobind.h>

// Registers the simultaneous quantiles' bound (exceedance_bounds) in the package's native module.
void bind_exceedance(nanobind::module_& m);
