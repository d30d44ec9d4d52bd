/*
 * Turns a std::system_error that reaches Python into a RuntimeError whose message names the error
 * category, the numeric code and the what() text. Both strings pass through escape_nonprintable
 * first, so control bytes and non-ASCII bytes appear as \xNN escapes.
 */
#include "bindings/common/prelude.hpp"
#include "bindings/common/python_errors.hpp"
#include "bindings/module/system_error.hpp"

#include <cstdio>
#include <system_error>

namespace tarnel::pybind {

std::string escape_nonprintable(const char* text) {
  std::string out;
  if (!text) return out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    if (*p >= 0x20 && *p <= 0x7E) {
      out.push_back(static_cast<char>(*p));
    } else {
      char buf[5];
      // snprintf writes four characters plus a NUL into the five-byte buffer, and only the four
      // are appended. For example, byte 0x0a becomes the four characters \x0a.
      std::snprintf(buf, sizeof buf, "\\x%02x", *p);
      out.append(buf, 4);
    }
  }
  return out;
}

void translate_system_error(std::exception_ptr p) {
  if (!p) return;
  try {
    std::rethrow_exception(p);
  } catch (const std::system_error& e) {
    std::string msg = "system error [category=";
    msg += escape_nonprintable(e.code().category().name());
    msg += ", code=";
    msg += std::to_string(e.code().value());
    msg += "]: ";
    msg += escape_nonprintable(e.what());
    set_python_error(PyExc_RuntimeError, msg.c_str());
  }
}

}  // namespace tarnel::pybind
