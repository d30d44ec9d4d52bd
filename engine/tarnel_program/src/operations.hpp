// Internal pieces of the document check.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "tarnel/json.hpp"
#include "tarnel/program/bundle.hpp"

namespace tarnel::program::detail {

// Diagnostics gathered while checking one document, located by JSONPath.
struct Problems {
  std::string source_id;
  std::vector<Diagnostic> found;

  void add(std::string code, const std::string& path, std::string message, json witness = nullptr) {
    found.push_back(Diagnostic{std::move(code), source_id + ":" + path, std::move(message), std::move(witness)});
  }
};

void check_operations(const json& main, const std::set<std::string>& cores, Problems& problems);

}  // namespace tarnel::program::detail
