// The plaintext of an archive record: versioned JSON of a list of portable
// messages, native replay data and wire output included. JSON payloads are
// kept as their exact text, so numbers of any width survive.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "osk/model.hpp"

namespace osk::archive_detail {

// `limits` must already be effective (no zeros). Breaches are ResourceLimit;
// text that is not UTF-8 is InvalidRequest.
std::variant<std::string, Error> encode_messages(const std::vector<Message>& messages,
                                                 const NativeArchiveLimits& limits);

// Breaches are ResourceLimit; anything else malformed is ProtocolCorrupt.
std::variant<std::vector<Message>, Error> decode_messages(std::string_view plaintext,
                                                          const NativeArchiveLimits& limits);

Error archive_error(ErrorKind kind, std::string message);

}  // namespace osk::archive_detail
