// A credential held in memory: wiped when destroyed and never printed.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>

namespace tarnel::support {

class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view value) : value_(value) {}
  SecretString(const SecretString& other) : value_(other.value_) {}
  SecretString(SecretString&& other) noexcept;
  SecretString& operator=(const SecretString& other);
  SecretString& operator=(SecretString&& other) noexcept;
  ~SecretString();

  // The only way to read the value; callers copy it nowhere but the wire.
  std::string_view reveal() const noexcept { return value_; }
  bool empty() const noexcept { return value_.empty(); }
  std::size_t size() const noexcept { return value_.size(); }
  void clear() noexcept;

  friend bool operator==(const SecretString& a, const SecretString& b) noexcept;
  // Deliberately not streamable: a secret must never reach a log or message.
  friend std::ostream& operator<<(std::ostream&, const SecretString&) = delete;

 private:
  std::string value_;
};

// Overwrites `bytes` in a way the optimiser cannot drop.
void wipe(void* bytes, std::size_t n) noexcept;
void wipe(std::string& s) noexcept;

}  // namespace tarnel::support
