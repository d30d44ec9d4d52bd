// The portable form of a message in durable context records:
// {"id","role","parts":[...]}, each part {"type": <kind>, its fields}, enums
// by member name, JSON documents as JSON values, absent optionals and
// documents omitted. Native replay data and wire output are not part of it:
// they stay in custody of a native archive.
//
// History records, context stores and the turn assembler all use this one
// codec, so a message has exactly one durable spelling.
#pragma once

#include "osk/model.hpp"
#include "tarnel/json.hpp"

namespace tarnel {

// Throws std::invalid_argument for text that is not UTF-8, documents nested
// deeper than 64 levels and numbers no JSON text can carry.
json portable_message_to_json(const osk::Message& message);

// The strict inverse: unknown or missing keys, wrong types and unknown member
// names throw std::invalid_argument. The result has no native data.
osk::Message portable_message_from_json(const json& value);

// True when the message carries data its portable form leaves out.
bool has_native_data(const osk::Message& message) noexcept;

}  // namespace tarnel
