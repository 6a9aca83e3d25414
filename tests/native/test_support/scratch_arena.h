#pragma once

// Where a buffer lives: in the calling thread's scratch arena or elsewhere.

#include "common/scoped_allocator.h"

namespace quarn::test_support {

// Whether p points into the calling thread's arena. The probing allocator
// takes nothing from it, so it may be made while others are alive.
inline bool in_scratch_arena(const void* p) {
  const scoped_allocator probe;
  const char* base = probe.arena().base;
  const auto* bytes = static_cast<const char*>(p);
  return bytes >= base && bytes < base + probe.arena().capacity;
}

}  // namespace quarn::test_support
