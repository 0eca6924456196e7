// Skills: `skills list --json` through the real binary against the cloud
// stand-in (2,000 library rows of 4 KB SKILL.md, a 2,000-entry lock), lock
// upsert and remove at 5,000 entries, and one install for all seventeen agents.
// Wall time and CPU time are printed side by side: the machine may be loaded.
// Beside each figure its floor: the binary's own start and exit
// (`skills agents`, no request), the stand-in's answer fetched in-process,
// a bare simdjson parse of the answer or the lock, and a bare write and
// rename of the lock's bytes.
// The browser: Update + View per key over 2,000 rows, the preview of a
// 64 KB SKILL.md, and key to frame on a pseudo-terminal (beside `cat`).
//   build/bench/vellumark_bench --benchmark_filter=Skill
#include <benchmark/benchmark.h>
#include <simdjson.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pkg/cloud/cloud.h"
#include "pkg/cloud/internal.h"
#include "pkg/cmd/skills_browser.h"
#include "pkg/skills/agents.h"
#include "pkg/skills/internal.h"
#include "pkg/skills/lock.h"
#include "pkg/skills/store.h"
#include "testing/ptyterm.h"
#include "tools/cloudstandin/standin.h"

namespace {

namespace fs = std::filesystem;
using namespace vellumark;

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }
// Counts this process with all its threads but not its children. The CPU time of the real binary
// comes from wait4 in RunBinary instead.
double ProcCPU() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Must run before anything that resolves a path under the home directory, LockPath included. The
// process id keeps parallel runs apart, and wiping the directory gives each benchmark in the same
// process an empty start.
fs::path Home() {
  fs::path root = fs::temp_directory_path() / ("vellumark-bench-skills-" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "home");
  // The state, config and agent directories are set explicitly as well, because values inherited
  // from the user's shell would lead out of the bench home. Child processes inherit all of them.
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
    // Even numbers get kSourceType and odd ones github, so a lock of 2,000 entries holds 1,000 of
    // each.
    e.Source = e.SourceType = i % 2 ? "github" : skills::kSourceType;
    e.SourceURL = "https://example.com/skills/" + std::to_string(i);
    e.InstalledAt = e.UpdatedAt = "2026-01-02T03:04:05Z";
    e.Scope = "global";
    e.Agents = {"claude-code", "codex"};
    e.ContentSha = "sha-" + std::to_string(i);
    lock.Skills["skill-" + std::to_string(i)] = e;
  }
  // Home() creates nothing below the home directory, so the lock's parent has to be made before
  // the stream can open the file.
  fs::create_directories(fs::path(skills::LockPath()).parent_path());
  std::ofstream(skills::LockPath()) << skills::EncodeLock(lock);
}

struct ProcRun {
  double wall = 0, cpu = 0;
  bool ok = false;
};

// One run of the binary with its output thrown away.
ProcRun RunBinary(const std::string& bin, std::vector<const char*> args) {
  // The argument array is finished before the fork: the program name goes in front and a null
  // pointer at the end, as execv requires. The child then has nothing to allocate between fork and
  // exec.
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
    // Reached when execv fails, as with a missing binary. The status of 127 makes the parent
    // report the run as not ok.
    _exit(127);
  }
  int st = 0;
  struct rusage ru {};
  // wait4 reaps this child and returns its own resource usage, where getrusage would give a
  // running total over all children reaped so far.
  wait4(pid, &st, 0, &ru);
  r.wall = Now() - t0;
  // A child killed by a signal counts as failed, as does a nonzero exit status.
  r.ok = WIFEXITED(st) && WEXITSTATUS(st) == 0;
  // User and system time together, with microseconds scaled to seconds: 0 s and 250,000 us add
  // 0.25.
  r.cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
  return r;
}

// Milliseconds of the bare simdjson DOM parse of a document (best of 5).
double BareParseMs(const std::string& text) {
  simdjson::dom::parser parser;
  // simdjson reads past the end of its input and needs padding there. The copy that provides it is
  // made once, outside the timed part.
  simdjson::padded_string padded(text);
  double best = 1e9;
  for (int i = 0; i < 5; ++i) {
    double t0 = Now();
    simdjson::dom::element doc;
    // Gives -1 for text that does not parse. An empty string is such a case, so a fetch that never
    // succeeded prints -1 as its parse time.
    if (parser.parse(padded).get(doc)) return -1;
    best = std::min(best, Now() - t0);
  }
  return best * 1e3;
}

// The library of n skills as the stand-in serves it (every third awaiting
// review), each with a SKILL.md of about 4 KB.
std::string LibraryJSON(int n) {
  std::string rows = "[";
  // The line breaks are written as backslash and n because this text goes into a JSON string
  // unchanged. Decoded, the front matter is 16 characters, and with 4,080 of filler the document
  // is exactly 4,096.
  std::string md = "---\\nname: s\\n---\\n" + std::string(4096 - 16, 'x');
  for (int i = 0; i < n; ++i) {
    if (i) rows += ",";
    // Multiples of three get the review state, which is 667 of 2,000 rows. The filler and names
    // hold no quotes or backslashes, so nothing here needs escaping.
    rows += "{\"name\":\"skill-" + std::to_string(i) + "\",\"state\":\"" + (i % 3 ? "ready" : "review") +
            "\",\"trigger\":\"when things happen\",\"skillMd\":\"" + md + "\",\"contentSha\":\"sha-" +
            std::to_string(i) + "\",\"evidenceRefs\":[\"a\",\"b\"]}";
  }
  return rows + "]";
}

// Credentials of the stand-in's user in the bench HOME; the access token.
std::string LogIn(cloudstandin::Server& cloud, const fs::path& root) {
  // Refresh and access tokens come from a single issue, so the file written for the binary and the
  // token returned for in-process requests belong to the same login.
  auto t = cloud.IssueTokens();
  cloud::AuthData d;
  d.CloudRefresh = cloud::CloudRefreshData{t.refresh, "dev@example.com", t.created_at, t.refresh_expires_at, t.created_at};
  d.CloudAccess = cloud::CloudAccessData{t.access, t.created_at, t.access_expires_at};
  (void)cloud::WriteAuthData((root / "home/.vellumark/cli/auth.json").string(), d);
  return t.access;
}

// Goes up two levels from the running program: build/bench/vellumark_bench leads to
// build/vellumark. The working directory therefore does not matter, but the binary has to be built
// in that place.
std::string Binary() { return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "vellumark").string(); }

void BM_SkillsListJSON(benchmark::State& state) {
  fs::path root = Home();
  cloudstandin::Server cloud;
  if (!cloud.Start()) return state.SkipWithError("stand-in did not start");
  cloud.SetSkills(LibraryJSON(2000));
  WriteLock(2000);
  std::string access = LogIn(cloud, root);
  std::string bin = Binary();
  // The child processes inherit this address, so it has to be set before the first RunBinary.
  setenv("VELLUMARK_CLOUD_URL", cloud.URL().c_str(), 1);

  // Floors: start and exit of the binary without a request, and the
  // stand-in's answer on its own.
  double start_best = 1e9, start_cpu = 1e9;
  for (int i = 0; i < 5; ++i) {
    ProcRun r = RunBinary(bin, {"--no-version-check", "--no-usage-analytics", "skills", "agents"});
    // Wall and CPU minima are kept separately and may come from different runs.
    start_best = std::min(start_best, r.wall);
    start_cpu = std::min(start_cpu, r.cpu);
  }
  double fetch_best = 1e9;
  std::string body;
  for (int i = 0; i < 5; ++i) {
    cloud::internal::HttpRequest req;
    req.method = "GET";
    req.url = cloud.URL() + "/api/v1/lore/skills/library";
    req.headers = {{"Authorization", "Bearer " + access}};
    double t0 = Now();
    auto resp = cloud::internal::Do(req);
    fetch_best = std::min(fetch_best, Now() - t0);
    // The body is moved out after the clock has stopped. If no request succeeds it stays empty,
    // and the size printed below is zero.
    if (resp.ok()) body = std::move(resp->body);
  }
  double parse_ms = BareParseMs(body);
  // The lock as `skills list` reads it, in this process, beside its floor.
  double lock_first = 0, lock_best = 1e9;
  size_t ours = 0;
  for (int i = 0; i < 5; ++i) {
    double t0 = Now();
    auto entries = skills::VellumarkLockEntries();
    double t = Now() - t0;
    // The first call is kept apart because it can include costs the later ones no longer have,
    // such as bringing the file into the page cache.
    if (i == 0) lock_first = t;
    lock_best = std::min(lock_best, t);
    if (entries.ok()) ours = entries->size();
  }
  std::string lock_text;
  {
    std::ifstream in(skills::LockPath(), std::ios::binary);
    lock_text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  double lock_parse_ms = BareParseMs(lock_text);
  double generic_best = 1e9;
  for (int i = 0; i < 5; ++i) {
    double t0 = Now();
    // Works on text already in memory, so comparing it with the figure above shows what the whole
    // call costs beyond this step.
    auto entries = skills::internal::OurEntries(lock_text);
    generic_best = std::min(generic_best, Now() - t0);
  }

  double wall = 0, cpu = 0, best = 1e9;
  int runs = 0, failed = 0;
  for (auto _ : state) {
    ProcRun r = RunBinary(bin, {"--no-version-check", "--no-usage-analytics", "skills", "list", "--json"});
    // Failures are counted, not returned at once, so that the environment variable and the
    // directory are cleaned up before the benchmark is marked as skipped.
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
  // Own work is the best wall time less the best start and the best fetch: 180 ms with floors of
  // 110 and 20 leaves 50. The bare parse is not subtracted, so it is still part of that remainder.
  std::fprintf(stderr,
               "skills list --json, 2000 rows x 4 KB, 2000-entry lock: wall %.1f ms (best %.1f), CPU %.1f ms (target < 300 ms)\n"
               "  floors: start and exit of the binary %.1f ms (CPU %.1f; of it the 100 ms the exit waits for cloud sync); "
               "stand-in answer (%.1f MB) %.1f ms; bare simdjson parse %.2f ms\n"
               "  our own work (best wall less both floors): %.1f ms\n"
               "  lock read in-process (%zu of ours, %.0f KB): %.2f ms, first call %.2f ms (the generic tree on the text alone: "
               "%.2f ms); bare simdjson parse %.2f ms\n",
               wall / runs * 1e3, best * 1e3, cpu / runs * 1e3, start_best * 1e3, start_cpu * 1e3, body.size() / 1048576.0,
               fetch_best * 1e3, parse_ms, (best - start_best - fetch_best) * 1e3, ours, lock_text.size() / 1024.0,
               lock_best * 1e3, lock_first * 1e3, generic_best * 1e3, lock_parse_ms);
}
// Five fixed runs, since each one starts a process and waits for its exit.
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
    // The temporary file sits beside the lock, so the rename stays within one file system. It is
    // renamed to a second name, not to the lock itself, which leaves the 5,000 entries untouched.
    std::string tmp = skills::LockPath() + ".floor";
    double t0 = Now();
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // A short write counts as a failure, because a floor measured on fewer bytes would not
    // compare. The fsync is inside the timed span, so waiting for the disk is part of the floor.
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
    // Waiting for the disk shows in the wall time and not in the CPU time, which is why both are
    // taken.
    double w0 = Now(), c0 = ProcCPU();
    (void)skills::UpsertLockEntry("bench-new", e);
    up_wall += Now() - w0;
    up_cpu += ProcCPU() - c0;
    // Both clocks restart here so that the two operations are charged separately. The removal
    // takes out the entry just added, so the next iteration again begins with 5,000 entries.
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
  // Describes the previous iteration's install. The first plan is made without an owner, and the
  // following nineteen are given this entry, so the mean is mostly that of installing over an
  // existing copy.
  std::optional<skills::LockEntry> prev;
  for (auto _ : state) {
    double w0 = Now(), c0 = ProcCPU();
    std::vector<skills::LockEntry> owners;
    if (prev) owners.push_back(*prev);
    auto r = skills::PlanSkillInstall("Bench Skill", md, true, "", agents, owners, {});
    // Apply runs only on a successful plan; otherwise the plan's own error is carried on. The
    // check on err below then guards the later uses of r.
    core::Error err = r.ok() ? skills::ApplySkillInstall(*r, md) : r.error();
    wall += Now() - w0;
    cpu += ProcCPU() - c0;
    if (err) return state.SkipWithError(err.Text().c_str());
    skills::LockEntry e;
    e.SourceType = skills::kSourceType;
    e.Scope = "global";
    // The directory and agent list come from the plan itself, so the next iteration names as owned
    // exactly what this one reported.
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

// ---- The browser ----

struct Stats {
  double p50 = 0, p99 = 0, max = 0;
};
// Takes the vector by value because it sorts it; the caller's samples keep their order. No samples
// give all zeros, so a printed 0 can also mean that nothing was measured.
Stats Of(std::vector<double> v) {
  Stats s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.p50 = v[v.size() / 2];
  // The index is rounded down: 2,000 samples give position 1,980, and 500 give 495. With 20
  // samples it is 19, the last one, so p99 and max are then the same.
  s.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
  s.max = v.back();
  return s;
}

// An engine with no network behind it: the loader gives an empty list and the action a default
// Error. The browser benchmarks hand their rows over in a SkillsLoadedMsg instead.
std::shared_ptr<const skills::Engine> NoEngine() {
  return std::make_shared<const skills::Engine>(
      "/", [] { return core::Result<std::vector<cloud::SkillRow>>(std::vector<cloud::SkillRow>{}); },
      [](const std::string&, const std::string&) { return core::Error(); });
}

std::vector<skills::SkillView> Views(int n) {
  std::vector<skills::SkillView> out;
  for (int i = 0; i < n; ++i) {
    skills::SkillView v;
    v.Row.Name = "skill-" + std::to_string(i);
    // States and install marks repeat with periods of three and five, so the rows mix all four
    // combinations. Of 2,000 rows, 400 are marked as installed.
    v.Row.State = i % 3 ? "ready" : "review";
    v.Row.Trigger = "when things happen in the repository and the build needs fixing, do the usual thing";
    v.Row.SkillMd = std::string(4096, 'x');
    v.Row.CreatedAt = "2026-01-02T03:04:05Z";
    v.LocallyInstalled = i % 5 == 0;
    out.push_back(std::move(v));
  }
  return out;
}

// A SKILL.md of about `bytes`: front matter, headings, paragraphs, lists and
// code blocks.
std::string SkillMarkdown(size_t bytes) {
  std::string md = "---\nname: big\ndescription: a large skill\n---\n\n";
  // Whole steps are added until the size is reached, so the result is at least the requested size
  // and overshoots by less than one step. The step number in the text keeps the sections from
  // being identical.
  for (int i = 0; md.size() < bytes; ++i) {
    md += "## Step " + std::to_string(i) + "\n\n";
    md += "When the **build** fails with `error " + std::to_string(i) +
          "`, read the log, find the first failing target and fix it before anything else. Keep the change small "
          "and run the tests again; _never_ skip a failing check.\n\n";
    md += "- look at the log\n- fix the target\n- run `make test`\n\n";
    md += "```sh\nmake -C build target_" + std::to_string(i) + "\nctest -R unit\n```\n\n";
  }
  return md;
}

// Update + View per key over 2,000 rows: moves, pages, filter and layout.
void BM_SkillsBrowserFrames(benchmark::State& state) {
  fs::path root = Home();
  for (auto _ : state) {
    // A fresh browser is built for each size, so the large terminal does not inherit the selection
    // or filter left by the small one.
    for (auto [w, h] : {std::pair{80, 24}, std::pair{240, 70}}) {
      cmd::SkillsTUIOptions o;
      o.engine = NoEngine();
      cmd::SkillsTUI m(std::move(o));
      // The size is sent before the rows, so the first frame is already laid out for the terminal
      // being measured.
      m.Update(tui::WindowSizeMsg{w, h});
      m.Update(cmd::SkillsLoadedMsg{Views(2000), {}});
      std::vector<double> ms, view_only, clip;
      const char* keys[] = {"down", "down", "pgdown", "down", "up", "a", "v", "end", "pgup", "home"};
      // The ten keys repeat 200 times. Every round ends with home, so the rounds cover the same
      // movements instead of drifting down the list.
      for (int i = 0; i < 2000; ++i) {
        tui::KeyMsg k{keys[i % 10], ""};
        double t0 = Now();
        m.Update(k);
        double t1 = Now();
        std::string frame = m.View();
        double t2 = Now();
        // One sample covers the key and the frame it leads to; the next line keeps the drawing
        // alone, which shows which of the two a slow frame comes from.
        ms.push_back((t2 - t0) * 1e3);
        view_only.push_back((t2 - t1) * 1e3);
        // The terminal layer's pass over the frame: the least any frame costs.
        double t3 = Now();
        for (const auto& line : tui::Lines(frame)) benchmark::DoNotOptimize(tui::ClipCells(line, w));
        clip.push_back((Now() - t3) * 1e3);
      }
      auto a = Of(ms), v = Of(view_only), c = Of(clip);
      std::fprintf(stderr,
                   "skills browser %dx%d, 2000 rows: Update+View p50 %.3f ms, p99 %.3f ms (View alone p99 %.3f ms) "
                   "(target p99 < 2 ms); floor: clipping the frame p99 %.3f ms\n",
                   w, h, a.p50, a.p99, v.p99, c.p99);
    }
  }
  fs::remove_all(root);
}
BENCHMARK(BM_SkillsBrowserFrames)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Opening the preview of a 64 KB SKILL.md, and scrolling it.
void BM_SkillsBrowserPreview(benchmark::State& state) {
  fs::path root = Home();
  std::string md = SkillMarkdown(64 << 10);
  for (auto _ : state) {
    cmd::SkillsTUIOptions o;
    o.engine = NoEngine();
    cmd::SkillsTUI m(std::move(o));
    m.Update(tui::WindowSizeMsg{120, 40});
    auto views = Views(10);
    // Only the first row gets the large document. The other nine keep their 4 KB bodies.
    views[0].Row.SkillMd = md;
    m.Update(cmd::SkillsLoadedMsg{views, {}});
    std::vector<double> open, scroll, bare;
    for (int i = 0; i < 20; ++i) {
      double t0 = Now();
      // The key alone is not enough: the View after it is timed too, so work put off until drawing
      // still counts as part of opening.
      m.Update(tui::KeyMsg{"space", " "});
      benchmark::DoNotOptimize(m.View());
      open.push_back((Now() - t0) * 1e3);
      // Twenty pages in each of twenty openings give 400 scroll samples, so p99 is the value at
      // index 396.
      for (int j = 0; j < 20; ++j) {
        double t1 = Now();
        m.Update(tui::KeyMsg{"pgdown", ""});
        benchmark::DoNotOptimize(m.View());
        scroll.push_back((Now() - t1) * 1e3);
      }
      // Leaves the preview, outside the timed parts, so that the next space opens it again.
      m.Update(tui::KeyMsg{"esc", ""});
      // Floor: one pass over the text that splits it into lines.
      double t2 = Now();
      benchmark::DoNotOptimize(tui::Lines(md));
      bare.push_back((Now() - t2) * 1e3);
    }
    auto a = Of(open), b = Of(scroll), f = Of(bare);
    std::fprintf(stderr,
                 "skills preview of a %zu KB SKILL.md at 120x40: open p50 %.2f ms, max %.2f ms (target < 20 ms); "
                 "scroll p99 %.3f ms; floor: splitting the text into lines %.3f ms\n",
                 md.size() >> 10, a.p50, a.max, b.p99, f.p50);
  }
  fs::remove_all(root);
}
BENCHMARK(BM_SkillsBrowserPreview)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Key to frame through a pseudo-terminal on the real binary, 2,000 skills
// served by the stand-in; beside it the same round trip through `cat`.
void BM_SkillsBrowserPtyKeys(benchmark::State& state) {
  using namespace std::chrono_literals;
  fs::path root = Home();
  cloudstandin::Server cloud;
  if (!cloud.Start()) return state.SkipWithError("stand-in did not start");
  cloud.SetSkills(LibraryJSON(2000));
  LogIn(cloud, root);
  setenv("VELLUMARK_CLOUD_URL", cloud.URL().c_str(), 1);
  for (auto _ : state) {
    std::vector<double> floor;
    {
      testing::PtyTerm cat({"cat"}, root, 120, 40);
      for (int i = 0; i < 50; ++i) {
        // Counting upwards matters, because the words stay on the screen: k1 is looked for before
        // k10 has been sent. In the other order it would be found inside k10 at once and the
        // sample would mean nothing.
        std::string word = "k" + std::to_string(i);
        double t0 = Now();
        cat.Send(word + "\r");
        if (cat.WaitFor(word, 5s)) floor.push_back((Now() - t0) * 1e3);
      }
      // End of input makes cat exit, and the enclosing block closes its terminal before the
      // browser starts.
      cat.Key("ctrl+d");
      cat.WaitExit(5s);
    }
    testing::PtyTerm t({Binary(), "--no-version-check", "--no-usage-analytics", "skills"}, root, 120, 40);
    // Start-up and loading are waited for here and not timed. The count in the text shows that the
    // full library has arrived.
    if (!t.WaitFor("2000 skills", 30s)) return state.SkipWithError("the browser did not show the library");
    std::vector<double> ms;
    int row = 3;  // first list row
    for (int i = 0; i < 500; ++i) {
      // Thirty keys down, then thirty up, which moves the selection between rows 3 and 33. It
      // never reaches the limit of 35, so every key changes the screen. A key that moved nothing
      // would find the marker already in place and give a false sample near zero.
      bool down = (i / 30) % 2 == 0;
      int next = std::clamp(row + (down ? 1 : -1), 3, 35);
      double t0 = Now();
      t.Key(down ? "down" : "up");
      bool ok = t.WaitUntil(
          [&](const std::string& s) {
            size_t pos = 0;
            // Skips as many line breaks as the row number, so rows count from zero: for row 4 it
            // lands on the start of the fifth line.
            for (int r = 0; r < next; ++r) pos = s.find('\n', pos) + 1;
            // The selection marker takes three bytes in UTF-8, hence the length. Checking for it
            // on the expected row ties the sample to this key's frame and not to an earlier
            // redraw.
            return s.compare(pos, 3, "▸") == 0;
          },
          5s);
      // A key whose frame does not appear within 5 s adds no sample, and the printed count drops
      // below 500.
      if (ok) ms.push_back((Now() - t0) * 1e3);
      row = next;
    }
    t.Key("q");
    t.WaitExit(10s);
    auto a = Of(ms), f = Of(floor);
    std::fprintf(stderr,
                 "skills browser, pseudo-terminal key to frame over %zu keys: p50 %.1f ms, p99 %.1f ms (target p99 < 50 ms); "
                 "floor: the same round trip through cat p50 %.1f ms, p99 %.1f ms\n",
                 ms.size(), a.p50, a.p99, f.p50, f.p99);
  }
  unsetenv("VELLUMARK_CLOUD_URL");
  fs::remove_all(root);
}
BENCHMARK(BM_SkillsBrowserPtyKeys)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
