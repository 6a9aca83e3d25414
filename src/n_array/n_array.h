#pragma once

// Dense column-major arrays and their non-owning views.
//
// An n_array owns a buffer taken from a std::pmr::memory_resource with 64-byte
// alignment; its capacity is exactly the element count of the last
// allocation. Rank 2 is column-major with the row count as leading
// dimension. A symmetric array is square and only its lower triangle
// (row >= column) is meaningful.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory_resource>
#include <new>
#include <type_traits>
#include <utility>

#include "common/panic.h"

namespace quarn {

struct general_structure {};
struct symmetric_structure {};

inline constexpr const char* n_array_source_path = "src/n_array/n_array.h";
inline constexpr int n_array_square_shape_line = 145;
inline constexpr std::size_t n_array_alignment = 64;

// The element count of a rows x cols array; a count that no signed 64-bit
// size can hold throws std::bad_array_new_length (a std::bad_alloc), as a
// wrapped product would hand out a smaller block than the shape claims.
inline std::int64_t element_count(std::int64_t rows, std::int64_t cols) {
  std::int64_t count = 0;
  if (__builtin_mul_overflow(rows, cols, &count)) throw std::bad_array_new_length{};
  return count;
}

// The byte size of `count` elements of T, for a positive count; likewise
// refused when it does not fit in std::size_t.
template <class T>
std::size_t byte_count(std::int64_t count) {
  if (static_cast<std::uint64_t>(count) > std::numeric_limits<std::size_t>::max() / sizeof(T)) {
    throw std::bad_array_new_length{};
  }
  return static_cast<std::size_t>(count) * sizeof(T);
}

template <class T, std::size_t N, class S = general_structure>
class n_array_view;

template <class T>
class n_array_view<T, 1, general_structure> {
 public:
  n_array_view() noexcept = default;
  n_array_view(T* data, std::int64_t size) noexcept : data_{data}, size_{size} {}

  template <class U>
    requires std::is_same_v<const U, T>
  n_array_view(n_array_view<U, 1> other) noexcept  // NOLINT: view<T> -> view<const T>
      : data_{other.data()}, size_{other.size()} {}

  T* data() const noexcept { return data_; }
  std::int64_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  T& operator[](std::int64_t i) const noexcept { return data_[i]; }
  T& operator()(std::int64_t i) const noexcept { return data_[i]; }
  T* begin() const noexcept { return data_; }
  T* end() const noexcept { return data_ + size_; }

  // The entries [offset, offset + count).
  n_array_view subview(std::int64_t offset, std::int64_t count) const noexcept {
    return {data_ + offset, count};
  }

 private:
  T* data_ = nullptr;
  std::int64_t size_ = 0;
};

template <class T, class S>
class n_array_view<T, 2, S> {
 public:
  n_array_view() noexcept = default;
  n_array_view(T* data, std::int64_t rows, std::int64_t cols) noexcept
      : data_{data}, rows_{rows}, cols_{cols} {}

  template <class U>
    requires std::is_same_v<const U, T>
  n_array_view(n_array_view<U, 2, S> other) noexcept  // NOLINT: view<T> -> view<const T>
      : data_{other.data()}, rows_{other.rows()}, cols_{other.cols()} {}

  // Reading a matrix with another structure tag is a deliberate choice.
  template <class U, class S2>
    requires(std::is_same_v<U, T> || std::is_same_v<const U, T>) && (!std::is_same_v<S2, S>)
  explicit n_array_view(n_array_view<U, 2, S2> other) noexcept
      : data_{other.data()}, rows_{other.rows()}, cols_{other.cols()} {}

  T* data() const noexcept { return data_; }
  std::int64_t rows() const noexcept { return rows_; }
  std::int64_t cols() const noexcept { return cols_; }
  std::int64_t size() const noexcept { return rows_ * cols_; }
  T& operator()(std::int64_t i, std::int64_t j) const noexcept { return data_[i + j * rows_]; }

  // Column j as a rank-1 view.
  n_array_view<T, 1> column(std::int64_t j) const noexcept { return {data_ + j * rows_, rows_}; }

 private:
  T* data_ = nullptr;
  std::int64_t rows_ = 0;
  std::int64_t cols_ = 0;
};

template <class T, std::size_t N, class S = general_structure>
class n_array {
  static_assert(N == 1 || N == 2, "n_array has rank 1 or 2");
  static_assert(N == 2 || std::is_same_v<S, general_structure>, "a symmetric array has rank 2");
  static constexpr bool is_symmetric = std::is_same_v<S, symmetric_structure>;

 public:
  using value_type = T;
  using view_type = n_array_view<T, N, S>;
  using const_view_type = n_array_view<const T, N, S>;

  n_array() noexcept : resource_{std::pmr::get_default_resource()} {}
  explicit n_array(std::pmr::memory_resource* resource) noexcept : resource_{resource} {}

  explicit n_array(std::int64_t size,
                   std::pmr::memory_resource* resource = std::pmr::get_default_resource())
    requires(N == 1 || is_symmetric)
      : resource_{resource} {
    if constexpr (N == 1) {
      extents_ = {size};
      allocate(size);
    } else {
      extents_ = {size, size};
      allocate(element_count(size, size));
    }
  }

  n_array(std::int64_t rows, std::int64_t cols,
          std::pmr::memory_resource* resource = std::pmr::get_default_resource())
    requires(N == 2 && !is_symmetric)
      : extents_{rows, cols}, resource_{resource} {
    allocate(element_count(rows, cols));
  }

  // A copy lives on the default resource.
  n_array(const n_array& other) : n_array() { *this = other; }

  n_array(n_array&& other) noexcept
      : data_{other.data_},
        extents_{other.extents_},
        resource_{other.resource_},
        capacity_{other.capacity_} {
    other.forget_buffer();
  }

  ~n_array() { release(); }

  n_array& operator=(const n_array& other) {
    if (this != &other) copy_from(other);
    return *this;
  }

  // A general matrix copied into a symmetric one must be square; only its
  // lower triangle is taken.
  template <class S2>
    requires(is_symmetric && !std::is_same_v<S2, S>)
  n_array& operator=(const n_array<T, 2, S2>& other) {
    copy_from(other);
    return *this;
  }

  n_array& operator=(n_array&& other) {
    if (data_ != nullptr && data_ == other.data_) return *this;
    if (resource_ == other.resource_ || resource_->is_equal(*other.resource_)) {
      release();
      data_ = other.data_;
      extents_ = other.extents_;
      capacity_ = other.capacity_;
      other.forget_buffer();
    } else {
      copy_from(other);
    }
    return *this;
  }

  T* data() noexcept { return data_; }
  const T* data() const noexcept { return data_; }
  std::int64_t size() const noexcept {
    if constexpr (N == 1) {
      return extents_[0];
    } else {
      return extents_[0] * extents_[1];
    }
  }
  std::int64_t rows() const noexcept
    requires(N == 2)
  {
    return extents_[0];
  }
  std::int64_t cols() const noexcept
    requires(N == 2)
  {
    return extents_[1];
  }
  std::int64_t capacity() const noexcept { return capacity_; }
  std::pmr::memory_resource* resource() const noexcept { return resource_; }
  bool empty() const noexcept { return size() == 0; }

  T& operator()(std::int64_t i) noexcept
    requires(N == 1)
  {
    return data_[i];
  }
  const T& operator()(std::int64_t i) const noexcept
    requires(N == 1)
  {
    return data_[i];
  }
  T& operator[](std::int64_t i) noexcept
    requires(N == 1)
  {
    return data_[i];
  }
  const T& operator[](std::int64_t i) const noexcept
    requires(N == 1)
  {
    return data_[i];
  }
  T& operator()(std::int64_t i, std::int64_t j) noexcept
    requires(N == 2)
  {
    return data_[i + j * extents_[0]];
  }
  const T& operator()(std::int64_t i, std::int64_t j) const noexcept
    requires(N == 2)
  {
    return data_[i + j * extents_[0]];
  }
  T* begin() noexcept { return data_; }
  T* end() noexcept { return data_ + size(); }
  const T* begin() const noexcept { return data_; }
  const T* end() const noexcept { return data_ + size(); }

  view_type view() noexcept { return make_view<view_type>(data_); }
  const_view_type view() const noexcept { return make_view<const_view_type>(data_); }
  operator view_type() noexcept { return view(); }              // NOLINT: arrays pass as views
  operator const_view_type() const noexcept { return view(); }  // NOLINT

  // Rank 2 arrays also pass as views with the other structure tag, explicitly.
  template <class S2>
    requires(N == 2 && !std::is_same_v<S, S2>)
  explicit operator n_array_view<T, 2, S2>() noexcept {
    return {data_, extents_[0], extents_[1]};
  }
  template <class S2>
    requires(N == 2 && !std::is_same_v<S, S2>)
  explicit operator n_array_view<const T, 2, S2>() const noexcept {
    return {data_, extents_[0], extents_[1]};
  }

 private:
  template <class View, class Pointer>
  View make_view(Pointer data) const noexcept {
    if constexpr (N == 1) {
      return View{data, extents_[0]};
    } else {
      return View{data, extents_[0], extents_[1]};
    }
  }

  void allocate(std::int64_t count) {
    if (count <= 0) return;
    data_ = static_cast<T*>(resource_->allocate(byte_count<T>(count), n_array_alignment));
    capacity_ = count;
  }

  void release() noexcept {
    if (data_ != nullptr) {
      resource_->deallocate(data_, static_cast<std::size_t>(capacity_) * sizeof(T),
                            n_array_alignment);
    }
    forget_buffer();
  }

  void forget_buffer() noexcept {
    data_ = nullptr;
    extents_ = {};
    capacity_ = 0;
  }

  template <class Source>
  void copy_from(const Source& other) {
    if constexpr (is_symmetric) {
      if (other.rows() != other.cols()) {
        panic("shape must be equal dimensional", n_array_square_shape_line, n_array_source_path);
      }
    }
    const std::int64_t count = other.size();
    if (capacity_ < count) {
      release();
      allocate(count);
    }
    const T* source = other.data();
    if constexpr (N == 1) {
      extents_ = {other.size()};
    } else {
      extents_ = {other.rows(), other.cols()};
    }
    if constexpr (is_symmetric) {
      const std::int64_t n = extents_[0];
      for (std::int64_t j = 0; j < n; ++j) {
        for (std::int64_t i = j; i < n; ++i) data_[i + j * n] = source[i + j * n];
      }
    } else {
      for (std::int64_t i = 0; i < count; ++i) data_[i] = source[i];
    }
  }

  template <class, std::size_t, class>
  friend class n_array;

  T* data_ = nullptr;
  std::array<std::int64_t, N> extents_{};
  std::pmr::memory_resource* resource_;
  std::int64_t capacity_ = 0;
};

}  // namespace quarn
