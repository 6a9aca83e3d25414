#pragma once

// Conversion between Python values and arrays. Inputs are copied into owning
// arrays on the default memory resource: a vector from any sized,
// re-iterable collection of numbers, a matrix from any object with a
// two-item tuple `shape` that iterates row by row (an exact numpy array of
// numbers is read through its buffer instead, with the same result:
// numeric_buffer.h). Results are new numpy arrays made by numpy.zeros and
// filled in one pass through their buffer (writable_float64_buffer.h), or one
// item assignment at a time where the result exports no such buffer. Every failure throws
// python_error with the Python exception set, and a failed conversion frees what it allocated.
//
// Element counts are fixed before any element is copied (the length of a
// vector, the two shape values of a matrix); an input that yields more or
// fewer items than counted, or a negative shape value, is refused with
// RuntimeError, and a size that cannot be allocated with MemoryError.
//
// Making a result calls into the interpreter (numpy.zeros, and item
// assignment for every element where there is no buffer), and any of those
// calls may run Python code (the cycle collector's callbacks, for one) that
// refits or frees whatever the values came from. A result conversion
// therefore reads only values it owns: it copies the values it is given
// before its first interpreter call, or takes over an array passed to it as
// an rvalue; or, with numpy_result, the array is made first and the values
// are computed into it afterwards.

#include <Python.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>

#include "bridge/python/numeric_buffer.h"
#include "bridge/python/python_object.h"
#include "bridge/python/writable_float64_buffer.h"
#include "n_array/n_array.h"

namespace quarn::python_bridge {

struct matrix_extents {
  std::int64_t rows;
  std::int64_t cols;
};

std::int64_t to_long(PyObject* object);

// Copies exactly `count` items of an iterable, item k to first[k * stride];
// T is double (float conversion of each item) or std::int64_t (integer
// conversion).
template <class T>
void copy_iterable(PyObject* iterable, T* first, std::int64_t stride, std::int64_t count);

// Refuses iterators (TypeError "not an iterable"): a vector must be
// re-iterable, like a list, tuple, range or numpy array.
template <class T = double>
n_array<T, 1> to_n_array_vector(PyObject* object);

// A vector input whose length is known before any item is read, for callers
// that take only some lengths: they can refuse the others before anything of
// the object's declared size is allocated. Making one does what the
// conversion does before it allocates: it looks for a float64 buffer, else
// refuses an iterator (TypeError "not an iterable") and asks for the length,
// whose error passes on.
class vector_input {
 public:
  explicit vector_input(PyObject* object);
  vector_input(const vector_input&) = delete;
  vector_input& operator=(const vector_input&) = delete;

  std::int64_t size() const noexcept { return size_; }

  // What to_n_array_vector returns.
  n_array<double, 1> to_n_array() const;

  // Reads the items as to_n_array() would, with the same errors (an item
  // without a float conversion, an error while iterating, more or fewer
  // items than size()), but keeps none of them, so memory does not grow with
  // the length. `visit`, when given, sees the values in order, a run at a
  // time. A buffer cannot fail and is read only for a visitor. The signal
  // handlers run now and then during a read item by item, and a
  // KeyboardInterrupt they raise ends it.
  using run_visitor = std::function<void(n_array_view<const double, 1>)>;
  void read_through(const run_visitor& visit = {}) const;

 private:
  PyObject* object_;
  numeric_buffer buffer_;
  std::int64_t size_ = 0;
};

// The vector of `object` when it declares exactly `expected` items. One that
// declares another number is read through without being kept, so that its
// conversion errors come first as they would from a copy, and is then
// refused with RuntimeError `wrong_size_message`.
n_array<double, 1> to_n_array_vector_of_size(PyObject* object, std::int64_t expected,
                                             const char* wrong_size_message);

// The length a vector conversion of `object` would find, when finding it
// runs no Python code: for an exact numpy array of numbers, list or tuple.
std::optional<std::int64_t> length_found_without_python_code(PyObject* object);

// The two values of the object's `shape` tuple, unchecked.
matrix_extents matrix_shape(PyObject* object);

// Row k of the object lands at elements k + j * rows (column-major). Read
// item by item, a matrix touches memory in proportion to the rows it has
// yielded, whatever its shape declares.
template <class T = double>
n_array<T, 2> to_n_array_matrix(PyObject* object);

// The same, for a caller that has looked for the object's buffer already
// (to check its shape before copying it): an available buffer is read,
// otherwise the object item by item.
n_array<double, 2> to_n_array_matrix(PyObject* object, const numeric_buffer& buffer);

// A new reference to the module's attribute, or null with the exception set
// when the lookup fails; an import failure throws python_error.
PyObject* import_attribute(const char* module_name, const char* attribute_name);

// The values are copied first.
python_object to_numpy_vector(const double* values, std::int64_t count);

inline python_object to_numpy_vector(n_array_view<const double, 1> values) {
  return to_numpy_vector(values.data(), values.size());
}

// Takes the array over instead of copying it.
python_object to_numpy_vector(n_array<double, 1>&& values);

using matrix_element_function = std::function<double(std::int64_t row, std::int64_t col)>;

// Fills a rows x cols numpy.zeros result column by column from
// element(i, j): in one pass through its buffer where it exports one,
// otherwise by item assignment. element must read only memory that no Python
// code can change or free (an item-by-item fill calls into the interpreter
// between elements).
python_object make_numpy_matrix(const matrix_element_function& element, std::int64_t rows,
                                std::int64_t cols);

// The values are copied first; an rvalue array is taken over.
python_object to_numpy_matrix(n_array_view<const double, 2> matrix);
python_object to_numpy_matrix(n_array<double, 2>&& matrix);

// A result that is made before its values are computed, so that they can be
// written straight into it: numpy.zeros of the shape (one or two extents),
// whose values data() holds row-major. Making it may run Python code;
// writing the values runs none. Where the array exports no writable buffer
// of that shape, data() is owned storage, assigned item by item by take().
// A MemoryError of numpy.zeros, or a failed allocation of that storage,
// becomes MemoryError `out_of_memory_format` filled with the first extent.
class numpy_result {
 public:
  numpy_result(std::initializer_list<std::int64_t> shape, const char* out_of_memory_format);
  numpy_result(const numpy_result&) = delete;
  numpy_result& operator=(const numpy_result&) = delete;

  double* data() noexcept { return buffer_ ? buffer_->data() : owned_.data(); }

  // The array, holding the values written.
  python_object take() &&;

 private:
  python_object array_;
  std::int64_t rows_;
  std::int64_t cols_;
  bool is_matrix_;
  std::optional<writable_float64_buffer> buffer_;
  n_array<double, 1> owned_;
};

// The full symmetric matrix, mirrored from the lower triangle.
python_object to_numpy_matrix(n_array_view<const double, 2, symmetric_structure> matrix);
python_object to_numpy_matrix(n_array<double, 2, symmetric_structure>&& matrix);

}  // namespace quarn::python_bridge
