/*
 * Fills a root directory with JSONL sessions and their settings files until a byte budget is
 * reached, then records the totals in a marker file. A later call that finds a fitting marker
 * returns those totals without generating anything. Otherwise the whole root is erased and rebuilt
 * from the seed, one session at a time: pick a project, pick a size, write turns up to that size,
 * add the real file size to the sums.
 */
#include "corpus/droid_corpus.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace vellumark::bench {

namespace fs = std::filesystem;

namespace {

// Turns a project path into one directory name: each character other than a letter, digit or dash
// becomes a dash, and a leading dash is ensured. So /tmp/x/work/app3 gives -tmp-x-work-app3.
std::string DirName(const std::string& project) {
  std::string out;
  for (char c : project) out.push_back(std::isalnum(static_cast<unsigned char>(c)) || c == '-' ? c : '-');
  if (out.empty() || out[0] != '-') out.insert(out.begin(), '-');
  return out;
}

std::string Words(std::mt19937_64& rng, size_t bytes) {
  static const char* words[] = {"the", "function", "returns", "error", "value", "path", "config", "build", "test",
                                "module", "handler", "request", "cache", "index", "session", "update"};
  std::string s;
  while (s.size() < bytes) {
    s += words[rng() % 16];
    s.push_back(rng() % 9 == 0 ? '\n' : ' ');
  }
  // Newlines are escaped after the length is reached, so the result can be longer than bytes. The
  // word list needs no other escaping.
  std::string esc;
  for (char c : s) {
    if (c == '\n') esc += "\\n";
    else esc.push_back(c);
  }
  return esc;
}

// The ranges are 30000 to 269999, 300000 to 2999999 and 5000000 to 14999999 bytes. One file in a
// hundred falls in the last, yet it averages 10 MB and so brings about a quarter of the total.
uint64_t PickSize(std::mt19937_64& rng) {
  double u = std::uniform_real_distribution<double>(0, 1)(rng);
  if (u < 0.90) return 30000 + rng() % 240000;          // median near 120 KB
  if (u < 0.99) return 300000 + rng() % 2700000;       // up to 3 MB
  return 5000000 + rng() % 10000000;                   // the tail, to 15 MB
}

// Writes whole turns until target is reached, so the file overshoots by up to one turn. Without
// with_cwd the session_start line is dropped entirely, id and title included; the project then
// still shows in the directory name and in the tool input.
void WriteSession(std::mt19937_64& rng, const std::string& path, const std::string& project, bool with_cwd,
                  uint64_t target, int index) {
  std::ofstream out(path, std::ios::binary);
  std::string id = "s" + std::to_string(index);
  if (with_cwd) out << "{\"type\":\"session_start\",\"id\":\"" << id << "\",\"title\":\"Task " << index
                    << "\",\"cwd\":\"" << project << "\"}\n";
  uint64_t written = 0;
  int turn = 0;
  while (written < target) {
    std::ostringstream rec;
    // Turn 12 gives 2025-06-04T10:22:00Z. The day stays one digit and the minute two, so no
    // padding is needed, but the day wraps after nine turns and timestamps do not rise steadily
    // through a file.
    std::string ts = "2025-06-0" + std::to_string(1 + turn % 9) + "T10:" + std::to_string(10 + turn % 50) + ":00Z";
    rec << "{\"type\":\"message\",\"id\":\"u" << turn << "\",\"timestamp\":\"" << ts
        << "\",\"message\":{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"" << Words(rng, 200)
        << "\"}]}}\n";
    rec << "{\"type\":\"message\",\"id\":\"a" << turn << "\",\"timestamp\":\"" << ts
        << "\",\"message\":{\"role\":\"assistant\",\"model\":\"m\",\"content\":[{\"type\":\"thinking\",\"thinking\":\""
        << Words(rng, 300) << "\"},{\"type\":\"text\",\"text\":\"" << Words(rng, 400)
        << "\"},{\"type\":\"tool_use\",\"id\":\"t" << turn
        << "\",\"name\":\"Execute\",\"input\":{\"command\":\"go test ./... > out.txt\",\"cwd\":\"" << project
        << "\"},\"riskLevel\":\"low\"}]}}\n";
    // One result in ten has 60000 to 259999 bytes, the others 2000 to 7999. It names the tool call
    // of the same turn through t and the turn number.
    size_t result = rng() % 10 == 0 ? 60000 + rng() % 200000 : 2000 + rng() % 6000;
    rec << "{\"type\":\"message\",\"id\":\"r" << turn << "\",\"timestamp\":\"" << ts
        << "\",\"message\":{\"role\":\"user\",\"content\":[{\"type\":\"tool_result\",\"tool_use_id\":\"t" << turn
        << "\",\"content\":\"" << Words(rng, result) << "\"}]}}\n";
    if (turn % 5 == 4) {
      rec << "{\"type\":\"todo_state\",\"timestamp\":\"" << ts
          << "\",\"todos\":[{\"description\":\"write tests\",\"status\":\"completed\"},{\"description\":\"ship\","
             "\"status\":\"in_progress\"}]}\n";
    }
    if (turn % 40 == 39) {
      rec << "{\"type\":\"compaction_state\",\"timestamp\":\"" << ts << "\",\"summary\":{\"title\":\"Summary\","
          << "\"body\":\"" << Words(rng, 2000) << "\"}}\n";
    }
    std::string s = rec.str();
    out << s;
    written += s.size();
    ++turn;
  }
  // Drops the six characters of .jsonl, so path must end in it: s3.jsonl gets s3.settings.json.
  // This file is not part of the reported bytes.
  std::string settings = path.substr(0, path.size() - 6) + ".settings.json";
  std::ofstream(settings) << "{\"model\":\"m\",\"tokenUsage\":{\"inputTokens\":" << turn * 1000
                          << ",\"outputTokens\":" << turn * 300
                          << ",\"cacheCreationTokens\":10,\"cacheReadTokens\":20,\"thinkingTokens\":30}}";
}

}  // namespace

DroidCorpus WriteDroidCorpus(const DroidCorpusOptions& o) {
  DroidCorpus c;
  c.home = (fs::path(o.root) / "home").string();
  const fs::path sessions = fs::path(c.home) / ".factory" / "sessions";
  const fs::path marker = fs::path(o.root) / "summary.txt";
  // Projects inside the root: a fixed path outside it was shared by every
  // run at once, each removing the others' history files.
  const std::string work = (fs::path(o.root) / "work").string();
  // The project folders are only named here, not created.
  for (int p = 0; p < o.projects; ++p) c.projects.push_back({work + "/app" + std::to_string(p), 0, 0});
  // The marker names the projects' folder first: a store written for other
  // project paths is written again.
  if (std::ifstream in(marker); in) {
    std::string written_for;
    if (std::getline(in, written_for) && written_for == work) {
      // Read into a copy, so that a marker that ends early leaves c at zero for the rebuild below.
      DroidCorpus kept = c;
      in >> kept.bytes >> kept.files >> kept.largest_file;
      for (auto& p : kept.projects) in >> p.bytes >> p.files;
      if (in) return kept;
    }
  }
  // Erases everything under the root, the old marker included, so the root must hold nothing else.
  // A run that stops halfway leaves no marker and is redone.
  fs::remove_all(o.root);
  std::mt19937_64 rng(o.seed);
  int index = 0;
  while (c.bytes < o.total_bytes) {
    // Projects are uneven: the first few hold most sessions.
    size_t pi = std::min<size_t>(c.projects.size() - 1, static_cast<size_t>(std::exponential_distribution<double>(0.15)(rng)));
    // The draw has a mean near 6.7 and is rounded down, so project 0 gets about 14% of the
    // sessions; draws past the end go to the last project. At least one project is needed.
    auto& p = c.projects[pi];
    fs::path dir = sessions / DirName(p.path);
    fs::create_directories(dir);
    uint64_t size = PickSize(rng);
    std::string path = (dir / ("s" + std::to_string(index) + ".jsonl")).string();
    WriteSession(rng, path, p.path, rng() % 10 != 0, size, index);
    // The size is right only because WriteSession has closed its stream on return.
    uint64_t real = fs::file_size(path);
    p.bytes += real;
    p.files++;
    c.bytes += real;
    c.files++;
    c.largest_file = std::max(c.largest_file, real);
    ++index;
  }
  std::ofstream out(marker);
  out << work << "\n" << c.bytes << " " << c.files << " " << c.largest_file << "\n";
  for (auto& p : c.projects) out << p.bytes << " " << p.files << "\n";
  return c;
}

}  // namespace vellumark::bench
