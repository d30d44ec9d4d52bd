// The operations of a program document: shape, references and bindings.
#include <regex>
#include <set>

#include "document.hpp"
#include "operations.hpp"

namespace tarnel::program::detail {

namespace {

// Matches "$" then an identifier, then any run of ".identifier" or "[digits]" steps; group 1 is
// the root name checked against bound. Example: "$order.items[0]" has the root "order". The regex
// is built once and reused.
const std::regex& ref_pattern() {
  static const std::regex pattern(R"(^\$([A-Za-z_][A-Za-z0-9_]*)((\.[A-Za-z_][A-Za-z0-9_]*)|(\[[0-9]+\]))*$)");
  return pattern;
}

// "input" is refused because it is bound from the start, so no operation can rebind it.
bool binding_name(const json& v) {
  static const std::regex pattern(R"(^[A-Za-z_][A-Za-z0-9_]*$)");
  return v.is_string() && v.get<std::string>() != "input" && std::regex_match(v.get<std::string>(), pattern);
}

// Walks main in document order and gathers every problem instead of stopping at the first. bound
// grows as operations with "as" are visited and is never popped. A reference passes only if its
// name was bound earlier in walk order. Bindings made inside then or else stay bound for
// everything visited after them.
struct OperationChecker {
  const std::set<std::string>& cores;
  Problems& problems;
  std::set<std::string> bound{"input"};

  // Arrays and plain objects are searched recursively and scalars are accepted; path grows as
  // JSONPath, e.g. "$.main[2].input.a[1]".
  void expression(const json& e, const std::string& path) {
    if (e.is_array()) {
      for (std::size_t i = 0; i < e.size(); ++i) expression(e[i], path + "[" + std::to_string(i) + "]");
      return;
    }
    if (!e.is_object()) return;
    if (!e.contains("$ref")) {
      for (const auto& [k, v] : e.items()) expression(v, path + "." + k);
      return;
    }
    std::smatch m;
    const auto& ref = e.at("$ref");
    // A non-string $ref becomes empty text, which fails the pattern and is reported as a malformed
    // reference.
    const std::string text = ref.is_string() ? ref.get<std::string>() : std::string();
    // An object holding $ref beside any other key is also malformed, even when the reference text
    // is valid.
    if (e.size() != 1 || !std::regex_match(text, m, ref_pattern()))
      return problems.add("program.document", path, "a reference is {\"$ref\": \"$input\" or \"$<name>\" then .key or [i]}", e);
    if (!bound.count(m[1].str())) problems.add("program.document", path, "reference to an unbound name '" + m[1].str() + "'", e);
  }

  void keys(const json& op, const std::string& path, std::set<std::string> required, std::set<std::string> optional) {
    // "op" is always allowed; each unknown key and each missing required key gives its own
    // diagnostic.
    for (const auto& [k, v] : op.items())
      if (k != "op" && !required.count(k) && !optional.count(k))
        problems.add("program.document", path + "." + k, "unknown key '" + k + "'", v);
    for (const auto& k : required)
      if (!op.contains(k)) problems.add("program.document", path, "missing key '" + k + "'", op);
  }

  void bind(const json& op, const std::string& path) {
    if (!op.contains("as")) return;
    // An invalid name is reported and not bound, so later references to it are also reported as
    // unbound.
    if (!binding_name(op.at("as")))
      return problems.add("program.document", path + ".as", "a binding name is an identifier other than 'input'", op.at("as"));
    bound.insert(op.at("as").get<std::string>());
  }

  void operation(const json& op, const std::string& path) {
    if (!op.is_object() || !op.contains("op") || !op.at("op").is_string())
      return problems.add("program.document", path, "an operation is an object with a string 'op'", op);
    const auto name = op.at("op").get<std::string>();
    if (name == "runCore") {
      keys(op, path, {"core"}, {"input", "as"});
      // A missing core reads as null, so it is reported twice: once as a missing key and once as
      // an unknown core.
      const auto core = op.value("core", json());
      if (!core.is_string() || !cores.count(core.get<std::string>()))
        problems.add("program.document", path + ".core", "reference to an unknown core", core);
      if (op.contains("input")) expression(op.at("input"), path + ".input");
      // Binding happens after the input is checked, so a runCore input cannot refer to the name
      // that the same operation binds.
      bind(op, path);
    } else if (name == "awaitInput") {
      keys(op, path, {"as"}, {"schema", "ttl_ms", "payload"});
      if (op.contains("schema") && !op.at("schema").is_object())
        problems.add("program.document", path + ".schema", "schema must be an object", op.at("schema"));
      // Only an unsigned JSON integer above zero passes; zero, negatives and fractions are
      // rejected.
      if (op.contains("ttl_ms") && !(op.at("ttl_ms").is_number_unsigned() && op.at("ttl_ms").get<std::uint64_t>() > 0))
        problems.add("program.document", path + ".ttl_ms", "ttl_ms must be a positive integer", op.at("ttl_ms"));
      if (op.contains("payload")) expression(op.at("payload"), path + ".payload");
      bind(op, path);
    } else if (name == "when") {
      keys(op, path, {"expr", "then"}, {"else"});
      if (op.contains("expr")) expression(op.at("expr"), path + ".expr");
      // A missing then is walked as an empty list; keys has already reported it.
      list(op.value("then", json::array()), path + ".then");
      if (op.contains("else")) list(op.at("else"), path + ".else");
    } else if (name == "output") {
      keys(op, path, {"expr"}, {});
      if (op.contains("expr")) expression(op.at("expr"), path + ".expr");
    } else if (name == "fail") {
      keys(op, path, {"code", "message"}, {});
      // When code is missing, value gives null and the check stops before at() is reached, so no
      // exception is thrown.
      if (!op.value("code", json()).is_string() || op.at("code").get<std::string>().empty())
        problems.add("program.document", path + ".code", "fail code must be a non-empty string", op.value("code", json()));
      if (!op.value("message", json()).is_string())
        problems.add("program.document", path + ".message", "fail message must be a string", op.value("message", json()));
    } else {
      problems.add("program.document", path + ".op", "unknown operation '" + name + "'", op.at("op"));
    }
  }

  void list(const json& ops, const std::string& path) {
    if (!ops.is_array()) return problems.add("program.document", path, "operations must be an array", ops);
    for (std::size_t i = 0; i < ops.size(); ++i) operation(ops[i], path + "[" + std::to_string(i) + "]");
  }
};

struct Count {
  std::uint64_t operations = 0;
  // ends is true only when both branches of every when along the way end.
  bool ends = false;  // every path through it reaches output or fail
};

// Counts operations along the shortest route: each operation counts 1, and a when adds the smaller
// of its branches' counts. The count stops at the first output or fail. Example:
// [when{then:[output], else:[x, output]}, output] gives then {1,true} and else {2,true}, so the
// total is 1+1=2, and it returns {2,true} without counting the final output.
Count fewest(const json& ops) {
  Count total;
  for (const auto& op : ops) {
    const auto name = op.value("op", std::string());
    ++total.operations;
    if (name == "output" || name == "fail") return {total.operations, true};
    if (name != "when") continue;
    const auto then_count = fewest(op.value("then", json::array()));
    // A missing else counts as {0,false}, so a when without else never ends a path, and its
    // smaller count is 0.
    const auto else_count = fewest(op.value("else", json::array()));
    total.operations += std::min(then_count.operations, else_count.operations);
    if (then_count.ends && else_count.ends) return {total.operations, true};
  }
  return total;
}

}  // namespace

void check_operations(const json& main, const std::set<std::string>& cores, Problems& problems) {
  OperationChecker checker{cores, problems};
  // Paths in diagnostics start at "$.main".
  checker.list(main, "$.main");
}

std::uint64_t fewest_operations(const json& main) { return fewest(main).operations; }

}  // namespace tarnel::program::detail
