#pragma once

namespace quarn {

class trust_region_optimizer;
class trust_region_stats_filter;
class trust_region_log_filter;

// Non-owning pointers a model binding keeps next to the optimizer it owns:
// the undecorated optimizer and its recording decorators (null when absent).
struct optimizer_set {
  trust_region_optimizer* optimizer = nullptr;
  trust_region_stats_filter* stats_filter = nullptr;
  trust_region_log_filter* log_filter = nullptr;
};

}  // namespace quarn
