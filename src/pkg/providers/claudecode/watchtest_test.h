// Stand-ins for the launch and watch tests: a log capture, a recorder of
// delivered sessions, fixture lines and the fake `claude` agent script.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/spi/provider.h"
#include "testing/sessions.h"
#include "testing/testenv.h"

namespace vellumark::providers::claudecode::watchtest {

namespace fs = std::filesystem;

using LogCapture = vellumark::testing::RecordedLog;

// One delivered session as the tests look at it.
struct Delivery {
  std::string sessionID;
  std::string rawData;
  size_t records = 0;       // lines of the raw data
  bool agentExited = false;  // the fake agent's exit marker existed
};

// Collects deliveries; optionally writes the running count to an
// acknowledgement file that the fake agent waits on.
class Recorder {
 public:
  explicit Recorder(fs::path ack = {}, fs::path exit_marker = {})
      : ack_(std::move(ack)), exit_marker_(std::move(exit_marker)) {}

  spi::SessionCallback Callback() {
    return [this](const spi::AgentChatSession& s) {
      Delivery d;
      d.sessionID = s.SessionID;
      d.rawData = s.RawData;
      d.records = static_cast<size_t>(std::count(s.RawData.begin(), s.RawData.end(), '\n'));
      d.agentExited = !exit_marker_.empty() && fs::exists(exit_marker_);
      std::lock_guard<std::mutex> lk(mu_);
      list_.push_back(std::move(d));
      if (!ack_.empty()) {
        fs::path tmp = ack_.string() + ".tmp";
        std::ofstream(tmp) << list_.size() << "\n";
        fs::rename(tmp, ack_);
      }
    };
  }
  std::vector<Delivery> All() {
    std::lock_guard<std::mutex> lk(mu_);
    return list_;
  }
  size_t Size() {
    std::lock_guard<std::mutex> lk(mu_);
    return list_.size();
  }
  size_t CountFor(const std::string& id) {
    std::lock_guard<std::mutex> lk(mu_);
    return static_cast<size_t>(
        std::count_if(list_.begin(), list_.end(), [&](const Delivery& d) { return d.sessionID == id; }));
  }

 private:
  fs::path ack_, exit_marker_;
  std::mutex mu_;
  std::vector<Delivery> list_;
};

inline std::vector<std::string> FixtureLines(const std::string& name) {
  std::ifstream in(testing::FixturesDir() / "claude-code" / name, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
  return lines;
}

// Lines [from, to] (1-based, inclusive) joined.
inline std::string Lines(const std::vector<std::string>& lines, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i <= to && i <= lines.size(); ++i) out += lines[i - 1];
  return out;
}

inline void Append(const fs::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary | std::ios::app);
  f << text;
}

// The fake `claude`: answers -v like the real agent; otherwise records its
// arguments, working directory and environment, and appends the fixture's
// lines to its store in chunks ("a,b" line ranges in FAKE_CHUNKS), waiting
// after each chunk (at most 15 s) until the test has seen that many
// deliveries, then marks its exit and exits with FAKE_EXIT (or kills itself
// when FAKE_EXIT is "signal").
inline void WriteFakeClaude(const fs::path& path) {
  testing::WriteScript(path, R"SH(#!/bin/sh
if [ "$1" = "-v" ]; then
  echo "2.1.38 (Claude Code)"
  exit 0
fi
: "${FAKE_DIR:?}"
printf '%s\n' "$@" > "$FAKE_DIR/argv"
pwd > "$FAKE_DIR/pwd"
env > "$FAKE_DIR/env"
enc=$(pwd -P | sed 's/[^a-zA-Z0-9-]/-/g')
dir="$CLAUDE_CONFIG_DIR/projects/$enc"
mkdir -p "$dir"
sleep "${FAKE_START_DELAY:-0.3}"
out="$dir/$FAKE_SESSION.jsonl"
k=0
for range in $FAKE_CHUNKS; do
  sed -n "${range}p" "$FAKE_FIXTURE" >> "$out"
  k=$((k+1))
  if [ -n "$FAKE_ACK" ]; then
    i=0
    while [ $i -lt 300 ]; do
      n=$(cat "$FAKE_DIR/ack" 2>/dev/null || echo 0)
      [ "$n" -ge "$k" ] && break
      sleep 0.05
      i=$((i+1))
    done
  fi
  sleep "${FAKE_GAP:-0.05}"
done
touch "$FAKE_DIR/exited"
if [ "${FAKE_EXIT:-0}" = "signal" ]; then
  kill -9 $$
fi
exit "${FAKE_EXIT:-0}"
)SH");
}

}  // namespace vellumark::providers::claudecode::watchtest
