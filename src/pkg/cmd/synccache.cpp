#include "pkg/cmd/synccache.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <functional>
#include <future>

#include <fmt/format.h>

#include "pkg/cmd/state.h"
#include "pkg/core/threads.h"
#include "pkg/encoding/json.h"
#include "pkg/kit/fastjson.h"
#include "pkg/kit/fileio.h"
#include "pkg/kit/jsonrecord.h"
#include "pkg/session/files.h"
#include "pkg/session/pipeline.h"
#include "pkg/spi/provider.h"

namespace vellumark::cmd {

namespace {

bool TelemetryExporting() {
  auto telemetry = session::GetSessionTelemetry();
  return telemetry && telemetry->Exporting();
}

// How long before a read-back a history file's last change must lie for
// the read to give it a stamp (see Replayable): far above any clock tick.
constexpr int64_t kSettledNs = int64_t{2} * 1000 * 1000 * 1000;

// Runs each(0) .. each(n - 1) for the history files, on several threads
// when there are many: a stat of each, one after another, took 16 ms for
// the 2,192 of a 1 GiB project (at the end of its first sync, and in every
// sync that finds it unchanged).
void ForEachFile(size_t n, const std::function<void(size_t)>& each) { spi::ForEachOnThreads(n, 64, each); }

std::optional<FileStamp> StampOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileStamp{static_cast<int64_t>(st.st_dev), static_cast<int64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
                   kit::Nanos(st.st_mtim), kit::Nanos(st.st_ctim)};
}

encoding::Value StatsValue(const session::SessionStatistics& st) {
  encoding::Value v = encoding::Value::NewObject();
  v.Set("user_message_count", encoding::Value(st.user_message_count));
  v.Set("agent_message_count", encoding::Value(st.agent_message_count));
  v.Set("start_timestamp", encoding::Value(st.start_timestamp));
  v.Set("end_timestamp", encoding::Value(st.end_timestamp));
  v.Set("markdown_size_bytes", encoding::Value(st.markdown_size_bytes));
  v.Set("provider", encoding::Value(st.provider));
  return v;
}

std::optional<std::vector<CachedSession>> DecodeCache(std::string_view text, const std::string& options) {
  // Read in place by the fast parser: a tree of the whole cache took longer
  // than every other check of an unchanged run.
  std::string padded;
  kit::AssignPadded(padded, text);
  kit::JSONNode root;
  if (kit::ParseJSONDocument(padded.data(), padded.size(), root, /*as_generic=*/false) || !root.IsObject()) {
    return std::nullopt;
  }
  const kit::JSONNode opts = root.Find("options");
  const kit::JSONNode list = root.Find("sessions");
  if (!opts.IsString() || opts.AsString() != options || !list.IsArray()) return std::nullopt;
  auto str = [](const kit::JSONNode& v, std::string_view k) -> std::string {
    const kit::JSONNode m = v.Find(k);
    return m.IsString() ? std::string(m.AsString()) : std::string();
  };
  auto num = [](const kit::JSONNode& v, std::string_view k) -> int64_t {
    const kit::JSONNode m = v.Find(k);
    return m.IsNumber() ? m.AsInt() : 0;
  };
  std::vector<CachedSession> out;
  const bool whole = list.EachItem([&](const kit::JSONNode& v) {
    if (!v.IsObject()) return false;
    CachedSession cs;
    cs.id = str(v, "id");
    cs.created_at = str(v, "created_at");
    cs.slug = str(v, "slug");
    cs.digest = str(v, "digest");
    cs.markdown_size = num(v, "markdown_size");
    if (const kit::JSONNode st = v.Find("stats"); st.IsObject()) {
      session::SessionStatistics e;
      e.user_message_count = num(st, "user_message_count");
      e.agent_message_count = num(st, "agent_message_count");
      e.start_timestamp = str(st, "start_timestamp");
      e.end_timestamp = str(st, "end_timestamp");
      e.markdown_size_bytes = num(st, "markdown_size_bytes");
      e.provider = str(st, "provider");
      cs.stats = std::move(e);
    }
    if (const kit::JSONNode f = v.Find("file"); f.IsObject()) {
      cs.file = FileStamp{num(f, "dev"), num(f, "ino"), num(f, "size"), num(f, "mtime_ns"), num(f, "ctime_ns")};
    }
    out.push_back(std::move(cs));
    return true;
  });
  if (!whole) return std::nullopt;
  return out;
}

}  // namespace

std::string Digest(std::string_view text) {
  uint64_t a = 1469598103934665603ull ^ text.size(), b = 0x9e3779b97f4a7c15ull;
  auto mix = [](uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    return x;
  };
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    a = (a ^ w) * 0x100000001b3ull;
    a ^= a >> 29;
    b = mix(b + w);
  }
  for (; i < text.size(); ++i) {
    a = (a ^ static_cast<unsigned char>(text[i])) * 0x100000001b3ull;
    b = mix(b + static_cast<unsigned char>(text[i]));
  }
  return fmt::format("{:016x}{:016x}", mix(a), b);
}

int64_t RealTimeNs() {
  timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

std::string HistoryPathOf(const CachedSession& cs, const std::string& history_dir) {
  spi::AgentChatSession named;
  named.SessionID = cs.id;
  named.CreatedAt = cs.created_at;
  named.Slug = cs.slug;
  return session::BuildSessionFilePath(named, history_dir, true);
}

void StampHistoryFiles(std::vector<CachedSession>& sessions, const std::string& history_dir) {
  ForEachFile(sessions.size(), [&](size_t i) {
    CachedSession& cs = sessions[i];
    auto stamp = StampOf(HistoryPathOf(cs, history_dir));
    if (cs.committed_ns > 0 && stamp && stamp->size == cs.markdown_size && stamp->ctime_ns <= cs.committed_ns) {
      cs.file = *stamp;
    }
  });
}

std::string EncodeCache(const SyncCache& c) {
  encoding::Value root = encoding::Value::NewObject();
  root.Set("options", encoding::Value(c.options));
  encoding::Value list = encoding::Value::NewArray();
  for (const auto& cs : c.sessions) {
    encoding::Value v = encoding::Value::NewObject();
    v.Set("id", encoding::Value(cs.id));
    v.Set("created_at", encoding::Value(cs.created_at));
    v.Set("slug", encoding::Value(cs.slug));
    v.Set("digest", encoding::Value(cs.digest));
    v.Set("markdown_size", encoding::Value(cs.markdown_size));
    if (cs.stats) v.Set("stats", StatsValue(*cs.stats));
    if (cs.file) {
      encoding::Value f = encoding::Value::NewObject();
      f.Set("dev", encoding::Value(cs.file->dev));
      f.Set("ino", encoding::Value(cs.file->ino));
      f.Set("size", encoding::Value(cs.file->size));
      f.Set("mtime_ns", encoding::Value(cs.file->mtime_ns));
      f.Set("ctime_ns", encoding::Value(cs.file->ctime_ns));
      v.Set("file", std::move(f));
    }
    list.Push(std::move(v));
  }
  root.Set("sessions", std::move(list));
  return encoding::Encode(root);
}

core::Error SaveReplayStamps(SyncCache& c, const std::string& provider_id,
                             const std::vector<CachedSession>& replayed) {
  if (!c.restamped) return {};
  c.sessions = replayed;
  c.restamped = false;
  return c.store->PutSyncCache(provider_id, c.fingerprint.Key, {c.fingerprint.Value, EncodeCache(c)});
}

namespace {

// What the last full run kept under a fingerprint key, and which of its
// history files still carry their stamps.
struct CachedRun {
  std::string fingerprint;
  std::vector<CachedSession> sessions;
  std::vector<char> unchanged;  // by stamp; the others are read back
};

// The run kept under `key`, when it was made with these options (and, when
// `expected` is given, over sources of that fingerprint).
std::optional<CachedRun> ReadCachedRun(sessionindex::Store& store, const std::string& provider_id,
                                       const std::string& key, const std::string& options,
                                       const std::string& history_dir, const std::string* expected) {
  auto entry = store.GetSyncCache(provider_id, key);
  if (!entry.ok() || !*entry) return std::nullopt;
  if (expected && (*entry)->Fingerprint != *expected) return std::nullopt;
  auto sessions = DecodeCache((*entry)->Results, options);
  if (!sessions) return std::nullopt;
  CachedRun run{std::move((*entry)->Fingerprint), std::move(*sessions), {}};
  run.unchanged.assign(run.sessions.size(), 0);
  if (!cmd::State().sw.only_stats) {
    // A history file with its recorded stamp is as written.
    ForEachFile(run.sessions.size(), [&](size_t i) {
      const auto& cs = run.sessions[i];
      if (cs.file && StampOf(HistoryPathOf(cs, history_dir)) == cs.file) run.unchanged[i] = 1;
    });
  }
  return run;
}

// The run's sessions when they can be replayed: it covered these sources,
// and its history files and index rows are as it left them.
std::optional<std::vector<CachedSession>> Replayable(SyncCache& c, CachedRun run, const std::string& provider_id,
                                                     const std::string& history_dir) {
  if (run.fingerprint != c.fingerprint.Value) return std::nullopt;
  auto& sessions = run.sessions;
  auto& unchanged = run.unchanged;
  const bool check_files = !cmd::State().sw.only_stats;
  bool any_restamped = false;
  if (check_files) {
    // Any file without its stamp is read back and compared, on all cores:
    // together they are about as large as the project's transcripts.
    std::vector<size_t> unstamped;
    for (size_t i = 0; i < sessions.size(); ++i) {
      if (!unchanged[i]) unstamped.push_back(i);
    }
    // A file found as written is stamped again, or every later run would
    // read it back too (history files rewritten with the same text, by a
    // checkout or another index's sync). With its stamp from before the
    // read, when that did not change during the read and its change time
    // lies well before it: change times move only as often as the kernel's
    // clock ticks, so a write within the tick of the last one keeps it.
    const int64_t settled = RealTimeNs() - kSettledNs;
    std::atomic<bool> restamped{false};
    std::atomic<size_t> next{0};
    const size_t n = std::min<size_t>(static_cast<size_t>(std::max(1, spi::SessionWorkerCount())), unstamped.size());
    core::RunParts(n, [&](size_t) {
      for (size_t k; (k = next.fetch_add(1)) < unstamped.size();) {
        const size_t i = unstamped[k];
        auto& cs = sessions[i];
        const std::string path = HistoryPathOf(cs, history_dir);
        const auto before = StampOf(path);
        // Regular files only: anything else at the path is not as written.
        auto text = kit::ReadRegularFile(path);
        unchanged[i] = text.ok() && static_cast<int64_t>(text->size()) == cs.markdown_size && Digest(*text) == cs.digest;
        if (unchanged[i] && before && before->size == cs.markdown_size && before->ctime_ns < settled &&
            StampOf(path) == before) {
          cs.file = before;
          restamped.store(true, std::memory_order_relaxed);
        }
      }
    });
    any_restamped = restamped.load();
  }
  std::vector<std::string_view> ids;
  ids.reserve(sessions.size());
  for (const auto& cs : sessions) ids.push_back(cs.id);
  auto exist = c.store->ExistAll(provider_id, ids);
  if (!exist.ok() || !*exist) return std::nullopt;
  if (check_files && std::find(unchanged.begin(), unchanged.end(), 0) != unchanged.end()) return std::nullopt;
  c.restamped = any_restamped;
  return std::move(sessions);
}

}  // namespace

std::optional<SyncCache> OpenSyncCache(spi::Provider& provider, const std::string& provider_id,
                                       const std::string& project_path, bool debug_raw, bool uploads_possible,
                                       const std::function<void()>& meanwhile, const std::string* replay_history_dir,
                                       std::optional<std::vector<CachedSession>>* replay) {
  auto& sw = cmd::State().sw;
  auto* fingerprinter = dynamic_cast<spi::SessionSourceFingerprinter*>(&provider);
  if (!fingerprinter || debug_raw || uploads_possible || sw.only_cloud_sync || sw.local_time_zone ||
      TelemetryExporting()) {
    if (meanwhile) meanwhile();
    return std::nullopt;
  }
  const std::string options =
      fmt::format("version={} index={} provider={} project={} redact={} stats={}", cmd::State().version,
                  sessionindex::kIndexVersion, provider_id, project_path, !sw.no_redact_secrets, !sw.no_stats);
  auto open_store = []() -> std::unique_ptr<sessionindex::Store> {
    auto path = sessionindex::DefaultPath();
    if (!path.ok()) return nullptr;
    auto store = sessionindex::Store::Open(*path);
    return store.ok() ? std::move(store).value() : nullptr;
  };
  const bool replaying = replay && replay_history_dir;
  auto fingerprint = [&] { return fingerprinter->SessionSourceFingerprint(project_path); };
  std::unique_ptr<sessionindex::Store> store;
  std::optional<CachedRun> run;
  std::optional<std::string> key;
  // Not in a run held to one thread.
  if (replaying && !meanwhile && spi::SessionWorkerCount() > 1) key = fingerprinter->SessionSourceKey(project_path);
  auto fp = [&] {
    if (key) {
      // What was kept under the key is read, and its history files
      // stat'd, while the sources are fingerprinted (about half of a sync
      // with nothing to do); it is used only if the fingerprints match.
      auto taken = std::async(std::launch::async, fingerprint);
      store = open_store();
      if (store) run = ReadCachedRun(*store, provider_id, *key, options, *replay_history_dir, nullptr);
      return taken.get();
    }
    if (!meanwhile) return fingerprint();
    auto taken = std::async(std::launch::async, fingerprint);
    meanwhile();
    return taken.get();
  }();
  if (!fp.ok() || !fp->has_value()) return std::nullopt;
  if (!store) store = open_store();
  if (!store) return std::nullopt;
  SyncCache c;
  c.store = std::move(store);
  c.fingerprint = std::move(**fp);
  c.options = options;
  if (replaying) {
    if (!key || *key != c.fingerprint.Key) {
      run = ReadCachedRun(*c.store, provider_id, c.fingerprint.Key, options, *replay_history_dir,
                          &c.fingerprint.Value);
    }
    if (run) *replay = Replayable(c, std::move(*run), provider_id, *replay_history_dir);
  }
  return c;
}

}  // namespace vellumark::cmd
