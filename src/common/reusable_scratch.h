#pragma once

#include <cstddef>
#include <memory_resource>
#include <vector>

namespace quarn {

// Scratch memory that an object keeps from one computation to the next, for
// computations that repeat with the same sizes: blocks are bump-allocated
// from one buffer, and rewind() gives them all back at once. A request that
// does not fit gets a block of its own from the default resource; the next
// rewind() frees those blocks and regrows the buffer to everything the
// computation took, so that a repeated computation takes no memory from the
// system and touches no fresh pages. Single deallocations are ignored. Not
// for use by several threads at once.
class reusable_scratch final : public std::pmr::memory_resource {
 public:
  reusable_scratch() = default;
  reusable_scratch(const reusable_scratch&) = delete;
  reusable_scratch& operator=(const reusable_scratch&) = delete;
  ~reusable_scratch() override;

  // Ends every block handed out so far.
  void rewind();
  std::size_t capacity() const noexcept { return capacity_; }

 private:
  struct own_block {
    void* data;
    std::size_t bytes;
    std::size_t alignment;
  };

  void* do_allocate(std::size_t bytes, std::size_t alignment) override;
  void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override;
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override;

  void release_own_blocks() noexcept;

  std::byte* buffer_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t demand_ = 0;  // the buffer size that every block since the last rewind needs
  std::vector<own_block> own_blocks_;
};

}  // namespace quarn
