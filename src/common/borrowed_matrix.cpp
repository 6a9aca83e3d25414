#include "common/borrowed_matrix.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <type_traits>

#include "common/blas.h"
#include "common/scoped_allocator.h"
#include "common/scratch_memory.h"

namespace quarn {
namespace {

// The unsigned integer of an element's width.
template <int Width>
using bits = std::conditional_t<
    Width == 1, std::uint8_t,
    std::conditional_t<Width == 2, std::uint16_t,
                       std::conditional_t<Width == 4, std::uint32_t, std::uint64_t>>>;

template <class Bits>
Bits swapped_bytes(Bits value) noexcept {
  if constexpr (sizeof(Bits) == 1) {
    return value;
  } else if constexpr (sizeof(Bits) == 2) {
    return __builtin_bswap16(value);
  } else if constexpr (sizeof(Bits) == 4) {
    return __builtin_bswap32(value);
  } else {
    return __builtin_bswap64(value);
  }
}

// The bits of one element in this machine's order; an element need not be
// aligned.
template <int Width, bool Swapped>
bits<Width> load(const char* element) noexcept {
  bits<Width> value;
  std::memcpy(&value, element, Width);
  if constexpr (Swapped) value = swapped_bytes(value);
  return value;
}

// IEEE half precision to double, exactly; a NaN keeps its payload and its
// quiet bit, as numpy's own conversion does.
double half_to_double(std::uint16_t half) noexcept {
  const std::uint64_t sign = static_cast<std::uint64_t>(half & 0x8000u) << 48;
  const std::uint32_t exponent = half & 0x7c00u;
  std::uint32_t significand = half & 0x03ffu;
  if (exponent == 0x7c00u) {
    return std::bit_cast<double>(sign | 0x7ff0000000000000u |
                                 static_cast<std::uint64_t>(significand) << 42);
  }
  if (exponent != 0) {
    // Rebias the exponent from 15 to 1023, (1023 - 15) << 10 added to the
    // exponent and significand bits, and shift them into place.
    return std::bit_cast<double>(sign | (static_cast<std::uint64_t>(half & 0x7fffu) + 0xfc000u)
                                            << 42);
  }
  if (significand == 0) return std::bit_cast<double>(sign);
  // A subnormal half is a normal double: shift the leading one out.
  std::uint64_t shifts = 0;
  while ((significand & 0x0400u) == 0) {
    significand <<= 1;
    ++shifts;
  }
  const std::uint64_t double_exponent = 1023 - 15 + 1 - shifts;
  return std::bit_cast<double>(sign | double_exponent << 52 |
                               static_cast<std::uint64_t>(significand & 0x03ffu) << 42);
}

template <number_kind Kind, int Width, bool Swapped>
double read_element(const char* element) noexcept {
  const bits<Width> value = load<Width, Swapped>(element);
  if constexpr (Kind == number_kind::boolean) {
    return value != 0 ? 1.0 : 0.0;
  } else if constexpr (Kind == number_kind::unsigned_integer) {
    return static_cast<double>(value);
  } else if constexpr (Kind == number_kind::signed_integer) {
    using signed_bits = std::make_signed_t<bits<Width>>;
    return static_cast<double>(std::bit_cast<signed_bits>(value));
  } else if constexpr (Width == 2) {
    return half_to_double(value);
  } else if constexpr (Width == 4) {
    return static_cast<double>(std::bit_cast<float>(value));
  } else {
    return std::bit_cast<double>(value);
  }
}

struct strided_source {
  const char* base;
  std::int64_t cols;
  std::int64_t row_stride;
  std::int64_t column_stride;
};

// Rows converted per pass over the columns: the source rows of one pass
// stay in cache while every column takes its run of them, whatever the
// layout.
constexpr std::int64_t rows_per_pass = 64;

template <number_kind Kind, int Width, bool Swapped>
void copy_rows_of(const strided_source& source, std::int64_t first, std::int64_t last, double* out,
                  std::int64_t leading_dimension) noexcept {
  for (std::int64_t pass = first; pass < last; pass += rows_per_pass) {
    const std::int64_t end = std::min(last, pass + rows_per_pass);
    for (std::int64_t j = 0; j < source.cols; ++j) {
      const char* const column = source.base + j * source.column_stride;
      double* const target = out + j * leading_dimension - first;
      for (std::int64_t i = pass; i < end; ++i) {
        target[i] = read_element<Kind, Width, Swapped>(column + i * source.row_stride);
      }
    }
  }
}

using copy_function = void (*)(const strided_source&, std::int64_t, std::int64_t, double*,
                               std::int64_t) noexcept;

template <number_kind Kind, int Width>
copy_function copy_for_order(bool swapped) noexcept {
  return swapped ? &copy_rows_of<Kind, Width, true> : &copy_rows_of<Kind, Width, false>;
}

template <number_kind Kind>
copy_function copy_for_width(int width, bool swapped) noexcept {
  switch (width) {
    case 1:
      if constexpr (Kind == number_kind::floating) {
        return nullptr;
      } else {
        return copy_for_order<Kind, 1>(swapped);
      }
    case 2:
      return copy_for_order<Kind, 2>(swapped);
    case 4:
      return copy_for_order<Kind, 4>(swapped);
    case 8:
      return copy_for_order<Kind, 8>(swapped);
    default:
      return nullptr;
  }
}

// The conversion of one format; null for a format it does not know.
copy_function copy_for(const element_format& format) noexcept {
  switch (format.kind) {
    case number_kind::floating:
      return copy_for_width<number_kind::floating>(format.width, format.byte_swapped);
    case number_kind::signed_integer:
      return copy_for_width<number_kind::signed_integer>(format.width, format.byte_swapped);
    case number_kind::unsigned_integer:
      return copy_for_width<number_kind::unsigned_integer>(format.width, format.byte_swapped);
    case number_kind::boolean:
      return format.width == 1 ? copy_for_order<number_kind::boolean, 1>(false) : nullptr;
  }
  return nullptr;
}

constexpr std::int64_t double_size = sizeof(double);
constexpr std::int64_t blas_size_limit = std::numeric_limits<int>::max();

// A stride in doubles, when it is a positive whole number of them within
// BLAS's sizes and at least `least`.
std::optional<int> leading_dimension_of(std::int64_t stride, std::int64_t least) noexcept {
  if (stride % double_size != 0) return std::nullopt;
  const std::int64_t doubles = stride / double_size;
  if (doubles < std::max<std::int64_t>(least, 1) || doubles >= blas_size_limit) return std::nullopt;
  return static_cast<int>(doubles);
}

constexpr std::int64_t block_bytes = std::int64_t{1} << 19;
constexpr std::int64_t product_block_bytes = std::int64_t{1} << 15;

}  // namespace

bool is_readable(const element_format& format) noexcept { return copy_for(format) != nullptr; }

borrowed_matrix borrowed_matrix::row_range(std::int64_t first, std::int64_t last) const noexcept {
  return {base_ + first * row_stride_, last - first, cols_, row_stride_, column_stride_, format_};
}

std::optional<dense_double_layout> borrowed_matrix::dense_doubles() const noexcept {
  if (!format_.is_native_double() ||
      reinterpret_cast<std::uintptr_t>(base_) % alignof(double) != 0 || rows_ >= blas_size_limit ||
      cols_ >= blas_size_limit) {
    return std::nullopt;
  }
  const auto* const data = reinterpret_cast<const double*>(base_);
  // A single row or column has no stride to follow across it.
  if (rows_ <= 1 || row_stride_ == double_size) {
    const std::optional<int> ld =
        cols_ <= 1 ? leading_dimension(rows_) : leading_dimension_of(column_stride_, rows_);
    if (ld) return dense_double_layout{data, false, *ld};
  }
  if (cols_ <= 1 || column_stride_ == double_size) {
    const std::optional<int> ld =
        rows_ <= 1 ? leading_dimension(cols_) : leading_dimension_of(row_stride_, cols_);
    if (ld) return dense_double_layout{data, true, *ld};
  }
  return std::nullopt;
}

void borrowed_matrix::copy_rows(std::int64_t first, std::int64_t last, double* out,
                                std::int64_t leading_dimension) const noexcept {
  copy_for(format_)({base_, cols_, row_stride_, column_stride_}, first, last, out,
                    leading_dimension);
}

std::int64_t rows_per_block(std::int64_t cols) noexcept {
  return std::max<std::int64_t>(1, block_bytes / (double_size * std::max<std::int64_t>(cols, 1)));
}

void add_matrix_vector_product(const borrowed_matrix& matrix, n_array_view<const double, 1> x,
                               n_array_view<double, 1> out) {
  const std::int64_t rows = matrix.rows();
  const std::int64_t cols = matrix.cols();
  if (rows == 0 || cols == 0) return;
  if (const std::optional<dense_double_layout> dense = matrix.dense_doubles()) {
    // A row-major matrix is the transpose of a column-major one.
    if (dense->row_major) {
      blas::gemv<double>(transpose::transpose, library_size(cols), library_size(rows), 1.0,
                         dense->data, dense->leading_dimension, x.data(), 1, 1.0, out.data(), 1);
    } else {
      blas::gemv<double>(transpose::none, library_size(rows), library_size(cols), 1.0, dense->data,
                         dense->leading_dimension, x.data(), 1, 1.0, out.data(), 1);
    }
    return;
  }
  // Blocks small enough to stay in the first-level cache between their
  // conversion and their product, which adds column by column as BLAS's
  // column-major product does.
  scoped_allocator scratch;
  const std::int64_t block_rows =
      std::min(rows, std::max<std::int64_t>(1, product_block_bytes / (double_size * cols)));
  double* const block = scratch_matrix<double>(scratch, block_rows, cols).data();
  for (std::int64_t first = 0; first < rows; first += block_rows) {
    const std::int64_t count = std::min(block_rows, rows - first);
    matrix.copy_rows(first, first + count, block, count);
    double* const target = out.data() + first;
    for (std::int64_t j = 0; j < cols; ++j) {
      const double* const column = block + j * count;
      const double weight = x[j];
      for (std::int64_t i = 0; i < count; ++i) target[i] += column[i] * weight;
    }
  }
}

}  // namespace quarn
