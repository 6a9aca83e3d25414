/*
 * Records each iteration of a wrapped optimizer by interposing on two paths. step appends a record
 * holding the iteration's starting state, then forwards. The searcher handed out by step_searcher
 * appends one entry to that record around every trial. The wrapped optimizer fetches its searcher
 * through top, so its trials reach log_step_searcher. A trial must therefore run inside this
 * filter's step, which guarantees that records_ has a last record to write into.
 */
#include "optimization/trust_region_log_filter.h"

#include <cstddef>
#include <utility>

#include "optimization/forwarding_step_searcher.h"

namespace quarn {
namespace {

// Logs each trial into the last record of its filter.
class log_step_searcher final : public forwarding_step_searcher {
 public:
  log_step_searcher(trust_region_step_searcher& inner,
                    std::vector<trust_region_log_record>& records) noexcept
      : forwarding_step_searcher{inner}, records_{&records} {}

  // The entry is appended zero-filled before the trial runs, so a trial that
  // ends by an exception still shows.
  bool try_step(trust_region_step_searcher& top, second_order_objective& objective,
                subproblem_bounds& bounds, const trust_region_state& state,
                trust_region_step& step) override {
    // Uses back() without a check, so this relies on step having pushed a record before any trial
    // runs.
    std::vector<trust_region_step>& steps = records_->back().steps;
    steps.emplace_back();
    // An index, unlike a reference into steps, stays valid if more entries are appended and the
    // vector reallocates before the write-back.
    const std::size_t entry = steps.size() - 1;
    const bool accepted = forwarding_step_searcher::try_step(top, objective, bounds, state, step);
    // The write-back happens only when the trial returns; after an exception the entry keeps its
    // zero-filled fields.
    steps[entry] = step;
    return accepted;
  }

 private:
  std::vector<trust_region_log_record>* records_;
};

class trust_region_log_filter_impl final : public trust_region_log_filter {
 public:
  // searcher_ is declared after wrapped_ and records_, so both already exist when it takes the
  // wrapped searcher and the address of records_.
  explicit trust_region_log_filter_impl(std::shared_ptr<trust_region_optimizer>&& wrapped)
      : wrapped_{std::move(wrapped)}, searcher_{wrapped_->step_searcher(), records_} {}
  // The searcher points at this object's records.
  trust_region_log_filter_impl(const trust_region_log_filter_impl&) = delete;
  trust_region_log_filter_impl& operator=(const trust_region_log_filter_impl&) = delete;

  optimization_result optimize(trust_region_optimizer& top, second_order_objective& objective,
                               point_view x0) override {
    return wrapped_->optimize(top, objective, x0);
  }

  bool step(trust_region_optimizer& top, second_order_objective& objective,
            trust_region_state& state) override {
    // The starting state is pushed before the wrapped step runs, because that step changes state.
    records_.push_back({state, {}});
    const bool converged = wrapped_->step(top, objective, state);
    // A converged search gets a second record holding the final state; no trial ever lands in it.
    if (converged) records_.push_back({state, {}});
    return converged;
  }

  trust_region_step_searcher& step_searcher() override { return searcher_; }

  const std::vector<trust_region_log_record>& records() const override { return records_; }
  void clear() override { records_.clear(); }

 private:
  std::shared_ptr<trust_region_optimizer> wrapped_;
  std::vector<trust_region_log_record> records_;
  log_step_searcher searcher_;
};

}  // namespace

std::unique_ptr<trust_region_log_filter> make_trust_region_log_filter(
    std::shared_ptr<trust_region_optimizer>&& wrapped) {
  return std::make_unique<trust_region_log_filter_impl>(std::move(wrapped));
}

}  // namespace quarn
