// Resume by import: a session model becomes an OpenCode export document,
// staged owner-only in the cache directory, and handed to `opencode session
// import` just before OpenCode is launched on it. OpenCode's database is
// never written here.
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/core.h>

#include "pkg/core/home.h"
#include "pkg/core/strings.h"
#include "pkg/encoding/json.h"
#include "pkg/encoding/text.h"
#include "pkg/log/log.h"
#include "pkg/providers/opencode/provider.h"
#include "pkg/kit/paths.h"
#include "pkg/kit/turns.h"

namespace vellumark::providers::opencode {

namespace {

// Used both to draw the tail of an ID and to check it, so an ID made here passes the check. The
// draw below relies on there being exactly 62 characters.
constexpr std::string_view kBase62 = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
// Four characters of prefix, 12 hex digits and 14 random characters. NewOpenCodeID reaches this
// length only with a prefix of four characters.
constexpr size_t kIDLength = 30;

// Guards the two values below, which must change together: the counter only has meaning for the
// millisecond stored beside it.
std::mutex g_id_mu;
// No current time is -1, so the first ID starts a new millisecond with the counter at 0.
int64_t g_last_ms = -1;
int64_t g_counter = 0;

// Returns exactly n characters in every case: when no byte can be drawn, the position keeps its
// '0'. As 248 is 4 * 62, the bytes 0 to 247 cover the table four times; 250 would land on index 2
// once more and favour it, so it is redrawn.
std::string RandomBase62(size_t n) {
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    char c = '0';
    // Bytes of 248 and above are drawn again so that each of the 62
    // characters is equally likely.
    for (int tries = 0; tries < 64; ++tries) {
      unsigned char b = 0;
      if (getrandom(&b, 1, 0) != 1) break;
      if (b < 248) {
        c = kBase62[b % 62];
        break;
      }
    }
    out.push_back(c);
  }
  return out;
}

// Upper case is refused because NewOpenCodeID formats its digits in lower case.
bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// For log lines and error text only. Words are not quoted, so an argument with a space in it
// cannot be told from two arguments.
std::string JoinWords(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// An empty $XDG_CACHE_HOME counts as unset and leads to .cache under the home directory. A
// relative one is an error, as the staging place would otherwise change with the working
// directory.
core::Result<std::string> UserCacheDir() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg && *xdg) {
    if (xdg[0] != '/') return core::Error::New("path in $XDG_CACHE_HOME is relative");
    return std::string(xdg);
  }
  const std::string home = core::HomeDir(core::HomeLookup::kEnvOnly);
  if (home.empty()) return core::Error::New("neither $XDG_CACHE_HOME nor $HOME are defined");
  return kit::JoinPath(home, ".cache");
}

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The hex digits order the IDs by time when compared as text, and `descending` turns that round so
// that newer ones come first. For ms 1 and counter 2 the value is 4098, giving 000000001002, or
// ffffffffeffd when descending.
std::string NewOpenCodeID(const std::string& prefix, int64_t ms, bool descending) {
  int64_t counter;
  {
    std::lock_guard<std::mutex> lock(g_id_mu);
    // Only the latest millisecond is remembered. Coming back to an earlier one starts at 0 again
    // and repeats its digits, and then the random tail alone keeps the IDs apart.
    if (ms == g_last_ms) {
      ++g_counter;
    } else {
      g_last_ms = ms;
      g_counter = 0;
    }
    counter = g_counter;
  }
  constexpr uint64_t kMask = (uint64_t{1} << 48) - 1;
  // The factor 4096 leaves the low 12 bits to the counter, which wraps after 4095. The mask then
  // keeps only the low 36 bits of the time, so the digits start over about every 795 days and
  // order IDs only between two such points.
  uint64_t v = (static_cast<uint64_t>(ms) * 4096 + static_cast<uint64_t>(counter % 4096)) & kMask;
  if (descending) v = ~v & kMask;
  return prefix + fmt::format("{:012x}", v) + RandomBase62(14);
}

// The length is checked first, which keeps the indexes below in range. The prefix must have four
// characters to match at all. With the usual prefixes a valid ID holds no slash or dot, and the
// staging code relies on that when it makes a file name of it.
bool IsValidOpenCodeID(std::string_view id, std::string_view prefix) {
  if (id.size() != kIDLength || id.substr(0, 4) != prefix) return false;
  for (size_t i = 4; i < 16; ++i) {
    if (!IsLowerHex(id[i])) return false;
  }
  for (size_t i = 16; i < kIDLength; ++i) {
    if (kBase62.find(id[i]) == std::string_view::npos) return false;
  }
  return true;
}

// An empty result means the ID is not valid; callers test for it before they build a path.
std::string StagedImportFilename(const std::string& session_id) {
  return IsValidOpenCodeID(session_id, "ses_") ? session_id + ".json" : std::string();
}

// Only computes the path. ImportStagedSession uses this form so that looking for a staged file
// does not create the directory.
core::Result<std::string> StagedImportDirPath() {
  auto cache = UserCacheDir();
  if (!cache) return cache.error().Wrap("failed to resolve the user cache directory");
  return kit::JoinPath({*cache, "vellumark", "opencode-import"});
}

core::Result<std::string> StagedImportDir() {
  auto dir = StagedImportDirPath();
  if (!dir) return dir;
  // Each missing level is created owner-only.
  for (size_t slash = 1; slash != std::string::npos;) {
    slash = dir->find('/', slash + 1);
    const std::string partial = dir->substr(0, slash);
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return core::Error::New(std::strerror(errno)).Wrap("failed to create " + *dir);
    }
  }
  // mkdir leaves the mode of an existing directory alone, so the last level is restricted here
  // each time. The levels above keep the mode they had.
  if (::chmod(dir->c_str(), 0700) != 0) return core::Error::New(std::strerror(errno)).Wrap("failed to restrict " + *dir);
  return dir;
}

// Reduces the arguments of the launch command to those the import also gets. An unknown flag is
// dropped by itself; its value is then looked at as a word of its own and dropped too, unless it
// equals a known flag.
std::vector<std::string> ImportArgs(const std::vector<std::string>& args) {
  static const std::pair<std::string_view, bool> kFlags[] = {
      {"--server", true}, {"--standalone", false}, {"--log-level", true}, {"--print-logs", false}};
  std::vector<std::string> out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const size_t eq = a.find('=');
    // Without '=' the position is npos and the name is the whole word, so `--server=x` and
    // `--server x` both match `--server`.
    const std::string_view name = std::string_view(a).substr(0, eq);
    for (const auto& [flag, takes_value] : kFlags) {
      if (name != flag) continue;
      out.push_back(a);
      // Advancing i consumes the value, so it is not examined as a flag in the next round.
      if (takes_value && eq == std::string::npos && i + 1 < args.size()) out.push_back(args[++i]);
      break;
    }
  }
  return out;
}

// Success covers three cases: the session was imported, nothing is staged for it, or the ID is not
// an OpenCode ID. A caller can therefore run this before any launch without knowing whether the
// session was reconstructed.
core::Error ImportStagedSession(const std::string& custom_command, const std::string& project_dir,
                                const std::string& session_id) {
  const std::string name = StagedImportFilename(session_id);
  if (name.empty()) return {};
  auto dir = StagedImportDirPath();
  if (!dir) return dir.error();
  const std::string path = kit::JoinPath(*dir, name);
  struct stat st;
  // lstat does not follow links, so a symlink under the staged name is seen as such and refused by
  // the regular-file check below.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return core::Error::New(std::strerror(errno)).Wrap("failed to read staged OpenCode session " + path);
  }
  if (!S_ISREG(st.st_mode)) {
    return core::Error::New("not a regular file").Wrap("failed to read staged OpenCode session " + path);
  }
  OpenCodeCommand command = ParseOpenCodeCommand(custom_command);
  std::vector<std::string> args = {"session", "import"};
  for (std::string& a : ImportArgs(command.args)) args.push_back(std::move(a));
  args.insert(args.end(), {"--directory", project_dir, path});
  log::Info("importStagedSession: Importing reconstructed session into OpenCode",
            {{"command", command.program}, {"args", JoinWords(args)}, {"sessionId", session_id}});

  kit::Command cmd(command.program, args);
  // With no input to read, the import cannot sit waiting for an answer. Both output streams are
  // captured so that a failure can show them.
  cmd.Stdin = kit::Stdio::Null;
  cmd.Stdout = cmd.Stderr = kit::Stdio::Capture;
  core::Error err = cmd.RunWithTimeout(std::chrono::milliseconds(0));
  const std::string output = core::TrimSpace(cmd.CapturedStdout() + cmd.CapturedStderr());
  // Returning here skips the unlink, so the staged file is still there for another attempt.
  if (err) {
    log::Error("importStagedSession: OpenCode import failed",
               {{"sessionId", session_id}, {"error", err}, {"output", output}});
    return core::Error::New(fmt::format("{}\n{}", err.Text(), output))
        .WrapAs(fmt::format("failed to import the reconstructed session into OpenCode ({} {}): {}\n{}",
                            command.program, JoinWords(args), err.Text(), output));
  }
  log::Info("importStagedSession: Imported reconstructed session", {{"sessionId", session_id}, {"output", output}});
  // The session is already in OpenCode at this point, so a failed removal is only a warning. The
  // file that stays behind would be imported again by the next call for this ID.
  if (::unlink(path.c_str()) != 0) {
    log::Warn("importStagedSession: Failed to remove staged session",
              {{"path", path}, {"error", std::string(std::strerror(errno))}});
  }
  return {};
}

// The project path is not used, as all projects share one staging directory. The call creates that
// directory, so the caller can write the file straight away.
core::Result<std::string> Provider::NativeSessionPath(const std::string&, const std::string& file_name) {
  // Only a staged export of a well-formed session ID: the name must not be
  // able to leave the staging directory or land anything else in it.
  const size_t dot = file_name.rfind(".json");
  // The name is taken apart and rebuilt, and must come out unchanged. A malformed ID rebuilds to
  // an empty string, which cannot equal a name ending in .json.
  if (dot == std::string::npos || dot + 5 != file_name.size() ||
      StagedImportFilename(file_name.substr(0, dot)) != file_name) {
    return core::NewValidationError("invalid OpenCode staged session file name " + encoding::Quote(file_name));
  }
  auto dir = StagedImportDir();
  if (!dir) return dir.error();
  return kit::JoinPath(*dir, file_name);
}

// Writes nothing to disk: the caller stores Content at the path NativeSessionPath gives for
// Filename. The turns are prepared first, and their number decides all the times in the document.
core::Result<spi::ReconstructedSession> Provider::ReconstructSession(const spi::schema::SessionData& session,
                                                                     const spi::ReconstructOptions& options) {
  auto turns = kit::PrepareTurns(&session, options);
  if (!turns) return turns.error();
  const std::string root = kit::ResolveWorkspaceRoot(options, &session);
  if (root.empty()) return core::Error::New("cannot reconstruct an OpenCode session without a workspace root");

  const int64_t now = NowMillis();
  const int64_t n = static_cast<int64_t>(turns->size());
  spi::ReconstructedSession out;
  // Session IDs are made descending and message IDs ascending, so the newest session and the
  // oldest message sort first.
  out.SessionID = NewOpenCodeID("ses_", now, true);

  std::string doc;
  encoding::EncodeOptions opts;
  opts.indent = 2;
  encoding::Writer w(doc, opts);
  w.BeginObject();
  w.Key("info").BeginObject();
  w.Key("id").String(out.SessionID);
  w.Key("projectID").String("");
  w.Key("title").String(kit::ResumedSessionTitle(&session));
  w.Key("cost").Int(0);
  w.Key("tokens").BeginObject();
  w.Key("input").Int(0).Key("output").Int(0).Key("reasoning").Int(0);
  w.Key("cache").BeginObject().Key("read").Int(0).Key("write").Int(0).EndObject();
  w.EndObject();
  // With three turns and now at 1000, the session is created at 997, the messages lie at 997, 998
  // and 999, and the update is at 1000.
  w.Key("time").BeginObject().Key("created").Int(now - n).Key("updated").Int(now).EndObject();
  w.Key("location").BeginObject().Key("directory").String(root).EndObject();
  w.Key("metadata").BeginObject().Key(kit::kSourceSessionIDKey).String(session.SessionID).EndObject();
  w.EndObject();
  w.Key("messages").BeginArray();
  for (int64_t i = 0; i < n; ++i) {
    const kit::Turn& t = (*turns)[static_cast<size_t>(i)];
    // Each turn gets a millisecond of its own, so both the times and the IDs derived from them
    // keep the order of the conversation.
    const int64_t at = now - n + i;
    w.BeginObject();
    w.Key("id").String(NewOpenCodeID("msg_", at, false));
    // Any role other than "user" is written as an assistant message.
    if (t.Role == "user") {
      w.Key("type").String("user");
      w.Key("time").BeginObject().Key("created").Int(at).EndObject();
      // An empty user text leaves the key out, whereas an assistant message gets its text part
      // even when the text is empty.
      if (!t.Text.empty()) w.Key("text").String(t.Text);
    } else {
      w.Key("type").String("assistant");
      w.Key("time").BeginObject().Key("created").Int(at).Key("completed").Int(at).EndObject();
      w.Key("agent").String("");
      w.Key("model").BeginObject().Key("id").String("").Key("providerID").String("").EndObject();
      w.Key("content").BeginArray();
      w.BeginObject().Key("type").String("text").Key("text").String(t.Text).EndObject();
      w.EndArray();
      w.Key("finish").String("stop");
    }
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  out.Filename = out.SessionID + ".json";
  // The writer fills doc directly, so it may be moved out only after the outer object has been
  // closed.
  out.Content = std::move(doc);
  return out;
}

}  // namespace vellumark::providers::opencode
