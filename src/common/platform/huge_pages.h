#pragma once

#include <cstddef>

namespace quarn::platform {

// Asks the kernel to back a block of many megabytes with transparent huge
// pages where it gives them only on request (Linux's "madvise" mode): the
// first touch of the block then faults 2 MiB at a time instead of 4 KiB,
// which is most of the cost of filling a large fresh array. Smaller blocks
// are left alone; the advice changes no value and its failure is ignored.
void advise_huge_pages(void* data, std::size_t bytes) noexcept;

}  // namespace quarn::platform
