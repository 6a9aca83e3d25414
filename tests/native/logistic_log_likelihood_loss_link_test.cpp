#include "model/linear_linked_regression/logistic_log_likelihood_loss_link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using quarn::model::linear_loss_link;
using quarn::model::loss_link_detail::logistic_log_likelihood_loss_link;
using vector_view = linear_loss_link::vector_view;
using output_view = linear_loss_link::output_view;

constexpr double epsilon = std::numeric_limits<double>::epsilon();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

using loss_operation = bool (linear_loss_link::*)(vector_view, vector_view, output_view) const;

// The loss and its derivatives in order, so that operation k + 1 is the
// derivative in eta of operation k.
struct loss_order {
  const char* name;
  loss_operation operation;
  // An independent long double evaluation of the same quantity.
  long double (*reference)(long double y, long double eta);
};

// s and 1 - s each evaluated directly, with no subtraction.
long double logistic(long double eta) { return 1.0L / (1.0L + std::exp(-eta)); }
long double logistic_complement(long double eta) { return 1.0L / (1.0L + std::exp(eta)); }

long double reference_loss(long double y, long double eta) {
  const long double t = y * eta;
  return std::log1p(std::exp(-std::fabs(t))) + std::max(-t, 0.0L);
}
long double reference_first(long double y, long double eta) {
  return -y * logistic_complement(y * eta);
}
long double reference_second(long double, long double eta) {
  return logistic(eta) * logistic_complement(eta);
}
long double reference_third(long double, long double eta) {
  return -reference_second(0.0L, eta) * std::tanh(eta / 2.0L);
}
long double reference_fourth(long double, long double eta) {
  const long double v = reference_second(0.0L, eta);
  return v * (1.0L - 6.0L * v);
}

const std::array<loss_order, 5> loss_orders{{
    {"loss", &linear_loss_link::compute_loss, reference_loss},
    {"first derivative", &linear_loss_link::compute_loss_derivative, reference_first},
    {"second derivative", &linear_loss_link::compute_loss_second_derivative, reference_second},
    {"third derivative", &linear_loss_link::compute_loss_third_derivative, reference_third},
    {"fourth derivative", &linear_loss_link::compute_loss_fourth_derivative, reference_fourth},
}};

double evaluate(const loss_order& order, double y, double eta) {
  const logistic_log_likelihood_loss_link link;
  double out = nan;
  EXPECT_TRUE(
      (link.*order.operation)(vector_view{&y, 1}, vector_view{&eta, 1}, output_view{&out, 1}));
  return out;
}

double inverse_link(double eta) {
  const logistic_log_likelihood_loss_link link;
  double out = nan;
  link.compute_inverse_link(vector_view{&eta, 1}, output_view{&out, 1});
  return out;
}

TEST(LogisticLossLink, ValuesAtZeroPredictor) {
  for (const double y : {-1.0, 1.0}) {
    SCOPED_TRACE(y);
    EXPECT_DOUBLE_EQ(inverse_link(0.0), 0.5);
    EXPECT_DOUBLE_EQ(evaluate(loss_orders[0], y, 0.0), 0.6931471805599453);
    EXPECT_DOUBLE_EQ(evaluate(loss_orders[1], y, 0.0), -y / 2.0);
    EXPECT_DOUBLE_EQ(evaluate(loss_orders[2], y, 0.0), 0.25);
    EXPECT_DOUBLE_EQ(evaluate(loss_orders[3], y, 0.0), 0.0);
    EXPECT_DOUBLE_EQ(evaluate(loss_orders[4], y, 0.0), -0.125);
  }
}

// Predictors from the centre out to where exp(|eta|) overflows a double and
// 1 - s computed by subtraction has lost all its digits.
const std::vector<double> wide_predictors{-1e5, -800.0, -709.9, -300.0, -60.0, -37.5, -20.0,
                                          -3.0, -0.7,   -1e-9,  0.0,    1e-9,  0.4,   5.0,
                                          20.0, 37.5,   60.0,   300.0,  709.9, 800.0, 1e5};

// Every operation agrees with its long double reference to a few ulps, for
// both targets, wherever the true value is a normal double. Near their
// roots (eta = 0 for the third derivative) the odd derivatives are a
// difference of two terms of the size of s (1 - s), so the error allowed is
// relative to that scale as well; at large |eta| the scale is exp(-|eta|)
// and the check stays relative.
TEST(LogisticLossLink, MatchesLongDoubleReferenceOverWideRange) {
  for (const loss_order& order : loss_orders) {
    for (const double y : {-1.0, 1.0}) {
      for (const double eta : wide_predictors) {
        SCOPED_TRACE(std::string(order.name) + " y=" + std::to_string(y) +
                     " eta=" + std::to_string(eta));
        const long double expected = order.reference(y, eta);
        const double actual = evaluate(order, y, eta);
        if (std::fabs(expected) < std::numeric_limits<double>::min()) {
          EXPECT_LE(std::fabs(actual), 1e-300);
        } else {
          const long double scale = std::fabs(expected) + reference_second(0.0L, eta);
          EXPECT_LE(std::fabs(actual - expected), 16 * epsilon * scale)
              << "actual " << actual << " expected " << static_cast<double>(expected);
        }
      }
    }
  }
}

// Far beyond the overflow point of exp the loss stays the finite margin
// itself, and the derivative saturates at -y or vanishes.
TEST(LogisticLossLink, ExtremeMarginsStayFinite) {
  EXPECT_DOUBLE_EQ(evaluate(loss_orders[0], 1.0, -800.0), 800.0);
  EXPECT_DOUBLE_EQ(evaluate(loss_orders[0], -1.0, 800.0), 800.0);
  EXPECT_EQ(evaluate(loss_orders[0], 1.0, 800.0), 0.0);
  EXPECT_EQ(evaluate(loss_orders[1], 1.0, -800.0), -1.0);
  EXPECT_EQ(evaluate(loss_orders[1], -1.0, 800.0), 1.0);
  EXPECT_EQ(evaluate(loss_orders[1], 1.0, 800.0), 0.0);
  EXPECT_EQ(inverse_link(-800.0), 0.0);
  EXPECT_EQ(inverse_link(800.0), 1.0);
  const double infinity = std::numeric_limits<double>::infinity();
  EXPECT_EQ(evaluate(loss_orders[0], 1.0, -infinity), infinity);
  EXPECT_EQ(evaluate(loss_orders[0], 1.0, infinity), 0.0);
  for (std::size_t k = 2; k < loss_orders.size(); ++k) {
    EXPECT_EQ(evaluate(loss_orders[k], 1.0, infinity), 0.0) << loss_orders[k].name;
    EXPECT_EQ(evaluate(loss_orders[k], 1.0, -infinity), 0.0) << loss_orders[k].name;
  }
}

// Operation k + 1 against a central difference of operation k. The
// tolerance is relative to the derivative plus the rounding error of the
// difference, which is itself relative to the size of operation k: at large
// eta all the derivatives are of order exp(-|eta|), so the check keeps its
// relative strength there.
TEST(LogisticLossLink, DerivativesMatchCentralDifferences) {
  const double step = 1e-4;
  for (std::size_t k = 0; k + 1 < loss_orders.size(); ++k) {
    for (const double y : {-1.0, 1.0}) {
      for (const double eta : {-700.0, -300.0, -60.0, -30.0, -5.0, -0.7, 0.0, 0.4, 3.0, 20.0, 37.0,
                               60.0, 300.0, 700.0}) {
        SCOPED_TRACE(std::string(loss_orders[k + 1].name) + " y=" + std::to_string(y) +
                     " eta=" + std::to_string(eta));
        const double above = evaluate(loss_orders[k], y, eta + step);
        const double below = evaluate(loss_orders[k], y, eta - step);
        const double difference = (above - below) / (2.0 * step);
        const double analytic = evaluate(loss_orders[k + 1], y, eta);
        const double rounding = 8.0 * epsilon * std::max(std::fabs(above), std::fabs(below)) / step;
        EXPECT_NEAR(analytic, difference, 1e-6 * std::fabs(analytic) + rounding);
      }
    }
  }
}

TEST(LogisticLossLink, InverseLinkMatchesReferenceAndWorksInPlace) {
  std::vector<double> eta = wide_predictors;
  std::vector<double> separate(eta.size(), nan);
  const logistic_log_likelihood_loss_link link;
  link.compute_inverse_link(vector_view{eta.data(), static_cast<std::int64_t>(eta.size())},
                            output_view{separate.data(), static_cast<std::int64_t>(eta.size())});
  for (std::size_t i = 0; i < eta.size(); ++i) {
    const long double expected = logistic(eta[i]);
    if (expected < std::numeric_limits<double>::min()) {
      EXPECT_LE(separate[i], 1e-300) << eta[i];
    } else {
      EXPECT_LE(std::fabs(separate[i] - expected), 4 * epsilon * expected) << eta[i];
    }
  }
  output_view in_place{eta.data(), static_cast<std::int64_t>(eta.size())};
  link.compute_inverse_link(in_place, in_place);
  EXPECT_EQ(eta, separate);
}

// The output may be the target or the predictor vector itself.
TEST(LogisticLossLink, LossOperationsWorkInPlace) {
  const std::vector<double> targets{1.0, -1.0, 1.0, -1.0, 1.0};
  const std::vector<double> predictors{-2.5, 0.3, 41.0, -800.0, 0.0};
  const auto n = static_cast<std::int64_t>(targets.size());
  const logistic_log_likelihood_loss_link link;
  for (const loss_order& order : loss_orders) {
    SCOPED_TRACE(order.name);
    std::vector<double> separate(targets.size(), nan);
    ASSERT_TRUE((link.*order.operation)(vector_view{targets.data(), n},
                                        vector_view{predictors.data(), n},
                                        output_view{separate.data(), n}));
    std::vector<double> eta = predictors;
    ASSERT_TRUE((link.*order.operation)(vector_view{targets.data(), n}, vector_view{eta.data(), n},
                                        output_view{eta.data(), n}));
    EXPECT_EQ(eta, separate);
    std::vector<double> y = targets;
    ASSERT_TRUE((link.*order.operation)(vector_view{y.data(), n}, vector_view{predictors.data(), n},
                                        output_view{y.data(), n}));
    EXPECT_EQ(y, separate);
  }
}

// Only the output's length is processed, however long the inputs are.
TEST(LogisticLossLink, ProcessesOnlyTheOutputLength) {
  const std::vector<double> targets{1.0, -1.0, 1.0, -1.0};
  const std::vector<double> predictors{0.5, 1.5, -2.0, 3.0};
  const double sentinel = -12345.0;
  const logistic_log_likelihood_loss_link link;
  for (const loss_order& order : loss_orders) {
    SCOPED_TRACE(order.name);
    std::vector<double> out(4, sentinel);
    EXPECT_TRUE((link.*order.operation)(vector_view{targets.data(), 4},
                                        vector_view{predictors.data(), 4},
                                        output_view{out.data(), 2}));
    EXPECT_EQ(out[0], evaluate(order, targets[0], predictors[0]));
    EXPECT_EQ(out[1], evaluate(order, targets[1], predictors[1]));
    EXPECT_EQ(out[2], sentinel);
    EXPECT_EQ(out[3], sentinel);
    EXPECT_TRUE((link.*order.operation)(vector_view{targets.data(), 4},
                                        vector_view{predictors.data(), 4},
                                        output_view{out.data(), 0}));
    EXPECT_EQ(out[0], evaluate(order, targets[0], predictors[0]));
  }
  std::vector<double> out(4, sentinel);
  link.compute_inverse_link(vector_view{predictors.data(), 4}, output_view{out.data(), 1});
  EXPECT_EQ(out[0], inverse_link(predictors[0]));
  EXPECT_EQ(out[1], sentinel);
}

TEST(LogisticLossLink, NotANumberPropagates) {
  for (const loss_order& order : loss_orders) {
    EXPECT_TRUE(std::isnan(evaluate(order, 1.0, nan))) << order.name;
  }
  EXPECT_TRUE(std::isnan(inverse_link(nan)));
}

TEST(LogisticLossLink, MakerBuildsTheLogisticLink) {
  const auto link = quarn::model::make_logistic_log_likelihood_loss_link();
  ASSERT_NE(link, nullptr);
  EXPECT_NE(dynamic_cast<const logistic_log_likelihood_loss_link*>(link.get()), nullptr);
}

}  // namespace
