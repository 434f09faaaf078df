/*
 * Raises std::invalid_argument, which nanobind reports as ValueError, when an array is shorter
 * than the one that sets its count; equal or greater lengths pass.
 */
#include "module/input.hpp"

#include <stdexcept>
#include <string>

namespace orvenna {

void require_at_least_as_long(const InputArray& values, const char* values_name,
                              const InputArray& counted, const char* counted_name) {
    if (length(values) >= length(counted)) return;
    throw std::invalid_argument(std::string(values_name) + " has " +
                                std::to_string(length(values)) + " values but " + counted_name +
                                " has " + std::to_string(length(counted)) + "; " + values_name +
                                " must hold at least as many");
}

}  // namespace orvenna
