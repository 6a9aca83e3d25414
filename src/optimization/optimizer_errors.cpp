/*
 * Gives each optimizer error a what() text that is its own class name, so a caught error reports
 * which failure ended the search.
 */
#include "optimization/optimizer_errors.h"

namespace quarn {

const char* optimizer_error::what() const noexcept { return "optimizer_error"; }

const char* optimizer_degenerate_error::what() const noexcept {
  return "optimizer_degenerate_error";
}

const char* optimizer_undefined_error::what() const noexcept { return "optimizer_undefined_error"; }

const char* optimizer_trust_region_collapse_error::what() const noexcept {
  return "optimizer_trust_region_collapse_error";
}

}  // namespace quarn
