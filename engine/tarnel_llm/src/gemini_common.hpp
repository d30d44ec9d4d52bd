// Vocabulary shared by the two Google families. Internal to tarnel_llm.
#pragma once

#include "codec.hpp"

namespace tarnel::llm::detail {

// [{"category": ..., "threshold": ...}] in the order given.
json gemini_safety_settings(const std::vector<osk::gemini::SafetySetting>& settings);
const char* gemini_level_name(osk::gemini::ThinkingLevel level);
const char* gemini_tool_mode_name(osk::gemini::ToolChoiceMode mode);
// The thinking level to send: the enum control over the text setting.
std::optional<std::string> gemini_thinking_level(const ProviderControls& controls, const Settings& settings);
// True for an assistant turn produced by another family, which NativeOnly
// history refuses.
bool foreign_native_turn(const osk::Message& message, std::string_view family);

}  // namespace tarnel::llm::detail
