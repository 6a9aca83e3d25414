#pragma once

#include <cstddef>
#include <memory_resource>

namespace quarn {

// One scratch arena per thread, created by the thread's first scoped
// allocator and released when the thread ends. It is never grown.
struct scoped_allocator_arena {
  static constexpr std::size_t default_capacity = 2097152;  // 2 MiB

  char* base;
  std::size_t capacity;
  std::size_t used;
};

// Scratch memory for one function: bump-allocates upward from the calling
// thread's arena and falls back to the heap for requests that do not fit.
// Single deallocations are ignored; destruction returns everything at once,
// so allocators on one thread must be strictly nested (stack order).
class scoped_allocator final : public std::pmr::memory_resource {
 public:
  scoped_allocator();
  scoped_allocator(const scoped_allocator&) = delete;
  scoped_allocator& operator=(const scoped_allocator&) = delete;
  ~scoped_allocator() override;

  const scoped_allocator_arena& arena() const noexcept { return arena_; }
  std::size_t bytes_taken() const noexcept { return taken_; }

 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override;
  void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override;
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override;

  void* allocate_from_heap(std::size_t bytes, std::size_t alignment);

  scoped_allocator_arena& arena_;
  std::size_t taken_ = 0;
  void* heap_blocks_ = nullptr;  // singly linked through each block's first word
};

}  // namespace quarn
