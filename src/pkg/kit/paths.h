// Path and URI helpers: agents record the project they ran in through
// symbolic links, in another letter case, as file URIs, as editor remote
// URIs or from the Windows side of a WSL machine. These reduce every spelling
// to one canonical path so that providers can compare locations.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/core/home.h"

namespace vellumark::kit {

// ---- Lexical slash-path helpers (no file-system access) ----

// Shortest equivalent path: repeated slashes collapsed, "." elements removed,
// ".." elements resolved against the element before them ("/.." is "/").
// The empty path cleans to ".".
std::string CleanPath(std::string_view path);
// Joins the non-empty elements with "/" and cleans the result; "" when every
// element is empty.
std::string JoinPath(const std::vector<std::string_view>& elems);
inline std::string JoinPath(std::string_view a, std::string_view b) { return JoinPath({a, b}); }
// The absolute, cleaned form of path against the current directory.
core::Result<std::string> AbsPath(std::string_view path);
// The project path as given, or the working directory for an empty one.
core::Result<std::string> ProjectOrWorkingDir(const std::string& project_path);
// The last element of a path ("." for the empty path, "/" for the root).
std::string BaseName(std::string_view path);
// Everything but the last element, cleaned.
std::string DirName(std::string_view path);
// Case-insensitive comparison under Unicode simple case folding.
bool EqualFold(std::string_view a, std::string_view b);

// ---- Canonical paths ----

// $HOME, else the password database's home directory; "" when neither.
using core::HomeDir;
// The home directory found as `how` says, or an error of exactly the
// caller's text when there is none: each agent keeps its own message for a
// store it cannot place.
core::Result<std::string> KnownHomeDir(std::string_view missing,
                                       core::HomeLookup how = core::HomeLookup::kEnvThenPasswd);

// Which leading "~" forms stand for the home directory and how the rest goes
// onto it. The agents' own rules differ, so each caller names its own; every
// form is left as it is when the home directory is unknown ("").
struct TildeRule {
  bool bare = false;             // "~" alone is the home directory
  bool backslash = false;        // "~\" counts as "~/"
  bool any_name = false;         // "~" before anything: the home joined with what follows ("~x" is home/x)
  bool keep_rest = false;        // the "~" replaced and the rest kept as written, not joined and cleaned
  bool skip_separators = false;  // every "/" and "\" after the "~" dropped; nothing left gives the home as it is
  bool rest_slashes = false;     // every "\" in the rest becomes "/"
};
// Whether the rule expands this text (a known home directory granted).
bool HasTilde(std::string_view path, const TildeRule& rule = {});
// The text with its leading "~" form expanded onto home; by default only
// "~/" is, and the joined path is cleaned.
std::string ExpandTilde(std::string_view path, std::string_view home, const TildeRule& rule = {});

// The absolute path with symbolic links resolved and every existing component
// spelled as its directory lists it (letter case corrected). Components that
// do not exist keep the spelling given.
core::Result<std::string> GetCanonicalPath(std::string_view path);
// GetCanonicalPath, else the absolute cleaned path, else the cleaned path.
// Blank input gives "". Never fails.
std::string CanonicalizePathOrClean(std::string_view path);

// ---- URIs ----

// The parts of a URL that path and session helpers read; query, fragment and
// user information are dropped.
struct URLParts {
  std::string scheme;  // as written
  std::string host;    // as written (its escapes checked), may carry a port
  std::string path;    // percent-decoded
};
struct URLParseOptions {
  // Without a scheme, "///x" is the path "///x" rather than an empty host.
  bool triple_slash_is_path = false;
  // A port after the host must be digits.
  bool check_port = false;
};
// Parses the shapes a URL naming a file or a session takes: scheme,
// authority and path. It refuses what a general URL parser refuses for them
// (control characters, a missing scheme before ":", bad escapes).
core::Result<URLParts> ParseURL(std::string_view raw, const URLParseOptions& opts = {});
// Percent-decoding of a URL path or host; "+" stays "+". A "%" not followed
// by two hexadecimal digits is an error naming the bad escape.
core::Result<std::string> PercentDecode(std::string_view s);

// The local path of a file URI (or a plain path). WSL file URIs
// (host wsl.localhost or wsl$...) lose their distribution name.
core::Result<std::string> FileURIToPath(std::string_view uri);
// The remote-side path of a vscode-remote URI of kind wsl, ssh-remote, tunnel
// or dev-container.
core::Result<std::string> ParseVSCodeRemoteURI(std::string_view uri);
// True for ssh-remote, tunnel and dev-container remote URIs: their path lies
// on another machine and only its last component can be compared.
bool IsRemoteURIRequiringBasenameMatch(std::string_view uri);

// ---- WSL and editor user-data directories ----

// Whether the system runs under WSL (the kernel version text names Microsoft
// or WSL). proc_version is replaceable for tests.
bool IsWSL(const std::string& proc_version = "/proc/version");
// The first existing <users_dir>/<user>/AppData/Roaming/<components...> over
// the Windows user folders (sorted by name; Public, Default and All Users
// skipped), or "".
std::string FindWindowsAppDataPathFromWSL(const std::vector<std::string>& components,
                                          const std::string& users_dir = "/mnt/c/Users");
// The --user-data-dir override joined with components, and whether to use
// it. A missing path falls back (false) to the OS default.
std::pair<std::string, bool> ResolveUserDataDirOverride(const std::string& override_dir,
                                                        const std::string& provider_id,
                                                        const std::vector<std::string>& components);

}  // namespace vellumark::kit
