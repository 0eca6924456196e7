#include "pkg/sessionindex/ftsparts.h"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <optional>

#include <fmt/core.h>

#include "pkg/sessionindex/db.h"

namespace vellumark::sessionindex::detail {

namespace {

using core::Error;

// The release whose FTS5 records the combining step was written against.
constexpr int kLayoutVersionMin = 3040000;
constexpr int kLayoutVersionMax = 3040999;
std::atomic<int> g_version_for_test{0};

// The index's own columns, without stored text: the segments and per-row
// sizes come out as those of the index's table.
constexpr const char* kPartTable =
    "CREATE VIRTUAL TABLE part USING fts5(session_id UNINDEXED, agent UNINDEXED, name, body, content='')";
const std::vector<std::string>& PartPragmas() {
  // Each part only appends; a small page cache holds its tree's inner pages.
  static const std::vector<std::string> pragmas = {
      "PRAGMA page_size=65536",  "PRAGMA journal_mode=OFF",  "PRAGMA synchronous=OFF",
      "PRAGMA cache_size=-2048", "PRAGMA temp_store=MEMORY",
  };
  return pragmas;
}

constexpr int kMaxParts = 8;
// Segments on a part's first level that FTS5 merges however merging is
// set: at most this many are read at once when the part is merged whole.
constexpr int64_t kPartCrisisMerge = 64;
// About a quarter of a second of one writer's tokenizing.
constexpr uint64_t kPartsFromBytes = 32u << 20;
std::atomic<int64_t> g_from_bytes_for_test{-1};
// Texts queued for all parts together: a reader that outruns them waits.
constexpr uint64_t kQueueBudget = 8u << 20;
// A text this large is not copied: the caller waits until it is indexed
// (a large session's text must not be held twice).
constexpr uint64_t kWaitAbove = kFtsLargeTextBytes;

// FTS5's record keys: the totals and the structure, and segment pages keyed
// by segment id in the bits above the page number, height and index flag.
constexpr int64_t kAveragesId = 1;
constexpr int64_t kStructureId = 10;
constexpr int kSegidShift = 37;
// Leaf pages of a part copied per transaction when the copy is written out
// (and synced) as it goes (a few MB at the build's page size): all of a
// part in one transaction reached the file only at its commit, and the
// sync before the index was put in place then waited for the last part's
// whole copy (16-23 ms of a first sync of 1 GiB against 6-10 ms).
constexpr int64_t kCopyPagesAtOnce = 256;
// FTS5 refuses more segments than this in one table.
constexpr int64_t kMaxSegments = 2000;

// SQLite's variable-length integers (big-endian groups of seven bits, the
// ninth byte whole).
bool GetVarint(std::string_view in, size_t& pos, uint64_t& v) {
  v = 0;
  for (int i = 0; i < 9; ++i) {
    if (pos >= in.size()) return false;
    const auto b = static_cast<unsigned char>(in[pos++]);
    if (i == 8) {
      v = (v << 8) | b;
      return true;
    }
    v = (v << 7) | (b & 0x7f);
    if (!(b & 0x80)) return true;
  }
  return true;
}

void PutVarint(std::string& out, uint64_t v) {
  if (v > 0x00ffffffffffffffULL) {
    unsigned char buf[9];
    buf[8] = static_cast<unsigned char>(v);
    v >>= 8;
    for (int i = 7; i >= 0; --i) {
      buf[i] = static_cast<unsigned char>((v & 0x7f) | 0x80);
      v >>= 7;
    }
    out.append(reinterpret_cast<const char*>(buf), 9);
    return;
  }
  unsigned char buf[9];
  int n = 0;
  do {
    buf[n++] = static_cast<unsigned char>((v & 0x7f) | 0x80);
    v >>= 7;
  } while (v);
  buf[0] &= 0x7f;
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<char>(buf[i]));
}

struct Segment {
  uint64_t segid = 0, first = 0, last = 0;
};
struct Structure {
  std::string cookie;  // four bytes, kept as they are
  uint64_t writes = 0;
  std::vector<std::vector<Segment>> levels;
  size_t Segments() const {
    size_t n = 0;
    for (const auto& l : levels) n += l.size();
    return n;
  }
};

// A structure record: the configuration cookie, the level and segment
// counts, the write counter, then per level its merge state and segments.
bool ParseStructure(std::string_view rec, Structure& s) {
  if (rec.size() < 4) return false;
  s.cookie.assign(rec.substr(0, 4));
  size_t pos = 4;
  uint64_t nlevel = 0, nseg = 0;
  if (!GetVarint(rec, pos, nlevel) || !GetVarint(rec, pos, nseg) || !GetVarint(rec, pos, s.writes)) return false;
  if (nlevel > 64 || nseg > static_cast<uint64_t>(kMaxSegments)) return false;
  s.levels.assign(nlevel, {});
  uint64_t seen = 0;
  for (auto& level : s.levels) {
    uint64_t merge = 0, count = 0;
    if (!GetVarint(rec, pos, merge) || !GetVarint(rec, pos, count) || count > nseg - seen || merge > count) {
      return false;
    }
    seen += count;
    level.resize(count);
    for (auto& seg : level) {
      if (!GetVarint(rec, pos, seg.segid) || !GetVarint(rec, pos, seg.first) || !GetVarint(rec, pos, seg.last)) {
        return false;
      }
      if (seg.segid == 0 || seg.segid >= (1u << 16)) return false;
    }
  }
  return seen == nseg && pos == rec.size();
}

std::string WriteStructure(const Structure& s) {
  std::string out = s.cookie;
  PutVarint(out, s.levels.size());
  PutVarint(out, s.Segments());
  PutVarint(out, s.writes);
  for (const auto& level : s.levels) {
    // An unfinished merge of a part's level is not carried over: its
    // input and output segments are each whole, and later merges take
    // them as any others.
    PutVarint(out, 0);
    PutVarint(out, level.size());
    for (const auto& seg : level) {
      PutVarint(out, seg.segid);
      PutVarint(out, seg.first);
      PutVarint(out, seg.last);
    }
  }
  return out;
}

// The totals record: the row count, then the token count of each column
// (empty before the first row).
bool AddAverages(std::string_view rec, std::vector<uint64_t>& sums) {
  if (rec.empty()) return true;
  size_t pos = 0;
  std::vector<uint64_t> vals;
  while (pos < rec.size()) {
    uint64_t v = 0;
    if (!GetVarint(rec, pos, v)) return false;
    vals.push_back(v);
  }
  if (vals.empty()) return false;
  if (sums.empty()) sums.assign(vals.size(), 0);
  if (sums.size() != vals.size()) return false;
  for (size_t i = 0; i < vals.size(); ++i) sums[i] += vals[i];
  return true;
}

Error Corrupt(const std::string& what) { return MakeSqliteError(SQLITE_CORRUPT, "full-text parts: " + what); }

// One record of a table's data, or none.
core::Result<std::optional<std::string>> ReadRecord(Conn& c, const std::string& data_table, int64_t id) {
  auto st = Query(c, fmt::format("SELECT block FROM {} WHERE id = ?", data_table), false);
  if (!st.ok()) return st.error();
  st->Bind(id);
  auto r = st->Step();
  if (!r.ok()) return r.error();
  if (!*r) return std::optional<std::string>();
  return std::optional<std::string>(st->Text(0));
}

bool PlainName(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_';
  });
}

}  // namespace

bool FtsPartsSupported() {
  const int forced = g_version_for_test.load();
  const int v = forced ? forced : sqlite3_libversion_number();
  return v >= kLayoutVersionMin && v <= kLayoutVersionMax;
}

void SetFtsPartsVersionForTest(int version) { g_version_for_test.store(version); }

uint64_t FtsPartsFromBytes() {
  const int64_t forced = g_from_bytes_for_test.load();
  return forced >= 0 ? static_cast<uint64_t>(forced) : kPartsFromBytes;
}

void SetFtsPartsFromBytesForTest(int64_t bytes) { g_from_bytes_for_test.store(bytes); }

std::vector<std::string> FtsPartFiles(const std::string& side) {
  std::vector<std::string> out;
  for (int k = 0; k < kMaxParts; ++k) out.push_back(fmt::format("{}-part{}", side, k));
  return out;
}

std::vector<FtsParts::Setting> FtsParts::BuildSettings(int64_t page_size) {
  return {{"pgsz", page_size}, {"automerge", 0}, {"crisismerge", kPartCrisisMerge}};
}

core::Result<std::unique_ptr<FtsParts>> FtsParts::Start(const std::string& side, int count,
                                                        std::vector<Setting> settings) {
  if (!FtsPartsSupported()) return Error::New("full-text parts: not for this SQLite release");
  count = std::clamp(count, 1, kMaxParts);
  std::unique_ptr<FtsParts> fp(new FtsParts());
  const auto files = FtsPartFiles(side);
  for (int k = 0; k < count; ++k) {
    auto p = std::make_unique<Part>();
    p->file = files[k];
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) unlink((p->file + suffix).c_str());
    auto c = Conn::Open(p->file, PartPragmas());
    if (!c.ok()) return c.error().Wrap("full-text part");
    p->conn = std::move(*c);
    if (Error e = p->conn->Exec(kPartTable)) return e.Wrap("full-text part");
    for (const auto& s : settings) {
      auto st = Query(*p->conn, "INSERT INTO part(part, rank) VALUES(?, ?)", false);
      if (!st.ok()) return st.error().Wrap("full-text part");
      st->Bind(s.key).Bind(s.value);
      if (Error e = st->Run()) return e.Wrap("full-text part");
    }
    // One transaction for the whole part: FTS5 still writes a segment each
    // time its in-memory terms fill up, and nothing is committed halfway.
    if (Error e = p->conn->Exec("BEGIN")) return e.Wrap("full-text part");
    fp->parts_.push_back(std::move(p));
  }
  for (auto& p : fp->parts_) {
    Part* part = p.get();
    p->thread = std::thread([fp = fp.get(), part] { fp->Run(*part); });
  }
  return fp;
}

FtsParts::~FtsParts() {
  Stop();
  for (auto& p : parts_) {
    p->conn.reset();
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) unlink((p->file + suffix).c_str());
  }
}

void FtsParts::Stop() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    closing_ = true;
    for (auto& p : parts_) p->work_cv.notify_all();
  }
  for (auto& p : parts_) {
    if (p->thread.joinable()) p->thread.join();
  }
}

void FtsParts::Run(Part& p) {
  static const std::string kInsert = "INSERT INTO part(rowid, name, body) VALUES(?, ?, ?)";
  static const std::string kRemove = "INSERT INTO part(part, rowid, name, body) VALUES('delete', ?, ?, ?)";
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    p.work_cv.wait(lk, [&] { return closing_ || !p.queue.empty(); });
    if (p.queue.empty()) break;
    Row row = std::move(p.queue.front());
    p.queue.pop_front();
    const bool failed = static_cast<bool>(p.err);
    lk.unlock();
    Error e;
    if (!failed) {
      auto st = Query(*p.conn, row.remove ? kRemove : kInsert);
      if (st.ok()) {
        st->Bind(row.rowid).Bind(row.name());
        if (!row.borrowed) {
          st->Bind(row.body_copy);
        } else if (row.body_string) {
          st->Bind(*row.body_string);
        } else {
          st->Bind(row.body_view);
        }
        e = st->Run();
      } else {
        e = st.error();
      }
    }
    const uint64_t bytes = row.name().size() + row.body().size();
    const bool copied = !row.borrowed && !row.handed;
    const bool was_handed = row.handed;
    row = Row{};
    lk.lock();
    if (was_handed) --handed_pending_;
    if (e && !p.err) p.err = e.Wrap("full-text part");
    if (copied) queued_bytes_ -= bytes;
    p.pending -= bytes;
    ++p.done;
    if (room_waiters_ > 0) room_cv_.notify_all();
  }
  const bool failed = static_cast<bool>(p.err);
  lk.unlock();
  // Each part's segments merged into one, on its own thread: the combined
  // table then holds as many segments as there are parts, where the parts'
  // many small ones would make every search look into each of them (and
  // the next write merge them all at once).
  Error e = failed ? Error() : p.conn->Exec("INSERT INTO part(part) VALUES('optimize')");
  if (!e && !failed) e = p.conn->Exec("COMMIT");
  lk.lock();
  if (e && !p.err) p.err = e.Wrap("full-text part");
  p.ended = true;
  if (room_waiters_ > 0) room_cv_.notify_all();
}

Error FtsParts::Add(int64_t rowid, std::string_view name, std::string_view body) {
  return Queue(rowid, name, body, false, nullptr);
}

Error FtsParts::AddOwned(int64_t rowid, std::string_view name, std::string&& body) {
  return Queue(rowid, name, body, false, &body);
}

Error FtsParts::HandOver(int64_t rowid, std::string_view name, std::string&& body) {
  return Queue(rowid, name, body, false, &body, true);
}

Error FtsParts::Remove(int64_t rowid, std::string_view name, std::string_view body) {
  return Queue(rowid, name, body, true, nullptr);
}

Error FtsParts::Queue(int64_t rowid, std::string_view name, std::string_view body, bool remove, std::string* take,
                      bool hand_over) {
  if (rowid <= 0) return Error::New("full-text parts: bad rowid");
  const uint64_t bytes = name.size() + body.size();
  const bool handed = bytes > kWaitAbove && hand_over && take;
  const bool wait = bytes > kWaitAbove && !handed;
  Row row;
  row.rowid = rowid;
  row.remove = remove;
  row.borrowed = wait;
  row.handed = handed;
  if (wait) {
    row.name_view = name;
    row.body_view = body;
    row.body_string = take;
  } else {
    row.name_copy.assign(name);
    if (take) {
      row.body_copy = std::move(*take);
    } else {
      row.body_copy.assign(body);
    }
  }
  std::unique_lock<std::mutex> lk(mu_);
  // The threads may have merged their segments and ended already.
  if (closing_) return Error::New("full-text parts: a row after the last");
  auto wait_room = [&](auto ready) {
    if (ready()) return;
    ++room_waiters_;
    room_cv_.wait(lk, ready);
    --room_waiters_;
  };
  if (!wait && !handed) wait_room([&] { return queued_bytes_ == 0 || queued_bytes_ + bytes <= kQueueBudget; });
  for (auto& p : parts_) {
    if (p->err) return p->err;
  }
  size_t& owner = owner_[rowid];
  if (remove && owner == 0) return Error::New("full-text parts: removing a row never added");
  if (owner == 0) {
    // The part with the least text still to index, so that none waits
    // while another has a backlog; then the least indexed so far.
    for (size_t k = 0; k < parts_.size(); ++k) {
      const Part& c = *parts_[k];
      const Part* best = owner ? parts_[owner - 1].get() : nullptr;
      if (!best || c.pending < best->pending || (c.pending == best->pending && c.assigned < best->assigned)) {
        owner = k + 1;
      }
    }
  }
  Part& part = *parts_[owner - 1];
  part.assigned += bytes;
  part.pending += bytes;
  if (!wait && !handed) queued_bytes_ += bytes;
  if (handed) ++handed_pending_;
  part.queue.push_back(std::move(row));
  const uint64_t seq = ++part.queued;
  part.work_cv.notify_one();
  if (wait) {
    wait_room([&] { return part.done >= seq; });
    if (part.err) return part.err;
  }
  return {};
}

bool FtsParts::Owns(int64_t rowid) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = owner_.find(rowid);
  return it != owner_.end() && it->second != 0;
}

Error FtsParts::WaitUntil(std::unique_lock<std::mutex>& lk, const std::function<bool()>& ready) {
  if (!ready()) {
    ++room_waiters_;
    room_cv_.wait(lk, ready);
    --room_waiters_;
  }
  for (const auto& p : parts_) {
    if (p->err) return p->err;
  }
  return {};
}

Error FtsParts::WaitHandedBelow(size_t n) {
  std::unique_lock<std::mutex> lk(mu_);
  return WaitUntil(lk, [&] {
    for (const auto& p : parts_) {
      if (p->err) return true;
    }
    return handed_pending_ < n;
  });
}

Error FtsParts::WaitIndexed() {
  std::unique_lock<std::mutex> lk(mu_);
  return WaitUntil(lk, [&] {
    for (const auto& p : parts_) {
      if (p->done < p->queued && !p->err) return false;
    }
    return true;
  });
}

void FtsParts::Seal() {
  std::lock_guard<std::mutex> lk(mu_);
  closing_ = true;
  for (auto& p : parts_) p->work_cv.notify_all();
}

Error FtsParts::Finish(Part& p) {
  if (p.thread.joinable()) p.thread.join();
  std::lock_guard<std::mutex> lk(mu_);
  if (p.err) return p.err;
  if (p.conn) {
    if (Error e = p.conn->Close()) return e.Wrap("full-text part");
    p.conn.reset();
  }
  return {};
}

Error FtsParts::CombineInto(Conn& target, const std::string& table, const std::function<void()>& copied) {
  if (!PlainName(table)) return Error::New("full-text parts: bad table name");
  // Every part merges its segments once it has indexed its last row; each
  // is copied as soon as it is done, while the others still merge.
  Seal();
  const std::string data = table + "_data";
  // The writer's own segments: from before the parts started, and its
  // deletions of those rows since.
  Structure own;
  {
    auto rec = ReadRecord(target, data, kStructureId);
    if (!rec.ok()) return rec.error();
    if (!*rec || !ParseStructure(**rec, own)) return Corrupt("unreadable structure of " + table);
  }
  Structure combined;
  combined.cookie = own.cookie;
  combined.writes = own.writes;
  uint64_t own_max_segid = 0;
  for (const auto& level : own.levels) {
    for (const auto& seg : level) own_max_segid = std::max(own_max_segid, seg.segid);
  }
  std::vector<uint64_t> sums;
  {
    auto rec = ReadRecord(target, data, kAveragesId);
    if (!rec.ok()) return rec.error();
    if (*rec && !AddAverages(**rec, sums)) return Corrupt("unreadable totals of " + table);
  }

  // Each part's segments get the next free ids, in their own order, so
  // that pages and terms are appended in key order.
  uint64_t next_segid = own_max_segid + 1;
  auto copy = [&](const std::string& s) -> Error {
    Structure part;
    auto rec = ReadRecord(target, s + ".part_data", kStructureId);
    if (!rec.ok()) return rec.error();
    if (!*rec || !ParseStructure(**rec, part)) return Corrupt("unreadable structure of a part");
    auto avg = ReadRecord(target, s + ".part_data", kAveragesId);
    if (!avg.ok()) return avg.error();
    if (*avg && !AddAverages(**avg, sums)) return Corrupt("unreadable totals of a part");
    std::map<uint64_t, uint64_t> ids;
    for (const auto& level : part.levels) {
      for (const auto& seg : level) ids[seg.segid] = 0;
    }
    for (auto& [old_id, new_id] : ids) new_id = next_segid++;
    if (next_segid - 1 - own_max_segid + own.Segments() > static_cast<uint64_t>(kMaxSegments) ||
        next_segid >= (1u << 16)) {
      return Error::New("full-text parts: too many segments");
    }
    if (combined.levels.size() < part.levels.size()) combined.levels.resize(part.levels.size());
    for (size_t l = 0; l < part.levels.size(); ++l) {
      for (Segment seg : part.levels[l]) {
        seg.segid = ids[seg.segid];
        combined.levels[l].push_back(seg);
      }
    }
    combined.writes += part.writes;
    std::map<uint64_t, uint64_t> last_page;
    for (const auto& level : part.levels) {
      for (const auto& seg : level) last_page[seg.segid] = seg.last;
    }
    const std::string copy_pages = fmt::format(
        "INSERT INTO main.{}(id, block) SELECT id + ?, block FROM {}.part_data WHERE id >= ? AND id < ?", data, s);
    for (const auto& [old_id, new_id] : ids) {
      const int64_t lo = static_cast<int64_t>(old_id) << kSegidShift;
      const int64_t hi = static_cast<int64_t>(old_id + 1) << kSegidShift;
      const int64_t shift = (static_cast<int64_t>(new_id) - static_cast<int64_t>(old_id)) << kSegidShift;
      // The segment's leaves by page number, a run of them per transaction
      // when their writing out is started between (see kCopyPagesAtOnce),
      // then the rest of its ids (its doclist index): together all of them.
      std::vector<int64_t> cuts = {lo};
      if (copied) {
        const auto pages = static_cast<int64_t>(last_page[old_id]);
        for (int64_t p = kCopyPagesAtOnce; p <= pages; p += kCopyPagesAtOnce) cuts.push_back(lo + p);
      }
      cuts.push_back(hi);
      for (size_t c = 0; c + 1 < cuts.size(); ++c) {
        if (c > 0) {
          if (Error e = target.Exec("COMMIT")) return e;
          copied();
          if (Error e = target.Exec("BEGIN")) return e;
        }
        auto pages = Query(target, copy_pages, false);
        if (!pages.ok()) return pages.error();
        pages->Bind(shift).Bind(cuts[c]).Bind(cuts[c + 1]);
        if (Error e = pages->Run()) return e.Wrap("copy full-text pages");
      }
      auto terms = Query(target,
                         fmt::format("INSERT INTO main.{}_idx(segid, term, pgno) SELECT ?, term, pgno "
                                     "FROM {}.part_idx WHERE segid = ?",
                                     table, s),
                         false);
      if (!terms.ok()) return terms.error();
      terms->Bind(static_cast<int64_t>(new_id)).Bind(static_cast<int64_t>(old_id));
      if (Error e = terms->Run()) return e.Wrap("copy full-text terms");
    }
    auto sizes = Query(
        target, fmt::format("INSERT INTO main.{}_docsize(id, sz) SELECT id, sz FROM {}.part_docsize", table, s),
        false);
    if (!sizes.ok()) return sizes.error();
    if (Error e = sizes->Run()) return e.Wrap("copy full-text row sizes");
    return {};
  };
  // A failed step is rolled back rather than left open.
  auto in_transaction = [&](const std::function<Error()>& body) -> Error {
    if (Error e = target.Exec("BEGIN")) return e;
    Error e = body();
    if (!e) return target.Exec("COMMIT");
    target.Exec("ROLLBACK");
    return e;
  };
  // The parts are copied in the order they end: those that merged first
  // are copied while the others still merge (their segments hold disjoint
  // rows, so the order changes no result).
  std::vector<bool> done(parts_.size());
  for (size_t n = 0; n < parts_.size(); ++n) {
    size_t k = parts_.size();
    {
      std::unique_lock<std::mutex> lk(mu_);
      // The first part that ended and is not copied yet.
      Error e = WaitUntil(lk, [&] {
        k = 0;
        while (k < parts_.size() && (done[k] || !parts_[k]->ended)) ++k;
        return k < parts_.size();
      });
      if (e) return e;
    }
    done[k] = true;
    if (Error e = Finish(*parts_[k])) return e;
    // Attached outside a transaction, as SQLite requires.
    const std::string schema = fmt::format("fts_part{}", k);
    {
      auto st = Query(target, fmt::format("ATTACH ? AS {}", schema), false);
      if (!st.ok()) return st.error();
      st->Bind(parts_[k]->file);
      if (Error e = st->Run()) return e.Wrap("attach full-text part");
    }
    Error e = in_transaction([&] { return copy(schema); });
    target.Exec(fmt::format("DETACH {}", schema).c_str());
    if (e) return e;
    if (copied) copied();
  }

  while (!combined.levels.empty() && combined.levels.back().empty()) combined.levels.pop_back();
  // FTS5 takes a segment on a deeper level as older: the writer's go
  // below every part's, so that a deletion it wrote never hides a row a
  // part holds under the same (reused) rowid.
  if (own.Segments() != 0) {
    while (!own.levels.empty() && own.levels.back().empty()) own.levels.pop_back();
    for (auto& level : own.levels) combined.levels.push_back(std::move(level));
  }
  if (combined.levels.size() > 64) return Error::New("full-text parts: too many levels");
  if (sums.empty()) return {};  // no row at all: the empty index stays
  return in_transaction([&]() -> Error {
    std::string avg;
    for (uint64_t v : sums) PutVarint(avg, v);
    for (const auto& [id, rec] : {std::pair<int64_t, std::string>{kStructureId, WriteStructure(combined)},
                                  std::pair<int64_t, std::string>{kAveragesId, avg}}) {
      auto st = Query(target, fmt::format("INSERT OR REPLACE INTO main.{}(id, block) VALUES(?, ?)", data), false);
      if (!st.ok()) return st.error();
      st->Bind(id);
      if (Error e = st->BindBlob(rec).Run()) return e.Wrap("write full-text records");
    }
    return {};
  });
}

}  // namespace vellumark::sessionindex::detail
