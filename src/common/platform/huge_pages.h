#pragma once

// Transparent huge pages for large arrays. On Linux a large anonymous buffer
// is backed page by page as it is first touched, one fault per 4 KiB; with
// huge pages the same first pass over a 160 MB array takes a few hundred
// faults instead of forty thousand. The kernel grants them only where asked
// (the usual setting of /sys/kernel/mm/transparent_hugepage/enabled).

#include <cstddef>

namespace quarn::platform {

// Asks for huge pages over the whole 2 MiB pages inside [data, data + bytes)
// of a buffer that has not been touched yet. Only advice: the memory, its
// contents and its owner stay as they are, and a kernel that declines
// changes nothing. Buffers below a few MiB are left alone.
void advise_huge_pages(void* data, std::size_t bytes) noexcept;

// The same over the elements of a fresh array or view.
template <class Array>
void advise_huge_pages(Array&& array) noexcept {
  advise_huge_pages(array.data(), static_cast<std::size_t>(array.size()) * sizeof(*array.data()));
}

}  // namespace quarn::platform
