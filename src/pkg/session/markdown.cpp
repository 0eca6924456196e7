/*
 * Renders a session as the text of its Markdown history file by appending to one string.
 * GenerateMarkdownFromAgentSession writes the header comments and title, then walks exchanges and
 * messages; RenderMessage adds the role line, the content parts and the tool block, if there is
 * one. Times in the title and role lines pass through ParseTimeSeconds and AppendInstant, and the
 * history file name uses the same two with other separators. Nothing is kept between calls, so the
 * output depends only on the session data, the UTC choice and, for local time, the machine's zone.
 */
#include "pkg/session/markdown.h"

#include <cstdint>

#include "pkg/core/memory.h"
#include "pkg/core/strings.h"
#include "pkg/encoding/calendar.h"
#include "pkg/encoding/text.h"
#include "pkg/kit/slug.h"
#include "pkg/kit/toolmd.h"

namespace vellumark::session {

using namespace std::string_view_literals;
using spi::schema::ContentPart;
using spi::schema::Exchange;
using spi::schema::Message;
using spi::schema::SessionData;
using spi::schema::ToolInfo;

bool ParseTimeSeconds(std::string_view text, Seconds& out) {
  encoding::SysTime t;
  // On failure out is left untouched.
  if (!encoding::ParseRFC3339(text, t)) return false;
  // floor, not a cast: before 1970 dropping the fraction moves back in time.
  out = std::chrono::floor<std::chrono::seconds>(t);
  return true;
}

namespace internal {
namespace {

// Writes exactly two digits, so 7 becomes "07"; a hundreds digit would be dropped.
void Append2(std::string& out, unsigned v) {
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

}  // namespace

void AppendInstant(std::string& out, Seconds t, bool use_utc, char between, char time_sep) {
  const encoding::CivilTime c =
      encoding::CivilOfEpoch(t.time_since_epoch().count(), 0, use_utc ? encoding::Zone::kUTC : encoding::Zone::kLocal);
  // The array has no terminating zero, so its length has to be passed along. With '_' and '-' as
  // separators the result reads 2025-06-01_14-03-22.
  const char layout[] = {'%', 'Y', '-', '%', 'm', '-', '%', 'd', between,
                         '%', 'H', time_sep, '%', 'M', time_sep, '%', 'S'};
  out += encoding::FormatCivil(c, std::string_view(layout, sizeof layout));
  if (use_utc) {
    out.push_back('Z');
    return;
  }
  // The offset as +hhmm, without a colon.
  out.push_back(c.offset < 0 ? '-' : '+');
  // The sign is already written, so the digits come from the absolute value. An offset of -12600
  // seconds gives 3 hours and 210 % 60 = 30 minutes, hence "-0330".
  const unsigned abs_off = static_cast<unsigned>(c.offset < 0 ? -c.offset : c.offset);
  Append2(out, abs_off / 3600);
  Append2(out, abs_off / 60 % 60);
}

namespace {

void AppendTimestamp(std::string& out, std::string_view text, bool use_utc) {
  Seconds t;
  if (!ParseTimeSeconds(text, t)) {
    out += text;
    return;
  }
  AppendInstant(out, t, use_utc, ' ', ':');
}

}  // namespace

std::string FormatTimestamp(std::string_view text, bool use_utc) {
  std::string out;
  AppendTimestamp(out, text, use_utc);
  return out;
}

namespace {

// The session time shown in the title and the provider comment.
std::string GenerateTitle(const SessionData& data, bool use_utc) {
  // Only the first exchange is consulted: if its start time is empty, CreatedAt is used even when
  // later exchanges have one.
  if (data.Exchanges && !data.Exchanges->empty() && !data.Exchanges->front().StartTime.empty()) {
    return FormatTimestamp(data.Exchanges->front().StartTime, use_utc);
  }
  return FormatTimestamp(data.CreatedAt, use_utc);
}

// Not blank after trimming Unicode white space; stops at the first
// non-blank character so long texts are not scanned.
bool HasNonSpace(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  for (size_t i = 0; i < n;) {
    unsigned char c = p[i];
    if (c < 0x80) {
      // The range from tab to carriage return also covers line feed, vertical tab and form feed.
      if (c != ' ' && (c < '\t' || c > '\r')) return true;
      ++i;
      continue;
    }
    // Decode one multi-byte rune; anything malformed is not white space.
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    // Length 0 means a stray continuation byte or a lead byte below 0xC2, which valid UTF-8 never
    // has. The bounds test stops a sequence cut off at the end from being read past the text.
    if (len == 0 || c > 0xF4 || i + len > n) return true;
    // The shift leaves just the payload bits of the lead byte: for E3 80 80 the mask is 0x0F,
    // giving 3, and two steps of six bits make U+3000, the ideographic space.
    char32_t r = c & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return true;
      r = (r << 6) | (p[i + k] & 0x3F);
    }
    if (!kit::IsUnicodeSpace(r)) return true;
    i += len;
  }
  return false;
}

// A tool alone is enough to show a message. Parts of other types do not count, matching
// RenderContentParts, which writes nothing for them.
bool HasRenderableContent(const Message& m) {
  if (m.Tool) return true;
  for (const ContentPart& p : m.Content) {
    if ((p.Type == "text" || p.Type == "thinking") && HasNonSpace(p.Text)) return true;
  }
  return false;
}

// Any role other than "user" is labelled Agent. Only agent lines show the model, and the
// parentheses disappear when there is nothing to put in them.
void RenderRoleHeader(std::string& out, const Message& m, bool use_utc) {
  const char* suffix = m.IsSidechain() ? " - sidechain" : "";
  if (m.Role == "user") {
    out += "_**User"sv;
    out += suffix;
    if (!m.Timestamp.empty()) {
      out += " ("sv;
      AppendTimestamp(out, m.Timestamp, use_utc);
      out += ')';
    }
    out += "**_\n\n"sv;
    return;
  }
  out += "_**Agent"sv;
  out += suffix;
  if (!m.Model.empty() || !m.Timestamp.empty()) {
    out += " ("sv;
    out += m.Model;
    if (!m.Model.empty() && !m.Timestamp.empty()) out += ' ';
    if (!m.Timestamp.empty()) AppendTimestamp(out, m.Timestamp, use_utc);
    out += ')';
  }
  out += "**_\n\n"sv;
}

void RenderContentParts(std::string& out, const std::vector<ContentPart>& parts) {
  for (const ContentPart& p : parts) {
    if (p.Type == "text") {
      out += p.Text;
      out += "\n\n"sv;
    } else if (p.Type == "thinking") {
      out += "<think><details><summary>Thought Process</summary>\n"sv;
      out += p.Text;
      // Keeps the closing tags on a line of their own, without doubling a newline the text already
      // ends with.
      if (p.Text.empty() || p.Text.back() != '\n') out += '\n';
      out += "</details></think>\n\n"sv;
    }
  }
}

void RenderGenericTool(std::string& out, const ToolInfo& tool) {
  out += '\n';
  if (tool.Input.IsObject() && tool.Input.Size() > 0) {
    out += "**Input:**\n\n"sv;
    for (const auto& [key, value] : kit::SortedMembers(tool.Input)) {
      // Members whose key starts with an underscore are left out of the listing.
      if (!key.empty() && key.front() == '_') continue;
      out += "- "sv;
      out += key;
      out += ": `"sv;
      out += encoding::FormatV(*value);
      out += "`\n"sv;
    }
    out += '\n';
  }
  if (!tool.Output.IsNull()) {
    const encoding::Value* is_error = tool.Output.Find("is_error");
    // Only a boolean true counts as an error; a missing flag or one of another type is labelled as
    // a result.
    out += (is_error && is_error->IsBool() && is_error->AsBool()) ? "**Error:**\n\n" : "**Result:**\n\n";
    const encoding::Value* content = tool.Output.Find("content");
    if (content && content->IsString()) {
      out += kit::CodeFence("", content->AsString());
      out += '\n';
    }
  }
}

void RenderToolInfo(std::string& out, const ToolInfo& tool) {
  out += "<tool-use data-tool-type=\""sv;
  out += tool.Type.empty() ? std::string_view("generic") : std::string_view(tool.Type);
  out += "\" data-tool-name=\""sv;
  out += tool.Name;
  out += "\"><details>\n"sv;
  if (tool.Summary && !tool.Summary->empty()) {
    out += "<summary>"sv;
    out += *tool.Summary;
    out += "</summary>\n"sv;
  } else {
    out += "<summary>Tool use: **"sv;
    out += tool.Name;
    out += "**</summary>\n"sv;
  }
  // Markdown already prepared for the tool replaces the generic input and output listing entirely.
  if (tool.FormattedMarkdown && !tool.FormattedMarkdown->empty()) {
    out += *tool.FormattedMarkdown;
    if (tool.FormattedMarkdown->back() != '\n') out += '\n';
  } else {
    RenderGenericTool(out, tool);
  }
  out += "</details></tool-use>\n"sv;
}

void RenderMessage(std::string& out, const Message& m, bool use_utc) {
  RenderRoleHeader(out, m, use_utc);
  if (!m.Content.empty()) RenderContentParts(out, m.Content);
  if (m.Tool) {
    RenderToolInfo(out, *m.Tool);
    // The tool block ends in a single newline; this one adds the blank line that ends the HTML
    // block, so Markdown after it is parsed again.
    out += '\n';
  }
}

// The note with each non-overlapping "--" made "-", left to right, so that
// no note can close the comment it is written in.
void AppendNote(std::string& out, std::string_view note) {
  for (size_t i = 0; i < note.size(); ++i) {
    out.push_back(note[i]);
    if (note[i] == '-' && i + 1 < note.size() && note[i + 1] == '-') ++i;
  }
}

// A first guess of the output size, so the text grows without repeated copies.
size_t EstimateSize(const SessionData& data) {
  // The constants allow for the fixed markup around each message, part and tool. Generic tool
  // input and output are not counted, so the guess can fall short and the string then simply
  // grows.
  size_t n = 512;
  if (!data.Exchanges) return n;
  for (const Exchange& e : *data.Exchanges) {
    if (!e.Messages) continue;
    for (const Message& m : *e.Messages) {
      n += 128 + m.Model.size();
      for (const ContentPart& p : m.Content) n += p.Text.size() + 64;
      if (m.Tool) {
        n += 256 + m.Tool->Name.size();
        if (m.Tool->FormattedMarkdown) n += m.Tool->FormattedMarkdown->size();
        if (m.Tool->Summary) n += m.Tool->Summary->size();
      }
    }
  }
  return n;
}

}  // namespace
}  // namespace internal

core::Result<std::string> GenerateMarkdownFromAgentSession(const SessionData* data, bool use_utc) {
  using namespace internal;
  if (!data) return core::Error::New("sessionData is nil");
  std::string out;
  out.reserve(EstimateSize(*data));
  // A large session's text maps its pages in one call instead of faulting
  // them in as it grows (the estimate is near the text's size).
  if (out.capacity() >= core::kMapAtOnceBytes) core::MapPagesNow(out.data(), out.capacity());
  const std::string title = GenerateTitle(*data, use_utc);
  // The pipeline's OwnerOfHead matches the start of this line, up to the "v" of the version, to
  // recognise history files written here. Changing that wording would stop it finding a session's
  // earlier files.
  out += "<!-- Generated by Vellumark, Markdown v2.1.0 -->\n\n"sv;
  out += "# "sv;
  out += title;
  // ParseHeader in the pipeline reads the agent and session ID back from this comment, relying on
  // " Session " and on " (" right after the ID. It takes the first comment following the title
  // line, so the notes must come later.
  out += "\n\n<!-- "sv;
  out += data->Provider.Name;
  out += " Session "sv;
  out += data->SessionID;
  out += " ("sv;
  out += title;
  out += ") -->\n\n"sv;
  for (const std::string& note : data->Notes) {
    out += "<!-- "sv;
    AppendNote(out, note);
    out += " -->\n\n"sv;
  }

  // A view into the message's own Role, valid because the session data outlives the loop. It is
  // empty until a message has been rendered.
  std::string_view last_role;
  if (data->Exchanges) {
    for (const Exchange& e : *data->Exchanges) {
      if (!e.Messages) continue;
      bool first_in_exchange = true;
      for (const Message& m : *e.Messages) {
        // Skipped before any state changes, so an empty message neither causes a rule nor uses up
        // the start of its exchange.
        if (!HasRenderableContent(m)) continue;
        // For user, agent, agent and then a new exchange opening with agent, rules go before the
        // second and fourth messages: at a role change and at an exchange boundary, never before
        // the first.
        if (!last_role.empty() && (first_in_exchange || m.Role != last_role)) out += "---\n\n"sv;
        RenderMessage(out, m, use_utc);
        last_role = m.Role;
        first_in_exchange = false;
      }
    }
  }

  // Blocks end in blank lines, so the tail is cut back to exactly one newline.
  out = core::TrimRightBytes(std::move(out), "\n");
  out += '\n';
  return out;
}

}  // namespace vellumark::session
