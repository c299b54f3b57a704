#pragma once
// An owning pointer with value semantics: copying a Box copies the value, and
// comparing two Boxes compares the values. Large records travel in messages
// behind one, so that a message waiting in a queue stays small.

#include <memory>
#include <utility>

namespace ipc {

template <class T>
class Box {
 public:
  Box() : value_(std::make_unique<T>()) {}
  Box(T value) : value_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit by design
  Box(const Box& other) : value_(std::make_unique<T>(*other.value_)) {}
  // A moved-from Box may only be assigned to or destroyed.
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) value_ = std::make_unique<T>(*other.value_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return value_.get(); }
  const T* operator->() const { return value_.get(); }

  friend bool operator==(const Box& a, const Box& b) { return *a.value_ == *b.value_; }
  // In log lines a Box prints as its value (base/codec/diagnostic.hpp).
  template <class Writer>
  friend void diagnostic_form(Writer& w, const Box& b) {
    w.value(*b.value_);
  }

 private:
  std::unique_ptr<T> value_;
};

}  // namespace ipc
