// Tells which thread destroyed a coroutine frame: a local of the coroutine
// records it when the frame goes.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

namespace tarnel::testing {

struct FrameEnd {
  std::shared_ptr<std::atomic<std::thread::id>> where;
  ~FrameEnd() { where->store(std::this_thread::get_id()); }
};

}  // namespace tarnel::testing
