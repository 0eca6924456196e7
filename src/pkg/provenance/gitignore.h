// Ignore files in gitignore syntax: blank lines and comments skipped, "!"
// negates, a trailing "/" limits a pattern to directories, a pattern with a
// "/" before its end is anchored to the file's directory, "*" and "?" stay
// within one path element, "**" crosses them, the last matching pattern
// wins, and a path below an ignored directory is ignored.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace vellumark::provenance {

class IgnoreRules {
 public:
  // Compiles the lines; lines that do not compile are skipped.
  explicit IgnoreRules(const std::vector<std::string>& lines);
  ~IgnoreRules();
  IgnoreRules(IgnoreRules&&) noexcept;
  IgnoreRules& operator=(IgnoreRules&&) noexcept;

  // rel: a slash-separated path relative to the file's directory, with a
  // trailing "/" for a directory.
  bool Match(std::string_view rel) const;
  size_t size() const { return rules_.size(); }

 private:
  struct Rule {
    std::unique_ptr<re2::RE2> re;
    bool negate = false;
    bool dir_only = false;
  };
  // The last rule's verdict on one path: 1 ignored, -1 kept, 0 no rule.
  int Verdict(std::string_view path, bool is_dir) const;
  std::vector<Rule> rules_;
};

}  // namespace vellumark::provenance
