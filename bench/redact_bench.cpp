// Secret redaction throughput on one core with the full default rule set:
// RedactContent over transcript text of about 50 MB, one call per piece of
// up to 1 MB cut at line ends (the pipeline redacts one session's text at a
// time; one call on 50 MB that holds a secret would mostly measure the copy
// of its output into fresh memory), built from the real
// agent transcripts under the shared fixtures (repeated), from a generated
// Claude Code session, and from the fixtures with a fake secret every 20 KB
// (a few secrets repeated, or all different).
// Each benchmark reports MB/s beside its floor (150 MB/s on one core) and
// the number of rules. BM_RedactLabelledCorpus reports the rule set's recall
// and near misses on the labelled corpus beside their targets.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "corpus/claude_corpus.h"
#include "pkg/redact/corpus.h"
#include "pkg/redact/redact.h"

namespace {

namespace fs = std::filesystem;
namespace redact = vellumark::redact;

constexpr size_t kTargetBytes = 50u << 20;
constexpr double kFloorMBs = 150;

std::string Repeat(const std::string& unit) {
  std::string out;
  out.reserve(kTargetBytes + unit.size());
  while (out.size() < kTargetBytes) out += unit;
  return out;
}

const std::string& FixtureText() {
  static const std::string text = [] {
    std::string all;
    const fs::path root = fs::path(VM_SOURCE_DIR).parent_path() / "shared" / "fixtures";
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(root, ec)) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      all += ss.str();
    }
    if (all.empty()) all = "no fixtures found: plain text line\n";
    return Repeat(all);
  }();
  return text;
}

const std::string& GeneratedText() {
  static const std::string text =
      vellumark::bench::GenerateClaudeSession(7, kTargetBytes, "/home/dev/project", "3b1f6c2e-8d4a-4f0b-9c7e-2a5d6e8f1b3c");
  return text;
}

// The fixtures with a fake credential on its own line every 20 KB, cycling
// through a few formats (assembled here so that the source holds none).
const std::string& TextWithSecrets() {
  static const std::string text = [] {
    const std::string base = FixtureText();
    const std::string secrets[] = {
        std::string("export GITHUB_TOKEN=gh") + "p_" + "Q7m2Xk9Lp4Rz8Vb3Nc6Wd1Hs5Jt0Yf2Ga4Ue",
        std::string("aws_access_key_id = AK") + "IA" + "QZ3T7KX2M5B4N6C7",
        std::string("DATABASE_URL=postgres://app:") + "Zq8mW2xR7kPt" + "@db.internal:5432/app",
        std::string("const apiKey = \"") + "f3Kx9Qm2Lz7Wp4Rt8Vn1Bc6Hd0Js5Yg" + "\";",
        std::string("Authorization: Bearer ey") + "JhbGciOiJIUzI1NiJ9.eyJzdWIiOiJkZXYifQ.Xk3mQ9pL2wR7tZ8vN4bC1hJ6dF0sY5gA",
    };
    std::string out;
    out.reserve(base.size() + base.size() / 200);
    size_t k = 0;
    for (size_t pos = 0; pos < base.size(); pos += 20000) {
      out.append(base, pos, 20000);
      out += '\n';
      out += secrets[k++ % (sizeof(secrets) / sizeof(secrets[0]))];
      out += '\n';
    }
    return out;
  }();
  return text;
}

// The fixtures with a different fake token every 20 KB (about 2,800
// distinct secrets): the replacement must not pass over the text once per
// secret.
const std::string& TextWithDistinctSecrets() {
  static const std::string text = [] {
    const std::string base = FixtureText();
    const char* alnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    out.reserve(base.size() + base.size() / 300);
    uint64_t x = 88172645463325252ull;
    for (size_t pos = 0; pos < base.size(); pos += 20000) {
      out.append(base, pos, 20000);
      std::string token = std::string("gh") + "p_";
      for (int i = 0; i < 36; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        token += alnum[x % 62];
      }
      out += "\nexport GITHUB_TOKEN=" + token + "\n";
    }
    return out;
  }();
  return text;
}

void Run(benchmark::State& state, const std::string& text) {
  auto det = redact::internal::GetDetector();
  if (!det.ok()) {
    state.SkipWithError(det.error().Text().c_str());
    return;
  }
  std::vector<std::string_view> pieces;
  for (size_t pos = 0; pos < text.size();) {
    size_t end = std::min(text.size(), pos + (size_t{1} << 20));
    if (end < text.size()) {
      const size_t lf = text.rfind('\n', end);
      if (lf != std::string::npos && lf > pos) end = lf + 1;
    }
    pieces.push_back(std::string_view(text).substr(pos, end - pos));
    pos = end;
  }
  int64_t count = 0;
  for (auto _ : state) {
    count = 0;
    for (std::string_view piece : pieces) {
      auto out = redact::RedactContent(piece);
      count += out.count;
      benchmark::DoNotOptimize(out.text.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(text.size()) / 1e6,
                                              benchmark::Counter::kIsIterationInvariantRate);
  state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
  state.counters["floor_MB/s"] = kFloorMBs;
  state.counters["rules"] = static_cast<double>((*det)->RuleCount());
  state.counters["redacted"] = static_cast<double>(count);
}

void BM_RedactFixtureTranscripts(benchmark::State& state) { Run(state, FixtureText()); }
void BM_RedactGeneratedSession(benchmark::State& state) { Run(state, GeneratedText()); }
void BM_RedactTranscriptsWithSecrets(benchmark::State& state) { Run(state, TextWithSecrets()); }
void BM_RedactTranscriptsWithDistinctSecrets(benchmark::State& state) { Run(state, TextWithDistinctSecrets()); }

// The two ways of selecting rules in the set pass, on one core: the rules'
// own patterns (the default) or their keywords alone.
void BM_DetectSetMode(benchmark::State& state) {
  redact::DetectorOptions o;
  o.set_mode = state.range(0) == 0 ? redact::SetMode::kFullPatterns : redact::SetMode::kKeywords;
  auto det = redact::Detector::Create(redact::DefaultRules(), o);
  if (!det.ok()) {
    state.SkipWithError(det.error().Text().c_str());
    return;
  }
  const std::string& text = FixtureText();
  for (auto _ : state) {
    auto found = redact::internal::DetectChunked(text, [&](std::string_view f) { return (*det)->Detect(f); });
    benchmark::DoNotOptimize(found.data());
  }
  state.SetLabel(state.range(0) == 0 ? "full patterns" : "keywords");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(text.size()) / 1e6,
                                              benchmark::Counter::kIsIterationInvariantRate);
  state.counters["floor_MB/s"] = kFloorMBs;
  state.counters["rules"] = static_cast<double>((*det)->RuleCount());
}

// Recall (marked secrets gone after redaction) and near misses altered on
// the labelled corpus, every text in every layout it lists.
void BM_RedactLabelledCorpus(benchmark::State& state) {
  auto cases = redact::internal::LoadCorpus(VM_SOURCE_DIR "/src/pkg/redact/testdata/corpus.tsv");
  if (!cases.ok()) {
    state.SkipWithError(cases.error().Text().c_str());
    return;
  }
  redact::internal::CorpusScore score;
  for (auto _ : state) {
    score = redact::internal::ScoreCorpus(*cases, [](std::string_view t) { return redact::RedactContent(t); });
  }
  state.counters["secrets"] = static_cast<double>(score.secrets);
  state.counters["recall_%"] = 100 * score.Recall();
  state.counters["recall_floor_%"] = 98;
  state.counters["near_misses"] = static_cast<double>(score.near_misses);
  state.counters["altered_%"] = 100 * score.Altered();
  state.counters["altered_ceiling_%"] = 3;
}

BENCHMARK(BM_RedactFixtureTranscripts)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_RedactGeneratedSession)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_RedactTranscriptsWithSecrets)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_RedactTranscriptsWithDistinctSecrets)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_RedactLabelledCorpus)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_DetectSetMode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace
