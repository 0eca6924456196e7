#include "pkg/sessionindex/snippet.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "pkg/core/strings.h"

namespace vellumark::sessionindex {

namespace {

// One phrase match in the snippet's column.
struct Inst {
  int phrase;
  int off;  // token position
  int size;  // tokens of the phrase
};

// Byte classes of the walk: 0 separates tokens, 1 is an ASCII letter or
// digit, 2 is a byte of a multi-byte character.
constexpr std::array<uint8_t, 256> kByteClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = 1;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = 1;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = 1;
  for (int c = 0x80; c < 256; ++c) t[c] = 2;
  return t;
}();

// Walks the tokens of a text as the table's tokenizer (unicode61) splits
// it. ASCII runs are split here; a run holding other bytes is handed to
// `run_tokenizer(text, n, cb)` (no token spans an ASCII separator), so
// boundaries are the tokenizer's own. `fn(start, end, token, ntoken, fold)`
// returns false to stop the walk; `fold` is true when the token is the raw
// ASCII text, not yet lowered.
template <class Run, class Fn>
int WalkTokens(Run&& run_tokenizer, const char* text, int n, Fn&& fn) {
  using F = std::remove_reference_t<Fn>;
  struct Ctx {
    F* fn;
    int base;
    bool stopped;
  };
  const auto* u = reinterpret_cast<const unsigned char*>(text);
  int i = 0;
  for (;;) {
    while (i < n && kByteClass[u[i]] == 0) ++i;
    if (i >= n) return SQLITE_OK;
    const int start = i;
    uint8_t seen = 0;
    for (uint8_t c; i < n && (c = kByteClass[u[i]]) != 0; ++i) seen |= c;
    if (!(seen & 2)) {
      if (!fn(start, i, text + start, i - start, true)) return SQLITE_DONE;
      continue;
    }
    Ctx c{&fn, start, false};
    int rc = run_tokenizer(text + start, i - start, &c,
                           [](void* p, int flags, const char* tok, int ntok, int s, int e) -> int {
                             auto* c = static_cast<Ctx*>(p);
                             if (flags & FTS5_TOKEN_COLOCATED) return SQLITE_OK;
                             if (!(*c->fn)(c->base + s, c->base + e, tok, ntok, false)) {
                               c->stopped = true;
                               return SQLITE_DONE;
                             }
                             return SQLITE_OK;
                           });
    if (c.stopped) return SQLITE_DONE;
    if (rc != SQLITE_OK) return rc;
  }
}

using TokenCallback = int (*)(void*, int, const char*, int, int, int);

void Append(std::string& out, const char* z, int n) {
  if (z && n > 0) out.append(z, static_cast<size_t>(n));
}

// Window scores over the column's matches, sorted by position: 1000 for
// each phrase seen in the window, 1 for each repeat. A sliding window keeps
// the counts as its start moves forward.
class Window {
 public:
  Window(const std::vector<Inst>& inst, int phrases, int ntoken)
      : inst_(inst), seen_(static_cast<size_t>(phrases), 0), ntoken_(ntoken) {}

  // Moves the window to [pos, pos + ntoken); `pos` never decreases.
  void MoveTo(int64_t pos) {
    const int64_t end = pos + ntoken_;
    for (; lo_ < inst_.size() && inst_[lo_].off < pos; ++lo_) {
      if (lo_ < hi_) Remove(inst_[lo_]);
    }
    hi_ = std::max(hi_, lo_);
    while (hi_ < inst_.size() && inst_[hi_].off < end) Add(inst_[hi_++]);
  }
  int Score() const { return 1000 * distinct_ + (count_ - distinct_); }
  bool Empty() const { return lo_ == hi_; }
  // The first match's position and the end of the last one (in list order).
  int First() const { return inst_[lo_].off; }
  int LastEnd() const { return inst_[hi_ - 1].off + inst_[hi_ - 1].size; }

 private:
  void Add(const Inst& i) {
    if (seen_[static_cast<size_t>(i.phrase)]++ == 0) ++distinct_;
    ++count_;
  }
  void Remove(const Inst& i) {
    if (--seen_[static_cast<size_t>(i.phrase)] == 0) --distinct_;
    --count_;
  }
  const std::vector<Inst>& inst_;
  std::vector<int> seen_;
  int ntoken_;
  size_t lo_ = 0, hi_ = 0;
  int count_ = 0, distinct_ = 0;
};

const char* ValueText(sqlite3_value* v) {
  const unsigned char* z = sqlite3_value_text(v);
  return z ? reinterpret_cast<const char*>(z) : "";
}

// Sentence starts: the first token, and every token after white space
// that follows a "." or ":".
inline __attribute__((always_inline)) bool StartsSentence(const char* doc, int start, int pos) {
  if (pos == 0) return true;
  int i = start - 1;
  char c = 0;
  for (; i >= 0; --i) {
    c = doc[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
  }
  return i != start - 1 && (c == '.' || c == ':');
}

// A token position and the byte where its token starts: the walk can
// start there instead of at the top (a token that is a whole ASCII run).
struct Mark {
  int pos;
  int byte;
};

// The snippet of one column from its matches (sorted by position), its
// text and its token count. `walk(text, n, fn)` walks the column's tokens.
// `first`, when given, holds the sentence starts up to the last match;
// otherwise they are found here. `marks` (by position), when given, spare
// the final walk the tokens before the window.
template <class Walk>
int RenderSnippet(const std::vector<Inst>& inst, int phrases, const SnippetArgs& a, const char* doc, int ndoc,
                  int docsize, Walk&& walk, const std::vector<int>* known_first, std::string& out,
                  const std::vector<Mark>* marks = nullptr) {
  const int ntoken = a.ntoken;
  int rc = SQLITE_OK;
  std::vector<int> found_first;
  if (!known_first && !inst.empty()) {
    const int last = inst.back().off;
    int pos = 0;
    rc = walk(doc, ndoc, [&](int start, int, const char*, int, bool) {
      if (StartsSentence(doc, start, pos)) found_first.push_back(pos);
      ++pos;
      return pos <= last;
    });
    if (rc == SQLITE_DONE) rc = SQLITE_OK;
    if (rc != SQLITE_OK) return rc;
  }
  const std::vector<int>& first = known_first ? *known_first : found_first;

  // The best window: for each match, the window around the matches that
  // follow it, and the window from the sentence that holds it (preferred by
  // a bonus). The first of equal scores wins.
  int best_score = 0, best_start = 0;
  Window at_match(inst, phrases, ntoken), at_sentence(inst, phrases, ntoken);
  size_t jj = 0;
  for (const Inst& in : inst) {
    at_match.MoveTo(in.off);
    int score = at_match.Score();
    if (score > best_score) {
      int64_t adj = at_match.First() - (ntoken - (at_match.LastEnd() - at_match.First())) / 2;
      if (adj + ntoken > docsize) adj = docsize - ntoken;
      if (adj < 0) adj = 0;
      best_score = score;
      best_start = static_cast<int>(adj);
    }
    if (!first.empty() && docsize > ntoken) {
      while (jj + 1 < first.size() && first[jj + 1] <= in.off) ++jj;
      if (first[jj] < in.off) {
        at_sentence.MoveTo(first[jj]);
        int s = at_sentence.Score() + (first[jj] == 0 ? 120 : 100);
        if (s > best_score) {
          best_score = s;
          best_start = first[jj];
        }
      }
    }
  }

  // The text of the window with every match (overlapping matches joined)
  // between the marks.
  size_t next = 0;
  int istart = -1, iend = -1;
  auto next_match = [&] {
    istart = iend = -1;
    while (next < inst.size()) {
      const Inst& in = inst[next];
      int e = in.off - 1 + in.size;
      if (istart < 0) {
        istart = in.off;
        iend = e;
      } else if (in.off <= iend) {
        iend = std::max(iend, e);
      } else {
        break;
      }
      ++next;
    }
  };
  next_match();
  const int range_start = best_start, range_end = best_start + ntoken - 1;
  out.clear();
  if (best_start > 0) out += a.ellipsis;
  while (istart >= 0 && istart < best_start) next_match();
  int off = 0, pos = 0, base = 0;
  if (marks && range_start > 0) {
    auto m = std::upper_bound(marks->begin(), marks->end(), range_start,
                              [](int p, const Mark& x) { return p < x.pos; });
    if (m != marks->begin()) {
      --m;
      pos = m->pos;
      base = m->byte;
    }
  }
  rc = walk(doc + base, ndoc - base, [&](int start, int end, const char*, int, bool) {
    start += base;
    end += base;
    const int p = pos++;
    if (p < range_start) return true;
    if (p > range_end) return false;
    if (range_start && p == range_start) off = start;
    if (p == istart) {
      Append(out, doc + off, start - off);
      out += a.open;
      off = start;
    }
    if (p == iend) {
      if (istart < range_start) out += a.open;
      Append(out, doc + off, end - off);
      out += a.close;
      off = end;
      next_match();
    }
    if (p == range_end) {
      Append(out, doc + off, end - off);
      off = end;
      if (p >= istart && p < iend) out += a.close;
      return false;
    }
    return true;
  });
  if (rc == SQLITE_DONE) rc = SQLITE_OK;
  if (rc != SQLITE_OK) return rc;
  if (range_end >= docsize - 1) {
    Append(out, doc + off, ndoc - off);
  } else {
    out += a.ellipsis;
  }
  return SQLITE_OK;
}

void SnippetFunction(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int nval,
                     sqlite3_value** args) {
  if (nval != 5) {
    sqlite3_result_error(ctx, "wrong number of arguments to function linear_snippet()", -1);
    return;
  }
  const int col = sqlite3_value_int(args[0]);
  SnippetArgs a;
  a.open = ValueText(args[1]);
  a.close = ValueText(args[2]);
  a.ellipsis = ValueText(args[3]);
  a.ntoken = sqlite3_value_int(args[4]);
  if (col < 0 || col >= api->xColumnCount(fts) || a.ntoken <= 0) {
    sqlite3_result_error(ctx, "linear_snippet() takes one column and a positive token count", -1);
    return;
  }

  int rc = SQLITE_OK;
  int ninst = 0;
  if ((rc = api->xInstCount(fts, &ninst)) != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  const int phrases = api->xPhraseCount(fts);
  std::vector<Inst> inst;
  inst.reserve(static_cast<size_t>(ninst));
  for (int i = 0; i < ninst; ++i) {
    int ip = 0, ic = 0, io = 0;
    if ((rc = api->xInst(fts, i, &ip, &ic, &io)) != SQLITE_OK) {
      sqlite3_result_error_code(ctx, rc);
      return;
    }
    if (ic == col) inst.push_back({ip, io, api->xPhraseSize(fts, ip)});
  }
  const char* doc = nullptr;
  int ndoc = 0;
  if ((rc = api->xColumnText(fts, col, &doc, &ndoc)) != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  int docsize = 0;
  if ((rc = api->xColumnSize(fts, col, &docsize)) != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  if (!doc) {
    sqlite3_result_null(ctx);
    return;
  }
  auto walk = [&](const char* text, int n, auto&& fn) {
    return WalkTokens([&](const char* t, int nt, void* c, TokenCallback cb) { return api->xTokenize(fts, t, nt, c, cb); },
                      text, n, fn);
  };
  std::string out;
  rc = RenderSnippet(inst, phrases, a, doc, ndoc, docsize, walk, nullptr, out);
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  sqlite3_result_text(ctx, out.data(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
}

// Splits an expression of the index's query builder into its phrases:
// quoted strings joined by " + " form one phrase, a "*" after the last one
// makes its last token a prefix, and phrases are separated by spaces
// (implicit AND). Anything else is not understood.
struct RawPhrase {
  std::vector<std::string> strings;
  bool prefix = false;
};
bool SplitExpression(std::string_view m, std::vector<RawPhrase>& out) {
  size_t i = 0;
  auto skip_spaces = [&] {
    while (i < m.size() && m[i] == ' ') ++i;
  };
  skip_spaces();
  while (i < m.size()) {
    RawPhrase ph;
    for (;;) {
      if (i >= m.size() || m[i] != '"') return false;
      ++i;
      std::string str;
      for (;;) {
        if (i >= m.size()) return false;
        if (m[i] == '"') {
          if (i + 1 < m.size() && m[i + 1] == '"') {
            str.push_back('"');
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        str.push_back(m[i++]);
      }
      ph.strings.push_back(std::move(str));
      if (i < m.size() && m[i] == '*') {
        ph.prefix = true;
        ++i;
        break;
      }
      size_t save = i;
      skip_spaces();
      if (i < m.size() && m[i] == '+') {
        ++i;
        skip_spaces();
        continue;
      }
      i = save;
      break;
    }
    if (i < m.size() && m[i] != ' ') return false;
    out.push_back(std::move(ph));
    skip_spaces();
  }
  return !out.empty();
}

}  // namespace

struct DirectSnippets::Impl {
  fts5_tokenizer api{};
  Fts5Tokenizer* tok = nullptr;
  struct Phrase {
    std::vector<std::string> tokens;  // folded, as the index holds them
    bool prefix = false;
  };
  std::vector<Phrase> phrases;
  size_t longest = 0;
  ~Impl() {
    if (tok) api.xDelete(tok);
  }
  template <class Fn>
  int Walk(const char* text, int n, Fn&& fn) {
    return WalkTokens(
        [&](const char* t, int nt, void* c, TokenCallback cb) {
          return api.xTokenize(tok, c, FTS5_TOKENIZE_DOCUMENT, t, nt, cb);
        },
        text, n, fn);
  }
  // A token as met in the text: plain ASCII is kept where it stands and
  // compared folded; other tokens are the tokenizer's folded copy.
  struct Seen {
    std::string_view text;
    bool raw = false;
    std::string copy;
  };
  // Whether the token matches token k of the phrase.
  static bool TokenMatches(const Phrase& ph, size_t k, const Seen& t) {
    const std::string& want = ph.tokens[k];
    const bool prefix = ph.prefix && k + 1 == ph.tokens.size();
    if (prefix ? t.text.size() < want.size() : t.text.size() != want.size()) return false;
    if (!t.raw) return t.text.compare(0, want.size(), want) == 0;
    for (size_t i = 0; i < want.size(); ++i) {
      if (core::ASCIILowerByte(t.text[i]) != want[i]) return false;
    }
    return true;
  }
  // First bytes of the phrases' last tokens: a token starting otherwise
  // ends no phrase.
  bool last_first[256] = {};
};

DirectSnippets::DirectSnippets() = default;
DirectSnippets::~DirectSnippets() = default;

std::unique_ptr<DirectSnippets> DirectSnippets::Prepare(sqlite3* db, std::string_view match) {
  std::vector<RawPhrase> raw;
  if (!SplitExpression(match, raw)) return nullptr;
  fts5_api* fapi = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    return nullptr;
  }
  sqlite3_bind_pointer(st, 1, &fapi, "fts5_api_ptr", nullptr);
  sqlite3_step(st);
  if (sqlite3_finalize(st) != SQLITE_OK || !fapi) return nullptr;
  std::unique_ptr<DirectSnippets> d(new DirectSnippets());
  d->impl_ = std::make_unique<Impl>();
  Impl& im = *d->impl_;
  void* user = nullptr;
  if (fapi->xFindTokenizer(fapi, "unicode61", &user, &im.api) != SQLITE_OK) return nullptr;
  if (im.api.xCreate(user, nullptr, 0, &im.tok) != SQLITE_OK) {
    im.tok = nullptr;
    return nullptr;
  }
  for (const RawPhrase& r : raw) {
    Impl::Phrase ph;
    ph.prefix = r.prefix;
    for (size_t k = 0; k < r.strings.size(); ++k) {
      const std::string& s = r.strings[k];
      int flags = FTS5_TOKENIZE_QUERY | (r.prefix && k + 1 == r.strings.size() ? FTS5_TOKENIZE_PREFIX : 0);
      int rc = im.api.xTokenize(im.tok, &ph.tokens, flags, s.data(), static_cast<int>(s.size()),
                                [](void* p, int tflags, const char* t, int nt, int, int) -> int {
                                  if (tflags & FTS5_TOKEN_COLOCATED) return SQLITE_OK;
                                  static_cast<std::vector<std::string>*>(p)->emplace_back(t, static_cast<size_t>(nt));
                                  return SQLITE_OK;
                                });
      if (rc != SQLITE_OK) return nullptr;
    }
    // A phrase of no tokens has its own rules in the full-text engine.
    if (ph.tokens.empty()) return nullptr;
    im.longest = std::max(im.longest, ph.tokens.size());
    im.last_first[static_cast<unsigned char>(ph.tokens.back().empty() ? 0 : ph.tokens.back()[0])] = true;
    im.phrases.push_back(std::move(ph));
  }
  return d;
}

core::Result<std::optional<std::string>> DirectSnippets::Snippet(std::string_view name, std::string_view body,
                                                                  const SnippetArgs& a) {
  Impl& im = *impl_;
  const size_t np = im.phrases.size();
  if (body.size() > static_cast<size_t>(INT32_MAX) || name.size() > static_cast<size_t>(INT32_MAX)) {
    return core::Error::New("text too large for a snippet");
  }
  // The last tokens seen, in a ring as long as the longest phrase.
  std::vector<Impl::Seen> ring(im.longest);
  std::vector<char> present(np, 0);
  std::vector<Inst> inst;
  std::vector<int> first;
  std::vector<Mark> marks;
  constexpr int kMarkEvery = 64;
  int next_mark = 0;
  int pos = 0;
  size_t ring_at = 0;
  auto scan = [&](std::string_view text, bool is_body) -> int {
    pos = 0;
    ring_at = 0;
    // Inlined into the walk: it runs for every token of every body.
    auto on_token = [&](int start, int, const char* t, int nt, bool fold) __attribute__((always_inline)) {
      // The slot of this position: pos modulo the ring's length, without a
      // division for every token.
      Impl::Seen& slot = ring[ring_at];
      if (++ring_at == im.longest) ring_at = 0;
      if (fold) {
        slot.text = std::string_view(t, static_cast<size_t>(nt));
        slot.raw = true;
      } else {
        slot.copy.assign(t, static_cast<size_t>(nt));
        slot.text = slot.copy;
        slot.raw = false;
      }
      if (is_body) {
        if (StartsSentence(text.data(), start, pos)) first.push_back(pos);
        if (fold && pos >= next_mark) {
          marks.push_back({pos, start});
          next_mark = pos + kMarkEvery;
        }
      }
      const char lead = nt > 0 ? (fold ? core::ASCIILowerByte(t[0]) : t[0]) : 0;
      if (im.last_first[static_cast<unsigned char>(lead)]) {
        for (size_t p = 0; p < np; ++p) {
          const Impl::Phrase& ph = im.phrases[p];
          const int n = static_cast<int>(ph.tokens.size());
          if (pos + 1 < n) continue;
          bool ok = true;
          for (int k = n - 1; k >= 0 && ok; --k) {
            const Impl::Seen& got = ring[static_cast<size_t>(pos - n + 1 + k) % im.longest];
            ok = Impl::TokenMatches(ph, static_cast<size_t>(k), got);
          }
          if (!ok) continue;
          present[p] = 1;
          if (is_body) inst.push_back({static_cast<int>(p), pos - n + 1, n});
        }
      }
      ++pos;
      return true;
    };
    return im.Walk(text.data(), static_cast<int>(text.size()), on_token);
  };
  int rc = scan(name, false);
  if (rc == SQLITE_OK) rc = scan(body, true);
  if (rc != SQLITE_OK) return core::Error::Format("tokenizing a snippet: {}", sqlite3_errstr(rc));
  for (char p : present) {
    if (!p) return std::optional<std::string>();
  }
  const int docsize = pos;
  // Matches in position order, the earlier phrase first where two start
  // together, as the full-text engine lists them.
  std::stable_sort(inst.begin(), inst.end(),
                   [](const Inst& x, const Inst& y) { return x.off != y.off ? x.off < y.off : x.phrase < y.phrase; });
  if (!inst.empty()) {
    // Only the sentence starts up to the last match take part.
    const int last = inst.back().off;
    while (!first.empty() && first.back() > last) first.pop_back();
  }
  std::string out;
  auto walk = [&](const char* text, int n, auto&& fn) { return im.Walk(text, n, fn); };
  rc = RenderSnippet(inst, static_cast<int>(np), a, body.data(), static_cast<int>(body.size()), docsize, walk,
                     &first, out, &marks);
  if (rc != SQLITE_OK) return core::Error::Format("tokenizing a snippet: {}", sqlite3_errstr(rc));
  return std::optional<std::string>(std::move(out));
}

core::Error RegisterSnippetFunction(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_bind_pointer(st, 1, &api, "fts5_api_ptr", nullptr);
    sqlite3_step(st);
    rc = sqlite3_finalize(st);
  } else {
    sqlite3_finalize(st);
  }
  if (rc != SQLITE_OK || !api) return core::Error::Format("full-text search is not available: {}", sqlite3_errstr(rc));
  rc = api->xCreateFunction(api, kSnippetFunction, nullptr, &SnippetFunction, nullptr);
  if (rc != SQLITE_OK) return core::Error::Format("registering {}: {}", kSnippetFunction, sqlite3_errstr(rc));
  return {};
}

}  // namespace vellumark::sessionindex
