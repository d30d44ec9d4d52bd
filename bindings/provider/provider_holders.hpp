// The two holders through which other areas take prepared requests and
// Python providers.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <optional>

#include "tarnel/provider/provider.hpp"

namespace tarnel::pybind {

namespace py = pybind11;

// Single-use holder of a prepared request (Python PreparedProviderRequest).
// Always shared, so every Python reference and engine holder sees the same
// consumption. Callers hold the interpreter lock, which serialises access.
class PreparedHandle {
 public:
  explicit PreparedHandle(tarnel::PreparedProviderRequest request) : request_(std::move(request)) {}
  static std::shared_ptr<PreparedHandle> create(tarnel::PreparedProviderRequest request) {
    return std::make_shared<PreparedHandle>(std::move(request));
  }

  bool consumed() const noexcept { return !request_.has_value(); }
  // Moves the request out; throws std::logic_error once consumed.
  tarnel::PreparedProviderRequest consume();
  // Reads without consuming; throws std::logic_error once consumed.
  const tarnel::PreparedProviderRequest& get() const;

 private:
  std::optional<tarnel::PreparedProviderRequest> request_;
};

// A shared pointer to the native provider of a Python Provider object whose
// ownership also keeps the Python object alive; released under the
// interpreter lock. None gives an empty pointer. Requires the lock.
std::shared_ptr<tarnel::Provider> own_python_provider(py::object object);

}  // namespace tarnel::pybind
