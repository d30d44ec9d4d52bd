// The portable provider model: enumerations, parts, messages and their native
// views, usage, errors, stop reasons, completions and outcomes, and the chat
// conversions.
#include "bindings/common/prelude.hpp"
#include "bindings/portable/portable_area.hpp"
#include "bindings/provider/provider_area.hpp"

#include "osk/image.hpp"
#include "tarnel/provider/message_conversion.hpp"

namespace tarnel::pybind {
namespace {

// The size limit passed to valid_image when a ProviderImage is built from Python.
constexpr std::uint64_t kInlineImageLimit = 5242880;

// Read-only view of a message's native replay record; shares the record.
struct NativeReplayView {
  // Shares ownership of the record, so the view stays valid even if the message that produced it
  // is changed or released.
  std::shared_ptr<const osk::NativeReplay> record;
};

template <class Record>
using value_class = py::class_<Record>;

// The getter converts the document to a new Python value on every read, and the setter converts a
// whole Python value and replaces the field. So call.input["x"] = 1 is lost, while d = call.input;
// d["x"] = 1; call.input = d sticks.
template <class Record>
void def_document(value_class<Record>& cl, const char* name, osk::json::SharedDocument Record::*field) {
  cl.def_property(
      name, [field](const Record& r) { return document_to_python(r.*field); },
      [field](Record& r, py::object value) { r.*field = python_to_document(std::move(value)); });
}

// An optional record field read as a view into its owner, or None.
template <class Record, class Field>
void def_optional_view(value_class<Record>& cl, const char* name, std::optional<Field> Record::*field) {
  // Returns a pointer into the owner, or nullptr, which pybind11 turns into None.
  // reference_internal keeps the owning record alive while the returned object exists.
  cl.def_property_readonly(
      name, [field](const Record& r) -> const Field* { return (r.*field) ? &*(r.*field) : nullptr; },
      py::return_value_policy::reference_internal);
}

// The Python names carry a Provider prefix or a specific name such as InvalidToolCallReason or
// UsageEvidence, while every member keeps its C++ enumerator name.
void register_enums(py::module_& m) {
  py::enum_<osk::Role>(m, "ProviderRole")
      .value("System", osk::Role::System)
      .value("Developer", osk::Role::Developer)
      .value("User", osk::Role::User)
      .value("Assistant", osk::Role::Assistant)
      .value("Tool", osk::Role::Tool);
  py::enum_<osk::ToolCallKind>(m, "ProviderToolCallKind")
      .value("ClientExecuted", osk::ToolCallKind::ClientExecuted)
      .value("ServerExecuted", osk::ToolCallKind::ServerExecuted)
      .value("ApprovalRequest", osk::ToolCallKind::ApprovalRequest);
  py::enum_<osk::InvalidReason>(m, "InvalidToolCallReason")
      .value("Truncated", osk::InvalidReason::Truncated)
      .value("NotJson", osk::InvalidReason::NotJson)
      .value("DuplicateKey", osk::InvalidReason::DuplicateKey)
      .value("DepthExceeded", osk::InvalidReason::DepthExceeded)
      .value("Empty", osk::InvalidReason::Empty)
      .value("Other", osk::InvalidReason::Other);
  py::enum_<osk::Evidence>(m, "UsageEvidence")
      .value("Reported", osk::Evidence::Reported)
      .value("Derived", osk::Evidence::Derived);
  py::enum_<osk::UsageStage>(m, "UsageStage")
      .value("Missing", osk::UsageStage::Missing)
      .value("Partial", osk::UsageStage::Partial)
      .value("Final", osk::UsageStage::Final);
  py::enum_<osk::UsageQuality>(m, "UsageQuality")
      .value("Consistent", osk::UsageQuality::Consistent)
      .value("Inconsistent", osk::UsageQuality::Inconsistent);
  py::enum_<osk::StopKind>(m, "ProviderStopKind")
      .value("EndTurn", osk::StopKind::EndTurn)
      .value("ToolUse", osk::StopKind::ToolUse)
      .value("MaxTokens", osk::StopKind::MaxTokens)
      .value("StopSequence", osk::StopKind::StopSequence)
      .value("ContentFilter", osk::StopKind::ContentFilter)
      .value("Refusal", osk::StopKind::Refusal)
      .value("PauseTurn", osk::StopKind::PauseTurn)
      .value("ContextLimit", osk::StopKind::ContextLimit)
      .value("MalformedCall", osk::StopKind::MalformedCall)
      .value("Unknown", osk::StopKind::Unknown);
  py::enum_<osk::ErrorKind>(m, "ProviderErrorKind")
      .value("InvalidConfig", osk::ErrorKind::InvalidConfig)
      .value("InvalidRequest", osk::ErrorKind::InvalidRequest)
      .value("Unsupported", osk::ErrorKind::Unsupported)
      .value("Transport", osk::ErrorKind::Transport)
      .value("ProtocolCorrupt", osk::ErrorKind::ProtocolCorrupt)
      .value("Truncated", osk::ErrorKind::Truncated)
      .value("RemoteFailure", osk::ErrorKind::RemoteFailure)
      .value("Cancelled", osk::ErrorKind::Cancelled)
      .value("DeadlineExceeded", osk::ErrorKind::DeadlineExceeded)
      .value("ResourceLimit", osk::ErrorKind::ResourceLimit)
      .value("Misuse", osk::ErrorKind::Misuse)
      .value("ReplayIneligible", osk::ErrorKind::ReplayIneligible)
      .value("Authentication", osk::ErrorKind::Authentication)
      .value("Permission", osk::ErrorKind::Permission)
      .value("NotFound", osk::ErrorKind::NotFound)
      .value("RateLimited", osk::ErrorKind::RateLimited)
      .value("QuotaExhausted", osk::ErrorKind::QuotaExhausted)
      .value("LimitUnknown", osk::ErrorKind::LimitUnknown)
      .value("Overloaded", osk::ErrorKind::Overloaded);
  py::enum_<osk::RetryClass>(m, "ProviderRetryClass")
      .value("Never", osk::RetryClass::Never)
      .value("Transient", osk::RetryClass::Transient)
      .value("AfterReset", osk::RetryClass::AfterReset)
      .value("Unknown", osk::RetryClass::Unknown);
  py::enum_<osk::RetrySafety>(m, "ProviderRetrySafety")
      .value("NotSent", osk::RetrySafety::NotSent)
      .value("PossiblyAccepted", osk::RetrySafety::PossiblyAccepted)
      .value("RejectedBeforeOutput", osk::RetrySafety::RejectedBeforeOutput)
      .value("OutputObserved", osk::RetrySafety::OutputObserved);
  py::enum_<osk::ImageDetail>(m, "ProviderImageDetail")
      .value("Auto", osk::ImageDetail::Auto)
      .value("Low", osk::ImageDetail::Low)
      .value("High", osk::ImageDetail::High)
      .value("Original", osk::ImageDetail::Original);
  py::enum_<osk::PartKind>(m, "ProviderPartKind")
      .value("Text", osk::PartKind::Text)
      .value("Refusal", osk::PartKind::Refusal)
      .value("ToolCall", osk::PartKind::ToolCall)
      .value("Thinking", osk::PartKind::Thinking)
      .value("RedactedThinking", osk::PartKind::RedactedThinking)
      .value("ServerToolResult", osk::PartKind::ServerToolResult)
      .value("Reasoning", osk::PartKind::Reasoning)
      .value("Opaque", osk::PartKind::Opaque)
      .value("Thought", osk::PartKind::Thought);
  py::enum_<osk::DeltaChannel>(m, "ProviderDeltaChannel")
      .value("Content", osk::DeltaChannel::Content)
      .value("Signature", osk::DeltaChannel::Signature);
}

// Each part class first gets a default constructor and its read/write fields. Convenience
// constructors, document properties and the image class are added afterwards on the same class
// objects.
void register_parts(py::module_& m) {
  value_class<osk::Text> text(m, "Text");
  text.def(py::init<>()).def_readwrite("value", &osk::Text::value);

  value_class<osk::Refusal> refusal(m, "Refusal");
  refusal.def(py::init<>())
      .def_readwrite("text", &osk::Refusal::text)
      .def_readwrite("raw_code", &osk::Refusal::raw_code);

  value_class<osk::ToolCall> tool_call(m, "ProviderToolCall");
  tool_call.def(py::init<>())
      .def_readwrite("id", &osk::ToolCall::id)
      .def_readwrite("name", &osk::ToolCall::name)
      .def_property("kind", enum_getter(&osk::ToolCall::kind), enum_setter(&osk::ToolCall::kind))
      .def_readwrite("wire_type", &osk::ToolCall::wire_type);

  value_class<osk::InvalidToolCall> invalid_call(m, "InvalidToolCall");
  invalid_call.def(py::init<>())
      .def_readwrite("id", &osk::InvalidToolCall::id)
      .def_readwrite("name", &osk::InvalidToolCall::name)
      .def_property("kind", enum_getter(&osk::InvalidToolCall::kind), enum_setter(&osk::InvalidToolCall::kind))
      .def_readwrite("raw_fragment", &osk::InvalidToolCall::raw_fragment)
      .def_property("reason", enum_getter(&osk::InvalidToolCall::reason), enum_setter(&osk::InvalidToolCall::reason))
      .def_readwrite("wire_type", &osk::InvalidToolCall::wire_type);

  value_class<osk::Thinking> thinking(m, "Thinking");
  thinking.def(py::init<>())
      .def_readwrite("text", &osk::Thinking::text)
      .def_readwrite("signature", &osk::Thinking::signature);

  value_class<osk::RedactedThinking> redacted(m, "RedactedThinking");
  redacted.def(py::init<>()).def_readwrite("data", &osk::RedactedThinking::data);

  value_class<osk::ServerToolResult> server_result(m, "ServerToolResult");
  server_result.def(py::init<>())
      .def_readwrite("tool_use_id", &osk::ServerToolResult::tool_use_id)
      .def_readwrite("wire_type", &osk::ServerToolResult::wire_type);

  value_class<osk::ToolResultHostMetadata> host(m, "ToolResultHostMetadata");
  host.def(py::init<>())
      .def_readwrite("name", &osk::ToolResultHostMetadata::name)
      .def_readwrite("status", &osk::ToolResultHostMetadata::status)
      .def_readwrite("retryable", &osk::ToolResultHostMetadata::retryable)
      .def_readwrite("effect_uncertain", &osk::ToolResultHostMetadata::effect_uncertain);

  // The host field is bound separately below with its own copy-in, copy-out property.
  value_class<osk::ToolResult> tool_result(m, "ProviderToolResult");
  tool_result.def(py::init<>())
      .def_readwrite("tool_use_id", &osk::ToolResult::tool_use_id)
      .def_readwrite("content", &osk::ToolResult::content)
      .def_readwrite("is_error", &osk::ToolResult::is_error)
      // By copy in both directions: the metadata is a value of the result.
      .def_property(
          "host", [](const osk::ToolResult& r) { return r.host; },
          [](osk::ToolResult& r, std::optional<osk::ToolResultHostMetadata> value) { r.host = std::move(value); });

  value_class<osk::Reasoning> reasoning(m, "Reasoning");
  reasoning.def(py::init<>())
      .def_readwrite("id", &osk::Reasoning::id)
      .def_readwrite("summary", &osk::Reasoning::summary)
      .def_readwrite("encrypted_content", &osk::Reasoning::encrypted_content)
      .def_readwrite("status", &osk::Reasoning::status)
      .def_readwrite("content", &osk::Reasoning::content);

  value_class<osk::Opaque> opaque(m, "Opaque");
  opaque.def(py::init<>()).def_readwrite("wire_type", &osk::Opaque::wire_type);

  value_class<osk::Thought> thought(m, "Thought");
  thought.def(py::init<>())
      .def_readwrite("summary", &osk::Thought::summary)
      .def_readwrite("signature", &osk::Thought::signature);

  // Registered after the default constructor, so Text() and Text(value) are both overloads;
  // pybind11 tries them in registration order.
  text.def(py::init([](std::string value) { return osk::Text{std::move(value)}; }), py::arg("value"));
  // Example: Thinking("step") gives a thinking part whose signature is None.
  thinking.def(py::init([](std::string text, std::optional<std::string> signature) {
                 return osk::Thinking{std::move(text), std::move(signature)};
               }),
               py::arg("text"), py::arg("signature") = py::none());
  // host is always left unset by this constructor; set it through the host property.
  tool_result.def(py::init([](std::string tool_use_id, std::string content, bool is_error) {
                    return osk::ToolResult{std::move(tool_use_id), std::move(content), is_error, std::nullopt};
                  }),
                  py::arg("tool_use_id"), py::arg("content"), py::arg("is_error") = false);

  // All of these use the copy-on-read, replace-on-write rule of def_document.
  def_document(tool_call, "input", &osk::ToolCall::input);
  def_document(tool_call, "wire_metadata", &osk::ToolCall::wire_metadata);
  def_document(invalid_call, "wire_metadata", &osk::InvalidToolCall::wire_metadata);
  def_document(server_result, "content", &osk::ServerToolResult::content);
  def_document(opaque, "wire_metadata", &osk::Opaque::wire_metadata);

  // The constructor is the only place the image is checked. Since every field of ProviderImage is
  // read-only below, an image that passed valid_image cannot be altered afterwards.
  value_class<osk::Image> image(m, "ProviderImage");
  image.def(py::init([](std::string mime, std::string data, osk::ImageDetail detail) {
              // The data is moved into a shared const string, so copies of the image share one
              // buffer.
              osk::Image img{std::move(mime), std::make_shared<const std::string>(std::move(data)), detail};
              // A rejected image raises ValueError instead of returning a ProviderImage.
              if (!osk::valid_image(img, kInlineImageLimit)) throw py::value_error("Invalid inline provider image");
              return img;
            }),
            py::arg("mime"), py::arg("data"), py::arg("detail") = osk::ImageDetail::Auto);
  image.def_readonly("mime", &osk::Image::mime)
      .def_property_readonly("detail", enum_getter(&osk::Image::detail))
      .def_property_readonly("data", [](const osk::Image& img) -> py::object {
        // None when the image holds no data buffer; otherwise the bytes are decoded as UTF-8 into
        // a new str.
        if (!img.data) return py::none();
        return py::str(*img.data);
      });
}

// Registers the two native views before ProviderMessage, whose native property returns one of
// them.
void register_messages(py::module_& m) {
  py::class_<NativeReplayView>(m, "NativeReplay")
      .def_property_readonly("complete", [](const NativeReplayView& v) { return v.record->complete; });
  py::class_<NativeContextView>(m, "NativeContext")
      .def_property_readonly("model", [](const NativeContextView& v) { return v.context->model; })
      .def_property_readonly("family",
                             [](const NativeContextView& v) {
                               // family is exposed as the string from family_name, not as an enum.
                               return std::string(osk::NativeContext::family_name(v.context->family));
                             })
      .def_property_readonly("replay_eligible", [](const NativeContextView& v) { return v.context->replay_eligible; });

  value_class<osk::Message> message(m, "ProviderMessage");
  message
      .def(py::init([](osk::Role role, std::vector<osk::Part> parts, std::string id) {
             osk::Message msg;
             msg.id = std::move(id);
             msg.role = role;
             msg.parts = std::move(parts);
             return msg;
           }),
           py::arg("role") = osk::Role::Assistant, py::arg("parts") = std::vector<osk::Part>(),
           py::arg("id") = std::string())
      .def_readwrite("id", &osk::Message::id)
      .def_property("role", enum_getter(&osk::Message::role), enum_setter(&osk::Message::role))
      .def_property(
          "parts", [](const osk::Message& msg) { return msg.parts; },
          [](osk::Message& msg, std::vector<osk::Part> parts) { msg.parts = std::move(parts); })
      .def_property_readonly("native",
                             [](const osk::Message& msg) -> py::object {
                               // None when the message carries no native replay record; otherwise
                               // a NativeReplayView sharing that record.
                               if (!msg.native) return py::none();
                               return py::cast(NativeReplayView{msg.native});
                             })
      .def_property_readonly("wire_output", [](const osk::Message& msg) { return document_to_python(msg.wire_output); });
}

// These records are read-only from Python. ProviderStopReason, ProviderRawWire and ProviderError
// get further properties in register_outcomes.
void register_records(py::module_& m) {
  value_class<osk::Count>(m, "UsageCount")
      .def_readonly("value", &osk::Count::value)
      .def_property_readonly("evidence", enum_getter(&osk::Count::evidence));
  value_class<osk::UsageConflict>(m, "UsageConflict")
      .def_readonly("counter", &osk::UsageConflict::counter)
      .def_readonly("detail", &osk::UsageConflict::detail);

  value_class<osk::Usage> usage(m, "ProviderUsage");
  // Each usage counter is an optional Count: a read gives a UsageCount view into the usage, or
  // None when the counter is absent.
  def_optional_view(usage, "input_total", &osk::Usage::input_total);
  def_optional_view(usage, "output_total", &osk::Usage::output_total);
  def_optional_view(usage, "total", &osk::Usage::total);
  def_optional_view(usage, "provider_reported_total", &osk::Usage::provider_reported_total);
  def_optional_view(usage, "input_uncached", &osk::Usage::input_uncached);
  def_optional_view(usage, "cache_read", &osk::Usage::cache_read);
  def_optional_view(usage, "cache_write", &osk::Usage::cache_write);
  def_optional_view(usage, "reasoning", &osk::Usage::reasoning);
  // extra and conflicts are returned as copies, so mutating them does not alter the usage.
  usage.def_property_readonly("extra", [](const osk::Usage& u) { return u.extra; })
      .def_property_readonly("stage", enum_getter(&osk::Usage::stage))
      .def_property_readonly("quality", enum_getter(&osk::Usage::quality))
      .def_property_readonly("conflicts", [](const osk::Usage& u) { return u.conflicts; });

  value_class<osk::AttemptEvidence>(m, "ProviderAttemptEvidence")
      .def_readonly("request_may_have_left", &osk::AttemptEvidence::request_may_have_left)
      .def_readonly("request_body_bytes", &osk::AttemptEvidence::request_body_bytes)
      .def_readonly("response_head_seen", &osk::AttemptEvidence::response_head_seen)
      .def_readonly("transport_internal_resends", &osk::AttemptEvidence::transport_internal_resends)
      .def_readonly("attempts", &osk::AttemptEvidence::attempts)
      .def_readonly("prior_usage_unknown", &osk::AttemptEvidence::prior_usage_unknown);

  value_class<osk::Error> error(m, "ProviderError");
  error.def_property_readonly("kind", enum_getter(&osk::Error::kind))
      .def_readonly("safe_message", &osk::Error::safe_message)
      .def_property_readonly("retry_class", enum_getter(&osk::Error::retry_class))
      .def_property_readonly("retry_safety", enum_getter(&osk::Error::retry_safety))
      .def_readonly("http_status", &osk::Error::http_status)
      .def_readonly("vendor_code", &osk::Error::vendor_code)
      .def_readonly("attempt", &osk::Error::attempt);

  value_class<osk::StopReason> stop(m, "ProviderStopReason");
  stop.def_property_readonly("kind", enum_getter(&osk::StopReason::kind))
      .def_readonly("raw", &osk::StopReason::raw)
      .def_readonly("sequence", &osk::StopReason::sequence);

  value_class<osk::RawWire> raw(m, "ProviderRawWire");
  raw.def_readonly("type", &osk::RawWire::type);
}

// Fetches a class already registered in m under name as a borrowed class object, so more
// properties can be added to it. If no such name exists yet, m.attr raises, which is why
// register_records must run before register_outcomes.
template <class Record>
value_class<Record> registered(py::module_& m, const char* name) {
  return py::reinterpret_borrow<value_class<Record>>(m.attr(name));
}

void register_outcomes(py::module_& m) {
  value_class<osk::Completion> completion(m, "ProviderCompletion");
  // messages and raw_events are copies.
  completion.def_property_readonly("messages", [](const osk::Completion& c) { return c.messages; })
      .def_readonly("stop", &osk::Completion::stop)
      .def_readonly("usage", &osk::Completion::usage)
      .def_readonly("attempt", &osk::Completion::attempt)
      .def_property_readonly("raw_events", [](const osk::Completion& c) { return c.raw_events; });

  value_class<osk::PartialCompletion> partial(m, "ProviderPartialCompletion");
  partial.def_property_readonly("messages", [](const osk::PartialCompletion& p) { return p.messages; })
      .def_readonly("usage", &osk::PartialCompletion::usage);
  // stop is optional on a partial completion: a view into it, or None.
  def_optional_view(partial, "stop", &osk::PartialCompletion::stop);
  partial.def_property_readonly("raw_events", [](const osk::PartialCompletion& p) { return p.raw_events; });

  value_class<osk::Failure>(m, "ProviderFailure")
      .def_readonly("error", &osk::Failure::error)
      .def_readonly("partial", &osk::Failure::partial);

  // These three classes come from register_records; the document and optional properties below
  // could only be added once the classes exist.
  auto stop = registered<osk::StopReason>(m, "ProviderStopReason");
  auto raw = registered<osk::RawWire>(m, "ProviderRawWire");
  auto error = registered<osk::Error>(m, "ProviderError");
  def_document_readonly(stop, "details", &osk::StopReason::details);
  def_document_readonly(raw, "payload", &osk::RawWire::payload);
  def_document_readonly(completion, "wire_envelope", &osk::Completion::wire_envelope);
  def_document_readonly(partial, "wire_envelope", &osk::PartialCompletion::wire_envelope);
  // None when no retry delay is set; otherwise a Python int.
  error.def_property_readonly("retry_after_ms", [](const osk::Error& e) -> py::object {
    if (!e.retry_after_ms) return py::none();
    return py::int_(*e.retry_after_ms);
  });

  // Each getter dereferences o.outcome. completion is non-None only when the outcome holds a
  // Completion and failure only when it holds a Failure, each returned as a copy. messages, usage
  // and text come from the osk helpers, whichever alternative is held.
  py::class_<ProviderOutcome>(m, "ProviderOutcome")
      .def_property_readonly("completion",
                             [](const ProviderOutcome& o) -> py::object {
                               if (auto* c = std::get_if<osk::Completion>(o.outcome.get())) return py::cast(*c);
                               return py::none();
                             })
      .def_property_readonly("failure",
                             [](const ProviderOutcome& o) -> py::object {
                               if (auto* f = std::get_if<osk::Failure>(o.outcome.get())) return py::cast(*f);
                               return py::none();
                             })
      .def_property_readonly("messages", [](const ProviderOutcome& o) { return osk::outcome_messages(*o.outcome); })
      .def_property_readonly("usage", [](const ProviderOutcome& o) { return osk::outcome_usage(*o.outcome); })
      .def_property_readonly("text", [](const ProviderOutcome& o) { return osk::outcome_text(*o.outcome); });
}

// Module-level functions converting between the chat message type and the portable
// ProviderMessage, in each direction.
void register_conversions(py::module_& m) {
  m.def(
      "portable_message", [](const tarnel::ChatMessage& message) { return tarnel::portable_message(message); },
      py::arg("message"));
  m.def(
      "project_message", [](const osk::Message& message) { return tarnel::project_message(message); },
      py::arg("message"));
}

}  // namespace

// The order matters where later steps reuse earlier classes: records must precede outcomes for the
// registered lookups, and stream events come after the outcome classes. The archive comes last,
// after the conversions.
void init_portable_model(py::module_& m) {
  register_enums(m);
  register_parts(m);
  register_messages(m);
  register_records(m);
  register_outcomes(m);
  register_portable_events(m);
  register_conversions(m);
  register_native_archive(m);
}

}  // namespace tarnel::pybind
