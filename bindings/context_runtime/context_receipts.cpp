// Assembly and transform receipts (made and checked against an epoch and its
// artifacts) and the two provider dispatch receipts.
#include "bindings/common/prelude.hpp"
#include "bindings/common/strict_sequence.hpp"
#include "bindings/context_runtime/context_area.hpp"

#include "tarnel/context/dispatch_receipts.hpp"
#include "tarnel/context/receipts.hpp"

namespace tarnel::pybind {

namespace {

using tarnel::ContextEpoch;

// Records, epochs and receipts are passed by reference to what their Python
// objects hold; None must not match (TypeError), and nothing has a keyword.
auto record_arg(const char* name) { return py::arg(name).none(false); }

}  // namespace

// Registers the assembly receipt pair: a mutable data class that Python fills field by field, and
// the receipt class that is built from it. The receipt class has no constructor of its own, so
// create and parse are the only ways to get one.
void register_assembly_receipts(py::module_& m) {
  using Data = tarnel::ContextAssemblyReceiptData;
  using Receipt = tarnel::ContextAssemblyReceipt;
  // The data class has a default constructor and is written field by field. Its two id lists go
  // through sequence_getter and sequence_setter instead of def_readwrite. The digests, the
  // sequence bounds and the two token counts are bound directly.
  py::class_<Data>(m, "ContextAssemblyReceiptData")
      .def(py::init<>())
      .def_readwrite("context_epoch_id", &Data::context_epoch_id)
      .def_readwrite("normalized_request_digest", &Data::normalized_request_digest)
      .def_readwrite("message_window_digest", &Data::message_window_digest)
      .def_property("artifact_ids", sequence_getter(&Data::artifact_ids), sequence_setter(&Data::artifact_ids))
      .def_property("required_skill_artifact_ids", sequence_getter(&Data::required_skill_artifact_ids), sequence_setter(&Data::required_skill_artifact_ids))
      .def_readwrite("raw_from_sequence", &Data::raw_from_sequence)
      .def_readwrite("raw_through_sequence", &Data::raw_through_sequence)
      .def_readwrite("estimated_input_tokens", &Data::estimated_input_tokens)
      .def_readwrite("mandatory_input_tokens", &Data::mandatory_input_tokens);

  // No py::init is defined, so Python cannot call ContextAssemblyReceipt() itself. Every field
  // below is a read-only property, so a receipt cannot be changed once it has been made.
  py::class_<Receipt>(m, "ContextAssemblyReceipt")
      .def_static(
          "create",
          [](const Data& data, const ContextEpoch& epoch, const ArtifactList& artifacts) {
            // Only the items member of the ArtifactList wrapper is handed to the engine, together
            // with the epoch that the Python epoch object holds.
            return Receipt::create(data, epoch, artifacts.items);
          },
          record_arg("data"), record_arg("epoch"), py::arg("artifacts"), py::pos_only())
      .def_static(
          "parse",
          [](std::string_view text, const ContextEpoch& epoch, const ArtifactList& artifacts) {
            // Parse takes the same epoch and artifact list as create, so the caller must supply
            // that context to read stored text back. The text is a string_view over the converted
            // argument and lives only for this call.
            return Receipt::parse(text, epoch, artifacts.items);
          },
          py::arg("text"), record_arg("epoch"), py::arg("artifacts"), py::pos_only())
      .def_property_readonly("context_epoch_id", &Receipt::context_epoch_id)
      .def_property_readonly("normalized_request_digest", &Receipt::normalized_request_digest)
      .def_property_readonly("message_window_digest", &Receipt::message_window_digest)
      .def_property_readonly("artifact_ids", &Receipt::artifact_ids)
      .def_property_readonly("required_skill_artifact_ids", &Receipt::required_skill_artifact_ids)
      .def_property_readonly("raw_from_sequence", &Receipt::raw_from_sequence)
      .def_property_readonly("raw_through_sequence", &Receipt::raw_through_sequence)
      .def_property_readonly("estimated_input_tokens", &Receipt::estimated_input_tokens)
      .def_property_readonly("mandatory_input_tokens", &Receipt::mandatory_input_tokens)
      .def_property_readonly("id", &Receipt::id)
      .def("serialize_canonical", &Receipt::serialize_canonical);
}

// Follows the same pattern as the assembly receipts. The difference is that create, parse and
// validation all take two artifact lists, inputs first and outputs second.
void register_transform_receipts(py::module_& m) {
  using Data = tarnel::ContextTransformReceiptData;
  using Receipt = tarnel::ContextTransformReceipt;
  // As with the assembly data, the three id lists use the sequence accessors, while the epoch id
  // and the transformer identity are plain read-write fields.
  py::class_<Data>(m, "ContextTransformReceiptData")
      .def(py::init<>())
      .def_readwrite("source_context_epoch_id", &Data::source_context_epoch_id)
      .def_readwrite("transformer_identity", &Data::transformer_identity)
      .def_property("input_artifact_ids", sequence_getter(&Data::input_artifact_ids), sequence_setter(&Data::input_artifact_ids))
      .def_property("output_artifact_ids", sequence_getter(&Data::output_artifact_ids), sequence_setter(&Data::output_artifact_ids))
      .def_property("preserved_required_artifact_ids", sequence_getter(&Data::preserved_required_artifact_ids), sequence_setter(&Data::preserved_required_artifact_ids));

  // Another receipt class with no constructor, so instances come only from create or parse. Its id
  // and serialize_canonical are exposed next to the copied data fields.
  py::class_<Receipt>(m, "ContextTransformReceipt")
      .def_static(
          "create",
          [](const Data& data, const ContextEpoch& epoch, const ArtifactList& inputs, const ArtifactList& outputs) {
            // The inputs items go into the third parameter and the outputs items into the fourth.
            // Swapping the Python arguments would swap what the engine treats as input and output
            // artifacts.
            return Receipt::create(data, epoch, inputs.items, outputs.items);
          },
          record_arg("data"), record_arg("epoch"), py::arg("inputs"), py::arg("outputs"), py::pos_only())
      .def_static(
          "parse",
          [](std::string_view text, const ContextEpoch& epoch, const ArtifactList& inputs,
             const ArtifactList& outputs) { return Receipt::parse(text, epoch, inputs.items, outputs.items); },
          py::arg("text"), record_arg("epoch"), py::arg("inputs"), py::arg("outputs"), py::pos_only())
      .def_property_readonly("source_context_epoch_id", &Receipt::source_context_epoch_id)
      .def_property_readonly("transformer_identity", &Receipt::transformer_identity)
      .def_property_readonly("input_artifact_ids", &Receipt::input_artifact_ids)
      .def_property_readonly("output_artifact_ids", &Receipt::output_artifact_ids)
      .def_property_readonly("preserved_required_artifact_ids", &Receipt::preserved_required_artifact_ids)
      .def_property_readonly("id", &Receipt::id)
      .def("serialize_canonical", &Receipt::serialize_canonical);

  // A module-level check that takes the same epoch, inputs and outputs as create and parse. The
  // lambda returns nothing, so Python gets None whenever the call completes.
  m.def(
      "validate_context_transform_receipt",
      [](const Receipt& receipt, const ContextEpoch& epoch, const ArtifactList& inputs, const ArtifactList& outputs) {
        // Any result Python sees from this check can only come from an exception that propagates
        // out of the engine call.
        tarnel::validate_context_transform_receipt(receipt, epoch, inputs.items, outputs.items);
      },
      record_arg("receipt"), record_arg("epoch"), py::arg("inputs"), py::arg("outputs"), py::pos_only());
}

// Unlike the assembly and transform receipts, the two dispatch receipts are made from their data
// alone, with no epoch or artifact list. An outcome refers to its dispatch through dispatch_id and
// dispatch_receipt_id.
void register_dispatch_receipts(py::module_& m) {
  using Data = tarnel::ProviderDispatchReceiptData;
  using Receipt = tarnel::ProviderDispatchReceipt;
  using OutcomeData = tarnel::ProviderDispatchOutcomeReceiptData;
  using Outcome = tarnel::ProviderDispatchOutcomeReceipt;

  // The guarantee profile is not exposed: data made here keeps its default.
  py::class_<Data>(m, "ProviderDispatchReceiptData")
      .def(py::init<>())
      .def_readwrite("dispatch_id", &Data::dispatch_id)
      .def_readwrite("provider_binding_identity", &Data::provider_binding_identity)
      .def_readwrite("assembly_receipt_id", &Data::assembly_receipt_id)
      .def_readwrite("normalized_request_digest", &Data::normalized_request_digest)
      .def_readwrite("model", &Data::model);

  // This parse binding has no py::arg, so its one argument is unnamed and can only be passed by
  // position. Only dispatch_id and id are exposed from the receipt's contents.
  py::class_<Receipt>(m, "ProviderDispatchReceipt")
      .def_static(
          "create", [](const Data& data) { return Receipt::create(data); }, record_arg("data"), py::pos_only())
      .def_static("parse", [](std::string_view text) { return Receipt::parse(text); })
      .def_property_readonly("dispatch_id", &Receipt::dispatch_id)
      .def_property_readonly("id", &Receipt::id)
      .def("serialize_canonical", &Receipt::serialize_canonical);

  // The state field goes through enum_getter and enum_setter rather than def_readwrite. The other
  // four fields are bound directly.
  py::class_<OutcomeData>(m, "ProviderDispatchOutcomeReceiptData")
      .def(py::init<>())
      .def_readwrite("dispatch_id", &OutcomeData::dispatch_id)
      .def_readwrite("dispatch_receipt_id", &OutcomeData::dispatch_receipt_id)
      .def_property("state", enum_getter(&OutcomeData::state), enum_setter(&OutcomeData::state))
      .def_readwrite("response_digest", &OutcomeData::response_digest)
      .def_readwrite("error", &OutcomeData::error);

  // The outcome receipt exposes every field of its data class read-only, plus id and
  // serialize_canonical. Like the dispatch receipt, it can only be made through create or parse.
  py::class_<Outcome>(m, "ProviderDispatchOutcomeReceipt")
      .def_static(
          "create", [](const OutcomeData& data) { return Outcome::create(data); }, record_arg("data"),
          py::pos_only())
      .def_static("parse", [](std::string_view text) { return Outcome::parse(text); })
      .def_property_readonly("dispatch_id", &Outcome::dispatch_id)
      .def_property_readonly("dispatch_receipt_id", &Outcome::dispatch_receipt_id)
      .def_property_readonly("state", &Outcome::state)
      .def_property_readonly("response_digest", &Outcome::response_digest)
      .def_property_readonly("error", &Outcome::error)
      .def_property_readonly("id", &Outcome::id)
      .def("serialize_canonical", &Outcome::serialize_canonical);
}

}  // namespace tarnel::pybind
