#include "pkg/redact/redact.h"

#include <string.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "pkg/core/threads.h"
#include "pkg/log/log.h"

namespace vellumark::redact {

namespace internal {
namespace {

// The process-wide detector and the once-only warning. Tests replace the
// whole state; a replaced state stays allocated so that a call still running
// on another thread never sees it freed.
struct State {
  DetectorFactory factory;
  std::once_flag created;
  core::Result<std::shared_ptr<const Detector>> detector{core::Error::New("detector not created")};
  std::once_flag warned;
};

std::atomic<State*> g_state{new State};

}  // namespace

core::Result<std::shared_ptr<const Detector>> GetDetector() {
  State* s = g_state.load(std::memory_order_acquire);
  std::call_once(s->created, [s] {
    s->detector = s->factory ? s->factory() : Detector::CreateDefault();
  });
  return s->detector;
}

void ResetForTesting(DetectorFactory factory) {
  static std::mutex mu;
  static std::vector<std::unique_ptr<State>> retired;  // kept alive, see State
  auto s = std::make_unique<State>();
  s->factory = std::move(factory);
  State* old = g_state.exchange(s.release(), std::memory_order_acq_rel);
  std::lock_guard<std::mutex> lock(mu);
  retired.emplace_back(old);
}

static void WarnUnavailableOnce(const core::Error& err) {
  State* s = g_state.load(std::memory_order_acquire);
  std::call_once(s->warned, [&] {
    log::Warn("Secret redaction unavailable, writing content unredacted", {{"error", err}});
  });
}

std::vector<Finding> DetectChunked(std::string_view text,
                                   const std::function<std::vector<Finding>(std::string_view)>& scan, int threads) {
  if (text.size() <= kChunkSize) return scan(text);
  std::vector<std::string_view> fragments;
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
    fragments.push_back(text.substr(start, end - start));
    start = (end > start + kChunkOverlap && end - kChunkOverlap > start) ? end - kChunkOverlap : end;
  }
  fragments.push_back(text.substr(start));
  std::vector<std::vector<Finding>> found(fragments.size());
  const size_t nthreads = std::min(fragments.size(), static_cast<size_t>(std::max(threads, 1)));
  if (nthreads <= 1) {
    for (size_t k = 0; k < fragments.size(); ++k) found[k] = scan(fragments[k]);
  } else {
    // Each thread takes the next fragment not yet taken; the findings are
    // joined in fragment order below, as one thread finds them.
    std::atomic<size_t> next{0};
    core::RunParts(nthreads, [&](size_t) {
      try {
        for (size_t k; (k = next.fetch_add(1)) < fragments.size();) found[k] = scan(fragments[k]);
      } catch (...) {
        next.store(fragments.size());  // the others stop taking fragments
        throw;
      }
    });
  }
  std::vector<Finding> all;
  for (auto& f : found) all.insert(all.end(), std::make_move_iterator(f.begin()), std::make_move_iterator(f.end()));
  return all;
}

namespace {

// Start positions of every occurrence (overlapping ones included) of each
// needle in text, in ascending order. A few needles are searched one by one;
// more in one pass of an Aho-Corasick automaton, so that many secrets do not
// multiply the passes over a long text.
std::vector<std::vector<size_t>> FindOccurrences(std::string_view text, const std::vector<std::string_view>& needles) {
  std::vector<std::vector<size_t>> found(needles.size());
  if (needles.size() <= 8) {
    for (size_t k = 0; k < needles.size(); ++k) {
      const std::string_view nd = needles[k];
      size_t pos = 0;
      while (pos + nd.size() <= text.size()) {
        const void* hit = memmem(text.data() + pos, text.size() - pos, nd.data(), nd.size());
        if (!hit) break;
        const size_t at = static_cast<size_t>(static_cast<const char*>(hit) - text.data());
        found[k].push_back(at);
        pos = at + 1;
      }
    }
    return found;
  }

  // The trie, built breadth-first from the sorted needles so that the
  // children of a node are contiguous edges sorted by byte.
  std::vector<size_t> order(needles.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return needles[a] < needles[b]; });
  struct Node {
    uint32_t first_edge = 0, edges = 0;
    uint32_t fail = 0;
    int32_t out = -1;          // needle ending here
    int32_t dict = -1;         // nearest node on the failure chain with an output
    uint32_t depth = 0;
  };
  struct Range {
    size_t lo, hi;  // needles (in `order`) below this node
    uint32_t node;
  };
  std::vector<Node> nodes(1);
  std::vector<unsigned char> edge_byte;
  std::vector<uint32_t> edge_to;
  std::vector<Range> level{{0, order.size(), 0}}, next;
  while (!level.empty()) {
    next.clear();
    for (const Range& r : level) {
      const uint32_t depth = nodes[r.node].depth;
      size_t i = r.lo;
      while (i < r.hi && needles[order[i]].size() == depth) {
        nodes[r.node].out = static_cast<int32_t>(order[i]);  // duplicates keep the last
        ++i;
      }
      nodes[r.node].first_edge = static_cast<uint32_t>(edge_byte.size());
      while (i < r.hi) {
        const unsigned char c = static_cast<unsigned char>(needles[order[i]][depth]);
        size_t j = i;
        while (j < r.hi && static_cast<unsigned char>(needles[order[j]][depth]) == c) ++j;
        const uint32_t child = static_cast<uint32_t>(nodes.size());
        nodes.push_back(Node{});
        nodes.back().depth = depth + 1;
        edge_byte.push_back(c);
        edge_to.push_back(child);
        next.push_back({i, j, child});
        i = j;
      }
      nodes[r.node].edges = static_cast<uint32_t>(edge_byte.size()) - nodes[r.node].first_edge;
    }
    level.swap(next);
  }
  auto child = [&](uint32_t node, unsigned char c) -> int64_t {
    const Node& nd = nodes[node];
    const unsigned char* b = edge_byte.data() + nd.first_edge;
    const unsigned char* e = b + nd.edges;
    const unsigned char* it = std::lower_bound(b, e, c);
    if (it == e || *it != c) return -1;
    return static_cast<int64_t>(edge_to[static_cast<size_t>(it - edge_byte.data())]);
  };
  // Failure and output links, breadth-first (nodes were created in that order).
  for (uint32_t v = 0; v < nodes.size(); ++v) {
    for (uint32_t e = nodes[v].first_edge; e < nodes[v].first_edge + nodes[v].edges; ++e) {
      const uint32_t w = edge_to[e];
      uint32_t f = nodes[v].fail;
      int64_t t = -1;
      if (v != 0) {
        while (true) {
          t = child(f, edge_byte[e]);
          if (t >= 0 || f == 0) break;
          f = nodes[f].fail;
        }
      }
      nodes[w].fail = (v == 0 || t < 0) ? 0 : static_cast<uint32_t>(t);
      const Node& fl = nodes[nodes[w].fail];
      nodes[w].dict = fl.out >= 0 ? static_cast<int32_t>(nodes[w].fail) : static_cast<int32_t>(fl.dict);
    }
  }
  std::array<int64_t, 256> root{};
  for (int c = 0; c < 256; ++c) root[c] = child(0, static_cast<unsigned char>(c));

  uint32_t state = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    int64_t t;
    while (true) {
      t = state == 0 ? root[c] : child(state, c);
      if (t >= 0 || state == 0) break;
      state = nodes[state].fail;
    }
    state = t >= 0 ? static_cast<uint32_t>(t) : 0;
    int64_t v = nodes[state].out >= 0 ? static_cast<int64_t>(state) : static_cast<int64_t>(nodes[state].dict);
    for (; v >= 0; v = nodes[v].dict) {
      const size_t len = nodes[v].depth;
      found[nodes[v].out].push_back(i + 1 - len);
    }
  }
  return found;
}

}  // namespace

Redacted ApplyRedactions(std::string_view text, std::vector<Finding> findings) {
  std::stable_sort(findings.begin(), findings.end(), [](const Finding& a, const Finding& b) {
    if (a.Secret.size() != b.Secret.size()) return a.Secret.size() > b.Secret.size();
    return a.RuleID < b.RuleID;
  });

  // The first finding of each distinct secret, in the order above; a later
  // duplicate cannot occur any more once the first was handled.
  std::vector<size_t> firsts;
  std::vector<std::string_view> secrets;
  {
    std::unordered_set<std::string_view> seen;
    for (size_t i = 0; i < findings.size(); ++i) {
      if (findings[i].Secret.empty() || !seen.insert(findings[i].Secret).second) continue;
      firsts.push_back(i);
      secrets.push_back(findings[i].Secret);
    }
  }
  const auto occurrences = FindOccurrences(text, secrets);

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
  for (size_t k = 0; k < firsts.size(); ++k) {
    const Finding& f = findings[firsts[k]];
    const size_t n = f.Secret.size();
    bool applied = false;
    size_t pos = 0;  // occurrences before pos overlap this secret's last replacement
    for (size_t at : occurrences[k]) {
      if (at < pos || overlaps(at, at + n)) continue;
      claimed.emplace(at, std::make_pair(at + n, firsts[k]));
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
std::vector<Finding> FindSecrets(std::string_view content, int threads = 1) {
  auto det = internal::GetDetector();
  if (!det.ok()) {
    internal::WarnUnavailableOnce(det.error());
    return {};
  }
  const Detector& d = **det;
  return internal::DetectChunked(content, [&](std::string_view frag) { return d.Detect(frag); }, threads);
}

}  // namespace

void PrepareDetector() { (void)internal::GetDetector(); }

Redacted RedactContent(std::string_view content) {
  auto findings = FindSecrets(content);
  if (findings.empty()) return {std::string(content), 0};
  return internal::ApplyRedactions(content, std::move(findings));
}

Redacted RedactContent(std::string&& content, int threads) {
  auto findings = FindSecrets(content, threads);
  if (findings.empty()) return {std::move(content), 0};
  return internal::ApplyRedactions(content, std::move(findings));
}

}  // namespace vellumark::redact
