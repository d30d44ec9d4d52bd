// Stream-event classes.
#include "bindings/common/prelude.hpp"
#include "bindings/portable/owned_event.hpp"
#include "bindings/portable/portable_area.hpp"

namespace tarnel::pybind {
namespace {

// Every event class uses pybind11's default holder and has no constructor, so Python only receives
// these objects and never builds them.
template <class Record>
using value_class = py::class_<Record>;

}  // namespace

// Plain fields are bound first. The document-valued fields and native_context are added afterwards
// to the same class objects, through the variables kept below.
void register_portable_events(py::module_& m) {
  value_class<osk::LocalId>(m, "ProviderLocalId").def_readonly("value", &osk::LocalId::value);

  // Kept in a variable so that wire_metadata can be attached further down.
  value_class<osk::PartHeader> header(m, "ProviderPartHeader");
  header.def_readonly("wire_id", &osk::PartHeader::wire_id)
      .def_readonly("name", &osk::PartHeader::name)
      .def_property_readonly("tool_kind", enum_getter(&osk::PartHeader::tool_kind))
      .def_readonly("wire_type", &osk::PartHeader::wire_type);

  value_class<osk::Begin>(m, "ProviderBegin").def_readonly("generation", &osk::Begin::generation);

  value_class<osk::MessageBegin> message_begin(m, "ProviderMessageBegin");
  message_begin.def_readonly("message", &osk::MessageBegin::message)
      .def_readonly("vendor_id", &osk::MessageBegin::vendor_id)
      .def_property_readonly("role", enum_getter(&osk::MessageBegin::role));

  value_class<osk::PartBegin>(m, "ProviderPartBegin")
      .def_readonly("message", &osk::PartBegin::message)
      .def_readonly("part", &osk::PartBegin::part)
      .def_property_readonly("kind", enum_getter(&osk::PartBegin::kind))
      .def_readonly("header", &osk::PartBegin::header)
      .def_readonly("order", &osk::PartBegin::order);

  value_class<osk::MessageSeal> message_seal(m, "ProviderMessageSeal");
  message_seal.def_readonly("message", &osk::MessageSeal::message);

  value_class<osk::UsageUpdate>(m, "ProviderUsageUpdate").def_readonly("snapshot", &osk::UsageUpdate::snapshot);
  value_class<osk::Stop>(m, "ProviderStop").def_readonly("reason", &osk::Stop::reason);
  value_class<osk::Commit>(m, "ProviderCommit").def_readonly("evidence", &osk::Commit::evidence);
  value_class<osk::Fail>(m, "ProviderFail").def_readonly("error", &osk::Fail::error);
  value_class<osk::ResponseEnvelope> envelope(m, "ProviderResponseEnvelope");

  // Each read of these properties builds a new Python value from the document, so editing what is
  // returned changes nothing in the event.
  def_document_readonly(header, "wire_metadata", &osk::PartHeader::wire_metadata);
  def_document_readonly(message_seal, "wire_output", &osk::MessageSeal::wire_output);
  def_document_readonly(envelope, "payload", &osk::ResponseEnvelope::payload);
  // Returns None when the message has no native context; otherwise a NativeContextView sharing the
  // same context, so it stays usable after the event is gone.
  message_begin.def_property_readonly("native_context", [](const osk::MessageBegin& e) -> py::object {
    if (!e.native_context) return py::none();
    return py::cast(NativeContextView{e.native_context});
  });

  // Python sees the owned copy of a delta under the engine-style name, never the borrowed
  // osk::PartDelta. bytes is decoded as UTF-8 into a new str, so bytes that are not valid UTF-8
  // raise instead of returning.
  value_class<OwnedDelta>(m, "ProviderPartDelta")
      .def_readonly("part", &OwnedDelta::part)
      .def_property_readonly("kind", enum_getter(&OwnedDelta::kind))
      .def_property_readonly("bytes", [](const OwnedDelta& d) { return py::str(d.bytes); })
      .def_property_readonly("channel", enum_getter(&OwnedDelta::channel));

  value_class<OwnedSeal> seal(m, "ProviderPartSeal");
  // snapshot is an optional, so an absent snapshot reads as None.
  seal.def_readonly("part", &OwnedSeal::part).def_readonly("snapshot", &OwnedSeal::snapshot);
  def_document_readonly(seal, "wire_metadata", &OwnedSeal::wire_metadata);

  // kind is the name event_kind_name gives for the variant index of the active alternative.
  value_class<OwnedEvent>(m, "ProviderEvent")
      .def_property_readonly("kind", [](const OwnedEvent& e) { return std::string(osk::event_kind_name(e.index())); })
      .def_property_readonly("value", [](const OwnedEvent& e) {
        // Copies the active alternative into a new Python object of its bound class; for example,
        // a delta event yields a ProviderPartDelta that does not refer into e.
        return std::visit([](const auto& alt) { return py::cast(alt, py::return_value_policy::copy); },
                          e.alternatives());
      })
      .def_property_readonly("call", [](const OwnedEvent& e) -> py::object {
        // For an event with a call, each read builds a new dict with the keys node, task_id, step
        // and attempt.
        if (!e.call) return py::none();
        py::dict call;
        call["node"] = py::str(e.call->node);
        call["task_id"] = py::str(e.call->task_id);
        call["step"] = e.call->step;
        call["attempt"] = e.call->attempt;
        return std::move(call);
      });
}

}  // namespace tarnel::pybind
