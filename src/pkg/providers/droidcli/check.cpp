// The installation check of `droid`: the kit's check with Droid's version
// text (the last non-blank line, colours removed) and its help texts.
#include <re2/re2.h>

#include "pkg/core/strings.h"
#include "pkg/providers/droidcli/launch.h"
#include "pkg/providers/droidcli/patterns.h"
#include "pkg/providers/droidcli/provider.h"
#include "pkg/kit/terminalagent.h"

namespace vellumark::providers::droidcli {

// Escape codes are removed before the lines are judged, as a line holding only a colour reset
// would otherwise count as non-blank. A coloured "droid 0.22.3" followed by a reset and CR LF
// gives "droid 0.22.3".
std::string ExtractDroidVersion(const std::string& output) {
  std::string cleaned;
  for (char c : output) {
    if (c != '\r') cleaned.push_back(c);
  }
  RE2::GlobalReplace(&cleaned, AnsiEscapePattern(), "");
  std::string last;
  size_t start = 0;
  // The <= allows one more round, with an empty line, after a final newline; substr at the very
  // end is still valid.
  while (start <= cleaned.size()) {
    size_t nl = cleaned.find('\n', start);
    std::string line = core::TrimSpace(std::string_view(cleaned).substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (!line.empty()) last = std::move(line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return last.empty() ? core::TrimSpace(cleaned) : last;
}

kit::AgentCheck Provider::InstallCheck(const std::string&) const {
  kit::AgentCheck a;
  a.ProviderID = kRegistryID;
  a.AgentName = kProviderName;
  a.AgentInSentence = "the Factory CLI";
  a.DefaultProgram = "droid";
  a.ProbeName = "droid";
  // The pointer stays valid because DroidAgent returns a function-local static.
  a.Run = &DroidAgent();
  a.ParseVersion = ExtractDroidVersion;
  a.EmptyVersion = "";
  return a;
}

}  // namespace vellumark::providers::droidcli
