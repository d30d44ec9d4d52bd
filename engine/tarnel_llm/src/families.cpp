/*
 * Holds the fixed table of families, each pairing a name with its request encoder, decoder
 * factory, stream-end test and key placement, plus a controls document built into the binary.
 * Lookups by name scan the table, and the first match wins. The controls document is parsed once,
 * on the first family_controls call, into a map from family to control names.
 */
#include "families.hpp"

#include <map>

#include "decode_common.hpp"
#include "tarnel/support/json_text.hpp"

namespace tarnel::llm::detail {
namespace {

constexpr FamilyCodec kFamilies[] = {
    {"openai.chat", &encode_openai_chat, &make_openai_chat_decoder, &openai_chat_stream_ends,
     ProviderCredential::Bearer},
    {"anthropic.messages", &encode_anthropic_messages, &make_anthropic_messages_decoder,
     &anthropic_messages_stream_ends, ProviderCredential::XApiKey},
    {"openai.responses", &encode_openai_responses, &make_openai_responses_decoder, &openai_responses_stream_ends,
     ProviderCredential::Bearer},
    {"google.generate", &encode_google_generate, &make_google_generate_decoder, &google_generate_stream_ends,
     ProviderCredential::XGoogApiKey},
    {"google.interactions", &encode_google_interactions, &make_google_interactions_decoder,
     &google_interactions_stream_ends, ProviderCredential::XGoogApiKey},
};

// {"families": {<family>: [<control>, ...]}, "version": 1}, generated from
// tools/provider_policy/controls.json.
constexpr std::string_view kControlsDocument =
#include "generated/family_controls.inc"
    ;

using ControlTable = std::map<std::string, std::vector<std::string>, std::less<>>;

// at("families") throws when the key is missing, and get<std::string> throws on a non-string
// control; a family listed with an empty array gets no entry, so it reads as having none.
ControlTable read_controls() {
  ControlTable table;
  const json doc = support::parse_json(kControlsDocument);
  for (const auto& [family, controls] : doc.at("families").items())
    for (const auto& control : controls) table[family].push_back(control.get<std::string>());
  return table;
}

}  // namespace

const FamilyCodec* find_family_codec(std::string_view name) noexcept {
  for (const FamilyCodec& family : kFamilies)
    if (family.name == name) return &family;
  return nullptr;
}

// A parse failure escapes the first call and leaves the static uninitialized, so the next call
// parses again; the returned reference stays valid for the program's life.
const std::vector<std::string>& family_controls(std::string_view family) {
  static const ControlTable table = read_controls();
  static const std::vector<std::string> none;
  const auto it = table.find(family);
  return it == table.end() ? none : it->second;
}

}  // namespace tarnel::llm::detail
