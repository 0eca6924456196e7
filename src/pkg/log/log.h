// Diagnostics: one process-wide leveled logger with key=value attributes,
// silent unless --console or --log asks for it. User messages (guidance,
// warnings, errors on stderr) are separate and obey the silent switch.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>
#include <fmt/core.h>

#include "pkg/core/error.h"

namespace vellumark::log {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };
const char* LevelName(Level l);  // DEBUG, INFO, WARN, ERROR

// One key/value attribute; the value is kept as text (errors as their text,
// durations in short form such as 5s).
struct Attr {
  std::string key;
  std::string value;
  Attr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(v ? v : "") {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v ? "true" : "false") {}
  Attr(std::string k, int v) : key(std::move(k)), value(std::to_string(v)) {}
  Attr(std::string k, long v) : key(std::move(k)), value(std::to_string(v)) {}
  Attr(std::string k, long long v) : key(std::move(k)), value(std::to_string(v)) {}
  Attr(std::string k, unsigned v) : key(std::move(k)), value(std::to_string(v)) {}
  Attr(std::string k, unsigned long v) : key(std::move(k)), value(std::to_string(v)) {}
  Attr(std::string k, unsigned long long v) : key(std::move(k)), value(std::to_string(v)) {}
  Attr(std::string k, double v);
  Attr(std::string k, const core::Error& e) : key(std::move(k)), value(e.Text()) {}
  Attr(std::string k, std::chrono::nanoseconds d);
  Attr(std::string k, std::chrono::milliseconds d) : Attr(std::move(k), std::chrono::nanoseconds(d)) {}
  Attr(std::string k, std::chrono::seconds d) : Attr(std::move(k), std::chrono::nanoseconds(d)) {}
};
using Attrs = std::vector<Attr>;

struct Record {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string msg;
  Attrs attrs;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(Level l) const = 0;
  // Returns an error text, empty on success.
  virtual std::string Handle(const Record& r) = 0;
  virtual std::shared_ptr<Handler> WithAttrs(const Attrs& attrs) = 0;
  virtual std::shared_ptr<Handler> WithGroup(std::string_view name) = 0;
};

// Formats a record as one log line: time=... level=... msg=... k=v ...
std::string FormatLine(const Record& r);

// Fan-out to several handlers, in order; stops at the first error.
class MultiHandler : public Handler {
 public:
  explicit MultiHandler(std::vector<std::shared_ptr<Handler>> hs) : handlers_(std::move(hs)) {}
  bool Enabled(Level l) const override;
  std::string Handle(const Record& r) override;
  std::shared_ptr<Handler> WithAttrs(const Attrs& attrs) override;
  std::shared_ptr<Handler> WithGroup(std::string_view name) override;

 private:
  std::vector<std::shared_ptr<Handler>> handlers_;
};

// Installs a handler as the default logger; returns the previous one.
// nullptr installs the discarding logger.
std::shared_ptr<Handler> SetDefault(std::shared_ptr<Handler> h);
std::shared_ptr<Handler> Default();

void Log(Level l, std::string_view msg, std::initializer_list<Attr> attrs = {});
void LogAttrs(Level l, std::string_view msg, Attrs attrs);
inline void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::Debug, msg, attrs); }
inline void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::Info, msg, attrs); }
inline void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::Warn, msg, attrs); }
inline void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::Error, msg, attrs); }
bool Enabled(Level l);

// Builds the logger from the switches and makes it the default. On error the
// default stays as it was.
core::Error SetupLogger(bool console, bool log_file, bool debug, const std::string& log_path);
void CloseLogger();

void SetSilent(bool silent);
bool IsSilent();

// Writes text to stderr unless silent (exactly as given).
void UserMessageText(std::string_view text);
void UserWarnText(std::string_view text);
void UserErrorText(std::string_view text);

template <typename... Args>
void UserMessage(fmt::format_string<Args...> f, Args&&... args) {
  if (!IsSilent()) UserMessageText(fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void UserWarn(fmt::format_string<Args...> f, Args&&... args) {
  if (!IsSilent()) UserWarnText(fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void UserError(fmt::format_string<Args...> f, Args&&... args) {
  if (!IsSilent()) UserErrorText(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace vellumark::log
