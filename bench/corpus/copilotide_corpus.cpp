/*
 * Builds a storage of chats from one random generator and counts it on the way.
 * WriteCopilotIDECorpus makes the workspace directories, then draws a size for each chat and calls
 * Request until that size is reached, writing even-numbered chats as one JSON document and
 * odd-numbered ones as a log of updates. The text is generated again even when the storage is
 * complete, because the returned figures come from the generated strings and not from disk. All
 * draws share the generator, so adding or moving one changes the content after it.
 */
#include "corpus/copilotide_corpus.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "pkg/encoding/json.h"

namespace vellumark::bench {

namespace {

namespace fs = std::filesystem;

// Stops at the first word that reaches n, so the result can run a little over; n of 0 gives an
// empty string.
std::string Words(std::mt19937_64& rng, size_t n) {
  static const char* words[] = {"parser", "token", "the", "reads", "cache", "build", "test", "value", "index", "merge",
                                "`src/main.go`", "func", "returns", "error", "while", "line"};
  std::string s;
  while (s.size() < n) {
    s += words[rng() % 16];
    s += (rng() % 23 == 0) ? "\n\n" : " ";
  }
  return s;
}

std::string Quoted(const std::string& s) {
  std::string out;
  encoding::AppendQuoted(out, s);
  return out;
}

// One request: prompt, Markdown pieces, tool invocations with their calls
// and node-tree results. `parts` receives the response items one by one.
std::string Request(std::mt19937_64& rng, size_t idx, size_t target, std::vector<std::string>* parts,
                    std::string* shell) {
  const std::string rid = "request_" + std::to_string(idx) + "-" + std::to_string(rng() % 100000);
  std::vector<std::string> items;
  std::string calls, results;
  size_t size = 0;
  int tool = 0;
  while (size < target) {
    if (rng() % 3 == 0) {
      // The invocation item holds the bare id, while the call and its result add a suffix: the
      // second tool of request 3 is toolu_3_1 in the response and toolu_3_1__vscode-1 in the
      // metadata. A reader has to drop the suffix to join them.
      const std::string call = "toolu_" + std::to_string(idx) + "_" + std::to_string(tool);
      items.push_back(R"j({"kind":"toolInvocationSerialized","invocationMessage":{"value":"Reading [a.go](file:///p/a.go)"},"pastTenseMessage":{"value":"Read [a.go](file:///p/a.go)"},"toolId":"copilot_readFile","toolCallId":")j" +
                      call + R"(","isComplete":true})");
      calls += std::string(calls.empty() ? "" : ",") + R"({"id":")" + call + "__vscode-" + std::to_string(tool) +
               R"(","name":"read_file","arguments":"{\"filePath\":\"/p/a.go\",\"startLine\":1,\"endLine\":80}"})";
      results += std::string(results.empty() ? "" : ",") + "\"" + call + "__vscode-" + std::to_string(tool) +
                 R"(":{"content":[{"value":{"node":{"children":[{"text":)" + Quoted(Words(rng, 600)) +
                 R"(},{"text":"tail","lineBreakBefore":true}]}}}]})";
      // A flat estimate for the three pieces together; size only decides when the loop ends.
      size += 1200;
      ++tool;
    } else if (rng() % 5 == 0) {
      items.push_back(R"({"kind":"inlineReference","inlineReference":{"fsPath":"/p/src/file.go","path":"/p/src/file.go","scheme":"file"}})");
      size += 100;
    } else {
      std::string v = Words(rng, 200 + rng() % 600);
      items.push_back(R"({"value":)" + Quoted(v) + R"(,"supportThemeIcons":false,"supportHtml":false})");
      size += v.size() + 60;
    }
  }
  std::string head = R"({"requestId":")" + rid + R"(","timestamp":)" + std::to_string(1700000000000 + idx * 60000) +
                     R"(,"message":{"text":)" + Quoted(Words(rng, 120)) + R"(,"parts":[{"kind":"text"}]},"response":)";
  std::string tail = R"(,"result":{"metadata":{"toolCallRounds":[{"response":"Looking.","toolCalls":[)" + calls +
                     R"(]}],"toolCallResults":{)" + results + R"(}},"timings":{"firstProgress":10,"totalElapsed":900}},"modelId":"copilot/gpt-4.1"})";
  // For the log form the items go out separately and shell is the same request with an empty
  // response, to be filled by later appends. shell must be non-null whenever parts is.
  if (parts) {
    *parts = items;
    *shell = head + "[]" + tail;
  }
  std::string all;
  for (size_t i = 0; i < items.size(); ++i) all += (i ? "," : "") + items[i];
  return head + "[" + all + "]" + tail;
}

}  // namespace

CopilotIDECorpusStats WriteCopilotIDECorpus(const CopilotIDECorpusOptions& o) {
  CopilotIDECorpusStats st;
  std::mt19937_64 rng(o.seed);
  // The median of a log-normal distribution is exp of its first parameter, hence the logarithm of
  // median_bytes.
  std::lognormal_distribution<double> sizes(std::log(static_cast<double>(o.median_bytes)), 0.9);
  const bool exists = fs::exists(fs::path(o.storage) / "done");
  const size_t ws_count = o.folders.size();
  for (size_t w = 0; w < ws_count; ++w) {
    fs::path dir = fs::path(o.storage) / ("ws" + std::to_string(1000 + w));
    fs::create_directories(dir / "chatSessions");
    std::ofstream(dir / "workspace.json") << "{\"folder\":" << Quoted("file://" + o.folders[w]) << "}";
  }
  for (size_t i = 0; i < o.chats; ++i) {
    // Chats past project_chats rotate over the other workspaces, so they need at least two
    // folders: with four, chat 300 goes to 1 + 300 % 3 = 1.
    const size_t w = i < o.project_chats ? 0 : 1 + (i % (ws_count - 1));
    size_t target = std::min(static_cast<size_t>(sizes(rng)), o.largest_bytes / 2);
    // Other chats are capped at half of largest_bytes, so chat 7 is the big one, and being odd it
    // is a log.
    if (i == 7) target = o.largest_bytes;
    const bool jsonl = i % 2 == 1;
    char id[40];
    std::snprintf(id, sizeof id, "%08zx-0000-4000-8000-%012zx", i, i);
    fs::path file = fs::path(o.storage) / ("ws" + std::to_string(1000 + w)) / "chatSessions" /
                    (std::string(id) + (jsonl ? ".jsonl" : ".json"));
    std::string head = R"({"version":3,"requesterUsername":"dev","responderUsername":"GitHub Copilot","initialLocation":"panel","sessionId":")" +
                       std::string(id) + R"(","creationDate":1700000000000,"lastMessageDate":1700000900000,"customTitle":)" +
                       Quoted(Words(rng, 30)) + R"(,"requests":[)";
    std::string out;
    size_t written = 0;
    if (!jsonl) {
      out = head;
      for (size_t r = 0; written < target; ++r) {
        std::string req = Request(rng, r, 8000 + rng() % 24000, nullptr, nullptr);
        written += req.size();
        out += (r ? "," : "") + req;
      }
      out += "]}";
    } else {
      // head ends inside the open requests array; the closing characters end the array, the
      // document and the record around it.
      out = "{\"kind\":0,\"v\":" + head + "]}}\n";
      for (size_t r = 0; written < target; ++r) {
        std::vector<std::string> parts;
        std::string shell;
        Request(rng, r, 8000 + rng() % 24000, &parts, &shell);
        out += R"({"kind":2,"k":["requests"],"v":[)" + shell + "]}\n";
        written += shell.size();
        for (const auto& p : parts) {
          out += R"({"kind":2,"k":["requests",)" + std::to_string(r) + R"(,"response"],"v":[)" + p + "]}\n";
          written += p.size();
          ++st.updates;
        }
        out += R"({"kind":1,"k":["requests",)" + std::to_string(r) + R"(,"modelState"],"v":{"value":1,"completedAt":1700000000000}})" + "\n";
        // Counts the append of the shell and the modelState record; the response parts were
        // counted one by one.
        st.updates += 2;
      }
      st.jsonl_files++;
      st.jsonl_bytes += out.size();
      st.jsonl_paths.push_back(file.string());
    }
    if (!exists) std::ofstream(file, std::ios::binary) << out;
    st.bytes += out.size();
    if (w == 0) {
      st.project_bytes += out.size();
      st.project_files.push_back(file.string());
    }
  }
  // Written last, so a run that was interrupted leaves no marker and the next one writes the chats
  // again.
  std::ofstream(fs::path(o.storage) / "done") << "1";
  return st;
}

}  // namespace vellumark::bench
