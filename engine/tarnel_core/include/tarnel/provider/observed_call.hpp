// Which call of its caller a provider observer is being handed events of.
// A graph run has one observer for all its model calls, which may stream at
// once (the Send tasks of a node on several workers) and again (a node's
// retry): the model nodes name the call around each call of the observer,
// and an observer reads the name, on the thread it is called on, during that
// call. Outside such a call there is none.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace tarnel {

struct ObservedCall {
  std::string node;          // the model node
  std::string task_id;       // its task as stream events name it ("task_id")
  std::int32_t step = 0;
  std::int32_t attempt = 1;  // the task's attempt: 1 for the first, retries count on
};

// The call being observed on this thread, or null.
std::shared_ptr<const ObservedCall> observed_call() noexcept;

// Names `call` as the observed one on this thread while it lives; scopes
// nest.
class ObservedCallScope {
 public:
  explicit ObservedCallScope(const std::shared_ptr<const ObservedCall>& call) noexcept;
  ~ObservedCallScope();
  ObservedCallScope(const ObservedCallScope&) = delete;
  ObservedCallScope& operator=(const ObservedCallScope&) = delete;

 private:
  const std::shared_ptr<const ObservedCall>* outer_;
};

}  // namespace tarnel
