// Provider: the engine provider base with its Python trampoline, and the
// lease through which engine components keep Python providers.
#include "bindings/common/prelude.hpp"
#include "bindings/common/python_result.hpp"
#include "bindings/provider/provider_area.hpp"
#include "bindings/provider/provider_holders.hpp"

#include <stdexcept>

namespace tarnel::pybind {

namespace {

// Python subclasses of Provider (and Provider itself). The engine may call
// get_name and prepare on any thread; each call holds the interpreter lock
// for its whole body. family never enters Python.
class PyProvider : public tarnel::Provider {
 public:
  // The family is fixed at construction and kept natively, so family() answers without taking the
  // interpreter lock.
  explicit PyProvider(std::string family) : family_(std::move(family)) {}

  std::string get_name() const override {
    callback_gil gil;
    // The override lookup touches Python objects, so it comes after the lock is taken; Provider
    // itself, with no Python get_name, fails here.
    py::function override = py::get_override(static_cast<const tarnel::Provider*>(this), "get_name");
    if (!override) py::pybind11_fail("Tried to call pure virtual function \"Provider::get_name\"");
    return cast_python_result<std::string>(call_python(override), "Provider.get_name()");
  }

  std::string_view family() const override { return family_; }

  // The request is moved into a Python object for the override, and the handle it returns is
  // consumed, so that Python handle is spent once the engine holds the request.
  tarnel::PreparedProviderRequest prepare(tarnel::ProviderRequest request) override {
    callback_gil gil;
    py::function override = py::get_override(static_cast<const tarnel::Provider*>(this), "prepare");
    if (!override) throw std::runtime_error("Provider.prepare must be overridden");
    py::object arg = py::cast(std::move(request));
    py::object result = call_python(override, {arg});
    auto handle = cast_python_result<std::shared_ptr<PreparedHandle>>(result, "Provider.prepare()");
    // An empty handle pointer is refused here rather than consumed.
    if (!handle) throw py::type_error("Provider.prepare must return an authentic PreparedProviderRequest");
    return handle->consume();
  }

 private:
  std::string family_;
};

}  // namespace

// None gives an empty pointer; otherwise the native provider is leased together with its Python
// object, so the object and its overrides outlive every engine holder of the pointer.
std::shared_ptr<tarnel::Provider> own_python_provider(py::object object) {
  if (object.is_none()) return {};
  auto native = object.cast<std::shared_ptr<tarnel::Provider>>();
  if (!native) throw py::type_error("Provider must own a native provider");
  return lease_python_owner(std::move(native), std::move(object));
}

void register_provider(py::module_& m) {
  using tarnel::Provider;
  // PyProvider is the trampoline, so engine calls to get_name and prepare reach a Python
  // subclass's overrides.
  py::class_<Provider, PyProvider, std::shared_ptr<Provider>> cls(m, "Provider");
  cls.def(py::init<std::string>(), py::arg("family"));
  cls.def("get_name", &Provider::get_name);
  cls.def("family", [](const Provider& self) { return std::string(self.family()); });
  cls.def(
      "prepare",
      [](Provider& self, const tarnel::ProviderRequest& request) {
        // self.prepare takes its request by value, so it gets a copy and the Python
        // ProviderRequest stays usable; the result is wrapped in a fresh handle.
        return PreparedHandle::create(self.prepare(request));
      },
      py::arg("request"));
  cls.def(
      "dispatch",
      [](Provider& self, PreparedHandle& prepared) {
        // The handle is consumed while the lock is still held, since the lock serialises handle
        // access; it stays spent even if dispatch throws.
        tarnel::PreparedProviderRequest request = prepared.consume();
        osk::SharedOutcome outcome;
        {
          // The lock is released for the whole dispatch; any Python override the engine calls
          // meanwhile retakes it through callback_gil.
          gil_release release;
          outcome = self.dispatch(std::move(request));
        }
        return outcome;
      },
      py::arg("prepared"));
  cls.def(
      "invoke",
      [](Provider& self, const tarnel::ProviderRequest& request) {
        // The copy is made under the lock because the request is owned by a Python object; invoke
        // then runs without the lock on the copy.
        tarnel::ProviderRequest copy = request;
        osk::SharedOutcome outcome;
        {
          gil_release release;
          outcome = self.invoke(std::move(copy));
        }
        return outcome;
      },
      py::arg("request"));
  cls.def_static("request_digest",
                 [](const PreparedHandle& prepared) { return Provider::request_digest(prepared.get()); });
  cls.def_static("conservative_token_upper_bound", [](const PreparedHandle& prepared) {
    return Provider::conservative_token_upper_bound(prepared.get());
  });
}

}  // namespace tarnel::pybind
