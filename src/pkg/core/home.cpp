/*
 * Resolves the home directory afresh on each call, with a non-empty HOME winning over the password
 * entry.
 */
#include "pkg/core/home.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace vellumark::core {

std::string HomeDir(HomeLookup how) {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (how == HomeLookup::kEnvOnly) return {};
  // getpwuid_r: sessions are read on worker threads.
  std::vector<char> buf(16384);
  // pw's strings live in buf, so the result is copied out before returning.
  struct passwd pw, *res = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir) return res->pw_dir;
  return {};
}

}  // namespace vellumark::core
