#include "common/scoped_allocator.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

#include "common/allocation_size.h"

namespace quarn {
namespace {

struct thread_arena_storage {
  thread_arena_storage()
      : buffer{new char[scoped_allocator_arena::default_capacity]},
        arena{buffer.get(), scoped_allocator_arena::default_capacity, 0} {}

  std::unique_ptr<char[]> buffer;
  scoped_allocator_arena arena;
};

// Created on the thread's first use; its destructor runs at thread exit.
scoped_allocator_arena& thread_arena() {
  thread_local thread_arena_storage storage;
  return storage.arena;
}

}  // namespace

scoped_allocator::scoped_allocator() : arena_{thread_arena()} {}

scoped_allocator::~scoped_allocator() {
  while (heap_blocks_ != nullptr) {
    void* next = *static_cast<void**>(heap_blocks_);
    std::free(heap_blocks_);
    heap_blocks_ = next;
  }
  arena_.used -= taken_;
}

void* scoped_allocator::do_allocate(std::size_t bytes, std::size_t alignment) {
  const auto start = reinterpret_cast<std::uintptr_t>(arena_.base + arena_.used);
  const std::uintptr_t aligned = round_up(start, alignment);
  const std::size_t padding = aligned - start;
  const std::size_t free_space = arena_.capacity - arena_.used;
  // Compared without forming bytes + padding, which may wrap around.
  if (padding <= free_space && bytes <= free_space - padding && aligned != 0) {
    arena_.used += bytes + padding;
    taken_ += bytes + padding;
    return reinterpret_cast<void*>(aligned);
  }
  return allocate_from_heap(bytes, alignment);
}

void* scoped_allocator::allocate_from_heap(std::size_t bytes, std::size_t alignment) {
  // The header in front of the block holds the list link and keeps the
  // returned address aligned.
  const std::size_t header = round_up(sizeof(void*), alignment);
  const std::size_t block_alignment = alignment < alignof(void*) ? alignof(void*) : alignment;
  const std::size_t block_bytes = checked_round_up(checked_sum(bytes, header), block_alignment);
  void* block = std::aligned_alloc(block_alignment, block_bytes);
  // Like every memory resource: a request that cannot be served throws.
  if (block == nullptr) throw std::bad_alloc{};
  *static_cast<void**>(block) = heap_blocks_;
  heap_blocks_ = block;
  return static_cast<char*>(block) + header;
}

void scoped_allocator::do_deallocate(void*, std::size_t, std::size_t) {}

bool scoped_allocator::do_is_equal(const std::pmr::memory_resource& other) const noexcept {
  return this == &other;
}

}  // namespace quarn
