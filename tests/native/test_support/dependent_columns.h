#pragma once

// Random designs whose last column depends exactly on the others, for the
// rank tests of the objectives that need full column rank: three Gaussian
// columns with their own scales and offsets, then a copy of one of them, a
// multiple, or a sum of two, as data in its own units (the objectives see it
// after normalization). The target is positive and skewed.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/normalizer.h"
#include "n_array/n_array.h"

namespace test_support {

enum class fourth_column { independent, copy, multiple, large_multiple, sum };

inline const std::vector<fourth_column> dependent_fourth_columns{
    fourth_column::copy, fourth_column::multiple, fourth_column::large_multiple,
    fourth_column::sum};

inline const char* name_of(fourth_column kind) {
  switch (kind) {
    case fourth_column::independent:
      return "independent";
    case fourth_column::copy:
      return "copy";
    case fourth_column::multiple:
      return "multiple";
    case fourth_column::large_multiple:
      return "large multiple";
    case fourth_column::sum:
      return "sum";
  }
  return "unknown";
}

struct raw_design {
  quarn::n_array<double, 2> features;
  quarn::n_array<double, 1> target;
};

inline raw_design design_with(fourth_column kind, std::int64_t n, unsigned seed) {
  std::mt19937 generator{seed};
  std::normal_distribution<double> normal;
  const double scales[] = {1.0, 3.0, 0.5};
  const double offsets[] = {2.0, -1.0, 0.0};
  raw_design data{quarn::n_array<double, 2>{n, 4}, quarn::n_array<double, 1>{n}};
  for (std::int64_t j = 0; j < 3; ++j) {
    for (std::int64_t i = 0; i < n; ++i)
      data.features(i, j) = scales[j] * normal(generator) + offsets[j];
  }
  for (std::int64_t i = 0; i < n; ++i) {
    const double x0 = data.features(i, 0);
    const double x1 = data.features(i, 1);
    switch (kind) {
      case fourth_column::independent:
        data.features(i, 3) = 2.0 * normal(generator) + 1.0;
        break;
      case fourth_column::copy:
        data.features(i, 3) = x1;
        break;
      case fourth_column::multiple:
        data.features(i, 3) = -3.7 * x1;
        break;
      case fourth_column::large_multiple:
        data.features(i, 3) = 1e3 * x1;
        break;
      case fourth_column::sum:
        data.features(i, 3) = x0 + data.features(i, 2);
        break;
    }
    data.target[i] = std::exp(0.3 * x0 - 0.2 * x1 + 0.5 * normal(generator));
  }
  return data;
}

// The normalizations the models apply: centred and rescaled, centred only,
// and none.
inline const std::vector<quarn::model::normalization_options> model_normalizations{
    {true, true, false, true, true},
    {true, true, false, false, false},
    {false, false, false, false, false}};

// Whether building the objective from the normalizer and the raw data throws
// the rank error.
template <class Build>
bool refused_as_rank_deficient(Build build, const quarn::model::normalizer& normalization,
                               const raw_design& data) {
  try {
    build(normalization, data);
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "feature_matrix has linear dependent columns");
    return true;
  }
  return false;
}

// Over many data sets per normalization, row count and kind of fourth
// column, so that no verdict rests on how one data set happens to round:
// every dependent design is refused, every independent one accepted.
template <class Build>
void expect_refused_exactly_when_dependent(Build build) {
  constexpr unsigned data_sets = 500;
  std::vector<fourth_column> kinds = dependent_fourth_columns;
  kinds.push_back(fourth_column::independent);
  for (std::size_t f = 0; f < model_normalizations.size(); ++f) {
    for (const std::int64_t n : {5, 8, 40}) {
      for (const fourth_column kind : kinds) {
        std::vector<unsigned> wrong;
        for (unsigned seed = 0; seed < data_sets; ++seed) {
          const raw_design data = design_with(kind, n, seed);
          const quarn::model::normalizer normalization{model_normalizations[f], data.target,
                                                       data.features};
          if (refused_as_rank_deficient(build, normalization, data) !=
              (kind != fourth_column::independent)) {
            wrong.push_back(seed);
          }
        }
        EXPECT_TRUE(wrong.empty()) << name_of(kind) << ", " << n << " rows, normalization " << f
                                   << ": wrong for " << wrong.size() << " of " << data_sets
                                   << " data sets, the first seed " << wrong.front();
      }
    }
  }
}

}  // namespace test_support
