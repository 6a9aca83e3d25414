#include "common/panic.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/core.h>

namespace quarn {

void panic(std::string_view message, int line, const char* file) {
  fmt::print(stderr, "{}:{} panic: {}", file, line, message);
  std::fflush(stderr);
  std::abort();
}

}  // namespace quarn
