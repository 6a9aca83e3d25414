#include "bridge/python/conversion.h"

#include <algorithm>
#include <array>
#include <limits>
#include <type_traits>
#include <utility>

#include "bridge/python/memory_error.h"
#include "bridge/python/numeric_buffer.h"
#include "bridge/python/python_error.h"
#include "bridge/python/writable_float64_buffer.h"
#include "common/numerics.h"
#include "common/platform/huge_pages.h"

namespace quarn::python_bridge {
namespace {

template <class T>
T read_item(PyObject* item);

template <>
double read_item<double>(PyObject* item) {
  const double value = PyFloat_AsDouble(item);
  if (value == -1.0 && PyErr_Occurred() != nullptr) throw python_error{};
  return value;
}

template <>
std::int64_t read_item<std::int64_t>(PyObject* item) {
  return to_long(item);
}

// The largest element count whose byte size the allocation can express.
template <class T>
constexpr std::int64_t max_element_count =
    static_cast<std::int64_t>(std::numeric_limits<std::ptrdiff_t>::max() / sizeof(T));

[[noreturn]] void raise_too_large() { raise_error(PyExc_MemoryError, "array too large"); }

// An input array is filled right after it is allocated.
template <class Array>
Array advised_for_filling(Array array) {
  platform::advise_huge_pages(array);
  return array;
}

template <class T>
n_array<T, 1> allocate_vector(std::int64_t size) {
  if (size > max_element_count<T>) raise_too_large();
  return advised_for_filling(translate_allocation_failure(
      [size] { return n_array<T, 1>{size}; }, "out of memory for a vector of %lld values",
      static_cast<long long>(size)));
}

template <class T>
n_array<T, 2> allocate_matrix(matrix_extents extents) {
  if (extents.rows < 0 || extents.cols < 0) {
    raise_formatted_error(PyExc_RuntimeError, "negative matrix shape (%lld, %lld)",
                          static_cast<long long>(extents.rows),
                          static_cast<long long>(extents.cols));
  }
  if (extents.cols != 0 && extents.rows > max_element_count<T> / extents.cols) raise_too_large();
  return advised_for_filling(translate_allocation_failure(
      [extents] {
        return n_array<T, 2>{extents.rows, extents.cols};
      },
      "out of memory for a %lld x %lld matrix", static_cast<long long>(extents.rows),
      static_cast<long long>(extents.cols)));
}

template <class Array>
Array read_buffer(const numeric_buffer& buffer, Array array) {
  buffer.copy_column_major(array.data());
  return array;
}

// An owning copy of a matrix, for a result conversion to read.
template <class S>
n_array<double, 2, S> owned_copy(n_array_view<const double, 2, S> matrix) {
  n_array<double, 2, S> copy = translate_allocation_failure(
      [matrix] {
        if constexpr (std::is_same_v<S, symmetric_structure>) {
          return n_array<double, 2, S>{matrix.rows()};
        } else {
          return n_array<double, 2, S>{matrix.rows(), matrix.cols()};
        }
      },
      "out of memory for a %lld x %lld matrix", static_cast<long long>(matrix.rows()),
      static_cast<long long>(matrix.cols()));
  if constexpr (std::is_same_v<S, symmetric_structure>) {
    copy_lower_triangle(matrix.rows(), matrix.data(), copy.data());
  } else {
    std::copy(matrix.data(), matrix.data() + matrix.size(), copy.data());
  }
  return copy;
}

// numpy.zeros(shape): numpy is imported by name on every call.
python_object numpy_zeros(const python_object& shape) {
  const python_object arguments{Py_BuildValue("(O)", shape.get())};
  const python_object zeros{import_attribute("numpy", "zeros")};
  return python_object{PyObject_Call(zeros.get(), arguments.get(), nullptr)};
}

void call_setter(const python_object& setter, const python_object& arguments) {
  const python_object result{PyObject_Call(setter.get(), arguments.get(), nullptr)};
}

python_object numpy_zeros(std::int64_t rows, std::int64_t cols) {
  return numpy_zeros(
      python_object{Py_BuildValue("(ll)", static_cast<long>(rows), static_cast<long>(cols))});
}

// Sets every (i, j) of a rows x cols array to element(i, j) by item
// assignment, column by column.
template <class Element>
void assign_items(const python_object& array, const Element& element, std::int64_t rows,
                  std::int64_t cols) {
  const python_object setter{PyObject_GetAttrString(array.get(), "__setitem__")};
  for (std::int64_t j = 0; j < cols; ++j) {
    for (std::int64_t i = 0; i < rows; ++i) {
      const python_object key{Py_BuildValue("(ll)", static_cast<long>(i), static_cast<long>(j))};
      call_setter(setter, python_object{Py_BuildValue("(Od)", key.get(), element(i, j))});
    }
  }
}

void assign_items(const python_object& array, const double* values, std::int64_t count) {
  const python_object setter{PyObject_GetAttrString(array.get(), "__setitem__")};
  for (std::int64_t i = 0; i < count; ++i) {
    call_setter(setter, python_object{Py_BuildValue("(ld)", static_cast<long>(i), values[i])});
  }
}

}  // namespace

std::int64_t to_long(PyObject* object) {
  const long value = PyLong_AsLong(object);
  if (value == -1 && PyErr_Occurred() != nullptr) throw python_error{};
  return value;
}

namespace {

// What a vector conversion does before it allocates.
std::int64_t declared_length(PyObject* object) {
  if (PyIter_Check(object)) raise_error(PyExc_TypeError, "not an iterable");
  const Py_ssize_t length = PyObject_Size(object);
  if (length < 0) throw python_error{};
  return length;
}

// Hands exactly `count` items of an iterable, each converted, to
// store(k, value) for k = 0, 1, ...
template <class T, class Store>
void read_items(PyObject* iterable, std::int64_t count, Store store) {
  const python_object iterator{PyObject_GetIter(iterable)};
  std::int64_t read = 0;
  while (PyObject* next = PyIter_Next(iterator.get())) {
    const python_object item{next};
    if (read == count) {
      raise_formatted_error(PyExc_RuntimeError, "iterable yields more than %lld items",
                            static_cast<long long>(count));
    }
    store(read, read_item<T>(item.get()));
    ++read;
  }
  throw_if_error_set();
  if (read < count) {
    raise_formatted_error(PyExc_RuntimeError, "iterable yields %lld items, expected %lld",
                          static_cast<long long>(read), static_cast<long long>(count));
  }
}

// Values handed to a visitor of read_through at a time.
constexpr std::int64_t visited_run_length = 512;

// A matrix read item by item keeps the rows read so far column-major at the
// front of its storage, in room for fewer rows per column than its shape
// declares, and spreads them out as more arrive: a first row written at its
// final place would touch a page of every column (a huge page, in a large
// matrix), while this way the memory touched stays within a few times what
// has been read. The rooms, from the smallest up, are the row count divided
// by 4 again and again (rounded up), the first one below 4 MiB or a single
// row, so a matrix about that small is written in place. The last spread
// starts from a quarter of the rows, so the rows moved add up to about a
// third of them.
std::int64_t quarter_row_room(std::int64_t room) { return (room + 3) / 4; }

template <class T>
std::int64_t first_row_room(matrix_extents extents) {
  // Without columns there is no storage, and the rows are not bounded by its size.
  if (extents.cols == 0) return extents.rows;
  constexpr std::int64_t least_room_bytes = std::int64_t{1} << 20;
  const std::int64_t least = least_room_bytes / static_cast<std::int64_t>(sizeof(T)) / extents.cols;
  std::int64_t room = extents.rows;
  while (room > 1 && quarter_row_room(room) >= least) room = quarter_row_room(room);
  return room;
}

std::int64_t next_row_room(std::int64_t rows, std::int64_t room) {
  std::int64_t next = rows;
  while (quarter_row_room(next) > room) next = quarter_row_room(next);
  return next;
}

// Moves the first `filled` rows of each column from columns `from` apart to
// `to` apart (to > from), the last column first, so that none is
// overwritten before it has moved.
template <class T>
void spread_columns(T* data, std::int64_t cols, std::int64_t filled, std::int64_t from,
                    std::int64_t to) {
  for (std::int64_t j = cols - 1; j > 0; --j) {
    std::copy_backward(data + j * from, data + j * from + filled, data + j * to + filled);
  }
}

template <class T>
n_array<T, 2> item_by_item_matrix(PyObject* object) {
  const matrix_extents extents = matrix_shape(object);
  n_array<T, 2> matrix = allocate_matrix<T>(extents);
  std::int64_t room = first_row_room<T>(extents);
  const python_object rows{PyObject_GetIter(object)};
  std::int64_t row = 0;
  while (PyObject* next = PyIter_Next(rows.get())) {
    const python_object items{next};
    if (row == extents.rows) {
      raise_formatted_error(PyExc_RuntimeError, "matrix yields more than %lld rows",
                            static_cast<long long>(extents.rows));
    }
    if (row == room) {
      const std::int64_t wider = next_row_room(extents.rows, room);
      spread_columns(matrix.data(), extents.cols, row, room, wider);
      room = wider;
    }
    // A matrix without columns has no storage to point into.
    T* const first = extents.cols == 0 ? nullptr : matrix.data() + row;
    copy_iterable(items.get(), first, room, extents.cols);
    ++row;
  }
  throw_if_error_set();
  if (row < extents.rows) {
    raise_formatted_error(PyExc_RuntimeError, "matrix yields %lld rows, expected %lld",
                          static_cast<long long>(row), static_cast<long long>(extents.rows));
  }
  return matrix;
}

}  // namespace

template <class T>
void copy_iterable(PyObject* iterable, T* first, std::int64_t stride, std::int64_t count) {
  read_items<T>(iterable, count,
                [first, stride](std::int64_t k, T value) { first[k * stride] = value; });
}

template <class T>
n_array<T, 1> to_n_array_vector(PyObject* object) {
  if constexpr (std::is_same_v<T, double>) {
    return vector_input{object}.to_n_array();
  } else {
    const std::int64_t length = declared_length(object);
    n_array<T, 1> vector = allocate_vector<T>(length);
    copy_iterable(object, vector.data(), 1, length);
    return vector;
  }
}

vector_input::vector_input(PyObject* object) : object_{object}, buffer_{object, 1} {
  size_ = buffer_.available() ? buffer_.rows() : declared_length(object);
}

n_array<double, 1> vector_input::to_n_array() const {
  if (buffer_.available()) return read_buffer(buffer_, allocate_vector<double>(size_));
  n_array<double, 1> vector = allocate_vector<double>(size_);
  copy_iterable(object_, vector.data(), 1, size_);
  return vector;
}

void vector_input::read_through(const run_visitor& visit) const {
  if (buffer_.available() && !visit) return;
  std::array<double, visited_run_length> run;
  const auto hand_over = [&run, &visit](std::int64_t length) {
    if (visit) visit({run.data(), length});
  };
  if (buffer_.available()) {
    for (std::int64_t first = 0; first < size_; first += visited_run_length) {
      const std::int64_t last = std::min(size_, first + visited_run_length);
      buffer_.copy_elements(first, last, run.data());
      hand_over(last - first);
    }
    return;
  }
  // An object may declare far more items than it would ever be asked for
  // by a copy, which could not have been allocated; the signal handlers
  // run between runs, so that Ctrl-C can end such a read.
  read_items<double>(object_, size_, [&](std::int64_t k, double value) {
    const std::int64_t slot = k % visited_run_length;
    run[slot] = value;
    if (slot == visited_run_length - 1) {
      hand_over(visited_run_length);
      if (PyErr_CheckSignals() != 0) throw python_error{};
    }
  });
  if (const std::int64_t rest = size_ % visited_run_length; rest != 0) hand_over(rest);
}

n_array<double, 1> to_n_array_vector_of_size(PyObject* object, std::int64_t expected,
                                             const char* wrong_size_message) {
  const vector_input input{object};
  if (input.size() != expected) {
    input.read_through();
    raise_error(PyExc_RuntimeError, wrong_size_message);
  }
  return input.to_n_array();
}

std::optional<std::int64_t> length_found_without_python_code(PyObject* object) {
  if (PyList_CheckExact(object)) return PyList_GET_SIZE(object);
  if (PyTuple_CheckExact(object)) return PyTuple_GET_SIZE(object);
  const numeric_buffer buffer{object, 1};
  if (buffer.available()) return buffer.rows();
  return std::nullopt;
}

matrix_extents matrix_shape(PyObject* object) {
  const python_object shape{PyObject_GetAttrString(object, "shape")};
  if (!PyTuple_Check(shape.get())) raise_error(PyExc_TypeError, "shape is not a tuple");
  if (PyTuple_GET_SIZE(shape.get()) != 2) {
    raise_error(PyExc_TypeError, "improper dimensions for a matrix");
  }
  return {to_long(PyTuple_GET_ITEM(shape.get(), 0)), to_long(PyTuple_GET_ITEM(shape.get(), 1))};
}

template <class T>
n_array<T, 2> to_n_array_matrix(PyObject* object) {
  if constexpr (std::is_same_v<T, double>) {
    return to_n_array_matrix(object, numeric_buffer{object, 2});
  } else {
    return item_by_item_matrix<T>(object);
  }
}

n_array<double, 2> to_n_array_matrix(PyObject* object, const numeric_buffer& buffer) {
  if (!buffer.available()) return item_by_item_matrix<double>(object);
  return read_buffer(buffer, allocate_matrix<double>({buffer.rows(), buffer.cols()}));
}

template void copy_iterable<double>(PyObject*, double*, std::int64_t, std::int64_t);
template void copy_iterable<std::int64_t>(PyObject*, std::int64_t*, std::int64_t, std::int64_t);
template n_array<double, 1> to_n_array_vector<double>(PyObject*);
template n_array<std::int64_t, 1> to_n_array_vector<std::int64_t>(PyObject*);
template n_array<double, 2> to_n_array_matrix<double>(PyObject*);
template n_array<std::int64_t, 2> to_n_array_matrix<std::int64_t>(PyObject*);

PyObject* import_attribute(const char* module_name, const char* attribute_name) {
  const python_object module{PyImport_ImportModule(module_name)};
  return PyObject_GetAttrString(module.get(), attribute_name);
}

python_object to_numpy_vector(const double* values, std::int64_t count) {
  n_array<double, 1> copy = allocate_vector<double>(count);
  std::copy(values, values + count, copy.data());
  return to_numpy_vector(std::move(copy));
}

python_object to_numpy_vector(n_array<double, 1>&& values) {
  const n_array<double, 1> owned = std::move(values);
  const std::int64_t count = owned.size();
  python_object array = numpy_zeros(python_object{Py_BuildValue("(l)", static_cast<long>(count))});
  if (const writable_float64_buffer buffer{array.get(), {count}}; buffer.available()) {
    std::copy(owned.data(), owned.data() + count, buffer.data());
    return array;
  }
  assign_items(array, owned.data(), count);
  return array;
}

numpy_result::numpy_result(std::initializer_list<std::int64_t> shape,
                           const char* out_of_memory_format)
    : rows_{*shape.begin()},
      cols_{shape.size() == 2 ? *(shape.begin() + 1) : 1},
      is_matrix_{shape.size() == 2} {
  const auto out_of_memory = [&] {
    raise_formatted_error(PyExc_MemoryError, out_of_memory_format, static_cast<long long>(rows_));
  };
  try {
    array_ = is_matrix_
                 ? numpy_zeros(rows_, cols_)
                 : numpy_zeros(python_object{Py_BuildValue("(l)", static_cast<long>(rows_))});
  } catch (const python_error&) {
    if (PyErr_ExceptionMatches(PyExc_MemoryError) == 0) throw;
    PyErr_Clear();
    out_of_memory();
  }
  buffer_.emplace(array_.get(), shape);
  if (buffer_->available()) return;
  buffer_.reset();
  try {
    owned_ = n_array<double, 1>{rows_ * cols_};
  } catch (const std::bad_alloc&) {
    out_of_memory();
  }
}

python_object numpy_result::take() && {
  if (buffer_) {
    buffer_.reset();
  } else if (is_matrix_) {
    const double* const values = owned_.data();
    const std::int64_t cols = cols_;
    assign_items(
        array_, [values, cols](std::int64_t i, std::int64_t j) { return values[i * cols + j]; },
        rows_, cols_);
  } else {
    assign_items(array_, owned_.data(), rows_);
  }
  return std::move(array_);
}

python_object make_numpy_matrix(const matrix_element_function& element, std::int64_t rows,
                                std::int64_t cols) {
  python_object array = numpy_zeros(rows, cols);
  if (const writable_float64_buffer buffer{array.get(), {rows, cols}}; buffer.available()) {
    double* const out = buffer.data();
    for (std::int64_t j = 0; j < cols; ++j) {
      for (std::int64_t i = 0; i < rows; ++i) out[i * cols + j] = element(i, j);
    }
    return array;
  }
  assign_items(array, element, rows, cols);
  return array;
}

python_object to_numpy_matrix(n_array_view<const double, 2> matrix) {
  return to_numpy_matrix(owned_copy(matrix));
}

python_object to_numpy_matrix(n_array<double, 2>&& matrix) {
  const n_array<double, 2> owned = std::move(matrix);
  return make_numpy_matrix([&owned](std::int64_t i, std::int64_t j) { return owned(i, j); },
                           owned.rows(), owned.cols());
}

python_object to_numpy_matrix(n_array_view<const double, 2, symmetric_structure> matrix) {
  return to_numpy_matrix(owned_copy(matrix));
}

python_object to_numpy_matrix(n_array<double, 2, symmetric_structure>&& matrix) {
  const n_array<double, 2, symmetric_structure> owned = std::move(matrix);
  return make_numpy_matrix(
      [&owned](std::int64_t i, std::int64_t j) { return owned(std::max(i, j), std::min(i, j)); },
      owned.rows(), owned.cols());
}

}  // namespace quarn::python_bridge
