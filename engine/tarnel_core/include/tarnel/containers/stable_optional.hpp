// An optional value that lives in its own heap cell.
//
// Copies are deep (value semantics, like std::optional<T>), but the value
// keeps its address until it is replaced or cleared, and a cell that is
// replaced or cleared stays alive for whoever still shares it. This is the
// single-value counterpart of stable_vector: a Python object handed out for
// the value shares the cell, so it never dangles, and once the owner moves on
// to another value the object keeps the old one without affecting the owner.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

namespace tarnel {

template <class T>
class stable_optional {
 public:
  using value_type = T;
  using cell_ptr = std::shared_ptr<T>;

  stable_optional() = default;
  stable_optional(std::nullopt_t) noexcept {}
  stable_optional(const T& value) : cell_(std::make_shared<T>(value)) {}
  stable_optional(T&& value) : cell_(std::make_shared<T>(std::move(value))) {}
  stable_optional(const stable_optional& other) : cell_(other.cell_ ? std::make_shared<T>(*other.cell_) : nullptr) {}
  stable_optional(stable_optional&&) noexcept = default;

  stable_optional& operator=(const stable_optional& other) {
    if (this != &other) cell_ = other.cell_ ? std::make_shared<T>(*other.cell_) : nullptr;
    return *this;
  }
  stable_optional& operator=(stable_optional&&) noexcept = default;
  // Assigning a value always starts a new cell: whoever shares the old one
  // keeps it unchanged.
  stable_optional& operator=(const T& value) {
    cell_ = std::make_shared<T>(value);
    return *this;
  }
  stable_optional& operator=(T&& value) {
    cell_ = std::make_shared<T>(std::move(value));
    return *this;
  }
  stable_optional& operator=(std::nullopt_t) noexcept {
    cell_.reset();
    return *this;
  }

  bool has_value() const noexcept { return cell_ != nullptr; }
  explicit operator bool() const noexcept { return has_value(); }
  void reset() noexcept { cell_.reset(); }

  T& operator*() { return *cell_; }
  const T& operator*() const { return *cell_; }
  T* operator->() { return cell_.get(); }
  const T* operator->() const { return cell_.get(); }
  T& value() {
    if (!cell_) throw std::bad_optional_access();
    return *cell_;
  }
  const T& value() const {
    if (!cell_) throw std::bad_optional_access();
    return *cell_;
  }

  // Cell access for holders that must outlive the value's place here.
  const cell_ptr& cell() const noexcept { return cell_; }

 private:
  cell_ptr cell_;
};

}  // namespace tarnel
