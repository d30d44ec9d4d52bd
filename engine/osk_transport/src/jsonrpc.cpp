/*
 * Builds and reads JSON-RPC 2.0 messages held as tarnel::json values. request and notification
 * build outgoing messages. classify sorts an incoming value into Request, Notification, Result,
 * Error or Invalid. match_response relies on classify to decide whether a message answers a given
 * id and, if so, pulls out its result or error. Ids must be integers or strings and are compared
 * with same_id.
 */
#include "osk/transport/jsonrpc.hpp"

#include <stdexcept>

namespace osk::transport::jsonrpc {
namespace {

// Null, floating-point, boolean and structured ids are all rejected.
bool valid_id(const tarnel::json& id) { return id.is_number_integer() || id.is_string(); }

bool same_id(const tarnel::json& a, const tarnel::json& b) {
  // A string id only equals a string, so "5" and 5 are different ids.
  if (a.is_string() || b.is_string()) return a.is_string() && b.is_string() && a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
  if (!a.is_number_integer() || !b.is_number_integer()) return false;
  // 5 and 5u are the same id whichever way the parser stored them.
  if (a.is_number_unsigned() != b.is_number_unsigned()) {
    // For example -1 against 18446744073709551615u fails the sign test, while 5 against 5u
    // converts and matches.
    const auto& s = a.is_number_unsigned() ? b : a;
    const auto& u = a.is_number_unsigned() ? a : b;
    return s.get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(s.get<std::int64_t>()) == u.get<std::uint64_t>();
  }
  return a == b;
}

}  // namespace

tarnel::json request(const tarnel::json& id, std::string_view method, tarnel::json params) {
  if (!valid_id(id)) throw std::invalid_argument("JSON-RPC id must be an integer or a string");
  tarnel::json msg = tarnel::json::object();
  msg["jsonrpc"] = "2.0";
  msg["id"] = id;
  msg["method"] = std::string(method);
  // Null params leave the "params" member out entirely.
  if (!params.is_null()) msg["params"] = std::move(params);
  return msg;
}

tarnel::json notification(std::string_view method, tarnel::json params) {
  tarnel::json msg = tarnel::json::object();
  msg["jsonrpc"] = "2.0";
  msg["method"] = std::string(method);
  if (!params.is_null()) msg["params"] = std::move(params);
  return msg;
}

Kind classify(const tarnel::json& m) {
  if (!m.is_object()) return Kind::Invalid;
  auto v = m.find("jsonrpc");
  if (v == m.end() || *v != "2.0") return Kind::Invalid;
  auto method = m.find("method");
  auto id = m.find("id");
  if (method != m.end()) {
    if (!method->is_string()) return Kind::Invalid;
    // A method with no id is a notification; with an id, that id must be valid.
    if (id == m.end()) return Kind::Notification;
    return valid_id(*id) ? Kind::Request : Kind::Invalid;
  }
  bool has_result = m.contains("result"), has_error = m.contains("error");
  // Exactly one of result or error must be present, and the id must be too.
  if (has_result == has_error || id == m.end()) return Kind::Invalid;
  if (has_result) return valid_id(*id) ? Kind::Result : Kind::Invalid;
  // Error responses may carry a null id, which results may not.
  if (!valid_id(*id) && !id->is_null()) return Kind::Invalid;
  const auto& e = m["error"];
  if (!e.is_object() || !e.contains("code") || !e["code"].is_number_integer() || !e.contains("message") ||
      !e["message"].is_string())
    return Kind::Invalid;
  return Kind::Error;
}

std::optional<Response> match_response(const tarnel::json& m, const tarnel::json& id) {
  switch (classify(m)) {
    // A malformed message throws instead of being treated as a non-match.
    case Kind::Invalid: throw std::runtime_error("invalid JSON-RPC message");
    case Kind::Request:
    case Kind::Notification: return std::nullopt;
    case Kind::Result: {
      if (!same_id(m["id"], id)) return std::nullopt;
      return Response{m["result"], std::nullopt};
    }
    case Kind::Error: {
      // An error with a null id is taken as the answer to whatever id is asked for.
      if (!m["id"].is_null() && !same_id(m["id"], id)) return std::nullopt;
      const auto& e = m["error"];
      RpcError err;
      // Unsigned codes above INT64_MAX are clamped, so 9223372036854775808 becomes
      // 9223372036854775807.
      err.code = e["code"].is_number_unsigned() && e["code"].get<std::uint64_t>() > INT64_MAX
                     ? INT64_MAX
                     : e["code"].get<std::int64_t>();
      err.message = e["message"].get<std::string>();
      if (auto d = e.find("data"); d != e.end()) err.data = *d;
      return Response{std::nullopt, std::move(err)};
    }
  }
  // Reached only if classify returns a value outside its five kinds.
  return std::nullopt;
}

}  // namespace osk::transport::jsonrpc
