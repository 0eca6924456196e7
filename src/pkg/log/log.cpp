#include "pkg/log/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "pkg/encoding/json.h"
#include "pkg/encoding/text.h"

namespace vellumark::log {
namespace {

std::mutex g_mu;  // guards the default handler pointer and the log file
std::shared_ptr<Handler> g_handler;
FILE* g_file = nullptr;
std::atomic<bool> g_silent{false};
std::mutex g_sink_mu;
std::function<void(std::string_view)> g_sink;

bool NeedsQuote(std::string_view v) {
  if (v.empty()) return true;
  for (unsigned char c : v) {
    if (c <= ' ' || c == '=' || c == '"' || c == 0x7f) return true;
  }
  return !encoding::IsValidUTF8(v);
}

void AppendValue(std::string& out, std::string_view v) {
  if (NeedsQuote(v)) {
    out += encoding::Quote(v);
  } else {
    out.append(v);
  }
}

// Writes formatted lines to a FILE*, one locked write per record.
class LineHandler : public Handler {
 public:
  LineHandler(FILE* f, Level min, std::shared_ptr<std::mutex> mu, Attrs pre = {})
      : f_(f), min_(min), mu_(std::move(mu)), pre_(std::move(pre)) {}
  bool Enabled(Level l) const override { return l >= min_; }
  std::string Handle(const Record& r) override {
    std::string line;
    if (pre_.empty()) {
      line = FormatLine(r);
    } else {
      Record copy = r;
      copy.attrs.insert(copy.attrs.begin(), pre_.begin(), pre_.end());
      line = FormatLine(copy);
    }
    line.push_back('\n');
    std::lock_guard<std::mutex> lk(*mu_);
    if (fwrite(line.data(), 1, line.size(), f_) != line.size()) return std::strerror(errno);
    fflush(f_);
    return {};
  }
  std::shared_ptr<Handler> WithAttrs(const Attrs& attrs) override {
    Attrs all = pre_;
    all.insert(all.end(), attrs.begin(), attrs.end());
    return std::make_shared<LineHandler>(f_, min_, mu_, std::move(all));
  }
  std::shared_ptr<Handler> WithGroup(std::string_view) override {
    return std::make_shared<LineHandler>(f_, min_, mu_, pre_);
  }

 private:
  FILE* f_;
  Level min_;
  std::shared_ptr<std::mutex> mu_;
  Attrs pre_;
};

}  // namespace

Attr::Attr(std::string k, double v) : key(std::move(k)), value(encoding::FormatVFloat(v)) {}
Attr::Attr(std::string k, std::chrono::nanoseconds d) : key(std::move(k)), value(encoding::FormatDuration(d)) {}

const char* LevelName(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

std::string FormatLine(const Record& r) {
  std::string line;
  line.reserve(64 + r.msg.size());
  line += "time=";
  line += encoding::FormatRFC3339Milli(r.time, false);
  line += " level=";
  line += LevelName(r.level);
  line += " msg=";
  AppendValue(line, r.msg);
  for (const auto& a : r.attrs) {
    line.push_back(' ');
    line += a.key;
    line.push_back('=');
    AppendValue(line, a.value);
  }
  return line;
}

bool MultiHandler::Enabled(Level l) const {
  for (const auto& h : handlers_) {
    if (h->Enabled(l)) return true;
  }
  return false;
}

std::string MultiHandler::Handle(const Record& r) {
  for (const auto& h : handlers_) {
    if (!h->Enabled(r.level)) continue;
    std::string err = h->Handle(r);
    if (!err.empty()) return err;
  }
  return {};
}

std::shared_ptr<Handler> MultiHandler::WithAttrs(const Attrs& attrs) {
  std::vector<std::shared_ptr<Handler>> hs;
  for (const auto& h : handlers_) hs.push_back(h->WithAttrs(attrs));
  return std::make_shared<MultiHandler>(std::move(hs));
}

std::shared_ptr<Handler> MultiHandler::WithGroup(std::string_view name) {
  std::vector<std::shared_ptr<Handler>> hs;
  for (const auto& h : handlers_) hs.push_back(h->WithGroup(name));
  return std::make_shared<MultiHandler>(std::move(hs));
}

std::string RecordingHandler::Handle(const Record& r) {
  std::lock_guard<std::mutex> lk(mu_);
  records_.push_back(r);
  return {};
}

std::vector<Record> RecordingHandler::Records() {
  std::lock_guard<std::mutex> lk(mu_);
  return records_;
}

std::vector<Record> RecordingHandler::Find(std::string_view msg) {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<Record> out;
  for (const auto& r : records_) {
    if (r.msg == msg) out.push_back(r);
  }
  return out;
}

void RecordingHandler::Clear() {
  std::lock_guard<std::mutex> lk(mu_);
  records_.clear();
}

std::shared_ptr<Handler> SetDefault(std::shared_ptr<Handler> h) {
  std::lock_guard<std::mutex> lk(g_mu);
  auto prev = std::move(g_handler);
  g_handler = std::move(h);
  return prev;
}

std::shared_ptr<Handler> Default() {
  std::lock_guard<std::mutex> lk(g_mu);
  return g_handler;
}

bool Enabled(Level l) {
  auto h = Default();
  return h && h->Enabled(l);
}

void LogAttrs(Level l, std::string_view msg, Attrs attrs) {
  auto h = Default();
  if (!h || !h->Enabled(l)) return;
  Record r{std::chrono::system_clock::now(), l, std::string(msg), std::move(attrs)};
  (void)h->Handle(r);  // a failed log write is not reported
}

void Log(Level l, std::string_view msg, std::initializer_list<Attr> attrs) {
  auto h = Default();
  if (!h || !h->Enabled(l)) return;
  LogAttrs(l, msg, Attrs(attrs));
}

core::Error SetupLogger(bool console, bool log_file, bool debug, const std::string& log_path) {
  Level level = debug ? Level::Debug : Level::Info;
  std::vector<std::shared_ptr<Handler>> handlers;
  FILE* file = nullptr;
  if (log_file) {
    std::error_code ec;
    auto dir = std::filesystem::path(log_path).parent_path();
    if (!dir.empty()) {
      std::filesystem::create_directories(dir, ec);
      if (ec) return core::Error::New("failed to create log directory: " + ec.message());
    }
    file = fopen(log_path.c_str(), "ae");
    if (!file) return core::Error::New(std::string("failed to open log file: ") + std::strerror(errno));
    handlers.push_back(std::make_shared<LineHandler>(file, level, std::make_shared<std::mutex>()));
  }
  if (console) {
    handlers.push_back(std::make_shared<LineHandler>(stdout, level, std::make_shared<std::mutex>()));
  }
  std::shared_ptr<Handler> h;
  if (handlers.size() == 1) {
    h = handlers[0];
  } else if (handlers.size() > 1) {
    h = std::make_shared<MultiHandler>(std::move(handlers));
  }
  std::lock_guard<std::mutex> lk(g_mu);
  g_handler = std::move(h);
  if (file) {
    if (g_file) fclose(g_file);
    g_file = file;
  }
  return {};
}

void CloseLogger() {
  std::lock_guard<std::mutex> lk(g_mu);
  if (g_file) {
    // Handlers may still point at the file: drop them first.
    g_handler.reset();
    fclose(g_file);
    g_file = nullptr;
  }
}

void SetSilent(bool silent) { g_silent = silent; }
bool IsSilent() { return g_silent.load(); }

void SetUserMessageSink(std::function<void(std::string_view)> sink) {
  std::lock_guard<std::mutex> lk(g_sink_mu);
  g_sink = std::move(sink);
}

static void WriteUser(std::string_view text) {
  {
    std::lock_guard<std::mutex> lk(g_sink_mu);
    if (g_sink) {
      g_sink(text);
      return;
    }
  }
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(STDERR_FILENO, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

void UserMessageText(std::string_view text) {
  if (IsSilent()) return;
  WriteUser(text);
}

void UserWarnText(std::string_view text) {
  if (IsSilent()) return;
  std::string s = "\n\x1b[38;5;208mWarning: ";
  s.append(text).append("\n\x1b[0m");
  WriteUser(s);
}

void UserErrorText(std::string_view text) {
  if (IsSilent()) return;
  std::string s = "\n\x1b[91mError: ";
  s.append(text).append("\n\x1b[0m");
  WriteUser(s);
}

}  // namespace vellumark::log
