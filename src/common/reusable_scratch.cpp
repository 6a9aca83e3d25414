#include "common/reusable_scratch.h"

#include "common/allocation_size.h"
#include "common/platform/huge_pages.h"

namespace quarn {
namespace {

// The alignment of the buffer, and the largest one it serves.
constexpr std::size_t buffer_alignment = 64;

std::pmr::memory_resource& upstream() { return *std::pmr::get_default_resource(); }

// Fresh memory from upstream, which a computation fills at once: large
// blocks ask for huge pages, so that their first pass is not a page fault
// per 4 KiB.
void* allocate_fresh(std::size_t bytes, std::size_t alignment) {
  void* const data = upstream().allocate(bytes, alignment);
  platform::advise_huge_pages(data, bytes);
  return data;
}

}  // namespace

reusable_scratch::~reusable_scratch() {
  release_own_blocks();
  if (buffer_ != nullptr) upstream().deallocate(buffer_, capacity_, buffer_alignment);
}

void reusable_scratch::rewind() {
  release_own_blocks();
  if (demand_ > capacity_) {
    if (buffer_ != nullptr) upstream().deallocate(buffer_, capacity_, buffer_alignment);
    buffer_ = nullptr;
    capacity_ = 0;
    buffer_ = static_cast<std::byte*>(allocate_fresh(demand_, buffer_alignment));
    capacity_ = demand_;
  }
  demand_ = 0;
}

void* reusable_scratch::do_allocate(std::size_t bytes, std::size_t alignment) {
  // Where the block lies in a buffer that holds every block since the last
  // rewind in the order of the requests. A request that fails does not
  // count, so the next rewind does not try to grow to it.
  const std::size_t start = checked_round_up(demand_, alignment);
  const std::size_t end = checked_sum(start, bytes);
  if (alignment <= buffer_alignment && buffer_ != nullptr && end <= capacity_) {
    demand_ = end;
    return buffer_ + start;
  }
  own_blocks_.reserve(own_blocks_.size() + 1);
  void* data = allocate_fresh(bytes, alignment);
  own_blocks_.push_back({data, bytes, alignment});
  demand_ = end;
  return data;
}

void reusable_scratch::do_deallocate(void*, std::size_t, std::size_t) {}

bool reusable_scratch::do_is_equal(const std::pmr::memory_resource& other) const noexcept {
  return this == &other;
}

void reusable_scratch::release_own_blocks() noexcept {
  for (const own_block& block : own_blocks_) {
    upstream().deallocate(block.data, block.bytes, block.alignment);
  }
  own_blocks_.clear();
}

}  // namespace quarn
