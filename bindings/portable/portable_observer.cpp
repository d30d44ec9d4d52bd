// The observer bridge between engine event sinks and Python callables.
#include "bindings/common/prelude.hpp"
#include "bindings/portable/owned_event.hpp"

namespace tarnel::pybind {
namespace {

py::object call_python_observer(const py::object& callable, OwnedEvent&& event) {
  py::object arg = py::cast(std::move(event));
  return call_python(callable, {arg});
}

// The event sink's target for a Python callable.
struct PythonObserver {
  py_holder callable;

  void operator()(const osk::Event& event) const {
    callback_gil gil;
    OwnedEvent owned = owned_event(event);
    owned.call = observed_call();
    // Calls the callable makes itself are not the observed one.
    static const std::shared_ptr<const ObservedCall> none;
    ObservedCallScope cleared(none);
    call_python_observer(*callable, std::move(owned));
  }
};

void event_sink_dispatcher(const osk::EventSink& sink, const OwnedEvent& event) {
  osk::Event view = event_view(event);
  gil_release release;
  sink(view);
}

}  // namespace

osk::EventSink provider_observer(py::object callback) {
  if (callback.is_none()) return {};
  PythonObserver observer{make_gil_safe(callback)};
  callback = py::object();
  return osk::EventSink(std::move(observer));
}

py::object provider_observer_to_python(const osk::EventSink& sink) {
  if (!sink) return py::none();
  if (const auto* observer = sink.target<PythonObserver>()) return *observer->callable;
  return py::cpp_function([sink](const OwnedEvent& event) { event_sink_dispatcher(sink, event); });
}

}  // namespace tarnel::pybind
