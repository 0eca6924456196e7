/*
 * Errors are immutable nodes shared by pointer: copying an Error shares its node, and wrapping
 * builds a new node that holds the old error as its cause.
 */
#include "pkg/core/error.h"

namespace vellumark::core {

Error Error::New(std::string text) {
  Error e;
  e.node_ = std::make_shared<const Node>(Node{std::move(text), nullptr, Error{}});
  return e;
}

Error Error::FromDetail(std::shared_ptr<const ErrorDetail> detail) {
  Error e;
  std::string text = detail ? detail->Text() : std::string("unknown error");
  e.node_ = std::make_shared<const Node>(Node{std::move(text), std::move(detail), Error{}});
  return e;
}

Error Error::Wrap(std::string_view what) const {
  if (!node_) return {};
  std::string text;
  text.reserve(what.size() + 2 + node_->text.size());
  text.append(what).append(": ").append(node_->text);
  return WrapAs(std::move(text));
}

Error Error::WrapAs(std::string full_text) const {
  if (!node_) return {};
  Error e;
  // The new node has no detail of its own; As still finds one by walking the causes.
  e.node_ = std::make_shared<const Node>(Node{std::move(full_text), nullptr, *this});
  return e;
}

const std::string& Error::Text() const {
  static const std::string empty;
  return node_ ? node_->text : empty;
}

const Error* Error::Cause() const {
  if (!node_ || !node_->cause) return nullptr;
  return &node_->cause;
}

bool Error::Is(const Error& sentinel) const {
  // An empty sentinel matches only an empty error. Otherwise nodes are compared by address, so two
  // separate New("x") errors do not match each other.
  if (!sentinel.node_) return !node_;
  for (const Node* n = node_.get(); n; n = n->cause.node_.get()) {
    if (n == sentinel.node_.get()) return true;
  }
  return false;
}

Error NewValidationError(std::string sentence) {
  return Error::FromDetail(std::make_shared<const ValidationError>(std::move(sentence)));
}

}  // namespace vellumark::core
