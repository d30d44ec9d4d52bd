// Whether a captured exception is of a given type, for code that keeps
// failures as std::exception_ptr (task outcomes, a run's failure).
#pragma once

#include <exception>

namespace tarnel::support {

template <class E>
bool holds_exception(const std::exception_ptr& error) noexcept {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const E&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace tarnel::support
