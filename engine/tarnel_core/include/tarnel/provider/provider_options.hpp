// Per-request settings of a provider call: the request mode, the generation
// controls and the limits on stream observation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "osk/model.hpp"
#include "osk/options.hpp"

namespace tarnel {

enum class ProviderMode : std::uint8_t { Collect, Stream };

// How a request should be generated. Absent fields are left to the family's
// and the model's defaults; a family refuses at admission what it does not
// support.
struct ProviderControls {
  std::optional<std::uint64_t> max_output_tokens;
  std::optional<std::uint64_t> max_tool_calls;
  std::optional<double> temperature;
  std::optional<double> top_p;
  std::optional<std::string> reasoning_effort;
  std::optional<std::string> reasoning_summary;
  std::optional<std::uint64_t> thinking_budget;
  std::optional<bool> include_thoughts;
  std::optional<std::string> thinking_level;
  std::optional<bool> thinking_summaries;
  std::optional<std::string> service_tier;
  std::optional<std::string> required_tool;
  std::optional<osk::OpenRouterRouting> provider;
  std::optional<osk::ResponseFormat> response_format;
  std::optional<bool> store;
  std::string account_scope;
  std::string system;
  std::optional<osk::chat::ReasoningOptions> chat_reasoning;
  std::optional<bool> include_reasoning;
  std::optional<bool> usage_include;
  std::vector<std::string> models;
  std::optional<std::string> previous_response_id;
  std::vector<osk::Message> previous_response_history;
  std::optional<bool> parallel_tool_calls;
  std::optional<osk::responses::Verbosity> verbosity;
  std::optional<osk::responses::Truncation> truncation;
  std::optional<std::vector<osk::responses::Include>> responses_include;
  std::optional<osk::messages::ThinkingMode> thinking_mode;
  std::optional<osk::messages::OutputEffort> output_effort;
  std::optional<osk::messages::CacheControl> cache_control;
  std::optional<osk::messages::ToolChoice> messages_tool_choice;
  std::optional<osk::gemini::HistoryMode> gemini_history_mode;
  std::optional<osk::gemini::ThinkingLevel> gemini_thinking_level;
  std::vector<osk::gemini::SafetySetting> safety_settings;
  std::optional<osk::gemini::ToolChoice> gemini_tool_choice;
};

// Bounds on what a stream observer is handed; absent means no bound, and 0
// admits nothing.
struct ProviderObserverLimits {
  std::optional<std::uint64_t> max_events;
  std::optional<std::uint64_t> max_bytes;
};

}  // namespace tarnel
