#pragma once

// The logistic log-likelihood loss link: for targets coded -1 and +1,
// l(y, eta) = log(1 + exp(-y eta)) and the inverse link is the logistic
// function 1 / (exp(-eta) + 1).

#include <memory>

#include "model/linear_linked_regression/linear_loss_link.h"

namespace quarn::model {

namespace loss_link_detail {

// Stateless: one object may serve any number of objectives and models. The
// targets are not checked; the results are plain floating-point values and
// every operation returns true.
class logistic_log_likelihood_loss_link : public linear_loss_link {
 public:
  void compute_inverse_link(vector_view eta, output_view out) const override;
  bool compute_loss(vector_view y, vector_view eta, output_view out) const override;
  bool compute_loss_derivative(vector_view y, vector_view eta, output_view out) const override;
  // The second to fourth derivatives are the same for both targets; y is not read.
  bool compute_loss_second_derivative(vector_view y, vector_view eta,
                                      output_view out) const override;
  bool compute_loss_third_derivative(vector_view y, vector_view eta,
                                     output_view out) const override;
  bool compute_loss_fourth_derivative(vector_view y, vector_view eta,
                                      output_view out) const override;
};

}  // namespace loss_link_detail

std::unique_ptr<linear_loss_link> make_logistic_log_likelihood_loss_link();

}  // namespace quarn::model
