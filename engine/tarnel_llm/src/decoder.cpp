/*
 * Maps a provider family name to its codec record and hands out that family's response decoder or
 * stream-end test.
 */
#include "tarnel/llm/decoder.hpp"

#include <stdexcept>

#include "families.hpp"

namespace tarnel::llm {
namespace {

// Both public entry points go through here, so an unknown family throws std::invalid_argument
// quoting the name before any decoder is built.
const detail::FamilyCodec& decoding_family(std::string_view family) {
  if (const detail::FamilyCodec* codec = detail::find_family_codec(family)) return *codec;
  throw std::invalid_argument("no response decoder for provider family \"" + std::string(family) + "\"");
}

}  // namespace

std::unique_ptr<ResponseDecoder> make_response_decoder(DecoderOptions options, osk::EventSink sink) {
  const detail::FamilyCodec& family = decoding_family(options.family);
  return family.make_decoder(std::move(options), std::move(sink));
}

std::function<bool(const osk::transport::SseEvent&)> sse_terminal_predicate(std::string_view family) {
  return decoding_family(family).stream_ends;
}

}  // namespace tarnel::llm
