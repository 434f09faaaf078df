/*
 * Implements the five Python-facing functions. Each one first checks that an array read alongside
 * another holds at least as many values. It then wraps every InputArray in an AlignedArray, calls
 * the kernel or search routine, and turns the output into a Python object. The AlignedArray locals
 * must outlive the core call, because the observations and grids it reads point into them.
 */
#include "module/bodies.hpp"

#include "kernel/grid.hpp"
#include "kernel/point.hpp"
#include "module/result_array.hpp"
#include "search/crossings.hpp"
#include "search/extrema.hpp"

namespace nb = nanobind;

namespace orvenna {

namespace {

// Each of the extrema dictionary's three lists passes through here: an empty list yields
// nan_placeholder_array() instead of an array built from no values.
nb::object result_or_placeholder(const std::vector<double>& values) {
    return values.empty() ? nan_placeholder_array() : make_result_array(values);
}

// The observations as the core reads them: y_obs for as many values as x_obs holds.
Observations observations(const AlignedArray<double>& x_obs, const AlignedArray<double>& y_obs,
                          const InputArray& counted) {
    // The count comes from x_obs alone: a y_obs of 5 values beside an x_obs of 3 gives 3
    // observations, so require_at_least_as_long must run before this is read.
    return {x_obs.data(), y_obs.data(), length(counted)};
}

}  // namespace

nb::object gauss_kde_eval(InputArray x, InputArray x_obs, InputArray y_obs, double bw,
                          Int32Arg deriv_order, bool use_truncation, double cutoff) {
    require_at_least_as_long(y_obs, "y_obs", x_obs, "x_obs");
    const AlignedArray<double> xs(x), xo(x_obs), yo(y_obs);
    const std::size_t n = length(x);
    // One double per point of x; result.owner is then moved into wrap_result_buffer together with
    // the data pointer.
    ResultBuffer result = allocate_result_buffer(n);
    eval_grid(xs.data(), n, observations(xo, yo, x_obs), {bw, use_truncation, cutoff},
              deriv_order.value, result.data);
    const std::size_t shape[1] = {n};
    return wrap_result_buffer(result.data, std::move(result.owner), 1, shape);
}

nb::object gauss_kde_all_eval(InputArray x, InputArray x_obs, InputArray y_obs, double bw,
                              bool use_truncation, double cutoff) {
    require_at_least_as_long(y_obs, "y_obs", x_obs, "x_obs");
    const AlignedArray<double> xs(x), xo(x_obs), yo(y_obs);
    const std::size_t n = length(x);
    // Four values per point of x, returned with shape (n, 4): for n = 3 the result is a 3 by 4
    // array.
    ResultBuffer result = allocate_result_buffer(n, 4);
    eval_grid_all(xs.data(), n, observations(xo, yo, x_obs), {bw, use_truncation, cutoff},
                  result.data);
    const std::size_t shape[2] = {n, 4};
    return wrap_result_buffer(result.data, std::move(result.owner), 2, shape);
}

// The same checks and core inputs as gauss_kde_eval, for the single point xi, returned as a Python
// float with no result array.
double kde_deriv_scalar(double xi, InputArray x_obs, InputArray y_obs, double bw,
                        Int32Arg deriv_order, bool use_truncation, double cutoff) {
    require_at_least_as_long(y_obs, "y_obs", x_obs, "x_obs");
    const AlignedArray<double> xo(x_obs), yo(y_obs);
    return eval_point(xi, observations(xo, yo, x_obs), {bw, use_truncation, cutoff},
                      deriv_order.value);
}

nb::object find_roots_on_grid(InputArray x, InputArray y_grid, InputArray x_obs, InputArray y_obs,
                              double bw, double yi, double tol, Int32Arg max_iter,
                              bool use_truncation, double cutoff) {
    // The grid values are read for as many points as x holds, so y_grid is checked against x just
    // as y_obs is against x_obs.
    require_at_least_as_long(y_grid, "y_grid", x, "x");
    require_at_least_as_long(y_obs, "y_obs", x_obs, "x_obs");
    const AlignedArray<double> xs(x), ys(y_grid), xo(x_obs), yo(y_obs);
    const RegressionEstimator regression{observations(xo, yo, x_obs), {bw, use_truncation, cutoff}};
    const std::vector<double> roots = find_level_crossings(
        {xs.data(), ys.data(), length(x)}, regression_curve(regression), yi, {tol, max_iter.value});
    // Unlike find_extrema_from_grid, an empty root list goes to make_result_array as it is.
    return make_result_array(roots);
}

nb::object find_extrema_from_grid(InputArray x, InputArray d1_grid, InputArray x_obs,
                                  InputArray y_obs, double bw, double tol, Int32Arg max_iter,
                                  bool use_truncation, double cutoff) {
    require_at_least_as_long(d1_grid, "d1_grid", x, "x");
    require_at_least_as_long(y_obs, "y_obs", x_obs, "x_obs");
    const AlignedArray<double> xs(x), ds(d1_grid), xo(x_obs), yo(y_obs);
    const RegressionEstimator regression{observations(xo, yo, x_obs), {bw, use_truncation, cutoff}};
    const Extrema found = classify_extrema({xs.data(), ds.data(), length(x)},
                                           regression_curve(regression), {tol, max_iter.value});
    nb::dict result;
    result["local_min"] = result_or_placeholder(found.minima);
    result["local_max"] = result_or_placeholder(found.maxima);
    result["plateau"] = result_or_placeholder(found.plateaus);
    return std::move(result);
}

}  // namespace orvenna
