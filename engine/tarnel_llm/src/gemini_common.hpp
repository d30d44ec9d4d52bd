// Vocabulary shared by the two Google families. Internal to tarnel_llm.
#pragma once

#include "codec.hpp"

namespace tarnel::llm::detail {

const char* gemini_level_name(osk::gemini::ThinkingLevel level);
// The thinking level to send: the enum control over the text setting.
std::optional<std::string> gemini_thinking_level(const ProviderControls& controls, const Settings& settings);
// True for an assistant turn produced by another family, which NativeOnly
// history refuses.
bool foreign_native_turn(const osk::Message& message, std::string_view family);

}  // namespace tarnel::llm::detail
