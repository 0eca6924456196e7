/*
 * Keeps the user informed during a reindex: two live displays and a closing summary, each composed
 * as a string and handed to Write in one piece. Begin starts a Ticker, whose thread calls back
 * into the display to draw the current counts, while other threads may raise those counts through
 * atomics or under a mutex. The line bookkeeping needs no lock, because the calling thread draws
 * only before the ticker starts or after End has joined it. Begin and End each take effect once,
 * and the destructors call End for a display left running.
 */
#include "pkg/sessionindex/progress.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include <cstdlib>

#include "pkg/core/home.h"
#include "pkg/spi/scan.h"

namespace vellumark::sessionindex {

namespace {

constexpr const char* kSpinner[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
constexpr int kBarCells = 14;

std::FILE* OutOr(std::FILE* f) { return f ? f : stderr; }

bool TtyFor(const DisplayOptions& o) { return o.tty < 0 ? IsTerminal(OutOr(o.out)) : o.tty != 0; }

// A frame is written with one call so that it never interleaves with itself.
void Write(std::FILE* f, const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), f);
  // Flushing shows the frame at once; the erase sequence of the scan display has no newline that
  // could trigger it on a line-buffered stream.
  std::fflush(f);
}

}  // namespace

bool IsTerminal(std::FILE* f) {
  if (!f) return false;
  int fd = fileno(f);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  return S_ISCHR(st.st_mode);
}

// ---- Ticker ----

Ticker::~Ticker() { Stop(); }

void Ticker::Start(std::chrono::milliseconds every, std::function<void()> tick) {
  // The thread captures this, so the Ticker must outlive it, which Stop in the destructor ensures.
  // Both displays declare their ticker last, so it is destroyed before the counters its tick
  // reads.
  th_ = std::thread([this, every, tick = std::move(tick)] {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      // The wait yields true once stop_ is set and false on a timeout, so a spurious wakeup draws
      // nothing and the first tick comes one full interval after Start.
      if (cv_.wait_for(lk, every, [&] { return stop_; })) return;
      // The lock is dropped during the tick so that Stop can set its flag while a frame is being
      // drawn.
      lk.unlock();
      tick();
      lk.lock();
    }
  });
}

void Ticker::Stop() {
  {
    // Setting the flag under the mutex keeps it from slipping in between the thread's check and
    // its wait, where the notification would be lost and Stop would sit out the interval.
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // A ticker that never started or was already joined is not joinable, so End followed by the
  // destructor is fine.
  if (th_.joinable()) th_.join();
}

// ---- Scan display ----

ScanProgress::ScanProgress(const std::vector<std::string>& ids, const DisplayOptions& opts)
    : out_(OutOr(opts.out)), tty_(TtyFor(opts)), opts_(opts) {
  for (const auto& id : ids) agents_.push_back(Agent{id, std::make_unique<spi::ScanReporter>()});
}

ScanProgress::~ScanProgress() {
  if (begun_ && !ended_) End();
}

spi::ScanReporter* ScanProgress::ReporterFor(const std::string& id) {
  for (auto& a : agents_) {
    if (a.id == id) return a.r.get();
  }
  return nullptr;
}

std::string ScanProgress::CountText() const {
  std::string out;
  for (const auto& a : agents_) {
    int64_t n = spi::ScanReporter::Found(a.r.get());
    if (n == 0) continue;
    if (!out.empty()) out += " · ";
    out += fmt::format("{} {}", a.id, n);
  }
  return out.empty() ? "…" : out;
}

std::string ScanProgress::FrameLine() const {
  // The modulus matches the ten spinner glyphs: a count of 12 picks index 2, "⠹".
  return fmt::format("🔍  Scanning agents…  {}  {}", kSpinner[spin_.load() % 10], CountText());
}

void ScanProgress::Draw() {
  std::string s;
  // A frame ends in a newline, leaving the cursor one line below it. The first frame skips the
  // move up, or it would overwrite the blank line from Begin.
  if (lines_drawn_ > 0) s += "\x1b[1A";
  s += "\x1b[2K" + FrameLine() + "\n";
  Write(out_, s);
  lines_drawn_ = 1;
}

void ScanProgress::Begin() {
  if (begun_) return;
  begun_ = true;
  if (tty_) {
    Write(out_, "\n");
    Draw();
  } else {
    Write(out_, "\n🔍  Scanning agents…\n");
  }
  ticker_.Start(tty_ ? opts_.tty_tick : opts_.plain_tick, [this] {
    spin_.fetch_add(1);
    if (tty_) {
      Draw();
    } else {
      Write(out_, fmt::format("    scanning… {}\n", CountText()));
    }
  });
}

void ScanProgress::End() {
  if (!begun_ || ended_) return;
  ended_ = true;
  // The ticker must stop before the erase, or a late tick could put the line back.
  ticker_.Stop();
  if (tty_ && lines_drawn_ > 0) Write(out_, "\x1b[1A\x1b[2K");
}

// ---- Indexing display ----

ReindexProgress::ReindexProgress(const std::vector<std::string>& ids, const std::map<std::string, int64_t>& totals,
                                 const DisplayOptions& opts)
    : totals_(totals), out_(OutOr(opts.out)), tty_(TtyFor(opts)), opts_(opts) {
  for (const auto& id : ids) {
    auto it = totals.find(id);
    if (it == totals.end() || it->second <= 0) continue;
    // A repeated ID would otherwise get two rows and count twice in GrandTotal. No entries are
    // added to done_ after this loop, so Inc can look up counters without a lock.
    if (done_.count(id)) continue;
    agents_.push_back(id);
    done_[id] = std::make_unique<std::atomic<int64_t>>(0);
  }
}

ReindexProgress::~ReindexProgress() {
  if (begun_ && !ended_) End();
}

void ReindexProgress::Inc(const std::string& agent) {
  auto it = done_.find(agent);
  if (it != done_.end()) it->second->fetch_add(1);
}

void ReindexProgress::Observe(const std::string& project_id) {
  if (project_id == kUnknownProject) return;
  std::lock_guard<std::mutex> lk(mu_);
  projects_.insert(project_id);
}

int64_t ReindexProgress::ProjectCount() {
  std::lock_guard<std::mutex> lk(mu_);
  return static_cast<int64_t>(projects_.size());
}

int64_t ReindexProgress::TotalDone() const {
  int64_t n = 0;
  for (const auto& [id, c] : done_) n += c->load();
  return n;
}

int64_t ReindexProgress::GrandTotal() const {
  int64_t n = 0;
  for (const auto& id : agents_) n += totals_.at(id);
  return n;
}

std::vector<std::string> ReindexProgress::FrameLines() {
  std::vector<std::string> lines;
  lines.push_back(fmt::format("Indexing  {}/{} · {} projects", TotalDone(), GrandTotal(), ProjectCount()));
  lines.emplace_back();
  size_t width = 0;
  for (const auto& id : agents_) width = std::max(width, id.size());
  for (const auto& id : agents_) {
    // One load serves the bar, the figure and the check mark, so a row agrees with itself while
    // Inc runs.
    int64_t done = done_.at(id)->load();
    int64_t total = totals_.at(id);
    lines.push_back(fmt::format("  {:<{}} {} {}/{}{}", id, width, ProgressBar(done, total), done, total,
                                done >= total ? " ✓" : ""));
  }
  return lines;
}

void ReindexProgress::Draw(bool final) {
  if (!tty_) {
    if (!final) Write(out_, fmt::format("indexed {}/{}…\n", TotalDone(), GrandTotal()));
    return;
  }
  auto lines = FrameLines();
  std::string s;
  // Moves up over the whole previous frame, blank line included: one agent makes three lines.
  if (lines_drawn_ > 0) s += fmt::format("\x1b[{}A", lines_drawn_);
  for (const auto& l : lines) s += "\x1b[2K" + l + "\n";
  Write(out_, s);
  lines_drawn_ = static_cast<int>(lines.size());
}

void ReindexProgress::Begin() {
  if (begun_) return;
  begun_ = true;
  ticker_.Start(tty_ ? opts_.tty_tick : opts_.plain_tick, [this] { Draw(false); });
}

void ReindexProgress::End() {
  if (!begun_ || ended_) return;
  ended_ = true;
  ticker_.Stop();
  // With the thread joined, this frame shows every Inc made before End.
  Draw(true);
}

// ---- Texts ----

std::string ProgressBar(int64_t done, int64_t total) {
  int64_t filled = 0;
  // Integer division rounds down: 30 of 40 gives 420 / 40 = 10 cells. A done above total is capped
  // at 14, and a total of 0 leaves the bar empty instead of dividing by it.
  if (total > 0) filled = std::min<int64_t>(done * kBarCells / total, kBarCells);
  if (filled < 0) filled = 0;
  std::string s = "▕";
  for (int64_t i = 0; i < filled; ++i) s += "█";
  for (int64_t i = filled; i < kBarCells; ++i) s += "░";
  return s + "▏";
}

std::string SummarizeCounts(const std::vector<std::string>& ids, const std::map<std::string, int64_t>& counts) {
  std::string out;
  for (const auto& id : ids) {
    auto it = counts.find(id);
    if (it == counts.end() || it->second <= 0) continue;
    if (!out.empty()) out += " · ";
    out += fmt::format("{} {}", id, it->second);
  }
  return out;
}

std::string PrettyPath(const std::string& path) {
  const std::string h = core::HomeDir(core::HomeLookup::kEnvOnly);
  // An empty home would match as a prefix of every path and put "~" in front of it.
  if (h.empty()) return path;
  if (path.compare(0, h.size(), h) == 0) return "~" + path.substr(h.size());
  return path;
}

void PrintReindexSummary(std::FILE* out, const std::vector<std::string>& ids,
                         const std::map<std::string, int64_t>& found, const SummaryFigures& f) {
  out = OutOr(out);
  std::string s;
  if (f.unchanged == 0) {
    s += fmt::format("\n✓   Indexed {} sessions into {}  ({:.1f}s)\n\n", f.indexed, PrettyPath(f.index_path),
                     f.seconds);
  } else {
    s += fmt::format("\n✓   Indexed {} sessions ({} unchanged) into {}  ({:.1f}s)\n\n", f.indexed, f.unchanged,
                     PrettyPath(f.index_path), f.seconds);
  }
  s += fmt::format("      {}\n\n", SummarizeCounts(ids, found));
  if (f.unattributed == 0) {
    s += fmt::format("      {} projects\n", f.projects);
  } else {
    s += fmt::format("      {} projects  ·  {} unattributed sessions\n", f.projects, f.unattributed);
  }
  s += "\n";
  Write(out, s);
}

}  // namespace vellumark::sessionindex
