// Upgrading legacy definitions and parsing the strict schema.
#include <limits>
#include <set>

#include "json_path.hpp"
#include "tarnel/graph/validation.hpp"
#include "tarnel/values/node_result.hpp"
#include "tarnel/support/json_text.hpp"

namespace tarnel::graph {

namespace {

// Every definition error message starts with its code, then the JSON path. For example: "E2
// $.nodes.a: ...".
[[noreturn]] void fail(const char* code, const std::string& path, const std::string& message) {
  throw GraphDefinitionError(code, std::string(code) + " " + path + ": " + message);
}

// Keys starting with "x-" are extensions. They are carried through the upgrade and skipped by the
// parser.
bool is_extension(const std::string& key) { return key.rfind("x-", 0) == 0; }

using detail::path_index;
using detail::path_member;

std::string type_of(const json& v) { return v.type_name(); }

// ---- legacy upgrade ----

// Renames the keys of `entry` outside `known` (and outside x-*) to
// x-upgraded-<key>, keeping their order.
json rename_unknown(const json& entry, std::initializer_list<const char*> known, const std::string& path,
                    bool keep_unknown = false) {
  // A non-object entry is returned untouched so that the strict parser reports it with its own
  // message. With keep_unknown set, every key is kept.
  if (!entry.is_object()) return entry;
  json out = json::object();
  for (const auto& [key, value] : entry.items()) {
    bool is_known = is_extension(key) || keep_unknown;
    for (const char* k : known) is_known = is_known || key == k;
    if (is_known) {
      out[key] = value;
      continue;
    }
    // For example, {"type":"t","label":"A"} becomes {"type":"t","x-upgraded-label":"A"}. If the
    // entry already has "x-upgraded-label", the upgrade fails instead of overwriting it.
    const std::string renamed = "x-upgraded-" + key;
    if (entry.contains(renamed)) fail("E2", path, "cannot keep legacy key '" + key + "': '" + renamed + "' is taken");
    out[renamed] = value;
  }
  return out;
}

json upgrade_node(const json& node, const std::string& path) {
  return rename_unknown(node, {"type", "config", "retry_policy"}, path);
}

json upgrade_edge(const json& edge, const std::string& path) {
  // A legacy pair ["a","b"] becomes {"from":"a","to":"b"}. Arrays of any other length are left for
  // the parser to reject.
  if (edge.is_array() && edge.size() == 2) {
    json out = json::object();
    out["from"] = edge[0];
    out["to"] = edge[1];
    return out;
  }
  if (!edge.is_object()) return edge;
  json renamed = json::object();
  for (const auto& [key, value] : edge.items()) {
    // "source" and "target" are renamed only when the modern key is not already present. Otherwise
    // they stay and are then moved to x-upgraded-source or x-upgraded-target.
    if (key == "source" && !edge.contains("from")) {
      renamed["from"] = value;
    } else if (key == "target" && !edge.contains("to")) {
      renamed["to"] = value;
    } else {
      renamed[key] = value;
    }
  }
  return rename_unknown(renamed, {"from", "to"}, path);
}

json upgrade_conditional(const json& edge) {
  // Not passed through rename_unknown, because unknown keys on a conditional edge are valid
  // condition parameters.
  if (!edge.is_object()) return edge;
  json out = json::object();
  for (const auto& [key, value] : edge.items()) {
    if (key == "source" && !edge.contains("from")) {
      out["from"] = value;
    } else if (key == "path_map" && !edge.contains("routes")) {
      out["routes"] = value;
    } else {
      out[key] = value;  // extra keys are condition parameters
    }
  }
  return out;
}

json upgrade_legacy(const json& def) {
  json out = json::object();
  // Always stamps the current version, since the input's own schema_version is skipped below.
  out["schema_version"] = kTopologySchemaVersion;
  json entry_edges = json::array(), finish_edges = json::array(), edges = json::array();
  bool edges_placed = false, edges_bad = false;
  // Puts an empty "edges" in place the first time edges or an entry or finish point is seen. The
  // merged list is written into it at the end.
  auto place_edges = [&] {
    if (!edges_placed) out["edges"] = json::array();  // keeps the key's position
    edges_placed = true;
  };
  for (const auto& [key, value] : def.items()) {
    const std::string path = path_member("$", key);
    if (key == "schema_version") continue;
    if (key == "name" || key == "channels" || key == "interrupt_before" || key == "interrupt_after" ||
        key == "retry_policy" || is_extension(key)) {
      if (key == "channels" && value.is_object()) {
        json channels = json::object();
        for (const auto& [name, spec] : value.items())
          channels[name] = rename_unknown(spec, {"reducer", "default"}, path_member(path, name));
        out[key] = std::move(channels);
      } else {
        out[key] = value;
      }
    } else if (key == "nodes") {
      json nodes = json::object();
      if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i) {
          const json& item = value[i];
          const std::string item_path = path_index(path, i);
          // The list form needs a string "name" in each entry. The name becomes the key of the
          // nodes object and is removed from the body.
          if (!item.is_object() || !item.contains("name") || !item["name"].is_string())
            fail("E2", item_path, "a legacy node entry needs a string \"name\"");
          const std::string name = item["name"].get<std::string>();
          if (nodes.contains(name)) fail("E2", item_path, "node '" + name + "' is listed twice");
          json body = item;
          body.erase("name");
          nodes[name] = upgrade_node(body, item_path);
        }
        out[key] = std::move(nodes);
      } else if (value.is_object()) {
        for (const auto& [name, node] : value.items()) nodes[name] = upgrade_node(node, path_member(path, name));
        out[key] = std::move(nodes);
      } else {
        out[key] = value;  // the parser reports it
      }
    } else if (key == "edges") {
      // A non-array "edges" is kept as is and marks the edges as bad. Entry and finish edges are
      // then not merged in, and the parser rejects the value.
      if (!value.is_array()) {
        out[key] = value;  // the parser reports it
        edges_bad = true;
        continue;
      }
      place_edges();
      for (std::size_t i = 0; i < value.size(); ++i) edges.push_back(upgrade_edge(value[i], path_index(path, i)));
    } else if (key == "conditional_edges") {
      if (!value.is_array()) {
        out[key] = value;
        continue;
      }
      json conditional = json::array();
      for (const auto& edge : value) conditional.push_back(upgrade_conditional(edge));
      out[key] = std::move(conditional);
    } else if (key == "entry_point" || key == "finish_point") {
      place_edges();
      // Each entry_point becomes an edge from START_NODE, and each finish_point becomes an edge to
      // END_NODE. Either may be one name or an array of names.
      const bool entry = key == "entry_point";
      auto add = [&](const json& node) {
        json edge = json::object();
        edge["from"] = entry ? json(START_NODE) : node;
        edge["to"] = entry ? node : json(END_NODE);
        (entry ? entry_edges : finish_edges).push_back(std::move(edge));
      };
      if (value.is_array()) {
        for (const auto& node : value) add(node);
      } else {
        add(value);
      }
    } else {
      // Any other top-level key is kept under x-upgraded-<key>. An existing key of that name is an
      // E1 error.
      const std::string renamed = "x-upgraded-" + key;
      if (def.contains(renamed)) fail("E1", path, "cannot keep legacy key '" + key + "': '" + renamed + "' is taken");
      out[renamed] = value;
    }
  }
  // The final order is entry edges, then plain edges, then finish edges, whatever order the keys
  // had.
  if (edges_placed && !edges_bad) {
    json all = json::array();
    for (auto& e : entry_edges) all.push_back(std::move(e));
    for (auto& e : edges) all.push_back(std::move(e));
    for (auto& e : finish_edges) all.push_back(std::move(e));
    out["edges"] = std::move(all);
  }
  return out;
}

// ---- strict parsing ----

bool valid_name(const std::string& name, std::string& why) {
  // A name is rejected if it is empty, longer than 256 bytes, not valid UTF-8, contains control
  // characters or starts with a reserved prefix. The reason is written to why.
  if (name.empty()) {
    why = "names must not be empty";
    return false;
  }
  if (name.size() > 256) {
    why = "names are at most 256 bytes";
    return false;
  }
  if (!support::valid_utf8(name)) {
    why = "names must be valid UTF-8";
    return false;
  }
  for (std::size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    // Catches C1 control characters U+0080 to U+009F, which UTF-8 encodes as 0xC2 followed by 0x80
    // to 0x9F. The check is safe here because the UTF-8 check has already passed.
    const bool c1 = c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(name[i + 1]) <= 0x9F;
    if (c < 0x20 || c == 0x7F || c1) {
      why = "names must not contain control characters";
      return false;
    }
  }
  if (name.rfind("__", 0) == 0 || name.rfind("_tarnel", 0) == 0) {
    why = "names beginning with \"__\" or \"_tarnel\" are reserved";
    return false;
  }
  return true;
}

// Fills a GraphDefinition from the strict schema. Structural errors throw at once through fail.
// Bad names and unknown keys are collected in name_problems, and parsing continues past them.
class Parser {
 public:
  explicit Parser(GraphDefinition& out) : out_(out) {}

  void check_name(const std::string& name, const std::string& path, const char* what) {
    std::string why;
    if (!valid_name(name, why)) out_.name_problems.push_back({path, std::string(what) + " '" + name + "': " + why, name});
  }

  void unknown_key(const std::string& key, const std::string& path) {
    out_.name_problems.push_back({path, "unknown key '" + key + "'", key});
  }

  // Fields that are absent keep RetryPolicy's defaults. Extension keys are ignored.
  RetryPolicy retry_policy(const json& value, const std::string& path) {
    if (!value.is_object()) fail("E2", path, "retry_policy must be an object, got " + type_of(value));
    RetryPolicy p;
    for (const auto& [key, v] : value.items()) {
      const std::string at = path_member(path, key);
      if (key == "max_retries") {
        p.max_retries = non_negative_int(v, at);
      } else if (key == "initial_delay_ms") {
        p.initial_delay_ms = non_negative_int(v, at);
      } else if (key == "max_delay_ms") {
        p.max_delay_ms = non_negative_int(v, at);
      } else if (key == "backoff_multiplier") {
        p.backoff_multiplier = non_negative_float(v, at);
      } else if (key == "jitter_pct") {
        p.jitter_pct = non_negative_float(v, at);
      } else if (!is_extension(key)) {
        unknown_key(key, at);
      }
    }
    return p;
  }

  static std::int32_t non_negative_int(const json& v, const std::string& path) {
    // Non-negative integers may come back from JSON as unsigned or as signed, so both forms are
    // checked. For example, 5 is accepted, while -1, 2147483648 and 5.0 all fail.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT32_MAX))
      return static_cast<std::int32_t>(v.get<std::uint64_t>());
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= INT32_MAX)
      return static_cast<std::int32_t>(v.get<std::int64_t>());
    fail("E2", path, "expected an integer from 0 to 2147483647, got " + v.dump(-1, ' ', false, json::error_handler_t::replace));
  }

  static float non_negative_float(const json& v, const std::string& path) {
    // Accepts integers and floats from 0 up to the largest float. For example, 1.5 passes, while
    // -0.1 and 1e39 fail.
    if (v.is_number()) {
      const double d = v.get<double>();
      if (d >= 0 && d <= std::numeric_limits<float>::max()) return static_cast<float>(d);
    }
    fail("E2", path, "expected a non-negative number, got " + v.dump(-1, ' ', false, json::error_handler_t::replace));
  }

  void parse(const json& def) {
    // Keeps the upgraded definition as the source. The compiler hashes and stores this form.
    out_.source = def;
    for (const auto& [key, value] : def.items()) {
      const std::string path = path_member("$", key);
      // The version was settled by upgrade_to_latest, so it is skipped here.
      if (key == "schema_version" || is_extension(key)) continue;
      if (key == "name") {
        if (!value.is_string()) fail("E1", path, "name must be a string, got " + type_of(value));
        out_.name = value.get<std::string>();
      } else if (key == "channels") {
        channels(value, path);
      } else if (key == "nodes") {
        nodes(value, path);
      } else if (key == "edges") {
        edges(value, path);
      } else if (key == "conditional_edges") {
        conditional_edges(value, path);
      } else if (key == "interrupt_before" || key == "interrupt_after") {
        // Only the names are collected here. Whether those nodes exist is not checked here.
        auto& list = key == "interrupt_before" ? out_.interrupt_before : out_.interrupt_after;
        if (!value.is_array()) fail("E1", path, key + " must be an array of node names, got " + type_of(value));
        for (std::size_t i = 0; i < value.size(); ++i) {
          if (!value[i].is_string()) fail("E2", path_index(path, i), "expected a node name, got " + type_of(value[i]));
          list.push_back(value[i].get<std::string>());
        }
      } else if (key == "retry_policy") {
        if (!value.is_object()) fail("E1", path, "retry_policy must be an object, got " + type_of(value));
        out_.retry_policy = retry_policy(value, path);
      } else {
        unknown_key(key, path);
      }
    }
  }

 private:
  // Channels keep the object's iteration order. A missing "reducer" leaves the ChannelDef's own
  // default, and "default" may be any JSON value.
  void channels(const json& value, const std::string& path) {
    if (!value.is_object()) fail("E1", path, "channels must be an object, got " + type_of(value));
    for (const auto& [name, spec] : value.items()) {
      const std::string at = path_member(path, name);
      ChannelDef ch;
      ch.name = name;
      ch.path = at;
      check_name(name, at, "channel");
      if (!spec.is_object()) fail("E2", at, "a channel must be an object, got " + type_of(spec));
      for (const auto& [key, v] : spec.items()) {
        if (key == "reducer") {
          if (!v.is_string()) fail("E2", path_member(at, key), "reducer must be a string, got " + type_of(v));
          ch.reducer = v.get<std::string>();
        } else if (key == "default") {
          ch.default_value = v;
        } else if (!is_extension(key)) {
          unknown_key(key, path_member(at, key));
        }
      }
      out_.channels.push_back(std::move(ch));
    }
  }

  // Each node needs a string "type", checked before the key loop so that the loop can read it
  // without a type check. A null "config" counts as absent.
  void nodes(const json& value, const std::string& path) {
    if (!value.is_object()) fail("E1", path, "nodes must be an object, got " + type_of(value));
    for (const auto& [name, spec] : value.items()) {
      const std::string at = path_member(path, name);
      NodeDef node;
      node.name = name;
      node.path = at;
      check_name(name, at, "node");
      if (!spec.is_object()) fail("E2", at, "a node must be an object, got " + type_of(spec));
      auto type = spec.find("type");
      if (type == spec.end() || !type->is_string()) fail("E2", path_member(at, "type"), "a node needs a string \"type\"");
      for (const auto& [key, v] : spec.items()) {
        if (key == "type") {
          node.type = v.get<std::string>();
        } else if (key == "config") {
          if (v.is_null()) continue;
          if (!v.is_object()) fail("E2", path_member(at, key), "config must be an object, got " + type_of(v));
          node.config = v;
        } else if (key == "retry_policy") {
          node.retry_policy = retry_policy(v, path_member(at, key));
        } else if (!is_extension(key)) {
          unknown_key(key, path_member(at, key));
        }
      }
      out_.nodes.push_back(std::move(node));
    }
  }

  void edges(const json& value, const std::string& path) {
    if (!value.is_array()) fail("E1", path, "edges must be an array, got " + type_of(value));
    for (std::size_t i = 0; i < value.size(); ++i) {
      const json& e = value[i];
      const std::string at = path_index(path, i);
      if (!e.is_object()) fail("E2", at, "an edge must be an object, got " + type_of(e));
      auto from = e.find("from");
      auto to = e.find("to");
      if (from == e.end() || to == e.end()) fail("E2", at, "an edge needs \"from\" and \"to\"");
      EdgeDef edge;
      edge.path = at;
      // A string "from" makes a plain edge with one source. An array "from" makes a barrier that
      // needs at least two distinct names. For example, ["a","a"] fails at index 1, and ["a"]
      // fails as too short.
      if (from->is_string()) {
        edge.from.push_back(from->get<std::string>());
      } else if (from->is_array()) {
        std::set<std::string> seen;
        for (std::size_t j = 0; j < from->size(); ++j) {
          const json& s = (*from)[j];
          if (!s.is_string()) fail("E2", path_index(path_member(at, "from"), j), "expected a node name, got " + type_of(s));
          if (!seen.insert(s.get<std::string>()).second)
            fail("E2", path_index(path_member(at, "from"), j), "node '" + s.get<std::string>() + "' is listed twice");
          edge.from.push_back(s.get<std::string>());
        }
        if (edge.from.size() < 2) fail("E2", path_member(at, "from"), "a barrier needs at least two source nodes");
        edge.barrier = true;
      } else {
        fail("E2", path_member(at, "from"), "from must be a node name or an array of node names, got " + type_of(*from));
      }
      if (!to->is_string()) fail("E2", path_member(at, "to"), "to must be a node name, got " + type_of(*to));
      edge.to = to->get<std::string>();
      for (const auto& [key, v] : e.items()) {
        if (key != "from" && key != "to" && !is_extension(key)) unknown_key(key, path_member(at, key));
      }
      out_.edges.push_back(std::move(edge));
    }
  }

  // "from", "condition" and "routes" are required. Every other non-extension key goes into params,
  // such as the "channel" read by route_channel.
  void conditional_edges(const json& value, const std::string& path) {
    if (!value.is_array()) fail("E1", path, "conditional_edges must be an array, got " + type_of(value));
    for (std::size_t i = 0; i < value.size(); ++i) {
      const json& e = value[i];
      const std::string at = path_index(path, i);
      if (!e.is_object()) fail("E2", at, "a conditional edge must be an object, got " + type_of(e));
      ConditionalEdgeDef edge;
      edge.path = at;
      auto from = e.find("from");
      auto condition = e.find("condition");
      auto routes = e.find("routes");
      if (from == e.end() || !from->is_string()) fail("E2", path_member(at, "from"), "a conditional edge needs a string \"from\"");
      if (condition == e.end() || !condition->is_string())
        fail("E2", path_member(at, "condition"), "a conditional edge needs a string \"condition\"");
      if (routes == e.end() || !routes->is_object())
        fail("E2", path_member(at, "routes"), "a conditional edge needs a \"routes\" object");
      edge.from = from->get<std::string>();
      edge.condition = condition->get<std::string>();
      // Routes keep the object's iteration order, which decides which label ConditionalEdge::route
      // finds first.
      for (const auto& [label, target] : routes->items()) {
        if (!target.is_string()) fail("E2", path_member(path_member(at, "routes"), label), "a route target must be a node name");
        edge.routes.emplace_back(label, target.get<std::string>());
      }
      for (const auto& [key, v] : e.items()) {
        if (key != "from" && key != "condition" && key != "routes" && !is_extension(key)) edge.params[key] = v;
      }
      out_.conditional_edges.push_back(std::move(edge));
    }
  }

  GraphDefinition& out_;
};

}  // namespace

namespace detail {

namespace {
// Accepts a letter or underscore first, then letters, digits, underscores or hyphens. For example,
// "a-1" passes, and "1a" and "my node" fail.
bool plain_identifier(const std::string& key) {
  if (key.empty()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(key[i]);
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
                    (i > 0 && ((c >= '0' && c <= '9') || c == '-'));
    if (!ok) return false;
  }
  return true;
}
}  // namespace

// Plain keys use dot form, such as "$.nodes". Any other key is quoted in brackets, such as $["my
// node"].
std::string path_member(const std::string& base, const std::string& key) {
  if (plain_identifier(key)) return base + "." + key;
  return base + "[" + json(key).dump(-1, ' ', false, json::error_handler_t::replace) + "]";
}

std::string path_index(const std::string& base, std::size_t i) { return base + "[" + std::to_string(i) + "]"; }

}  // namespace detail

// A version equal to the current one returns the definition unchanged. A newer version, or one
// that is not a non-negative integer, fails with E1. A missing or older version goes through
// upgrade_legacy.
json GraphCompiler::upgrade_to_latest(const json& definition) {
  if (!definition.is_object()) fail("E1", "$", "a graph definition must be a JSON object, got " + type_of(definition));
  auto version = definition.find("schema_version");
  if (version != definition.end()) {
    if (version->is_number_unsigned() || (version->is_number_integer() && version->get<std::int64_t>() >= 0)) {
      const auto v = version->is_number_unsigned() ? version->get<std::uint64_t>()
                                                   : static_cast<std::uint64_t>(version->get<std::int64_t>());
      if (v > static_cast<std::uint64_t>(kTopologySchemaVersion))
        fail("E1", "$.schema_version",
             "schema_version " + std::to_string(v) + " is newer than this engine understands (" +
                 std::to_string(kTopologySchemaVersion) + ")");
      if (v == static_cast<std::uint64_t>(kTopologySchemaVersion)) return definition;
    } else {
      fail("E1", "$.schema_version",
           "schema_version must be a non-negative integer, got " +
               version->dump(-1, ' ', false, json::error_handler_t::replace));
    }
  }
  return upgrade_legacy(definition);
}

// Upgrading always runs before parsing, so the parser only sees the strict schema.
GraphDefinition GraphCompiler::parse(const json& definition) {
  GraphDefinition out;
  Parser(out).parse(upgrade_to_latest(definition));
  return out;
}

}  // namespace tarnel::graph
