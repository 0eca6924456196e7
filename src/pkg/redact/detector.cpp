// The scanner: one RE2::Set pass per fragment selects the rules that can
// match; each selected rule then finds its candidates with its own RE2 (with a
// capture group for the secret part) and its validator. The cost of the set
// pass does not grow with every added rule the way one pass per rule would.
#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string.h>
#include <tuple>

#include "pkg/log/log.h"
#include "pkg/redact/redact.h"

namespace vellumark::redact {

namespace {

RE2::Options RuleOptions() {
  RE2::Options o;
  // Rules are ASCII; bytes keep the automata small and never split or reject
  // UTF-8 sequences cut at a fragment boundary.
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  o.set_longest_match(false);
  return o;
}

bool ValidRuleID(std::string_view id) {
  if (id.empty() || id.front() == '-' || id.back() == '-') return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return id.find("--") == std::string_view::npos;
}

// ASCII lower-case of every byte.
constexpr std::array<unsigned char, 256> kLower = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return t;
}();

struct Candidate {
  size_t start;
  size_t end;
  int rule;
};

}  // namespace

struct Detector::Impl {
  // A rule's own RE2, compiled when the rule is first confirmed: most rules
  // never are in a run (the set selects none on most texts), and compiling
  // all of them took about a third of the detector's creation.
  struct Confirmer {
    std::once_flag once;
    std::unique_ptr<RE2> re;
    int groups = 0;  // 1 + capture groups; 0 when the pattern did not compile
  };
  std::vector<Rule> rules;
  std::unique_ptr<Confirmer[]> confirmers;
  std::unique_ptr<RE2::Set> set;
  bool anchored = true;

  const Confirmer& Confirm(int ri) const {
    Confirmer& c = confirmers[static_cast<size_t>(ri)];
    std::call_once(c.once, [&] {
      const Rule& rule = rules[static_cast<size_t>(ri)];
      auto re = std::make_unique<RE2>(rule.pattern, RuleOptions());
      if (!re->ok()) {
        // It parsed, so only its size can fail it: the rule finds nothing and
        // says so once, while the other rules go on redacting.
        log::Warn("Secret rule unavailable, its secrets are not redacted", {{"rule", rule.id}, {"error", re->error()}});
        return;
      }
      c.groups = 1 + re->NumberOfCapturingGroups();
      c.re = std::move(re);
    });
    return c;
  }
};

Detector::Detector(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Detector::~Detector() = default;

core::Result<std::shared_ptr<const Detector>> Detector::Create(std::vector<Rule> rules,
                                                                DetectorOptions options) {
  auto impl = std::make_unique<Impl>();
  std::set<std::string> seen;
  RE2::Options set_opts = RuleOptions();
  set_opts.set_max_mem(options.set_max_mem);
  impl->set = std::make_unique<RE2::Set>(set_opts, RE2::UNANCHORED);
  // The rules' own patterns are compiled on first use; a bad one is still
  // refused here, by parsing it (adding to a set only parses), unless the
  // set below parses it anyway.
  RE2::Set syntax(RuleOptions(), RE2::UNANCHORED);
  for (size_t i = 0; i < rules.size(); ++i) {
    const Rule& r = rules[i];
    if (!ValidRuleID(r.id)) return core::Error::Format("invalid rule identifier \"{}\"", r.id);
    if (!seen.insert(r.id).second) return core::Error::Format("duplicate rule identifier {}", r.id);
    if (r.anchor >= 0) {
      for (const auto& k : r.keywords) {
        if (k.size() < 2) return core::Error::Format("rule {}: anchored keywords need two bytes or more", r.id);
        for (char c : k) {
          if (c >= 'A' && c <= 'Z') return core::Error::Format("rule {}: keywords are lower-case", r.id);
        }
      }
    }

    std::string set_pattern;
    if (options.set_mode == SetMode::kKeywords && !r.keywords.empty()) {
      set_pattern = "(?i)(?:";
      for (size_t k = 0; k < r.keywords.size(); ++k) {
        if (k) set_pattern += '|';
        set_pattern += RE2::QuoteMeta(r.keywords[k]);
      }
      set_pattern += ')';
    } else {
      set_pattern = r.trigger.empty() ? r.pattern : r.trigger;
    }
    std::string err;
    if (set_pattern != r.pattern && syntax.Add(r.pattern, &err) < 0) {
      return core::Error::Format("rule {}: {}", r.id, err);
    }
    int idx = impl->set->Add(set_pattern, &err);
    if (idx < 0) return core::Error::Format("rule {}: {}", r.id, err);
    if (idx != static_cast<int>(i)) return core::Error::Format("rule {}: unexpected set index", r.id);
  }
  if (!impl->set->Compile()) return core::Error::New("secret rule set does not fit in memory");
  impl->confirmers = std::make_unique<Impl::Confirmer[]>(rules.size());
  impl->rules = std::move(rules);
  impl->anchored = options.anchored_confirmation;
  return std::shared_ptr<const Detector>(new Detector(std::move(impl)));
}

size_t Detector::RuleCount() const { return impl_->rules.size(); }

std::vector<std::string> Detector::RuleIDs() const {
  std::vector<std::string> ids;
  ids.reserve(impl_->rules.size());
  for (const auto& r : impl_->rules) ids.push_back(r.id);
  return ids;
}

std::vector<Finding> Detector::Detect(std::string_view fragment) const {
  const Impl& d = *impl_;
  std::vector<int> hits;
  RE2::Set::ErrorInfo info{RE2::Set::kNoError};
  re2::StringPiece text(fragment.data(), fragment.size());
  if (!d.set->Match(text, &hits, &info)) {
    if (info.kind == RE2::Set::kNoError) return {};
    // The set's automaton gave up (memory): confirm every rule instead, which
    // is slower but finds the same secrets.
    hits.resize(d.rules.size());
    for (size_t i = 0; i < hits.size(); ++i) hits[i] = static_cast<int>(i);
  }
  std::sort(hits.begin(), hits.end());

  std::vector<Candidate> cands;
  std::vector<re2::StringPiece> groups;
  const size_t n = fragment.size();
  // Adds the leftmost-first match found, when its validator accepts it;
  // returns where the match starts.
  auto take = [&](int ri, const Rule& rule, int ngroups) {
    const re2::StringPiece& whole = groups[0];
    re2::StringPiece secret = whole;
    for (int g = 1; g < ngroups; ++g) {
      if (!groups[g].empty()) {
        secret = groups[g];
        break;
      }
    }
    const size_t mstart = static_cast<size_t>(whole.data() - fragment.data());
    const size_t sstart = static_cast<size_t>(secret.data() - fragment.data());
    if (secret.empty()) return mstart;
    const size_t back = std::min<size_t>(mstart, rule.context);
    const size_t mend = mstart + whole.size();
    if (!rule.validate || rule.validate(std::string_view(secret.data(), secret.size()),
                                        std::string_view(whole.data(), whole.size()),
                                        fragment.substr(mstart - back, back),
                                        fragment.substr(mend, std::min(rule.context, n - mend)))) {
      cands.push_back({sstart, sstart + secret.size(), ri});
    }
    return mstart;
  };

  // Anchored rules: one pass over the fragment finds every keyword of the
  // selected anchored rules (a bitmap of their first two letters, then a
  // case-insensitive compare), giving each rule its possible match starts.
  std::vector<int> scan_rules;
  thread_local std::vector<std::vector<size_t>> starts;
  thread_local std::vector<uint64_t> bigrams;  // 65536 bits
  struct Key {
    uint16_t bigram;
    int rule;
    const std::string* kw;
  };
  std::vector<Key> keys;
  for (int ri : hits) {
    const Rule& rule = d.rules[ri];
    if (d.anchored && rule.anchor >= 0 && !rule.keywords.empty()) {
      for (const std::string& kw : rule.keywords) {
        keys.push_back({static_cast<uint16_t>(static_cast<unsigned char>(kw[0]) << 8 |
                                              static_cast<unsigned char>(kw[1])),
                        ri, &kw});
      }
    } else {
      scan_rules.push_back(ri);
    }
  }
  if (!keys.empty()) {
    std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) { return a.bigram < b.bigram; });
    bigrams.assign(65536 / 64, 0);
    for (const Key& k : keys) bigrams[k.bigram >> 6] |= uint64_t{1} << (k.bigram & 63);
    if (starts.size() < d.rules.size()) starts.resize(d.rules.size());
    for (const Key& k : keys) starts[k.rule].clear();
    const unsigned char* f = reinterpret_cast<const unsigned char*>(fragment.data());
    for (size_t i = 0; i + 1 < n; ++i) {
      const uint16_t bg = static_cast<uint16_t>(kLower[f[i]] << 8 | kLower[f[i + 1]]);
      if (!(bigrams[bg >> 6] >> (bg & 63) & 1)) continue;
      auto it = std::lower_bound(keys.begin(), keys.end(), bg,
                                 [](const Key& k, uint16_t v) { return k.bigram < v; });
      for (; it != keys.end() && it->bigram == bg; ++it) {
        const std::string& kw = *it->kw;
        if (i + kw.size() > n) continue;
        size_t j = 2;
        while (j < kw.size() && kLower[f[i + j]] == static_cast<unsigned char>(kw[j])) ++j;
        if (j < kw.size()) continue;
        const size_t anchor = static_cast<size_t>(d.rules[it->rule].anchor);
        if (i >= anchor) starts[it->rule].push_back(i - anchor);
      }
    }
    std::vector<int> anchored_rules;
    for (const Key& k : keys) anchored_rules.push_back(k.rule);
    std::sort(anchored_rules.begin(), anchored_rules.end());
    anchored_rules.erase(std::unique(anchored_rules.begin(), anchored_rules.end()), anchored_rules.end());
    for (int ri : anchored_rules) {
      const Impl::Confirmer& c = d.Confirm(ri);
      if (!c.re) continue;
      const RE2& re = *c.re;
      const Rule& rule = d.rules[ri];
      const int ng = c.groups;
      groups.assign(ng, re2::StringPiece());
      auto& st = starts[ri];
      std::sort(st.begin(), st.end());
      st.erase(std::unique(st.begin(), st.end()), st.end());
      for (size_t p : st) {
        if (re.Match(text, p, n, RE2::ANCHOR_START, groups.data(), ng)) take(ri, rule, ng);
      }
    }
  }

  for (int ri : scan_rules) {
    const Impl::Confirmer& c = d.Confirm(ri);
    if (!c.re) continue;
    const RE2& re = *c.re;
    const Rule& rule = d.rules[ri];
    const int ng = c.groups;
    groups.assign(ng, re2::StringPiece());
    // The leftmost match at or after pos; then look again one byte after its
    // start, so that every start position with a match is seen, as with the
    // anchored search.
    size_t pos = 0;
    while (pos <= n && re.Match(text, pos, n, RE2::UNANCHORED, groups.data(), ng)) {
      pos = take(ri, rule, ng) + 1;
    }
  }
  if (cands.empty()) return {};
  // The same secret found from several starts of one rule (api_key_token=...).
  std::sort(cands.begin(), cands.end(), [](const Candidate& a, const Candidate& b) {
    return std::tie(a.start, a.end, a.rule) < std::tie(b.start, b.end, b.rule);
  });
  cands.erase(std::unique(cands.begin(), cands.end(),
                          [](const Candidate& a, const Candidate& b) {
                            return a.start == b.start && a.end == b.end && a.rule == b.rule;
                          }),
              cands.end());

  std::sort(cands.begin(), cands.end(), [&](const Candidate& a, const Candidate& b) {
    size_t la = a.end - a.start, lb = b.end - b.start;
    if (la != lb) return la > lb;
    int pa = d.rules[a.rule].priority, pb = d.rules[b.rule].priority;
    if (pa != pb) return pa > pb;
    if (a.start != b.start) return a.start < b.start;
    return d.rules[a.rule].id < d.rules[b.rule].id;
  });
  std::map<size_t, size_t> taken;  // start -> end of accepted candidates
  std::vector<Candidate> accepted;
  for (const Candidate& c : cands) {
    auto next = taken.lower_bound(c.start);
    if (next != taken.end() && next->first < c.end) continue;
    if (next != taken.begin()) {
      auto prev = std::prev(next);
      if (prev->second > c.start) continue;
    }
    taken.emplace(c.start, c.end);
    accepted.push_back(c);
  }
  std::sort(accepted.begin(), accepted.end(),
            [](const Candidate& a, const Candidate& b) { return a.start < b.start; });
  std::vector<Finding> out;
  out.reserve(accepted.size());
  for (const Candidate& c : accepted) {
    out.push_back({d.rules[c.rule].id, std::string(fragment.substr(c.start, c.end - c.start)), c.start});
  }
  return out;
}

core::Result<std::shared_ptr<const Detector>> Detector::CreateDefault(DetectorOptions options) {
  return Create(DefaultRules(), options);
}

}  // namespace vellumark::redact
