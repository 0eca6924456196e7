// Encoding layer throughput over a generated ~10 MB session-data document:
// the typed session model (EncodeSessionData / DecodeSessionData) and the
// generic Value path (Parse / Encode / Indent), in MB/s on one core.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "pkg/encoding/json.h"
#include "pkg/encoding/text.h"
#include "pkg/spi/schema/schema.h"

namespace {

using vellumark::encoding::Value;
namespace schema = vellumark::spi::schema;
namespace enc = vellumark::encoding;

// Builds one large session in memory from a fixed seed, encodes it to JSON, and times the encoder,
// the decoders and the generic JSON functions on it. Session() and SessionJSON() each build their
// value on first call and share it read-only afterwards, the second from the first. Benchmarks
// fetch them before their timing loop, so building is not measured. Each one ends in SetRate(),
// which turns the size of one document into throughput.
constexpr size_t kTargetBytes = 10 * 1000 * 1000;

// Joins n random picks with single spaces; n of 0 gives an empty string. The list mixes plain
// words with quotes, a tab, a newline, angle brackets and multibyte characters, so that string
// escaping and UTF-8 handling get real work. Some entries contain spaces themselves.
std::string Words(std::mt19937& rng, int n) {
  static const char* kWords[] = {
      "the",  "session", "file",    "function", "return",  "error",  "value", "<div>",    "&&",
      "user", "agent",   "compile", "test",     "\"quoted\"", "path/to/src/main.cpp", "日本語", "naïve", "résumé",
      "😀",   "x",       "a\tb",    "line\nbreak", "{json}", "[1,2]", "std::vector<int>", "if (a < b)", "42",
  };
  std::string s;
  for (int i = 0; i < n; i++) {
    if (i) s.push_back(' ');
    // The remainder keeps the index inside the list: with 27 entries, a draw of 28 picks index 1,
    // "session".
    s += kWords[rng() % (sizeof(kWords) / sizeof(kWords[0]))];
  }
  return s;
}

// Makes a tool argument object with strings, an integer from 0 to 59999, a boolean and an array of
// two nested objects. It draws from the caller's generator, so adding or removing a draw here
// changes all the text generated after it.
Value ToolInput(std::mt19937& rng) {
  Value v = Value::NewObject();
  v.Set("file_path", "/home/user/project/src/pkg/module_" + std::to_string(rng() % 100) + ".cpp");
  v.Set("command", Words(rng, 6));
  v.Set("timeout", static_cast<int64_t>(rng() % 60000));
  v.Set("replace_all", (rng() & 1) != 0);
  Value edits = Value::NewArray();
  for (int i = 0; i < 2; i++) {
    Value e = Value::NewObject();
    e.Set("old_string", Words(rng, 12));
    e.Set("new_string", Words(rng, 14));
    edits.Push(std::move(e));
  }
  v.Set("edits", std::move(edits));
  return v;
}

schema::SessionData MakeSession() {
  // The constant seed and the fixed timestamps make the document the same on each run, which keeps
  // rates comparable.
  std::mt19937 rng(42);
  schema::SessionData s;
  s.Provider = {"claude-code", "Claude Code", "1.0.0"};
  s.SessionID = "0b9c7a4e-5f1d-4c3a-9e2b-7d8f6a5b4c3d";
  s.CreatedAt = "2025-01-02T03:04:05.060Z";
  s.UpdatedAt = "2025-01-02T04:05:06.070Z";
  s.Slug = "refactor-the-parser";
  s.WorkspaceRoot = "/home/user/project";
  s.Notes = {"generated corpus"};
  // Exchanges, like Messages below, has to be given a value before anything can be pushed through
  // it.
  s.Exchanges.emplace();
  size_t approx = 0;
  int ex = 0;
  // The size is estimated, not measured: at 9000 bytes an exchange the loop stops after 1112 of
  // them, each with one user and four agent messages. The true size is reported as doc_MB.
  while (approx < kTargetBytes) {
    schema::Exchange e;
    e.ExchangeID = "ex-" + std::to_string(ex++);
    e.StartTime = "2025-01-02T03:04:05.060Z";
    e.EndTime = "2025-01-02T03:05:05.060Z";
    e.Messages.emplace();
    schema::Message u;
    u.ID = "msg-" + std::to_string(rng());
    u.Timestamp = e.StartTime;
    u.Role = "user";
    u.Content.push_back({"text", Words(rng, 40)});
    u.Metadata.Set("isSidechain", false);
    u.Metadata.Set("cwd", "/home/user/project");
    e.Messages->push_back(std::move(u));
    for (int k = 0; k < 4; k++) {
      schema::Message a;
      a.ID = "msg-" + std::to_string(rng());
      a.Timestamp = e.StartTime;
      a.Role = "agent";
      a.Model = "claude-sonnet-4-5";
      a.Content.push_back({"thinking", Words(rng, 30)});
      a.Content.push_back({"text", Words(rng, 60)});
      // Messages 0 and 2 of the four carry a tool call, so half of the agent messages have the
      // larger shape.
      if (k % 2 == 0) {
        schema::ToolInfo t;
        t.Name = "Edit";
        t.Type = "write";
        t.UseID = "toolu_" + std::to_string(rng());
        t.Input = ToolInput(rng);
        Value out = Value::NewObject();
        out.Set("content", Words(rng, 80));
        out.Set("is_error", false);
        // Adding 12.5 to a whole number from 0 to 999 always leaves a fraction, so this field
        // exercises floating-point output.
        out.Set("duration_ms", 12.5 + (rng() % 1000));
        t.Output = std::move(out);
        t.Summary = Words(rng, 8);
        t.FormattedMarkdown = "```diff\n" + Words(rng, 40) + "\n```";
        a.Tool = std::move(t);
        a.PathHints = {"src/pkg/module.cpp", "src/pkg/module.h"};
      }
      schema::Usage us;
      us.InputTokens = rng() % 100000;
      us.OutputTokens = rng() % 10000;
      us.CacheReadInputTokens = rng() % 50000;
      a.Usage = us;
      a.Metadata.Set("isSidechain", false);
      a.Metadata.Set("requestId", "req_" + std::to_string(rng()));
      e.Messages->push_back(std::move(a));
    }
    approx += 9000;
    s.Exchanges->push_back(std::move(e));
  }
  return s;
}

const schema::SessionData& Session() {
  static const schema::SessionData s = MakeSession();
  return s;
}

const std::string& SessionJSON() {
  static const std::string j = schema::EncodeSessionData(Session());
  return j;
}

// Takes the bytes of one iteration and must run after the loop, when the iteration count is final.
// The total is multiplied by hand for SetBytesProcessed, while the counter flag does that itself:
// 10,000,000 bytes over 20 iterations in 2 s is 100 MB/s.
void SetRate(benchmark::State& state, size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["MB/s"] =
      benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["doc_MB"] = static_cast<double>(bytes) / 1e6;
}

void BM_Encoding_EncodeSessionData(benchmark::State& state) {
  const auto& s = Session();
  std::string out;
  size_t bytes = 0;
  for (auto _ : state) {
    // Clearing keeps the string's capacity, so after the first iteration the encoder writes into
    // memory that is already allocated.
    out.clear();
    schema::EncodeSessionDataTo(out, s);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  SetRate(state, bytes);
}
BENCHMARK(BM_Encoding_EncodeSessionData)->Unit(benchmark::kMillisecond);

// Decoding: parse + record decoding (the intermediate Value tree is freed
// inside the timed region); the decoded SessionData is freed outside it.
void BM_Encoding_DecodeSessionData(benchmark::State& state) {
  const std::string& j = SessionJSON();
  for (auto _ : state) {
    auto r = schema::DecodeSessionData(std::string_view(j));
    if (!r.ok()) state.SkipWithError(r.error().Text().c_str());
    benchmark::DoNotOptimize(r);
    // Without the move, r would be destroyed at the end of the loop body, after timing resumes.
    // Moving it into a local of the inner block frees the contents while the clock is stopped.
    state.PauseTiming();
    { auto drop = std::move(r); }
    state.ResumeTiming();
  }
  SetRate(state, j.size());
}
BENCHMARK(BM_Encoding_DecodeSessionData)->Unit(benchmark::kMillisecond);

// The same with freeing the decoded SessionData timed too.
void BM_Encoding_DecodeSessionDataAndFree(benchmark::State& state) {
  const std::string& j = SessionJSON();
  for (auto _ : state) {
    auto r = schema::DecodeSessionData(std::string_view(j));
    if (!r.ok()) state.SkipWithError(r.error().Text().c_str());
    benchmark::DoNotOptimize(r);
  }
  SetRate(state, j.size());
}
BENCHMARK(BM_Encoding_DecodeSessionDataAndFree)->Unit(benchmark::kMillisecond);

// Parse into a Value tree; the tree is freed inside the timed region.
void BM_Encoding_ParseValue(benchmark::State& state) {
  const std::string& j = SessionJSON();
  for (auto _ : state) {
    auto r = enc::Parse(j);
    if (!r.ok()) state.SkipWithError(r.error().Text().c_str());
    benchmark::DoNotOptimize(r);
  }
  SetRate(state, j.size());
}
BENCHMARK(BM_Encoding_ParseValue)->Unit(benchmark::kMillisecond);

void BM_Encoding_EncodeValueSorted(benchmark::State& state) {
  // Parsed once outside the loop, so the time covers only the encoding with sorted keys, and the
  // rate uses the size of that output.
  auto v = enc::Parse(SessionJSON());
  enc::EncodeOptions o;
  o.sort_keys = true;
  std::string out;
  size_t bytes = 0;
  for (auto _ : state) {
    out.clear();
    enc::EncodeTo(out, *v, o);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  SetRate(state, bytes);
}
BENCHMARK(BM_Encoding_EncodeValueSorted)->Unit(benchmark::kMillisecond);

// The rate counts input bytes, not the indented output. The result is freed on each pass, inside
// the timed region.
void BM_Encoding_Indent(benchmark::State& state) {
  const std::string& j = SessionJSON();
  for (auto _ : state) {
    auto r = enc::Indent(j);
    benchmark::DoNotOptimize(r);
  }
  SetRate(state, j.size());
}
BENCHMARK(BM_Encoding_Indent)->Unit(benchmark::kMillisecond);

// The worst case for Parse: invalid UTF-8 in the document forces the repair
// pass before simdjson.
void BM_Encoding_ParseValueInvalidUTF8(benchmark::State& state) {
  // Works on a copy, because the shared document must stay valid for the other benchmarks.
  std::string j = SessionJSON();
  // The pattern is 8 characters long, so adding 8 lands on the first byte of the text: a match at
  // 100 gives 108. This relies on the encoder writing no space after the colon.
  size_t pos = j.find("\"text\":\"") + 8;
  // The byte 0xff cannot occur in valid UTF-8. It overwrites one byte in place, so the document
  // keeps its length and the rate stays comparable with the plain parse.
  j[pos] = '\xff';
  for (auto _ : state) {
    auto r = enc::Parse(j);
    if (!r.ok()) state.SkipWithError(r.error().Text().c_str());
    benchmark::DoNotOptimize(r);
  }
  SetRate(state, j.size());
}
BENCHMARK(BM_Encoding_ParseValueInvalidUTF8)->Unit(benchmark::kMillisecond);

}  // namespace
