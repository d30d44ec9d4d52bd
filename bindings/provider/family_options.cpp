// Request options that only one vendor API family understands. The binding
// stores them; the family encoders interpret them.
#include "bindings/common/prelude.hpp"
#include "bindings/provider/provider_area.hpp"

#include "bindings/provider/record_fields.hpp"
#include "osk/options.hpp"

namespace tarnel::pybind {

// Registers types only: option records with default constructors and read-write fields, plus the
// enums those fields take. Enum-typed fields on records go through def_enum_field, and the
// function-name list through def_list_field.
void init_family_options(py::module_& m) {
  namespace chat = osk::chat;
  namespace responses = osk::responses;
  namespace messages = osk::messages;
  namespace gemini = osk::gemini;

  // All four fields are plain read-write members on a default-constructed record.
  py::class_<chat::ReasoningOptions>(m, "ChatReasoningOptions")
      .def(py::init<>())
      .def_readwrite("effort", &chat::ReasoningOptions::effort)
      .def_readwrite("max_tokens", &chat::ReasoningOptions::max_tokens)
      .def_readwrite("exclude", &chat::ReasoningOptions::exclude)
      .def_readwrite("enabled", &chat::ReasoningOptions::enabled);

  // py::enum_ is used without export_values, so members are reached as attributes of the enum
  // class (ResponsesVerbosity.Low) rather than at module level.
  py::enum_<responses::Verbosity>(m, "ResponsesVerbosity")
      .value("Low", responses::Verbosity::Low)
      .value("Medium", responses::Verbosity::Medium)
      .value("High", responses::Verbosity::High);
  py::enum_<responses::Truncation>(m, "ResponsesTruncation")
      .value("Disabled", responses::Truncation::Disabled)
      .value("Auto", responses::Truncation::Auto);
  // Each member is a separate value with its own name, exposed in the order listed.
  py::enum_<responses::Include>(m, "ResponsesInclude")
      .value("ReasoningEncryptedContent", responses::Include::ReasoningEncryptedContent)
      .value("WebSearchSources", responses::Include::WebSearchSources)
      .value("FileSearchResults", responses::Include::FileSearchResults)
      .value("MessageOutputTextLogprobs", responses::Include::MessageOutputTextLogprobs)
      .value("ComputerCallOutputImageUrl", responses::Include::ComputerCallOutputImageUrl)
      .value("CodeInterpreterCallOutputs", responses::Include::CodeInterpreterCallOutputs);

  // Three thinking modes; Disabled is a member like the other two rather than an absent value.
  py::enum_<messages::ThinkingMode>(m, "MessagesThinkingMode")
      .value("Manual", messages::ThinkingMode::Manual)
      .value("Adaptive", messages::ThinkingMode::Adaptive)
      .value("Disabled", messages::ThinkingMode::Disabled);
  py::enum_<messages::OutputEffort>(m, "MessagesOutputEffort")
      .value("Low", messages::OutputEffort::Low)
      .value("Medium", messages::OutputEffort::Medium)
      .value("High", messages::OutputEffort::High)
      .value("Max", messages::OutputEffort::Max);
  // Two members, used by MessagesCacheControl.ttl below.
  py::enum_<messages::CacheTtl>(m, "MessagesCacheTtl")
      .value("FiveMinutes", messages::CacheTtl::FiveMinutes)
      .value("OneHour", messages::CacheTtl::OneHour);
  // ttl is bound with plain def_readwrite, unlike the enum fields elsewhere in this function,
  // which use def_enum_field.
  py::class_<messages::CacheControl>(m, "MessagesCacheControl")
      .def(py::init<>())
      .def_readwrite("ttl", &messages::CacheControl::ttl);
  // None is a Python keyword and cannot be an attribute name, so the None member is exposed as
  // None_.
  py::enum_<messages::ToolChoiceMode>(m, "MessagesToolChoiceMode")
      .value("Auto", messages::ToolChoiceMode::Auto)
      .value("Any", messages::ToolChoiceMode::Any)
      .value("None_", messages::ToolChoiceMode::None)
      .value("Tool", messages::ToolChoiceMode::Tool);
  // mode goes through def_enum_field, while name and disable_parallel_tool_use are plain
  // read-write fields.
  py::class_<messages::ToolChoice> messages_choice(m, "MessagesToolChoice");
  messages_choice.def(py::init<>());
  def_enum_field(messages_choice, "mode", &messages::ToolChoice::mode);
  messages_choice.def_readwrite("name", &messages::ToolChoice::name)
      .def_readwrite("disable_parallel_tool_use", &messages::ToolChoice::disable_parallel_tool_use);

  // Two history modes, exposed as attributes of GeminiHistoryMode.
  py::enum_<gemini::HistoryMode>(m, "GeminiHistoryMode")
      .value("NativeOnly", gemini::HistoryMode::NativeOnly)
      .value("PortableForeign", gemini::HistoryMode::PortableForeign);
  py::enum_<gemini::ThinkingLevel>(m, "GeminiThinkingLevel")
      .value("Minimal", gemini::ThinkingLevel::Minimal)
      .value("Low", gemini::ThinkingLevel::Low)
      .value("Medium", gemini::ThinkingLevel::Medium)
      .value("High", gemini::ThinkingLevel::High);
  // Categories and thresholds are separate enums, combined per entry in GeminiSafetySetting.
  py::enum_<gemini::SafetyCategory>(m, "GeminiSafetyCategory")
      .value("Harassment", gemini::SafetyCategory::Harassment)
      .value("HateSpeech", gemini::SafetyCategory::HateSpeech)
      .value("SexuallyExplicit", gemini::SafetyCategory::SexuallyExplicit)
      .value("DangerousContent", gemini::SafetyCategory::DangerousContent)
      .value("CivicIntegrity", gemini::SafetyCategory::CivicIntegrity);
  py::enum_<gemini::SafetyThreshold>(m, "GeminiSafetyThreshold")
      .value("BlockNone", gemini::SafetyThreshold::BlockNone)
      .value("BlockOnlyHigh", gemini::SafetyThreshold::BlockOnlyHigh)
      .value("BlockMediumAndAbove", gemini::SafetyThreshold::BlockMediumAndAbove)
      .value("BlockLowAndAbove", gemini::SafetyThreshold::BlockLowAndAbove)
      .value("Off", gemini::SafetyThreshold::Off);
  // One category–threshold pair per record. Both fields are set through def_enum_field after
  // default construction.
  py::class_<gemini::SafetySetting> safety(m, "GeminiSafetySetting");
  safety.def(py::init<>());
  def_enum_field(safety, "category", &gemini::SafetySetting::category);
  def_enum_field(safety, "threshold", &gemini::SafetySetting::threshold);
  // As with the messages enum, the None member is spelled None_.
  py::enum_<gemini::ToolChoiceMode>(m, "GeminiToolChoiceMode")
      .value("Auto", gemini::ToolChoiceMode::Auto)
      .value("Any", gemini::ToolChoiceMode::Any)
      .value("None_", gemini::ToolChoiceMode::None)
      .value("Validated", gemini::ToolChoiceMode::Validated);
  py::class_<gemini::ToolChoice> gemini_choice(m, "GeminiToolChoice");
  gemini_choice.def(py::init<>());
  def_enum_field(gemini_choice, "mode", &gemini::ToolChoice::mode);
  // allowed_function_names is bound through def_list_field rather than def_readwrite.
  def_list_field(gemini_choice, "allowed_function_names", &gemini::ToolChoice::allowed_function_names);
}

}  // namespace tarnel::pybind
