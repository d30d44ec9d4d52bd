// History records, context artifacts and epochs: the mutable data classes and
// the immutable engine records made from them.
#include "bindings/common/prelude.hpp"
#include "bindings/common/strict_sequence.hpp"
#include "bindings/context_runtime/context_area.hpp"

#include "osk/native_archive.hpp"
#include "tarnel/context/epoch.hpp"
#include "tarnel/context/history_record.hpp"

namespace tarnel::pybind {

namespace {

using Archive = std::shared_ptr<osk::NativeArchive>;

// Text arguments arrive as owned std::string copies (str, bytes or
// bytearray): another thread may change a bytearray while the lock is out.
tarnel::RuntimeHistoryRecord parse_history(const std::string& stored_bytes, const Archive& archive,
                                           const std::string& owner_id) {
  // The interpreter lock stays released until release is destroyed at return. Other Python threads
  // can run during the parse, and the lock is taken back before the result is converted for
  // Python.
  gil_release release;
  // The parse binding defaults archive to None, which reaches this call as an empty shared_ptr.
  return tarnel::RuntimeHistoryRecord::parse(stored_bytes, archive, owner_id);
}

// The record is a reference to the C++ object that the Python record owns, and it is read while
// the lock is out.
std::string serialize_history(const tarnel::RuntimeHistoryRecord& record, const Archive& archive,
                              const std::string& owner_id) {
  gil_release release;
  // The canonical string is built without the lock and returned by value, so Python gets its own
  // copy of the bytes.
  return record.serialize_canonical(archive, owner_id);
}

// Registers only the mutable history data class. The immutable record class is registered
// separately so the two stay in a fixed order.
void register_history_data(py::module_& m) {
  using Data = tarnel::RuntimeHistoryRecordData;
  // The data class has a default constructor and is filled in Python, then passed to
  // RuntimeHistoryRecord.create.
  py::class_<Data>(m, "RuntimeHistoryRecordData")
      .def(py::init<>())
      .def_readwrite("feed_id", &Data::feed_id)
      .def_readwrite("sequence", &Data::sequence)
      .def_readwrite("message_id", &Data::message_id)
      .def_readwrite("trust", &Data::trust)
      // Reads are views into this data object; assignments copy.
      .def_readwrite("message", &Data::message)
      .def_property(
          "source_payload",
          [](const Data& d) -> py::object { return d.source_payload ? json_to_py(*d.source_payload) : py::none(); },
          [](Data& d, py::handle value) {
            // None clears the optional payload, and any other value is converted by py_to_json.
            // Because the getter returns None when the payload is unset, None round-trips.
            if (value.is_none())
              d.source_payload.reset();
            else
              d.source_payload = py_to_json(value);
          })
      .def_readwrite("source_media_type", &Data::source_media_type)
      .def_readwrite("predecessor_id", &Data::predecessor_id);
}

// The record class has no constructor: create copies the checked data, and parse reads stored
// bytes, optionally through an archive and an owner id.
void register_history_record(py::module_& m) {
  using Record = tarnel::RuntimeHistoryRecord;
  using Data = tarnel::RuntimeHistoryRecordData;
  // serialize_canonical has two overloads, tried in registration order. A call with no arguments
  // picks the member function. With both arguments it picks serialize_history, which releases the
  // lock. The archive accepts None but has no default, so both arguments must be passed.
  py::class_<Record>(m, "RuntimeHistoryRecord")
      .def_static(
          "create", [](const Data& data) { return Record::create(data); }, py::arg("data").none(false),
          py::pos_only())
      .def_static("parse", &parse_history, py::arg("stored_bytes"), py::arg("archive") = py::none(),
                  py::arg("owner_id") = "")
      .def_property_readonly("feed_id", &Record::feed_id)
      .def_property_readonly("sequence", &Record::sequence)
      .def_property_readonly("message_id", &Record::message_id)
      .def_property_readonly("trust", &Record::trust)
      // A copy: the record never changes through the returned message.
      .def_property_readonly("message", [](const Record& r) { return r.message(); })
      .def_property_readonly("predecessor_id", &Record::predecessor_id)
      .def_property_readonly("id", &Record::id)
      .def("serialize_canonical", py::overload_cast<>(&Record::serialize_canonical, py::const_))
      .def("serialize_canonical", &serialize_history, py::arg("archive").none(true), py::arg("owner_id"));
}

}  // namespace

// Registers the data class before the record class whose create takes it.
void register_history_records(py::module_& m) {
  register_history_data(m);
  register_history_record(m);
}

// Registers artifact data and the immutable artifact. content goes through the JSON property
// helpers on the data class. The record converts its content with json_to_py on each read, and
// content_digest exists only on the record.
void register_artifacts(py::module_& m) {
  using Data = tarnel::ContextArtifactData;
  using Artifact = tarnel::ContextArtifact;
  py::class_<Data>(m, "ContextArtifactData")
      .def(py::init<>())
      .def_readwrite("kind", &Data::kind)
      .def_readwrite("producer_id", &Data::producer_id)
      .def_readwrite("source_digest", &Data::source_digest)
      .def_readwrite("source_feed_id", &Data::source_feed_id)
      .def_readwrite("covers_from_sequence", &Data::covers_from_sequence)
      .def_readwrite("covers_through_sequence", &Data::covers_through_sequence)
      .def_readwrite("media_type", &Data::media_type)
      .def_readwrite("placement", &Data::placement)
      .def_readwrite("priority", &Data::priority)
      .def_readwrite("required", &Data::required)
      .def_property("content", json_property_getter(&Data::content), json_property_setter(&Data::content));

  // No constructor: artifacts come from create on a filled data object or from parse on text. All
  // fields are read-only.
  py::class_<Artifact>(m, "ContextArtifact")
      .def_static(
          "create", [](const Data& data) { return Artifact::create(data); }, py::arg("data").none(false),
          py::pos_only())
      .def_static("parse", [](std::string_view text) { return Artifact::parse(text); })
      .def_property_readonly("kind", &Artifact::kind)
      .def_property_readonly("producer_id", &Artifact::producer_id)
      .def_property_readonly("source_digest", &Artifact::source_digest)
      .def_property_readonly("source_feed_id", &Artifact::source_feed_id)
      .def_property_readonly("covers_from_sequence", &Artifact::covers_from_sequence)
      .def_property_readonly("covers_through_sequence", &Artifact::covers_through_sequence)
      .def_property_readonly("media_type", &Artifact::media_type)
      .def_property_readonly("placement", &Artifact::placement)
      .def_property_readonly("priority", &Artifact::priority)
      .def_property_readonly("required", &Artifact::required)
      .def_property_readonly("content_digest", &Artifact::content_digest)
      .def_property_readonly("content", [](const Artifact& a) { return json_to_py(a.content()); })
      .def_property_readonly("id", &Artifact::id)
      .def("serialize_canonical", &Artifact::serialize_canonical);
}

// Registers epoch data and the immutable epoch. The guarantee profile is set through the enum
// accessors, and the artifact ids through the sequence accessors.
void register_epochs(py::module_& m) {
  using Data = tarnel::ContextEpochData;
  using Epoch = tarnel::ContextEpoch;
  py::class_<Data>(m, "ContextEpochData")
      .def(py::init<>())
      .def_readwrite("run_id", &Data::run_id)
      .def_readwrite("sequence", &Data::sequence)
      .def_readwrite("predecessor_id", &Data::predecessor_id)
      .def_readwrite("feed_id", &Data::feed_id)
      .def_readwrite("raw_from_sequence", &Data::raw_from_sequence)
      .def_readwrite("raw_through_sequence", &Data::raw_through_sequence)
      .def_readwrite("raw_window_digest", &Data::raw_window_digest)
      .def_property("artifact_ids", sequence_getter(&Data::artifact_ids), sequence_setter(&Data::artifact_ids))
      .def_property("guarantee_profile", enum_getter(&Data::guarantee_profile),
                    enum_setter(&Data::guarantee_profile));

  // As with the other records, no constructor is bound, so an epoch is made only by create or
  // parse.
  py::class_<Epoch>(m, "ContextEpoch")
      .def_static(
          "create", [](const Data& data) { return Epoch::create(data); }, py::arg("data").none(false),
          py::pos_only())
      .def_static("parse", [](std::string_view text) { return Epoch::parse(text); })
      .def_property_readonly("run_id", &Epoch::run_id)
      .def_property_readonly("sequence", &Epoch::sequence)
      .def_property_readonly("predecessor_id", &Epoch::predecessor_id)
      .def_property_readonly("feed_id", &Epoch::feed_id)
      .def_property_readonly("raw_from_sequence", &Epoch::raw_from_sequence)
      .def_property_readonly("raw_through_sequence", &Epoch::raw_through_sequence)
      .def_property_readonly("raw_window_digest", &Epoch::raw_window_digest)
      .def_property_readonly("artifact_ids", &Epoch::artifact_ids)
      .def_property_readonly("guarantee_profile", &Epoch::guarantee_profile)
      .def_property_readonly("id", &Epoch::id)
      .def("serialize_canonical", &Epoch::serialize_canonical);
}

}  // namespace tarnel::pybind
