#pragma once

namespace quarn::python_bridge {

// Sets a flag for the life of a scope, also when the scope is left by an
// exception.
class scoped_flag {
 public:
  explicit scoped_flag(bool& flag) noexcept : flag_{flag} { flag_ = true; }
  ~scoped_flag() { flag_ = false; }
  scoped_flag(const scoped_flag&) = delete;
  scoped_flag& operator=(const scoped_flag&) = delete;

 private:
  bool& flag_;
};

}  // namespace quarn::python_bridge
