#pragma once

#include <string_view>

namespace quarn {

// The one fatal path for broken internal invariants: writes
// "{file}:{line} panic: {message}" to standard error and aborts.
[[noreturn]] void panic(std::string_view message, int line, const char* file);

}  // namespace quarn
