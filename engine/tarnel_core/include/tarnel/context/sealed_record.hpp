// What every durable context record holds: the data it was made from, its id
// and its canonical text, fixed together when the record is made.
#pragma once

#include <string>
#include <utility>

namespace tarnel {

template <class Data>
class SealedRecord {
 public:
  // "sha256:<hex>" of the canonical text without the id.
  const std::string& id() const noexcept { return id_; }
  std::string serialize_canonical() const { return canonical_; }

 protected:
  SealedRecord() = default;

  void seal(Data data, std::string id, std::string canonical) {
    data_ = std::move(data);
    id_ = std::move(id);
    canonical_ = std::move(canonical);
  }

  Data data_;
  std::string id_;
  std::string canonical_;
};

}  // namespace tarnel
