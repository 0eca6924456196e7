#include "pkg/providers/claudecode/parser.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>

#include "pkg/core/threads.h"
#include "pkg/log/log.h"
#include "pkg/providers/claudecode/store.h"
#include "pkg/spi/provider.h"

namespace vellumark::providers::claudecode {

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kNone = UINT32_MAX;

std::chrono::nanoseconds Since(Clock::time_point t) { return Clock::now() - t; }

bool KeyLess(const ThreadKey& a, const ThreadKey& b) {
  if (int c = a.ts.compare(b.ts); c != 0) return c < 0;
  if (a.file_rank != b.file_rank) return a.file_rank < b.file_rank;
  return a.line < b.line;
}

// Each uuid's surviving record, in one flat table (open addressing) rather
// than a node per record: a project's folder holds hundreds of thousands of
// records, and this step runs alone before any session is built. The table
// is larger than the caches and every probe lands somewhere else in it:
// callers hash a few keys ahead and have their slots fetched meanwhile
// (Prefetch), instead of waiting out one memory read per key (over half of
// this step's time at 280,000 records). A slot also keeps the upper half
// of its uuid's hash, so that a probe passing another uuid's slot does not
// read that key's text, two more reads away.
template <class Keys>
class UuidTable {
 public:
  explicit UuidTable(const Keys& keys) : keys_(keys) {
    size_t cap = 16;
    while (cap < keys.size() * 2) cap <<= 1;
    slots_.assign(cap, Entry{});
    mask_ = cap - 1;
  }
  static size_t Hash(std::string_view uuid) { return std::hash<std::string_view>{}(uuid); }
  void Prefetch(size_t hash) const { __builtin_prefetch(&slots_[hash & mask_]); }
  // The slot of the uuid (of that hash): its record, or kNone where it
  // goes (the caller fills it).
  uint32_t& Slot(std::string_view uuid, size_t hash) {
    const uint32_t tag = Tag(hash);
    for (size_t h = hash & mask_;; h = (h + 1) & mask_) {
      Entry& s = slots_[h];
      if (s.record == kNone) {
        s.tag = tag;
        return s.record;
      }
      if (s.tag == tag && keys_[s.record].uuid == uuid) return s.record;
    }
  }
  uint32_t Find(std::string_view uuid, size_t hash) const {
    const uint32_t tag = Tag(hash);
    for (size_t h = hash & mask_;; h = (h + 1) & mask_) {
      const Entry& s = slots_[h];
      if (s.record == kNone || (s.tag == tag && keys_[s.record].uuid == uuid)) return s.record;
    }
  }

 private:
  struct Entry {
    uint32_t record = kNone;
    uint32_t tag = 0;
  };
  static uint32_t Tag(size_t hash) { return static_cast<uint32_t>(static_cast<uint64_t>(hash) >> 32); }
  const Keys& keys_;
  std::vector<Entry> slots_;
  size_t mask_ = 0;
};

// Keys held elsewhere, one pointer each: the first pass keeps every
// file's keys where it read them instead of copying them into one table.
struct KeyPointers {
  const std::vector<const ThreadKey*>& keys;
  const ThreadKey& operator[](size_t i) const { return *keys[i]; }
  size_t size() const { return keys.size(); }
};

// The first 24 bytes of a timestamp text (a whole ISO time with
// milliseconds), big-endian and padded with zero bytes: ordered as the texts
// are wherever they differ, so a sort compares these numbers in place and
// reads the texts only when they are equal.
struct TimePrefix {
  uint64_t word[3] = {0, 0, 0};
  TimePrefix() = default;
  explicit TimePrefix(std::string_view ts) {
    for (size_t i = 0; i < std::min<size_t>(ts.size(), 24); ++i) {
      word[i / 8] |= static_cast<uint64_t>(static_cast<unsigned char>(ts[i])) << (56 - 8 * (i % 8));
    }
  }
};

// Records from which sorting them pays for a thread.
constexpr size_t kRecordsPerSortThread = 8192;

// Records sorted into record order (KeyLess) through their time prefixes.
// The sort runs alone before any session is built: its ranges are sorted on
// several threads and then merged (a first sync of 1 GiB sorted 280,000
// records on one thread for 30-40 ms). The order is total, so the result is
// that of one sort.
template <class Keys>
void SortByRecordOrder(const Keys& meta, std::vector<uint32_t>& records) {
  struct Item {
    TimePrefix ts;
    uint32_t index = 0;
  };
  auto less = [&](const Item& a, const Item& b) {
    for (int w = 0; w < 3; ++w) {
      if (a.ts.word[w] != b.ts.word[w]) return a.ts.word[w] < b.ts.word[w];
    }
    return KeyLess(meta[a.index], meta[b.index]);
  };
  const size_t n = records.size();
  const size_t parts = std::max<size_t>(1, spi::SessionThreadsFor(n, kRecordsPerSortThread));
  auto bound = [&](size_t p) { return n * p / parts; };
  std::vector<Item> items(n);
  // Where range p starts (the end when p is the number of ranges).
  auto start = [&](size_t p) { return items.begin() + static_cast<ptrdiff_t>(bound(p)); };
  core::RunParts(parts, [&](size_t p) {
    for (size_t i = bound(p); i < bound(p + 1); ++i) items[i] = {TimePrefix(meta[records[i]].ts), records[i]};
    std::sort(start(p), start(p + 1), less);
  });
  // The sorted ranges merged in pairs, twice as long each round.
  for (size_t width = 1; width < parts; width *= 2) {
    for (size_t p = 0; p + width < parts; p += 2 * width) {
      std::inplace_merge(start(p), start(p + width), start(std::min(p + 2 * width, parts)), less);
    }
  }
  for (size_t k = 0; k < n; ++k) records[k] = items[k].index;
}

}  // namespace

bool RecordLess(const JSONLRecord& a, const JSONLRecord& b) {
  std::string_view ta = StrOr(a.Data, "timestamp"), tb = StrOr(b.Data, "timestamp");
  if (int c = ta.compare(tb); c != 0) return c < 0;
  if (int c = a.File.compare(b.File); c != 0) return c < 0;
  return a.Line < b.Line;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  double n = static_cast<double>(d.count());
  if (n < 1e3) return fmt::format("{:.0f} nanoseconds", n);
  if (n < 1e6) return fmt::format("{:.1f} microseconds", n / 1e3);
  if (n < 1e9) return fmt::format("{:.1f} milliseconds", n / 1e6);
  if (n < 60e9) return fmt::format("{:.1f} seconds", n / 1e9);
  return fmt::format("{:.1f} minutes", n / 60e9);
}

std::vector<uint32_t> RankFiles(const std::vector<std::string_view>& files) {
  std::vector<uint32_t> order(files.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return files[a] < files[b]; });
  std::vector<uint32_t> rank(files.size());
  for (uint32_t r = 0; r < order.size(); ++r) rank[order[r]] = r;
  return rank;
}

namespace {

template <class Keys>
std::vector<ThreadedGroup> ThreadKeysOf(const Keys& meta, ThreadTimings* timings) {
  const bool debug = log::Enabled(log::Level::Debug);

  // De-duplication: one record per uuid; of the copies, the one with the
  // earliest timestamp text survives, and among equals the one read first.
  auto t0 = Clock::now();
  if (debug) log::Debug("ParseProjectSessions: Eliminating duplicates", {{"records", static_cast<int64_t>(meta.size())}});
  UuidTable<Keys> by_uuid(meta);
  // Keys are hashed this far ahead of their probe, their slots fetched.
  constexpr uint32_t kAhead = 16;
  std::vector<size_t> ahead(kAhead);
  auto hash_ahead = [&](uint32_t i) {
    if (i >= meta.size() || meta[i].uuid.empty()) return;
    ahead[i % kAhead] = UuidTable<Keys>::Hash(meta[i].uuid);
    by_uuid.Prefetch(ahead[i % kAhead]);
  };
  // Which records hold their uuid's place: marked here rather than found
  // by a walk over the table, which is twice as large.
  std::vector<uint8_t> held_by(meta.size(), 0);
  for (uint32_t i = 0; i < kAhead; ++i) hash_ahead(i);
  for (uint32_t i = 0; i < meta.size(); ++i) {
    const ThreadKey& m = meta[i];
    const size_t hash = ahead[i % kAhead];
    hash_ahead(i + kAhead);
    if (m.uuid.empty()) continue;
    uint32_t& held_at = by_uuid.Slot(m.uuid, hash);
    if (held_at == kNone) {
      held_at = i;
      held_by[i] = 1;
      continue;
    }
    const ThreadKey& held = meta[held_at];
    int c = m.ts.compare(held.ts);
    if (c < 0) {
      if (debug) {
        log::Debug("eliminateDuplicates: Duplicate uuid - keeping newer timestamp",
                   {{"uuid", m.uuid}, {"newTimestamp", m.ts}, {"oldTimestamp", held.ts}});
      }
      held_by[held_at] = 0;
      held_at = i;
      held_by[i] = 1;
    } else if (c > 0 && debug) {
      log::Debug("eliminateDuplicates: Duplicate uuid - keeping older timestamp",
                 {{"uuid", m.uuid}, {"oldTimestamp", held.ts}, {"newTimestamp", m.ts}});
    }
  }
  // The final survivor of every uuid, in read order: a transcript's records
  // mostly follow one another in time, which the sort into record order
  // then finds nearly done.
  std::vector<uint32_t> survivors;
  for (uint32_t i = 0; i < held_by.size(); ++i) {
    if (held_by[i]) survivors.push_back(i);
  }
  held_by = std::vector<uint8_t>();
  SortByRecordOrder(meta, survivors);
  // Each survivor's place in record order: the groups below are put in
  // that order by comparing places instead of keys.
  std::vector<uint32_t> place(meta.size(), 0);
  for (uint32_t k = 0; k < survivors.size(); ++k) place[survivors[k]] = k;
  if (debug) {
    log::Debug("ParseProjectSessions: After deduplication", {{"uniqueRecords", static_cast<int64_t>(survivors.size())}});
    log::Debug("ParseProjectSessions: Deduplication completed", {{"duration", FormatDuration(Since(t0))}});
  }
  if (timings) timings->dedup = Since(t0);

  // Threads: children filed under their parent's record (in record order,
  // since survivors are walked in order); roots, and records whose parent
  // names no record, in record order.
  auto t1 = Clock::now();
  if (debug) log::Debug("ParseProjectSessions: Building DAGs");
  const size_t n = meta.size();
  std::vector<uint32_t> first_child(n, kNone), last_child(n, kNone), next_sibling(n, kNone);
  std::vector<uint32_t> roots;
  auto parent_ahead = [&](size_t k) {
    if (k >= survivors.size()) return;
    const ThreadKey& m = meta[survivors[k]];
    if (m.parent_kind != ThreadKey::Parent::kChild) return;
    ahead[k % kAhead] = UuidTable<Keys>::Hash(m.parent);
    by_uuid.Prefetch(ahead[k % kAhead]);
  };
  for (size_t k = 0; k < kAhead; ++k) parent_ahead(k);
  for (size_t k = 0; k < survivors.size(); ++k) {
    const uint32_t i = survivors[k];
    const ThreadKey& m = meta[i];
    const size_t hash = ahead[k % kAhead];
    parent_ahead(k + kAhead);
    if (m.parent_kind == ThreadKey::Parent::kRoot) {
      roots.push_back(i);
    } else if (m.parent_kind == ThreadKey::Parent::kChild) {
      const uint32_t p = by_uuid.Find(m.parent, hash);
      if (p == kNone) {
        // The parent is not in the folder: an earlier transcript was cleaned
        // up, or the parent's line is damaged. The record starts a thread of
        // its own, so its conversation is kept (listing shows it too); with
        // the same session ID it merges back into its session.
        roots.push_back(i);
        continue;
      }
      if (last_child[p] == kNone) {
        first_child[p] = i;
      } else {
        next_sibling[last_child[p]] = i;
      }
      last_child[p] = i;
    }
  }
  // Depth-first, pre-order walks without recursion: a thread can be many
  // thousands of records deep.
  std::vector<std::vector<uint32_t>> threads;
  threads.reserve(roots.size());
  std::vector<uint8_t> visited(n, 0);
  std::vector<uint32_t> stack;
  for (uint32_t root : roots) {
    std::vector<uint32_t> thread{root};
    visited[root] = 1;
    stack.assign(1, first_child[root]);
    while (!stack.empty()) {
      uint32_t c = stack.back();
      if (c == kNone) {
        stack.pop_back();
        continue;
      }
      stack.back() = next_sibling[c];
      if (visited[c]) continue;
      visited[c] = 1;
      thread.push_back(c);
      stack.push_back(first_child[c]);
    }
    threads.push_back(std::move(thread));
  }
  if (timings) timings->dag = Since(t1);
  if (debug) {
    log::Debug("ParseProjectSessions: DAG building completed",
               {{"duration", FormatDuration(Since(t1))}, {"dagCount", static_cast<int64_t>(threads.size())}});
  }

  // Merging: threads keyed by their first non-empty sessionId; threads
  // without one cannot name a session and are left out.
  auto t2 = Clock::now();
  std::vector<std::vector<uint32_t>> groups;
  std::vector<std::string_view> group_keys;
  std::vector<uint32_t> group_roots;
  std::vector<int> group_threads;
  std::unordered_map<std::string_view, uint32_t> group_of;
  for (auto& thread : threads) {
    std::string_view key;
    for (uint32_t r : thread) {
      if (meta[r].has_session_id && !meta[r].session_id.empty()) {
        key = meta[r].session_id;
        break;
      }
    }
    if (key.empty()) {
      if (debug) log::Debug("Skipping DAG with no valid sessionId");
      continue;
    }
    auto [it, inserted] = group_of.emplace(key, static_cast<uint32_t>(groups.size()));
    if (inserted) {
      group_roots.push_back(thread.front());
      groups.push_back(std::move(thread));
      group_keys.push_back(key);
      group_threads.push_back(1);
    } else {
      auto& g = groups[it->second];
      g.insert(g.end(), thread.begin(), thread.end());
      ++group_threads[it->second];
    }
  }
  if (debug) {
    for (size_t g = 0; g < groups.size(); ++g) {
      if (group_threads[g] > 1) {
        log::Debug("Merging multiple DAGs for session", {{"sessionId", group_keys[g]}, {"dagCount", group_threads[g]}});
      }
    }
    log::Debug("ParseProjectSessions: DAG merging completed", {{"duration", FormatDuration(Since(t2))},
                                                              {"beforeCount", static_cast<int64_t>(threads.size())},
                                                              {"afterCount", static_cast<int64_t>(groups.size())}});
  }

  // Flattening: each group in record order, named by its earliest record
  // that carries a string sessionId.
  auto t3 = Clock::now();
  std::vector<ThreadedGroup> out;
  out.reserve(groups.size());
  for (size_t gi = 0; gi < groups.size(); ++gi) {
    auto& g = groups[gi];
    std::sort(g.begin(), g.end(), [&](uint32_t a, uint32_t b) { return place[a] < place[b]; });
    const ThreadKey* named = nullptr;
    for (uint32_t r : g) {
      if (meta[r].has_session_id) {
        named = &meta[r];
        break;
      }
    }
    if (!named || named->session_id.empty()) {
      if (debug) log::Debug("Skipping DAG with no valid sessionId");
      continue;
    }
    if (debug) {
      log::Debug("Creating session", {{"sessionId", named->session_id},
                                      {"rootTimestamp", meta[g.front()].ts},
                                      {"recordCount", static_cast<int64_t>(g.size())}});
    }
    out.push_back({named->session_id, std::move(g), group_roots[gi]});
  }
  if (timings) timings->flatten = Since(t3);
  if (debug) log::Debug("ParseProjectSessions: Flattening completed", {{"duration", FormatDuration(Since(t3))}});
  return out;
}

}  // namespace

std::vector<ThreadedGroup> ThreadKeys(const std::vector<ThreadKey>& keys, ThreadTimings* timings) {
  return ThreadKeysOf(keys, timings);
}

std::vector<ThreadedGroup> ThreadKeys(const std::vector<const ThreadKey*>& keys, ThreadTimings* timings) {
  return ThreadKeysOf(KeyPointers{keys}, timings);
}

std::vector<Session> ThreadRecords(std::vector<JSONLRecord> records, ThreadTimings* timings) {
  // Files ranked by their path bytes, so that record order compares small
  // integers instead of paths.
  std::vector<std::string_view> files;
  std::vector<uint32_t> file_of(records.size());
  {
    std::unordered_map<std::string_view, uint32_t> seen;
    for (size_t i = 0; i < records.size(); ++i) {
      auto [it, inserted] = seen.emplace(records[i].File, static_cast<uint32_t>(files.size()));
      if (inserted) files.push_back(records[i].File);
      file_of[i] = it->second;
    }
  }
  const std::vector<uint32_t> rank = RankFiles(files);
  std::vector<ThreadKey> meta(records.size());
  for (uint32_t i = 0; i < records.size(); ++i) {
    const RecordFields f = RecordFields::Of(records[i].Data);
    if (!f.uuid || !f.uuid->IsString() || f.uuid->AsString().empty()) continue;
    ThreadKey& m = meta[i];
    m.uuid = f.uuid->AsString();
    m.ts = RecordFields::Str(f.timestamp);
    if (f.sessionId && f.sessionId->IsString()) {
      m.session_id = f.sessionId->AsString();
      m.has_session_id = true;
    }
    m.file_rank = rank[file_of[i]];
    m.line = records[i].Line;
    if (!f.parentUuid) {
      m.parent_kind = ThreadKey::Parent::kRoot;
    } else if (f.parentUuid->IsString()) {
      m.parent_kind = ThreadKey::Parent::kChild;
      m.parent = f.parentUuid->AsString();
    } else {
      m.parent_kind = ThreadKey::Parent::kDropped;
    }
  }
  std::vector<ThreadedGroup> groups = ThreadKeys(meta, timings);
  std::vector<Session> sessions;
  sessions.reserve(groups.size());
  for (auto& g : groups) {
    Session s;
    s.SessionUuid = std::string(g.session_id);
    s.Records.reserve(g.records.size());
    for (uint32_t r : g.records) s.Records.push_back(std::move(records[r]));
    sessions.push_back(std::move(s));
  }
  return sessions;
}

core::Error JSONLParser::Parse(const std::string& folder, const std::string& filter,
                               const spi::ProgressCallback* progress) {
  auto start = Clock::now();
  log::Info("ParseProjectSessions: Starting JSONL parsing");
  auto files = ListTranscriptFiles(folder, filter);
  if (!files) return files.error().Wrap(fmt::format("failed to scan project directory {}", folder));
  log::Info("ParseProjectSessions: Found JSONL files", {{"count", static_cast<int64_t>(files->size())}});

  auto scan_start = Clock::now();
  TranscriptReader reader(keep_encodings_);
  std::vector<JSONLRecord> records;
  int done = 0;
  for (const auto& f : *files) {
    // One unreadable transcript must not cost the others of the folder.
    if (auto err = reader.ReadFile(f, records)) {
      log::Warn("Skipping unreadable transcript file", {{"file", f}, {"error", err}});
    }
    ++done;
    if (progress && *progress) (*progress)(done, static_cast<int>(files->size()));
  }
  auto scan = Since(scan_start);
  log::Info("ParseProjectSessions: File scanning completed",
            {{"duration", FormatDuration(scan)}, {"records", static_cast<int64_t>(records.size())}});

  ThreadTimings t;
  sessions_ = ThreadRecords(std::move(records), &t);
  stats_ = reader.stats();
  log::Info("ParseProjectSessions: Completed parsing",
            {{"sessions", static_cast<int64_t>(sessions_.size())}, {"duration", FormatDuration(Since(start))}});
  log::Debug("ParseProjectSessions: Performance breakdown", {{"scan", FormatDuration(scan)},
                                                            {"dedup", FormatDuration(t.dedup)},
                                                            {"dag", FormatDuration(t.dag)},
                                                            {"flatten", FormatDuration(t.flatten)}});
  return {};
}

core::Error JSONLParser::ParseProjectSessions(const std::string& folder) { return Parse(folder, "", nullptr); }

core::Error JSONLParser::ParseProjectSessionsWithProgress(const std::string& folder,
                                                          const spi::ProgressCallback& progress) {
  return Parse(folder, "", &progress);
}

core::Error JSONLParser::ParseProjectSessionsForSession(const std::string& folder, const std::string& session_id) {
  return Parse(folder, session_id, nullptr);
}

core::Error JSONLParser::ParseSingleSession(const std::string& folder, const std::string& session_id) {
  if (auto err = ParseProjectSessionsForSession(folder, session_id)) return err;
  std::vector<Session> kept;
  for (auto& s : sessions_) {
    if (s.SessionUuid == session_id) kept.push_back(std::move(s));
  }
  if (kept.empty()) {
    // The unfiltered result stays; the moved-from sessions were not taken.
    return core::Error::Make<NoSessionError>(session_id);
  }
  sessions_ = std::move(kept);
  return {};
}

Session* JSONLParser::FindSession(std::string_view session_id) {
  for (auto& s : sessions_) {
    if (s.SessionUuid == session_id) return &s;
  }
  return nullptr;
}

}  // namespace vellumark::providers::claudecode
