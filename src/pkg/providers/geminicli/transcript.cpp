// Reading the files of a project directory: one chat file or logs.json read
// whole into a padded buffer and handed to the decoder (jsondecode.h).
#include "pkg/providers/geminicli/transcript.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "pkg/log/log.h"
#include "pkg/kit/fastjson.h"
#include "pkg/kit/fileio.h"
#include "pkg/kit/oserror.h"
#include "pkg/kit/paths.h"
#include "pkg/providers/geminicli/jsondecode.h"

namespace vellumark::providers::geminicli {

namespace {

// logs.json beyond this size is not read: the log only feeds debug dumps.
constexpr size_t kMaxLogsBytes = 32u << 20;
// A chat file is one JSON document read whole: past this it is refused
// rather than allowed to exhaust memory and stop the whole run.
constexpr size_t kMaxChatBytes = size_t{1} << 30;

// Files up to this size are read into one buffer kept by the thread, so
// reading many chat files does not fault in fresh pages for each; larger
// ones get a buffer of their own, freed as soon as they are parsed.
constexpr size_t kReuseBufferBytes = 16u << 20;

struct PaddedFile {
  std::unique_ptr<char[]> own;
  char* ptr = nullptr;
  size_t size = 0;
  char* get() const { return ptr; }
  void reset() {
    own.reset();
    ptr = nullptr;
  }
};

char* ReusableBuffer(size_t need) {
  thread_local std::unique_ptr<char[]> buf;
  thread_local size_t cap = 0;
  if (cap < need) {
    buf.reset(new char[need]);
    cap = need;
  }
  return buf.get();
}

core::Error ReadPadded(const std::string& path, PaddedFile& out, size_t limit = 0) {
  struct stat st;
  auto opened = kit::OpenRegularFile(path, "read", &st);
  if (!opened) return opened.error();
  const int fd = *opened;
  size_t size = static_cast<size_t>(st.st_size);
  if (limit && size > limit) {
    ::close(fd);
    return core::Error::Make<kit::FileTooLargeError>(path, size);
  }
  const size_t need = size + kit::kJSONPadding;
  if (need <= kReuseBufferBytes) {
    out.ptr = ReusableBuffer(need);
  } else {
    out.own.reset(new char[need]);
    out.ptr = out.own.get();
  }
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, out.ptr + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return kit::NewOSError("read", path, e);
    }
    if (n == 0) break;  // the file shrank while being read
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  out.size = got;
  std::memset(out.ptr + got, 0, kit::kJSONPadding);
  return {};
}

}  // namespace

core::Result<GeminiSession> ParseSessionFile(const std::string& path) {
  log::Debug("ParseSessionFile: Reading session file", {{"path", path}});
  PaddedFile file;
  if (auto err = ReadPadded(path, file, kMaxChatBytes)) {
    log::Error("ParseSessionFile: Failed to read session file", {{"path", path}, {"error", err}});
    return err.Wrap("failed to read file");
  }
  auto s = DecodeSession(file.get(), file.size, [&] { file.reset(); });
  if (!s) {
    log::Error("ParseSessionFile: Failed to parse session JSON", {{"path", path}, {"error", s.error()}});
    return s.error().Wrap("failed to parse JSON");
  }
  s->FilePath = path;
  log::Info("ParseSessionFile: Successfully parsed session",
            {{"path", path},
             {"sessionId", s->ID},
             {"startTime", s->StartTime},
             {"messageCount", s->Messages ? s->Messages->size() : size_t(0)}});
  return s;
}

std::map<std::string, std::vector<GeminiLogEntry>> ReadGeminiLogs(const std::string& project_dir) {
  std::map<std::string, std::vector<GeminiLogEntry>> out;
  const std::string path = kit::JoinPath(project_dir, "logs.json");
  log::Debug("readGeminiLogs: Attempting to read logs file", {{"logFile", path}});
  PaddedFile file;
  if (auto err = ReadPadded(path, file, kMaxLogsBytes)) {
    log::Debug("readGeminiLogs: Could not read logs file", {{"logFile", path}, {"error", err}});
    return out;
  }
  auto decoded = DecodeLogEntries(file.get(), file.size);
  if (!decoded) {
    log::Warn("readGeminiLogs: Failed to parse logs JSON", {{"logFile", path}, {"error", decoded.error()}});
    return out;
  }
  std::vector<GeminiLogEntry>& entries = *decoded;
  std::stable_sort(entries.begin(), entries.end(), [](const GeminiLogEntry& a, const GeminiLogEntry& b) {
    if (a.SessionID != b.SessionID) return a.SessionID < b.SessionID;
    return a.MessageID < b.MessageID;
  });
  for (auto& e : entries) out[e.SessionID].push_back(std::move(e));
  log::Info("readGeminiLogs: Successfully loaded logs",
            {{"logFile", path}, {"totalEntries", entries.size()}, {"sessionsWithLogs", out.size()}});
  return out;
}
}  // namespace vellumark::providers::geminicli
