#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/platform/huge_pages.h"

namespace {

// Advice over a large buffer, from an address that is not page aligned and
// over a length that ends inside a page, before and after it is written:
// every byte of the buffer and its neighbours keeps what was written.
TEST(PlatformHugePagesTest, AdvisedBufferKeepsItsContents) {
  constexpr std::size_t count = (std::size_t{20} << 20) / sizeof(std::uint64_t);
  std::vector<std::uint64_t> buffer(count + 2);
  for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = i * 2654435761u;
  std::uint64_t* inner = buffer.data() + 1;
  quarn::platform::advise_huge_pages(inner, count * sizeof(std::uint64_t) - 3);
  for (std::size_t i = 0; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], i * 2654435761u) << i;

  // Not written yet: default-initialized.
  const std::unique_ptr<std::uint64_t[]> fresh{new std::uint64_t[count]};
  quarn::platform::advise_huge_pages(fresh.get(), count * sizeof(std::uint64_t));
  for (std::size_t i = 0; i < count; ++i) fresh[i] = ~i;
  for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(fresh[i], ~i) << i;
}

TEST(PlatformHugePagesTest, SmallAndEmptyBuffersAreLeftAlone) {
  quarn::platform::advise_huge_pages(nullptr, 1 << 30);
  std::vector<char> small(4096, 'x');
  quarn::platform::advise_huge_pages(small.data(), small.size());
  for (const char c : small) ASSERT_EQ(c, 'x');
}

}  // namespace
