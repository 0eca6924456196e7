/*
 * Checks the logger by its outward effects: what reaches standard output, the log file and
 * standard error, how a line is formatted and how records fan out. CaptureFd points a real
 * descriptor at a file, and LoggerState puts the process-wide logger back, so one test's setup
 * does not leak into the next. Where a test uses both, LoggerState is declared first, so the
 * descriptor is restored before the logger is reset. Most log output is compared through Messages,
 * which drops the varying time.
 */
#include "pkg/log/capture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>


#include "testing/testenv.h"
#include "testing/regex.h"

namespace vellumark::log {
namespace {

namespace fs = std::filesystem;

// Redirects a standard descriptor into a file for the life of the object.
class CaptureFd {
 public:
  CaptureFd(int fd, const fs::path& file) : fd_(fd), file_(file) {
    // Text buffered before the capture must go to the old target; without the flush it would end
    // up in the file.
    fflush(stdout);
    fflush(stderr);
    // The duplicate keeps the original target open, so Restore can switch back to it.
    saved_ = dup(fd_);
    int f = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(f, fd_);
    ::close(f);
  }
  ~CaptureFd() { Restore(); }
  // Ends the capture before reading, so buffered text is in the file. Whatever is printed after
  // the first call goes to the original target.
  std::string Text() {
    Restore();
    return testing::ReadFile(file_);
  }

 private:
  void Restore() {
    // saved_ also marks an active capture: once Text() has restored the descriptor it is -1, and
    // the destructor's call does nothing.
    if (saved_ < 0) return;
    // Must come before dup2, while fd_ still refers to the file; later the buffered text would go
    // to the original target.
    fflush(stdout);
    fflush(stderr);
    dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }
  int fd_;
  fs::path file_;
  int saved_ = -1;
};

// Restores the default logger, the log file and the silent switch.
class LoggerState {
 public:
  LoggerState() : prev_(Default()) {}
  ~LoggerState() {
    CloseLogger();
    SetDefault(prev_);
    // The silent switch goes back to off, not to the value it had before the test.
    SetSilent(false);
    // A test's sink may refer to its local variables, so it must not stay installed after the
    // test.
    SetUserMessageSink(nullptr);
  }

 private:
  std::shared_ptr<Handler> prev_;
};

void LogEveryLevel(const std::string& tag) {
  Debug("debug " + tag);
  Info("info " + tag, {{"k", "v"}});
  Warn("warn " + tag);
  Error("error " + tag);
}

// A final newline adds no empty entry: "a\nb\n" and "a\nb" both give a and b. An empty line in the
// middle is kept.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// The message of a log line (everything after " msg=").
std::vector<std::string> Messages(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& l : Lines(text)) {
    // The marker is five characters long, so a line ending in msg="info x" k=v gives "info x" k=v.
    // A line without it is kept whole, so unexpected output makes the comparison fail instead of
    // vanishing.
    size_t p = l.find(" msg=");
    out.push_back(p == std::string::npos ? l : l.substr(p + 5));
  }
  return out;
}

TEST(SetupLogger, Destinations) {
  testing::TestEnv env;
  struct Case {
    const char* name;
    bool console, file, debug;
    std::vector<std::string> want_stdout;
    std::vector<std::string> want_file;  // empty: no file is created
  };
  // The messages are expected in quotes because they contain a space.
  const std::vector<std::string> info_up = {"\"info x\" k=v", "\"warn x\"", "\"error x\""};
  const std::vector<std::string> all = {"\"debug x\"", "\"info x\" k=v", "\"warn x\"", "\"error x\""};
  const Case cases[] = {
      {"neither switch", false, false, true, {}, {}},
      {"console with debug", true, false, true, all, {}},
      {"console without debug", true, false, false, info_up, {}},
      {"log file", false, true, false, {}, info_up},
      {"both", true, true, true, all, all},
  };
  for (const auto& c : cases) {
    LoggerState state;
    // The log lies two levels below a directory named after the case, so that directory's absence
    // proves that neither a file nor a parent directory was made.
    fs::path log_path = env.root() / c.name / "debug" / "debug.log";
    // Placed beside the case directory, not inside it, as the capture file would otherwise create
    // the need for a directory the test expects to be absent.
    CaptureFd out(STDOUT_FILENO, env.root() / (std::string(c.name) + ".stdout"));
    ASSERT_TRUE(SetupLogger(c.console, c.file, c.debug, c.file ? log_path.string() : "").ok()) << c.name;
    LogEveryLevel("x");
    CloseLogger();
    EXPECT_EQ(Messages(out.Text()), c.want_stdout) << c.name;
    if (c.want_file.empty()) {
      EXPECT_FALSE(fs::exists(env.root() / c.name)) << c.name;
    } else {
      EXPECT_EQ(Messages(testing::ReadFile(log_path)), c.want_file) << c.name;
    }
  }
}

TEST(SetupLogger, LogFileIsCreatedWithItsDirectoryAndAppended) {
  testing::TestEnv env;
  LoggerState state;
  // With no mask, the modes on disk are exactly those requested; a mask of 077 would turn 0644
  // into 0600. The mask belongs to the whole process, so it is put back right after the call that
  // creates the file.
  mode_t old_mask = umask(0);
  fs::path dir = env.root() / "out" / "debug";
  fs::path log_path = dir / "debug.log";
  ASSERT_TRUE(SetupLogger(false, true, false, log_path.string()).ok());
  umask(old_mask);
  Info("first run");
  CloseLogger();

  struct stat st;
  ASSERT_EQ(stat(log_path.c_str(), &st), 0);
  // 07777 removes the file type bits from st_mode and leaves the permission and special bits.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  // Opening the same path again must append; truncating would lose "first run" from the final
  // comparison.
  ASSERT_TRUE(SetupLogger(false, true, false, log_path.string()).ok());
  Info("second run");
  // A call that replaces the logger with one that writes nowhere keeps the
  // file as the one to close at exit.
  ASSERT_TRUE(SetupLogger(false, false, false, "").ok());
  Info("not written");
  ASSERT_TRUE(SetupLogger(false, true, false, log_path.string()).ok());
  Info("third run");
  CloseLogger();
  Info("after close");
  EXPECT_EQ(Messages(testing::ReadFile(log_path)),
            (std::vector<std::string>{"\"first run\"", "\"second run\"", "\"third run\""}));
}

TEST(SetupLogger, FailuresKeepTheDefaultLogger) {
  testing::TestEnv env;
  LoggerState state;
  // The recorder shows which logger is the default: had a failed setup replaced it, the last
  // record would not be found here.
  auto rec = std::make_shared<RecordingHandler>();
  SetDefault(rec);
  // A plain file in the middle of the path makes directory creation fail, and the error names that
  // file rather than the deeper directory.
  testing::WriteFile(env.root() / "plainfile", "x");

  core::Error dir_err = SetupLogger(false, true, false, (env.root() / "plainfile" / "sub" / "debug.log").string());
  ASSERT_TRUE(dir_err);
  EXPECT_EQ(dir_err.Text(),
            "failed to create log directory: mkdir " + (env.root() / "plainfile").string() + ": not a directory");

  // Here the parent directory exists, so the directory step passes and opening a directory for
  // writing is what fails.
  core::Error open_err = SetupLogger(false, true, false, env.root().string());
  ASSERT_TRUE(open_err);
  EXPECT_EQ(open_err.Text(), "failed to open log file: open " + env.root().string() + ": is a directory");

  Info("still recorded");
  EXPECT_EQ(rec->Find("still recorded").size(), 1u);
}

TEST(SetupLogger, BothSwitchesWriteTheFileFirst) {
  testing::TestEnv env;
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  LoggerState state;
  // The fan-out stops at the first handler that fails: a log file that
  // cannot be written keeps the record from standard output only when the
  // file comes first.
  CaptureFd out(STDOUT_FILENO, env.root() / "stdout");
  // /dev/full can be opened but fails on writing, so setup succeeds and the error arises only when
  // a record is handled.
  ASSERT_TRUE(SetupLogger(true, true, false, "/dev/full").ok());
  Info("lost");
  CloseLogger();
  // Standard output alone now takes a record, which shows that the capture works and that "lost"
  // was really held back.
  ASSERT_TRUE(SetupLogger(true, false, false, "").ok());
  Info("kept");
  EXPECT_EQ(Messages(out.Text()), std::vector<std::string>{"kept"});
}

TEST(LogLine, Format) {
  Record r{std::chrono::system_clock::now(), Level::Warn, "disk check", {}};
  // Space, empty text, equals sign, quote, tab and no-break space force quoting, while slash,
  // hyphen and ü do not. The last entries go through the number, flag, error and duration
  // constructors.
  r.attrs = {{"path", "/tmp/a b"},
             {"empty", ""},
             {"eq", "a=b"},
             {"quote", "say \"hi\""},
             {"ctl", "a\tb"},
             {"nbsp", "a\xC2\xA0" "b"},
             {"word", "plain-word/ü"},
             {"n", 42},
             {"ok", true},
             {"error", core::Error::New("boom")},
             {"wait", std::chrono::seconds(5)}};
  std::string line = FormatLine(r);
  std::vector<std::string> m;
  // Only the shape of the time can be checked. Group 1 is the zone, so the text after msg= is
  // m[2].
  ASSERT_TRUE(testing::RegexMatch(
      line, R"(^time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=WARN msg=(.*)$)", &m))
      << line;
  EXPECT_EQ(m[2],
            R"("disk check" path="/tmp/a b" empty="" eq="a=b" quote="say \"hi\"" ctl="a\tb" nbsp="a\u00a0b" )"
            "word=plain-word/\xC3\xBC n=42 ok=true error=boom wait=5s");
  EXPECT_STREQ(LevelName(Level::Debug), "DEBUG");
  EXPECT_STREQ(LevelName(Level::Info), "INFO");
  EXPECT_STREQ(LevelName(Level::Error), "ERROR");
}

// A handler that records what reaches it and can be made to fail.
class Probe : public Handler {
 public:
  // The probe does not own seen, which must outlive it and its copies. Probes sharing one list
  // show the order of calls across handlers.
  Probe(std::string name, std::vector<std::string>* seen, Level min, std::string fail = "")
      : name_(std::move(name)), seen_(seen), min_(min), fail_(std::move(fail)) {}
  bool Enabled(Level l) const override { return l >= min_; }
  // Does not consult min_, and records the call before returning the failure text, so a failing
  // probe still leaves an entry.
  std::string Handle(const Record& r) override {
    std::string s = name_ + ":" + r.msg;
    for (const auto& a : pre_) s += " " + a.key + "=" + a.value;
    seen_->push_back(s);
    return fail_;
  }
  // Builds a new probe with the attributes added after the existing ones; this probe stays
  // unchanged.
  std::shared_ptr<Handler> WithAttrs(const Attrs& attrs) override {
    auto p = std::make_shared<Probe>(name_, seen_, min_, fail_);
    p->pre_ = pre_;
    p->pre_.insert(p->pre_.end(), attrs.begin(), attrs.end());
    return p;
  }
  std::shared_ptr<Handler> WithGroup(std::string_view g) override {
    return std::make_shared<Probe>(name_ + "." + std::string(g), seen_, min_, fail_);
  }

 private:
  std::string name_;
  std::vector<std::string>* seen_;
  Level min_;
  std::string fail_;
  Attrs pre_;
};

TEST(MultiHandler, FanOut) {
  std::vector<std::string> seen;
  MultiHandler m({std::make_shared<Probe>("a", &seen, Level::Warn), std::make_shared<Probe>("b", &seen, Level::Info)});
  // One willing handler is enough: Info is too low for a but accepted by b, while Debug is too low
  // for both.
  EXPECT_FALSE(m.Enabled(Level::Debug));
  EXPECT_TRUE(m.Enabled(Level::Info));

  Record r{std::chrono::system_clock::now(), Level::Info, "m", {}};
  // a receives this Info record although its minimum is Warn, so Handle passes records on without
  // asking each handler's Enabled.
  EXPECT_EQ(m.Handle(r), "");
  EXPECT_EQ(seen, (std::vector<std::string>{"a:m", "b:m"}));

  seen.clear();
  auto with = m.WithAttrs({{"k", "v"}});
  // The result is dropped; the check below shows that WithGroup left the handler itself unchanged.
  with->WithGroup("g");
  EXPECT_EQ(with->Handle(r), "");
  EXPECT_EQ(seen, (std::vector<std::string>{"a:m k=v", "b:m k=v"}));

  seen.clear();
  auto grouped = m.WithGroup("g");
  EXPECT_EQ(grouped->Handle(r), "");
  EXPECT_EQ(seen, (std::vector<std::string>{"a.g:m", "b.g:m"}));

  seen.clear();
  MultiHandler failing({std::make_shared<Probe>("a", &seen, Level::Info, "disk full"),
                        std::make_shared<Probe>("b", &seen, Level::Info)});
  // The error of a comes back unaltered and b is not called.
  EXPECT_EQ(failing.Handle(r), "disk full");
  EXPECT_EQ(seen, std::vector<std::string>{"a:m"});
}

TEST(UserMessages, ExactBytes) {
  testing::TestEnv env;
  LoggerState state;
  struct Case {
    const char* name;
    std::function<void()> print;
    std::string want;
  };
  const Case cases[] = {
      {"warn", [] { UserWarn("Disk full"); }, "\n\x1b[38;5;208mWarning: Disk full\n\x1b[0m"},
      {"error", [] { UserError("bad {} {}", "value", 3); }, "\n\x1b[91mError: bad value 3\n\x1b[0m"},
      {"message without newline", [] { UserMessage("Parsing {} sessions [{}/{}]", "Codex", 1, 2); },
       "Parsing Codex sessions [1/2]"},
      {"message kept as formatted", [] { UserMessage("\r{}\n", "line"); }, "\rline\n"},
  };
  for (const auto& c : cases) {
    // Through the real standard error, with and without the silent switch.
    for (bool silent : {false, true}) {
      SetSilent(silent);
      // Each capture truncates the file, so no text from the previous round remains.
      CaptureFd err(STDERR_FILENO, env.root() / "stderr");
      c.print();
      EXPECT_EQ(err.Text(), silent ? "" : c.want) << c.name << " silent=" << silent;
    }
  }
  // The loop ends with silent on, which would stop UserWarn before it reached the sink.
  SetSilent(false);
  std::string got;
  SetUserMessageSink([&](std::string_view s) { got.append(s); });
  UserWarn("Disk full");
  EXPECT_EQ(got, "\n\x1b[38;5;208mWarning: Disk full\n\x1b[0m");
}

}  // namespace
}  // namespace vellumark::log
