// The user's home directory, looked up in one place for every package.
#pragma once

#include <string>

namespace vellumark::core {

// Where the home directory may come from. Store locations that follow the
// agents' own rules read $HOME alone; the rest fall back to the password
// database when $HOME is unset or empty.
enum class HomeLookup {
  kEnvThenPasswd,  // $HOME, else this user's password entry
  kEnvOnly,        // $HOME alone: unset or empty means unknown
};

// The home directory, or "" when it is unknown. Safe on worker threads.
std::string HomeDir(HomeLookup how = HomeLookup::kEnvThenPasswd);

}  // namespace vellumark::core
