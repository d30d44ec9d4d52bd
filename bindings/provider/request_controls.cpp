// Per-request settings: the request mode, OpenRouter routing, the response
// format, the controls record, observer limits and the retry policy.
#include "bindings/common/prelude.hpp"
#include "bindings/provider/provider_area.hpp"

#include "bindings/provider/record_fields.hpp"
#include "osk/json/document.hpp"
#include "osk/options.hpp"
#include "osk/runtime/options.hpp"
#include "tarnel/provider/provider_options.hpp"
#include "tarnel/support/json_text.hpp"

namespace tarnel::pybind {
namespace {

// Like python_to_document, but with the schema's own limits and error text.
// Written strictly: a schema holding NaN or an infinity would otherwise reach
// the vendor with null in its place.
void set_schema(osk::ResponseFormat& format, py::handle value) {
  // None removes the schema; every other value goes through the strict dump and the parse below.
  if (value.is_none()) {
    format.schema.reset();
    return;
  }
  std::string text;
  try {
    // dump_strict refuses NaN and infinities, and its JsonError is turned into a ValueError with
    // the schema's own text.
    text = tarnel::support::dump_strict(py_to_json(value));
  } catch (const tarnel::support::JsonError&) {
    throw py::value_error("Invalid response schema JSON");
  }
  // The text is parsed back under this fixed limit pair; a refused parse gives a null document and
  // the same message as a failed dump, so callers see one error for both.
  auto document = osk::json::parse_shared(text, {1048576, 64});
  if (!document) throw py::value_error("Invalid response schema JSON");
  format.schema = std::move(document);
}

py::object get_schema(const osk::ResponseFormat& format) { return document_to_python(format.schema); }

}  // namespace
void register_request_modes(py::module_& m) {
  py::enum_<tarnel::ProviderMode>(m, "ProviderMode")
      .value("Collect", tarnel::ProviderMode::Collect)
      .value("Stream", tarnel::ProviderMode::Stream);

  using osk::OpenRouterRouting;
  // The boolean fields are plain read-write fields. The three lists use def_list_field, so
  // appending to routing.only in place leaves the record unchanged; assign the whole list instead.
  py::class_<OpenRouterRouting> routing(m, "OpenRouterRouting");
  routing.def(py::init<>())
      .def_readwrite("zdr", &OpenRouterRouting::zdr)
      .def_readwrite("allow_fallbacks", &OpenRouterRouting::allow_fallbacks)
      .def_readwrite("require_parameters", &OpenRouterRouting::require_parameters);
  def_list_field(routing, "only", &OpenRouterRouting::only);
  def_list_field(routing, "order", &OpenRouterRouting::order);
  def_list_field(routing, "ignore", &OpenRouterRouting::ignore);
  routing.def_readwrite("data_collection", &OpenRouterRouting::data_collection);

  using osk::ResponseFormat;
  py::class_<ResponseFormat> format(m, "ProviderResponseFormat");
  format.def(py::init<>());
  // kind is a live enum view; here None is refused as a TypeError, because none_as_reference_error
  // keeps its default.
  def_enum_field(format, "kind", &ResponseFormat::kind);
  format.def_readwrite("name", &ResponseFormat::name)
      .def_readwrite("description", &ResponseFormat::description)
      .def_readwrite("strict", &ResponseFormat::strict)
      .def_property("schema", &get_schema, &set_schema);
  // Kind is registered in the scope of the class, so Python sees it as
  // ProviderResponseFormat.Kind.
  py::enum_<ResponseFormat::Kind>(format, "Kind")
      .value("JsonObject", ResponseFormat::Kind::JsonObject)
      .value("JsonSchema", ResponseFormat::Kind::JsonSchema);
}

void register_provider_controls(py::module_& m) {
  using tarnel::ProviderControls;
  using Include = osk::responses::Include;
  // Scalar controls are plain read-write fields; each record-typed optional uses
  // def_optional_copy, so a read gives a copy. To change one, edit the copy and assign it back.
  py::class_<ProviderControls> c(m, "ProviderControls");
  c.def(py::init<>())
      .def_readwrite("max_output_tokens", &ProviderControls::max_output_tokens)
      .def_readwrite("max_tool_calls", &ProviderControls::max_tool_calls)
      .def_readwrite("temperature", &ProviderControls::temperature)
      .def_readwrite("top_p", &ProviderControls::top_p)
      .def_readwrite("reasoning_effort", &ProviderControls::reasoning_effort)
      .def_readwrite("reasoning_summary", &ProviderControls::reasoning_summary)
      .def_readwrite("thinking_budget", &ProviderControls::thinking_budget)
      .def_readwrite("include_thoughts", &ProviderControls::include_thoughts)
      .def_readwrite("thinking_level", &ProviderControls::thinking_level)
      .def_readwrite("thinking_summaries", &ProviderControls::thinking_summaries)
      .def_readwrite("service_tier", &ProviderControls::service_tier)
      .def_readwrite("required_tool", &ProviderControls::required_tool);
  def_optional_copy(c, "provider", &ProviderControls::provider);
  def_optional_copy(c, "response_format", &ProviderControls::response_format);
  c.def_readwrite("store", &ProviderControls::store)
      .def_readwrite("account_scope", &ProviderControls::account_scope)
      .def_readwrite("system", &ProviderControls::system);
  def_optional_copy(c, "chat_reasoning", &ProviderControls::chat_reasoning);
  c.def_readwrite("include_reasoning", &ProviderControls::include_reasoning)
      .def_readwrite("usage_include", &ProviderControls::usage_include);
  // models is copied out on read and replaced as a whole on assignment, like the other list fields
  // here.
  def_list_field(c, "models", &ProviderControls::models);
  c.def_readwrite("previous_response_id", &ProviderControls::previous_response_id);
  def_list_field(c, "previous_response_history", &ProviderControls::previous_response_history);
  c.def_readwrite("parallel_tool_calls", &ProviderControls::parallel_tool_calls)
      .def_readwrite("verbosity", &ProviderControls::verbosity)
      .def_readwrite("truncation", &ProviderControls::truncation)
      .def_property(
          "responses_include", [](const ProviderControls& c) { return c.responses_include; },
          [](ProviderControls& c, std::optional<std::vector<Include>> v) { c.responses_include = std::move(v); })
      .def_readwrite("thinking_mode", &ProviderControls::thinking_mode)
      .def_readwrite("output_effort", &ProviderControls::output_effort);
  def_optional_copy(c, "cache_control", &ProviderControls::cache_control);
  def_optional_copy(c, "messages_tool_choice", &ProviderControls::messages_tool_choice);
  c.def_readwrite("gemini_history_mode", &ProviderControls::gemini_history_mode)
      .def_readwrite("gemini_thinking_level", &ProviderControls::gemini_thinking_level);
  def_list_field(c, "safety_settings", &ProviderControls::safety_settings);
  def_optional_copy(c, "gemini_tool_choice", &ProviderControls::gemini_tool_choice);
}

void register_observer_limits_and_retry(py::module_& m) {
  using tarnel::ProviderObserverLimits;
  // These observer limits become the record that ProviderRequest exposes as its live
  // observer_limits view.
  py::class_<ProviderObserverLimits>(m, "ProviderObserverLimits")
      .def(py::init<>())
      .def_readwrite("max_events", &ProviderObserverLimits::max_events)
      .def_readwrite("max_bytes", &ProviderObserverLimits::max_bytes);

  using osk::runtime::RetryPolicy;
  // The two delays are exposed as the raw count of each duration field: an int n becomes n ticks
  // of the field's own period.
  py::class_<RetryPolicy> retry(m, "ProviderRetryPolicy");
  retry.def(py::init<>())
      .def_readwrite("enabled", &RetryPolicy::enabled)
      .def_readwrite("allow_duplicate_billing_risk", &RetryPolicy::allow_duplicate_billing_risk)
      .def_readwrite("max_attempts", &RetryPolicy::max_attempts);
  def_count_field(retry, "base_delay_ms", &RetryPolicy::base_delay);
  def_count_field(retry, "max_delay_ms", &RetryPolicy::max_delay);
}

}  // namespace tarnel::pybind
