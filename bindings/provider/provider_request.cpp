// ProviderRequest and make_provider_request.
#include "bindings/common/prelude.hpp"
#include "bindings/provider/provider_area.hpp"
#include "bindings/provider/record_fields.hpp"

#include <chrono>
#include <cstdint>
#include <limits>

#include "tarnel/provider/provider.hpp"

namespace tarnel::pybind {

namespace {

using tarnel::ProviderRequest;
using clock = std::chrono::steady_clock;

// The steady clock is the one the deadline uses, so differences between the two are meaningful.
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now().time_since_epoch()).count();
}

// The remaining time is computed at each read, so it shrinks. A past deadline reads as 0, not a
// negative value. Division truncates: 1,999,999 ns left reads as 1.
py::object timeout_ms(const ProviderRequest& request) {
  if (!request.deadline) return py::none();
  const std::int64_t deadline =
      std::chrono::duration_cast<std::chrono::nanoseconds>(request.deadline->time_since_epoch()).count();
  const std::int64_t now = now_ns();
  if (deadline <= now) return py::int_(0);
  return py::int_((deadline - now) / 1000000);
}

void set_timeout_ms(ProviderRequest& request, std::optional<std::int64_t> ms) {
  // None clears the deadline, so the request has no timeout.
  if (!ms) {
    request.deadline.reset();
    return;
  }
  const std::int64_t now = now_ns();
  // The bound keeps now + ms * 1000000 within int64: with now near 1e15 ns, the largest accepted
  // ms is about 9.2e12. Negative values are refused as well.
  if (*ms < 0 || *ms > (std::numeric_limits<std::int64_t>::max() - now) / 1000000)
    throw py::value_error("timeout_ms must be a representable nonnegative duration");
  // The deadline is fixed when the value is set, so reading timeout_ms back later gives a smaller
  // number.
  request.deadline = clock::time_point(std::chrono::nanoseconds(now + *ms * 1000000));
}

}  // namespace

void register_provider_request(py::module_& m) {
  py::class_<ProviderRequest> cls(m, "ProviderRequest");
  // Assigning None to mode raises the empty-message RuntimeError rather than a TypeError.
  def_enum_field(cls, "mode", &ProviderRequest::mode, /*none_as_reference_error=*/true);
  cls.def_property(
      "cancel_token", [](const ProviderRequest& r) { return r.cancel_token; },
      [](ProviderRequest& r, std::shared_ptr<tarnel::CancelToken> token) { r.cancel_token = std::move(token); });
  def_embedded_field(cls, "observer_limits", &ProviderRequest::observer_limits);
  cls.def_property(
      "messages", [](const ProviderRequest& r) { return tarnel::provider_request_messages(r); },
      [](ProviderRequest& r, std::vector<osk::Message> messages) {
        tarnel::set_provider_request_messages(r, std::move(messages));
      });
  cls.def_property(
      "on_event", [](const ProviderRequest& r) -> py::object { return provider_observer_to_python(r.on_event); },
      [](ProviderRequest& r, py::object callback) { r.on_event = provider_observer(std::move(callback)); });
  cls.def_property("timeout_ms", &timeout_ms, &set_timeout_ms);
  cls.def_property(
      "retry", [](const ProviderRequest& r) { return r.retry; },
      [](ProviderRequest& r, std::optional<osk::runtime::RetryPolicy> retry) { r.retry = std::move(retry); });
}

void register_make_provider_request(py::module_& m) {
  m.def(
      "make_provider_request",
      [](const tarnel::Provider& provider, std::string model, std::vector<osk::Message> messages,
         const tarnel::stable_vector<tarnel::ChatTool>& tools, const tarnel::ProviderControls& controls,
         tarnel::ProviderMode mode) {
        // Tools are copied from the stable_vector into a plain vector. The defaults are no tools,
        // default-constructed controls and Collect mode.
        return tarnel::make_provider_request(provider, std::move(model), std::move(messages), tools.to_vector(),
                                             controls, mode);
      },
      py::arg("provider"), py::arg("model"), py::arg("messages"),
      py::arg("tools") = tarnel::stable_vector<tarnel::ChatTool>(), py::arg("controls") = tarnel::ProviderControls(),
      py::arg("mode") = tarnel::ProviderMode::Collect);
}

}  // namespace tarnel::pybind
