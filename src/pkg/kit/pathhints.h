// Path hints: the project files a tool call touched, read out of shell
// commands and patch texts by a shallow textual reading (nothing is
// executed, no variable is expanded, "cd" is not followed). A hint is a path
// relative to the workspace root with "/" separators, "." for the root, or
// an absolute path when the file lies outside the root or no root is known.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vellumark::kit {

// The path relative to root when it lies inside it, else the path unchanged.
// Backslashes count as "/" in the comparison; case matters.
std::string NormalizePath(std::string_view path, std::string_view root);

// Paths named by apply-patch file headers ("*** Update File: a.go", ...),
// each once, in order of first appearance.
std::vector<std::string> ExtractPatchPathHints(std::string_view patch, std::string_view root);

// Files a shell command writes or creates: output redirections, "-o"
// options, in-place sed, and touch/mkdir/tee/cp/mv/ln operands; each once,
// in order of first appearance. Relative paths resolve against cwd.
std::vector<std::string> ExtractShellPathHints(std::string_view command, std::string_view cwd,
                                               std::string_view root);

// Appends a hint the list does not hold yet.
void AddPathHint(std::vector<std::string>& hints, std::string hint);
// Appends the files a tool's shell command writes (ExtractShellPathHints,
// run in `dir`, or at the root when dir is empty) that the list does not
// hold yet.
void AddShellPathHints(std::vector<std::string>& hints, std::string_view command, std::string_view dir,
                       std::string_view root);

}  // namespace vellumark::kit
