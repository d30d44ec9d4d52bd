// A pause that a cancel token cuts short, for artifact adapters and the
// provider bridge alike.
#pragma once

#include <chrono>
#include <memory>

#include <asio/awaitable.hpp>

#include "tarnel/graph/cancel.hpp"

namespace tarnel {

// Waits `delay` on the calling coroutine's executor, or less when `token` is
// cancelled, from any thread, before or during the wait. Returns at once for
// a delay of zero or less, or a token that is already cancelled; an empty
// token never cuts the wait short. The executor must run one handler at a
// time (an io_context run by one thread, or a strand).
//
// The token may be cancelled while the wait ends, or long after the
// executor is gone: the token's callback owns no timer and touches the
// executor only while the wait is pending.
asio::awaitable<void> wait_unless_cancelled(std::chrono::milliseconds delay,
                                            std::shared_ptr<graph::CancelToken> token);

}  // namespace tarnel
