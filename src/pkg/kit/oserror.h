// Operating-system failures as typed error values, so that callers can ask
// "does it not exist?" or "was permission refused?" on the kind of error
// rather than on its text.
#pragma once

#include <string>

#include "pkg/core/error.h"

namespace vellumark::kit {

// A failed system call on a path. Text: "<op> <path>: <strerror>", or
// "<strerror>" alone when op and path are both empty.
struct OSError : core::ErrorDetail {
  std::string Op;
  std::string Path;
  int Code = 0;  // errno value
  OSError(std::string op, std::string path, int code) : Op(std::move(op)), Path(std::move(path)), Code(code) {}
  std::string Text() const override;
};

core::Error NewOSError(std::string op, std::string path, int code);

// The errno of the first OSError in the chain, 0 when there is none.
int ErrnoOf(const core::Error& err);
// ENOENT anywhere in the chain.
bool IsNotExist(const core::Error& err);
// EACCES or EPERM anywhere in the chain.
bool IsPermission(const core::Error& err);

}  // namespace vellumark::kit
