// Canonical records: {"type": "tarnel.<kind>", "v": 1, fields..., "id":
// "sha256:<hex>"}, the id hashing the canonical text without it. One writer
// and one strict reader for every program record.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "tarnel/json.hpp"

namespace tarnel::program {

// "sha256:" + lowercase hex SHA-256 of `bytes`.
std::string sha256_ref(std::string_view bytes);

struct SealedRecord {
  std::string id;
  std::string text;
};

// Adds "type", "v" and "id" to `fields` (an object without them) and returns
// the id with the canonical text. Throws std::invalid_argument when a value
// cannot be written (NaN, invalid UTF-8).
SealedRecord seal_record(std::string_view kind, json fields);

// Reads a record of `kind` whose keys are exactly "type", "v", "id",
// `required` and any of `optional`; refuses non-canonical text and a wrong
// id. Returns the fields without "type", "v" and "id". Throws
// std::invalid_argument.
json open_record(std::string_view text, std::string_view kind, std::initializer_list<std::string_view> required,
                 std::initializer_list<std::string_view> optional = {});

// Typed field reads for open_record's result; throw std::invalid_argument
// naming the field.
const std::string& field_string(const json& fields, std::string_view key);
std::uint64_t field_u64(const json& fields, std::string_view key);
const json& field_array(const json& fields, std::string_view key);
const json& field_object(const json& fields, std::string_view key);

// Lists of strings in records, and their strict read.
json string_array(const std::vector<std::string>& values);
std::vector<std::string> field_strings(const json& fields, std::string_view key);

// Refuses text that is not "sha256:" followed by 64 lowercase hex digits.
void check_digest_ref(std::string_view value, std::string_view what);

}  // namespace tarnel::program
