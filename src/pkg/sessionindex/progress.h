// The live displays of `reindex` on standard error (the scan while the
// providers enumerate, the per-agent progress while rows are written) and
// its closing summary. On a terminal a display redraws itself in place; on
// anything else it appends a progress line now and then. None of this is
// muted by --silent.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/sessionindex/reindex.h"
#include "pkg/spi/provider.h"
#include "pkg/spi/scan.h"

namespace vellumark::sessionindex {

struct DisplayOptions {
  std::FILE* out = nullptr;  // null: standard error
  // -1: ask the stream (a character device is a terminal); 0 or 1 forces.
  int tty = -1;
  std::chrono::milliseconds tty_tick{100};
  std::chrono::milliseconds plain_tick{1500};
};

// A stream counts as a terminal when it can be examined and is a character
// device (the null device is one too).
bool IsTerminal(std::FILE* f);

// Draws from its own task between Begin and End; End returns only after
// that task has stopped.
class Ticker {
 public:
  ~Ticker();
  void Start(std::chrono::milliseconds every, std::function<void()> tick);
  void Stop();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread th_;
};

class ScanProgress {
 public:
  ScanProgress(const std::vector<std::string>& ids, const DisplayOptions& opts);
  ~ScanProgress();
  // The ID's counter, or null for an ID that is not listed.
  spi::ScanReporter* ReporterFor(const std::string& id);
  void Begin();
  void End();

  // "id n · id n", or "…" while nothing was found.
  std::string CountText() const;
  std::string FrameLine() const;

 private:
  void Draw();
  struct Agent {
    std::string id;
    std::unique_ptr<spi::ScanReporter> r;
  };
  std::vector<Agent> agents_;
  std::FILE* out_;
  bool tty_;
  DisplayOptions opts_;
  std::atomic<int64_t> spin_{0};
  int lines_drawn_ = 0;
  bool begun_ = false, ended_ = false;
  Ticker ticker_;
};

class ReindexProgress : public ReindexReporter {
 public:
  ReindexProgress(const std::vector<std::string>& ids, const std::map<std::string, int64_t>& totals,
                  const DisplayOptions& opts);
  ~ReindexProgress() override;
  void Begin();
  // Stops the drawing task, then draws the final frame.
  void End();

  void Inc(const std::string& agent) override;
  void Observe(const std::string& project_id) override;
  int64_t ProjectCount();
  int64_t TotalDone() const;
  int64_t GrandTotal() const;
  std::vector<std::string> FrameLines();

 private:
  void Draw(bool final);
  std::vector<std::string> agents_;
  std::map<std::string, int64_t> totals_;
  std::map<std::string, std::unique_ptr<std::atomic<int64_t>>> done_;
  std::FILE* out_;
  bool tty_;
  DisplayOptions opts_;
  int lines_drawn_ = 0;
  std::mutex mu_;
  std::set<std::string> projects_;
  bool begun_ = false, ended_ = false;
  Ticker ticker_;
};

// "▕" + 14 cells of "█"/"░" + "▏".
std::string ProgressBar(int64_t done, int64_t total);
// "id n · id n" over the IDs (in the given order) whose count is above 0.
std::string SummarizeCounts(const std::vector<std::string>& ids, const std::map<std::string, int64_t>& counts);
// The path with the home directory (a plain text prefix) shown as "~".
std::string PrettyPath(const std::string& path);

struct SummaryFigures {
  std::string index_path;
  double seconds = 0;
  int64_t indexed = 0;
  int64_t unchanged = 0;
  int64_t projects = 0;
  int64_t unattributed = 0;
};
void PrintReindexSummary(std::FILE* out, const std::vector<std::string>& ids,
                         const std::map<std::string, int64_t>& found, const SummaryFigures& f);

}  // namespace vellumark::sessionindex
