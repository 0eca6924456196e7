#include "pkg/providers/claudecode/stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "pkg/core/memory.h"
#include "pkg/core/threads.h"
#include "pkg/log/log.h"
#include "pkg/providers/claudecode/jsondecode.h"
#include "pkg/providers/claudecode/parser.h"
#include "pkg/providers/claudecode/provider.h"
#include "pkg/providers/claudecode/store.h"
#include "pkg/kit/fileio.h"
#include "pkg/kit/launch.h"
#include "pkg/kit/ordered.h"
#include "pkg/kit/paths.h"
#include "pkg/kit/store.h"

namespace vellumark::providers::claudecode {

namespace {

// Stable storage for the texts that threading reads: views into it stay
// valid for the life of the arena.
class Arena {
 public:
  std::string_view Add(std::string_view s) {
    if (s.empty()) return {};
    if (chunks_.empty() || cap_ - used_ < s.size()) {
      // Chunks grow with the file: a folder holds hundreds of small files.
      size_t n = std::max(std::min(kChunk, kFirstChunk << std::min<size_t>(chunks_.size(), 8)), s.size());
      chunks_.push_back(std::unique_ptr<char[]>(new char[n]));  // not zeroed
      cap_ = n;
      used_ = 0;
    }
    char* p = chunks_.back().get() + used_;
    std::memcpy(p, s.data(), s.size());
    used_ += s.size();
    return {p, s.size()};
  }

 private:
  static constexpr size_t kFirstChunk = 4u << 10, kChunk = 256u << 10;
  std::vector<std::unique_ptr<char[]>> chunks_;
  size_t cap_ = 0, used_ = 0;
};

// Where a line stands in its file.
struct LineRef {
  uint64_t offset = 0;
  uint32_t length = 0;  // without the newline
  int64_t line = 0;
};

uint64_t UuidHash(std::string_view uuid) { return std::hash<std::string_view>{}(uuid); }

// What the first pass keeps of a record that can thread (a non-empty
// string uuid), beside its threading key, and what building reads again
// once the folder is threaded: the keys and their texts are then freed,
// since every session of the folder is built while these are held.
struct BuildRecord {
  LineRef at;
  uint64_t uuid_hash = 0;        // the line must still hold this uuid
  int32_t pending_summary = -1;  // into LightFile::texts
  int32_t summary_line = -1;     // into LightFile::summary_lines
  int32_t repaired_parent = -1;  // into LightFile::parents
  // The largest top-level value that a trimmed record's Data leaves out
  // (a user record's copy of its tool output, mostly), as a place in the
  // line: a read without raw data parses the line with null there instead.
  uint32_t cut_begin = 0;
  uint32_t cut_size = 0;
  bool sidechain = false;
  bool ts_is_string = false;
};

// Values smaller than this are parsed where they are: cutting one moves the
// rest of its line.
constexpr size_t kMinCutBytes = 256;

struct LightFile {
  std::string path;
  // The threading keys, one for each of `build`, until threading is done;
  // their texts are in the arena.
  std::vector<ThreadKey> keys;
  Arena arena;
  std::vector<BuildRecord> build;
  std::vector<std::string> texts;
  std::vector<LineRef> summary_lines;
  std::vector<std::string> parents;
  kit::ReadStats stats;
  core::Error err;
};

// The first pass over one transcript: the reading, warnings and repairs of
// TranscriptReader::ReadFile, keeping only threading keys and line places.
void ReadLight(LightFile& f, JSONDecoder& dec) {
  // The anchor: the latest record whose uuid is present and not null.
  bool anchor = false;
  int64_t anchor_index = -1;  // into f.build; -1 when it cannot thread
  bool anchor_uuid_is_string = false;
  std::string anchor_uuid;
  std::string pending;
  // The members read of every line, answered by one walk over its members.
  enum : size_t { kType, kSummary, kSidechain, kParent, kUuid, kTimestamp, kSessionId, kKeys };
  static constexpr std::string_view kNames[kKeys] = {"type", "summary",   "isSidechain", "parentUuid",
                                                     "uuid", "timestamp", "sessionId"};
  JSONDecoder::TopValue top[kKeys];
  std::vector<JSONDecoder::TopMember> members;
  f.err = ReadTranscriptObjects(f.path, dec, true, f.stats, [&](const ObjectLine& line) {
    const LineRef at{line.offset, static_cast<uint32_t>(line.text.size()), line.number};
    dec.TopValues(kNames, top);
    using Kind = JSONDecoder::TopKind;
    if (top[kType].text == "summary") {
      if (anchor) {
        if (anchor_index >= 0) {
          int32_t& folded = f.build[static_cast<size_t>(anchor_index)].summary_line;
          if (folded < 0) {
            folded = static_cast<int32_t>(f.summary_lines.size());
            f.summary_lines.push_back(at);
          } else {
            f.summary_lines[static_cast<size_t>(folded)] = at;
          }
        }
      } else if (top[kSummary].kind == Kind::kString) {
        pending = top[kSummary].text;
      }
      return kit::LineUse::kPassed;
    }
    // Only the threading members are read, straight from the parsed line;
    // nothing of the record is built.
    BuildRecord b;
    b.at = at;
    b.sidechain = top[kSidechain].is_true;
    const Kind parent = top[kParent].kind;
    const Kind uuid = top[kUuid].kind;
    const bool has_parent = parent != Kind::kAbsent && parent != Kind::kNull;
    const bool repaired = b.sidechain && !has_parent && anchor && anchor_uuid_is_string;
    const bool is_anchor = uuid != Kind::kAbsent && uuid != Kind::kNull;
    const std::string_view uuid_text = top[kUuid].text;
    const bool threads = uuid == Kind::kString && !uuid_text.empty();
    if (threads) {
      // A record's session ID is mostly its predecessor's, and its
      // parent its predecessor's uuid: those texts are kept once.
      const ThreadKey* prev = f.keys.empty() ? nullptr : &f.keys.back();
      auto keep = [&](std::string_view text, std::string_view held) {
        return prev && text == held ? held : f.arena.Add(text);
      };
      ThreadKey k;
      k.uuid = f.arena.Add(uuid_text);
      b.uuid_hash = UuidHash(uuid_text);
      dec.ScannedMembers(members);
      for (const auto& m : members) {
        if (m.json.size() >= kMinCutBytes && m.json.size() > b.cut_size &&
            !DataKeepsMember(top[kType].text, m.key)) {
          b.cut_begin = static_cast<uint32_t>(m.json.data() - line.text.data());
          b.cut_size = static_cast<uint32_t>(m.json.size());
        }
      }
      if (top[kTimestamp].kind == Kind::kString) {
        k.ts = f.arena.Add(top[kTimestamp].text);
        b.ts_is_string = true;
      }
      if (top[kSessionId].kind == Kind::kString) {
        k.session_id = keep(top[kSessionId].text, prev ? prev->session_id : std::string_view());
        k.has_session_id = true;
      }
      k.line = line.number;
      if (repaired) {
        k.parent_kind = ThreadKey::Parent::kChild;
        k.parent = keep(anchor_uuid, prev ? prev->uuid : std::string_view());
        b.repaired_parent = static_cast<int32_t>(f.parents.size());
        f.parents.push_back(anchor_uuid);
      } else if (!has_parent) {
        k.parent_kind = ThreadKey::Parent::kRoot;
      } else if (parent == Kind::kString) {
        k.parent_kind = ThreadKey::Parent::kChild;
        k.parent = keep(top[kParent].text, prev ? prev->uuid : std::string_view());
      } else {
        k.parent_kind = ThreadKey::Parent::kDropped;
      }
      if (!pending.empty()) {
        b.pending_summary = static_cast<int32_t>(f.texts.size());
        f.texts.push_back(pending);
      }
      f.keys.push_back(k);
      f.build.push_back(b);
    }
    if (is_anchor) {
      anchor = true;
      anchor_index = threads ? static_cast<int64_t>(f.build.size()) - 1 : -1;
      anchor_uuid_is_string = uuid == Kind::kString;
      anchor_uuid = anchor_uuid_is_string ? std::string(uuid_text) : std::string();
    }
    pending.clear();
    return kit::LineUse::kKept;
  });
  if (f.err) {
    f.keys.clear();
    f.build.clear();
    return;
  }
  // The tables grew by doubling; the build records stay for the whole run.
  f.build.shrink_to_fit();
  f.keys.shrink_to_fit();
}

// The first pass's result for a whole folder, shared by its jobs.
struct FolderIndex {
  std::vector<LightFile> files;
};

// A transcript's lines read again through a window of it: a session's
// records mostly follow one another in their file, so one read serves many
// of them instead of one system call per line.
class LineWindow {
 public:
  LineWindow() = default;
  LineWindow(const LineWindow&) = delete;
  LineWindow& operator=(const LineWindow&) = delete;
  ~LineWindow() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Opens the file on first use; false when it cannot be read.
  bool Open(const std::string& path) {
    if (fd_ == -1) {
      // The file may have been swapped for a pipe since the first pass.
      auto opened = kit::OpenRegularFile(path);
      fd_ = opened.ok() ? *opened : -2;
    }
    return fd_ >= 0;
  }

  // The line, valid until the next Read; false when the file no longer
  // holds that many bytes there. kit::kReadPadding readable bytes follow
  // it, so that the parser takes it where it lies instead of copying it.
  bool Read(const LineRef& at, std::string_view& line) {
    if (at.offset < start_ || at.offset + at.length > start_ + size_) {
      const size_t want = std::max<size_t>(at.length, kWindowBytes);
      // A window grown for one very large line is not kept for the next.
      // The bytes are left uninitialised: pread overwrites them.
      if (want > capacity_ || (want == kWindowBytes && capacity_ > 4 * kWindowBytes)) {
        buf_ = std::make_unique_for_overwrite<char[]>(want + kit::kReadPadding);
        capacity_ = want;
      }
      size_t done = 0;
      while (done < want) {
        ssize_t n = ::pread(fd_, buf_.get() + done, want - done, static_cast<off_t>(at.offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      size_ = done;
      start_ = at.offset;
      if (done < at.length) return false;
    }
    line = std::string_view(buf_.get() + (at.offset - start_), at.length);
    return true;
  }

  // The line just read with `size` bytes from `begin` on replaced by null,
  // in place: the rest of the line moves up, and the bytes after the new
  // end are still readable padding. The window no longer holds the line
  // as written; each line is read once.
  std::string_view Cut(std::string_view line, size_t begin, size_t size) {
    if (begin + size > line.size() || size < 4) return line;
    char* p = buf_.get() + (line.data() - buf_.get());
    std::memcpy(p + begin, "null", 4);
    std::memmove(p + begin + 4, p + begin + size, line.size() - begin - size);
    return std::string_view(p, line.size() - size + 4);
  }

 private:
  static constexpr size_t kWindowBytes = 128u << 10;
  int fd_ = -1;  // -2: could not be opened
  uint64_t start_ = 0;
  std::unique_ptr<char[]> buf_;  // the file's bytes from start_ on, then the padding
  size_t size_ = 0;              // bytes read into buf_
  size_t capacity_ = 0;          // bytes buf_ can take before its padding
};

// The records of one session read again from their files, with the repairs
// the first pass found.
// Records [begin, end) of `refs`, decoded in order; records whose line
// changed since the first pass are left out and listed in `changed`.
void ReadRecordRange(const FolderIndex& index, const std::vector<std::pair<uint32_t, uint32_t>>& refs, size_t begin,
                     size_t end, const spi::SessionJobOptions& opts, std::vector<JSONLRecord>& out,
                     std::vector<const BuildRecord*>& changed) {
  const bool trim = !opts.RawData && !opts.DebugRaw;
  TranscriptReader reader(!trim);
  if (trim) reader.DropUnreadMembers();
  std::map<uint32_t, LineWindow> windows;
  // A file's window is dropped after its last record here: a session with
  // many sub-agent transcripts would otherwise hold a window of each until
  // the end of the read.
  std::map<uint32_t, size_t> last_use;
  for (size_t k = begin; k < end; ++k) last_use[refs[k].first] = k;
  out.reserve(end - begin);
  std::string_view line;
  for (size_t k = begin; k < end; ++k) {
    const auto& [fi, ri] = refs[k];
    const LightFile& f = index.files[fi];
    const BuildRecord& lr = f.build[ri];
    LineWindow& file = windows[fi];
    const bool last = last_use[fi] == k;
    JSONLRecord rec;
    const bool read = file.Open(f.path) && file.Read(lr.at, line) &&
                      reader.DecodeRecord(trim ? file.Cut(line, lr.cut_begin, lr.cut_size) : line, f.path,
                                          lr.at.line, rec, /*padded=*/true) &&
                      UuidHash(StrOr(rec.Data, "uuid")) == lr.uuid_hash;
    if (!read) {
      if (last) windows.erase(fi);
      changed.push_back(&lr);
      continue;
    }
    if (lr.repaired_parent >= 0) {
      SetRecordMember(rec, "parentUuid", Value(f.parents[static_cast<size_t>(lr.repaired_parent)]));
    }
    if (lr.pending_summary >= 0) {
      Value s = Value::NewObject();
      s.Set("summary", Value(f.texts[static_cast<size_t>(lr.pending_summary)]));
      SetRecordMember(rec, "summary", std::move(s));
    }
    if (lr.summary_line >= 0 && file.Read(f.summary_lines[static_cast<size_t>(lr.summary_line)], line)) {
      auto summary = reader.decoder().Decode(line);
      if (summary && summary->IsObject()) SetRecordMember(rec, "summary", std::move(summary).value());
    }
    if (last) windows.erase(fi);
    out.push_back(std::move(rec));
  }
}

// A session this large is decoded on several threads: it is built alone
// (its weight fills the budget of the sync workers), so they are idle.
constexpr size_t kSplitBytes = 8u << 20;
constexpr size_t kMinRecordsPerPart = 512;

std::vector<JSONLRecord> ReadSessionRecords(const FolderIndex& index,
                                            const std::vector<std::pair<uint32_t, uint32_t>>& refs,
                                            const spi::SessionJobOptions& opts) {
  size_t bytes = 0;
  for (const auto& [fi, ri] : refs) bytes += index.files[fi].build[ri].at.length;
  size_t parts = 1;
  if (bytes >= kSplitBytes) {
    parts = std::max<size_t>(spi::SessionThreadsFor(refs.size(), kMinRecordsPerPart), 1);
  }
  std::vector<std::vector<JSONLRecord>> outs(parts);
  std::vector<std::vector<const BuildRecord*>> changed(parts);
  if (parts == 1) {
    ReadRecordRange(index, refs, 0, refs.size(), opts, outs[0], changed[0]);
  } else {
    // Parts of about equal bytes, decoded at once and joined in order.
    std::vector<size_t> cut{0};
    size_t acc = 0;
    for (size_t k = 0; k < refs.size() && cut.size() < parts; ++k) {
      acc += index.files[refs[k].first].build[refs[k].second].at.length;
      if (acc >= bytes * cut.size() / parts) cut.push_back(k + 1);
    }
    while (cut.size() <= parts) cut.push_back(refs.size());
    cut.back() = refs.size();
    // A failure fails the session as a one-thread read would.
    core::RunParts(parts, [&](size_t p) { ReadRecordRange(index, refs, cut[p], cut[p + 1], opts, outs[p], changed[p]); });
  }
  for (const auto& list : changed) {
    for (const BuildRecord* lr : list) {
      // The transcript was rewritten since the first pass.
      const LightFile* file = nullptr;
      for (const auto& f : index.files) {
        if (!f.build.empty() && lr >= f.build.data() && lr < f.build.data() + f.build.size()) file = &f;
      }
      log::Warn("Skipping a record whose transcript changed while it was read",
                {{"file", file ? kit::BaseName(file->path) : std::string()}, {"line", lr->at.line}});
    }
  }
  if (parts == 1) return std::move(outs[0]);
  size_t total = 0;
  for (const auto& o : outs) total += o.size();
  std::vector<JSONLRecord> out;
  out.reserve(total);
  for (auto& o : outs) {
    for (auto& r : o) out.push_back(std::move(r));
  }
  return out;
}

// The order in which the first pass reads the files: by size, largest
// first (ties and unsized files in walk order), when several threads read.
// The sizes are `known` ones (one for each file) or stat'd here.
std::vector<uint32_t> LargestFirst(const std::vector<LightFile>& files, int read_workers,
                                   const std::vector<uint64_t>* known) {
  std::vector<uint32_t> order(files.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  if (read_workers <= 1) return order;
  std::vector<uint64_t> size(files.size(), 0);
  if (known && known->size() == files.size()) {
    size = *known;
  } else {
    for (size_t i = 0; i < files.size(); ++i) {
      struct stat st;
      if (::stat(files[i].path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) size[i] = static_cast<uint64_t>(st.st_size);
    }
  }
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return size[a] > size[b]; });
  return order;
}

// How the first pass treats the transcripts it is given.
struct FirstPassRules {
  // A transcript that cannot be read is left out with a warning, and the
  // records counted are every record read: the rules of the parser's reads
  // of one session. Otherwise it fails the listing.
  bool skip_unreadable = false;
  // Set: a transcript that cannot be read is left out and noted here.
  std::vector<spi::UnreadSource>* unread = nullptr;
};

// The jobs of the sessions in `paths` (listed by the caller, who logged
// the start): the first pass, threading, and one job per session.
core::Result<std::vector<spi::SessionJob>> ListFileSessionJobs(std::vector<std::string> paths,
                                                               const std::string& workspace_root,
                                                               const spi::SessionJobOptions& options,
                                                               const spi::ProgressCallback& progress,
                                                               int read_workers, kit::ReadStats* stats,
                                                               std::chrono::steady_clock::time_point start,
                                                               FirstPassRules rules = {},
                                                               const std::vector<uint64_t>* sizes = nullptr) {
  // The first pass and the threading fill large tables (every record's
  // keys, then the threading's own) on threads whose heaps are new, while
  // no session can start: the heap grows in huge pages meanwhile (the
  // listing of a 256 MiB project took 65 ms instead of 95; a first sync of
  // 40 small sessions faulted 2,300 pages instead of 4,100).
  core::HugeHeapScope huge_heap;
  std::vector<spi::SessionJob> jobs;
  auto index = std::make_shared<FolderIndex>();
  index->files.resize(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) index->files[i].path = std::move(paths[i]);
  core::Error failed;
  int done = 0;
  const size_t total = index->files.size();
  // The largest transcripts are read first: read in walk order, one large
  // file started last kept the pass going on one thread after the others
  // had finished. Progress and failures still follow the walk order.
  const std::vector<uint32_t> order = LargestFirst(index->files, read_workers, sizes);
  std::vector<uint8_t> finished(total, 0);
  size_t reported = 0;
  kit::OrderedOptions ropts;
  ropts.workers = read_workers;
  ropts.window = 256;
  kit::RunOrdered<bool>(
      total, ropts, nullptr,
      [&](size_t k) {
        thread_local JSONDecoder dec;
        ReadLight(index->files[order[k]], dec);
        return true;
      },
      [&](size_t k, bool&&) {
        finished[order[k]] = 1;
        for (; reported < total && finished[reported] && !failed; ++reported) {
          LightFile& f = index->files[reported];
          if (f.err && (rules.skip_unreadable || rules.unread)) {
            log::Warn("Skipping unreadable transcript file", {{"file", f.path}, {"error", f.err}});
            if (rules.unread) rules.unread->push_back({f.path, f.err});
          } else if (f.err) {
            failed = f.err.Wrap(fmt::format("failed to parse file {}", f.path));
            break;
          }
          ++done;
          if (progress) progress(done, static_cast<int>(total));
        }
      });
  if (failed) return failed;

  // Threading over every file's keys.
  std::vector<std::string_view> names;
  names.reserve(index->files.size());
  size_t count = 0;
  int64_t read = 0;
  for (const auto& f : index->files) {
    names.emplace_back(f.path);
    count += f.keys.size();
    if (!f.err) read += f.stats.kept;
    if (stats) *stats += f.stats;
  }
  const std::vector<uint32_t> rank = RankFiles(names);
  // The keys stay where each file's reader put them; threading reads them
  // through pointers rather than a copy of them all.
  std::vector<const ThreadKey*> keys;
  std::vector<uint32_t> first_key;  // each file's first key among `keys`
  keys.reserve(count);
  first_key.reserve(index->files.size());
  for (uint32_t fi = 0; fi < index->files.size(); ++fi) {
    auto& f = index->files[fi];
    first_key.push_back(static_cast<uint32_t>(keys.size()));
    for (ThreadKey& k : f.keys) {
      k.file_rank = rank[fi];
      keys.push_back(&k);
    }
  }
  // The file and record of a key.
  auto where = [&](uint32_t k) -> std::pair<uint32_t, uint32_t> {
    const auto fi = static_cast<uint32_t>(std::upper_bound(first_key.begin(), first_key.end(), k) - first_key.begin() - 1);
    return {fi, k - first_key[fi]};
  };
  log::Info("ParseProjectSessions: File scanning completed",
            {{"duration", FormatDuration(std::chrono::steady_clock::now() - start)},
             {"records", rules.skip_unreadable ? read : static_cast<int64_t>(count)}});
  std::vector<ThreadedGroup> groups = ThreadKeys(keys, nullptr);
  log::Info("ParseProjectSessions: Completed parsing",
            {{"sessions", static_cast<int64_t>(groups.size())},
             {"duration", FormatDuration(std::chrono::steady_clock::now() - start)}});

  // The sessions that will be delivered: the checks of ProcessSession that
  // the keys can answer (safe ID, something after the warm-up, a string
  // creation time).
  for (auto& g : groups) {
    std::string sid(g.session_id);
    if (auto bad = kit::ValidateSessionID(sid)) {
      log::Warn("Skipping session with an unsafe session ID", {{"sessionId", sid}, {"error", bad}});
      continue;
    }
    auto refs = std::make_shared<std::vector<std::pair<uint32_t, uint32_t>>>();
    refs->reserve(g.records.size());
    int64_t weight = 0;
    auto record = [&](const std::pair<uint32_t, uint32_t>& at) -> const BuildRecord& {
      return index->files[at.first].build[at.second];
    };
    for (uint32_t k : g.records) {
      refs->push_back(where(k));
      const LightFile& f = index->files[refs->back().first];
      const BuildRecord& b = f.build[refs->back().second];
      weight += b.at.length + (b.summary_line >= 0 ? f.summary_lines[static_cast<size_t>(b.summary_line)].length : 0);
    }
    size_t kept = 0;
    while (kept < refs->size() && record((*refs)[kept]).sidechain) ++kept;
    if (kept == refs->size()) {
      log::Debug("Skipping warmup-only session", {{"sessionId", sid}});
      continue;
    }
    if (!record((*refs)[kept]).ts_is_string) continue;
    spi::SessionJob job;
    job.SessionID = sid;
    job.Weight = weight;
    job.Build = [index, refs, sid, workspace_root, options]() -> std::optional<spi::AgentChatSession> {
      std::vector<JSONLRecord> records = ReadSessionRecords(*index, *refs, options);
      if (records.empty()) return std::nullopt;
      return ProcessSession(sid, records, workspace_root, options.DebugRaw, options.RawData);
    };
    jobs.push_back(std::move(job));
  }
  // The threading tables go first, then the keys and texts they viewed.
  keys = decltype(keys)();
  first_key = decltype(first_key)();
  groups = decltype(groups)();
  for (auto& f : index->files) {
    f.keys = decltype(f.keys)();
    f.arena = Arena();
  }
  return jobs;
}

}  // namespace

core::Result<std::vector<spi::SessionJob>> ListFolderSessionJobs(const std::string& folder,
                                                                 const std::string& workspace_root,
                                                                 const spi::SessionJobOptions& options,
                                                                 const spi::ProgressCallback& progress,
                                                                 int read_workers, kit::ReadStats* stats) {
  const auto start = std::chrono::steady_clock::now();
  log::Info("ParseProjectSessions: Starting JSONL parsing");
  auto paths = ListTranscriptFiles(folder);
  if (!paths) return paths.error().Wrap(fmt::format("failed to scan project directory {}", folder));
  log::Info("ParseProjectSessions: Found JSONL files", {{"count", static_cast<int64_t>(paths->size())}});
  return ListFileSessionJobs(std::move(paths).value(), workspace_root, options, progress, read_workers, stats, start,
                             {.unread = options.Unread});
}

core::Result<std::vector<spi::SessionJob>> ListWalkedSessionJobs(const spi::SourceFiles& files,
                                                                 const std::string& workspace_root,
                                                                 const spi::SessionJobOptions& options,
                                                                 const spi::ProgressCallback& progress,
                                                                 int read_workers) {
  const auto start = std::chrono::steady_clock::now();
  log::Info("ParseProjectSessions: Starting JSONL parsing");
  log::Info("ParseProjectSessions: Found JSONL files", {{"count", static_cast<int64_t>(files.Paths.size())}});
  return ListFileSessionJobs(files.Paths, workspace_root, options, progress, read_workers, nullptr, start,
                             {.unread = options.Unread}, &files.Sizes);
}

core::Result<spi::SessionPtr> ReadFolderSession(const std::string& folder, const std::string& session_id,
                                                const std::string& workspace_root) {
  const auto start = std::chrono::steady_clock::now();
  log::Info("ParseProjectSessions: Starting JSONL parsing");
  auto paths = ListTranscriptFiles(folder, session_id);
  if (!paths) return paths.error().Wrap(fmt::format("failed to scan project directory {}", folder));
  log::Info("ParseProjectSessions: Found JSONL files", {{"count", static_cast<int64_t>(paths->size())}});
  auto jobs = ListFileSessionJobs(std::move(paths).value(), workspace_root, {.DebugRaw = false, .RawData = false},
                                  nullptr, 1, nullptr, start, {.skip_unreadable = true});
  if (!jobs) return jobs.error();
  for (auto& job : *jobs) {
    if (job.SessionID != session_id) continue;
    auto built = job.Build();
    if (!built) return spi::SessionPtr();
    return spi::SessionPtr(std::make_shared<const spi::AgentChatSession>(std::move(*built)));
  }
  return spi::SessionPtr();
}

}  // namespace vellumark::providers::claudecode
