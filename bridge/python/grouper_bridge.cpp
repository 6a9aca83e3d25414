#include "bridge/python/grouper_bridge.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "bridge/python/conversion.h"
#include "bridge/python/python_error.h"

namespace quarn::python_bridge {
namespace {

// Below -1, so every consecutiveness test refuses it.
constexpr long invalid_group_id = std::numeric_limits<long>::min();

long truncate_group_id(double value) noexcept {
  // 2^63 as a double; the range test is false for NaN.
  constexpr double bound = 9223372036854775808.0;
  if (!(value >= -bound && value < bound)) return invalid_group_id;
  return static_cast<long>(value);
}

constexpr const char* wrong_size_message = "variable groupings not sized correct";

[[noreturn]] void raise_ids_not_consecutive() {
  raise_error(PyExc_RuntimeError, "variable groupings not correct");
}

void check_group_ids(const long* ids, std::int64_t count, bool allow_fixed) {
  if (!model::are_group_ids_consecutive(ids, count, allow_fixed)) raise_ids_not_consecutive();
}

// The test of check_group_ids with -1 allowed, on ids seen a run at a time
// and not kept. The ids other than -1 are exactly 0..k-1 when none is below
// -1 or at or beyond the number of ids (that leaves a gap below it), and
// they take as many distinct values as the largest plus one. An answer may
// declare far more ids than it yields before its read fails, so what the
// census holds grows with the ids read, never with their values or the
// declared count: a bit per value up to the largest id below twice the
// number read, and the larger ids in a set until the bits reach them.
class group_id_census {
 public:
  explicit group_id_census(std::int64_t count) : count_{count} {}

  void add(n_array_view<const double, 1> values) {
    read_ += values.size();
    for (const double value : values) add(truncate_group_id(value));
  }

  bool consecutive() const { return !out_of_range_ && distinct_ == largest_ + 1; }

 private:
  void add(long id) {
    if (id == -1 || out_of_range_) return;
    if (id < 0 || id >= count_) {
      out_of_range_ = true;
      return;
    }
    largest_ = std::max(largest_, id);
    const auto index = static_cast<std::size_t>(id);
    if (index >= seen_.size() && id < 2 * read_) widen_bits(index + 1);
    if (index < seen_.size()) {
      if (!seen_[index]) ++distinct_;
      seen_[index] = true;
    } else if (beyond_.insert(id).second) {
      ++distinct_;
    }
  }

  // At least twofold, so that the set is gone through once for each
  // doubling; the bits stay below four times the number read.
  void widen_bits(std::size_t least) {
    const std::size_t size = std::max(least, 2 * seen_.size());
    seen_.resize(size);
    std::erase_if(beyond_, [this, size](long id) {
      const auto index = static_cast<std::size_t>(id);
      if (index >= size) return false;
      seen_[index] = true;
      return true;
    });
  }

  std::int64_t count_;
  std::int64_t read_ = 0;
  bool out_of_range_ = false;
  long largest_ = -1;
  std::int64_t distinct_ = 0;
  std::vector<bool> seen_;
  std::unordered_set<long> beyond_;
};

std::vector<model::variable_assignment> assignments_of(n_array<double, 1> values) {
  std::vector<long> ids(static_cast<std::size_t>(values.size()));
  std::transform(values.begin(), values.end(), ids.begin(), truncate_group_id);
  values = n_array<double, 1>{};
  check_group_ids(ids.data(), static_cast<std::int64_t>(ids.size()), /*allow_fixed=*/true);

  std::vector<model::variable_assignment> assignments;
  assignments.reserve(ids.size());
  for (const long id : ids) {
    if (id == -1) {
      assignments.emplace_back(0.0);
    } else {
      assignments.emplace_back(id);
    }
  }
  return assignments;
}

}  // namespace

grouper_bridge::grouper_bridge(PyObject* callable, bool pass_variable_count)
    : callable_{python_callback{callable}}, pass_variable_count_{pass_variable_count} {}

void grouper_bridge::operator()(n_array_view<long, 1> groups, PyObject* X, PyObject* y) const {
  const python_object arguments{pass_variable_count_
                                    ? Py_BuildValue("(OOl)", X, y, static_cast<long>(groups.size()))
                                    : Py_BuildValue("(OO)", X, y)};
  const python_object result = (*callable_)(arguments);
  const n_array<double, 1> values =
      to_n_array_vector_of_size(result.get(), groups.size(), wrong_size_message);
  std::transform(values.begin(), values.end(), groups.begin(), truncate_group_id);
  check_group_ids(groups.data(), groups.size(), /*allow_fixed=*/false);
}

std::vector<model::variable_assignment> make_variable_groups(const grouper_bridge& grouper,
                                                             PyObject* X, PyObject* y,
                                                             std::int64_t num_features) {
  if (!grouper.callable()) return {};
  const python_object answer = (*grouper.callable())(python_object{Py_BuildValue("(OO)", X, y)});
  const vector_input ids{answer.get()};
  if (ids.size() != 0 && ids.size() != num_features) {
    // The ids are tested as those of an answer of the right length would be.
    group_id_census census{ids.size()};
    ids.read_through([&census](n_array_view<const double, 1> run) { census.add(run); });
    if (!census.consecutive()) raise_ids_not_consecutive();
    raise_error(PyExc_RuntimeError, wrong_size_message);
  }
  return assignments_of(ids.to_n_array());
}

}  // namespace quarn::python_bridge
