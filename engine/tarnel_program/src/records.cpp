/*
 * Seals JSON records into canonical text with an id derived from their content, and opens them
 * again under strict checks. seal_record stamps type and version, hashes the canonical form, then
 * adds the id. open_record reverses this: it requires the exact canonical text, allows only listed
 * keys, checks type, version and id, and strips the stamps. The field helpers read typed values
 * from opened records and report problems as std::invalid_argument.
 */
#include "tarnel/program/records.hpp"

#include <algorithm>
#include <stdexcept>

#include "tarnel/support/digest.hpp"
#include "tarnel/support/json_text.hpp"

namespace tarnel::program {

namespace {

bool listed(std::string_view key, std::initializer_list<std::string_view> keys) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Turns JsonError into std::invalid_argument, so callers catch one exception type.
std::string canonical(const json& value) {
  try {
    return support::dump_canonical(value);
  } catch (const support::JsonError& e) {
    throw std::invalid_argument(e.what());
  }
}

}  // namespace

std::string sha256_ref(std::string_view bytes) { return "sha256:" + support::sha256_hex(bytes); }

SealedRecord seal_record(std::string_view kind, json fields) {
  fields["type"] = "tarnel." + std::string(kind);
  fields["v"] = 1;
  SealedRecord out;
  // The id is computed before "id" is set, so the hash covers type, v and the fields but not the
  // id itself.
  out.id = sha256_ref(canonical(fields));
  fields["id"] = out.id;
  out.text = canonical(fields);
  return out;
}

json open_record(std::string_view text, std::string_view kind, std::initializer_list<std::string_view> required,
                 std::initializer_list<std::string_view> optional) {
  const std::string what = "tarnel." + std::string(kind);
  json doc;
  try {
    doc = support::parse_json(text);
  } catch (const support::JsonError& e) {
    throw std::invalid_argument(what + ": " + e.what());
  }
  if (!doc.is_object()) throw std::invalid_argument(what + ": not a JSON object");
  // Comparing against the re-dumped text rejects any spacing or key order that differs, so a
  // record has only one accepted text.
  if (canonical(doc) != text) throw std::invalid_argument(what + ": text is not canonical");
  for (const auto& [key, value] : doc.items()) {
    // type, v and id are always allowed; every other key must be in required or optional.
    if (key == "type" || key == "v" || key == "id") continue;
    if (!listed(key, required) && !listed(key, optional))
      throw std::invalid_argument(what + ": unknown key '" + key + "'");
  }
  for (auto key : required)
    if (!doc.contains(key)) throw std::invalid_argument(what + ": missing key '" + std::string(key) + "'");
  if (doc.value("type", json()) != what) throw std::invalid_argument(what + ": wrong record type");
  if (doc.value("v", json()) != 1) throw std::invalid_argument(what + ": unsupported record version");
  const auto id = doc.value("id", json());
  if (!id.is_string()) throw std::invalid_argument(what + ": missing id");
  // The id is removed before rehashing, which mirrors the order seal_record hashed in.
  doc.erase("id");
  if (sha256_ref(canonical(doc)) != id.get<std::string>()) throw std::invalid_argument(what + ": id mismatch");
  // Callers receive only their own fields, without the stamps.
  doc.erase("type");
  doc.erase("v");
  return doc;
}

const std::string& field_string(const json& fields, std::string_view key) {
  const auto& value = fields.at(std::string(key));
  if (!value.is_string()) throw std::invalid_argument("field '" + std::string(key) + "' must be a string");
  // Returns a reference into fields, valid only while fields lives unchanged.
  return value.get_ref<const std::string&>();
}

std::uint64_t field_u64(const json& fields, std::string_view key) {
  const auto& value = fields.at(std::string(key));
  // Accepts an unsigned value or a signed integer of zero or more; fractions fail both tests.
  if (!value.is_number_unsigned() && !(value.is_number_integer() && value.get<std::int64_t>() >= 0))
    throw std::invalid_argument("field '" + std::string(key) + "' must be an unsigned integer");
  return value.get<std::uint64_t>();
}

const json& field_array(const json& fields, std::string_view key) {
  const auto& value = fields.at(std::string(key));
  if (!value.is_array()) throw std::invalid_argument("field '" + std::string(key) + "' must be an array");
  return value;
}

const json& field_object(const json& fields, std::string_view key) {
  const auto& value = fields.at(std::string(key));
  if (!value.is_object()) throw std::invalid_argument("field '" + std::string(key) + "' must be an object");
  return value;
}

json string_array(const std::vector<std::string>& values) {
  json out = json::array();
  for (const auto& v : values) out.push_back(v);
  return out;
}

std::vector<std::string> field_strings(const json& fields, std::string_view key) {
  std::vector<std::string> out;
  for (const auto& v : field_array(fields, key)) {
    if (!v.is_string()) throw std::invalid_argument("field '" + std::string(key) + "' must hold strings");
    out.push_back(v.get<std::string>());
  }
  return out;
}

void check_digest_ref(std::string_view value, std::string_view what) {
  // 71 is 7 characters for "sha256:" plus 64 lowercase hex digits; uppercase hex is rejected.
  const bool ok = value.size() == 71 && value.substr(0, 7) == "sha256:" &&
                  std::all_of(value.begin() + 7, value.end(),
                              [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  if (!ok) throw std::invalid_argument(std::string(what) + " is not a sha256 digest");
}

}  // namespace tarnel::program
