#include "pkg/redact/redact.h"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <unordered_set>

#include "pkg/log/log.h"

namespace vellumark::redact {

namespace internal {
namespace {

// The process-wide detector and the once-only warning. Tests replace the
// whole state; a replaced state is leaked on purpose so that a call still
// running on another thread never sees it freed.
struct State {
  DetectorFactory factory;
  std::once_flag created;
  core::Result<std::shared_ptr<const Detector>> detector{core::Error::New("detector not created")};
  std::once_flag warned;
};

std::atomic<State*> g_state{new State};

}  // namespace

core::Result<std::shared_ptr<const Detector>> getDetector() {
  State* s = g_state.load(std::memory_order_acquire);
  std::call_once(s->created, [s] {
    s->detector = s->factory ? s->factory() : Detector::CreateDefault();
  });
  return s->detector;
}

void ResetForTesting(DetectorFactory factory) {
  auto* s = new State;
  s->factory = std::move(factory);
  g_state.store(s, std::memory_order_release);
}

static void WarnUnavailableOnce(const core::Error& err) {
  State* s = g_state.load(std::memory_order_acquire);
  std::call_once(s->warned, [&] {
    log::Warn("Secret redaction unavailable, writing content unredacted", {{"error", err}});
  });
}

std::vector<Finding> detectChunked(std::string_view text,
                                   const std::function<std::vector<Finding>(std::string_view)>& scan) {
  if (text.size() <= kChunkSize) return scan(text);
  std::vector<Finding> all;
  auto append = [&](std::vector<Finding> found) {
    all.insert(all.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  };
  size_t start = 0;
  while (start + kChunkSize < text.size()) {
    std::string_view window = text.substr(start, kChunkSize);
    // End the fragment right after the window's last line feed, unless there
    // is none or only at the window's first byte.
    size_t end = start + kChunkSize;
    const void* lf = memrchr(window.data(), '\n', window.size());
    if (lf) {
      size_t off = static_cast<size_t>(static_cast<const char*>(lf) - window.data());
      if (off > 0) end = start + off + 1;
    }
    append(scan(text.substr(start, end - start)));
    start = (end > start + kChunkOverlap && end - kChunkOverlap > start) ? end - kChunkOverlap : end;
  }
  append(scan(text.substr(start)));
  return all;
}

Redacted applyRedactions(std::string_view text, std::vector<Finding> findings) {
  std::stable_sort(findings.begin(), findings.end(), [](const Finding& a, const Finding& b) {
    if (a.Secret.size() != b.Secret.size()) return a.Secret.size() > b.Secret.size();
    return a.RuleID < b.RuleID;
  });

  // Replacing secret after secret in the current text is done here on the
  // original text: each applied secret claims the byte ranges of its
  // non-overlapping occurrences that no earlier (longer) secret claimed. As
  // no secret contains marker text, this is the same as rewriting the text
  // step by step, without copying it once per secret.
  std::map<size_t, std::pair<size_t, size_t>> claimed;  // start -> (end, finding index)
  auto overlaps = [&](size_t s, size_t e) {
    auto next = claimed.lower_bound(s);
    if (next != claimed.end() && next->first < e) return true;
    if (next != claimed.begin() && std::prev(next)->second.first > s) return true;
    return false;
  };

  Redacted out;
  std::vector<std::string_view> rules;
  std::unordered_set<std::string_view> handled;
  for (size_t i = 0; i < findings.size(); ++i) {
    const Finding& f = findings[i];
    if (f.Secret.empty()) continue;
    // A secret already handled cannot occur any more.
    if (!handled.insert(f.Secret).second) continue;
    bool applied = false;
    size_t pos = 0;
    const size_t n = f.Secret.size();
    while (pos + n <= text.size()) {
      const void* hit = memmem(text.data() + pos, text.size() - pos, f.Secret.data(), n);
      if (!hit) break;
      size_t at = static_cast<size_t>(static_cast<const char*>(hit) - text.data());
      if (overlaps(at, at + n)) {
        pos = at + 1;
        continue;
      }
      claimed.emplace(at, std::make_pair(at + n, i));
      applied = true;
      pos = at + n;
    }
    if (applied) {
      out.count++;
      rules.push_back(f.RuleID);
    }
  }

  if (out.count == 0) {
    out.text = std::string(text);
    return out;
  }
  std::string result;
  result.reserve(text.size());
  size_t pos = 0;
  for (const auto& [start, v] : claimed) {
    result.append(text.substr(pos, start - pos));
    result += "[REDACTED:";
    result += findings[v.second].RuleID;
    result += ']';
    pos = v.first;
  }
  result.append(text.substr(pos));
  out.text = std::move(result);

  std::string list = "[";
  for (size_t i = 0; i < rules.size(); ++i) {
    if (i) list += ' ';
    list += rules[i];
  }
  list += ']';
  log::Debug("Redacted secrets", {{"count", out.count}, {"rules", list}});
  return out;
}

}  // namespace internal

namespace {

// The findings in content, or nothing when redaction is unavailable.
std::vector<Finding> FindSecrets(std::string_view content) {
  auto det = internal::getDetector();
  if (!det.ok()) {
    internal::WarnUnavailableOnce(det.error());
    return {};
  }
  const Detector& d = **det;
  return internal::detectChunked(content, [&](std::string_view frag) { return d.Detect(frag); });
}

}  // namespace

Redacted RedactContent(std::string_view content) {
  auto findings = FindSecrets(content);
  if (findings.empty()) return {std::string(content), 0};
  return internal::applyRedactions(content, std::move(findings));
}

Redacted RedactContent(std::string&& content) {
  auto findings = FindSecrets(content);
  if (findings.empty()) return {std::move(content), 0};
  return internal::applyRedactions(content, std::move(findings));
}

}  // namespace vellumark::redact
