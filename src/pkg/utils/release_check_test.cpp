#include "pkg/utils/release_check.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/encoding/text.h"
#include "pkg/log/capture.h"
#include "testing/httpstandin.h"
#include "testing/sessions.h"
#include "testing/testenv.h"

namespace vellumark::utils {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A release page on 127.0.0.1 whose "/o/r/releases/latest" answers as told.
class FakeReleasePage {
 public:
  // The cases fill this by position: {302, "/x"} redirects, {200, std::nullopt} sends no Location
  // header at all, and a third value of true makes the page hang.
  struct Answer {
    int status = 302;
    std::optional<std::string> location;
    bool hang = false;  // answer only when released (for the time limit)
  };

  explicit FakeReleasePage(Answer a) : answer_(std::move(a)) {}
  // The flag is set before any member is destroyed, so a handler still waiting in Serve wakes at
  // once and does not hold up the server's stop for the rest of its 30 seconds. Setting it under
  // the mutex keeps the wake-up from falling between the handler's test of the flag and its sleep.
  ~FakeReleasePage() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  // The check appends "/releases/latest" to this, which gives the one path the server is set up
  // for.
  std::string URL() const { return server_.URL() + "/o/r"; }
  std::vector<std::string> Methods() {
    std::vector<std::string> out;
    for (const auto& r : server_.Requests()) out.push_back(r.method);
    return out;
  }
  std::vector<std::string> Agents() {
    std::vector<std::string> out;
    for (const auto& r : server_.Requests()) out.push_back(r.Header("User-Agent"));
    return out;
  }

 private:
  vellumark::testing::HTTPAnswer Serve() {
    if (answer_.hang) {
      std::unique_lock<std::mutex> lk(mu_);
      // The predicate covers a release that came before the wait began, and the 30 seconds bound
      // the wait if no release comes.
      cv_.wait_for(lk, std::chrono::seconds(30), [this] { return released_; });
    }
    vellumark::testing::HTTPAnswer a;
    a.status = answer_.status;
    if (answer_.location) a.headers = {{"Location", *answer_.location}};
    return a;
  }

  Answer answer_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  // Last: stopped first, while what its handler uses is still there.
  vellumark::testing::HTTPStandin server_{"GET", "/o/r/releases/latest",
                                          [this](const vellumark::testing::HTTPRequest&) { return Serve(); }};
};

// The rule character takes three bytes in UTF-8, so the line is built by appending strings;
// std::string(61, c) repeats single bytes only.
std::string Rule() {
  std::string r;
  for (int i = 0; i < 61; ++i) r += "─";
  return r;
}

// The expected notice, built without UpdateNotice so that a change of layout there shows up as a
// difference. A version line is 19 columns of border and label, 42 of version and 2 of closing
// border, 63 in all.
std::string Box(const std::string& heading, const std::string& current, const std::string& latest) {
  // Counts bytes, which equal columns for the ASCII versions used here. The comparison keeps the
  // unsigned subtraction from wrapping: a version of 50 characters gets no padding and pushes the
  // right border out.
  auto pad = [](const std::string& s, size_t n) { return s + std::string(n > s.size() ? n - s.size() : 0, ' '); };
  return "\n╭" + Rule() + "╮\n" + heading + "\n├" + Rule() + "┤\n" + "│ Current version: " + pad(current, 42) +
         " │\n" + "│ Latest version:  " + pad(latest, 42) + " │\n" + "├" + Rule() + "┤\n" +
         "│ Visit https://docs.vellumark.dev/quickstart for updates     │\n" + "╰" + Rule() + "╯\n\n";
}

// The rocket fills two columns, so the text between the borders has one character fewer than the
// 61 columns it covers.
const std::string kUpdate = "│                   Update Available! 🚀                      │";
const std::string kBeta = "│                  Beta Version in use! 🚀                    │";

struct Captured {
  std::string out;
  std::vector<log::Record> errors;  // the error-level log, in order
};

// Runs the check against `url` with output and log captured.
Captured RunCheck(const std::string& version, bool no_check, bool silent, const std::string& url,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(2500)) {
  Captured c;
  vellumark::testing::RecordedLog logged{log::Level::Error};
  ReleaseCheckOptions opts;
  opts.release_page_url = url;
  opts.timeout = timeout;
  // Refers to the local c, so the check must be done with the writer when CheckForUpdates returns.
  opts.write = [&c](std::string_view s) { c.out.append(s); };
  CheckForUpdates(version, no_check, silent, opts);
  c.errors = logged.Records();
  return c;
}

// No errors give an empty string and one error gives "message;", so a single comparison checks
// both the texts and their number. Attributes are left out.
std::string ErrorLog(const Captured& c) {
  std::string msgs;
  for (const auto& r : c.errors) msgs += r.msg + ";";
  return msgs;
}

// Each row is one exchange with its own page. The rows fix that a leading "v" is dropped before
// comparing ("v2.17.0" equals "2.17.0"), that a query and fragment are cut off, that "%2B" becomes
// "+", and that any difference counts, so 1.0.0 is announced to 2.17.0.
TEST(ReleaseCheck, RedirectsAndNotices) {
  struct Case {
    const char* name;
    FakeReleasePage::Answer answer;
    std::string version;
    bool no_check = false, silent = false;
    size_t requests;
    std::string want_out;
    std::string want_errors;  // error-level log messages, ";"-terminated
  };
  const std::vector<Case> cases = {
      {"newer release with a v", {302, "/o/r/releases/tag/v2.18.0"}, "2.17.0", false, false, 1,
       Box(kUpdate, "2.17.0", "2.18.0"), ""},
      {"absolute redirect without a v", {301, "https://example.invalid/o/r/releases/tag/3.0.0?x=1#top"}, "2.17.0",
       false, false, 1, Box(kUpdate, "2.17.0", "3.0.0"), ""},
      {"escaped path is decoded", {302, "/o/r/releases/tag/v2.18.0%2Brc"}, "2.17.0", false, false, 1,
       Box(kUpdate, "2.17.0", "2.18.0+rc"), ""},
      {"same version prints nothing", {302, "/o/r/releases/tag/v2.17.0"}, "2.17.0", false, false, 1, "", ""},
      {"an older release still counts as an update", {302, "/o/r/releases/tag/v1.0.0"}, "2.17.0", false, false, 1,
       Box(kUpdate, "2.17.0", "1.0.0"), ""},
      {"beta in any case", {302, "/o/r/releases/tag/v2.16.0"}, "2.17.0-BeTa.1", false, false, 1,
       Box(kBeta, "2.17.0-BeTa.1", "2.16.0"), ""},
      {"silent still asks but prints nothing", {302, "/o/r/releases/tag/v2.18.0"}, "2.17.0", false, true, 1, "",
       ""},
      {"no-version-check sends nothing", {302, "/o/r/releases/tag/v2.18.0"}, "2.17.0", true, false, 0, "", ""},
      {"a dev build sends nothing", {302, "/o/r/releases/tag/v2.18.0"}, "dev", false, false, 0, "", ""},
      {"a long version is printed whole", {302, "/o/r/releases/tag/v" + std::string(50, '9')}, "2.17.0", false,
       false, 1, Box(kUpdate, "2.17.0", std::string(50, '9')), ""},
      {"no Location header", {200, std::nullopt}, "2.17.0", false, false, 1, "",
       "Version check: no redirect location found;"},
      {"a path without a tag", {302, "/o/r/releases"}, "2.17.0", false, false, 1, "",
       "Version check: could not extract version from path;"},
      {"a tag without a version", {302, "/o/r/releases/tag/"}, "2.17.0", false, false, 1, "",
       "Version check: could not extract version from path;"},
      {"an unparsable Location", {302, "http://[::1/releases/tag/v9"}, "2.17.0", false, false, 1, "",
       "Version check: failed to parse redirect URL;"},
      {"a bad escape", {302, "/o/r/releases/tag/v9%zz"}, "2.17.0", false, false, 1, "",
       "Version check: failed to parse redirect URL;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeReleasePage page(c.answer);
    Captured got = RunCheck(c.version, c.no_check, c.silent, page.URL());
    // A count of 0 makes an empty list, so the rows that must stay off the network are checked by
    // the same line.
    EXPECT_EQ(page.Methods(), std::vector<std::string>(c.requests, "HEAD"));
    EXPECT_EQ(got.out, c.want_out);
    EXPECT_EQ(ErrorLog(got), c.want_errors);
  }
}

// A version taken from the network never reaches the terminal with its
// control characters.
TEST(ReleaseCheck, ControlCharactersFromTheRedirectAreStripped) {
  // Decoded, the tag holds ESC twice, BEL, U+009B and U+202E. Only these characters go; the
  // printable rest of each sequence stays as harmless text, which is why "[2J" and "31m" appear in
  // the box.
  FakeReleasePage page({302, "/o/r/releases/tag/v9.9.9%1B%5B2J%1B]0;pwned%07%C2%9B31m%E2%80%AEx"});
  Captured got = RunCheck("2.17.0", false, false, page.URL());
  EXPECT_EQ(got.out, Box(kUpdate, "2.17.0", "9.9.9[2J]0;pwned31mx"));
  EXPECT_EQ(got.out.find('\033'), std::string::npos);

  // The rocket's bytes 9f, 9a and 80 lie in the C1 range when taken singly, so its row shows that
  // whole code points are examined, not bytes. The lone byte ff becomes U+FFFD.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain 1.2.3", "plain 1.2.3"},
      {"a\x1b[31mb\x07\x7f", "a[31mb"},
      {"c1\xc2\x9b" "x", "c1x"},
      {"bidi\xe2\x80\xae" "x\xe2\x81\xa6", "bidix"},
      {"keeps \xc3\xa9 and \xf0\x9f\x9a\x80", "keeps \xc3\xa9 and \xf0\x9f\x9a\x80"},
      {"bad \xff utf8", "bad \xef\xbf\xbd utf8"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(StripControlCharacters(in), want) << in;
}

TEST(ReleaseCheck, TransportFailuresAreOnlyLogged) {
  {
    // The time limit comes from the options; a page that does not answer
    // in time prints nothing.
    FakeReleasePage page({302, "/o/r/releases/tag/v2.18.0", /*hang=*/true});
    // 200 ms is far below the handler's 30 seconds, so the limit ends the exchange; the page's
    // destructor then frees the handler.
    Captured got = RunCheck("2.17.0", false, false, page.URL(), std::chrono::milliseconds(200));
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(ErrorLog(got), "Version check failed;");
    // Stops the test here if there is no record, since the next line indexes the first one.
    ASSERT_EQ(got.errors.size(), 1u);
    EXPECT_THAT(got.errors[0].attrs[0].value, HasSubstr("/o/r/releases/latest"));
  }
  {
    vellumark::testing::RefusingPort refusing;
    Captured got = RunCheck("2.17.0", false, false, "http://" + refusing.address());
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(ErrorLog(got), "Version check failed;");
  }
  {
    // Only http and https are spoken.
    Captured got = RunCheck("2.17.0", false, false, "file:///etc");
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(ErrorLog(got), "Version check failed;");
  }
}

TEST(ReleaseCheck, NoticeLayout) {
  std::string box = UpdateNotice("2.17.0", "2.18.0");
  EXPECT_EQ(box, Box(kUpdate, "2.17.0", "2.18.0"));
  // Every line between the empty ones is 63 terminal columns wide: borders and 61.
  size_t start = 1;
  int lines = 0;
  // Ends at the first empty line, which the second of the two closing newlines makes.
  while (true) {
    size_t nl = box.find('\n', start);
    std::string line = box.substr(start, nl - start);
    if (line.empty()) break;
    EXPECT_EQ(encoding::DisplayWidth(line), 63u) << line;  // the rocket is two columns wide
    ++lines;
    start = nl + 1;
  }
  // Two borders, two inner rules, the heading, two version lines and the link line.
  EXPECT_EQ(lines, 8);
  // Five bytes: three for the corner and two newlines.
  EXPECT_EQ(box.substr(box.size() - 5), "╯\n\n");
}

TEST(ReleaseCheck, DefaultsAreTheRealOnes) {
  ReleaseCheckOptions opts;
  EXPECT_EQ(opts.release_page_url, std::string(kReleasePageURL));
  EXPECT_EQ(opts.timeout, std::chrono::milliseconds(2500));
  EXPECT_FALSE(opts.write);
}

}  // namespace
}  // namespace vellumark::utils
