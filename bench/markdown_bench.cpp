// Markdown history rendering: GenerateMarkdownFromAgentSession over one
// generated session of about 50 MB of text (VELLUMARK_BENCH_MARKDOWN_MB to
// change), in UTC and in local time; and the live pipeline's repeat
// delivery of the same session (render, redact, compare with the file on
// disk, nothing written), the cost paid on every change a watcher sees.
//
//   build/bench/vellumark_bench --benchmark_filter=Markdown
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "benchutil.h"
#include "pkg/encoding/json.h"
#include "pkg/log/log.h"
#include "pkg/session/markdown.h"
#include "pkg/session/pipeline.h"

namespace {

namespace fs = std::filesystem;
using vellumark::encoding::Value;
using vellumark::spi::schema::ContentPart;
using vellumark::spi::schema::Exchange;
using vellumark::spi::schema::Message;
using vellumark::spi::schema::SessionData;
using vellumark::spi::schema::ToolInfo;

using vellumark::bench::kMB;

// Deterministic prose of roughly n bytes: words, code-ish lines, some UTF-8.
class Prose {
 public:
  // The seed is the whole state, so the same seed and the same sequence of calls give the same
  // text in every run.
  explicit Prose(uint64_t seed) : state_(seed) {}
  // Appends whole words until at least n bytes are there, so words and UTF-8 characters are not
  // cut. The last round starts at n - 1 bytes at most and adds at most 16 (the 15 bytes of
  // path/to/file.go and a separator), which ends at n + 15 and fits the reserve of n + 16. With n
  // = 0 the result is empty.
  std::string Text(size_t n) {
    static const char* const kWords[] = {"the", "session", "renders", "file", "history", "func", "return",
                                         "error", "value", "über", "données", "テスト", "map[string]int",
                                         "`code`", "{", "}", "--", "x := 1", "TODO", "path/to/file.go"};
    std::string out;
    out.reserve(n + 16);
    while (out.size() < n) {
      out += kWords[Next() % (sizeof(kWords) / sizeof(kWords[0]))];
      out += Next() % 11 == 0 ? '\n' : ' ';
    }
    return out;
  }
  // A linear congruential step that relies on unsigned wraparound modulo 2^64. The low bits of
  // such a generator repeat with short periods, so only the top 31 bits are returned and callers
  // can take small remainders of them.
  uint64_t Next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return state_ >> 33;
  }

 private:
  uint64_t state_;
};

// About target bytes of message text in the shape of a long agent session:
// short prompts, agent text and thinking, tool uses with provider Markdown
// and generic ones with inputs and results.
std::shared_ptr<SessionData> GenerateSession(size_t target) {
  // The fixed seed makes every run render the same session for a given target. Adding, removing or
  // reordering a call on p changes all text after it, and figures from before and after no longer
  // compare.
  Prose p(7);
  auto s = std::make_shared<SessionData>();
  s->Provider = {"claude-code", "Claude Code", "unknown"};
  s->SessionID = "bench-session";
  s->CreatedAt = "2025-06-01T10:00:00Z";
  s->WorkspaceRoot = "/work/project";
  // The list is optional, so it has to exist before the push_back at the end of each round. With a
  // target of 0 it stays present but empty.
  s->Exchanges.emplace();
  size_t bytes = 0;
  int second = 0;
  // Each call moves the clock on by one second and also uses the counter for the milliseconds:
  // call 3661 gives 2025-06-01T01:01:01.661Z. The day runs from 1 to 28 and then starts again,
  // which keeps every date valid in June.
  auto stamp = [&] {
    ++second;
    char buf[40];
    std::snprintf(buf, sizeof buf, "2025-06-%02d T%02d:%02d:%02d.%03dZ", 1 + second / 86400 % 28,
                  second / 3600 % 24, second / 60 % 60, second % 60, second % 1000);
    std::string t(buf);
    t.erase(10, 1);  // no blank before the T
    return t;
  };
  // The target is checked only between exchanges, so the last exchange is finished and the total
  // can run past the target by part of it.
  for (int ex = 0; bytes < target; ++ex) {
    Exchange e;
    e.ExchangeID = s->SessionID + ":" + std::to_string(ex);
    e.StartTime = stamp();
    std::vector<Message> msgs;
    Message user;
    user.Role = "user";
    user.Timestamp = e.StartTime;
    user.Content = {ContentPart{"text", p.Text(200 + p.Next() % 800)}};
    msgs.push_back(std::move(user));
    // Between 3 and 10 agent steps follow each prompt.
    int steps = 3 + static_cast<int>(p.Next() % 8);
    for (int i = 0; i < steps; ++i) {
      Message m;
      m.Role = "agent";
      m.Model = "claude-sonnet-4";
      m.Timestamp = stamp();
      switch (p.Next() % 4) {
        case 0:
          m.Content = {ContentPart{"thinking", p.Text(300 + p.Next() % 1500)}};
          break;
        case 1:
          m.Content = {ContentPart{"text", p.Text(200 + p.Next() % 3000)}};
          break;
        case 2: {
          ToolInfo t;
          t.Name = "Edit";
          t.Type = "write";
          t.Summary = "Edit `path/to/file.go`";
          // This tool carries ready-made Markdown and no input or output, while the default case
          // below carries input and output and no Markdown. Both ways of rendering a tool are thus
          // exercised.
          t.FormattedMarkdown = "```diff\n" + p.Text(1000 + p.Next() % 6000) + "\n```\n";
          m.Tool = std::move(t);
          break;
        }
        default: {
          ToolInfo t;
          t.Name = "Bash";
          t.Type = "shell";
          t.Input = Value::NewObject();
          t.Input.Set("command", p.Text(40));
          t.Input.Set("timeout", Value::NumberLiteral("120000"));
          t.Input.Set("_cwd", "/work/project");
          t.Output = Value::NewObject();
          t.Output.Set("content", p.Text(500 + p.Next() % 8000));
          t.Output.Set("is_error", Value(p.Next() % 10 == 0));
          m.Tool = std::move(t);
          break;
        }
      }
      // Sizes are taken here because m is moved into msgs below. Only agent text, tool Markdown
      // and tool output count towards the target; prompts and tool inputs come on top.
      for (const auto& c : m.Content) bytes += c.Text.size();
      if (m.Tool) {
        if (m.Tool->FormattedMarkdown) bytes += m.Tool->FormattedMarkdown->size();
        if (const Value* c = m.Tool->Output.Find("content")) bytes += c->AsString().size();
      }
      msgs.push_back(std::move(m));
    }
    e.EndTime = stamp();
    e.Messages = std::move(msgs);
    s->Exchanges->push_back(std::move(e));
  }
  return s;
}

// Built on the first call and shared by all benchmarks here. Callers fetch it before starting
// their clock, so generation is not part of any figure.
const std::shared_ptr<SessionData>& Session() {
  static const std::shared_ptr<SessionData> s = [] {
    const char* env = std::getenv("VELLUMARK_BENCH_MARKDOWN_MB");
    // Unset or empty means 50. Text that is not a number parses as 0 and gives a session without
    // exchanges.
    size_t mb = env && *env ? std::strtoull(env, nullptr, 10) : 50;
    return GenerateSession(mb << 20);
  }();
  return s;
}

// Throughput is measured in bytes of Markdown produced, not in bytes of message text read. The
// size is that of the last pass, which stands for each pass since the session does not change.
void RenderBench(benchmark::State& state, bool utc) {
  const auto& s = Session();
  size_t out_bytes = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto md = vellumark::session::GenerateMarkdownFromAgentSession(s.get(), utc);
    out_bytes = md->size();
    benchmark::DoNotOptimize(md->data());
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double mbps = out_bytes * static_cast<double>(state.iterations()) / kMB / secs;
  state.SetBytesProcessed(static_cast<int64_t>(out_bytes * state.iterations()));
  state.counters["MB/s"] = mbps;
  std::fprintf(stderr, "Markdown render (%s): %.1f MB of Markdown, %zu exchanges, %.0f MB/s\n",
               utc ? "UTC" : "local time", out_bytes / kMB, s->Exchanges->size(), mbps);
}

void BM_MarkdownRenderUTC(benchmark::State& state) { RenderBench(state, true); }
void BM_MarkdownRenderLocal(benchmark::State& state) { RenderBench(state, false); }
// No iteration count is fixed, so the library picks one and may call the function more than once
// while doing so; the stderr line then appears once per call.
BENCHMARK(BM_MarkdownRenderUTC)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MarkdownRenderLocal)->Unit(benchmark::kMillisecond)->UseRealTime();

// A watcher's repeat delivery of an unchanged session.
void BM_MarkdownRepeatDelivery(benchmark::State& state) {
  vellumark::log::SetDefault(nullptr);
  // The process id keeps two runs at the same time out of each other's directory.
  fs::path dir = fs::temp_directory_path() / ("vellumark-bench-markdown-" + std::to_string(getpid()));
  fs::create_directories(dir);
  auto config = std::make_shared<vellumark::utils::OutputPathConfig>();
  config->BaseDir = dir.string();
  vellumark::spi::AgentChatSession session;
  session.SessionID = Session()->SessionID;
  session.CreatedAt = Session()->CreatedAt;
  session.Slug = "bench";
  session.SessionData = Session();
  vellumark::session::ProcessingOptions o;
  o.IsAutosave = o.UseUTC = o.RedactSecrets = o.NoStats = true;
  // An empty function takes the place of the sync step, so the benchmark measures local work only.
  vellumark::session::internal::SetCloudSyncForTesting(
      [](const std::string&, const std::string&, const std::string&, const std::string&, const std::string&,
         const std::string&, const std::string&, bool, bool) {});
  auto ctx = vellumark::core::Context::Background();
  // This delivery runs before the clock starts and puts the file in place, so the timed ones find
  // it on disk. Its result is the byte count behind the MB/s figure; if it fails, the count is 0
  // and so is the rate.
  auto first = vellumark::session::ProcessSingleSession(ctx, "claude", &session, *config, o);
  int64_t bytes = first.ok() ? *first : 0;
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto r = vellumark::session::ProcessSingleSession(ctx, "claude", &session, *config, o);
    benchmark::DoNotOptimize(r.ok());
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double mbps = bytes * static_cast<double>(state.iterations()) / kMB / secs;
  state.counters["MB/s"] = mbps;
  std::fprintf(stderr, "Repeat delivery (render, redact, compare): %.1f MB, %.0f MB/s, %.1f ms each\n", bytes / kMB,
               mbps, secs * 1000 / static_cast<double>(state.iterations()));
  fs::remove_all(dir);
}
BENCHMARK(BM_MarkdownRepeatDelivery)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
