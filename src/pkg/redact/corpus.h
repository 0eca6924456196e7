// The labelled corpus of the default rule set (testdata/corpus.tsv): fake
// secrets assembled at run time from templates, in the layouts users paste
// them in, and near misses that must stay as they are. Read by the tests and
// by the redaction benchmark, which both report recall and near misses.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/redact/redact.h"

namespace vellumark::redact::internal {

// One text of the corpus.
struct CorpusCase {
  int lineno = 0;
  std::string rule;                  // the rule expected to find the secrets ("*": none expected)
  bool match = false;                // holds secrets (else: a near miss, nothing may change)
  std::string layout;                // "" for a line as written, else the layout it was put in
  std::string text;                  // expanded, markers removed
  std::vector<std::string> secrets;  // the marked spans
};

// The layouts a value is put in: bare (in a sentence), quoted, JSON, env
// assignment, header, YAML, URL query. "keyed" lines skip the bare one.
inline constexpr const char* kLayouts[] = {"bare", "quoted", "json", "env", "header", "yaml", "url"};

// Reads the corpus file. Lines:
//   rule <TAB> match|none <TAB> text
//   rule <TAB> each|keyed|each-none|keyed-none <TAB> KEY <TAB> value
// Templates: ${R:<class>:<n>} n random characters of a class (drawn from a
// generator seeded with the line, so stable), ${n} a line feed, ${t} a tab,
// ${} nothing; the secret is marked with « and ».
core::Result<std::vector<CorpusCase>> LoadCorpus(const std::string& path);

// What redaction did to the corpus: how many marked secrets are gone from
// the output (recall), and how many near misses were altered.
struct CorpusScore {
  size_t secrets = 0;
  size_t removed = 0;
  size_t near_misses = 0;
  size_t altered = 0;
  std::vector<int> missed_lines;   // corpus lines with a secret left
  std::vector<int> altered_lines;  // near misses that changed
  double Recall() const { return secrets ? static_cast<double>(removed) / static_cast<double>(secrets) : 1; }
  double Altered() const {
    return near_misses ? static_cast<double>(altered) / static_cast<double>(near_misses) : 0;
  }
};

CorpusScore ScoreCorpus(const std::vector<CorpusCase>& cases,
                        const std::function<Redacted(std::string_view)>& redact);

}  // namespace vellumark::redact::internal
