// PreparedProviderRequest: the single-use handle of a prepared request.
#include "bindings/common/prelude.hpp"
#include "bindings/provider/provider_area.hpp"
#include "bindings/provider/provider_holders.hpp"

#include <stdexcept>

namespace tarnel::pybind {

namespace {

constexpr const char* kConsumed = "Prepared provider request has already been consumed";

// Property over an accessor of a present request; a consumed handle raises.
template <class F>
auto present(F read) {
  return [read](const PreparedHandle& handle) { return read(handle.get()); };
}

}  // namespace

// Moves the request out and then empties the optional, so any later consume or get on this handle
// throws; the handle itself stays alive for every other reference that shares it.
tarnel::PreparedProviderRequest PreparedHandle::consume() {
  if (!request_) throw std::logic_error(kConsumed);
  // The reset below is needed because a moved-from request would still count as present in the
  // optional and could be consumed again.
  tarnel::PreparedProviderRequest out = std::move(*request_);
  request_.reset();
  return out;
}

const tarnel::PreparedProviderRequest& PreparedHandle::get() const {
  if (!request_) throw std::logic_error(kConsumed);
  return *request_;
}

void register_prepared_request(py::module_& m) {
  using Prepared = tarnel::PreparedProviderRequest;
  // Held by shared_ptr so every Python reference, and the handle a Python prepare override
  // returns, share one consumption state.
  py::class_<PreparedHandle, std::shared_ptr<PreparedHandle>> cls(m, "PreparedProviderRequest");
  cls.def_property_readonly("consumed", &PreparedHandle::consumed);
  // Checks consumed first, so valid reads False on a spent handle instead of raising as the
  // properties built with present do.
  cls.def_property_readonly("valid", [](const PreparedHandle& h) { return !h.consumed() && h.get().valid(); });
  cls.def_property_readonly(
      "error", present([](const Prepared& p) -> py::object {
        // A null error pointer means the request carries no error and reads as None; otherwise the
        // error is cast into a Python value.
        const osk::Error* error = p.error();
        return error ? py::cast(*error) : py::none();
      }));
  // The family, model and encoded_body properties each copy their view into a new Python str, so a
  // value read stays valid after the handle is consumed.
  cls.def_property_readonly("family", present([](const Prepared& p) { return std::string(p.family()); }));
  cls.def_property_readonly("model", present([](const Prepared& p) { return std::string(p.model()); }));
  cls.def_property_readonly("encoded_body", present([](const Prepared& p) { return std::string(p.encoded_body()); }),
                            "Sensitive admitted wire body; not a portable replay authority.");
  cls.def_property_readonly("mode", present([](const Prepared& p) { return p.mode(); }));
  cls.def_property_readonly("is_cancelled", present([](const Prepared& p) { return p.is_cancelled(); }));
  cls.def_property_readonly("max_output_tokens", present([](const Prepared& p) { return p.max_output_tokens(); }));
  cls.def_property_readonly("requires_native_custody",
                            present([](const Prepared& p) { return p.requires_native_custody(); }));
  cls.def_property_readonly(
      "descriptor", present([](const Prepared& p) -> py::object {
        // A request with no admitted descriptor gives a null pointer, which reads as None.
        const auto* descriptor = p.admitted_descriptor();
        return descriptor ? py::cast(*descriptor) : py::none();
      }));
}

}  // namespace tarnel::pybind
