/*
 * Turns a list of messages into versioned JSON text and back, holding both directions to the
 * archive limits on messages, parts, bytes and JSON depth. Writer and Reader walk each message's
 * fields, its parts and its optional native replay data. osk::part_form lists each part's fields
 * once and drives either a PartWriter or a PartReader through them, so both directions use the
 * same keys. Each Writer or Reader counts parts across every message it handles, so one instance
 * serves one whole record. Faults are thrown as Refused, and both entry points return them, along
 * with JSON library errors, as Error values.
 */
#include "record_codec.hpp"

#include <utility>

#include "osk/part_form.hpp"
#include "tarnel/json.hpp"
#include "tarnel/support/json_text.hpp"

namespace osk::archive_detail {

namespace {

using Json = tarnel::json;

// Written into every record; decoding returns Unsupported, not ProtocolCorrupt, for any other
// value.
constexpr std::uint64_t kPlaintextVersion = 1;
// The record's own structure nests seven levels; payload documents travel as
// text and are limited separately.
constexpr std::size_t kStructureDepth = 16;

// Thrown inside the codec only; the entry points turn it into an Error.
struct Refused {
  // Carries a complete Error so the catch blocks can return it unchanged.
  Error error;
};

[[noreturn]] void refuse(ErrorKind kind, std::string message) {
  throw Refused{archive_error(kind, std::move(message))};
}
// Every structural fault gets this same message, whichever field failed.
[[noreturn]] void corrupt() { refuse(ErrorKind::ProtocolCorrupt, "native archive record is malformed"); }

// Counts nesting levels: a scalar is 0 and each array or object is one more than its deepest
// child. For example, [1,{"a":2}] is 2 and an empty array is 1. Object members are read by
// position.
std::uint64_t depth_of(const osk::json::Value& value) {
  if (!value.is_array() && !value.is_object()) return 0;
  std::uint64_t deepest = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto d = depth_of(value.is_array() ? value[i] : value.value(i));
    if (d > deepest) deepest = d;
  }
  return deepest + 1;
}

class Writer {
 public:
  explicit Writer(const NativeArchiveLimits& limits) : limits_(limits) {}

  // Every key is written even when it has no value, with native as null, because Reader::member
  // treats a missing key as corrupt.
  Json message(const Message& m) {
    Json out = Json::object();
    out["id"] = m.id;
    out["role"] = static_cast<std::int32_t>(m.role);
    out["parts"] = parts(m.parts);
    if (m.native) {
      const auto& n = *m.native;
      // The native items go through parts(), so they count toward the same part limit as the
      // message's own parts.
      out["native"] = Json{{"family", static_cast<std::int32_t>(n.context.family)},
                           {"model", n.context.model},
                           {"descriptor_id", n.context.descriptor_id},
                           {"descriptor_revision", n.context.descriptor_revision},
                           {"replay_eligible", n.context.replay_eligible},
                           {"items", parts(n.items)},
                           {"complete", n.complete}};
    } else {
      out["native"] = nullptr;
    }
    out["wire_output"] = document(m.wire_output);
    return out;
  }

 private:
  // part_count_ keeps growing over every call on this Writer. With max_parts 10, six message parts
  // pass, and five native items then bring the total to 11 and refuse before those items are
  // written.
  Json parts(const std::vector<Part>& list) {
    part_count_ += list.size();
    if (part_count_ > limits_.max_parts) refuse(ErrorKind::ResourceLimit, "native archive part limit exceeded");
    Json out = Json::array();
    for (const auto& p : list) out.push_back(part(p));
    return out;
  }

  // A payload is stored as its dumped text rather than as nested JSON, so it adds nothing to the
  // record's own structure depth. Its depth is checked here against max_json_depth instead.
  Json document(const osk::json::SharedDocument& doc) {
    if (!doc) return nullptr;
    if (depth_of(doc->root()) > limits_.max_json_depth)
      refuse(ErrorKind::ResourceLimit, "native archive JSON depth limit exceeded");
    return doc->dump();
  }

  // Writes one part's fields: every field present, absent ones as null,
  // enumerations as numbers and documents as their text.
  struct PartWriter {
    Writer& writer;
    Json& out;
    void text(const char* key, const std::string& value) { out[key] = value; }
    void texts(const char* key, const std::vector<std::string>& value) { out[key] = value; }
    void flag(const char* key, bool value) { out[key] = value; }
    void optional_text(const char* key, const std::optional<std::string>& value) {
      out[key] = value ? Json(*value) : Json(nullptr);
    }
    // The name table is not used when writing. On reading, its size gives the highest valid
    // number.
    template <class E, std::size_t N>
    void enumeration(const char* key, E value, const std::array<std::string_view, N>&) {
      out[key] = static_cast<std::int32_t>(value);
    }
    void document(const char* key, const osk::json::SharedDocument& value) { out[key] = writer.document(value); }
    void blob(const char* key, const std::shared_ptr<const std::string>& value) {
      out[key] = value ? Json(*value) : Json(nullptr);
    }
    // Metadata is written as a nested object through a second PartWriter; if there is none, null
    // is written.
    void host(const char* key, const std::optional<ToolResultHostMetadata>& value) {
      Json host = nullptr;
      if (value) {
        host = Json::object();
        PartWriter fields{writer, host};
        osk::part_form::host_fields(fields, *value);
      }
      out[key] = std::move(host);
    }
  };

  Json part(const Part& p) {
    Json out = Json::object();
    // The type is written by name, looked up by variant index, and the reader picks the
    // alternative by that name.
    out["type"] = osk::part_form::kPartTypes[p.index()];
    PartWriter fields{*this, out};
    // part_fields calls a PartWriter method for each field of the alternative that is held.
    std::visit([&fields](const auto& alternative) { osk::part_form::part_fields(fields, alternative); }, p);
    return out;
  }

  const NativeArchiveLimits& limits_;
  std::uint64_t part_count_ = 0;
};

class Reader {
 public:
  explicit Reader(const NativeArchiveLimits& limits) : limits_(limits) {}

  // Expects every key that Writer::message writes; any missing key is ProtocolCorrupt.
  Message message(const Json& in) {
    expect_object(in);
    Message m;
    m.id = text(in, "id");
    // Accepts 0 through 4, which matches Role's five values.
    m.role = enumerator<Role>(in, "role", 4);
    m.parts = parts(member(in, "parts"));
    const Json& native = member(in, "native");
    if (!native.is_null()) {
      expect_object(native);
      auto replay = std::make_shared<NativeReplay>();
      replay->context.family = enumerator<NativeContext::Family>(native, "family", 4);
      replay->context.model = text(native, "model");
      replay->context.descriptor_id = text(native, "descriptor_id");
      replay->context.descriptor_revision = unsigned_number(native, "descriptor_revision");
      replay->context.replay_eligible = boolean(native, "replay_eligible");
      replay->items = parts(member(native, "items"));
      replay->complete = boolean(native, "complete");
      m.native = std::move(replay);
    }
    m.wire_output = document(in, "wire_output");
    return m;
  }

 private:
  static void expect_object(const Json& v) {
    if (!v.is_object()) corrupt();
  }
  static const Json& member(const Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) corrupt();
    return *it;
  }
  static std::string text(const Json& obj, const char* key) {
    const Json& v = member(obj, key);
    if (!v.is_string()) corrupt();
    return v.get<std::string>();
  }
  static std::optional<std::string> optional_text(const Json& obj, const char* key) {
    const Json& v = member(obj, key);
    if (v.is_null()) return std::nullopt;
    if (!v.is_string()) corrupt();
    return v.get<std::string>();
  }
  static bool boolean(const Json& obj, const char* key) {
    const Json& v = member(obj, key);
    if (!v.is_boolean()) corrupt();
    return v.get<bool>();
  }
  static std::uint64_t unsigned_number(const Json& obj, const char* key) {
    const Json& v = member(obj, key);
    // Only unsigned integer values pass.
    if (!v.is_number_unsigned()) corrupt();
    return v.get<std::uint64_t>();
  }
  template <class E>
  static E enumerator(const Json& obj, const char* key, std::uint64_t last) {
    auto n = unsigned_number(obj, key);
    if (n > last) corrupt();
    return static_cast<E>(n);
  }
  static std::vector<std::string> texts(const Json& obj, const char* key) {
    const Json& v = member(obj, key);
    if (!v.is_array()) corrupt();
    std::vector<std::string> out;
    for (const auto& item : v) {
      if (!item.is_string()) corrupt();
      out.push_back(item.get<std::string>());
    }
    return out;
  }

  // The stored text is parsed again under max_bytes and max_json_depth. Breaching either gives
  // ResourceLimit, and any other parse error gives ProtocolCorrupt.
  osk::json::SharedDocument document(const Json& obj, const char* key) const {
    const Json& v = member(obj, key);
    if (v.is_null()) return nullptr;
    if (!v.is_string()) corrupt();
    auto parsed = osk::json::parse(v.get_ref<const std::string&>(), {limits_.max_bytes, limits_.max_json_depth});
    if (auto* e = std::get_if<osk::json::ParseError>(&parsed)) {
      if (e->code == osk::json::ParseErrorCode::TooDeep || e->code == osk::json::ParseErrorCode::TooLarge)
        refuse(ErrorKind::ResourceLimit, "native archive JSON limit exceeded");
      corrupt();
    }
    return std::make_shared<const osk::json::Document>(std::get<osk::json::Document>(std::move(parsed)));
  }

  std::vector<Part> parts(const Json& list) {
    if (!list.is_array()) corrupt();
    // The running total is checked before any item is built, so an oversized list is refused
    // without allocating its parts.
    part_count_ += list.size();
    if (part_count_ > limits_.max_parts) refuse(ErrorKind::ResourceLimit, "native archive part limit exceeded");
    std::vector<Part> out;
    out.reserve(list.size());
    for (const auto& item : list) out.push_back(part(item));
    return out;
  }

  // Reads one part's fields in the archive's spelling (see PartWriter).
  struct PartReader {
    const Reader& reader;
    const Json& in;
    void text(const char* key, std::string& value) const { value = Reader::text(in, key); }
    void texts(const char* key, std::vector<std::string>& value) const { value = Reader::texts(in, key); }
    void flag(const char* key, bool& value) const { value = boolean(in, key); }
    void optional_text(const char* key, std::optional<std::string>& value) const {
      value = Reader::optional_text(in, key);
    }
    template <class E, std::size_t N>
    void enumeration(const char* key, E& value, const std::array<std::string_view, N>&) const {
      // The highest valid number is N - 1: a table of three names accepts 0 to 2.
      value = enumerator<E>(in, key, N - 1);
    }
    void document(const char* key, osk::json::SharedDocument& value) const { value = reader.document(in, key); }
    void blob(const char* key, std::shared_ptr<const std::string>& value) const {
      // A null leaves value as it was; it is not reset.
      if (auto data = Reader::optional_text(in, key)) value = std::make_shared<const std::string>(std::move(*data));
    }
    void host(const char* key, std::optional<ToolResultHostMetadata>& value) const {
      const Json& host = member(in, key);
      if (host.is_null()) return;
      expect_object(host);
      PartReader fields{reader, host};
      // emplace() builds empty metadata, which host_fields then fills from the nested object.
      osk::part_form::host_fields(fields, value.emplace());
    }
  };

  Part part(const Json& in) {
    expect_object(in);
    const std::string type = text(in, "type");
    PartReader fields{*this, in};
    // read_part_named builds the alternative that the type names and lets the lambda fill its
    // fields. An unknown name returns nothing.
    auto read = osk::part_form::read_part_named(
        type, [&fields](auto& alternative) { osk::part_form::part_fields(fields, alternative); });
    if (!read) corrupt();
    return std::move(*read);
  }

  const NativeArchiveLimits& limits_;
  std::uint64_t part_count_ = 0;
};

}  // namespace

Error archive_error(ErrorKind kind, std::string message) {
  Error e;
  e.kind = kind;
  e.safe_message = std::move(message);
  return e;
}

std::variant<std::string, Error> encode_messages(const std::vector<Message>& messages,
                                                 const NativeArchiveLimits& limits) {
  // The message count is checked before any encoding work is done.
  if (messages.size() > limits.max_messages)
    return archive_error(ErrorKind::ResourceLimit, "native archive message limit exceeded");
  try {
    Writer writer(limits);
    Json list = Json::array();
    for (const auto& m : messages) list.push_back(writer.message(m));
    Json root = Json::object();
    root["version"] = kPlaintextVersion;
    root["messages"] = std::move(list);
    // A JsonError raised here is reported as invalid UTF-8 text. The byte limit can only be
    // checked after the full text exists.
    std::string text = tarnel::support::dump_strict(root);
    if (text.size() > limits.max_bytes)
      return archive_error(ErrorKind::ResourceLimit, "native archive record size limit exceeded");
    return text;
  } catch (Refused& r) {
    return std::move(r.error);
  } catch (const tarnel::support::JsonError&) {
    return archive_error(ErrorKind::InvalidRequest, "message text is not valid UTF-8");
  }
}

std::variant<std::vector<Message>, Error> decode_messages(std::string_view plaintext,
                                                          const NativeArchiveLimits& limits) {
  // The size is checked before parsing, so oversized input is never parsed.
  if (plaintext.size() > limits.max_bytes)
    return archive_error(ErrorKind::ResourceLimit, "native archive record size limit exceeded");
  try {
    // The depth bound is kStructureDepth rather than max_json_depth, because payloads are nested
    // text and are checked when Reader::document parses them.
    Json root = tarnel::support::parse_json(plaintext, {static_cast<std::size_t>(limits.max_bytes), kStructureDepth});
    if (!root.is_object()) corrupt();
    auto version = root.find("version");
    // A version that is missing, not an unsigned integer, or not equal to 1 is Unsupported.
    if (version == root.end() || !version->is_number_unsigned() || version->get<std::uint64_t>() != kPlaintextVersion)
      refuse(ErrorKind::Unsupported, "native archive record version is not supported");
    auto list = root.find("messages");
    if (list == root.end() || !list->is_array()) corrupt();
    if (list->size() > limits.max_messages)
      return archive_error(ErrorKind::ResourceLimit, "native archive message limit exceeded");
    Reader reader(limits);
    std::vector<Message> out;
    out.reserve(list->size());
    for (const auto& m : *list) out.push_back(reader.message(m));
    return out;
  } catch (Refused& r) {
    return std::move(r.error);
  } catch (const tarnel::support::JsonError&) {
    return archive_error(ErrorKind::ProtocolCorrupt, "native archive record is malformed");
  } catch (const tarnel::json::exception&) {
    return archive_error(ErrorKind::ProtocolCorrupt, "native archive record is malformed");
  }
}

}  // namespace osk::archive_detail
