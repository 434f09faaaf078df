/*
 * Declares the five functions that module.cpp registers with nanobind. Their InputArray and
 * Int32Arg parameters are filled by the casters in array_arg.hpp and int_arg.hpp before a body
 * runs.
 */
#pragma once
// The Python-facing bodies: argument checks, the core call, the result object.
#include <nanobind/nanobind.h>

#include "module/input.hpp"
#include "module/int_arg.hpp"

namespace orvenna {

nanobind::object gauss_kde_eval(InputArray x, InputArray x_obs, InputArray y_obs, double bw,
                                Int32Arg deriv_order, bool use_truncation, double cutoff);

nanobind::object gauss_kde_all_eval(InputArray x, InputArray x_obs, InputArray y_obs, double bw,
                                    bool use_truncation, double cutoff);

double kde_deriv_scalar(double xi, InputArray x_obs, InputArray y_obs, double bw,
                        Int32Arg deriv_order, bool use_truncation, double cutoff);

// x and y_grid form the grid searched for crossings of level yi; x_obs and y_obs are the
// observations behind the regression curve passed to the search.
nanobind::object find_roots_on_grid(InputArray x, InputArray y_grid, InputArray x_obs,
                                    InputArray y_obs, double bw, double yi, double tol,
                                    Int32Arg max_iter, bool use_truncation, double cutoff);

nanobind::object find_extrema_from_grid(InputArray x, InputArray d1_grid, InputArray x_obs,
                                        InputArray y_obs, double bw, double tol, Int32Arg max_iter,
                                        bool use_truncation, double cutoff);

}  // namespace orvenna
