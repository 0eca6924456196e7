#include "pkg/providers/deepseektui/transcript.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/core.h>

#include "pkg/kit/fileio.h"
#include "pkg/kit/oserror.h"

namespace vellumark::providers::deepseektui {

using encoding::Type;
using encoding::Value;

namespace {

// Reads a whole regular file into `out` followed by `padding` zero bytes
// (out.size() is the file's size plus the padding); a FIFO or device at
// that name is refused instead of blocking.
core::Error ReadWhole(const std::string& path, std::string& out, size_t padding) {
  struct stat st;
  auto opened = kit::OpenRegularFile(path, "read", &st);
  if (!opened) return opened.error();
  const int fd = *opened;
  // Read in place: the file's size is known, and a file that grows while
  // it is read is read to its end.
  size_t len = 0;
  out.resize(static_cast<size_t>(st.st_size) + padding + 1);
  for (;;) {
    if (out.size() - len < padding + 1) out.resize(out.size() * 2);
    ssize_t n = ::read(fd, out.data() + len, out.size() - len - padding);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return kit::NewOSError("read", path, e);
    }
    if (n == 0) break;
    len += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(len + padding);
  std::memset(out.data() + len, 0, padding);
  return {};
}

bool DecodePart(Value& v, DsContentPart& p, std::string& err) {
  if (v.type() == Type::Null) return true;
  if (v.type() != Type::Object) {
    err = "json: cannot unmarshal " + std::string(encoding::TypeName(v.type())) + " into content part";
    return false;
  }
  // Moves the strings out of the freshly parsed tree: tool results are
  // most of a file's bytes and are not copied a second time.
  encoding::Decoder d(v, true, true);
  d.Str("type", p.type);
  d.Str("text", p.text);
  d.Str("thinking", p.thinking);
  d.Str("name", p.name);
  d.Str("id", p.id);
  d.Map("input", p.input);
  d.Str("content", p.content);
  d.Str("tool_use_id", p.tool_use_id);
  if (!d.ok()) err = d.error();
  return d.ok();
}

bool DecodeMessage(Value& v, DsMessage& m, std::string& err) {
  if (v.type() == Type::Null) return true;
  if (v.type() != Type::Object) {
    err = "json: cannot unmarshal " + std::string(encoding::TypeName(v.type())) + " into message";
    return false;
  }
  encoding::Decoder d(v, true, true);
  d.Str("role", m.role);
  if (Value* parts = d.NestedMut("content", Type::Array)) {
    m.content.resize(parts->AsArray().size());
    for (size_t i = 0; i < m.content.size(); ++i) {
      if (!DecodePart(parts->AsArray()[i], m.content[i], err)) return false;
    }
  }
  if (!d.ok()) err = d.error();
  return d.ok();
}

}  // namespace

core::Result<DsSession> DecodeSession(std::string_view text) {
  std::string padded;
  padded.reserve(text.size() + kDecodePadding);
  padded.append(text);
  padded.append(kDecodePadding, '\0');
  DsSession s;
  if (DecodeSessionFast(padded.data(), text.size(), padded.size(), s)) return s;
  return DecodeSessionTree(text);
}

core::Result<DsSession> DecodeSessionTree(std::string_view text) {
  auto v = encoding::Parse(text);
  if (!v) return v.error();
  if (v->type() != Type::Object) {
    return core::Error::Format("json: cannot unmarshal {} into session", encoding::TypeName(v->type()));
  }
  DsSession s;
  std::string err;
  encoding::Decoder d(*v, true, true);
  d.Int("schema_version", s.schema_version);
  d.Str("system_prompt", s.system_prompt);
  if (const Value* md = d.Nested("metadata", Type::Object)) {
    encoding::Decoder m(*md, true);
    m.Str("id", s.metadata.id);
    m.Str("title", s.metadata.title);
    m.Str("created_at", s.metadata.created_at);
    m.Str("updated_at", s.metadata.updated_at);
    m.Int("message_count", s.metadata.message_count);
    m.Int("total_tokens", s.metadata.total_tokens);
    m.Str("model", s.metadata.model);
    m.Str("workspace", s.metadata.workspace);
    m.Str("mode", s.metadata.mode);
    if (!m.ok()) return core::Error::New(m.error());
  }
  if (Value* msgs = d.NestedMut("messages", Type::Array)) {
    s.messages.resize(msgs->AsArray().size());
    for (size_t i = 0; i < s.messages.size(); ++i) {
      if (!DecodeMessage(msgs->AsArray()[i], s.messages[i], err)) return core::Error::New(err);
    }
  }
  if (!d.ok()) return core::Error::New(d.error());
  return s;
}

core::Result<DsSession> ParseSessionFile(const std::string& path, bool keep_raw) {
  // Without raw data the file's buffer is kept by the thread for the next
  // file, so its pages are not faulted in again.
  thread_local std::string reused;
  std::string own;
  std::string& text = keep_raw ? own : reused;
  if (auto err = ReadWhole(path, text, kDecodePadding)) {
    return err.Wrap(fmt::format("deepseek: cannot read session file {}", path));
  }
  const size_t size = text.size() - kDecodePadding;
  DsSession s;
  if (!DecodeSessionFast(text.data(), size, text.size(), s)) {
    auto tree = DecodeSessionTree(std::string_view(text.data(), size));
    if (!tree) {
      if (!keep_raw && reused.capacity() > kKeepBuffer) std::string().swap(reused);
      return tree.error().Wrap(fmt::format("deepseek: cannot parse session file {}", path));
    }
    s = std::move(*tree);
  }
  if (keep_raw) {
    text.resize(size);
    s.raw = std::move(text);
  } else if (reused.capacity() > kKeepBuffer) {
    std::string().swap(reused);
  }
  return s;
}

}  // namespace vellumark::providers::deepseektui
