/*
 * Renders the starter text of the user and project configuration files from one template, and
 * saves preferences into the user file while carrying over its other sections. A save reads the
 * existing file, or renders the template when there is none, swaps one TOML section in that text
 * and writes the result whole. ProcessTemplate and UpsertTOMLSection do only the text work and
 * touch no file. Writing goes through WriteConfigFile, which clears abandoned temporary files
 * before it puts the new content in place.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "pkg/config/config.h"
#include "pkg/config/internal.h"
#include "pkg/core/strings.h"
#include "pkg/kit/fileio.h"
#include "pkg/kit/staletemps.h"
#include "pkg/log/log.h"

namespace vellumark::config {

namespace fs = std::filesystem;
using core::Error;

namespace {

// Both configuration files start from this text. Every setting is
// commented out; "{u ...}" blocks are kept only in the user file and
// "{p ...}" blocks only in the project file. The text is part of the
// product's interface: keep it byte for byte (see testdata/template.toml).
constexpr std::string_view kTemplate = R"TOML(# Vellumark CLI Configuration
#
# {u This is the user-level config file for Vellumark CLI.
# All settings here apply to every project unless overridden
# by a project-level config at ./.vellumark/cli/config.toml
# or overridden by CLI flags.}
# {p This is the project-level config file for Vellumark CLI.
# All settings here apply to this project unless overridden by CLI flags.}
#
# Uncomment (remove the #) the line and edit any setting below to change the default behavior.
# For all settings and flags, see https://docs.vellumark.dev/cli/usage

[local_sync]
# Write markdown history files locally (default: true)
# When false, sessions are only uploaded to Vellumark Cloud, which requires a login
# Setting this to false is equivalent to --only-cloud-sync
# enabled = false

# Directory for markdown history files (default: ./.vellumark/history, relative to the project directory)
# A leading ~ stands for your home directory; equivalent to --output-dir
# output_dir = "~/.vellumark/history"

# Use the local time zone instead of UTC in file names and content (default: false)
# Equivalent to --local-time-zone
# local_time_zone = true

[cloud_sync]
# Upload sessions to Vellumark Cloud (default: true when logged in)
# Log in with `vellumark login`; without a login nothing is uploaded
# Setting this to false is equivalent to --no-cloud-sync
# enabled = false

[logging]
# Write error/warn/info output to ./.vellumark/debug/debug.log (default: false)
# Equivalent to --log
# log = true

# Enable debug-level output, requires console or log (default: false)
# Equivalent to --debug
# debug = true

# Directory for debug data such as debug.log and raw session dumps (default: ./.vellumark/debug)
# Equivalent to --debug-dir
# debug_dir = "~/.vellumark/debug"

# Enable error/warn/info output to stdout (default: false)
# Equivalent to --console
# console = true

# Suppress all non-error output (default: false)
# Equivalent to --silent
# silent = true

[version_check]
# Check for a newer release at start (default: true)
# It asks the release page once per start and waits at most 2.5 s
# Setting this to false is equivalent to --no-version-check
# enabled = false

[analytics]
# Send usage analytics (default: true)
# Setting this to false is equivalent to --no-usage-analytics
# enabled = false

[telemetry]
# OTLP gRPC collector endpoint, with or without a URL scheme (default: none, telemetry off)
# Equivalent to --telemetry-endpoint; OTEL_EXPORTER_OTLP_ENDPOINT overrides it
# OTEL_SDK_DISABLED=true (or 1) switches telemetry off whatever the endpoint
# endpoint = "localhost:4317"

# Service name of the spans and metrics (default: "vellumark-cli")
# Equivalent to --telemetry-service-name; OTEL_SERVICE_NAME overrides it
# service_name = "my-service-name"

# Include prompt text in telemetry spans (default: true)
# Setting this to false is equivalent to --no-telemetry-prompts
# prompts = false

[resume]
# Layout of the resume browser, "dense" or "sparse" (default: "dense")
# The browser also remembers your last choice here
# view_mode = "sparse"
#
# Managed automatically by the browser: the agent you last resumed into,
# offered first the next time (default: none)
# last_agent = "claude"

[redaction]
# Redact secrets in saved and uploaded data (default: true)
# Setting this to false is equivalent to --no-redact-secrets
# Secrets are detected with the secret scanner's default rule set
# enabled = false

[providers]
# Commands used by `vellumark run` to start each agent; they may carry custom flags
# Each is equivalent to -c "custom command" (default: the agent's own command)

# Claude Code
# claude_cmd = "claude"

# Codex CLI
# codex_cmd = "codex"

# Copilot CLI
# copilot_cmd = "copilot"

# Copilot in VS Code, VS Code Insiders, VSCodium and VSCodium Insiders
# copilotide_cmd = "code"
# copilotide_insiders_cmd = "code-insiders"
# copilotide_vscodium_cmd = "codium"
# copilotide_vscodium_insiders_cmd = "codium-insiders"

# Cursor CLI
# cursor_cmd = "cursor-agent"

# Cursor IDE
# cursoride_cmd = "cursor"

# Cursor cloud agents: the URL opener for agent pages, one per platform
# cursorcloud_cmd = "open"                                  # macOS
# cursorcloud_cmd = "xdg-open"                              # Linux
# cursorcloud_cmd = "rundll32 url.dll,FileProtocolHandler"  # Windows

# API key for reading Cursor cloud agents (default: none)
# The CURSOR_API_KEY environment variable takes precedence over this key.
# Warning: a key in a project config file is readable by anyone who can read the project.
# cursor_api_key = "key_0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"

# Directory of the Cursor cloud agent transcript mirror (default: .vellumark/cursorcloud in the project)
# cursorcloud_mirror_dir = "~/.vellumark/cursorcloud"

# Factory Droid CLI
# droid_cmd = "droid"

# Gemini CLI
# gemini_cmd = "gemini"

# DeepSeek TUI
# deepseek_cmd = "deepseek"

# Antigravity CLI
# antigravity_cmd = "agy"

# Grok Build
# grok_cmd = "grok"

# Muse Code
# muse_cmd = "muse"

# OpenCode
# opencode_cmd = "opencode"

# Pi
# pi_cmd = "pi"

# Qwen Code
# qwen_cmd = "qwen"
)TOML";

// Every piece between newlines; the piece after the last newline counts too.
std::vector<std::string_view> SplitLines(std::string_view s) {
  // The pieces are views into s, so the text behind s must outlive them. "a\nb\n" gives "a", "b"
  // and an empty third piece; an empty input gives one empty piece.
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

bool BlankOrHash(std::string_view s) {
  std::string_view t = core::TrimASCIISpace(s);
  return t.empty() || t == "#";
}

// Replaces the whole file; a failed write leaves the old file in place. A
// symbolic link is followed so that the link itself survives; an existing
// file keeps its mode.
Error ReplaceFile(const std::string& path, std::string_view content) {
  // The write ends in a rename, which would turn a symbolic link into a plain file, so it is aimed
  // at the resolved path. 0600 applies only when stat finds no file.
  std::string target = path;
  mode_t mode = 0600;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    std::error_code ec;
    fs::path real = fs::canonical(path, ec);
    if (!ec) target = real.string();
    mode = st.st_mode & 07777;
  }
  return internal::WriteConfigFile(target, content, mode, false);
}

// Read, change and replace for one section of the user file. A failure up to and including the
// read returns before the file is written.
Error SavePrefs(std::string_view section, const std::vector<std::pair<std::string, std::string>>& pairs) {
  const std::string path = GetUserConfigPath();
  if (path.empty()) return Error::New("could not determine user config path");
  if (Error e = internal::MkdirAll(fs::path(path).parent_path().string(), 0700)) {
    return e.Wrap("creating config directory");
  }
  std::string content;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file may fall back to the template. Doing so after a permission error, say,
    // would replace the user's settings with the defaults.
    if (errno != ENOENT) return Error::Format("open {}: {}", path, internal::ErrnoText(errno)).Wrap("reading config");
    content = ProcessTemplate(kTemplate, "user");
  } else {
    char buf[16384];
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Saved first because close may change errno.
        int e = errno;
        ::close(fd);
        return Error::Format("read {}: {}", path, internal::ErrnoText(e)).Wrap("reading config");
      }
      if (n == 0) break;
      content.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
  }
  // In a freshly rendered template the [resume] header exists, so that section is replaced in
  // place; there is no [skills] header, so that section is added at the end.
  std::string updated = UpsertTOMLSection(content, section, pairs);
  if (Error e = ReplaceFile(path, updated)) return e.Wrap("writing config");
  return {};
}

}  // namespace

namespace internal {

// For "conf/config.toml" the directory is "conf" and the prefix ".config.toml.tmp": the name
// ".config.toml.tmp42" matches, ".config.toml.tmp4x" does not.
void RemoveStaleConfigTemps(const std::string& path) {
  const fs::path p(path);
  const std::string dir = p.parent_path().empty() ? std::string(".") : p.parent_path().string();
  const std::string prefix = "." + p.filename().string() + ".tmp";
  const int n = kit::RemoveStaleTempFiles(dir, [&](std::string_view name) {
    // The size test is needed because all_of is true for an empty range; without it the bare
    // prefix with no digits would match.
    return name.size() > prefix.size() && name.starts_with(prefix) &&
           std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
  });
  if (n > 0) log::Debug("Removed partial config files left by an interrupted run", {{"path", path}, {"count", n}});
}

Error WriteConfigFile(const std::string& path, std::string_view content, mode_t mode, bool only_new) {
  RemoveStaleConfigTemps(path);
  if (only_new) {
    auto staged = kit::StagedFile::Write(path, content, mode);
    if (!staged.ok()) return staged.error();
    if (Error e = staged->PlaceNew(path)) return e;
  } else if (Error e = kit::WriteFileAtomic(path, content, mode)) {
    return e;
  }
  // Created with the umask applied; a mode the file had is kept whole.
  struct stat st {};
  // With mode 0664 and a umask of 022 a new file comes out as 0644, and chmod brings it back to
  // 0664. An error here is returned although the new content is already in place.
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 07777) != mode && ::chmod(path.c_str(), mode) != 0)
    return Error::Format("chmod {}: {}", path, ErrnoText(errno));
  return {};
}

}  // namespace internal

std::string_view ConfigTemplate() { return kTemplate; }

// Goes through the lines in one of three states: outside a block, inside a kept one or inside a
// dropped one. Blocks do not nest; one ends at the first line whose trimmed text ends in "}". For
// "user", the lines "# {u One", "# two}" and "# {p Three}" become "# One" and "# two". A kind
// other than "project" counts as user.
std::string ProcessTemplate(std::string_view tmpl, std::string_view kind) {
  const std::string keep = kind == "project" ? "{p" : "{u";
  const std::string drop = kind == "project" ? "{u" : "{p";
  // The space is part of the marker, so text such as "{user}" opens no block.
  const std::string keep_open = keep + " ";
  const std::string drop_open = drop + " ";
  std::string out;
  out.reserve(tmpl.size());
  bool in_keep = false, in_drop = false;
  for (std::string_view line : SplitLines(tmpl)) {
    std::string_view trimmed = core::TrimASCIISpace(line);
    std::string_view content = trimmed;
    if (content.starts_with("# ")) content.remove_prefix(2);
    // Tested before the other cases, so an opening marker within a dropped block has no effect.
    // The closing line is dropped too.
    if (in_drop) {
      if (content.ends_with("}")) in_drop = false;
      continue;
    }
    if (in_keep) {
      if (content.ends_with("}")) {
        in_keep = false;
        std::string_view cut = line.substr(0, line.rfind('}'));
        // A closing brace on a line of its own leaves only "# ", and that line is left out rather
        // than kept as an empty comment.
        if (BlankOrHash(cut)) continue;
        out.append(cut).push_back('\n');
        continue;
      }
      out.append(line).push_back('\n');
      continue;
    }
    if (content.starts_with(keep_open)) {
      in_keep = true;
      // What stands in front of the content, for example "# ".
      std::string_view prefix = line.substr(0, static_cast<size_t>(content.data() - line.data()));
      std::string_view rest = core::TrimASCIISpace(content.substr(keep_open.size()));
      // The block opens and closes on one line: "# {u text}" becomes "# text", and the next line
      // is outside again.
      if (rest.ends_with("}")) {
        rest = core::TrimRightBytes(rest.substr(0, rest.size() - 1), core::kASCIISpace);
        in_keep = false;
      }
      std::string built = std::string(prefix) + std::string(rest);
      // "# {u }" holds no text, so it yields no line.
      if (BlankOrHash(built)) continue;
      out.append(built).push_back('\n');
      continue;
    }
    if (content.starts_with(drop_open)) {
      if (!content.ends_with("}")) in_drop = true;
      continue;
    }
    out.append(line).push_back('\n');
  }
  // Each kept piece got a newline, even the empty one after the last newline: "a\n" splits into
  // "a" and "" and comes out as "a\n\n". One newline is taken off to match the input's ending.
  if (out.ends_with("\n\n") && !tmpl.ends_with("\n\n")) out.pop_back();
  return out;
}

// Replaces the first section with this header, or appends one when there is none. The old body
// goes as a whole, including comments and keys absent from pairs, so a caller must pass each value
// it wants to keep.
std::string UpsertTOMLSection(std::string_view content, std::string_view section,
                              const std::vector<std::pair<std::string, std::string>>& pairs) {
  const std::string header = "[" + std::string(section) + "]";
  std::string block = header + "\n";
  for (const auto& [key, value] : pairs) {
    // An empty value means unset: the key is left out instead of being written as "". If no value
    // is left, the section is a bare header.
    if (value.empty()) continue;
    block += key + " = " + internal::QuoteTOMLString(value) + "\n";
  }
  std::vector<std::string_view> lines = SplitLines(content);
  size_t header_idx = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (core::TrimASCIISpace(lines[i]) == header) {
      header_idx = i;
      break;
    }
  }
  if (header_idx == lines.size()) {
    // Trailing newlines are stripped so that one blank line separates the new section: "a =
    // 1\n\n\n" becomes "a = 1\n\n" plus the block. Text that is empty or only newlines gives the
    // block alone.
    std::string out(content.substr(0, content.find_last_not_of('\n') == std::string_view::npos
                                          ? 0
                                          : content.find_last_not_of('\n') + 1));
    if (!out.empty()) out += "\n\n";
    return out + block;
  }
  size_t end = lines.size();
  for (size_t j = header_idx + 1; j < lines.size(); ++j) {
    std::string_view t = core::TrimASCIISpace(lines[j]);
    if (t.starts_with("[") && t.ends_with("]")) {
      end = j;
      break;
    }
  }
  std::string out;
  out.reserve(content.size() + block.size());
  for (size_t i = 0; i < header_idx; ++i) out.append(lines[i]).push_back('\n');
  out += block;
  // Newlines go between the pieces, not after them, so the text ends as it did: the empty last
  // piece after "[b]" brings back its final newline.
  for (size_t j = end; j < lines.size(); ++j) {
    if (j > end) out.push_back('\n');
    out.append(lines[j]);
  }
  return out;
}

// The section is rebuilt from these two pairs alone, so an empty argument removes a value stored
// earlier.
Error SaveResumePrefs(const std::string& view_mode, const std::string& last_agent) {
  return SavePrefs("resume", {{"view_mode", view_mode}, {"last_agent", last_agent}});
}

Error SaveSkillsPrefs(const std::string& view_mode, const std::string& default_location) {
  return SavePrefs("skills", {{"view_mode", view_mode}, {"default_location", default_location}});
}

}  // namespace vellumark::config
