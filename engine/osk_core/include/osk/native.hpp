// Provider-native data that rides along portable messages so that a turn can
// be replayed to the same provider family.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace osk {

// The provider-native context of a message being streamed.
struct NativeContext {
  enum class Family : std::int32_t {
    OpenAIChat = 0,
    AnthropicMessages = 1,
    OpenAIResponses = 2,
    GoogleGenerate = 3,
    GoogleInteractions = 4,
  };

  Family family = Family::OpenAIChat;
  std::string model;
  std::string descriptor_id;
  std::uint64_t descriptor_revision = 0;
  bool replay_eligible = false;

  // "openai.chat", "anthropic.messages", ...; "unknown" for numbers outside
  // the enumeration.
  static std::string_view family_name(Family family) noexcept;
  // The family named `name`; false when there is none.
  static bool family_from_name(std::string_view name, Family& out) noexcept;
};

// Limits of a native archive. Zero selects the archive's default.
struct NativeArchiveLimits {
  std::uint64_t max_bytes = 0;
  std::uint64_t max_messages = 0;
  std::uint64_t max_parts = 0;
  std::uint64_t max_json_depth = 0;
  std::uint64_t max_records = 0;
  std::uint64_t max_store_bytes = 0;
};

}  // namespace osk
