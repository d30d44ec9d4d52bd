// The provider families tarnel_llm speaks, one record each. Internal to
// tarnel_llm.
//
// A family is a row of the table in families.cpp, a codec file pair
// (<family>.cpp encodes requests, decode_<family>.cpp decodes responses) and
// its policy data in tools/provider_policy/ (families.json, controls.json,
// errors.json). docs/architecture.md has the whole recipe.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "codec.hpp"
#include "tarnel/llm/decoder.hpp"

namespace tarnel::llm::detail {

struct FamilyCodec {
  std::string_view name;  // the descriptor's `family`
  ProviderWireRequest (*encode)(const EncodeInput&);
  std::unique_ptr<ResponseDecoder> (*make_decoder)(DecoderOptions, osk::EventSink);
  // The stream's terminal event; a stream cut before it is Truncated.
  bool (*stream_ends)(const osk::transport::SseEvent&);
  // Where the API key goes.
  ProviderCredential credential;
};

// The family named `name`, or null.
const FamilyCodec* find_family_codec(std::string_view name) noexcept;

// The request controls only some families carry that `family` does (the
// built-in controls document); empty for an unknown family.
const std::vector<std::string>& family_controls(std::string_view family);

}  // namespace tarnel::llm::detail
