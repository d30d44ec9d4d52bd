/*
 * Converts osk::Message to and from a portable JSON form: an id, a role by name, and a list of
 * parts, each tagged by its type name. The fields of each part come from osk::part_form's
 * part_fields and host_fields. Those are driven by three visitors with the same method names.
 * PartWriter writes values, PartKeys collects the allowed key names, and PartReader reads values
 * back, so one field list defines writing, accepted keys and reading. Embedded JSON documents are
 * bounded in size and depth both ways, and reading refuses unknown part types and keys outside the
 * collected lists.
 */
#include "tarnel/context/message_codec.hpp"

#include <array>
#include <variant>

#include "osk/json/document.hpp"
#include "osk/part_form.hpp"
#include "record_form.hpp"
#include "tarnel/support/json_text.hpp"

namespace tarnel {

namespace {

using namespace context_detail;

constexpr std::string_view kWhat = "portable message";

using osk::part_form::kRoleNames;

// Refuses, through name_of, an enumeration value with no entry in names.
template <class E, std::size_t N>
std::string enum_text(std::string_view field, E value, const std::array<std::string_view, N>& names) {
  return std::string(name_of(kWhat, field, value, names));
}

// Documents keep their lexical numbers; a number no JSON value can hold (an
// exponent past a double's range) has no durable spelling.
json document_value(const osk::json::Document& document) {
  try {
    // The size limit is 2^30 and the depth limit kJsonFieldDepth; document_from applies the same
    // limits on the way back.
    return support::parse_json(document.dump(), {std::size_t(1) << 30, kJsonFieldDepth});
  } catch (const support::JsonError& e) {
    refuse(kWhat, std::string("a JSON document cannot be recorded: ") + e.what());
  }
}

// Writes one part's fields: required ones, then the type, then the present
// optional ones; enumerations by name, documents as JSON values.
class PartWriter {
 public:
  explicit PartWriter(json& out) : out_(out) {}

  // Required fields are written at once, in the order part_fields visits them.
  void text(const char* key, const std::string& value) { out_[key] = value; }
  void texts(const char* key, const std::vector<std::string>& value) { out_[key] = value; }
  void flag(const char* key, bool value) { out_[key] = value; }
  template <class E, std::size_t N>
  void enumeration(const char* key, E value, const std::array<std::string_view, N>& names) {
    out_[key] = enum_text(key, value, names);
  }
  // Present optional values are only queued here; finish writes them after the type.
  void optional_text(const char* key, const std::optional<std::string>& value) {
    if (value) later_.emplace_back(key, *value);
  }
  void document(const char* key, const osk::json::SharedDocument& value) {
    if (value) later_.emplace_back(key, document_value(*value));
  }
  // A blob is written as a JSON string holding its bytes.
  void blob(const char* key, const std::shared_ptr<const std::string>& value) {
    if (value) later_.emplace_back(key, *value);
  }
  // Host metadata becomes a nested object, written by its own PartWriter over host_fields; an
  // absent value writes no key.
  void host(const char* key, const std::optional<osk::ToolResultHostMetadata>& value) {
    if (!value) return;
    json host = json::object();
    PartWriter fields(host);
    osk::part_form::host_fields(fields, *value);
    later_.emplace_back(key, std::move(host));
  }

  void finish(std::size_t type) {
    // The type name is looked up by the variant's index, so kPartTypes must list names in the
    // order of osk::Part's alternatives.
    out_["type"] = osk::part_form::kPartTypes[type];
    for (auto& [key, value] : later_) out_[key] = std::move(value);
  }

 private:
  json& out_;
  std::vector<std::pair<const char*, json>> later_;
};

json write_part(const osk::Part& part) {
  json out = json::object();
  PartWriter fields(out);
  // std::visit calls part_fields with the active alternative.
  std::visit([&fields](const auto& alternative) { osk::part_form::part_fields(fields, alternative); }, part);
  fields.finish(part.index());
  return out;
}

osk::json::SharedDocument document_from(const Fields& f, std::string_view key) {
  // An absent key gives a null document; PartWriter writes none in that case.
  if (!f.has(key)) return nullptr;
  std::string text;
  try {
    // The value is dumped strictly and then parsed by osk, and either failure is refused.
    text = support::dump_strict(f.at(key));
  } catch (const support::JsonError& e) {
    refuse(kWhat, e.what());
  }
  auto document = osk::json::parse_shared(text, {std::uint64_t(1) << 30, kJsonFieldDepth});
  if (!document) refuse(kWhat, "'" + std::string(key) + "' is not a JSON document");
  return document;
}

// The keys of a part: required ones and optional ones, in field order.
struct PartKeys {
  std::vector<std::string_view> required;
  std::vector<std::string_view> optional;

  // Each method only records its key as required or optional, mirroring PartWriter's split;
  // keys_of adds "type" first.
  void text(const char* key, const std::string&) { required.push_back(key); }
  void texts(const char* key, const std::vector<std::string>&) { required.push_back(key); }
  void flag(const char* key, bool) { required.push_back(key); }
  template <class E, std::size_t N>
  void enumeration(const char* key, E, const std::array<std::string_view, N>&) {
    required.push_back(key);
  }
  void optional_text(const char* key, const std::optional<std::string>&) { optional.push_back(key); }
  void document(const char* key, const osk::json::SharedDocument&) { optional.push_back(key); }
  void blob(const char* key, const std::shared_ptr<const std::string>&) { optional.push_back(key); }
  void host(const char* key, const std::optional<osk::ToolResultHostMetadata>&) { optional.push_back(key); }
};

template <class P>
PartKeys keys_of(const P& part) {
  PartKeys keys;
  keys.required.push_back("type");
  osk::part_form::part_fields(keys, part);
  return keys;
}

// Reads one part's fields strictly (see PartWriter). Image data is read
// last, after the other fields.
class PartReader {
 public:
  explicit PartReader(const Fields& f) : f_(f) {}

  void text(const char* key, std::string& value) const { value = f_.text(key); }
  void texts(const char* key, std::vector<std::string>& value) const { value = f_.texts(key); }
  void flag(const char* key, bool& value) const { value = f_.flag(key); }
  template <class E, std::size_t N>
  void enumeration(const char* key, E& value, const std::array<std::string_view, N>& names) const {
    value = f_.member<E>(key, names);
  }
  void optional_text(const char* key, std::optional<std::string>& value) const { value = f_.optional_text(key); }
  void document(const char* key, osk::json::SharedDocument& value) const { value = document_from(f_, key); }
  // Not const, unlike the other readers: it only remembers the key and target, so finish reads the
  // image data after every other field.
  void blob(const char* key, std::shared_ptr<const std::string>& value) {
    blob_key_ = key;
    blob_ = &value;
  }
  void host(const char* key, std::optional<osk::ToolResultHostMetadata>& value) const {
    // Host metadata is optional as a whole, so a missing key leaves value empty.
    if (!f_.has(key)) return;
    PartKeys keys;
    const osk::ToolResultHostMetadata blank;
    // Runs host_fields over a blank metadata only to collect its key names; the nested object is
    // read with only those required keys.
    osk::part_form::host_fields(keys, blank);
    Fields h(kWhat, f_.at(key), keys.required);
    PartReader fields(h);
    osk::part_form::host_fields(fields, value.emplace());
  }

  void finish() {
    // An absent blob key leaves the target as it was.
    if (blob_ && f_.has(blob_key_)) *blob_ = std::make_shared<const std::string>(f_.text(blob_key_));
  }

 private:
  const Fields& f_;
  const char* blob_key_ = nullptr;
  std::shared_ptr<const std::string>* blob_ = nullptr;
};

osk::Part read_part(const json& value) {
  // The type is checked first because it selects which alternative's key list the part is read
  // against.
  if (!value.is_object() || !value.contains("type") || !value["type"].is_string())
    refuse(kWhat, "each part must be an object with a string 'type'");
  const auto& type = value["type"].get_ref<const std::string&>();
  // read_part_named calls the lambda with a default-built alternative of the named type. The
  // lambda collects that type's keys and reads each field into it; an empty result means the name
  // matched no type.
  auto read = osk::part_form::read_part_named(type, [&value](auto& alternative) {
    PartKeys keys = keys_of(alternative);
    Fields f(kWhat, value, keys.required, keys.optional);
    PartReader fields(f);
    osk::part_form::part_fields(fields, alternative);
    fields.finish();
  });
  if (!read) refuse(kWhat, "unknown part type '" + type + "'");
  return std::move(*read);
}

}  // namespace

json portable_message_to_json(const osk::Message& message) {
  json parts = json::array();
  for (const auto& part : message.parts) parts.push_back(write_part(part));
  json out = json::object();
  out["id"] = message.id;
  // The role is written by name from kRoleNames.
  out["role"] = enum_text("role", message.role, kRoleNames);
  out["parts"] = std::move(parts);
  // Documents were bounded on the way in; the frame adds four levels.
  check_json(kWhat, "message", out, kJsonFieldDepth + 4);
  return out;
}

osk::Message portable_message_from_json(const json& value) {
  // The message object must hold id, role and parts.
  Fields f(kWhat, value, {"id", "role", "parts"});
  osk::Message message;
  message.id = f.text("id");
  message.role = f.member<osk::Role>("role", kRoleNames);
  const json& parts = f.at("parts");
  if (!parts.is_array()) refuse(kWhat, "'parts' must be a list");
  // Parts are read in list order; an empty list gives a message with no parts.
  for (const auto& part : parts) message.parts.push_back(read_part(part));
  return message;
}

// A message needs a native archive to be stored when either native or wire_output is set.
bool has_native_data(const osk::Message& message) noexcept { return message.native || message.wire_output; }

}  // namespace tarnel
