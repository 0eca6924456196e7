#include "pkg/sessionindex/snippet.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark::sessionindex {

namespace {

// One phrase match in the snippet's column.
struct Inst {
  int phrase;
  int off;  // token position
  int size;  // tokens of the phrase
};

bool IsAsciiTokenChar(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Walks the tokens of a text as the table's tokenizer (unicode61) splits
// it. ASCII runs are split here; a run holding other bytes is handed to the
// tokenizer itself (no token spans an ASCII separator), so boundaries are
// the tokenizer's own. `fn(start, end)` returns false to stop the walk.
template <class Fn>
int ForEachToken(const Fts5ExtensionApi* api, Fts5Context* fts, const char* text, int n, Fn&& fn) {
  struct Ctx {
    Fn* fn;
    int base;
    bool stopped;
  };
  int run = -1;
  bool plain = true;
  auto flush = [&](int end) -> int {
    if (run < 0) return SQLITE_OK;
    int start = run;
    run = -1;
    if (plain) return fn(start, end) ? SQLITE_OK : SQLITE_DONE;
    Ctx c{&fn, start, false};
    int rc = api->xTokenize(fts, text + start, end - start, &c,
                            [](void* p, int flags, const char*, int, int s, int e) -> int {
                              auto* c = static_cast<Ctx*>(p);
                              if (flags & FTS5_TOKEN_COLOCATED) return SQLITE_OK;
                              if (!(*c->fn)(c->base + s, c->base + e)) {
                                c->stopped = true;
                                return SQLITE_DONE;
                              }
                              return SQLITE_OK;
                            });
    if (c.stopped) return SQLITE_DONE;
    return rc;
  };
  for (int i = 0; i < n; ++i) {
    unsigned char ch = static_cast<unsigned char>(text[i]);
    if (ch >= 0x80 || IsAsciiTokenChar(ch)) {
      if (run < 0) {
        run = i;
        plain = true;
      }
      if (ch >= 0x80) plain = false;
      continue;
    }
    if (int rc = flush(i); rc != SQLITE_OK) return rc;
  }
  return flush(n);
}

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

void SnippetFunction(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int nval,
                     sqlite3_value** args) {
  if (nval != 5) {
    sqlite3_result_error(ctx, "wrong number of arguments to function linear_snippet()", -1);
    return;
  }
  const int col = sqlite3_value_int(args[0]);
  const std::string open = ValueText(args[1]);
  const std::string close = ValueText(args[2]);
  const std::string ellipsis = ValueText(args[3]);
  const int ntoken = sqlite3_value_int(args[4]);
  if (col < 0 || col >= api->xColumnCount(fts) || ntoken <= 0) {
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

  // Sentence starts: the first token, and every token after white space
  // that follows a "." or ":". Only those up to the last match are needed.
  std::vector<int> first;
  if (!inst.empty()) {
    const int last = inst.back().off;
    int pos = 0;
    rc = ForEachToken(api, fts, doc, ndoc, [&](int start, int) {
      if (pos == 0) {
        first.push_back(0);
      } else {
        int i = start - 1;
        char c = 0;
        for (; i >= 0; --i) {
          c = doc[i];
          if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
        }
        if (i != start - 1 && (c == '.' || c == ':')) first.push_back(pos);
      }
      ++pos;
      return pos <= last;
    });
    if (rc == SQLITE_DONE) rc = SQLITE_OK;
    if (rc != SQLITE_OK) {
      sqlite3_result_error_code(ctx, rc);
      return;
    }
  }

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
  std::string out;
  if (best_start > 0) out += ellipsis;
  while (istart >= 0 && istart < best_start) next_match();
  int off = 0, pos = 0;
  rc = ForEachToken(api, fts, doc, ndoc, [&](int start, int end) {
    const int p = pos++;
    if (p < range_start) return true;
    if (p > range_end) return false;
    if (range_start && p == range_start) off = start;
    if (p == istart) {
      Append(out, doc + off, start - off);
      out += open;
      off = start;
    }
    if (p == iend) {
      if (istart < range_start) out += open;
      Append(out, doc + off, end - off);
      out += close;
      off = end;
      next_match();
    }
    if (p == range_end) {
      Append(out, doc + off, end - off);
      off = end;
      if (p >= istart && p < iend) out += close;
      return false;
    }
    return true;
  });
  if (rc == SQLITE_DONE) rc = SQLITE_OK;
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  if (range_end >= docsize - 1) {
    Append(out, doc + off, ndoc - off);
  } else {
    out += ellipsis;
  }
  sqlite3_result_text(ctx, out.data(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
}

}  // namespace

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
