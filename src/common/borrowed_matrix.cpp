#include "common/borrowed_matrix.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

#include "common/blas.h"
#include "common/parallel_for.h"
#include "common/platform/blas_threads.h"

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

// How an element is held once its bytes are in this machine's order: the
// C++ type whose value is the element's (half precision and booleans as
// their bits).
template <number_kind Kind, int Width>
using held_type = std::conditional_t<
    Kind == number_kind::floating && Width == 4, float,
    std::conditional_t<Kind == number_kind::floating && Width == 8, double,
                       std::conditional_t<Kind == number_kind::signed_integer,
                                          std::make_signed_t<bits<Width>>, bits<Width>>>>;

template <number_kind Kind, int Width>
double to_double(held_type<Kind, Width> value) noexcept {
  if constexpr (Kind == number_kind::boolean) {
    // The bits of 1.0 masked by the test: a choice between 1.0 and 0.0
    // becomes a branch, which random data mispredicts.
    const std::uint64_t mask = 0 - static_cast<std::uint64_t>(value != 0);
    return std::bit_cast<double>(mask & std::bit_cast<std::uint64_t>(1.0));
  } else if constexpr (Kind == number_kind::floating && Width == 2) {
    return half_to_double(value);
  } else {
    return static_cast<double>(value);
  }
}

// The Count elements that follow each other from first (which need not be
// aligned) to values. Copied as an array of their type first, which the
// compiler converts a vector at a time where the type allows, and which
// stores to doubles cannot change (as they could change bytes read in
// place, since char may alias a double).
template <number_kind Kind, int Width, bool Swapped, int Count>
void read_adjacent(const char* first, double* values) noexcept {
  using held = held_type<Kind, Width>;
  held elements[Count];
  if constexpr (Swapped) {
    bits<Width> swapped[Count];
    std::memcpy(swapped, first, sizeof swapped);
    for (int c = 0; c < Count; ++c) elements[c] = std::bit_cast<held>(swapped_bytes(swapped[c]));
  } else {
    std::memcpy(elements, first, sizeof elements);
  }
  for (int c = 0; c < Count; ++c) values[c] = to_double<Kind, Width>(elements[c]);
}

template <number_kind Kind, int Width, bool Swapped>
double read_element(const char* element) noexcept {
  double value;
  read_adjacent<Kind, Width, Swapped, 1>(element, &value);
  return value;
}

struct strided_source {
  const char* base;
  std::int64_t cols;
  std::int64_t row_stride;
  std::int64_t column_stride;
};

// Elements converted per step of a run of adjacent ones: a loop of a fixed
// length, which the compiler vectorizes where the conversion can be
// vectorized.
constexpr int run_step = 8;

// Elements first[k * Width] to out[k] for k below count.
template <number_kind Kind, int Width, bool Swapped>
void convert_run(const char* first, std::int64_t count, double* out) noexcept {
  std::int64_t k = 0;
  for (; k + run_step <= count; k += run_step) {
    read_adjacent<Kind, Width, Swapped, run_step>(first + k * Width, out + k);
  }
  for (; k < count; ++k) out[k] = read_element<Kind, Width, Swapped>(first + k * Width);
}

// Rows converted per pass over the columns of a strided copy: the source
// rows of one pass stay in cache while every column takes its run of them,
// whatever the layout.
constexpr std::int64_t rows_per_pass = 64;

// Rows first .. last - 1 to out column-major, column j at
// out + j * leading_dimension.
template <number_kind Kind, int Width, bool Swapped>
void copy_rows_of(const strided_source& source, std::int64_t first, std::int64_t last, double* out,
                  std::int64_t leading_dimension) noexcept {
  if (source.row_stride == Width) {
    for (std::int64_t j = 0; j < source.cols; ++j) {
      convert_run<Kind, Width, Swapped>(source.base + j * source.column_stride + first * Width,
                                        last - first, out + j * leading_dimension);
    }
    return;
  }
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

// Where the compiler converts adjacent elements a vector at a time with the
// baseline instruction set: native floats and 32-bit integers. Other
// formats are converted one by one straight into the lanes: through an
// array, the vector read of scalar stores would wait for each of them.
template <number_kind Kind, int Width, bool Swapped>
constexpr bool converts_in_vectors =
    !Swapped && Width == 4 &&
    (Kind == number_kind::floating || Kind == number_kind::signed_integer);

// Two doubles in one register of the baseline instruction set: the product
// sums each row in lanes of these, which the compiler keeps in registers.
using double_pair = double __attribute__((vector_size(2 * sizeof(double))));

// Rows whose sums the product builds side by side, and the columns of a row
// it takes at a time, in two pairs of lanes: each lane's sum is a chain of
// additions whose latency the other chains fill.
constexpr int rows_per_group = 4;
constexpr std::int64_t columns_per_step = 4;

// out[first + r] = intercept + the sum over j of element (first + r, j),
// converted as it is read, times x[j], for r below Rows. Column j falls in
// lane j mod 4 of the row's sums up to the last whole step; the columns
// after it are added one by one.
template <number_kind Kind, int Width, bool Swapped, bool AdjacentColumns, int Rows>
void row_sums(const strided_source& source, std::int64_t first, const double* x, double intercept,
              double* out) noexcept {
  const std::int64_t column_stride = AdjacentColumns ? Width : source.column_stride;
  const char* const rows = source.base + first * source.row_stride;
  // -0 added to a sum leaves it as it is, the sign of a zero included.
  double_pair sums[Rows][2];
#pragma GCC unroll 4
  for (int r = 0; r < Rows; ++r) sums[r][0] = sums[r][1] = double_pair{-0.0, -0.0};
  std::int64_t j = 0;
  for (; j + columns_per_step <= source.cols; j += columns_per_step) {
    double_pair weights[2];
    std::memcpy(weights, x + j, sizeof weights);
#pragma GCC unroll 4
    for (int r = 0; r < Rows; ++r) {
      const char* const elements = rows + r * source.row_stride + j * column_stride;
      if constexpr (AdjacentColumns && converts_in_vectors<Kind, Width, Swapped>) {
        double values[columns_per_step];
        read_adjacent<Kind, Width, Swapped, columns_per_step>(elements, values);
        sums[r][0] += double_pair{values[0], values[1]} * weights[0];
        sums[r][1] += double_pair{values[2], values[3]} * weights[1];
      } else {
        const auto pair = [elements, column_stride](int c) {
          return double_pair{
              read_element<Kind, Width, Swapped>(elements + c * column_stride),
              read_element<Kind, Width, Swapped>(elements + (c + 1) * column_stride)};
        };
        sums[r][0] += pair(0) * weights[0];
        sums[r][1] += pair(2) * weights[1];
      }
    }
  }
#pragma GCC unroll 4
  for (int r = 0; r < Rows; ++r) {
    const double_pair lanes = sums[r][0] + sums[r][1];
    double sum = lanes[0] + lanes[1];
    const char* const row = rows + r * source.row_stride;
    for (std::int64_t k = j; k < source.cols; ++k) {
      sum += read_element<Kind, Width, Swapped>(row + k * column_stride) * x[k];
    }
    out[first + r] = intercept + sum;
  }
}

constexpr std::int64_t cache_line_bytes = 64;

// How far ahead of the rows being summed the product asks for their cache
// lines: on its own the hardware prefetcher keeps too few lines in flight
// for one thread to read a long array at the memory's speed.
constexpr std::int64_t prefetch_distance_bytes = 4096;

// Asks for the cache lines of [first, first + bytes), bytes > 0, without
// waiting for them.
void prefetch(const char* first, std::int64_t bytes) noexcept {
  for (std::int64_t offset = 0; offset < bytes; offset += cache_line_bytes) {
    __builtin_prefetch(first + offset);
  }
  __builtin_prefetch(first + bytes - 1);
}

// out = intercept + matrix * x in one pass, each element converted as it
// is read. Where the elements of a row lie in order at most a cache line
// apart, the rows some KiB ahead are prefetched; other layouts
// (column-major, say) read every column as a stream the hardware follows.
template <number_kind Kind, int Width, bool Swapped, bool AdjacentColumns>
void product_in_layout(const strided_source& source, std::int64_t rows, const double* x,
                       double intercept, double* out) noexcept {
  const bool rows_prefetched =
      source.column_stride >= 0 && source.column_stride <= cache_line_bytes;
  const std::int64_t row_bytes = (source.cols - 1) * source.column_stride + Width;
  const std::int64_t ahead = std::max<std::int64_t>(
      rows_per_group,
      prefetch_distance_bytes / std::max<std::int64_t>(std::abs(source.row_stride), 1));
  std::int64_t first = 0;
  for (; first + rows_per_group <= rows; first += rows_per_group) {
    if (rows_prefetched && first + ahead + rows_per_group <= rows) {
      const char* const ahead_rows = source.base + (first + ahead) * source.row_stride;
      if (source.row_stride == row_bytes) {
        prefetch(ahead_rows, rows_per_group * row_bytes);
      } else {
        for (int r = 0; r < rows_per_group; ++r) {
          prefetch(ahead_rows + r * source.row_stride, row_bytes);
        }
      }
    }
    row_sums<Kind, Width, Swapped, AdjacentColumns, rows_per_group>(source, first, x, intercept,
                                                                    out);
  }
  for (; first < rows; ++first) {
    row_sums<Kind, Width, Swapped, AdjacentColumns, 1>(source, first, x, intercept, out);
  }
}

template <number_kind Kind, int Width, bool Swapped>
void product_of(const strided_source& source, std::int64_t rows, const double* x, double intercept,
                double* out) noexcept {
  if (source.column_stride == Width) {
    product_in_layout<Kind, Width, Swapped, true>(source, rows, x, intercept, out);
  } else {
    product_in_layout<Kind, Width, Swapped, false>(source, rows, x, intercept, out);
  }
}

// kernel.template operator()<Kind, Width, Swapped>() for the format's own
// instantiation, or nullptr when the conversion does not know the format.
template <number_kind Kind, class Kernel>
auto for_width(int width, bool swapped, const Kernel& kernel) noexcept {
  const auto for_order = [&]<int Width>() {
    return swapped ? kernel.template operator()<Kind, Width, true>()
                   : kernel.template operator()<Kind, Width, false>();
  };
  using result = decltype(kernel.template operator()<Kind, 8, false>());
  switch (width) {
    case 1:
      if constexpr (Kind == number_kind::floating) {
        return result{nullptr};
      } else {
        return kernel.template operator()<Kind, 1, false>();
      }
    case 2:
      return for_order.template operator()<2>();
    case 4:
      return for_order.template operator()<4>();
    case 8:
      return for_order.template operator()<8>();
    default:
      return result{nullptr};
  }
}

template <class Kernel>
auto for_format(const element_format& format, const Kernel& kernel) noexcept {
  using result = decltype(kernel.template operator()<number_kind::floating, 8, false>());
  switch (format.kind) {
    case number_kind::floating:
      return for_width<number_kind::floating>(format.width, format.byte_swapped, kernel);
    case number_kind::signed_integer:
      return for_width<number_kind::signed_integer>(format.width, format.byte_swapped, kernel);
    case number_kind::unsigned_integer:
      return for_width<number_kind::unsigned_integer>(format.width, format.byte_swapped, kernel);
    case number_kind::boolean:
      return format.width == 1 ? kernel.template operator()<number_kind::boolean, 1, false>()
                               : result{nullptr};
  }
  return result{nullptr};
}

using copy_function = void (*)(const strided_source&, std::int64_t, std::int64_t, double*,
                               std::int64_t) noexcept;

copy_function copy_for(const element_format& format) noexcept {
  return for_format(format, []<number_kind Kind, int Width, bool Swapped>() -> copy_function {
    return &copy_rows_of<Kind, Width, Swapped>;
  });
}

using product_function = void (*)(const strided_source&, std::int64_t, const double*, double,
                                  double*) noexcept;

product_function product_for(const element_format& format) noexcept {
  return for_format(format, []<number_kind Kind, int Width, bool Swapped>() -> product_function {
    return &product_of<Kind, Width, Swapped>;
  });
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

// The fewest elements a converted product hands to a thread of its own:
// summing them takes longer than waking the thread.
constexpr std::int64_t elements_per_range = std::int64_t{1} << 16;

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

void affine_product(const borrowed_matrix& matrix, n_array_view<const double, 1> x,
                    double intercept, n_array_view<double, 1> out) {
  const std::int64_t rows = matrix.rows();
  const std::int64_t cols = matrix.cols();
  const std::optional<dense_double_layout> dense = matrix.dense_doubles();
  if (cols == 0 || dense) std::fill(out.begin(), out.end(), intercept);
  if (rows == 0 || cols == 0) return;
  if (dense) {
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
  // Each row's sum is the same whichever range it falls in, so the ranges
  // change nothing but the time.
  const product_function product = product_for(matrix.format_);
  const int threads = platform::blas_thread_count();
  const std::int64_t ranges =
      std::clamp<std::int64_t>(rows * cols / elements_per_range, 1, std::max(threads, 1));
  parallel_for(ranges, threads, [&](std::int64_t index) {
    const std::int64_t first = rows * index / ranges;
    const std::int64_t last = rows * (index + 1) / ranges;
    product({matrix.base_ + first * matrix.row_stride_, cols, matrix.row_stride_,
             matrix.column_stride_},
            last - first, x.data(), intercept, out.data() + first);
  });
}

}  // namespace quarn
