// OpenInferenceProvider: the engine's tracing decorator, driven by a Python
// OpenTelemetry tracer through PythonOTelTracer and PythonOTelSpan.
#include "bindings/common/prelude.hpp"
#include "bindings/common/python_refs.hpp"
#include "bindings/provider/provider_holders.hpp"

#include <memory>
#include <string>
#include <string_view>

#include "tarnel/observability/openinference.hpp"

namespace tarnel::pybind {

namespace {

namespace obs = tarnel::observability;

// A shared pointer to a value that owns Python references: its deleter
// takes the interpreter lock around the destruction (and leaks the value
// once the interpreter is finalising).
template <class T, class... Args>
std::shared_ptr<T> own_python(Args&&... args) {
  return std::shared_ptr<T>(new T{std::forward<Args>(args)...}, [](T* value) {
    if (interpreter_finalizing()) return;  // too late to enter Python: leak
    gil_acquire gil;
    delete value;
  });
}

// Taken once per tracer; members are dropped in reverse order.
struct OTelObjects {
  py_holder tracer;  // the provider's Python object owns it (python_refs.hpp)
  py::object status;        // opentelemetry.trace.Status
  py::object status_ok;     // StatusCode.OK
  py::object status_error;  // StatusCode.ERROR
};

py::str text(std::string_view value) { return py::str(value.data(), value.size()); }

class PythonOTelSpan : public obs::Span {
 public:
  PythonOTelSpan(py_holder span, std::shared_ptr<OTelObjects> objects)
      : span_(std::move(span)), objects_(std::move(objects)) {}

  void set_attribute_double(std::string_view key, double value) override {
    callback_gil gil;
    set_attribute(text(key), py::float_(value));
  }
  void set_attribute_int(std::string_view key, std::int64_t value) override {
    callback_gil gil;
    set_attribute(text(key), py::int_(value));
  }
  void set_attribute_text(std::string_view key, std::string_view value) override {
    callback_gil gil;
    py::str k = text(key);
    set_attribute(k, text(value));
  }
  void set_attribute_bool(std::string_view key, bool value) override {
    callback_gil gil;
    set_attribute(text(key), py::bool_(value));
  }
  void add_event(std::string_view name, std::string_view event_text) override {
    callback_gil gil;
    py::dict attributes;
    attributes["chunk"] = text(event_text);
    py::str n = text(name);
    call_python_method(*span_, "add_event", {n, attributes});
  }
  void set_status_ok() override {
    callback_gil gil;
    py::object status = call_python(objects_->status, {objects_->status_ok});
    call_python_method(*span_, "set_status", {status});
  }
  void set_status_error(std::string_view description) override {
    callback_gil gil;
    py::str d = text(description);
    py::object status = call_python(objects_->status, {objects_->status_error, d});
    call_python_method(*span_, "set_status", {status});
  }
  void end() override {
    callback_gil gil;
    call_python_method(*span_, "end");
  }

 private:
  void set_attribute(const py::str& key, const py::object& value) {
    call_python_method(*span_, "set_attribute", {key, value});
  }

  py_holder span_;
  std::shared_ptr<OTelObjects> objects_;
};

class PythonOTelTracer : public obs::Tracer {
 public:
  // Requires the interpreter lock.
  explicit PythonOTelTracer(py::object tracer) {
    py::module_ trace = [] {
      held_by_none import_code;  // what the import makes is not the tracer's
      return py::module_::import("opentelemetry.trace");
    }();
    py::object status = trace.attr("Status");
    py::object ok = trace.attr("StatusCode").attr("OK");
    py::object error = trace.attr("StatusCode").attr("ERROR");
    objects_ = own_python<OTelObjects>(hold_py(tracer), std::move(status), std::move(ok), std::move(error));
  }

  std::unique_ptr<obs::Span> start_span(std::string_view name) override {
    callback_gil gil;
    py::str n = text(name);
    py::object span = call_python_method(held_object(objects_->tracer), "start_span", {n});
    return std::make_unique<PythonOTelSpan>(hold_py(span), objects_);
  }

 private:
  std::shared_ptr<OTelObjects> objects_;
};

}  // namespace

void init_openinference(py::module_& m) {
  using obs::OpenInferenceProvider;
  py::class_<OpenInferenceProvider, tarnel::Provider, std::shared_ptr<OpenInferenceProvider>> cls(
      m, "OpenInferenceProvider", "Native prepared-dispatch OpenInference wrapper using a Python OpenTelemetry tracer.",
      collected());
  cls.def(py::init([](const std::shared_ptr<tarnel::Provider>& inner, py::object tracer, std::string span_name) {
            if (!inner) throw py::type_error("OpenInferenceProvider needs a Provider as inner, not None");
            held_by owned;  // the inner provider's lease and the tracer
            // The lease keeps a Python provider's object (and its methods)
            // alive as long as the decorator holds it.
            std::shared_ptr<tarnel::Provider> leased = own_python_provider(py::cast(inner));
            auto otel = std::make_shared<PythonOTelTracer>(std::move(tracer));
            obs::Tracer& tracer_ref = *otel;
            // The only owner of the tracer; never supplies a span itself, so
            // every span comes from tracer.start_span(span_name).
            obs::SpanSource source = [otel]() -> std::unique_ptr<obs::Span> { return nullptr; };
            otel.reset();
            auto traced = std::make_shared<OpenInferenceProvider>(std::move(leased), tracer_ref, std::move(source),
                                                                  std::move(span_name));
            owned.adopt(traced);
            keep_alive_with(traced, py::cast(inner));
            return traced;
          }),
          py::arg("inner"), py::arg("tracer"), py::arg("span_name") = "llm.complete");
}

}  // namespace tarnel::pybind
