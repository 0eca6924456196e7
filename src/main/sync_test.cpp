// `vellumark sync` run as a process over a Claude Code store holding the
// real fixtures: history files byte for byte, statistics, unchanged files
// left alone, named sessions, printing, and the refusals before any work.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "main/claudesession_test.h"
#include "pkg/cloud/cloud.h"
#include "pkg/encoding/json.h"
#include "pkg/providers/claudecode/provider.h"
#include "pkg/providers/claudecode/store.h"
#include "pkg/redact/redact.h"
#include "pkg/session/markdown.h"
#include "pkg/session/pipeline.h"
#include "pkg/sessionindex/store.h"
#include "testing/cli.h"
#include "testing/testenv.h"
#include "tools/cloudstandin/standin.h"
#include "testing/regex.h"

namespace vellumark {
namespace {

namespace fs = std::filesystem;
using testing::RunCLI;
using testing::ReadFile;
using testing::RunProcess;
using testing::TestEnv;

std::string ProjectPath(TestEnv& env) { return fs::canonical(env.project()).string(); }

// The main transcript files of the fixtures, copied into the store folder of
// the test's project under their original store names.
fs::path LayOutStore(TestEnv& env) {
  fs::path folder = env.home() / ".claude/projects" / providers::claudecode::EncodeProjectDirName(ProjectPath(env));
  fs::create_directories(folder);
  for (const auto& e : fs::directory_iterator(testing::FixturesDir() / "claude-code")) {
    std::string name = e.path().filename().string();
    if (e.path().extension() != ".jsonl" || name.find("__subagents__") != std::string::npos) continue;
    std::string orig = name.substr(name.rfind("__") + 2);
    fs::path dst = folder / orig;
    if (fs::exists(dst)) dst = folder / name;
    fs::copy_file(e.path(), dst);
  }
  return folder;
}

// What the history directory must hold: file path -> redacted Markdown,
// from the same provider reading the same store in this process.
struct Expected {
  std::map<std::string, std::string> files;
  std::map<std::string, std::string> markdown_by_id;
  std::vector<std::string> ids;
};

Expected ExpectedHistory(TestEnv& env) {
  Expected ex;
  auto provider = providers::claudecode::NewProvider();
  auto sessions = provider->GetAgentChatSessions(ProjectPath(env), false, nullptr);
  EXPECT_TRUE(sessions.ok());
  std::string history = (fs::canonical(env.project()) / ".vellumark/history").string();
  for (const auto& s : *sessions) {
    auto md = session::GenerateMarkdownFromAgentSession(s.SessionData.get(), true);
    EXPECT_TRUE(md.ok());
    std::string text = redact::RedactContent(*md).text;
    ex.files[session::BuildSessionFilePath(s, history, true)] = text;
    ex.markdown_by_id[s.SessionID] = text;
    ex.ids.push_back(s.SessionID);
  }
  return ex;
}

std::map<std::string, fs::file_time_type> HistoryTimes(TestEnv& env) {
  std::map<std::string, fs::file_time_type> out;
  fs::path dir = env.project() / ".vellumark/history";
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) {
    out[fs::canonical(e.path()).string()] = fs::last_write_time(e.path());
  }
  return out;
}

size_t StatisticsEntries(TestEnv& env) {
  auto v = encoding::Parse(ReadFile(env.project() / ".vellumark/statistics.json"));
  EXPECT_TRUE(v.ok());
  const encoding::Value* sessions = v->Find("sessions");
  return sessions ? sessions->Size() : 0;
}

using testing::Contains;
TEST(SyncCommandTest, WritesEveryFixtureSessionAndRewritesNothingUnchanged) {
  TestEnv env;
  LayOutStore(env);
  Expected want = ExpectedHistory(env);
  ASSERT_GE(want.files.size(), 5u);

  auto first = RunCLI(env, {"sync", "--no-cloud-sync"});
  ASSERT_EQ(first.status, 0) << first.err;
  auto times = HistoryTimes(env);
  ASSERT_EQ(times.size(), want.files.size());
  for (const auto& [path, text] : want.files) {
    ASSERT_TRUE(times.count(path)) << path;
    EXPECT_EQ(ReadFile(path), text) << path;
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0644)) << path;
  }
  EXPECT_EQ(StatisticsEntries(env), want.files.size());
  EXPECT_TRUE(fs::exists(env.project() / ".vellumark/.project.json"));
  EXPECT_TRUE(fs::exists(env.project() / ".vellumark/cli/config.toml"));
  std::string n = std::to_string(want.files.size());
  EXPECT_TRUE(Contains(first.out, "✅ Claude Code sync complete!")) << first.out;
  EXPECT_TRUE(Contains(first.out, "\033[32m" + n + " new sessions created")) << first.out;
  {
    // Every delivered session is in the live index under the provider ID.
    auto index = sessionindex::Store::OpenReader((env.home() / ".vellumark/sessions.db").string());
    ASSERT_TRUE(index.ok()) << index.error().Text();
    for (const auto& id : want.ids) {
      auto found = (*index)->Exists("claude", id);
      EXPECT_TRUE(found.ok() && *found) << id;
    }
  }

  // Nothing changed: no file is rewritten.
  auto second = RunCLI(env, {"sync", "--no-cloud-sync"});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(HistoryTimes(env), times);
  EXPECT_TRUE(Contains(second.out, "\033[36m" + n + " sessions up to date (skipped)")) << second.out;

  // A damaged file is restored; the others stay untouched.
  const std::string damaged = want.files.begin()->first;
  testing::WriteFile(damaged, "stale");
  auto stale_times = HistoryTimes(env);
  auto third = RunCLI(env, {"sync", "claude", "--no-cloud-sync"});
  ASSERT_EQ(third.status, 0) << third.err;
  EXPECT_EQ(ReadFile(damaged), want.files.begin()->second);
  EXPECT_TRUE(Contains(third.out, "\033[33m1 session updated")) << third.out;
  auto after = HistoryTimes(env);
  for (const auto& [path, t] : stale_times) {
    if (path != damaged) {
      EXPECT_EQ(after[path], t) << path;
    }
  }
}

// Whether a lower-case UUID starts at text[i].
bool UUIDAt(const std::string& text, size_t i) {
  if (i + 36 > text.size()) return false;
  for (size_t k = 0; k < 36; ++k) {
    const char c = text[i + k];
    const bool dash = k == 8 || k == 13 || k == 18 || k == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A generated store: every fixture transcript copied several times with
// its session IDs and record uuids renamed per copy, so that the copies
// thread like the originals (continuations, sub-agents, summaries), and
// its times moved to a year of its own.
void LayOutGeneratedStore(TestEnv& env, int copies) {
  fs::path folder = env.home() / ".claude/projects" / providers::claudecode::EncodeProjectDirName(ProjectPath(env));
  fs::create_directories(folder);
  // Scanned by hand: the tests are built unoptimised, where std::regex
  // takes tens of seconds over these megabytes.
  const std::string stamp = "\"timestamp\":\"";
  for (int c = 0; c < copies; ++c) {
    for (const auto& e : fs::directory_iterator(testing::FixturesDir() / "claude-code")) {
      if (e.path().extension() != ".jsonl") continue;
      const std::string text = ReadFile(e.path());
      std::string out;
      out.reserve(text.size());
      for (size_t i = 0; i < text.size();) {
        if (UUIDAt(text, i)) {
          // A new ID per copy, the same within one.
          out += fmt::format("{:02x}", c);
          out.append(text, i + 2, 34);
          i += 36;
        } else if (text.compare(i, stamp.size(), stamp) == 0 && i + stamp.size() + 4 <= text.size() &&
                   std::all_of(text.begin() + static_cast<std::ptrdiff_t>(i + stamp.size()),
                               text.begin() + static_cast<std::ptrdiff_t>(i + stamp.size() + 4),
                               [](char d) { return d >= '0' && d <= '9'; })) {
          // Each copy in its own year, so that no two copies share a
          // history file name.
          out += stamp + std::to_string(2040 + c);
          i += stamp.size() + 4;
        } else {
          out += text[i++];
        }
      }
      testing::WriteFile(folder / fmt::format("copy{}-{}", c, e.path().filename().string()), out);
    }
  }
}

// A session of about `mb` megabytes (records of 1 MB each): heavier than
// the sync's smallest budget, so that it is built alone.
void WriteLargeSession(TestEnv& env, const std::string& sid, int year, int mb) {
  fs::path folder = env.home() / ".claude/projects" / providers::claudecode::EncodeProjectDirName(ProjectPath(env));
  std::string text, parent = "null";
  for (int r = 0; r < mb; ++r) {
    std::string words;
    for (int w = 0; words.size() < (1u << 20); ++w) words += fmt::format("word{} ", (r * 7 + w) % 997);
    const std::string uuid = fmt::format("{}-{:04d}", sid, r);
    text += fmt::format(
        "{{\"type\":\"{}\",\"uuid\":\"{}\",\"parentUuid\":{},\"sessionId\":\"{}\",\"cwd\":\"{}\","
        "\"timestamp\":\"{}-01-01T00:{:02d}:00Z\",\"message\":{{\"role\":\"{}\",\"content\":\"{}\"}}}}\n",
        r % 2 ? "assistant" : "user", uuid, parent, sid, ProjectPath(env), year, r % 60,
        r % 2 ? "assistant" : "user", words);
    parent = "\"" + uuid + "\"";
  }
  testing::WriteFile(folder / (sid + ".jsonl"), text);
}

// Everything a sync leaves that must not depend on the number of threads:
// standard output, the history files, statistics (without times) and the
// index rows in the order they were written.
struct SyncOutputs {
  std::string out;
  std::map<std::string, std::string> files;
  std::string statistics;
  std::vector<std::string> rows;
  bool operator==(const SyncOutputs&) const = default;
};

SyncOutputs RunAndCollect(TestEnv& env, int workers) {
  env.SetEnv("VELLUMARK_WORKERS", std::to_string(workers));
  fs::remove_all(env.project() / ".vellumark");
  fs::remove_all(env.home() / ".vellumark");
  SyncOutputs o;
  // The time limit only catches a hang: one thread over the generated
  // store takes more than a minute under the sanitizers on a loaded machine.
  auto r = RunCLI(env, {"sync", "--no-cloud-sync"}, 600);
  EXPECT_EQ(r.status, 0) << r.err;
  o.out = r.out;
  for (const auto& e : fs::directory_iterator(env.project() / ".vellumark/history")) {
    o.files[e.path().filename().string()] = ReadFile(e.path());
  }
  o.statistics = testing::RegexReplace(ReadFile(env.project() / ".vellumark/statistics.json"),
                                       "\"(last_updated|updated_at|generated_at|last_sync)\":\\s*\"[^\"]*\"", "");
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2((env.home() / ".vellumark/sessions.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db,
                               "SELECT s.agent, s.session_id, s.created_at, s.updated_at, s.user_turns, s.total_turns, "
                               "s.slug, s.origin_cwd, f.body FROM sessions s JOIN sessions_fts f ON f.rowid = "
                               "s.fts_rowid ORDER BY s.rowid",
                               -1, &st, nullptr),
            SQLITE_OK);
  while (st && sqlite3_step(st) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      const unsigned char* t = sqlite3_column_text(st, i);
      row += std::string(t ? reinterpret_cast<const char*>(t) : "<null>") + "\x1f";
    }
    o.rows.push_back(row);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return o;
}

// The first sync builds sessions on several threads; its effects must be
// those of a one-thread run, byte for byte and in the same order.
TEST(SyncCommandTest, ParallelRunEqualsOneThreadRun) {
  for (bool generated : {false, true}) {
    SCOPED_TRACE(generated ? "generated store" : "real fixtures");
    TestEnv env;
    if (generated) {
      // Three copies of the fixtures: more sessions than the run keeps in
      // flight, around the large ones.
      LayOutGeneratedStore(env, 3);
      // Two sessions built alone, whose index rows are written while the
      // next sessions are built.
      WriteLargeSession(env, "large-one", 2060, 17);
      WriteLargeSession(env, "large-two", 2061, 18);
    } else {
      LayOutStore(env);
    }
    SyncOutputs one = RunAndCollect(env, 1);
    SyncOutputs many = RunAndCollect(env, 8);
    EXPECT_GE(one.files.size(), generated ? 40u : 10u);
    EXPECT_EQ(one.rows.size(), one.files.size());
    // Compared piece by piece: these hold megabytes.
    EXPECT_EQ(testing::FirstDifference(many.out, one.out), "");
    ASSERT_EQ(many.files.size(), one.files.size());
    for (const auto& [name, text] : one.files) {
      EXPECT_EQ(testing::FirstDifference(many.files[name], text), "") << name;
    }
    EXPECT_EQ(testing::FirstDifference(many.statistics, one.statistics), "");
    ASSERT_EQ(many.rows.size(), one.rows.size());
    for (size_t i = 0; i < one.rows.size(); ++i) {
      EXPECT_EQ(testing::FirstDifference(many.rows[i], one.rows[i]), "") << "index row " << i;
    }
  }
}

// A sync over an unchanged folder replays the cached results: what it
// leaves is what a full run leaves, and any change in the folder, in a
// history file or in the index makes it read everything again. The cache
// is read while the folder is fingerprinted, and after it in a run held to
// one thread: both decide alike.
TEST(SyncCommandTest, NoChangeRunFromTheCacheEqualsAFullRun) {
  TestEnv env;
  env.SetEnv("VELLUMARK_WORKERS", "4");
  fs::path folder = LayOutStore(env);
  const fs::path db = env.home() / ".vellumark/sessions.db";
  auto run = [&] {
    auto r = RunCLI(env, {"sync", "--no-cloud-sync", "--log"});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  };
  auto used_cache = [&] {
    const fs::path file = env.project() / ".vellumark/debug/debug.log";
    std::string log = fs::exists(file) ? ReadFile(file) : "";
    fs::remove(file);
    return Contains(log, "using its cached results");
  };
  auto sql = [&](const char* statement) {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(h, statement, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(h);
  };
  auto clear_cache = [&] { sql("DELETE FROM sync_cache"); };
  auto cache_text = [&] {
    sqlite3* h = nullptr;
    std::string text;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(h, "SELECT results FROM sync_cache", -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) text += reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
    sqlite3_close(h);
    return text;
  };
  auto stats = [&] {
    return testing::RegexReplace(ReadFile(env.project() / ".vellumark/statistics.json"), "\"last_updated\":\\s*\"[^\"]*\"",
                                 "");
  };

  run();
  EXPECT_FALSE(used_cache());
  auto times = HistoryTimes(env);
  const std::string cached_out = run();
  EXPECT_TRUE(used_cache());
  const std::string cached_stats = stats();
  EXPECT_EQ(HistoryTimes(env), times);

  clear_cache();
  const std::string full_out = run();
  EXPECT_FALSE(used_cache());
  EXPECT_EQ(cached_out, full_out);
  EXPECT_EQ(stats(), cached_stats);
  EXPECT_EQ(HistoryTimes(env), times);

  // A damaged history file: read again and restored.
  run();
  ASSERT_TRUE(used_cache());
  const std::string damaged = times.begin()->first;
  testing::WriteFile(damaged, "stale");
  EXPECT_TRUE(Contains(run(), "1 session updated"));
  EXPECT_FALSE(used_cache());

  // Edited in place to the same size, its modification time set back:
  // found all the same and restored.
  run();
  ASSERT_TRUE(used_cache());
  const std::string edited = std::next(times.begin())->first;
  const std::string original = ReadFile(edited);
  std::string changed = original;
  const size_t at = changed.find_first_of("abcdefghijklmnopqrstuvwxyz");
  ASSERT_NE(at, std::string::npos);
  changed[at] = changed[at] == 'x' ? 'y' : 'x';
  testing::WriteFile(edited, changed);
  fs::last_write_time(edited, times.at(edited));
  EXPECT_TRUE(Contains(run(), "1 session updated"));
  EXPECT_FALSE(used_cache());
  EXPECT_EQ(ReadFile(edited), original);

  // Replaced by a copy of itself: read back, found current, nothing
  // rewritten. Its change settled, the read-back keeps its new stamp, so
  // that later runs do not read it back again.
  run();
  ASSERT_TRUE(used_cache());
  fs::copy_file(edited, edited + ".copy");
  fs::rename(edited + ".copy", edited);
  const auto copied = fs::last_write_time(edited);
  struct stat st {};
  ASSERT_EQ(::stat(edited.c_str(), &st), 0);
  const std::string new_stamp = "\"ino\":" + std::to_string(st.st_ino) + ",";
  ASSERT_FALSE(Contains(cache_text(), new_stamp));
  // Until the copy's change is two seconds old by the real clock, as the
  // read-back asks before it keeps a stamp.
  const auto settled = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_ctim.tv_sec) +
                                                             std::chrono::nanoseconds(st.st_ctim.tv_nsec)) +
                       std::chrono::milliseconds(2050);
  std::this_thread::sleep_until(settled);
  EXPECT_TRUE(Contains(run(), "0 sessions updated"));
  EXPECT_TRUE(used_cache());
  EXPECT_EQ(fs::last_write_time(edited), copied);
  EXPECT_TRUE(Contains(cache_text(), new_stamp));

  // A transcript that grew: read again, its history file rewritten.
  run();
  ASSERT_TRUE(used_cache());
  fs::path transcript;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (ReadFile(e.path()).find("\"type\":\"user\"") != std::string::npos) {
      transcript = e.path();
      break;
    }
  }
  std::string text = ReadFile(transcript);
  std::string last = text.substr(text.rfind('\n', text.size() - 2) + 1);
  auto v = encoding::Parse(last);
  ASSERT_TRUE(v.ok());
  std::string uuid(providers::claudecode::StrOr(*v, "uuid"));
  std::string sid(providers::claudecode::StrOr(*v, "sessionId"));
  testing::WriteFile(transcript, text + "{\"type\":\"user\",\"uuid\":\"added-1\",\"parentUuid\":\"" + uuid +
                                     "\",\"sessionId\":\"" + sid +
                                     "\",\"timestamp\":\"2099-01-01T00:00:00Z\",\"message\":{\"role\":\"user\","
                                     "\"content\":\"one more question about the cache\"}}\n");
  std::string out = run();
  EXPECT_FALSE(used_cache());
  EXPECT_TRUE(Contains(out, "1 session updated")) << out;

  // A session's index row gone, or the cache's text cut short: a full run.
  run();
  ASSERT_TRUE(used_cache());
  sql("DELETE FROM sessions WHERE rowid = (SELECT MAX(rowid) FROM sessions)");
  run();
  EXPECT_FALSE(used_cache());
  run();
  ASSERT_TRUE(used_cache());
  sql("UPDATE sync_cache SET results = substr(results, 1, length(results) - 2)");
  run();
  EXPECT_FALSE(used_cache());
  run();
  EXPECT_TRUE(used_cache());

  // Without the index database the run is a full one and rebuilds it.
  fs::remove(db);
  run();
  EXPECT_FALSE(used_cache());
  run();
  EXPECT_TRUE(used_cache());

  // Held to one thread: replayed, and a damaged history file still read
  // again and restored.
  env.SetEnv("VELLUMARK_WORKERS", "1");
  run();
  EXPECT_TRUE(used_cache());
  testing::WriteFile(damaged, "stale");
  EXPECT_TRUE(Contains(run(), "1 session updated"));
  EXPECT_FALSE(used_cache());
  run();
  EXPECT_TRUE(used_cache());
}

TEST(SyncCommandTest, StatisticsModes) {
  TestEnv env;
  LayOutStore(env);
  size_t sessions = ExpectedHistory(env).files.size();
  {
    auto r = RunCLI(env, {"sync", "--only-stats"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(HistoryTimes(env).empty());
    EXPECT_EQ(StatisticsEntries(env), sessions);
    EXPECT_TRUE(Contains(r.out, "📊 Statistics collected: ")) << r.out;
    EXPECT_FALSE(Contains(r.err, "not authenticated")) << "no login warning under --only-stats";
  }
  fs::remove(env.project() / ".vellumark/statistics.json");
  {
    auto r = RunCLI(env, {"sync", "--no-stats", "--no-cloud-sync"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(HistoryTimes(env).size(), sessions);
    EXPECT_FALSE(fs::exists(env.project() / ".vellumark/statistics.json"));
  }
}

TEST(SyncCommandTest, NamedSessions) {
  TestEnv env;
  LayOutStore(env);
  Expected want = ExpectedHistory(env);
  ASSERT_GE(want.ids.size(), 2u);
  const std::string a = want.ids[0], b = want.ids[1];

  // Printing: only the Markdown texts, separated; nothing is written.
  auto printed = RunCLI(env, {"sync", "-s", a + "," + b, "--print"});
  ASSERT_EQ(printed.status, 0) << printed.err;
  EXPECT_EQ(printed.out, want.markdown_by_id[a] + "\n---\n\n" + want.markdown_by_id[b]);
  EXPECT_FALSE(fs::exists(env.project() / ".vellumark/history"));

  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> out;  // expected fragments of stdout
    std::string err;               // expected fragment of stderr
  } cases[] = {
      {{"-s", a}, 0, {"✅ Found session '" + a + "' for Claude Code", "Processing session " + a + "... created"}, ""},
      {{"-s", a, "-s", "nope"},
       0,
       {"❌ Session 'nope' not found in any provider\n", "📊 Session sync summary:\n",
        "  ✅ 1 session successfully synced\n", "  ❌ 1 session not found\n"},
       ""},
      {{"claude", "-s", "nope"}, 1, {"❌ Session 'nope' not found in Claude Code\n"}, "1 session not found"},
      {{"-s", "nope1", "-s", "nope2"}, 1, {"  ❌ 2 sessions not found\n"}, "2 sessions not found"},
      {{"-s", " "}, 0, {}, ""},
      {{"foo", "-s", a}, 1, {"❌ Provider 'foo' not found\n"}, "provider 'foo' not found: provider 'foo' not found"},
  };
  for (auto& c : cases) {
    std::vector<std::string> args = {"sync", "--no-cloud-sync"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = RunCLI(env, args);
    std::string label = c.args[0] + " " + c.args.back();
    EXPECT_EQ(r.status, c.status) << label << "\n" << r.out << r.err;
    for (const auto& frag : c.out) EXPECT_TRUE(Contains(r.out, frag)) << label << ": " << frag << "\n" << r.out;
    if (!c.err.empty()) {
      EXPECT_TRUE(Contains(r.err, c.err)) << label << "\n" << r.err;
    }
    if (c.args.size() == 2 && c.args[1] == " ") {
      EXPECT_FALSE(Contains(r.out, "summary")) << r.out;
    }
  }
  // The one session synced by name is the only history file.
  auto files = HistoryTimes(env);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(ReadFile(files.begin()->first), want.markdown_by_id[a]);
}

TEST(SyncCommandTest, RefusedBeforeAnyWork) {
  TestEnv env;
  LayOutStore(env);
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--print"}, "--print requires the -s/--session flag to specify which sessions to output"},
      {{"-s", "x", "--only-stats"}, "cannot use --only-stats with -s/--session."},
      {{"-s", "x", "--providers", "claude"}, "cannot use --providers with -s/--session."},
      {{"--no-stats", "--only-stats"}, "cannot use --no-stats and --only-stats together."},
      {{"--print", "-s", "x", "--console"}, "cannot use --print and `console` together."},
      {{"claude", "--providers", "claude"}, "cannot use both a positional provider argument and --providers flag"},
      {{"a", "b"}, "accepts at most 1 arg(s), received 2"},
  };
  for (auto& c : cases) {
    std::vector<std::string> args = {"sync"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = RunCLI(env, args);
    EXPECT_EQ(r.status, 1) << c.error;
    EXPECT_TRUE(Contains(r.err, c.error)) << r.err;
    EXPECT_FALSE(fs::exists(env.project() / ".vellumark/history")) << c.error;
  }
}

TEST(SyncCommandTest, ProjectsWithoutActivity) {
  TestEnv env;
  // No store at all: guidance, success, nothing but the project configuration.
  auto none = RunCLI(env, {"sync"});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_TRUE(Contains(none.err, "No coding agent activity found for this project directory.")) << none.err;
  EXPECT_TRUE(Contains(none.err, "- Claude Code\n")) << none.err;
  EXPECT_FALSE(fs::exists(env.project() / ".vellumark/history"));
  EXPECT_TRUE(fs::exists(env.project() / ".vellumark/cli/config.toml"));
  auto silent = RunCLI(env, {"sync", "--silent"});
  EXPECT_EQ(silent.status, 0);
  EXPECT_EQ(silent.out + silent.err, "");

  // The one named provider explains itself (Claude Code does so once its
  // projects directory exists).
  fs::create_directories(env.home() / ".claude/projects");
  auto claude = RunCLI(env, {"sync", "claude"});
  EXPECT_EQ(claude.status, 0) << claude.err;
  EXPECT_TRUE(Contains(claude.err, "No Claude Code project found for this directory.")) << claude.err;
  EXPECT_FALSE(fs::exists(env.project() / ".vellumark/history"));

  // An unknown provider lists the registered ones, even when silent.
  auto foo = RunCLI(env, {"sync", "foo", "--silent"});
  EXPECT_EQ(foo.status, 1);
  EXPECT_TRUE(Contains(foo.out, "❌ Provider 'foo' is not a valid provider implementation\n\n"
                                "The registered providers are:\n  • antigravity - Antigravity CLI\n  • claude - Claude Code\n"))
      << foo.out;
  EXPECT_TRUE(Contains(foo.out, "\nExample: vellumark sync antigravity")) << foo.out;
}

TEST(SyncCommandTest, HandsEverySessionToTheUploaderChangedOrNot) {
  TestEnv env;
  LayOutStore(env);
  size_t sessions = ExpectedHistory(env).files.size();
  cloudstandin::Server cloud;
  ASSERT_TRUE(cloud.Start());
  env.SetEnv("VELLUMARK_CLOUD_URL", cloud.URL());
  const std::string token = cloud.IssueTokens().refresh;
  const std::string n = std::to_string(sessions);

  auto first = RunCLI(env, {"sync", "--cloud-token", token});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(cloud.Sessions().size(), sessions);
  EXPECT_TRUE(Contains(first.out, "☁️  Cloud sync complete! 📊 \033[1;36m" + n + "\033[0m sessions processed"))
      << first.out;
  EXPECT_TRUE(Contains(first.out, "  ✨ \033[32m" + n + " new sessions created\033[0m")) << first.out;

  // Nothing changed: every session is still handed over, and the sizes
  // fetched once up front spare a request per session.
  cloud.ClearRequests();
  auto second = RunCLI(env, {"sync", "--cloud-token", token});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_TRUE(Contains(second.out, "  ⏭️ \033[36m" + n + " sessions up to date (skipped)\033[0m")) << second.out;
  EXPECT_TRUE(cloud.Requests("PUT").empty());
  EXPECT_TRUE(cloud.Requests("HEAD").empty());
  EXPECT_FALSE(cloud.Requests("GET").empty());

  // --only-stats and --no-cloud-sync upload nothing and print no summary.
  cloud.ClearRequests();
  for (std::string mode : {"--only-stats", "--no-cloud-sync"}) {
    auto r = RunCLI(env, {"sync", "--cloud-token", token, mode});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(Contains(r.out, "Cloud sync complete")) << mode;
    EXPECT_TRUE(cloud.Requests("PUT").empty()) << mode;
  }
}

// A login whose access token has expired and whose refresh the service
// refuses (401) or fails (500): no request goes out with an empty bearer,
// the user is told once, and the summary and exit status stay those of an
// upload that failed.
TEST(SyncCommandTest, ExpiredLoginSendsNothingWithoutATokenAndSaysSoOnce) {
  for (int refresh_status : {401, 500}) {
    SCOPED_TRACE(refresh_status);
    TestEnv env;
    // The sizes fetch, the up-to-date check and the upload each ask for a token.
    testing::WriteClaudeSession(env.home(), ProjectPath(env), "aaaaaaaa-0000-4000-8000-000000000001");
    cloudstandin::Server cloud;
    ASSERT_TRUE(cloud.Start());
    env.SetEnv("VELLUMARK_CLOUD_URL", cloud.URL());
    cloud.Script("POST", "/api/v1/device-refresh", cloudstandin::ScriptedResponse(refresh_status, "{}"));
    cloud::AuthData login;
    login.CloudRefresh = cloud::CloudRefreshData{"refresh-1", "dev@example.com", "2026-01-01T00:00:00Z",
                                                 "2099-01-01T00:00:00Z", "2026-01-01T00:00:00Z"};
    login.CloudAccess = cloud::CloudAccessData{"access-old", "2026-01-01T00:00:00Z", "2026-01-01T01:00:00Z"};
    testing::WriteFile(env.home() / ".vellumark/cli/auth.json", cloud::EncodeAuthData(login));

    auto r = RunCLI(env, {"sync"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Contains(r.out, "❌ Cloud sync incomplete! 📊 \033[1;36m1\033[0m session processed")) << r.out;
    EXPECT_TRUE(Contains(r.out, "  ❌ \033[31m1 session errored\033[0m")) << r.out;
    const std::string line = "⚠️ Your Vellumark Cloud login has expired: run `vellumark login` to sign in again.\n";
    const size_t at = r.err.find(line);
    EXPECT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(line, at + 1), std::string::npos) << "told more than once:\n" << r.err;

    // One refresh with the refresh token, and nothing else.
    for (const auto& req : cloud.Requests()) {
      EXPECT_EQ(req.method + " " + req.path, "POST /api/v1/device-refresh");
      EXPECT_EQ(req.Header("Authorization"), "Bearer refresh-1");
    }
    EXPECT_EQ(cloud.Requests().size(), 1u);
  }
}

// The slug `list --json` shows is the one the history file of the same
// session is named with: from the redacted first prompt, so that no secret
// shows in either; with redaction switched off, from the prompt as typed.
TEST(SyncCommandTest, ListShowsTheSlugOfTheHistoryFile) {
  // Fake credentials, assembled here so that the source holds none.
  const std::string aws_id = std::string("AK") + "IA" + "QZ3T7KX2M5B4N6C7";
  const std::string aws_secret = std::string("Zq8mW2xR7kPtY4vB9nC3") + "dF6hJ1sL5gA0eQ2uI8oT";
  const std::string ghp = std::string("gh") + "p_" + "Q7m2Xk9Lp4Rz8Vb3Nc6Wd1Hs5Jt0Yf2Ga4Ue";
  const std::string stripe = std::string("sk_") + "live_" + "51Hq8ZtK3mP0vXy7Rb2Nc4Wd";
  struct Case {
    std::string prompt;
    std::string secret;  // its lower-cased body is what a raw slug would show
  };
  const Case cases[] = {
      {aws_id + " aws_secret_access_key=" + aws_secret + " deploy the stack", aws_id},
      {ghp + " push the release branch", ghp.substr(4)},
      {stripe + " charge the test card", stripe.substr(8)},
  };
  auto lower = [](std::string t) {
    for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return t;
  };
  for (bool redaction : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.prompt + (redaction ? "" : " (redaction off)"));
      TestEnv env;
      if (!redaction) testing::WriteFile(env.home() / ".vellumark/cli/config.toml", "[redaction]\nenabled = false\n");
      testing::WriteClaudeSession(env.home(), ProjectPath(env), "aaaaaaaa-0000-4000-8000-000000000001", c.prompt);
      auto synced = RunCLI(env, {"sync", "--no-cloud-sync"});
      ASSERT_EQ(synced.status, 0) << synced.err;
      auto listed = RunCLI(env, {"list", "--json"});
      ASSERT_EQ(listed.status, 0) << listed.err;
      auto rows = encoding::Parse(listed.out);
      ASSERT_TRUE(rows.ok() && rows->IsArray() && rows->Size() == 1) << listed.out;
      const encoding::Value* slug = rows->AsArray()[0].Find("slug");
      ASSERT_TRUE(slug && slug->IsString()) << listed.out;

      std::vector<std::string> files;
      for (const auto& e : fs::directory_iterator(env.project() / ".vellumark/history")) {
        files.push_back(e.path().filename().string());
      }
      EXPECT_EQ(files, std::vector<std::string>{"2026-01-01_00-00-00Z-" + slug->AsString() + ".md"});
      EXPECT_EQ(slug->AsString().find(lower(c.secret)) == std::string::npos, redaction) << slug->AsString();
    }
  }
}

// Debug output holds unredacted prompts and lies inside the project, which
// users commit with .vellumark/: the debug directory a run creates keeps its
// content out of commits.
TEST(SyncCommandTest, DebugOutputStaysOutOfCommits) {
  const std::vector<std::vector<std::string>> runs = {{"--log", "--debug"}, {"--debug-raw"}};
  for (const auto& flags : runs) {
    SCOPED_TRACE(flags.front());
    TestEnv env;
    testing::WriteClaudeSession(env.home(), ProjectPath(env), "aaaaaaaa-0000-4000-8000-000000000001");
    ASSERT_EQ(RunProcess({"git", "init", "-q"}, "", env.project()).status, 0);
    std::vector<std::string> args = {"sync", "--no-cloud-sync"};
    args.insert(args.end(), flags.begin(), flags.end());
    auto r = RunCLI(env, args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(env.project() / ".vellumark/debug/.gitignore"), "*\n");
    EXPECT_GT(std::distance(fs::directory_iterator(env.project() / ".vellumark/debug"), fs::directory_iterator()), 1);

    auto status = RunProcess({"git", "status", "--porcelain", "--untracked-files=all"}, "", env.project());
    ASSERT_EQ(status.status, 0) << status.err;
    EXPECT_TRUE(Contains(status.out, ".vellumark/history/")) << status.out;
    EXPECT_FALSE(Contains(status.out, ".vellumark/debug")) << status.out;
  }
}

}  // namespace
}  // namespace vellumark
