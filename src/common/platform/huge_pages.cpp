#include "common/platform/huge_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace quarn::platform {
namespace {

constexpr std::uintptr_t huge_page_bytes = std::uintptr_t{1} << 21;
// From 4 MiB on, as numpy asks for its own arrays: a result vector of a
// million values takes less than 8 MiB.
constexpr std::size_t smallest_advised_bytes = 2 * huge_page_bytes;

}  // namespace

void advise_huge_pages(void* data, std::size_t bytes) noexcept {
  if (data == nullptr || bytes < smallest_advised_bytes) return;
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (start + huge_page_bytes - 1) & ~(huge_page_bytes - 1);
  const std::uintptr_t last = (start + bytes) & ~(huge_page_bytes - 1);
  if (first >= last) return;
  // The result is not examined: declined advice leaves ordinary pages.
  madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace quarn::platform
