/*
 * Reports a broken invariant on standard error, flushing it so the message is out before abort
 * ends the process.
 */
#include "common/panic.h"

#include <fmt/core.h>

#include <cstdio>
#include <cstdlib>

namespace quarn {

void panic(std::string_view message, int line, const char* file) {
  fmt::print(stderr, "{}:{} panic: {}", file, line, message);
  std::fflush(stderr);
  std::abort();
}

}  // namespace quarn
