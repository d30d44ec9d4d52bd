// Request options of the vendor API families, the structured-output format,
// OpenRouter routing and the semantic limits of a decoded response. Plain
// value records: the encoders read them, nothing here interprets them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace osk::json {
class Document;
}

namespace osk {

namespace chat {

struct ReasoningOptions {
  std::optional<std::string> effort;
  std::optional<std::uint64_t> max_tokens;
  std::optional<bool> exclude;
  std::optional<bool> enabled;
};

}  // namespace chat

namespace responses {

enum class Verbosity : std::int32_t { Low, Medium, High };
enum class Truncation : std::int32_t { Disabled, Auto };
enum class Include : std::int32_t {
  ReasoningEncryptedContent,
  WebSearchSources,
  FileSearchResults,
  MessageOutputTextLogprobs,
  ComputerCallOutputImageUrl,
  CodeInterpreterCallOutputs,
};

}  // namespace responses

namespace messages {

enum class ThinkingMode : std::int32_t { Manual, Adaptive, Disabled };
enum class OutputEffort : std::int32_t { Low, Medium, High, Max };
enum class CacheTtl : std::int32_t { FiveMinutes, OneHour };
enum class ToolChoiceMode : std::int32_t { Auto, Any, None, Tool };

struct CacheControl {
  std::optional<CacheTtl> ttl;
};

struct ToolChoice {
  ToolChoiceMode mode = ToolChoiceMode::Auto;
  std::string name;  // the forced tool when mode is Tool
  std::optional<bool> disable_parallel_tool_use;
};

}  // namespace messages

namespace gemini {

enum class HistoryMode : std::int32_t { NativeOnly, PortableForeign };
enum class ThinkingLevel : std::int32_t { Minimal, Low, Medium, High };
enum class SafetyCategory : std::int32_t { Harassment, HateSpeech, SexuallyExplicit, DangerousContent, CivicIntegrity };
enum class SafetyThreshold : std::int32_t { BlockNone, BlockOnlyHigh, BlockMediumAndAbove, BlockLowAndAbove, Off };
enum class ToolChoiceMode : std::int32_t { Auto, Any, None, Validated };

struct SafetySetting {
  SafetyCategory category = SafetyCategory::Harassment;
  SafetyThreshold threshold = SafetyThreshold::BlockMediumAndAbove;
};

struct ToolChoice {
  ToolChoiceMode mode = ToolChoiceMode::Auto;
  std::vector<std::string> allowed_function_names;
};

}  // namespace gemini

// Provider routing preferences understood by OpenRouter origins only.
struct OpenRouterRouting {
  std::optional<bool> zdr;
  std::optional<bool> allow_fallbacks;
  std::optional<bool> require_parameters;
  std::vector<std::string> only;
  std::vector<std::string> order;
  std::vector<std::string> ignore;
  std::optional<std::string> data_collection;
};

struct ResponseFormat {
  enum class Kind : std::int32_t { JsonObject, JsonSchema };
  Kind kind = Kind::JsonObject;
  std::string name;
  std::string description;
  std::optional<bool> strict;
  // Immutable and shared between copies; null when no schema is given.
  std::shared_ptr<const json::Document> schema;
};

// Bounds on what a decoder builds from one response.
struct SemanticLimits {
  std::uint64_t max_parts = 1024;
  std::uint64_t max_content_bytes = 16777216;
  std::uint64_t max_tool_bytes = 1048576;
  std::uint64_t max_json_depth = 64;
};

}  // namespace osk
