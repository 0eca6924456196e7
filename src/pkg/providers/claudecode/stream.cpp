#include "pkg/providers/claudecode/stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>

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
  size_t records = 0;  // threading records read (`build` may be dropped since)
  kit::ReadStats stats;
  core::Error err;
};

// The first pass over one transcript: the reading, warnings and repairs of
// TranscriptReader::ReadFile, keeping only threading keys and line places.
void ReadLight(LightFile& f, JSONDecoder& dec, bool quiet = false) {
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
  auto visit = [&](const ObjectLine& line) {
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
  };
  f.err = ReadTranscriptObjects(f.path, dec, true, f.stats, visit, quiet);
  if (f.err) {
    f.keys.clear();
    f.build.clear();
    return;
  }
  f.records = f.build.size();
  // The tables grew by doubling; the build records may stay for the run.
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

// The sizes of the files when several threads read them (then read largest
// first), `known` ones (one for each file) or stat'd here; zeros for one
// thread (then read in walk order).
std::vector<uint64_t> ReadOrderSizes(const std::vector<LightFile>& files, int read_workers,
                                     const std::vector<uint64_t>* known) {
  std::vector<uint64_t> size(files.size(), 0);
  if (read_workers <= 1) return size;
  if (known && known->size() == files.size()) return *known;
  for (size_t i = 0; i < files.size(); ++i) {
    struct stat st;
    if (::stat(files[i].path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) size[i] = static_cast<uint64_t>(st.st_size);
  }
  return size;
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

// The folder is threaded in units rather than all at once: the threading
// keys of every record of a large project (their texts, the threading's
// tables) came to some hundred bytes a record, held together, and set the
// peak of the whole run. A unit is a transcript and the ones below the
// folder of its name (its sub-agents', which share its session); each is
// read and threaded on its own, and only its sessions and a hash of each
// record's uuid stay. Units that turn out to be tied (a session ID, a
// duplicate uuid or a parent in the other) are threaded together again,
// so every session is the one a threading of the whole folder makes.
std::string UnitKey(const std::string& path) {
  const size_t at = path.rfind("/subagents/");
  if (at == std::string::npos) return path;
  const size_t folder = path.rfind('/', at == 0 ? 0 : at - 1);
  if (folder == std::string::npos || folder + 1 >= at) return path;
  return path.substr(0, at) + ".jsonl";
}

// One session the threading found, with what places it among the folder's
// sessions: the record order of its first thread's root.
struct FoundSession {
  std::string session_id;
  std::vector<std::pair<uint32_t, uint32_t>> refs;  // (file, record), in record order
  std::string root_ts;
  uint32_t root_rank = 0;
  int64_t root_line = 0;
  uint32_t owner = 0;  // the files threaded together to find it
  // What the checks before delivery need of its records.
  int64_t weight = 0;
  bool warmup_only = false;  // its records are all sidechain ones
  bool timed = false;        // its first kept record's time is a string
  // Its records' line places are still held (`refs`); otherwise its
  // transcripts are read again when it is built.
  bool held = true;
};

bool FoundBefore(const FoundSession& a, const FoundSession& b) {
  if (int c = a.root_ts.compare(b.root_ts); c != 0) return c < 0;
  if (a.root_rank != b.root_rank) return a.root_rank < b.root_rank;
  return a.root_line < b.root_line;
}

// What threading some files leaves, and what could tie them to others.
struct ThreadedFiles {
  std::vector<FoundSession> sessions;
  std::vector<std::string> session_ids;  // every non-empty one of their records, sorted
  std::vector<uint64_t> uuids;           // hashes of their records' uuids, sorted
  std::vector<uint64_t> outside;         // hashes of parents none of their records holds
};

// Threads the keys of `files` (ascending, so that the keys come in read
// order) and frees them and their texts; the build records stay.
ThreadedFiles ThreadFiles(FolderIndex& index, const std::vector<uint32_t>& files, bool ties) {
  std::vector<const ThreadKey*> keys;
  std::vector<uint32_t> first_key;  // each file's first key among `keys`
  size_t count = 0;
  for (uint32_t fi : files) count += index.files[fi].keys.size();
  keys.reserve(count);
  first_key.reserve(files.size());
  for (uint32_t fi : files) {
    first_key.push_back(static_cast<uint32_t>(keys.size()));
    for (const ThreadKey& k : index.files[fi].keys) keys.push_back(&k);
  }
  ThreadedFiles out;
  std::vector<ThreadedGroup> groups = ThreadKeys(keys, nullptr);
  out.sessions.reserve(groups.size());
  for (const auto& g : groups) {
    FoundSession& s = out.sessions.emplace_back();
    s.session_id = std::string(g.session_id);
    s.refs.reserve(g.records.size());
    for (uint32_t k : g.records) {
      const auto after = std::upper_bound(first_key.begin(), first_key.end(), k);
      const size_t at = static_cast<size_t>(after - first_key.begin()) - 1;
      s.refs.emplace_back(files[at], k - first_key[at]);
    }
    auto record = [&](const std::pair<uint32_t, uint32_t>& at) -> const BuildRecord& {
      return index.files[at.first].build[at.second];
    };
    for (const auto& at : s.refs) {
      const LightFile& f = index.files[at.first];
      const BuildRecord& b = record(at);
      s.weight += b.at.length + (b.summary_line >= 0 ? f.summary_lines[static_cast<size_t>(b.summary_line)].length : 0);
    }
    size_t kept = 0;
    while (kept < s.refs.size() && record(s.refs[kept]).sidechain) ++kept;
    s.warmup_only = kept == s.refs.size();
    s.timed = !s.warmup_only && record(s.refs[kept]).ts_is_string;
    const ThreadKey& root = *keys[g.first_root];
    s.root_ts = std::string(root.ts);
    s.root_rank = root.file_rank;
    s.root_line = root.line;
  }
  groups = decltype(groups)();
  if (ties) {
    out.uuids.reserve(keys.size());
    for (const ThreadKey* k : keys) {
      out.uuids.push_back(UuidHash(k->uuid));
      if (k->has_session_id && !k->session_id.empty() &&
          (out.session_ids.empty() || out.session_ids.back() != k->session_id)) {
        out.session_ids.emplace_back(k->session_id);
      }
    }
    std::sort(out.uuids.begin(), out.uuids.end());
    std::sort(out.session_ids.begin(), out.session_ids.end());
    out.session_ids.erase(std::unique(out.session_ids.begin(), out.session_ids.end()), out.session_ids.end());
    for (const ThreadKey* k : keys) {
      if (k->parent_kind != ThreadKey::Parent::kChild) continue;
      const uint64_t h = UuidHash(k->parent);
      if (!std::binary_search(out.uuids.begin(), out.uuids.end(), h)) out.outside.push_back(h);
    }
  }
  keys = decltype(keys)();
  for (uint32_t fi : files) {
    index.files[fi].keys = decltype(LightFile::keys)();
    index.files[fi].arena = Arena();
  }
  return out;
}

// Units tied to one another, found by union.
class Ties {
 public:
  explicit Ties(size_t units) : parent_(units) {
    for (uint32_t u = 0; u < units; ++u) parent_[u] = u;
  }
  uint32_t Find(uint32_t u) {
    while (parent_[u] != u) u = parent_[u] = parent_[parent_[u]];
    return u;
  }
  void Join(uint32_t a, uint32_t b) {
    a = Find(a);
    b = Find(b);
    if (a != b) parent_[std::max(a, b)] = std::min(a, b);
  }

 private:
  std::vector<uint32_t> parent_;
};

// Line places held from the first pass (about 150,000 records, some 400 MiB
// of transcripts); the sessions of the transcripts threaded after them read
// their transcripts again when they are built.
constexpr uint64_t kHeldRecordBytes = 8u << 20;
std::atomic<int64_t> g_held_bytes_for_test{-1};
uint64_t HeldRecordBytes() {
  const int64_t t = g_held_bytes_for_test.load();
  return t >= 0 ? static_cast<uint64_t>(t) : kHeldRecordBytes;
}

// A session whose line places were not kept: its transcripts (those
// threaded together with it) read again and threaded as they were, and its
// records read.
struct ReadAgain {
  std::vector<std::string> paths;  // ascending, as first read
  std::vector<uint32_t> ranks;     // their ranks among the folder's files
  std::string session_id, root_ts;
  uint32_t root_rank = 0;
  int64_t root_line = 0;

  std::vector<JSONLRecord> Records(const spi::SessionJobOptions& options) const {
    thread_local JSONDecoder dec;
    FolderIndex index;
    index.files.resize(paths.size());
    std::vector<uint32_t> files(paths.size());
    for (uint32_t fi = 0; fi < paths.size(); ++fi) {
      LightFile& f = index.files[fi];
      f.path = paths[fi];
      ReadLight(f, dec, /*quiet=*/true);
      for (ThreadKey& key : f.keys) key.file_rank = ranks[fi];
      files[fi] = fi;
    }
    ThreadedFiles threaded = ThreadFiles(index, files, false);
    for (const FoundSession& s : threaded.sessions) {
      if (s.session_id == session_id && s.root_ts == root_ts && s.root_rank == root_rank && s.root_line == root_line) {
        return ReadSessionRecords(index, s.refs, options);
      }
    }
    log::Warn("Skipping a session whose transcripts changed while they were read", {{"sessionId", session_id}});
    return {};
  }
};

// A record's uuid hash and its unit in one word: the hash's upper bits and
// the unit in the low ones. Hashes that agree in these bits only join two
// units that did not need it, which changes no session.
constexpr int kUnitBits = 24;
constexpr uint64_t kUnitMask = (uint64_t{1} << kUnitBits) - 1;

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
  std::vector<std::string_view> names;
  names.reserve(total);
  for (const auto& f : index->files) names.emplace_back(f.path);
  const std::vector<uint32_t> rank = RankFiles(names);
  names = decltype(names)();
  // Units in the walk order of their first file, their files ascending.
  std::vector<std::vector<uint32_t>> units;
  {
    std::unordered_map<std::string, uint32_t> unit_of;
    for (uint32_t fi = 0; fi < total; ++fi) {
      auto [it, added] = unit_of.try_emplace(UnitKey(index->files[fi].path), static_cast<uint32_t>(units.size()));
      if (added) units.emplace_back();
      units[it->second].push_back(fi);
    }
  }
  // The largest units are read first: read in walk order, one large file
  // started last kept the pass going on one thread after the others had
  // finished. Progress and failures still follow the walk order.
  std::vector<uint32_t> order(units.size());
  {
    const std::vector<uint64_t> size = ReadOrderSizes(index->files, read_workers, sizes);
    std::vector<uint64_t> unit_size(units.size(), 0);
    for (uint32_t u = 0; u < units.size(); ++u) {
      order[u] = u;
      for (uint32_t fi : units[u]) unit_size[u] += size[fi];
    }
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return unit_size[a] > unit_size[b]; });
  }
  // Too many units for a word's low bits: the folder is threaded as one.
  const bool whole = units.size() > kUnitMask;
  std::vector<ThreadedFiles> threaded(units.size());
  Ties tied(units.size());
  std::vector<uint64_t> uuid_units;  // kUnitBits-packed, all units' records
  std::unordered_map<std::string, uint32_t> unit_of_session;
  // The line places of the sessions threaded first stay, up to
  // HeldRecordBytes(); the others' go as soon as their sessions are found
  // (their transcripts are read again when they are built), so that a
  // large project's records are never all held at once. Only a unit of one
  // session reads again: a read of several sessions' transcripts for each
  // of them grows with their square (a uuid that is no UUID, repeated in
  // every session's transcript, tied a whole project into one).
  std::atomic<uint64_t> held_bytes{0};
  auto records_bytes = [&](const std::vector<uint32_t>& files) {
    uint64_t bytes = 0;
    for (uint32_t fi : files) bytes += index->files[fi].build.size() * sizeof(BuildRecord);
    return bytes;
  };
  auto hold_or_drop = [&](ThreadedFiles& t, const std::vector<uint32_t>& files) {
    const uint64_t bytes = records_bytes(files);
    if (held_bytes.fetch_add(bytes) + bytes <= HeldRecordBytes() || t.sessions.size() > 1) return;
    held_bytes.fetch_sub(bytes);
    for (uint32_t fi : files) {
      LightFile& f = index->files[fi];
      f.build = decltype(f.build)();
      f.texts = decltype(f.texts)();
      f.summary_lines = decltype(f.summary_lines)();
      f.parents = decltype(f.parents)();
    }
    for (auto& found : t.sessions) {
      found.refs = decltype(found.refs)();
      found.held = false;
    }
  };
  std::vector<uint8_t> finished(total, 0);
  size_t reported = 0;
  kit::OrderedOptions ropts;
  ropts.workers = read_workers;
  ropts.window = 256;
  kit::RunOrdered<bool>(
      units.size(), ropts, nullptr,
      [&](size_t k) {
        thread_local JSONDecoder dec;
        const uint32_t u = order[k];
        for (uint32_t fi : units[u]) {
          LightFile& f = index->files[fi];
          ReadLight(f, dec);
          for (ThreadKey& key : f.keys) key.file_rank = rank[fi];
        }
        if (!whole) {
          threaded[u] = ThreadFiles(*index, units[u], true);
          hold_or_drop(threaded[u], units[u]);
        }
        return true;
      },
      [&](size_t k, bool&&) {
        const uint32_t u = order[k];
        if (!whole) {
          ThreadedFiles& t = threaded[u];
          for (uint64_t h : t.uuids) uuid_units.push_back((h & ~kUnitMask) | u);
          t.uuids = decltype(t.uuids)();
          for (auto& sid : t.session_ids) {
            auto [it, added] = unit_of_session.try_emplace(std::move(sid), u);
            if (!added) tied.Join(it->second, u);
          }
          t.session_ids = decltype(t.session_ids)();
        }
        for (uint32_t fi : units[u]) finished[fi] = 1;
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
  unit_of_session = decltype(unit_of_session)();

  size_t count = 0;
  int64_t read = 0;
  for (const auto& f : index->files) {
    count += f.records;
    if (!f.err) read += f.stats.kept;
    if (stats) *stats += f.stats;
  }
  log::Info("ParseProjectSessions: File scanning completed",
            {{"duration", FormatDuration(std::chrono::steady_clock::now() - start)},
             {"records", rules.skip_unreadable ? read : static_cast<int64_t>(count)}});

  // Units tied by a record: a uuid in both (its copies are de-duplicated
  // over both), or a parent one holds of the other's records.
  std::sort(uuid_units.begin(), uuid_units.end());
  auto hash_part = [](uint64_t w) { return w & ~kUnitMask; };
  auto unit_part = [](uint64_t w) { return static_cast<uint32_t>(w & kUnitMask); };
  for (size_t i = 1; i < uuid_units.size(); ++i) {
    if (hash_part(uuid_units[i]) == hash_part(uuid_units[i - 1])) {
      tied.Join(unit_part(uuid_units[i]), unit_part(uuid_units[i - 1]));
    }
  }
  for (uint32_t u = 0; u < threaded.size(); ++u) {
    for (uint64_t h : threaded[u].outside) {
      for (auto it = std::lower_bound(uuid_units.begin(), uuid_units.end(), hash_part(h));
           it != uuid_units.end() && hash_part(*it) == hash_part(h); ++it) {
        tied.Join(unit_part(*it), u);
      }
    }
    threaded[u].outside = decltype(threaded[u].outside)();
  }
  uuid_units = decltype(uuid_units)();

  // A unit tied to no other keeps the sessions it found. The files of
  // tied units are read again (quietly: their first read was logged) and
  // threaded together, in place of what each unit found alone.
  std::vector<FoundSession> found;
  std::vector<std::vector<uint32_t>> owners;  // the files threaded together, ascending
  auto add_found = [&](std::vector<FoundSession>& sessions, const std::vector<uint32_t>& files) {
    for (auto& s : sessions) s.owner = static_cast<uint32_t>(owners.size());
    owners.push_back(files);
    std::move(sessions.begin(), sessions.end(), std::back_inserter(found));
  };
  if (whole) {
    std::vector<uint32_t> all(total);
    for (uint32_t fi = 0; fi < total; ++fi) all[fi] = fi;
    ThreadedFiles t = ThreadFiles(*index, all, false);
    add_found(t.sessions, all);
  } else {
    std::vector<uint32_t> members(units.size(), 0);
    for (uint32_t u = 0; u < units.size(); ++u) ++members[tied.Find(u)];
    std::vector<std::vector<uint32_t>> together;
    std::unordered_map<uint32_t, uint32_t> together_of;  // a tied group's first unit to its place
    for (uint32_t u = 0; u < units.size(); ++u) {
      const uint32_t root = tied.Find(u);
      std::vector<FoundSession>& own = threaded[u].sessions;
      if (members[root] == 1) {
        add_found(own, units[u]);
      } else {
        auto [it, added] = together_of.try_emplace(root, static_cast<uint32_t>(together.size()));
        if (added) together.emplace_back();
        together[it->second].insert(together[it->second].end(), units[u].begin(), units[u].end());
      }
      own = decltype(threaded[u].sessions)();
    }
    std::vector<ThreadedFiles> joined(together.size());
    std::atomic<size_t> next{0};
    core::RunParts(std::min<size_t>(static_cast<size_t>(std::max(read_workers, 1)), together.size()), [&](size_t) {
      thread_local JSONDecoder dec;
      for (size_t g; (g = next.fetch_add(1)) < together.size();) {
        std::vector<uint32_t>& files = together[g];
        std::sort(files.begin(), files.end());
        for (uint32_t fi : files) {
          LightFile& f = index->files[fi];
          // One that failed stays as it was read first: without records.
          if (f.err) continue;
          held_bytes.fetch_sub(records_bytes({fi}));
          const kit::ReadStats counted = f.stats;
          std::string path = std::move(f.path);
          f = LightFile();
          f.path = std::move(path);
          ReadLight(f, dec, /*quiet=*/true);
          f.stats = counted;
          f.err = core::Error();
          for (ThreadKey& key : f.keys) key.file_rank = rank[fi];
        }
        joined[g] = ThreadFiles(*index, files, false);
        held_bytes.fetch_add(records_bytes(files));
      }
    });
    for (size_t g = 0; g < joined.size(); ++g) add_found(joined[g].sessions, together[g]);
  }
  threaded = decltype(threaded)();
  // The sessions in the order a threading of the whole folder gives them.
  std::sort(found.begin(), found.end(), FoundBefore);
  log::Info("ParseProjectSessions: Completed parsing",
            {{"sessions", static_cast<int64_t>(found.size())},
             {"duration", FormatDuration(std::chrono::steady_clock::now() - start)}});

  // The sessions that will be delivered: the checks of ProcessSession that
  // the keys can answer (safe ID, something after the warm-up, a string
  // creation time).
  for (auto& s : found) {
    const std::string& sid = s.session_id;
    if (auto bad = kit::ValidateSessionID(sid)) {
      log::Warn("Skipping session with an unsafe session ID", {{"sessionId", sid}, {"error", bad}});
      continue;
    }
    if (s.warmup_only) {
      log::Debug("Skipping warmup-only session", {{"sessionId", sid}});
      continue;
    }
    if (!s.timed) continue;
    spi::SessionJob job;
    job.SessionID = sid;
    job.Weight = s.weight;
    if (s.held) {
      auto refs = std::make_shared<std::vector<std::pair<uint32_t, uint32_t>>>(std::move(s.refs));
      job.Build = [index, refs, sid, workspace_root, options]() -> std::optional<spi::AgentChatSession> {
        std::vector<JSONLRecord> records = ReadSessionRecords(*index, *refs, options);
        if (records.empty()) return std::nullopt;
        return ProcessSession(sid, records, workspace_root, options.DebugRaw, options.RawData);
      };
    } else {
      auto again = std::make_shared<ReadAgain>();
      for (uint32_t fi : owners[s.owner]) {
        again->paths.push_back(index->files[fi].path);
        again->ranks.push_back(rank[fi]);
      }
      again->session_id = sid;
      again->root_ts = std::move(s.root_ts);
      again->root_rank = s.root_rank;
      again->root_line = s.root_line;
      job.Build = [again, workspace_root, options]() -> std::optional<spi::AgentChatSession> {
        std::vector<JSONLRecord> records = again->Records(options);
        if (records.empty()) return std::nullopt;
        return ProcessSession(again->session_id, records, workspace_root, options.DebugRaw, options.RawData);
      };
    }
    s.refs = decltype(s.refs)();
    jobs.push_back(std::move(job));
  }
  return jobs;
}

}  // namespace

void SetHeldRecordBytesForTest(int64_t bytes) { g_held_bytes_for_test.store(bytes); }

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
