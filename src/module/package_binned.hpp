#pragma once
#include <nanobind/nanobind.h>

// Registers the binned kernel sums (bin_linear, binned_point_sums) in the package's native module.
void bind_binned(nanobind::module_& m);
