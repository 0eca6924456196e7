// Secret redaction: every text the system stores or uploads passes through
// RedactContent, which finds secrets with our own scanner (a default rule set
// on RE2) and replaces each one by "[REDACTED:<rule id>]".
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"

namespace vellumark::redact {

// One secret found by the scanner: the identifier of the rule that found it
// and the exact matched text. `offset` is the byte position of the secret in
// the scanned fragment (for our own tests and tools; redaction does not use it).
struct Finding {
  std::string RuleID;
  std::string Secret;
  size_t offset = 0;
};

// Extra check on a candidate: the secret (capture), the whole regex match and
// the bytes of the fragment around the match (up to the rule's `context`
// bytes before and after it).
using Validator = bool (*)(std::string_view secret, std::string_view match, std::string_view before,
                           std::string_view after);

// One rule of the scanner.
struct Rule {
  std::string id;        // stable, lower-case, dash-separated; names the marker
  std::string pattern;   // RE2 syntax, bytes (Latin-1); the first non-empty
                         // capture group is the secret, else the whole match
  std::vector<std::string> keywords;  // lower-case literals; one of them occurs
                                      // (case-insensitively) in every match
  int priority = 0;      // among overlapping candidates of equal length, higher wins
  Validator validate = nullptr;
  // When >= 0, every match starts exactly this many bytes before an
  // occurrence of one of the keywords, so candidates are confirmed by
  // anchored matches at those places instead of a scan of the fragment.
  int anchor = -1;
  // What the set pass looks for instead of the pattern (empty: the pattern):
  // a pattern that every match of `pattern` contains a match of, cheaper for
  // the set's automaton (it starts at a literal rather than at a class).
  std::string trigger = {};
  // How many bytes before and after the match the validator sees (rules
  // that look for a document's shape, such as a manifest's kind, want more).
  size_t context = 32;
};

// The default rule set (built once, in a stable order).
const std::vector<Rule>& DefaultRules();

// How the detector's single set pass selects rules to confirm.
enum class SetMode {
  kFullPatterns,  // the set holds every rule's own pattern
  kKeywords,      // the set holds each rule's keywords as a case-insensitive literal alternation
};

struct DetectorOptions {
  SetMode set_mode = SetMode::kFullPatterns;
  // Confirm anchored rules at their keywords (off: scan the fragment with
  // every selected rule; both find the same candidates).
  bool anchored_confirmation = true;
  int64_t set_max_mem = int64_t{256} << 20;  // memory budget of the set's automaton
};

// A compiled rule set. Immutable after creation; Detect may be called from
// any number of threads at once.
class Detector {
 public:
  ~Detector();
  Detector(const Detector&) = delete;
  Detector& operator=(const Detector&) = delete;

  static core::Result<std::shared_ptr<const Detector>> Create(std::vector<Rule> rules,
                                                               DetectorOptions options = {});
  // The detector with the default rule set.
  static core::Result<std::shared_ptr<const Detector>> CreateDefault(DetectorOptions options = {});

  // Scans one fragment. A rule's candidates are its leftmost-first matches
  // at every start position that its validator accepts. Findings are in order
  // of position and never overlap: among overlapping candidates the longest
  // wins, then the higher priority, then the earlier, then the smaller rule
  // identifier.
  std::vector<Finding> Detect(std::string_view fragment) const;

  size_t RuleCount() const;
  std::vector<std::string> RuleIDs() const;

 private:
  struct Impl;
  explicit Detector(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The result of RedactContent: the redacted text and the number of secrets
// replaced (findings applied, not occurrences).
struct Redacted {
  std::string text;
  int count = 0;
};

// Replaces every secret in `content` by its marker. Never fails: when the
// detector cannot be created the text comes back unchanged with count 0
// (and one warning is logged per process).
Redacted RedactContent(std::string_view content);
// The same, taking the text over: without secrets it comes back without a copy.
// A long text is scanned on up to `threads` threads (a session built alone
// leaves the other workers idle); the result does not depend on them.
Redacted RedactContent(std::string&& content, int threads = 1);
inline Redacted RedactContent(const char* content) { return RedactContent(std::string_view(content)); }

// Creates the process-wide detector now, on any thread, so that a command
// about to redact many texts does not wait for it at the first one.
void PrepareDetector();

namespace internal {

// Fragment size and overlap of the chunked scan.
inline constexpr size_t kChunkSize = 100000;
inline constexpr size_t kChunkOverlap = 10000;

// The process-wide detector, created on first use (with its creation error).
core::Result<std::shared_ptr<const Detector>> GetDetector();

// Scans text in overlapping fragments of at most kChunkSize bytes, calling
// scan once per fragment (each fragment is a view into text), and returns all
// findings in order. With `threads` above 1, fragments are scanned on that
// many threads at once (scan must allow it); the findings and their order
// stay the same.
std::vector<Finding> DetectChunked(std::string_view text,
                                   const std::function<std::vector<Finding>(std::string_view)>& scan,
                                   int threads = 1);

// Orders the findings (longer secret first, then rule identifier) and replaces
// every occurrence of each applicable secret by its marker.
Redacted ApplyRedactions(std::string_view text, std::vector<Finding> findings);

// Tests only: forget the process-wide detector and the once-only warning, so
// that the next call creates the detector with `factory` (the default
// detector when empty).
using DetectorFactory = std::function<core::Result<std::shared_ptr<const Detector>>()>;
void ResetForTesting(DetectorFactory factory = {});

}  // namespace internal

}  // namespace vellumark::redact
