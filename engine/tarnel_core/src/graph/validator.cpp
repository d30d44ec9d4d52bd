// The validator: diagnostics E3 to E11 over a parsed definition.
#include <map>
#include <set>

#include "json_path.hpp"
#include "tarnel/graph/registry.hpp"
#include "tarnel/graph/validation.hpp"
#include "tarnel/values/node_result.hpp"

namespace tarnel::graph {

// True as soon as any diagnostic has severity "error"; a report holding only warnings such as E4
// or E10 gives false.
bool ValidationReport::has_errors() const noexcept {
  for (const auto& d : diagnostics)
    if (d.severity == "error") return true;
  return false;
}

// The result holds references into diagnostics, so they stay valid only while this report lives
// and its diagnostics vector is not changed.
std::vector<std::reference_wrapper<const Diagnostic>> ValidationReport::errors() const {
  std::vector<std::reference_wrapper<const Diagnostic>> out;
  for (const auto& d : diagnostics)
    if (d.severity == "error") out.emplace_back(d);
  return out;
}

std::vector<std::reference_wrapper<const Diagnostic>> ValidationReport::warnings() const {
  std::vector<std::reference_wrapper<const Diagnostic>> out;
  for (const auto& d : diagnostics)
    if (d.severity == "warning") out.emplace_back(d);
  return out;
}

// One line per diagnostic, joined by newlines with no trailing one: severity, code, path, then ":
// " and the message, with the hint in parentheses only when it is non-empty. An empty report
// yields an empty string.
std::string ValidationReport::summary() const {
  std::string out;
  for (const auto& d : diagnostics) {
    if (!out.empty()) out += '\n';
    out += d.severity + " " + d.code + " " + d.path + ": " + d.message;
    if (!d.hint.empty()) out += " (" + d.hint + ")";
  }
  return out;
}

namespace {

// Collects diagnostics into report_ over a fixed series of checks. nodes_ and channels_ come from
// the definition in the constructor; reached_ and end_reached_ are filled by compute_reachability
// and read by the checks after it.
class Validator {
 public:
  // Duplicate names collapse into one set entry, so the membership tests below only ask whether a
  // name exists at all.
  Validator(const GraphDefinition& def, RegistryLookup lookup) : def_(def), lookup_(lookup) {
    for (const auto& n : def.nodes) nodes_.insert(n.name);
    for (const auto& c : def.channels) channels_.insert(c.name);
  }

  // Name problems come first as E11, then the reference and registry checks. Reachability runs
  // before check_barriers because that check reads reached_. E4 and E10 run only when an entry
  // exists: with nothing leaving __start__, every node would be unreachable and __end__ unreached,
  // only repeating E9.
  ValidationReport run() {
    for (const auto& p : def_.name_problems) add("E11", "error", p.path, p.message, p.witness);
    check_types();
    check_reducers();
    check_references();
    check_conditions();
    const bool has_entry = check_entry();
    compute_reachability();
    check_barriers();
    if (has_entry) {
      check_unreachable();
      check_end();
    }
    // Moving the report out leaves report_ empty; validate builds a fresh Validator for each call.
    return std::move(report_);
  }

 private:
  // Every diagnostic goes through here. witness carries the offending name or value, and hint
  // defaults to empty, which summary then omits.
  void add(const char* code, const char* severity, std::string path, std::string message, json witness,
           std::string hint = {}) {
    report_.diagnostics.push_back(
        Diagnostic{code, severity, std::move(path), std::move(message), std::move(witness), std::move(hint)});
  }

  bool is_node(const std::string& name) const { return nodes_.count(name) != 0; }

  void check_types() {
    for (const auto& n : def_.nodes) {
      if (!lookup_.type(n.type))
        add("E6", "error", n.path + ".type", "node '" + n.name + "' has unknown type '" + n.type + "'", n.type,
            "register the type or use a built-in one");
    }
  }

  void check_reducers() {
    for (const auto& c : def_.channels) {
      if (!lookup_.reducer(c.reducer))
        add("E7", "error", c.path + ".reducer", "channel '" + c.name + "' names unknown reducer '" + c.reducer + "'",
            c.reducer, "register the reducer or use \"overwrite\" or \"append\"");
    }
  }

  // E3 for any name in an edge, route or interrupt list that is not a declared node; the witness
  // is the name itself.
  void missing(const std::string& path, const std::string& name, const std::string& what) {
    add("E3", "error", path, what + " '" + name + "' is not a node of this graph", name);
  }

  // __start__ is accepted only as a plain or conditional source and __end__ only as a target.
  // Every barrier source must be a real node and is reported at its own index. The interrupt lists
  // accept neither sentinel.
  void check_references() {
    for (const auto& e : def_.edges) {
      if (e.barrier) {
        for (std::size_t j = 0; j < e.from.size(); ++j) {
          if (!is_node(e.from[j])) missing(e.path + ".from[" + std::to_string(j) + "]", e.from[j], "barrier source");
        }
      } else if (e.from[0] != START_NODE && !is_node(e.from[0])) {
        missing(e.path + ".from", e.from[0], "edge source");
      }
      if (e.to != END_NODE && !is_node(e.to)) missing(e.path + ".to", e.to, "edge target");
    }
    for (const auto& c : def_.conditional_edges) {
      if (c.from != START_NODE && !is_node(c.from)) missing(c.path + ".from", c.from, "conditional edge source");
      for (const auto& [label, target] : c.routes) {
        if (target != END_NODE && !is_node(target)) missing(detail::path_member(c.path + ".routes", label), target, "route target");
      }
    }
    auto check_list = [&](const std::vector<std::string>& list, const char* key) {
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (!is_node(list[i]))
          missing(std::string("$.") + key + "[" + std::to_string(i) + "]", list[i], "interrupt node");
      }
    };
    check_list(def_.interrupt_before, "interrupt_before");
    check_list(def_.interrupt_after, "interrupt_after");
  }

  void check_conditions() {
    for (const auto& c : def_.conditional_edges) {
      if (!lookup_.condition(c.condition)) {
        add("E8", "error", c.path + ".condition", "unknown condition '" + c.condition + "'", c.condition,
            "register the condition or use \"has_tool_calls\" or \"route_channel\"");
      }
      if (c.routes.empty())
        add("E8", "error", c.path + ".routes", "a conditional edge needs at least one route", json::object());
      // route_channel reads the channel named by the "channel" param, or "route" when none is
      // given. A non-string value is reported on its own; otherwise the channel must be declared.
      // For example, no params and no declared "route" channel gives E8 at c.path itself.
      if (c.condition == "route_channel") {
        auto it = c.params.find("channel");
        if (it != c.params.end() && !it->is_string()) {
          add("E8", "error", c.path + ".channel", "route_channel's \"channel\" must be a channel name", *it);
        } else {
          const std::string channel = it == c.params.end() ? "route" : it->get<std::string>();
          if (!channels_.count(channel))
            add("E8", "error", it == c.params.end() ? c.path : c.path + ".channel",
                "route_channel reads channel '" + channel + "', which is not declared", channel,
                "declare it under \"channels\"");
        }
      }
    }
  }

  // An entry is a non-barrier edge or a conditional edge whose source is __start__; a barrier
  // listing __start__ among its sources does not count.
  bool check_entry() {
    for (const auto& e : def_.edges)
      if (!e.barrier && e.from[0] == START_NODE) return true;
    for (const auto& c : def_.conditional_edges)
      if (c.from == START_NODE) return true;
    add("E9", "error", "$.edges", "nothing leaves __start__, so no node would ever run", START_NODE,
        "add an edge from \"__start__\"");
    return false;
  }

  // Marks what a run can reach from __start__; a barrier's target counts
  // once every source is reachable.
  void compute_reachability() {
    // Worklist pass: reach inserts each node once into reached_ and queues it, so each node's
    // plain and conditional edges are expanded once. Barriers are skipped by leave and retried
    // after each drain. Example: with start->a, a->b and barrier [a,b]->c, the first drain reaches
    // a and b, the barrier round reaches and queues c, and the next drain expands c.
    std::vector<std::string> work;
    auto reach = [&](const std::string& target) {
      // __end__ is only flagged, never queued. Names that are not nodes are dropped here, since E3
      // already reports them.
      if (target == END_NODE) {
        end_reached_ = true;
      } else if (is_node(target) && reached_.insert(target).second) {
        work.push_back(target);
      }
    };
    auto leave = [&](const std::string& from) {
      for (const auto& e : def_.edges)
        if (!e.barrier && e.from[0] == from) reach(e.to);
      for (const auto& c : def_.conditional_edges)
        if (c.from == from)
          for (const auto& [label, target] : c.routes) reach(target);
    };
    leave(START_NODE);
    bool changed = true;
    while (changed) {
      while (!work.empty()) {
        const std::string n = work.back();
        work.pop_back();
        leave(n);
      }
      changed = false;
      for (const auto& e : def_.edges) {
        if (!e.barrier) continue;
        bool all = true;
        for (const auto& s : e.from) all = all && reached_.count(s);
        if (!all) continue;
        const std::size_t before = reached_.size();
        const bool end_before = end_reached_;
        reach(e.to);
        // changed stays false unless this round reached a new node or first reached __end__, so
        // the outer loop ends once a full barrier round adds nothing.
        changed = changed || reached_.size() != before || end_reached_ != end_before;
      }
    }
  }

  // Edges into `node` other than the routes of conditional edge `except`.
  bool reached_otherwise(const std::string& node, std::size_t except) const {
    for (const auto& e : def_.edges)
      if (e.to == node) return true;
    for (std::size_t i = 0; i < def_.conditional_edges.size(); ++i) {
      if (i == except) continue;
      for (const auto& [label, target] : def_.conditional_edges[i].routes)
        if (target == node) return true;
    }
    return false;
  }

  // Reports at most one E5 per barrier. It first looks for a source that is a node but
  // unreachable; failing that, for two or more sources entered only through routes of one
  // conditional edge. Sources that are not nodes are left to E3.
  void check_barriers() {
    for (const auto& e : def_.edges) {
      if (!e.barrier) continue;
      bool dead = false;
      for (std::size_t j = 0; j < e.from.size() && !dead; ++j) {
        const auto& s = e.from[j];
        if (is_node(s) && !reached_.count(s)) {
          add("E5", "error", e.path + ".from[" + std::to_string(j) + "]",
              "barrier into '" + e.to + "' waits for '" + s + "', which is unreachable from __start__", s);
          dead = true;
        }
      }
      if (dead) continue;
      // Two sources that only one conditional edge leads to, by different
      // labels: each pass takes one route, so the barrier never completes.
      for (std::size_t ci = 0; ci < def_.conditional_edges.size() && !dead; ++ci) {
        const auto& c = def_.conditional_edges[ci];
        std::vector<std::string> exclusive;
        for (const auto& s : e.from) {
          bool routed = false;
          for (const auto& [label, target] : c.routes) routed = routed || target == s;
          // Example: edge X routes yes->a and no->b, barrier [a,b]->c, and nothing else enters a
          // or b. Both sources land in exclusive, and E5 lists [a,b] as its witness.
          if (routed && !reached_otherwise(s, ci)) exclusive.push_back(s);
        }
        if (exclusive.size() >= 2) {
          json witness = json::array();
          for (const auto& s : exclusive) witness.push_back(s);
          add("E5", "error", e.path + ".from",
              "barrier into '" + e.to + "' waits for alternative routes of the conditional edge at " + c.path +
                  ", which never all run",
              std::move(witness));
          dead = true;
        }
      }
    }
  }

  // Walks def_.nodes rather than the name set, so a name declared twice and unreachable is
  // reported once per declaration.
  void check_unreachable() {
    for (const auto& n : def_.nodes) {
      if (!reached_.count(n.name))
        add("E4", "warning", n.path, "node '" + n.name + "' is unreachable from __start__", n.name,
            "connect it or remove it");
    }
  }

  // end_reached_ is set both by plain routes into __end__ and by completed barriers that target
  // it.
  void check_end() {
    if (!end_reached_)
      add("E10", "warning", "$", "no path from __start__ reaches __end__", END_NODE,
          "route the last node to \"__end__\"");
  }

  const GraphDefinition& def_;
  RegistryLookup lookup_;
  // reached_ is filled only by compute_reachability, so any check that reads it must run after
  // that call.
  std::set<std::string> nodes_, channels_, reached_;
  bool end_reached_ = false;
  ValidationReport report_;
};

}  // namespace

// A fresh Validator per call, so no reachability or report state carries over between validations.
ValidationReport GraphValidator::validate(const GraphDefinition& definition, const GraphRegistry* registry) {
  return Validator(definition, RegistryLookup{registry}).run();
}

}  // namespace tarnel::graph
