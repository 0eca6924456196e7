/*
 * Renders a tool call from a conversation as Markdown inside a small HTML wrapper.
 * FormatToolInvocation first deals with failed and cancelled calls, then FormatToolContent looks
 * up a handler by tool name in the registry. The handler decodes the JSON held in the call's text
 * fields through WithDoc and Doc, and returns a summary and a body. If there is no handler, or the
 * handler returns an error, FormatCatchAll prints the call's parts in a general form instead. The
 * handlers keep no state, which lets one object serve several tool names.
 */
#include "pkg/providers/cursoride/renderers.h"

#include <fmt/core.h>

#include "pkg/core/strings.h"
#include "pkg/encoding/text.h"
#include "pkg/log/log.h"
#include "pkg/kit/toolmd.h"

namespace vellumark::providers::cursoride {

using encoding::Type;
using encoding::Value;

namespace {

// Moves past each replacement before searching again, so a new text that contains the old one,
// such as a pipe turned into backslash and pipe, is not replaced twice. `from` must not be empty,
// as an empty string is found at each position and the loop would not end.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// Counts runes, not bytes, and a limit of 0 means no limit. The note comes on top of the limit:
// 2500 runes with a limit of 2000 are cut to 2000 and then followed by the note on its own line.
std::string TruncateWithNote(std::string_view s, size_t limit) {
  if (limit == 0 || encoding::RuneCount(s) <= limit) return std::string(s);
  return encoding::TruncateRunes(s, limit) + "\n… (output truncated)";
}

// A JSON document held in a text field: an object, or an error. Empty text
// decodes to an empty object.
core::Result<Value> DecodeDoc(const std::string& text) {
  if (text.empty()) return Value::NewObject();
  auto v = encoding::Parse(text);
  if (!v) return v.error();
  if (!v->IsObject()) {
    return core::Error::New(fmt::format("json: cannot unmarshal {} into Go value of type map", encoding::TypeName(v->type())));
  }
  return v;
}

// Typed access to a decoded document: a member of the wrong type fails.
struct Doc {
  // Held by reference, so a Doc must not outlive the Value it reads. Pointers returned by Obj and
  // Arr point into that same Value and have the same limit.
  const Value& v;
  std::string err = {};
  // A missing or null member gives an empty string and no error; the other readers treat those two
  // cases alike with 0, false or a null pointer. A wrong type gives the same empty answer but also
  // records an error, so ok() is what tells them apart.
  std::string Str(std::string_view k) {
    const Value* m = v.Find(k);
    if (!m || m->IsNull()) return {};
    if (!m->IsString()) {
      Fail(k, *m, "string");
      return {};
    }
    return m->AsString();
  }
  int64_t Int(std::string_view k) {
    const Value* m = v.Find(k);
    if (!m || m->IsNull()) return 0;
    if (!m->IsNumber()) {
      Fail(k, *m, "int");
      return 0;
    }
    return m->AsInt();
  }
  bool Bool(std::string_view k) {
    const Value* m = v.Find(k);
    if (!m || m->IsNull()) return false;
    if (!m->IsBool()) {
      Fail(k, *m, "bool");
      return false;
    }
    return m->AsBool();
  }
  const Value* Obj(std::string_view k) { return Typed(k, Type::Object, "object"); }
  const Value* Arr(std::string_view k) { return Typed(k, Type::Array, "slice"); }
  // Shared by Obj and Arr. `name` is only the type word for the error message and plays no part in
  // the check.
  const Value* Typed(std::string_view k, Type t, const char* name) {
    const Value* m = v.Find(k);
    if (!m || m->IsNull()) return nullptr;
    if (m->type() != t) {
      Fail(k, *m, name);
      return nullptr;
    }
    return m;
  }
  void Fail(std::string_view k, const Value& m, const char* want) {
    // Only the first error is kept, so the message names the member that was read first, not the
    // last one that failed. For a text member called path it ends in "Go struct field .path of
    // type string".
    if (err.empty()) {
      err = fmt::format("json: cannot unmarshal {} into Go struct field .{} of type {}", encoding::TypeName(m.type()), k, want);
    }
  }
  bool ok() const { return err.empty(); }
};

using Adapted = core::Result<std::pair<std::string, std::string>>;

core::Error DocError(std::string_view what, const std::string& msg) {
  return core::Error::New(fmt::format("failed to parse {}: {}", what, msg));
}

// Decodes `text` and runs `fn` on it; a decoding failure gives the error.
template <typename F>
core::Error WithDoc(const std::string& text, std::string_view what, F&& fn) {
  auto v = DecodeDoc(text);
  if (!v) return DocError(what, v.error().Text());
  Doc d{*v};
  // The callback reports problems only through `d`, which is checked after it has run. Variables
  // it captured may therefore be set even when an error comes back, and handlers that ignore the
  // error use whatever was set.
  fn(d);
  if (!d.ok()) return DocError(what, d.err);
  return {};
}

// The name is escaped because the summary is later placed inside an HTML element as it stands.
// Handlers escape the values they add to a summary for the same reason.
std::string ToolHead(const BubbleConversation& t) { return fmt::format("Tool use: **{}**", kit::HTMLEscape(t.Name)); }

class ReadFileHandler : public ToolHandler {
 public:
  // relativeWorkspacePath wins, and targetFile is read only when the first is empty, so a
  // targetFile of the wrong type matters only then. With neither present the call still renders,
  // with nothing after "Read file:".
  Adapted AdaptMessage(const BubbleConversation& t) const override {
    std::string path;
    if (auto e = WithDoc(t.Params, "read_file params", [&](Doc& d) {
          path = d.Str("relativeWorkspacePath");
          if (path.empty()) path = d.Str("targetFile");
        }))
      return e;
    return std::pair{fmt::format("{} • Read file: {}", ToolHead(t), kit::HTMLEscape(path)), std::string()};
  }
  std::string GetToolType() const override { return "read"; }
};

class CodeEditHandler : public ToolHandler {
 public:
  // Bad params return an error and so lead to the catch-all view, while a bad result does not. The
  // body has a fixed order: instructions, status, apply failure, then either the diff chunks or a
  // single code block.
  Adapted AdaptMessage(const BubbleConversation& t) const override {
    std::string path, instructions;
    if (auto e = WithDoc(t.Params, "code edit params", [&](Doc& d) {
          path = d.Str("relativeWorkspacePath");
          instructions = d.Str("instructions");
        }))
      return e;
    bool apply_failed = false;
    std::string chunks_md;
    bool has_chunks = false;
    // A result that cannot be read only drops its sections.
    WithDoc(t.Result, "code edit result", [&](Doc& d) {
      apply_failed = d.Bool("applyFailed");
      const Value* diff = d.Obj("diff");
      if (!diff) return;
      Doc dd{*diff};
      const Value* chunks = dd.Arr("chunks");
      if (!chunks) return;
      int i = 0;
      for (const Value& c : chunks->AsArray()) {
        if (!c.IsObject()) continue;
        Doc cd{c};
        // Counts only the entries that are objects, so the chunk numbers have no gaps: an object,
        // a null and another object give Chunk 1 and Chunk 2.
        ++i;
        has_chunks = true;
        chunks_md += fmt::format("**Chunk {}**\n", i);
        chunks_md += fmt::format("Lines added: {}, lines removed: {}\n\n", cd.Int("linesAdded"), cd.Int("linesRemoved"));
        // Rebuilds the hunk header in front of the stored diff text. With oldStart 10, oldLines 2,
        // newStart 10 and newLines 3 it reads "@@ -10,2 +10,3 @@".
        chunks_md += kit::CodeFence("diff", fmt::format("@@ -{},{} +{},{} @@\n{}", cd.Int("oldStart"), cd.Int("oldLines"),
                                                        cd.Int("newStart"), cd.Int("newLines"), cd.Str("diffString")));
        chunks_md += "\n\n";
      }
    });
    std::string summary = path.empty() ? ToolHead(t) : fmt::format("{} • Edit file: {}", ToolHead(t), kit::HTMLEscape(path));
    std::string body;
    if (!instructions.empty()) body += instructions + "\n\n";
    // The normal outcome is not worth a line, so a status is shown only when it is something other
    // than "completed".
    if (!t.Status.empty() && t.Status != "completed") body += fmt::format("Status: **{}**\n\n", t.Status);
    if (apply_failed) body += "**Apply failed**\n\n";
    if (has_chunks) {
      body += chunks_md;
    } else if (const Value* cb = t.AdditionalData.Find("codeblock"); cb && cb->IsObject()) {
      // Reached only when the result gave no chunks: the code block from AdditionalData is shown
      // instead. A languageId that is missing or not a string gives a fence without a language.
      const Value* content = cb->Find("content");
      if (content && content->IsString() && !content->AsString().empty()) {
        const Value* lang = cb->Find("languageId");
        body += kit::CodeFence(lang && lang->IsString() ? lang->AsString() : "", content->AsString());
        body += "\n\n";
      }
    }
    return std::pair{summary, body};
  }
  std::string GetToolType() const override { return "write"; }
};

class DeleteFileHandler : public ToolHandler {
 public:
  // The explanation is read from RawArgs, and text there that does not decode makes the whole call
  // fall back to the catch-all view. Without an explanation the body is empty.
  Adapted AdaptMessage(const BubbleConversation& t) const override {
    std::string expl;
    if (auto e = WithDoc(t.RawArgs, "delete_file rawArgs", [&](Doc& d) { expl = d.Str("explanation"); })) return e;
    return std::pair{ToolHead(t), expl.empty() ? std::string() : fmt::format("Explanation: {}\n\n", expl)};
  }
  std::string GetToolType() const override { return "write"; }
};

class ApplyPatchHandler : public ToolHandler {
 public:
  Adapted AdaptMessage(const BubbleConversation& t) const override {
    std::string file, patch;
    if (auto e = WithDoc(t.RawArgs, "apply_patch rawArgs", [&](Doc& d) {
          file = d.Str("file_path");
          patch = d.Str("patch");
        }))
      return e;
    // With no patch the body stays empty instead of showing an empty fence.
    return std::pair{fmt::format("{} • Apply patch for {}", ToolHead(t), kit::HTMLEscape(file)),
                     patch.empty() ? std::string() : kit::CodeFence("diff", patch) + "\n"};
  }
  std::string GetToolType() const override { return "write"; }
};

class ShellCommandHandler : public ToolHandler {
 public:
  Adapted AdaptMessage(const BubbleConversation& t) const override {
    std::string raw_cmd, cmd, output;
    // The errors of these three reads are dropped on purpose of the fallback below: a field that
    // is not valid JSON just leaves its variable empty. This handler therefore never returns an
    // error.
    WithDoc(t.RawArgs, "", [&](Doc& d) { raw_cmd = d.Str("command"); });
    WithDoc(t.Params, "", [&](Doc& d) { cmd = d.Str("command"); });
    WithDoc(t.Result, "", [&](Doc& d) { output = d.Str("output"); });
    // The command in Params is preferred; the one in RawArgs is used only if that is missing,
    // empty or unreadable.
    if (cmd.empty()) cmd = raw_cmd;
    std::string summary = ToolHead(t), body;
    if (!cmd.empty()) {
      summary = fmt::format("{} • Run command: {}", ToolHead(t), kit::HTMLEscape(cmd));
      body = kit::CodeFence("bash", cmd);
    }
    // The output is cut before it is fenced, so the closing fence is still there after a cut at
    // 2000 runes.
    if (!output.empty()) body += "\n\n" + kit::CodeFence("", TruncateWithNote(output, 2000));
    return std::pair{summary, body};
  }
  std::string GetToolType() const override { return "shell"; }
};

const char* MatchWord(int64_t n) { return n == 1 ? "match" : "matches"; }

class GrepHandler : public ToolHandler {
 public:
  Adapted AdaptMessage(const BubbleConversation& t) const override {
    std::string pattern, path, mode;
    if (auto e = WithDoc(t.Params, "grep params", [&](Doc& d) {
          pattern = d.Str("pattern");
          path = d.Str("path");
          mode = d.Str("outputMode");
          // The value is not used. Reading it makes a caseInsensitive of the wrong type fail the
          // params like the other members do.
          d.Bool("caseInsensitive");
        }))
      return e;
    std::string text;
    int64_t count = 0;
    if (auto e = WithDoc(t.Result, "grep result", [&](Doc& d) {
          const Value* success = d.Obj("success");
          const Value* wr = nullptr;
          if (success) {
            Doc sd{*success};
            const Value* results = sd.Obj("workspaceResults");
            if (results && !results->AsObject().empty()) {
              const encoding::Member* first = nullptr;
              // Takes the workspace whose key sorts first, whatever the order in the document:
              // with keys /b and /a the results of /a are shown. Only that one workspace is
              // rendered.
              for (const auto& m : results->AsObject()) {
                if (!first || m.first < first->first) first = &m;
              }
              wr = &first->second;
            }
            // An error in a nested Doc does not reach `d` by itself, and WithDoc looks only at
            // `d`, so it has to be copied.
            if (!sd.ok()) d.err = sd.err;
          }
          if (!wr) {
            // Also the outcome for a call with no result text, since empty text decodes to an
            // empty object that has no success member.
            text = "\n_No matches found_";
            return;
          }
          if (!wr->IsObject()) return;
          Doc wd{*wr};
          if (const Value* content = wd.Obj("content")) {
            Doc cd{*content};
            count = cd.Int("totalMatchedLines");
            // The total decides first: when totalMatchedLines is 0 or missing, the match list is
            // not looked at.
            text = count == 0 ? "\n_No matches found_" : FormatContent(*content);
          } else if (const Value* files = wd.Obj("files")) {
            Doc fd{*files};
            count = fd.Int("totalFiles");
            text = count == 0 ? "\n_No matches found_" : FormatFiles(*files);
          }
          if (!wd.ok()) d.err = wd.err;
        }))
      return e;
    std::string path_part = path.empty() ? "" : fmt::format(" in \"{}\"", kit::HTMLEscape(path));
    std::string summary = fmt::format("{} • Grep for \"{}\"{} • {} {}", ToolHead(t), kit::HTMLEscape(pattern), path_part,
                                      count, MatchWord(count));
    // A call that gave no outputMode is labelled "content".
    std::string body = fmt::format("Output mode: {}\n\n{}\n", mode.empty() ? "content" : mode, text);
    return std::pair{summary, body};
  }
  std::string GetToolType() const override { return "search"; }

 private:
  static std::string FormatContent(const Value& content) {
    const Value* matches = content.Find("matches");
    if (!matches || !matches->IsArray() || matches->AsArray().empty()) return "\n_No matches found_";
    bool three = false;
    // One match with a file name is enough to give the table a File column. Rows without a name
    // then get an empty file cell, so header and rows keep the same number of columns.
    for (const Value& m : matches->AsArray()) three |= !m.GetString("file").empty();
    std::string out = three ? "\n| File | Content | Line |\n|------|------|------|\n" : "\n| Content | Line |\n|------|------|\n";
    for (const Value& m : matches->AsArray()) {
      const Value* lines = m.Find("matches");
      if (!lines || !lines->IsArray()) continue;
      for (const Value& l : lines->AsArray()) {
        const Value* ctx = l.Find("isContextLine");
        // Context lines only surround a match, so they get no row; lines with empty content are
        // skipped just below as well.
        if (ctx && ctx->IsBool() && ctx->AsBool()) continue;
        std::string c = l.GetString("content");
        if (c.empty()) continue;
        if (three) out += fmt::format("| `{}` ", EscapeTableCellValue(m.GetString("file")));
        const Value* ln = l.Find("lineNumber");
        // A missing line number, or one that is not a number, shows as L0.
        out += fmt::format("| `{}` | L{} |\n", EscapeTableCellValue(c), ln && ln->IsNumber() ? ln->AsInt() : 0);
      }
    }
    return out;
  }
  static std::string FormatFiles(const Value& files) {
    const Value* list = files.Find("files");
    if (!list || !list->IsArray() || list->AsArray().empty()) return "\n_No matches found_";
    std::string out = "\n| File |\n|------|\n";
    for (const Value& f : list->AsArray()) {
      out += fmt::format("| `{}` |\n", EscapeTableCellValue(f.IsString() ? f.AsString() : ""));
    }
    return out;
  }
};

class GrepSearchHandler : public ToolHandler {
 public:
  Adapted AdaptMessage(const BubbleConversation& t) const override {
    std::string query;
    if (auto e = WithDoc(t.RawArgs, "grep_search rawArgs", [&](Doc& d) { query = d.Str("query"); })) return e;
    const Value* results = nullptr;
    Value holder;
    if (auto e = WithDoc(t.Result, "grep_search result", [&](Doc& d) {
          if (const Value* internal = d.Obj("internal")) {
            Doc id{*internal};
            // The pointer `r` leads into the document that WithDoc holds and drops on return, so
            // the list is assigned to `holder`, which lives as long as this function.
            if (const Value* r = id.Arr("results")) holder = *r;
            if (!id.ok()) d.err = id.err;
          }
        }))
      return e;
    if (holder.IsArray()) results = &holder;
    // Counts the entries of the outer list, not the matches inside them: two entries with five
    // matches each give 2 in the summary.
    size_t count = results ? results->AsArray().size() : 0;
    std::string summary = fmt::format("{} • Grep search for \"{}\" • **{}** files", ToolHead(t), kit::HTMLEscape(query), count);
    if (count == 0) return std::pair{summary, std::string("No results found")};
    std::string body = "| File | Line | Match |\n|------|------|-------|\n";
    for (const Value& fr : results->AsArray()) {
      const Value* entries = fr.Find("results");
      if (!entries || !entries->IsArray()) continue;
      for (const Value& en : entries->AsArray()) {
        const Value* match = en.Find("match");
        int64_t line = 0;
        std::string preview;
        if (match && match->IsObject()) {
          preview = match->GetString("previewText");
          const Value* ranges = match->Find("rangeLocations");
          if (ranges && ranges->IsArray() && !ranges->AsArray().empty()) {
            const Value* src = ranges->AsArray()[0].Find("source");
            const Value* sl = src ? src->Find("startLineNumber") : nullptr;
            // The stored line number is raised by one for display, so 41 is shown as L42. A match
            // with no range locations keeps the starting value and shows L0.
            line = (sl && sl->IsNumber() ? sl->AsInt() : 0) + 1;
          }
        }
        body += fmt::format("| `{}` | L{} | `{}` |\n", EscapeTableCellValue(fr.GetString("resource")), line,
                            EscapeTableCellValue(preview));
      }
    }
    return std::pair{summary, body};
  }
  std::string GetToolType() const override { return "search"; }
};

class ListDirectoryHandler : public ToolHandler {
 public:
  Adapted AdaptMessage(const BubbleConversation& t) const override {
    std::string path;
    if (auto e = WithDoc(t.RawArgs, "list_directory rawArgs", [&](Doc& d) { path = d.Str("relative_workspace_path"); }))
      return e;
    Value files;
    if (auto e = WithDoc(t.Result, "list_directory result", [&](Doc& d) {
          if (const Value* f = d.Arr("files")) files = *f;
        }))
      return e;
    size_t count = files.IsArray() ? files.AsArray().size() : 0;
    // Both an empty path and "." name the current directory. With path src and one entry the
    // summary ends in "Listed directory src, 1 result".
    std::string label = path.empty() || path == "." ? "current directory" : "directory " + path;
    std::string summary =
        fmt::format("{} • Listed {}, {} result{}", ToolHead(t), kit::HTMLEscape(label), count, count == 1 ? "" : "s");
    if (count == 0) return std::pair{summary, std::string("No results found")};
    std::string body = "| Name |\n|-------|\n";
    for (const Value& f : files.AsArray()) {
      const Value* dir = f.Find("isDirectory");
      // Only a boolean true marks a directory; an entry without the flag gets the file icon.
      bool is_dir = dir && dir->IsBool() && dir->AsBool();
      body += fmt::format("| {} `{}` |\n", is_dir ? "📁" : "📄", EscapeTableCellValue(f.GetString("name")));
    }
    return std::pair{summary, body};
  }
  std::string GetToolType() const override { return "search"; }
};

class FileSearchHandler : public ToolHandler {
 public:
  Adapted AdaptMessage(const BubbleConversation& t) const override {
    std::string query;
    if (auto e = WithDoc(t.RawArgs, "file_search rawArgs", [&](Doc& d) {
          query = d.Str("query");
          // Read only for its type check, as are limitHit and numResults below. The count in the
          // summary comes from the files list, not from numResults.
          d.Str("explanation");
        }))
      return e;
    Value files;
    if (auto e = WithDoc(t.Result, "file_search result", [&](Doc& d) {
          if (const Value* f = d.Arr("files")) files = *f;
          d.Bool("limitHit");
          d.Int("numResults");
        }))
      return e;
    size_t count = files.IsArray() ? files.AsArray().size() : 0;
    std::string summary = fmt::format("{} • Searched codebase \"{}\" • **{}** results", ToolHead(t), kit::HTMLEscape(query), count);
    if (count == 0) return std::pair{summary, std::string("No results found")};
    std::string body = "| File |\n|------|\n";
    for (const Value& f : files.AsArray()) {
      std::string name = f.GetString("name");
      // The uri stands in for an entry that has no name.
      body += fmt::format("| `{}` |\n", EscapeTableCellValue(name.empty() ? f.GetString("uri") : name));
    }
    return std::pair{summary, body};
  }
  std::string GetToolType() const override { return "search"; }
};

class GlobFileSearchHandler : public ToolHandler {
 public:
  Adapted AdaptMessage(const BubbleConversation& t) const override {
    std::string pattern;
    if (auto e = WithDoc(t.RawArgs, "glob_file_search rawArgs", [&](Doc& d) { pattern = d.Str("glob_pattern"); }))
      return e;
    Value dirs;
    if (auto e = WithDoc(t.Result, "glob_file_search result", [&](Doc& d) {
          if (const Value* f = d.Arr("directories")) dirs = *f;
        }))
      return e;
    int64_t total = 0;
    size_t ndirs = dirs.IsArray() ? dirs.AsArray().size() : 0;
    auto totalOf = [](const Value& d) {
      const Value* n = d.Find("totalFiles");
      return n && n->IsNumber() ? n->AsInt() : int64_t{0};
    };
    // Adds up the totalFiles that each directory reports, not the files listed under it.
    // Directories reporting 3 and 1 give "4 results in 2 directories", even if fewer files are
    // listed.
    for (size_t i = 0; i < ndirs; ++i) total += totalOf(dirs.AsArray()[i]);
    std::string summary = fmt::format("{} • Searched codebase \"{}\" • **{}** result{} in **{}** {}", ToolHead(t),
                                      kit::HTMLEscape(pattern), total, total == 1 ? "" : "s", ndirs,
                                      ndirs == 1 ? "directory" : "directories");
    if (ndirs == 0) return std::pair{summary, std::string("\nNo results found")};
    std::string body;
    for (const Value& d : dirs.AsArray()) {
      int64_t n = totalOf(d);
      body += fmt::format("\nDirectory: **`{}`** ({} file{})\n", EscapeTableCellValue(d.GetString("absPath")), n,
                          n == 1 ? "" : "s");
      const Value* files = d.Find("files");
      if (files && files->IsArray() && !files->AsArray().empty()) {
        body += "\n| File |\n|------|\n";
        for (const Value& f : files->AsArray()) {
          std::string name = f.GetString("relPath");
          // Falls from relPath to name to uri and at last to a fixed text, so that each listed
          // file has a row with something in it.
          if (name.empty()) name = f.GetString("name");
          if (name.empty()) name = f.GetString("uri");
          if (name.empty()) name = "Unknown file";
          body += fmt::format("| `{}` |\n", EscapeTableCellValue(name));
        }
      }
    }
    return std::pair{summary, body};
  }
  std::string GetToolType() const override { return "search"; }
};

}  // namespace

// Puts a backslash before a brace unless it already has one that escapes it. An even number of
// backslashes in front, zero included, means the brace is still bare: { becomes \{, and \{ stays
// as it is, but \\{ becomes \\\{ because its two backslashes only escape each other.
std::string EscapeBraces(std::string_view s) {
  std::string in = encoding::ToValidUTF8(s), out;
  out.reserve(in.size());
  int backslashes = 0;
  for (char c : in) {
    if ((c == '{' || c == '}') && backslashes % 2 == 0) out += '\\';
    out += c;
    backslashes = c == '\\' ? backslashes + 1 : 0;
  }
  return out;
}

// Makes text fit for one cell of a Markdown table. A bare pipe would end the cell, a line break
// would end the row, and a backtick would close the code span that callers put around the value.
// Tabs become four spaces.
std::string EscapeTableCellValue(std::string_view s) {
  std::string out(s);
  ReplaceAll(out, "|", "\\|");
  ReplaceAll(out, "`", "&#96;");
  ReplaceAll(out, "\n", "<br/>");
  out = EscapeBraces(out);
  ReplaceAll(out, "\t", "    ");
  // Runs after the line feeds have been replaced, so a CR LF pair ends up as a single <br/>.
  ReplaceAll(out, "\r", "");
  return core::TrimSpace(out);
}

// Shows a value as indented JSON in a fence, with sorted keys so that the layout does not depend
// on the order in the source. A limit of 0 shows it whole; a cut text may no longer be valid JSON.
std::string FormatJSONBlock(const Value& m, size_t limit) {
  encoding::EncodeOptions o;
  o.indent = 2;
  o.sort_keys = true;
  std::string text = encoding::Encode(m, o);
  return kit::CodeFence("json", TruncateWithNote(text, limit)) + "\n";
}

// Gives null for an unknown name. The pointer does not own the handler, so it must not be used
// after the registry has let go of it.
const ToolHandler* ToolRegistry::Lookup(const std::string& name) const {
  auto it = handlers.find(name);
  return it == handlers.end() ? nullptr : it->second.get();
}

// Tool names that carry the same kind of arguments share one handler object. A new tool name needs
// an entry here, otherwise its calls go to the catch-all view with type "unknown".
ToolRegistry NewToolRegistry() {
  ToolRegistry r;
  auto read = std::make_shared<ReadFileHandler>();
  auto edit = std::make_shared<CodeEditHandler>();
  auto shell = std::make_shared<ShellCommandHandler>();
  auto grep = std::make_shared<GrepHandler>();
  for (const char* n : {"read_file", "read_file_v2"}) r.handlers[n] = read;
  for (const char* n : {"edit_file", "MultiEdit", "edit_notebook", "reapply", "search_replace", "write", "edit_file_v2"})
    r.handlers[n] = edit;
  r.handlers["delete_file"] = std::make_shared<DeleteFileHandler>();
  r.handlers["apply_patch"] = std::make_shared<ApplyPatchHandler>();
  for (const char* n : {"run_terminal_cmd", "run_terminal_command", "run_terminal_command_v2"}) r.handlers[n] = shell;
  for (const char* n : {"grep", "ripgrep"}) r.handlers[n] = grep;
  r.handlers["grep_search"] = std::make_shared<GrepSearchHandler>();
  r.handlers["list_directory"] = std::make_shared<ListDirectoryHandler>();
  r.handlers["file_search"] = std::make_shared<FileSearchHandler>();
  r.handlers["glob_file_search"] = std::make_shared<GlobFileSearchHandler>();
  return r;
}

// Builds a body from whichever fields have content, and has no failure outcome of its own. Params
// or a result that cannot be decoded are logged and left out, while the remaining parts are still
// shown.
std::pair<std::string, std::string> FormatCatchAll(const BubbleConversation& t) {
  std::string body;
  if (!t.Params.empty()) {
    auto v = DecodeDoc(t.Params);
    if (!v) log::Warn("Failed to parse tool params", {{"toolName", t.Name}, {"error", v.error()}});
    if (v && !v->Empty()) body += "\nParameters:\n\n" + FormatJSONBlock(*v, 0);
  }
  if (t.AdditionalData.IsObject() && !t.AdditionalData.Empty()) {
    body += "Additional data:\n\n" + FormatJSONBlock(t.AdditionalData, 0);
  }
  if (!t.Result.empty()) {
    auto v = DecodeDoc(t.Result);
    if (!v) log::Warn("Failed to parse tool result", {{"toolName", t.Name}, {"error", v.error()}});
    // Of the blocks here only the result is limited, to 2000 runes; the others are passed 0 and
    // shown whole.
    if (v && !v->Empty()) body += "Result:\n\n" + FormatJSONBlock(*v, 2000);
  }
  if (!t.UserDecision.empty()) body += fmt::format("User decision: **{}**\n\n", t.UserDecision);
  if (!t.Status.empty()) body += fmt::format("Status: **{}**\n\n", t.Status);
  if (!t.Error.empty()) {
    // Wraps the plain error text in an object, so "no such file" is shown as a JSON block with one
    // error member, like the blocks above.
    Value e = Value::NewObject();
    e.Set("error", Value(t.Error));
    body += "Error:\n\n" + FormatJSONBlock(e, 0);
  }
  return {ToolHead(t), body};
}

// Tries the handler for the tool name and falls back to the catch-all view in two cases: no
// handler, or a handler that returned an error.
ToolRendering FormatToolContent(const BubbleConversation& t, const ToolRegistry& r) {
  if (const ToolHandler* h = r.Lookup(t.Name)) {
    std::string type = h->GetToolType();
    auto adapted = h->AdaptMessage(t);
    if (adapted) return {adapted->first, adapted->second, type};
    log::Warn("Error adapting tool message, using fallback", {{"toolName", t.Name}, {"error", adapted.error()}});
  } else {
    log::Debug("Unknown tool, using catch-all handler", {{"toolName", t.Name}});
  }
  auto [summary, body] = FormatCatchAll(t);
  // The type is "unknown" even when a handler exists but failed, because its own type is returned
  // only together with its rendering.
  return {summary, body, "unknown"};
}

// The error text may itself be a JSON object. {"clientVisibleErrorMessage": "Timed out"} gives
// "Timed out"; plain text, other JSON or an empty message gives the stored text unchanged.
std::string FormatToolError(const BubbleConversation& t) {
  if (t.Error.empty()) return "An unknown error occurred";
  auto v = encoding::Parse(t.Error);
  if (v && v->IsObject()) {
    const Value* m = v->Find("clientVisibleErrorMessage");
    if (m && m->IsString() && !m->AsString().empty()) return m->AsString();
  }
  return t.Error;
}

std::string FormatToolInvocation(const BubbleConversation& t, const ToolRegistry& r) {
  // Tool is also 0 when the record has no tool member. This test comes before the one for
  // cancelled calls, so a cancelled call with tool 0 gives the error text.
  if (t.Tool == 0 || t.Status == "error") return FormatToolError(t);
  if (t.Status == "cancelled") return "Cancelled";
  ToolRendering tr = FormatToolContent(t, r);
  // The summary and body are inserted as they are, so escaping is up to whoever built them. The
  // blank line after the summary ends the HTML block, which lets the body be read as Markdown.
  return fmt::format("<tool-use data-tool-type=\"{}\" data-tool-name=\"{}\">\n<details>\n<summary>{}</summary>\n\n{}\n</details>\n</tool-use>",
                     tr.Type, kit::HTMLEscape(t.Name), tr.Summary, tr.Body);
}

}  // namespace vellumark::providers::cursoride
