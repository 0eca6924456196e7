// Record decoding alone, with the documents already in memory: Gemini CLI
// chat files (ParseSessionJSON), OpenCode message documents (DecodeRecord
// on the strict road the store reader takes), DeepSeek TUI session files
// (DecodeSession), Cursor CLI message blobs (read from generated chat
// stores, then built into sessions by GenerateAgentSession) and Copilot CLI
// event logs (ReadEvents over generated logs, from the page cache), and
// Codex rollouts (ReadCodexJSONL, read whole as sync reads them, and their
// headers by DecodeCodexSessionMeta as the session walk reads them), and
// Cursor IDE bubbles and composers (DecodeConversation, DecodeComposerData)
// of the editor's shapes. Each round
// decodes the whole set once; min/median/max of the rounds (by the thread's
// CPU time) are printed, so two builds can be compared on a shared machine.
//
//   build/bench/vellumark_bench --benchmark_filter=Decode
//
// VELLUMARK_BENCH_DECODE_ROUNDS sets the rounds (15).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "benchutil.h"
#include "corpus/codex_corpus.h"
#include "corpus/copilot_corpus.h"
#include "corpus/cursor_corpus.h"
#include "corpus/gemini_corpus.h"
#include "corpus/opencode_corpus.h"
#include "pkg/encoding/json.h"
#include "pkg/kit/fastjson.h"
#include "pkg/log/log.h"
#include "pkg/providers/codexcli/store.h"
#include "pkg/providers/codexcli/transcript.h"
#include "pkg/providers/copilotcli/transcript.h"
#include "pkg/providers/cursoride/records.h"
#include "pkg/providers/cursorcli/builder.h"
#include "pkg/providers/cursorcli/transcript.h"
#include "pkg/providers/deepseektui/transcript.h"
#include "pkg/providers/geminicli/jsondecode.h"
#include "pkg/providers/opencode/jsondecode.h"

namespace {

namespace fs = std::filesystem;
using vellumark::bench::kMB;

// Report calls this in its loop condition, so the environment is looked up before each round, but
// outside the span that is timed.
int Rounds() { return static_cast<int>(vellumark::bench::EnvU64("VELLUMARK_BENCH_DECODE_ROUNDS", 15)); }

// Only the calling thread's CPU time is counted. Work that a decoder handed to another thread
// would not show up in the rates.
double ThreadCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Runs round() once to warm up, then the configured number of times, and
// reports MB/s of bytes by the thread's CPU time (the machine is shared).
template <typename F>
void Report(benchmark::State& state, const char* what, uint64_t bytes, F&& round) {
  // One rate is stored per round rather than one total, so a round disturbed by other load moves
  // the minimum or maximum but hardly the median.
  std::vector<double> mbps;
  for (auto _ : state) {
    round();
    for (int i = 0; i < Rounds(); ++i) {
      const double t0 = ThreadCPUSeconds();
      round();
      // The bytes must be exactly what one call of round() decodes. A caller that repeats its data
      // inside the round has to scale them to match.
      mbps.push_back(bytes / kMB / (ThreadCPUSeconds() - t0));
    }
  }
  std::sort(mbps.begin(), mbps.end());
  // With 15 sorted rounds this is index 7, the eighth value. With an even count it is the upper of
  // the two middle values: index 2 of 4.
  state.counters["MB/s median"] = mbps[mbps.size() / 2];
  std::fprintf(stderr, "%s: %.1f MB, %zu rounds: MB/s min %.0f median %.0f max %.0f\n", what, bytes / kMB,
               mbps.size(), mbps.front(), mbps[mbps.size() / 2], mbps.back());
}

void BM_GeminiDecodeChats(benchmark::State& state) {
  vellumark::log::SetDefault(nullptr);
  std::vector<std::string> chats;
  uint64_t bytes = 0;
  // The shift walks through ten sizes and starts again: i = 0 asks for 4,096 bytes, i = 9 for
  // 2,097,152, and i = 13 for 32,768. The seed changes with i, so chats of equal target size still
  // get different seeds.
  for (int i = 0; i < 48; ++i) {
    // Sizes from a few KB to about 2 MB, as the store holds them.
    chats.push_back(vellumark::bench::GenerateGeminiChat(42 + i, (4u << 10) << (i % 10),
                                                         "session-" + std::to_string(i), "2025-06-01T10:00:00.000Z"));
    // The real size is added, not the requested one, so the rate stays right when the generator
    // misses its target.
    bytes += chats.back().size();
  }
  size_t messages = 0;
  Report(state, "Gemini chat files decoded", bytes, [&] {
    for (const auto& c : chats) {
      auto s = vellumark::providers::geminicli::ParseSessionJSON(c);
      // Messages is tested before it is dereferenced because a decoded session may have none. A
      // chat that fails to decode adds nothing here, though its time and bytes still count.
      if (s.ok() && s->Messages) messages += s->Messages->size();
    }
  });
  benchmark::DoNotOptimize(messages);
}
// One library iteration is enough because Report does the repeating. The library's own time
// includes the warm-up and all rounds, so builds are compared by the MB/s figures.
BENCHMARK(BM_GeminiDecodeChats)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenCodeDecodeRecords(benchmark::State& state) {
  namespace oc = vellumark::providers::opencode;
  vellumark::bench::OpenCodeCorpusOptions o;
  o.sessions = 100;
  o.rows = 30000;
  o.path = (fs::temp_directory_path() / "vellumark-bench-opencode-decode-30000.db").string();
  auto corpus = vellumark::bench::WriteOpenCodeCorpus(o);
  // The rows are loaded into memory up front, so SQLite's reading stays out of the measured time.
  std::vector<oc::MessageRecord> records;
  uint64_t bytes = 0;
  sqlite3* db = nullptr;
  sqlite3_stmt* st = nullptr;
  // If either step fails, st is still null and needs no finalizing, while the handle must be
  // closed even when the open itself failed.
  if (sqlite3_open_v2(corpus.path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db, "SELECT data FROM session_message ORDER BY rowid", -1, &st, nullptr) != SQLITE_OK) {
    state.SkipWithError("cannot read the corpus");
    sqlite3_close(db);
    return;
  }
  while (sqlite3_step(st) == SQLITE_ROW) {
    oc::MessageRecord& r = records.emplace_back();
    // SQLite returns a null pointer for NULL and for an empty blob, so the next line substitutes
    // an empty string. The pointer is valid only until the next step, hence the contents go into
    // the record within this pass.
    const char* p = static_cast<const char*>(sqlite3_column_blob(st, 0));
    vellumark::kit::AssignPadded(r.Data, std::string_view(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st, 0))));
    // The flags are set by hand because the rows come from a direct query here and not through the
    // store reader. They select the path that DecodeRecord takes.
    r.DataIsJSON = r.DataStrict = true;
    r.DataColumn = 0;
    bytes += r.Data.size();
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  size_t parts = 0;
  Report(state, "OpenCode message documents decoded", bytes, [&] {
    for (const auto& r : records) {
      // A fresh message for each record means that building and freeing it is part of the measured
      // cost, and nothing is left over from the previous record.
      oc::NativeMessage m;
      // DecodeRecord returns an error value, so the negated test is the success case.
      if (!oc::DecodeRecord(r, m)) parts += m.Content.size();
    }
  });
  benchmark::DoNotOptimize(parts);
}
BENCHMARK(BM_OpenCodeDecodeRecords)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A DeepSeek TUI session file of about target bytes, pretty-printed as the
// agent writes it: prompts, replies with thinking, tool calls with inputs
// and their results.
std::string DeepSeekSession(uint64_t seed, size_t target) {
  using vellumark::encoding::Value;
  // The standard fixes the output of mt19937_64 for a given seed, and the draws happen in a fixed
  // order, so the same arguments give the same text on each run.
  std::mt19937_64 rng(seed);
  // The list mixes plain words with multi-byte characters, markup, quotes, a backslash and a
  // newline, so the decoder meets escapes and UTF-8 as well as plain ASCII. The draw below uses %
  // 16, which must match the number of entries.
  static const char* kWords[] = {"the", "session", "file", "function", "return", "error", "value", "naïve",
                                 "日本語", "<tag>", "&", "\"quoted\"", "path\\to", "line\n", "compile", "test"};
  auto text = [&](size_t words) {
    std::string s;
    for (size_t i = 0; i < words; ++i) s += std::string(kWords[rng() % 16]) + " ";
    return s;
  };
  auto part = [](std::initializer_list<std::pair<const char*, Value>> members) {
    Value p = Value::NewObject();
    for (const auto& [k, v] : members) p.Set(k, v);
    return p;
  };
  Value messages = Value::NewArray();
  size_t bytes = 0;
  // Whole turns are added until the estimate reaches the target, so a session may overshoot by
  // most of a turn, and a positive target yields at least one. A turn is three messages: prompt,
  // reply with a tool call, and tool result.
  for (int turn = 0; bytes < target; ++turn) {
    // The draws give 10 to 49 words of prompt, 20 to 99 of thinking and 30 to 229 of reply. The
    // tool output below, with 50 to 1,549 words, usually makes up most of a turn.
    const std::string prompt = text(10 + rng() % 40), thinking = text(20 + rng() % 80), reply = text(30 + rng() % 200);
    // The same id goes into the tool call and its result, which ties the two together. Seed and
    // turn make it unique: seed 42 at turn 3 gives call_42_3.
    const std::string id = "call_" + std::to_string(seed) + "_" + std::to_string(turn);
    const std::string output = text(50 + rng() % 1500);
    Value input = Value::NewObject();
    // The file number wraps at 17, so longer sessions read the same paths again, as turn 17
    // returns to src/file0.rs.
    input.Set("path", Value("src/file" + std::to_string(turn % 17) + ".rs"));
    input.Set("offset", Value(static_cast<int64_t>(rng() % 400)));
    input.Set("limit", Value(static_cast<int64_t>(200)));
    messages.Push(part({{"role", Value("user")},
                        {"content", Value(vellumark::encoding::Array{part({{"type", Value("text")}, {"text", Value(prompt)}})})}}));
    messages.Push(part({{"role", Value("assistant")},
                        {"content", Value(vellumark::encoding::Array{
                                        part({{"type", Value("thinking")}, {"thinking", Value(thinking)}}),
                                        part({{"type", Value("text")}, {"text", Value(reply)}}),
                                        part({{"type", Value("tool_use")},
                                              {"id", Value(id)},
                                              {"name", Value("read_file")},
                                              {"input", input}})})}}));
    messages.Push(part({{"role", Value("user")},
                        {"content", Value(vellumark::encoding::Array{part({{"type", Value("tool_result")},
                                                                          {"tool_use_id", Value(id)},
                                                                          {"content", Value(output)}})})}}));
    // The 600 is a flat allowance for keys, ids and indentation. The text is counted before
    // escaping, so the sum only steers the loop and is not the file's exact size.
    bytes += prompt.size() + thinking.size() + reply.size() + output.size() + 600;
  }
  Value md = Value::NewObject();
  md.Set("id", Value("session-" + std::to_string(seed)));
  md.Set("title", Value("A session"));
  md.Set("created_at", Value("2026-01-02T03:04:05Z"));
  md.Set("updated_at", Value("2026-01-02T04:05:06Z"));
  // The count is taken after the loop, when the list is complete: five turns give 15.
  md.Set("message_count", Value(static_cast<int64_t>(messages.Size())));
  // The token total is derived from the size estimate at four bytes per token, so 8,000 bytes
  // become 2,000.
  md.Set("total_tokens", Value(static_cast<int64_t>(bytes / 4)));
  md.Set("model", Value("deepseek-chat"));
  md.Set("workspace", Value("/work/project"));
  md.Set("mode", Value("agent"));
  Value session = Value::NewObject();
  session.Set("schema_version", Value(static_cast<int64_t>(2)));
  session.Set("metadata", md);
  session.Set("messages", messages);
  session.Set("system_prompt", Value(text(100)));
  vellumark::encoding::EncodeOptions o;
  // Indentation adds whitespace between tokens that the decoder has to skip, which is part of the
  // cost being measured.
  o.indent = 2;
  o.escape_html = false;
  return vellumark::encoding::Encode(session, o);
}

void BM_DeepSeekDecodeSessions(benchmark::State& state) {
  vellumark::log::SetDefault(nullptr);
  std::vector<std::string> files;
  uint64_t bytes = 0;
  for (int i = 0; i < 48; ++i) {
    // Sizes from a few KB to about 2 MB.
    files.push_back(DeepSeekSession(42 + i, (4u << 10) << (i % 10)));
    // The target given to the generator is approximate, so the size of the encoded text is what
    // enters the rate.
    bytes += files.back().size();
  }
  size_t messages = 0;
  Report(state, "DeepSeek TUI session files decoded", bytes, [&] {
    for (const auto& f : files) {
      auto s = vellumark::providers::deepseektui::DecodeSession(f);
      if (s.ok()) messages += s->messages.size();
    }
  });
  benchmark::DoNotOptimize(messages);
}
BENCHMARK(BM_DeepSeekDecodeSessions)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CursorBuildBlobs(benchmark::State& state) {
  namespace cc = vellumark::providers::cursorcli;
  vellumark::log::SetDefault(nullptr);
  const fs::path dir = fs::temp_directory_path() / "vellumark-bench-cursor-decode";
  fs::create_directories(dir);
  std::vector<std::vector<cc::BlobRecord>> chats;
  uint64_t bytes = 0;
  // The 24 stores use the ten-step size ladder, so the four smallest sizes occur three times and
  // the other six twice.
  for (int i = 0; i < 24; ++i) {
    // Stores from a few KB to about 2 MB.
    const fs::path chat = dir / ("chat-" + std::to_string(i));
    const fs::path store = chat / "store.db";
    // A store that already exists is used as it is. Its path holds only the index, so a changed
    // seed or size takes effect only after the directory has been removed.
    if (!fs::exists(store)) {
      fs::create_directories(chat);
      vellumark::bench::WriteCursorChat(42 + i, (4u << 10) << (i % 10), store.string());
    }
    // Reading the store happens before Report, so the rounds measure only the building of sessions
    // from blobs in memory.
    auto read = cc::ReadSessionData(chat.string());
    if (!read.ok()) {
      state.SkipWithError("cannot read the corpus");
      return;
    }
    // The bytes are those of the blobs, not of the database file, which also holds pages the
    // builder never sees. They must be summed before the next line moves the records away.
    for (const auto& r : read->Ordered) bytes += r.Data.size();
    chats.push_back(std::move(read->Ordered));
  }
  size_t exchanges = 0;
  Report(state, "Cursor CLI message blobs built", bytes, [&] {
    for (const auto& records : chats) {
      auto s = cc::GenerateAgentSession(records, "/work/project", "chat", "2026-01-02T03:04:05Z", "slug");
      if (s.ok()) exchanges += s->Exchanges->size();
    }
  });
  benchmark::DoNotOptimize(exchanges);
}
BENCHMARK(BM_CursorBuildBlobs)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CopilotReadEvents(benchmark::State& state) {
  vellumark::log::SetDefault(nullptr);
  const fs::path dir = fs::temp_directory_path() / "vellumark-bench-copilot-decode";
  fs::create_directories(dir);
  std::vector<std::string> logs;
  uint64_t bytes = 0;
  // The ladder has eleven steps from 8,192 bytes, so i = 10 asks for 8,388,608 and i = 11 starts
  // again at the bottom.
  for (int i = 0; i < 24; ++i) {
    // Logs from a few KB to about 8 MB.
    const fs::path log = dir / ("events-" + std::to_string(i) + ".jsonl");
    if (!fs::exists(log)) {
      // The stream is a temporary, destroyed at the end of the statement. That flushes and closes
      // the log before its size is taken below.
      std::ofstream(log) << vellumark::bench::GenerateCopilotSession(42 + i, (8u << 10) << (i % 11), "/work/project",
                                                                     "session-" + std::to_string(i));
    }
    logs.push_back(log.string());
    bytes += fs::file_size(log);
  }
  size_t records = 0;
  Report(state, "Copilot CLI event logs read", bytes, [&] {
    for (const auto& l : logs) {
      // The files are opened and read inside the round, so the CPU time includes copying them from
      // the page cache, which the warm-up round has filled. The callback adds one plus the size of
      // the event's data, then returns true for each event through the comma operator.
      auto err = vellumark::providers::copilotcli::ReadEvents(
          l, false, [&](std::string_view, std::string_view, std::string_view, vellumark::encoding::Value& data,
                        std::string_view) { return records += data.Size() + 1, true; });
      benchmark::DoNotOptimize(err);
    }
  });
  benchmark::DoNotOptimize(records);
}
BENCHMARK(BM_CopilotReadEvents)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Rollouts from a few KB to about 8 MB, written once.
std::vector<std::string> CodexRollouts(uint64_t& bytes) {
  const fs::path dir = fs::temp_directory_path() / "vellumark-bench-codex-decode";
  fs::create_directories(dir);
  std::vector<std::string> files;
  // The caller's value is overwritten, so after the call bytes holds the total size of the
  // rollouts and nothing else.
  bytes = 0;
  for (int i = 0; i < 24; ++i) {
    const fs::path f = dir / ("rollout-" + std::to_string(i) + ".jsonl");
    if (!fs::exists(f)) {
      uint64_t broken = 0;
      // Adding 10 to i keeps the last part of the id at two digits, from 10 to 33 for the 24
      // files, so the id keeps its full UUID length. An index of 90 or more would make it one
      // digit too long.
      std::ofstream(f) << vellumark::bench::GenerateCodexRollout(
          42 + i, (8u << 10) << (i % 11), "/work/project", "019a0000-0000-7000-8000-0000000000" + std::to_string(10 + i),
          "2026-01-02T03:04:05", false, &broken);
    }
    files.push_back(f.string());
    bytes += fs::file_size(f);
  }
  return files;
}

void BM_CodexReadRollouts(benchmark::State& state) {
  vellumark::log::SetDefault(nullptr);
  uint64_t bytes = 0;
  const auto files = CodexRollouts(bytes);
  size_t records = 0;
  Report(state, "Codex rollouts read", bytes, [&] {
    for (const auto& f : files) {
      // Each file is read whole from disk within the round, so this rate covers reading and
      // decoding together.
      auto read = vellumark::providers::codexcli::ReadSessionRecords(f);
      if (read) records += read->records.size();
    }
  });
  benchmark::DoNotOptimize(records);
}
BENCHMARK(BM_CodexReadRollouts)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CodexDecodeHeaders(benchmark::State& state) {
  vellumark::log::SetDefault(nullptr);
  uint64_t bytes = 0;
  std::vector<std::string> headers;
  for (const auto& f : CodexRollouts(bytes)) {
    std::ifstream in(f);
    std::string line;
    // The header is the first line of a rollout. It is taken without its newline, and the rest of
    // the file is not read into the list.
    std::getline(in, line);
    headers.push_back(line);
  }
  // CodexRollouts has set bytes to the size of the whole files, so it is cleared here and summed
  // again over the headers alone.
  bytes = 0;
  for (const auto& h : headers) bytes += h.size();
  size_t ok = 0;
  // One pass over 24 short headers would be too brief to time well, so a round repeats it 200
  // times. The factor in the byte count, the loop bound and the label must be changed together.
  Report(state, "Codex headers decoded (x200)", bytes * 200, [&] {
    for (int i = 0; i < 200; ++i) {
      for (const auto& h : headers) ok += vellumark::providers::codexcli::DecodeCodexSessionMeta(h).ok();
    }
  });
  benchmark::DoNotOptimize(ok);
}
BENCHMARK(BM_CodexDecodeHeaders)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Bubble rows of the shapes the editor writes (text, tool calls with free
// maps, thinking, timing) and composers listing 200 headers each.
void BM_CursorIDEDecodeBubbles(benchmark::State& state) {
  vellumark::log::SetDefault(nullptr);
  std::mt19937_64 rng(42);
  static const char* words[] = {"parser", "token", "the", "reads", "cache", "build", "test", "value", "index", "merge"};
  // Words are added until the text has at least n bytes. The longest word with its space takes 7
  // bytes, so the result exceeds n by at most 6. None of the words needs escaping, so the text can
  // be spliced straight into a JSON string.
  auto text = [&](size_t n) {
    std::string t;
    while (t.size() < n) t += std::string(words[rng() % 10]) + ' ';
    return t;
  };
  std::vector<std::string> bubbles, composers;
  uint64_t bytes = 0;
  for (int i = 0; i < 4000; ++i) {
    // Even bubbles get type 1 and odd ones type 2. The start time is an integer and the end time
    // has a fraction, so both number forms are decoded.
    std::string b = "{\"_v\":2,\"bubbleId\":\"b" + std::to_string(i) + "\",\"type\":" + (i % 2 ? "2" : "1") +
                    ",\"text\":\"" + text(200 + rng() % 4000) + "\",\"timingInfo\":{\"clientStartTime\":" +
                    std::to_string(1700000000000 + i) + ",\"clientEndTime\":1700000000100.5}";
    // The optional sections follow separate cycles and so occur in different combinations. Bubble
    // 7 has all of them: 7 % 3 is 1, 7 % 5 is 2 and 7 % 7 is 0. The rawArgs value is itself a JSON
    // document inside a string, hence the double escaping.
    if (i % 3 == 1) {
      b += ",\"capabilityType\":15,\"toolFormerData\":{\"tool\":1,\"name\":\"run_terminal_cmd\",\"rawArgs\":"
           "\"{\\\"command\\\":\\\"make\\\"}\",\"result\":\"" + text(1000) +
           "\",\"additionalData\":{\"status\":\"success\",\"lines\":[1,2,3],\"nested\":{\"ok\":true}}}";
    }
    if (i % 5 == 2) b += ",\"thinking\":{\"text\":\"" + text(600) + "\",\"signature\":\"s\"}";
    // The field is present in each bubble but is an empty array unless i is a multiple of 7, when
    // it holds one object with about 3,000 bytes of text. This line also closes the bubble's
    // object, so it must come last.
    b += ",\"unknownLargeField\":[" + std::string(i % 7 == 0 ? "{\"x\":\"" + text(3000) + "\"}" : "") + "]}";
    // The size has to be read before the string is moved into the list.
    bytes += b.size();
    bubbles.push_back(std::move(b));
  }
  for (int c = 0; c < 40; ++c) {
    std::string heads;
    for (int h = 0; h < 200; ++h) {
      // The comma goes before each header except the first, which keeps the array valid JSON. The
      // ids b0 to b199 match the first 200 bubbles and are the same in each composer.
      heads += (h ? "," : "") + std::string("{\"bubbleId\":\"b") + std::to_string(h) + "\",\"type\":" +
               (h % 2 ? "2" : "1") + ",\"grouping\":{\"isRenderable\":true,\"hasText\":true}}";
    }
    std::string v = "{\"_v\":3,\"composerId\":\"c" + std::to_string(c) +
                    "\",\"name\":\"fix it\",\"createdAt\":1700000000000,\"lastUpdatedAt\":1700000100000,"
                    "\"fullConversationHeadersOnly\":[" + heads + "],\"modelConfig\":{\"modelName\":\"m\"}}";
    bytes += v.size();
    composers.push_back(std::move(v));
  }
  size_t ok = 0;
  Report(state, "Cursor IDE bubbles and composers decoded", bytes, [&] {
    // Each ok() adds 0 or 1, so a round in which everything decodes adds 4,040: 4,000 bubbles and
    // 40 composers. Using the sum afterwards keeps the compiler from dropping the calls.
    for (const auto& b : bubbles) ok += vellumark::providers::cursoride::DecodeConversation(b).ok();
    for (const auto& c : composers) ok += vellumark::providers::cursoride::DecodeComposerData(c).ok();
  });
  benchmark::DoNotOptimize(ok);
}
BENCHMARK(BM_CursorIDEDecodeBubbles)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
