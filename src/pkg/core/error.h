// Errors are values: an Error is empty (no error) or a node with its own
// text, an optional typed detail and an optional wrapped cause.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <fmt/core.h>

namespace vellumark::core {

// Typed detail carried by an error; callers find it anywhere in the chain
// with Error::As<T>().
struct ErrorDetail {
  virtual ~ErrorDetail() = default;
  virtual std::string Text() const = 0;
};

class Error {
 public:
  Error() = default;

  // A plain error with the given text.
  static Error New(std::string text);
  template <typename... Args>
  static Error Format(fmt::format_string<Args...> f, Args&&... args) {
    return New(fmt::format(f, std::forward<Args>(args)...));
  }
  // An error whose text comes from a typed detail.
  static Error FromDetail(std::shared_ptr<const ErrorDetail> detail);
  template <typename D, typename... Args>
  static Error Make(Args&&... args) {
    return FromDetail(std::make_shared<const D>(D{std::forward<Args>(args)...}));
  }

  // "what: <cause text>", keeping the cause reachable. Wrapping an empty
  // error yields an empty error.
  Error Wrap(std::string_view what) const;
  // Like Wrap but with a complete text of the caller's choosing.
  Error WrapAs(std::string full_text) const;

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // Full text of the chain ("" for no error).
  const std::string& Text() const;
  const Error* Cause() const;

  // First detail of type D in the chain, or nullptr.
  template <typename D>
  const D* As() const;
  // True when `sentinel` (the same error value, by identity) is in the chain.
  bool Is(const Error& sentinel) const;

 private:
  struct Node;
  std::shared_ptr<const Node> node_;
};

struct Error::Node {
  std::string text;
  std::shared_ptr<const ErrorDetail> detail;
  Error cause;
};

template <typename D>
const D* Error::As() const {
  for (const Node* n = node_.get(); n; n = n->cause.node_.get()) {
    if (n->detail) {
      if (auto* d = dynamic_cast<const D*>(n->detail.get())) return d;
    }
  }
  return nullptr;
}

// A user-input problem, carrying a complete sentence.
struct ValidationError : ErrorDetail {
  std::string message;
  explicit ValidationError(std::string m) : message(std::move(m)) {}
  std::string Text() const override { return message; }
};
Error NewValidationError(std::string sentence);

// Returned value or error. Implicitly built from either.
template <typename T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error err) : err_(std::move(err)) {     // NOLINT(google-explicit-constructor)
    if (!err_) err_ = Error::New("unknown error");
  }
  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return err_; }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T value_or(T other) const { return value_ ? *value_ : std::move(other); }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace vellumark::core
