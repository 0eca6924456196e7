/*
 * Builds OSError values, turns them into text and sorts errors into kinds by the errno that
 * ErrnoOf finds in them.
 */
#include "pkg/kit/oserror.h"

#include <cerrno>
#include <cstring>

namespace vellumark::kit {

std::string OSError::Text() const {
  std::string msg = std::strerror(Code);
  // Lower-case first letter, as error texts read inside a wrapped chain.
  if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z' && !(msg.size() > 1 && msg[1] >= 'A' && msg[1] <= 'Z')) {
    msg[0] = static_cast<char>(msg[0] - 'A' + 'a');
  }
  if (Op.empty() && Path.empty()) return msg;
  std::string out = Op;
  if (!Path.empty()) {
    // The space goes only between two non-empty parts, so a path without an op gives "/a: " and
    // the message.
    if (!out.empty()) out += ' ';
    out += Path;
  }
  return out + ": " + msg;
}

core::Error NewOSError(std::string op, std::string path, int code) {
  return core::Error::Make<OSError>(std::move(op), std::move(path), code);
}

int ErrnoOf(const core::Error& err) {
  const OSError* e = err.As<OSError>();
  // Errno constants are nonzero, so 0 makes both tests below false when the error holds no
  // OSError.
  return e ? e->Code : 0;
}

bool IsNotExist(const core::Error& err) { return ErrnoOf(err) == ENOENT; }

bool IsPermission(const core::Error& err) {
  int c = ErrnoOf(err);
  return c == EACCES || c == EPERM;
}

}  // namespace vellumark::kit
