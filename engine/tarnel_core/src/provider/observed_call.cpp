#include "tarnel/provider/observed_call.hpp"

namespace tarnel {

namespace {
// A plain pointer: nothing to destroy when the thread ends.
thread_local const std::shared_ptr<const ObservedCall>* current = nullptr;
}  // namespace

std::shared_ptr<const ObservedCall> observed_call() noexcept { return current ? *current : nullptr; }

ObservedCallScope::ObservedCallScope(const std::shared_ptr<const ObservedCall>& call) noexcept : outer_(current) {
  current = &call;
}

ObservedCallScope::~ObservedCallScope() { current = outer_; }

}  // namespace tarnel
