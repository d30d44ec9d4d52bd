// The cancel tokens that cancel_on_interrupt makes for calls that had none.
#pragma once

#include <memory>

#include "tarnel/cancel/cancel_token.hpp"

namespace tarnel {

// True for a token made for a call whose caller gave none: it serves the
// host's interrupt only, so what the call shows its callbacks stays as the
// caller left it (no token).
bool made_for_interrupt(const std::shared_ptr<CancelToken>& token) noexcept;

}  // namespace tarnel
