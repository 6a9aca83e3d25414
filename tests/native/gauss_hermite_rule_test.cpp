/*
 * Checks the nodes and weights that gauss_hermite_rule(n) returns for the weight e^(-t^2). It
 * compares the one- to three-point rules with their closed forms. For every size from 1 to 50 it
 * checks positive weights, mirrored and ascending nodes, and exact even moments. It then checks
 * how sizes outside 1..50 are handled.
 */
#include "model/warped_linear_regression/gauss_hermite_rule.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace {

using quarn::model::gauss_hermite_rule;

// sqrt(pi) is the integral of e^(-t^2) over the line, so it is the one-point weight and the sum of
// every rule's weights.
constexpr double sqrt_pi = 1.7724538509055159;

TEST(GaussHermiteRule, SmallRulesHaveTheirClosedForms) {
  const auto [one_node, one_weight] = gauss_hermite_rule(1);
  ASSERT_EQ(one_node.size(), 1);
  EXPECT_EQ(one_node[0], 0.0);
  EXPECT_NEAR(one_weight[0], sqrt_pi, 1e-15);

  const auto [two_nodes, two_weights] = gauss_hermite_rule(2);
  ASSERT_EQ(two_nodes.size(), 2);
  EXPECT_NEAR(two_nodes[0], -std::sqrt(0.5), 1e-15);
  EXPECT_NEAR(two_nodes[1], std::sqrt(0.5), 1e-15);
  for (const double w : two_weights) EXPECT_NEAR(w, sqrt_pi / 2.0, 1e-15);

  const auto [three_nodes, three_weights] = gauss_hermite_rule(3);
  ASSERT_EQ(three_nodes.size(), 3);
  EXPECT_NEAR(three_nodes[0], -std::sqrt(1.5), 1e-15);
  EXPECT_EQ(three_nodes[1], 0.0);
  EXPECT_NEAR(three_nodes[2], std::sqrt(1.5), 1e-15);
  EXPECT_NEAR(three_weights[0], sqrt_pi / 6.0, 1e-15);
  EXPECT_NEAR(three_weights[1], 2.0 * sqrt_pi / 3.0, 1e-15);
  EXPECT_NEAR(three_weights[2], sqrt_pi / 6.0, 1e-15);
}

// An n-point rule exact for every even moment below degree 2n is the Gauss
// rule: the integral of t^(2j) e^(-t^2) is Gamma(j + 1/2).
TEST(GaussHermiteRule, EveryRuleIsExactForPolynomialsBelowTwiceItsSize) {
  for (long n = 1; n <= 50; ++n) {
    SCOPED_TRACE(n);
    const auto [nodes, weights] = gauss_hermite_rule(n);
    ASSERT_EQ(nodes.size(), n);
    ASSERT_EQ(weights.size(), n);
    for (long j = 0; j < n; ++j) {
      EXPECT_GT(weights[j], 0.0);
      // Compared exactly, not within a tolerance: the rule must mirror nodes and weights about 0
      // bit for bit.
      EXPECT_EQ(nodes[j], -nodes[n - 1 - j]);
      EXPECT_EQ(weights[j], weights[n - 1 - j]);
      if (j > 0) {
        EXPECT_LT(nodes[j - 1], nodes[j]);
      }
    }
    // Odd moments vanish by the mirroring checked above, so only powers 0, 2, ..., 2n-2 are
    // summed, in long double.
    for (long power = 0; power < 2 * n; power += 2) {
      long double sum = 0.0L;
      for (long j = 0; j < n; ++j)
        sum += weights[j] * std::pow(static_cast<long double>(nodes[j]), power);
      // For example, power 4 gives tgamma(2.5) = 3 sqrt(pi) / 4, about 1.329.
      const double exact = std::tgamma(0.5 + static_cast<double>(power / 2));
      EXPECT_NEAR(static_cast<double>(sum) / exact, 1.0, 1e-12) << "degree " << power;
    }
  }
}

TEST(GaussHermiteRule, RequestsOutsideTheTableAreClamped) {
  const auto [fifty, fifty_weights] = gauss_hermite_rule(50);
  for (const long n : {51L, 1000L}) {
    const auto [nodes, weights] = gauss_hermite_rule(n);
    // Equal data pointers mean that larger requests share the 50-point rule's storage rather than
    // building new rules.
    EXPECT_EQ(nodes.data(), fifty.data());
    EXPECT_EQ(nodes.size(), 50);
    EXPECT_EQ(weights.data(), fifty_weights.data());
  }
  // Zero and negative sizes give empty rules rather than an error.
  for (const long n : {0L, -3L}) {
    const auto [nodes, weights] = gauss_hermite_rule(n);
    EXPECT_EQ(nodes.size(), 0);
    EXPECT_EQ(weights.size(), 0);
  }
}

}  // namespace
