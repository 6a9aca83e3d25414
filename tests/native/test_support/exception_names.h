#pragma once

// Checks that each thrower raises an exception caught as Base whose what()
// is the expected name, also when read through std::exception.

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

using named_thrower = std::pair<std::function<void()>, std::string>;

template <class Base>
void expect_caught_with_names(const std::vector<named_thrower>& throwers) {
  for (const auto& [raise, name] : throwers) {
    try {
      raise();
      ADD_FAILURE() << name << " was not thrown";
    } catch (const Base& e) {
      EXPECT_EQ(std::string{e.what()}, name);
      EXPECT_EQ(std::string{static_cast<const std::exception&>(e).what()}, name);
    }
  }
}

}  // namespace test_support
