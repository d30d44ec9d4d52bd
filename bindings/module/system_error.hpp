#pragma once

#include <exception>
#include <string>

namespace tarnel::pybind {

// Printable ASCII copy of a NUL-terminated byte string: bytes outside
// 0x20..0x7E become \xNN. A null text gives the empty string.
std::string escape_nonprintable(const char* text);

// Shared translator: std::system_error -> RuntimeError
// "system error [category=<name>, code=<n>]: <what>".
void translate_system_error(std::exception_ptr p);

}  // namespace tarnel::pybind
