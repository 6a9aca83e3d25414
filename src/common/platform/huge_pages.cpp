#include "common/platform/huge_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace quarn::platform {
namespace {

// Below this, a block gains too little from huge pages to ask for them.
constexpr std::size_t smallest_advised_block = std::size_t{4} << 20;  // 4 MiB

}  // namespace

void advise_huge_pages(void* data, std::size_t bytes) noexcept {
  if (bytes < smallest_advised_block) return;
  // The advice applies to whole pages inside the block.
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (start + page - 1) / page * page;
  const std::uintptr_t last = (start + bytes) / page * page;
  if (first < last) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace quarn::platform
