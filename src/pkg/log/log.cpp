/*
 * Formats log records as key=value lines for a log file, standard output or both, and sends user
 * messages separately to stderr or a replacement sink. SetupLogger builds the handlers and swaps
 * in the default, which LogAttrs fetches for each record. Handlers derived from a LineHandler
 * share its Sink, whose mutex keeps lines whole. A handler fetched earlier can outlive a swap, so
 * a closed file Sink answers writes with an error text instead of using its old descriptor.
 */
#include "pkg/log/capture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <utf8proc.h>

#include "pkg/encoding/json.h"
#include "pkg/encoding/text.h"

namespace vellumark::log {
namespace {

std::mutex g_mu;  // guards the default handler pointer and the log file
std::shared_ptr<Handler> g_handler;
std::atomic<bool> g_silent{false};
std::mutex g_sink_mu;
std::function<void(std::string_view)> g_sink;

// A value is written bare unless it is empty or holds a blank, "=", a quote,
// a control character, other white space, an unprintable character or an
// invalid UTF-8 byte.
bool NeedsQuote(std::string_view v) {
  if (v.empty()) return true;
  for (size_t i = 0; i < v.size();) {
    unsigned char c = static_cast<unsigned char>(v[i]);
    if (c < 0x80) {
      // One comparison covers the space and the control characters below it, such as tab and
      // newline.
      if (c <= ' ' || c == '=' || c == '"') return true;
      ++i;
      continue;
    }
    // From 0x80 on the whole code point is decoded, since its Unicode category decides: a no-break
    // space, U+00A0, is in ZS and forces quotes, while "é" is a letter and does not.
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(v.data() + i),
                              static_cast<utf8proc_ssize_t>(v.size() - i), &cp);
    if (n <= 0) return true;
    switch (utf8proc_category(cp)) {
      case UTF8PROC_CATEGORY_ZS:
      case UTF8PROC_CATEGORY_ZL:
      case UTF8PROC_CATEGORY_ZP:
      case UTF8PROC_CATEGORY_CC:
      case UTF8PROC_CATEGORY_CF:
      case UTF8PROC_CATEGORY_CS:
      case UTF8PROC_CATEGORY_CO:
      case UTF8PROC_CATEGORY_CN:
        return true;
      default:
        break;
    }
    // n is the length of the sequence in bytes, 2 for "é", so the next round starts at the next
    // code point.
    i += static_cast<size_t>(n);
  }
  return false;
}

void AppendValue(std::string& out, std::string_view v) {
  if (NeedsQuote(v)) {
    out += encoding::Quote(v);
  } else {
    out.append(v);
  }
}

// A destination for log lines: one locked write per record. The log file's
// sink can be closed while handlers still refer to it; later writes fail
// quietly instead of touching a closed stream.
class Sink {
 public:
  // Standard output shares its stream with the program's other output, so
  // lines keep their place among it.
  explicit Sink(FILE* stream) : stream_(stream) {}
  // The log file is written unbuffered: one write per line.
  explicit Sink(int fd) : fd_(fd) {}
  ~Sink() { Close(); }
  // Returns an empty string on success and the error text otherwise; LineHandler passes it on as
  // its own result.
  std::string Write(const std::string& line) {
    std::lock_guard<std::mutex> lk(mu_);
    if (stream_) {
      if (fwrite(line.data(), 1, line.size(), stream_) != line.size() || fflush(stream_) != 0) {
        // A stream's error flag stays set until cleared, and this stream is shared with the
        // program's other output.
        clearerr(stream_);
        return std::strerror(errno);
      }
      return {};
    }
    if (fd_ < 0) return "file already closed";
    size_t off = 0;
    while (off < line.size()) {
      // write may take only part of the line: after 30 of 100 bytes the next call passes the
      // remaining 70.
      ssize_t n = ::write(fd_, line.data() + off, line.size() - off);
      if (n < 0 && errno == EINTR) continue;
      // A result of zero sets no errno, so EIO is reported in its place.
      if (n <= 0) return std::strerror(n < 0 ? errno : EIO);
      off += static_cast<size_t>(n);
    }
    return {};
  }
  // Takes the lock of Write, so a line in progress is finished first. Resetting fd_ makes a second
  // call, such as the destructor's, harmless: the number may belong to another file by then. A
  // stream is left open.
  void Close() {
    std::lock_guard<std::mutex> lk(mu_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::mutex mu_;
  FILE* stream_ = nullptr;
  int fd_ = -1;
};

// Its fields do not change after construction. WithAttrs returns a new handler with the longer
// attribute list, and both write to the same sink.
class LineHandler : public Handler {
 public:
  LineHandler(std::shared_ptr<Sink> sink, Level min, Attrs pre = {})
      : sink_(std::move(sink)), min_(min), pre_(std::move(pre)) {}
  bool Enabled(Level l) const override { return l >= min_; }
  std::string Handle(const Record& r) override {
    std::string line;
    if (pre_.empty()) {
      line = FormatLine(r);
    } else {
      // The record is const, so it is copied to put the handler's own attributes in front; without
      // such attributes the copy is saved.
      Record copy = r;
      copy.attrs.insert(copy.attrs.begin(), pre_.begin(), pre_.end());
      line = FormatLine(copy);
    }
    // Added before the write, so that a line and its end go out under one lock.
    line.push_back('\n');
    return sink_->Write(line);
  }
  std::shared_ptr<Handler> WithAttrs(const Attrs& attrs) override {
    Attrs all = pre_;
    all.insert(all.end(), attrs.begin(), attrs.end());
    return std::make_shared<LineHandler>(sink_, min_, std::move(all));
  }
  // The group name is dropped, so attribute keys stay flat.
  std::shared_ptr<Handler> WithGroup(std::string_view) override {
    return std::make_shared<LineHandler>(sink_, min_, pre_);
  }

 private:
  std::shared_ptr<Sink> sink_;
  Level min_;
  Attrs pre_;
};

// Guarded by g_mu. Held besides the handlers so that the file can be closed while some of them
// still refer to it.
std::shared_ptr<Sink> g_file;  // the log file of the most recent SetupLogger that opened one

// Text of a failed system call on a path, as "mkdir /a/b: permission denied".
std::string PathErrorText(std::string_view op, const std::string& path, int err) {
  std::string s = std::strerror(err);
  // Lowers the first letter unless the second is a capital too: "Permission denied" becomes
  // "permission denied", while a leading abbreviation keeps its case.
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z')) s[0] = static_cast<char>(s[0] + 32);
  return std::string(op) + " " + path + ": " + s;
}

// Creates dir and its missing parents with mode 0755 (less the umask).
bool MakeDirAll(const std::string& dir, std::string& err) {
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    err = PathErrorText("mkdir", dir, ENOTDIR);
    return false;
  }
  auto parent = std::filesystem::path(dir).parent_path().string();
  // Parents come first: for /a/b/c with only /a present, /a/b is made and then /a/b/c. The root is
  // its own parent, hence the comparison with dir.
  if (!parent.empty() && parent != dir && !MakeDirAll(parent, err)) return false;
  // EEXIST is no failure: another process may have made the level since the stat above.
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    err = PathErrorText("mkdir", dir, errno);
    return false;
  }
  return true;
}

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
  // Reached only for a value outside the four levels, which a cast can produce.
  return "INFO";
}

// Gives, for example, level=INFO msg="Directory appeared" path=/w/a after the time: the message is
// quoted for its blank, the path is not. The line has no newline at its end.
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
    AppendValue(line, a.key);
    line.push_back('=');
    AppendValue(line, a.value);
  }
  return line;
}

// True as soon as one handler wants the level.
bool MultiHandler::Enabled(Level l) const {
  for (const auto& h : handlers_) {
    if (h->Enabled(l)) return true;
  }
  return false;
}

// Stops at the first error, so the handlers after it do not get the record.
std::string MultiHandler::Handle(const Record& r) {
  for (const auto& h : handlers_) {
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

// Returns a copy, so the caller can walk through it while other threads keep logging.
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

// Hands back the previous handler so that a caller can restore it later. A null handler turns
// logging off.
std::shared_ptr<Handler> SetDefault(std::shared_ptr<Handler> h) {
  std::lock_guard<std::mutex> lk(g_mu);
  auto prev = std::move(g_handler);
  g_handler = std::move(h);
  return prev;
}

// The copied pointer keeps the handler alive for the caller even if the default is replaced
// meanwhile.
std::shared_ptr<Handler> Default() {
  std::lock_guard<std::mutex> lk(g_mu);
  return g_handler;
}

bool Enabled(Level l) {
  auto h = Default();
  return h && h->Enabled(l);
}

void LogAttrs(Level l, std::string_view msg, Attrs attrs) {
  // Fetched once, so the level test and the write use the same handler even if the default changes
  // in between.
  auto h = Default();
  if (!h || !h->Enabled(l)) return;
  Record r{std::chrono::system_clock::now(), l, std::string(msg), std::move(attrs)};
  (void)h->Handle(r);  // a failed log write is not reported
}

void Log(Level l, std::string_view msg, std::initializer_list<Attr> attrs) {
  auto h = Default();
  // Tested before the attributes are copied out of the list, so a disabled level costs no copy.
  // LogAttrs fetches the default and tests again.
  if (!h || !h->Enabled(l)) return;
  LogAttrs(l, msg, Attrs(attrs));
}

// Errors return before the default is touched, so a failed setup leaves the old logger in use.
// With neither destination asked for, the default becomes null and nothing is logged.
core::Error SetupLogger(bool console, bool log_file, bool debug, const std::string& log_path) {
  Level level = debug ? Level::Debug : Level::Info;
  std::vector<std::shared_ptr<Handler>> handlers;
  std::shared_ptr<Sink> file;
  if (log_file) {
    std::string dir = std::filesystem::path(log_path).parent_path().string();
    std::string err;
    // A bare file name has an empty parent and needs no directory.
    if (!dir.empty() && !MakeDirAll(dir, err)) return core::Error::New("failed to create log directory: " + err);
    // Appended to, never truncated; a new file gets mode 0644.
    int fd = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return core::Error::New("failed to open log file: " + PathErrorText("open", log_path, errno));
    file = std::make_shared<Sink>(fd);
    handlers.push_back(std::make_shared<LineHandler>(file, level));
  }
  if (console) {
    handlers.push_back(std::make_shared<LineHandler>(std::make_shared<Sink>(stdout), level));
  }
  std::shared_ptr<Handler> h;
  if (handlers.size() == 1) {
    h = handlers[0];
  } else if (handlers.size() > 1) {
    h = std::make_shared<MultiHandler>(std::move(handlers));
  }
  // Moved out under g_mu but closed after its release: Close may wait for a write, and other
  // threads need g_mu to fetch the default.
  std::shared_ptr<Sink> previous_file;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    g_handler = std::move(h);
    // Without a new file the old one stays in g_file, for CloseLogger or a later setup to close.
    if (file) {
      previous_file = std::move(g_file);
      g_file = std::move(file);
    }
  }
  // The replaced file is no longer reachable through the default logger.
  if (previous_file) previous_file->Close();
  return {};
}

// The default handler stays installed; its later writes to the file return an error, which
// LogAttrs ignores. A second call finds g_file empty and does nothing.
void CloseLogger() {
  std::shared_ptr<Sink> file;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    file = std::move(g_file);
  }
  if (file) file->Close();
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
      // Runs with g_sink_mu held, so calls to the sink do not overlap. The sink must not send user
      // messages or replace itself, since the mutex is not recursive.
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
  // Color codes, text and reset are joined into one string, so a sink receives the warning in a
  // single call.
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
