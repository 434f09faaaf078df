#pragma once
#include <nanobind/nanobind.h>

// Defines the package module's local-polynomial functions: local_poly_eval,
// local_poly_point, local_poly_leave_one_out and kernel_sums.
void bind_local_poly(nanobind::module_& m);
