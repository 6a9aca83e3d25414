#pragma once

// An optimizer decorator through which a pending signal stops a search: fits
// hold the interpreter lock throughout and never return to the interpreter
// loop, so Ctrl-C would otherwise wait for the fit to end.

#include <memory>

#include "optimization/trust_region_optimizer.h"

namespace quarn::python_bridge {

// Before every iteration the interpreter runs the handlers of the signals
// that arrived (PyErr_CheckSignals); when one raises, KeyboardInterrupt for
// SIGINT, the search ends by python_error with that exception set. Every
// other operation goes to the wrapped optimizer unchanged.
std::unique_ptr<trust_region_optimizer> make_interruptible_optimizer(
    std::unique_ptr<trust_region_optimizer>&& wrapped);

}  // namespace quarn::python_bridge
