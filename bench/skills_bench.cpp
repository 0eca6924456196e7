// Skills: `skills list --json` through the real binary against the cloud
// stand-in (2,000 library rows of 4 KB SKILL.md, a 2,000-entry lock), lock
// upsert and remove at 5,000 entries, and one install for all seventeen agents.
// Wall time and CPU time are printed side by side: the machine may be loaded.
// Beside each figure its floor: the binary's own start and exit
// (`skills agents`, no request), the stand-in's answer fetched in-process,
// a bare simdjson parse of the answer or the lock, and a bare write and
// rename of the lock's bytes.
#include <benchmark/benchmark.h>
#include <simdjson.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "pkg/cloud/cloud.h"
#include "pkg/cloud/internal.h"
#include "pkg/skills/agents.h"
#include "pkg/skills/lock.h"
#include "pkg/skills/store.h"
#include "tools/cloudstandin/standin.h"

namespace {

namespace fs = std::filesystem;
using namespace vellumark;

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }
double ProcCPU() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

fs::path Home() {
  fs::path root = fs::temp_directory_path() / ("vellumark-bench-skills-" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "home");
  setenv("HOME", (root / "home").c_str(), 1);
  setenv("XDG_STATE_HOME", (root / "home/.local/state").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / "home/.config").c_str(), 1);
  setenv("CODEX_HOME", (root / "home/.codex").c_str(), 1);
  setenv("CLAUDE_CONFIG_DIR", (root / "home/.claude").c_str(), 1);
  return root;
}

// A lock of n entries, every other one ours, written as one document.
void WriteLock(int n) {
  skills::LockFile lock;
  for (int i = 0; i < n; ++i) {
    skills::LockEntry e;
    e.Source = e.SourceType = i % 2 ? "github" : skills::kSourceType;
    e.SourceURL = "https://example.com/skills/" + std::to_string(i);
    e.InstalledAt = e.UpdatedAt = "2026-01-02T03:04:05Z";
    e.Scope = "global";
    e.Agents = {"claude-code", "codex"};
    e.ContentSha = "sha-" + std::to_string(i);
    lock.Skills["skill-" + std::to_string(i)] = e;
  }
  fs::create_directories(fs::path(skills::LockPath()).parent_path());
  std::ofstream(skills::LockPath()) << skills::EncodeLock(lock);
}

struct ProcRun {
  double wall = 0, cpu = 0;
  bool ok = false;
};

// One run of the binary with its output thrown away.
ProcRun RunBinary(const std::string& bin, std::vector<const char*> args) {
  args.insert(args.begin(), "vellumark");
  args.push_back(nullptr);
  ProcRun r;
  double t0 = Now();
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 1);
    dup2(devnull, 2);
    execv(bin.c_str(), const_cast<char* const*>(args.data()));
    _exit(127);
  }
  int st = 0;
  struct rusage ru {};
  wait4(pid, &st, 0, &ru);
  r.wall = Now() - t0;
  r.ok = WIFEXITED(st) && WEXITSTATUS(st) == 0;
  r.cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
  return r;
}

// Milliseconds of the bare simdjson DOM parse of a document (best of 5).
double BareParseMs(const std::string& text) {
  simdjson::dom::parser parser;
  simdjson::padded_string padded(text);
  double best = 1e9;
  for (int i = 0; i < 5; ++i) {
    double t0 = Now();
    simdjson::dom::element doc;
    if (parser.parse(padded).get(doc)) return -1;
    best = std::min(best, Now() - t0);
  }
  return best * 1e3;
}

void BM_SkillsListJSON(benchmark::State& state) {
  fs::path root = Home();
  cloudstandin::Server cloud;
  if (!cloud.Start()) return state.SkipWithError("stand-in did not start");
  std::string rows = "[";
  std::string md = "---\\nname: s\\n---\\n" + std::string(4096 - 16, 'x');
  for (int i = 0; i < 2000; ++i) {
    if (i) rows += ",";
    rows += "{\"name\":\"skill-" + std::to_string(i) + "\",\"state\":\"" + (i % 3 ? "ready" : "review") +
            "\",\"trigger\":\"when things happen\",\"skillMd\":\"" + md + "\",\"contentSha\":\"sha-" +
            std::to_string(i) + "\",\"evidenceRefs\":[\"a\",\"b\"]}";
  }
  cloud.SetSkills(rows + "]");
  WriteLock(2000);
  auto t = cloud.IssueTokens();
  cloud::AuthData d;
  d.CloudRefresh = cloud::CloudRefreshData{t.refresh, "dev@example.com", t.created_at, t.refresh_expires_at, t.created_at};
  d.CloudAccess = cloud::CloudAccessData{t.access, t.created_at, t.access_expires_at};
  (void)cloud::WriteAuthData((root / "home/.vellumark/cli/auth.json").string(), d);
  std::string bin = (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "vellumark").string();
  setenv("VELLUMARK_CLOUD_URL", cloud.URL().c_str(), 1);

  // Floors: start and exit of the binary without a request, and the
  // stand-in's answer on its own.
  double start_best = 1e9, start_cpu = 1e9;
  for (int i = 0; i < 5; ++i) {
    ProcRun r = RunBinary(bin, {"--no-version-check", "--no-usage-analytics", "skills", "agents"});
    start_best = std::min(start_best, r.wall);
    start_cpu = std::min(start_cpu, r.cpu);
  }
  double fetch_best = 1e9;
  std::string body;
  for (int i = 0; i < 5; ++i) {
    cloud::internal::HttpRequest req;
    req.method = "GET";
    req.url = cloud.URL() + "/api/v1/lore/skills/library";
    req.headers = {{"Authorization", "Bearer " + t.access}};
    double t0 = Now();
    auto resp = cloud::internal::Do(req);
    fetch_best = std::min(fetch_best, Now() - t0);
    if (resp.ok()) body = std::move(resp->body);
  }
  double parse_ms = BareParseMs(body);

  double wall = 0, cpu = 0, best = 1e9;
  int runs = 0, failed = 0;
  for (auto _ : state) {
    ProcRun r = RunBinary(bin, {"--no-version-check", "--no-usage-analytics", "skills", "list", "--json"});
    failed += !r.ok;
    wall += r.wall;
    best = std::min(best, r.wall);
    cpu += r.cpu;
    ++runs;
  }
  unsetenv("VELLUMARK_CLOUD_URL");
  fs::remove_all(root);
  if (failed) return state.SkipWithError("skills list failed");
  state.counters["wall_ms"] = wall / runs * 1e3;
  state.counters["best_wall_ms"] = best * 1e3;
  state.counters["cpu_ms"] = cpu / runs * 1e3;
  std::fprintf(stderr,
               "skills list --json, 2000 rows x 4 KB, 2000-entry lock: wall %.1f ms (best %.1f), CPU %.1f ms (target < 300 ms)\n"
               "  floors: start and exit of the binary %.1f ms (CPU %.1f); stand-in answer (%.1f MB) %.1f ms; bare simdjson "
               "parse %.2f ms\n",
               wall / runs * 1e3, best * 1e3, cpu / runs * 1e3, start_best * 1e3, start_cpu * 1e3, body.size() / 1048576.0,
               fetch_best * 1e3, parse_ms);
}
BENCHMARK(BM_SkillsListJSON)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SkillLockUpsertRemove(benchmark::State& state) {
  fs::path root = Home();
  WriteLock(5000);
  std::string bytes;
  {
    std::ifstream in(skills::LockPath(), std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  double parse_ms = BareParseMs(bytes);
  // A bare write of the same bytes to a temporary file, fsync and rename.
  double write_best = 1e9;
  for (int i = 0; i < 5; ++i) {
    std::string tmp = skills::LockPath() + ".floor";
    double t0 = Now();
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0)
      return state.SkipWithError("floor write failed");
    ::close(fd);
    ::rename(tmp.c_str(), (skills::LockPath() + ".floor2").c_str());
    write_best = std::min(write_best, Now() - t0);
  }
  double up_wall = 0, up_cpu = 0, rm_wall = 0, rm_cpu = 0;
  int n = 0;
  for (auto _ : state) {
    skills::LockEntry e;
    e.Source = e.SourceType = skills::kSourceType;
    e.Scope = "global";
    double w0 = Now(), c0 = ProcCPU();
    (void)skills::UpsertLockEntry("bench-new", e);
    up_wall += Now() - w0;
    up_cpu += ProcCPU() - c0;
    w0 = Now(), c0 = ProcCPU();
    (void)skills::RemoveLockEntry("bench-new");
    rm_wall += Now() - w0;
    rm_cpu += ProcCPU() - c0;
    ++n;
  }
  fs::remove_all(root);
  state.counters["upsert_ms"] = up_wall / n * 1e3;
  state.counters["upsert_cpu_ms"] = up_cpu / n * 1e3;
  state.counters["remove_ms"] = rm_wall / n * 1e3;
  state.counters["remove_cpu_ms"] = rm_cpu / n * 1e3;
  std::fprintf(stderr,
               "lock at 5000 entries (%.1f MB): upsert wall %.2f ms / CPU %.2f ms, remove wall %.2f ms / CPU %.2f ms "
               "(target < 30 ms)\n  floors: bare simdjson parse %.2f ms; bare write, fsync and rename %.2f ms\n",
               bytes.size() / 1048576.0, up_wall / n * 1e3, up_cpu / n * 1e3, rm_wall / n * 1e3, rm_cpu / n * 1e3,
               parse_ms, write_best * 1e3);
}
BENCHMARK(BM_SkillLockUpsertRemove)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SkillInstallSeventeen(benchmark::State& state) {
  fs::path root = Home();
  auto agents = skills::Registry();
  std::string md(4096, 'x');
  double wall = 0, cpu = 0;
  int n = 0;
  std::optional<skills::LockEntry> prev;
  for (auto _ : state) {
    double w0 = Now(), c0 = ProcCPU();
    auto r = skills::InstallSkillToDisk("Bench Skill", md, true, "", agents, prev);
    wall += Now() - w0;
    cpu += ProcCPU() - c0;
    if (!r.ok()) return state.SkipWithError(r.error().Text().c_str());
    skills::LockEntry e;
    e.SourceType = skills::kSourceType;
    e.Scope = "global";
    e.CanonicalPath = r->SkillDir;
    e.Agents = r->Installed;
    prev = e;
    ++n;
  }
  fs::remove_all(root);
  state.counters["install_ms"] = wall / n * 1e3;
  state.counters["install_cpu_ms"] = cpu / n * 1e3;
  std::fprintf(stderr, "install for 17 agents: wall %.2f ms, CPU %.2f ms (target < 20 ms)\n", wall / n * 1e3, cpu / n * 1e3);
}
BENCHMARK(BM_SkillInstallSeventeen)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
