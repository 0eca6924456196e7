// storerun: `vellumark sync`, its no-change re-run, a full re-run over the
// index it wrote (its no-change cache dropped), `reindex` into a new index
// and `sync codex`, of one or more vellumark binaries side by side with a
// usage-only reader (ccusage) over the same generated stores, interleaved
// round by round, so that a noisy shared machine weighs on all of them
// alike. Prints min/median/max of every figure and of the ratios,
// peak resident sets, and the floors beside them.
//
//   vellumark_storerun [--bin NAME=PATH]... [--ccusage PATH] [--sizes 64,256,1024]
//                      [--runs N] [--codex-mb 200] [--dir DIR] [--no-workers1]
//                      [--no-codex] [--no-claude] [--real FIXTURES | --dense]
//   vellumark_storerun --fts-floors INDEX.db [--runs N] [--dir DIR]
//
// Stores (cached in DIR, default $TMPDIR/vellumark-storerun):
//   - Claude Code, one project per size: hundreds of sessions, most small, a
//     few of tens of MB, sub-agent files beside them (no single giant that
//     would hide the per-session costs);
//     With --real, the real transcripts of FIXTURES copied with fresh IDs
//     into one project instead (their own mix of progress, tool and text
//     records); with --dense, generated without progress records (every
//     record is conversation text or tool output);
//   - Codex, one project of small rollouts (none above 1 MB).
// With more than one size, the first sync's wall and peak of each size
// against the size before it and against the smallest, round by round.
// Every run gets a fresh private HOME; the project's own .vellumark is
// removed before each first run. Before each run but the no-change one,
// what earlier runs wrote is removed and the file system synced.
//
// Floors: simdjson alone over every line of the store on all cores (bare
// parse); the bare FTS5 insert of the bodies the first run indexed, one
// writer, with the index's settings and with bulk settings (no journal, no
// syncs, large pages); the peak-RSS target 3 x largest file + 100 MB; the
// cores' worth of all threads of a CPU-bound loop (the most the default
// workers can gain over one), and what that gives at the default run's CPU
// time.
// --fts-floors times only the bulk insert of an index's bodies, with one
// writer and spread over 2, 4 and 8 threads (combining included), each in
// a child of its own for its peak.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <simdjson.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "benchutil.h"
#include "corpus/claude_corpus.h"
#include "corpus/codex_corpus.h"
#include "ftsfloor.h"
#include "testing/quietfork.h"

namespace {

namespace fs = std::filesystem;
using vellumark::bench::kMB;

struct Run {
  double secs = 0, peak_mb = 0, cpu_s = 0;
  bool ok = false;
};

// One program with an explicit environment (nothing inherited but PATH and
// the locale), in `cwd`, output discarded.
Run Exec(const std::vector<std::string>& argv, const std::string& cwd,
         const std::vector<std::pair<std::string, std::string>>& env) {
  std::vector<std::string> envs;
  for (const char* keep : {"PATH", "LANG", "LC_ALL", "TMPDIR"}) {
    if (const char* v = std::getenv(keep)) envs.push_back(std::string(keep) + "=" + v);
  }
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = vellumark::testing::ForkQuiet();
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(127);
    vellumark::bench::TraceMe();
    execve(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
  const vellumark::bench::TracedExit e = vellumark::bench::WaitTraced(pid);
  Run r;
  r.secs = vellumark::bench::SecondsSince(t0);
  r.peak_mb = e.peak_kb / 1024.0;
  r.cpu_s = e.user_s + e.sys_s;
  r.ok = e.status == 0;
  return r;
}

// Figures in the order they were first recorded, with a note printed beside.
struct Table {
  std::vector<std::string> order;
  std::map<std::string, std::vector<double>> values;
  std::map<std::string, std::string> notes;
  void Add(const std::string& name, double v, const std::string& note = "") {
    if (!values.count(name)) order.push_back(name);
    values[name].push_back(v);
    if (!note.empty()) notes[name] = note;
  }
  void Print(const std::string& title) const {
    std::printf("\n%s\n  %-44s %9s %9s %9s   %s\n", title.c_str(), "figure", "min", "median", "max", "beside");
    for (const auto& name : order) {
      std::vector<double> v = values.at(name);
      std::sort(v.begin(), v.end());
      const double med = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
      auto n = notes.find(name);
      std::printf("  %-44s %9.3f %9.3f %9.3f   %s\n", name.c_str(), v.front(), med, v.back(),
                  n == notes.end() ? "" : n->second.c_str());
    }
    std::fflush(stdout);
  }
};

// simdjson alone over every line of the files, one file per task on all
// cores: the least any reader of the store spends.
double BareParseSeconds(const std::vector<std::string>& files) {
  std::atomic<size_t> next{0};
  auto t0 = std::chrono::steady_clock::now();
  auto worker = [&] {
    simdjson::dom::parser parser;
    std::string buf;
    for (size_t i; (i = next.fetch_add(1)) < files.size();) {
      std::ifstream in(files[i], std::ios::binary | std::ios::ate);
      const size_t size = static_cast<size_t>(in.tellg());
      in.seekg(0);
      buf.resize(size + simdjson::SIMDJSON_PADDING);
      in.read(buf.data(), static_cast<std::streamsize>(size));
      for (size_t pos = 0; pos < size;) {
        const char* nl = static_cast<const char*>(std::memchr(buf.data() + pos, '\n', size - pos));
        const size_t end = nl ? static_cast<size_t>(nl - buf.data()) : size;
        if (end > pos) {
          simdjson::dom::element doc;
          (void)parser.parse(buf.data() + pos, end - pos, false).get(doc);
        }
        pos = end + 1;
      }
    }
  };
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < std::max(1u, std::thread::hardware_concurrency()); ++t) threads.emplace_back(worker);
  for (auto& t : threads) t.join();
  return vellumark::bench::SecondsSince(t0);
}

// How many cores' worth of work the machine gives all its threads at once:
// a CPU-bound loop on every thread against the same loop alone. The
// default workers cannot beat one worker by more than this.
double CoresWorth() {
  auto spin = [] {
    volatile uint64_t x = 0;
    for (uint64_t i = 0; i < 400'000'000; ++i) x = x + i * 2654435761u;
  };
  // The loop alone, at its best of two: a preempted run would inflate the
  // figure.
  double one = 0;
  for (int k = 0; k < 2; ++k) {
    const auto t0 = std::chrono::steady_clock::now();
    spin();
    const double secs = vellumark::bench::SecondsSince(t0);
    one = k == 0 ? secs : std::min(one, secs);
  }
  const unsigned n = std::max(1u, std::thread::hardware_concurrency());
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (unsigned k = 0; k < n; ++k) threads.emplace_back(spin);
  for (auto& t : threads) t.join();
  return n * one / vellumark::bench::SecondsSince(t0);
}

std::vector<std::string> JSONLFiles(const std::string& dir) {
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && e.path().extension() == ".jsonl") files.push_back(e.path().string());
  }
  return files;
}

std::string Fmt(const char* f, double a, double b = 0) {
  char buf[160];
  std::snprintf(buf, sizeof buf, f, a, b);
  return buf;
}

struct Options {
  std::vector<std::pair<std::string, std::string>> bins;
  std::string ccusage = "/work/ccusage/node_modules/.bin/ccusage";
  std::vector<uint64_t> sizes = {64, 256, 1024};
  int runs = 3;
  uint64_t codex_mb = 200;
  std::string dir = (fs::temp_directory_path() / "vellumark-storerun").string();
  bool workers1 = true, codex = true, claude = true;
  std::string real_from;  // fixtures copied with fresh IDs instead of a generated store
  bool dense = false;     // a generated store without progress records
  std::string fts_floors;  // an index whose bodies the FTS5 floors insert
};

// A fresh private HOME under the work directory. Every earlier run's HOME
// goes first, and `project`'s own .vellumark when one is given; then the
// file system is synced, so that no run writes back another's files while
// it is timed. Without that sync, on ext4 without a journal, a new file
// skips every inode deleted in the last five minutes whose table block is
// still dirty: each round's first sync created its history files past
// every earlier round's deleted ones, and by the later rounds file
// creation took four to five times the CPU time it takes on a synced file
// system (a one-thread first sync of 256 MiB: 130 ms against 30 ms).
std::string FreshHome(const Options& o, const std::string& tag, const std::string& project = "") {
  const fs::path homes = fs::path(o.dir) / "homes";
  fs::remove_all(homes);
  if (!project.empty()) fs::remove_all(fs::path(project) / ".vellumark");
  if (int fd = ::open(o.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
    (void)::syncfs(fd);
    ::close(fd);
  }
  fs::path h = homes / tag;
  fs::create_directories(h);
  return h.string();
}

// Drops the no-change cache of the index at `db`, as a session that changed
// makes the next sync read everything: false when it could not.
bool DropSyncCache(const fs::path& db) {
  sqlite3* h = nullptr;
  const bool ok = sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
                  sqlite3_exec(h, "DELETE FROM sync_cache", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(h);
  return ok;
}

std::vector<std::string> VmArgs(const std::string& bin, std::vector<std::string> rest) {
  std::vector<std::string> a = {bin, "--no-version-check", "--no-usage-analytics"};
  a.insert(a.end(), rest.begin(), rest.end());
  return a;
}

// A binary's first-sync figures of one size, round by round.
struct SizeFigures {
  uint64_t mb = 0;
  std::map<std::string, std::vector<double>> secs, peak;
};

void ClaudeSize(const Options& o, uint64_t mb, std::vector<SizeFigures>* sizes) {
  vellumark::bench::ClaudeCorpusOptions co;
  co.total_bytes = mb << 20;
  co.giant_files = 0;
  co.sessions_per_project = 1 << 30;
  co.real_from = o.real_from;
  co.progress_records = !o.dense;
  const std::string kind = !o.real_from.empty() ? "claude-real-" : o.dense ? "claude-dense-" : "claude-";
  co.root = (fs::path(o.dir) / (kind + std::to_string(mb) + "mb")).string();
  vellumark::bench::WriteClaudeCorpusInChild(co);
  const vellumark::bench::ClaudeCorpus corpus = vellumark::bench::WriteClaudeCorpus(co);
  if (corpus.projects.empty()) {
    std::fprintf(stderr, "no corpus at %s\n", co.root.c_str());
    return;
  }
  const auto& project = corpus.projects[0];
  const double store_mb = corpus.bytes / kMB;
  const double rss_target = 3 * corpus.largest_file / kMB + 100;
  const std::string empty_codex = (fs::path(o.dir) / "empty-codex").string();
  fs::create_directories(empty_codex);

  Table t;
  std::string first_index;  // an index a first run wrote, for the FTS floors
  for (int round = 0; round < o.runs; ++round) {
    // Rotate who goes first each round.
    const size_t n = o.bins.size() + 1;
    for (size_t k = 0; k < n; ++k) {
      const size_t who = (k + static_cast<size_t>(round)) % n;
      if (who == o.bins.size()) {
        const std::string home = FreshHome(o, "ccusage");
        Run r = Exec({o.ccusage, "claude", "session", "--offline", "--json"}, project.path,
                     {{"HOME", home}, {"CLAUDE_CONFIG_DIR", corpus.config_dir}});
        if (!r.ok) std::fprintf(stderr, "ccusage claude failed\n");
        t.Add("ccusage claude session s", r.secs);
        t.Add("ccusage claude session peak MiB", r.peak_mb);
        continue;
      }
      const auto& [name, bin] = o.bins[who];
      auto env = [&](const std::string& home) {
        return std::vector<std::pair<std::string, std::string>>{
            {"HOME", home}, {"CLAUDE_CONFIG_DIR", corpus.config_dir}, {"CODEX_HOME", empty_codex}};
      };
      const std::string home = FreshHome(o, name + "-sync", project.path);
      Run first = Exec(VmArgs(bin, {"sync", "claude", "--no-cloud-sync"}), project.path, env(home));
      Run again = Exec(VmArgs(bin, {"sync", "claude", "--no-cloud-sync"}), project.path, env(home));
      // A full run over the index the first one wrote: every row is
      // compared with the one stored, which must not hold the index in
      // memory.
      const bool dropped = DropSyncCache(fs::path(home) / ".vellumark" / "sessions.db");
      Run over = Exec(VmArgs(bin, {"sync", "claude", "--no-cloud-sync"}), project.path, env(home));
      if (first_index.empty() && first.ok) {
        first_index = (fs::path(o.dir) / "floor-index.db").string();
        fs::copy_file(fs::path(home) / ".vellumark" / "sessions.db", first_index,
                      fs::copy_options::overwrite_existing);
      }
      const std::string rhome = FreshHome(o, name + "-reindex");
      Run reindex = Exec(VmArgs(bin, {"reindex"}), project.path, env(rhome));
      if (!first.ok || !again.ok || !dropped || !over.ok || !reindex.ok) {
        std::fprintf(stderr, "%s: a run failed\n", name.c_str());
      }
      t.Add(name + " first sync s", first.secs);
      t.Add(name + " first sync CPU s", first.cpu_s);
      t.Add(name + " first sync peak MiB", first.peak_mb, Fmt("target < %.0f", rss_target));
      t.Add(name + " no-change sync s", again.secs);
      t.Add(name + " first / no-change x", first.secs / again.secs, "target >= 10");
      t.Add(name + " full sync over its index s", over.secs);
      t.Add(name + " full sync over its index peak MiB", over.peak_mb, Fmt("target < %.0f", rss_target));
      t.Add(name + " reindex s", reindex.secs);
      t.Add(name + " reindex MB/s", store_mb / reindex.secs, "target >= 150");
      t.Add(name + " reindex peak MiB", reindex.peak_mb, Fmt("target < %.0f", rss_target));
      if (o.workers1) {
        const std::string h1 = FreshHome(o, name + "-w1", project.path);
        auto e1 = env(h1);
        e1.push_back({"VELLUMARK_WORKERS", "1"});
        Run one = Exec(VmArgs(bin, {"sync", "claude", "--no-cloud-sync"}), project.path, e1);
        t.Add(name + " first sync, 1 worker s", one.secs);
        // Its index writer and flushers run beside it: more than one core.
        t.Add(name + " first sync, 1 worker CPU s", one.cpu_s);
        t.Add(name + " 1 worker / default workers x", one.secs / first.secs, "target >= 3");
      }
    }
    if (o.workers1) {
      const double worth = CoresWorth();
      t.Add("host: cores' worth of all threads x", worth, "ceiling of 1 worker / default workers");
      // The ratio the default run could reach were all of its CPU time
      // spread over that many cores: the one-worker run's time against
      // the default run's CPU time over the cores' worth, in this round.
      for (const auto& [name, bin] : o.bins) {
        const double one = t.values[name + " first sync, 1 worker s"].back();
        const double cpu = t.values[name + " first sync CPU s"].back();
        t.Add(name + " 1 worker / default, ceiling x", one * worth / cpu, "at its CPU time");
      }
    }
    // Ratios within the round, against the usage-only reader.
    const double peer = t.values["ccusage claude session s"].back();
    for (const auto& [name, bin] : o.bins) {
      t.Add(name + " first sync / ccusage x", t.values[name + " first sync s"].back() / peer,
            o.dense ? "target <= 2.5 (content-dense)" : "target <= 1.5");
      t.Add(name + " reindex / ccusage x", t.values[name + " reindex s"].back() / peer, "target <= 2.5");
    }
  }
  SizeFigures& fig = sizes->emplace_back();
  fig.mb = mb;
  for (const auto& [name, bin] : o.bins) {
    fig.secs[name] = t.values[name + " first sync s"];
    fig.peak[name] = t.values[name + " first sync peak MiB"];
  }
  const double parse = BareParseSeconds(JSONLFiles(corpus.config_dir));
  t.Add("floor: bare parse, all cores s", parse, Fmt("%.0f MB/s", store_mb / parse));
  if (!first_index.empty()) {
    double body = 0;
    const std::string scratch = (fs::path(o.dir) / "floor-scratch.db").string();
    const double fts = vellumark::bench::FtsInsertFloor(first_index, scratch, 256, &body);
    const double bulk = vellumark::bench::FtsInsertFloor(first_index, scratch, 256, &body, true);
    t.Add("floor: FTS5 insert, index settings s", fts, Fmt("%.1f MB of bodies", body / kMB));
    t.Add("floor: FTS5 insert, bulk settings s", bulk, Fmt("%.1f MB of bodies", body / kMB));
  }
  char title[256];
  std::snprintf(title, sizeof title,
                "Claude Code store%s %llu MiB: %.1f MB in %llu files (%d sessions), largest %.1f MB; %u cores; %d rounds",
                !o.real_from.empty() ? " (real transcripts)" : o.dense ? " (content-dense)" : "",
                static_cast<unsigned long long>(mb), store_mb, static_cast<unsigned long long>(corpus.files),
                project.sessions, corpus.largest_file / kMB, std::thread::hardware_concurrency(), o.runs);
  t.Print(title);
}

// Growth with the store: wall against the size before, peak against the
// smallest size, each round's figures paired.
void PrintScaling(const Options& o, const std::vector<SizeFigures>& sizes) {
  if (sizes.size() < 2) return;
  Table t;
  for (const auto& [name, bin] : o.bins) {
    for (size_t k = 1; k < sizes.size(); ++k) {
      const auto& a = sizes[k - 1].secs.at(name);
      const auto& b = sizes[k].secs.at(name);
      const double grow = static_cast<double>(sizes[k].mb) / sizes[k - 1].mb;
      for (size_t r = 0; r < std::min(a.size(), b.size()); ++r) {
        t.Add(name + Fmt(" first sync wall %.0f / %.0f MiB x", sizes[k].mb, sizes[k - 1].mb), b[r] / a[r],
              Fmt("target <= %.2f", 1.1 * grow));
      }
      const auto& p0 = sizes[0].peak.at(name);
      const auto& p = sizes[k].peak.at(name);
      for (size_t r = 0; r < std::min(p0.size(), p.size()); ++r) {
        t.Add(name + Fmt(" first sync peak %.0f / %.0f MiB x", sizes[k].mb, sizes[0].mb), p[r] / p0[r],
              "target <= 1.2 (from 2 GiB on)");
      }
    }
  }
  t.Print("Growth with the store's size");
}

void CodexStore(const Options& o) {
  vellumark::bench::CodexCorpusOptions co;
  co.total_bytes = o.codex_mb << 20;
  co.max_file_bytes = 1 << 20;
  co.projects = 1;
  co.root = (fs::path(o.dir) / ("codex-" + std::to_string(o.codex_mb) + "mb")).string();
  // Written in a child so that the generator's memory never counts here.
  if (pid_t pid = fork(); pid == 0) {
    vellumark::bench::WriteCodexCorpus(co);
    _exit(0);
  } else if (pid > 0) {
    waitpid(pid, nullptr, 0);
  }
  const vellumark::bench::CodexCorpus corpus = vellumark::bench::WriteCodexCorpus(co);
  const std::string project = corpus.projects[0].path;
  const std::string empty_claude = (fs::path(o.dir) / "empty-claude").string();
  fs::create_directories(empty_claude);
  Table t;
  for (int round = 0; round < o.runs; ++round) {
    const size_t n = o.bins.size() + 1;
    for (size_t k = 0; k < n; ++k) {
      const size_t who = (k + static_cast<size_t>(round)) % n;
      if (who == o.bins.size()) {
        const std::string home = FreshHome(o, "ccusage");
        Run r = Exec({o.ccusage, "codex", "session", "--offline", "--json"}, project,
                     {{"HOME", home}, {"CODEX_HOME", corpus.codex_home}});
        if (!r.ok) std::fprintf(stderr, "ccusage codex failed\n");
        t.Add("ccusage codex session s", r.secs);
        t.Add("ccusage codex session peak MiB", r.peak_mb);
        continue;
      }
      const auto& [name, bin] = o.bins[who];
      const std::string home = FreshHome(o, name + "-codex", project);
      Run r = Exec(VmArgs(bin, {"sync", "codex", "--no-cloud-sync"}), project,
                   {{"HOME", home}, {"CODEX_HOME", corpus.codex_home}, {"CLAUDE_CONFIG_DIR", empty_claude}});
      if (!r.ok) std::fprintf(stderr, "%s: sync codex failed\n", name.c_str());
      t.Add(name + " sync codex s", r.secs);
      t.Add(name + " sync codex peak MiB", r.peak_mb, "target < 150");
    }
    const double peer = t.values["ccusage codex session s"].back();
    for (const auto& [name, bin] : o.bins) {
      t.Add(name + " sync codex / ccusage x", t.values[name + " sync codex s"].back() / peer);
    }
  }
  const double parse = BareParseSeconds(corpus.files);
  t.Add("floor: bare parse, all cores s", parse, Fmt("%.0f MB/s", corpus.bytes / kMB / parse));
  char title[200];
  std::snprintf(title, sizeof title, "Codex store: %.1f MB in %zu rollouts, largest %.1f MB; %d rounds",
                corpus.bytes / kMB, corpus.files.size(), corpus.largest_file / kMB, o.runs);
  t.Print(title);
}

// The bulk FTS5 floors of one index, one writer against several threads,
// interleaved round by round; each insert runs in a child of its own.
void FtsFloors(const Options& o) {
  const std::string scratch = (fs::path(o.dir) / "fts-floor-scratch.db").string();
  Table t;
  double body = 0;
  if (pid_t pid = fork(); pid == 0) {
    // Warms the page cache, and checks the combined index once, in a child:
    // the children's peaks start from this process's pages.
    if (vellumark::bench::FtsPartsFloor(o.fts_floors, scratch, 4, 256, true) <= 0) _exit(1);
    _exit(0);
  } else if (pid > 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    if (status != 0) std::fprintf(stderr, "the combined index failed its check\n");
  }
  {
    sqlite3* db = nullptr;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_open_v2(o.fts_floors.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, "SELECT sum(length(body)) FROM sessions_fts", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      body = sqlite3_column_double(st, 0);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
  const int counts[] = {1, 2, 4, 8};
  for (int round = 0; round < o.runs; ++round) {
    for (size_t k = 0; k < std::size(counts); ++k) {
      const int parts = counts[(k + static_cast<size_t>(round)) % std::size(counts)];
      int pipefd[2];
      if (pipe(pipefd) != 0) return;
      pid_t pid = fork();
      if (pid == 0) {
        close(pipefd[0]);
        double b = 0;
        const double secs = parts == 1 ? vellumark::bench::FtsInsertFloor(o.fts_floors, scratch, 256, &b, true)
                                       : vellumark::bench::FtsPartsFloor(o.fts_floors, scratch, parts, 256);
        (void)!write(pipefd[1], &secs, sizeof secs);
        _exit(0);
      }
      close(pipefd[1]);
      double secs = 0;
      (void)!read(pipefd[0], &secs, sizeof secs);
      close(pipefd[0]);
      struct rusage ru {};
      int status = 0;
      wait4(pid, &status, 0, &ru);
      const std::string name = parts == 1 ? "bulk FTS5 insert, 1 writer" : Fmt("bulk FTS5 insert, %.0f parts", parts);
      if (secs <= 0) std::fprintf(stderr, "%s failed\n", name.c_str());
      t.Add(name + " s", secs, Fmt("%.1f MB of bodies", body / kMB));
      t.Add(name + " CPU s", ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6);
      t.Add(name + " peak MiB", ru.ru_maxrss / 1024.0);
    }
  }
  t.Print("FTS5 floors of " + o.fts_floors + Fmt(", %.0f cores", std::thread::hardware_concurrency()));
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--bin") {
      const std::string v = next();
      const size_t eq = v.find('=');
      if (eq == std::string::npos) {
        o.bins.push_back({"vellumark" + std::to_string(o.bins.size() + 1), v});
      } else {
        o.bins.push_back({v.substr(0, eq), v.substr(eq + 1)});
      }
    } else if (a == "--ccusage") {
      o.ccusage = next();
    } else if (a == "--sizes") {
      o.sizes.clear();
      const std::string v = next();
      for (size_t p = 0; p < v.size();) {
        size_t c = v.find(',', p);
        if (c == std::string::npos) c = v.size();
        o.sizes.push_back(std::strtoull(v.substr(p, c - p).c_str(), nullptr, 10));
        p = c + 1;
      }
    } else if (a == "--runs") {
      o.runs = std::max(1, std::atoi(next().c_str()));
    } else if (a == "--codex-mb") {
      o.codex_mb = std::strtoull(next().c_str(), nullptr, 10);
    } else if (a == "--dir") {
      o.dir = next();
    } else if (a == "--no-workers1") {
      o.workers1 = false;
    } else if (a == "--no-codex") {
      o.codex = false;
    } else if (a == "--no-claude") {
      o.claude = false;
    } else if (a == "--real") {
      o.real_from = next();
    } else if (a == "--dense") {
      o.dense = true;
    } else if (a == "--fts-floors") {
      o.fts_floors = next();
    } else {
      std::fprintf(stderr,
                   "usage: %s [--bin NAME=PATH]... [--ccusage PATH] [--sizes 64,256,1024] [--runs N]\n"
                   "          [--codex-mb MB] [--dir DIR] [--no-workers1] [--no-codex] [--no-claude]\n"
                   "          [--real FIXTURES | --dense]\n",
                   argv[0]);
      return 2;
    }
  }
  if (o.bins.empty()) {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    o.bins.push_back({"vellumark", (self.parent_path().parent_path() / "vellumark").string()});
  }
  for (auto& [name, bin] : o.bins) bin = fs::absolute(bin).string();
  fs::create_directories(o.dir);
  if (!o.fts_floors.empty()) {
    FtsFloors(o);
    return 0;
  }
  if (!fs::exists(o.ccusage)) {
    std::fprintf(stderr, "ccusage not found at %s (npm install --prefix /work/ccusage ccusage@20.0.24)\n",
                 o.ccusage.c_str());
    return 2;
  }
  if (o.claude) {
    std::vector<SizeFigures> sizes;
    for (uint64_t mb : o.sizes) ClaudeSize(o, mb, &sizes);
    PrintScaling(o, sizes);
  }
  if (o.codex) CodexStore(o);
  return 0;
}
