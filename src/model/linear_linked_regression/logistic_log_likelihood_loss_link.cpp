#include "model/linear_linked_regression/logistic_log_likelihood_loss_link.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace quarn::model {

namespace loss_link_detail {

namespace {

using vector_view = linear_loss_link::vector_view;
using output_view = linear_loss_link::output_view;

// Each input element is read before its output element is written, so `out`
// may alias `eta` or `y`.
template <class Function>
void apply_elementwise(vector_view y, vector_view eta, output_view out, Function f) {
  for (std::int64_t i = 0; i < out.size(); ++i) out[i] = f(y[i], eta[i]);
}

// The logistic function s of eta and its complement 1 - s, both to full
// relative precision from one exponential. Forming 1 - s by subtraction
// loses the complement's digits as eta grows (all of them beyond about 37),
// and with them the loss's higher derivatives.
struct logistic_split {
  double s;
  double complement;
};

logistic_split split_logistic(double eta) {
  const double e = std::exp(-std::abs(eta));
  const double larger = 1.0 / (1.0 + e);
  const double smaller = e * larger;
  if (eta >= 0.0) return {larger, smaller};
  return {smaller, larger};
}

// out_i = f(s_i, 1 - s_i) for the logistic function s of eta_i.
template <class Function>
void apply_to_logistic_split(vector_view eta, output_view out, Function f) {
  for (std::int64_t i = 0; i < out.size(); ++i) {
    const auto [s, complement] = split_logistic(eta[i]);
    out[i] = f(s, complement);
  }
}

// log(1 + exp(-t)) without overflow of exp for very negative margins t.
double logistic_loss(double margin) {
  return std::log1p(std::exp(-std::abs(margin))) + std::max(-margin, 0.0);
}

}  // namespace

void logistic_log_likelihood_loss_link::compute_inverse_link(vector_view eta,
                                                             output_view out) const {
  for (std::int64_t i = 0; i < out.size(); ++i) out[i] = 1.0 / (std::exp(-eta[i]) + 1.0);
}

bool logistic_log_likelihood_loss_link::compute_loss(vector_view y, vector_view eta,
                                                     output_view out) const {
  apply_elementwise(y, eta, out, [](double target, double predictor) {
    return logistic_loss(target * predictor);
  });
  return true;
}

bool logistic_log_likelihood_loss_link::compute_loss_derivative(vector_view y, vector_view eta,
                                                                output_view out) const {
  apply_elementwise(y, eta, out, [](double target, double predictor) {
    return -target / (std::exp(target * predictor) + 1.0);
  });
  return true;
}

bool logistic_log_likelihood_loss_link::compute_loss_second_derivative(vector_view, vector_view eta,
                                                                       output_view out) const {
  apply_to_logistic_split(eta, out, [](double s, double c) { return c * s; });
  return true;
}

bool logistic_log_likelihood_loss_link::compute_loss_third_derivative(vector_view, vector_view eta,
                                                                      output_view out) const {
  apply_to_logistic_split(eta, out, [](double s, double c) { return (c - s) * s * c; });
  return true;
}

bool logistic_log_likelihood_loss_link::compute_loss_fourth_derivative(vector_view, vector_view eta,
                                                                       output_view out) const {
  apply_to_logistic_split(
      eta, out, [](double s, double c) { return s * c * (s * s + c * c) - 4.0 * s * s * c * c; });
  return true;
}

}  // namespace loss_link_detail

std::unique_ptr<linear_loss_link> make_logistic_log_likelihood_loss_link() {
  return std::make_unique<loss_link_detail::logistic_log_likelihood_loss_link>();
}

}  // namespace quarn::model
