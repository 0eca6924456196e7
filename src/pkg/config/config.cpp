/*
 * Builds the program's settings by laying sources over one another: the user's TOML file, the
 * project's file, command-line flags and finally two telemetry environment variables, each later
 * source winning. A single schema table ties every TOML key to its type and its place in Config,
 * and decoding, salvaging and the provider command lookup all go through it. A file is decoded
 * into a copy first, so one that fails leaves the settings gathered so far untouched. Load gives
 * up at the first bad file, while LoadForStartup goes on without it but still honours the privacy
 * switches it turns off. The getters at the end supply the defaults for whatever no source has
 * set.
 */
#include "pkg/config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <toml++/toml.h>

#include "pkg/config/internal.h"
#include "pkg/core/home.h"
#include "pkg/log/log.h"
#include "pkg/core/strings.h"

namespace vellumark::config {

namespace fs = std::filesystem;
using core::Error;

namespace {

// ---- Schema: every key the record knows, with its table and type ----

enum class Kind { Bool, String };

// One row of the schema. Just one accessor is set, the one that matches `kind`, so check `kind`
// before calling `sw` or `str`; the other is null.
struct Field {
  std::string_view table;
  std::string_view key;
  Kind kind;
  Switch* (*sw)(Config&);
  std::string* (*str)(Config&);
};

// The lambda takes the Config as an argument instead of binding to one, so the same row can write
// to a staged copy or read from a finished record.
#define VM_SW(tbl, k, member) \
  Field { tbl, k, Kind::Bool, [](Config& c) -> Switch* { return &c.member; }, nullptr }
#define VM_STR(tbl, k, member) \
  Field { tbl, k, Kind::String, nullptr, [](Config& c) -> std::string* { return &c.member; } }

// Built on the first call and not changed afterwards, which is why FindField may hand out pointers
// into it. A setting without a row here is treated as an unknown key and its value is ignored.
const std::vector<Field>& Schema() {
  static const std::vector<Field> fields = {
      VM_SW("version_check", "enabled", VersionCheck.Enabled),
      VM_SW("cloud_sync", "enabled", CloudSync.Enabled),
      VM_SW("local_sync", "enabled", LocalSync.Enabled),
      VM_STR("local_sync", "output_dir", LocalSync.OutputDir),
      VM_SW("local_sync", "local_time_zone", LocalSync.LocalTimeZone),
      VM_STR("logging", "debug_dir", Logging.DebugDir),
      VM_SW("logging", "console", Logging.Console),
      VM_SW("logging", "log", Logging.Log),
      VM_SW("logging", "debug", Logging.Debug),
      VM_SW("logging", "silent", Logging.Silent),
      VM_SW("analytics", "enabled", Analytics.Enabled),
      VM_STR("telemetry", "endpoint", Telemetry.Endpoint),
      VM_STR("telemetry", "service_name", Telemetry.ServiceName),
      VM_SW("telemetry", "prompts", Telemetry.Prompts),
      VM_SW("redaction", "enabled", Redaction.Enabled),
      VM_STR("providers", "antigravity_cmd", Providers.AntigravityCmd),
      VM_STR("providers", "claude_cmd", Providers.ClaudeCmd),
      VM_STR("providers", "codex_cmd", Providers.CodexCmd),
      VM_STR("providers", "copilot_cmd", Providers.CopilotCmd),
      VM_STR("providers", "copilotide_cmd", Providers.CopilotIDECmd),
      VM_STR("providers", "copilotide_insiders_cmd", Providers.CopilotIDEInsidersCmd),
      VM_STR("providers", "copilotide_vscodium_cmd", Providers.CopilotIDEVSCodiumCmd),
      VM_STR("providers", "copilotide_vscodium_insiders_cmd", Providers.CopilotIDEVSCodiumInsidersCmd),
      VM_STR("providers", "cursor_cmd", Providers.CursorCmd),
      VM_STR("providers", "cursoride_cmd", Providers.CursorIDECmd),
      VM_STR("providers", "cursorcloud_cmd", Providers.CursorCloudCmd),
      VM_STR("providers", "deepseek_cmd", Providers.DeepSeekCmd),
      VM_STR("providers", "droid_cmd", Providers.DroidCmd),
      VM_STR("providers", "gemini_cmd", Providers.GeminiCmd),
      VM_STR("providers", "grok_cmd", Providers.GrokCmd),
      VM_STR("providers", "muse_cmd", Providers.MuseCmd),
      VM_STR("providers", "opencode_cmd", Providers.OpenCodeCmd),
      VM_STR("providers", "pi_cmd", Providers.PiCmd),
      VM_STR("providers", "qwen_cmd", Providers.QwenCmd),
      VM_STR("providers", "cursor_api_key", Providers.CursorAPIKey),
      VM_STR("providers", "cursorcloud_mirror_dir", Providers.CursorCloudMirrorDir),
      VM_STR("resume", "view_mode", Resume.ViewMode),
      VM_STR("resume", "last_agent", Resume.LastAgent),
      VM_STR("skills", "view_mode", Skills.ViewMode),
      VM_STR("skills", "default_location", Skills.DefaultLocation),
  };
  return fields;
}
#undef VM_SW
#undef VM_STR

// A table is known as soon as one row names it, so tables need no list of their own.
bool IsKnownTable(std::string_view name) {
  for (const auto& f : Schema()) {
    if (f.table == name) return true;
  }
  return false;
}

// The match is exact and case-sensitive; null means the key is unknown in that table.
const Field* FindField(std::string_view table, std::string_view key) {
  for (const auto& f : Schema()) {
    if (f.table == table && f.key == key) return &f;
  }
  return nullptr;
}

// Switches whose "false" keeps data on the machine. A file that cannot be
// decoded still contributes these, so a typo never turns them back on.
constexpr std::string_view kPrivacyOffSwitches[] = {
    "cloud_sync.enabled", "analytics.enabled", "version_check.enabled", "telemetry.prompts"};

const char* TypeName(toml::node_type t) {
  switch (t) {
    case toml::node_type::table: return "table";
    case toml::node_type::array: return "array";
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "date-time";
    default: return "nothing";
  }
}

// Tells whether a TOML key may stand without quotes: ASCII letters, digits, '_' and '-'. An empty
// key needs quotes, hence false.
bool IsBareKey(std::string_view k) {
  if (k.empty()) return false;
  for (char c : k) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

// Quotes only the parts that need it, so a dot inside a name can't be taken for a separator: the
// parts a.b and c give "a.b".c.
std::string DottedKey(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.push_back('.');
    out += IsBareKey(parts[i]) ? parts[i] : internal::QuoteTOMLString(parts[i]);
  }
  return out;
}

struct Position {
  uint32_t line = 0, column = 0;
  bool operator<(const Position& o) const { return line != o.line ? line < o.line : column < o.column; }
};

Position PosOf(const toml::key& k) {
  const auto& b = k.source().begin;
  return Position{b.line, b.column};
}

// The entries of a table in the order they appear in the text (the
// reader keeps them sorted by name).
std::vector<std::pair<const toml::key*, const toml::node*>> InFileOrder(const toml::table& t) {
  // The pointers reach into `t`, so the table must outlive the returned vector.
  std::vector<std::pair<const toml::key*, const toml::node*>> v;
  for (auto it = t.cbegin(); it != t.cend(); ++it) v.emplace_back(&it->first, &it->second);
  std::stable_sort(v.begin(), v.end(),
                   [](const auto& a, const auto& b) { return PosOf(*a.first) < PosOf(*b.first); });
  return v;
}

Error TypeError(const toml::key& k, const std::vector<std::string>& parts, const char* want,
                const toml::node& got) {
  return Error::Format("toml: line {}: key {}: expected {}, found {}", k.source().begin.line,
                       DottedKey(parts), want, TypeName(got.type()));
}

struct UnknownKey {
  Position pos;
  std::vector<std::string> parts;
};

// Decodes a parsed document; unknown keys are collected (outermost only),
// values of known keys must have the key's type.
Error DecodeTable(const toml::table& root, Config& out, std::vector<UnknownKey>* unknown) {
  // Values go into a copy that replaces `out` only at the end, so a type error halfway changes
  // nothing. Starting from `out` rather than from an empty record is what lets a second file keep
  // the settings it does not mention.
  Config staged = out;
  for (const auto& [k, node] : InFileOrder(root)) {
    std::string table(k->str());
    if (!IsKnownTable(table)) {
      // Unknown names are noted and skipped, not refused. A plain key at the root, outside any
      // table, ends up here too.
      if (unknown) unknown->push_back({PosOf(*k), {table}});
      continue;
    }
    const toml::table* sub = node->as_table();
    // A known table name used for a plain value, such as `logging = 1`, is an error and not an
    // unknown key.
    if (!sub) return TypeError(*k, {table}, "a table", *node);
    for (const auto& [sk, sn] : InFileOrder(*sub)) {
      std::string key(sk->str());
      const Field* f = FindField(table, key);
      if (!f) {
        if (unknown) unknown->push_back({PosOf(*sk), {table, key}});
        continue;
      }
      if (f->kind == Kind::Bool) {
        // There is no conversion: the string "true" is refused for a switch, just as a bare true
        // is for a text setting.
        const auto* b = sn->as_boolean();
        if (!b) return TypeError(*sk, {table, key}, "a boolean", *sn);
        *f->sw(staged) = b->get();
      } else {
        const auto* s = sn->as_string();
        if (!s) return TypeError(*sk, {table, key}, "a string", *sn);
        *f->str(staged) = s->get();
      }
    }
  }
  out = std::move(staged);
  return {};
}

// Turns the parser's exception into an Error, so callers need no try block. On failure `out` keeps
// its former content, as the assignment never takes place.
Error ParseTOML(std::string_view text, const std::string& source, toml::table& out) {
  try {
    out = toml::parse(text, source);
  } catch (const toml::parse_error& e) {
    return Error::Format("toml: line {}, column {}: {}", e.source().begin.line, e.source().begin.column,
                         e.description());
  }
  return {};
}

// Reads the privacy off-switches out of a file that does not decode. When
// the text still parses (a value of the wrong type elsewhere), the tree is
// used; otherwise a line scan follows [table] headers and `key = bool`
// lines, the last value of a key winning.
std::vector<std::string> SalvageOffSwitches(std::string_view text) {
  std::map<std::string, bool> seen;
  toml::table root;
  // An Error tests true when it holds a failure, so this branch is the one where the text parsed.
  if (!ParseTOML(text, "salvage", root)) {
    for (std::string_view dotted : kPrivacyOffSwitches) {
      auto v = root.at_path(dotted).value<bool>();
      if (v) seen[std::string(dotted)] = *v;
    }
  } else {
    // Empty means that no header has been met yet, so keys are taken as written from the root. A
    // header that can't be read sets a marker instead of clearing the name; otherwise the keys
    // below it would pass for root keys.
    std::string table;
    size_t start = 0;
    // The bound is inclusive so that a last line without a newline is still read; `start` is set
    // to size + 1 once no newline is left, which ends the loop.
    while (start <= text.size()) {
      size_t nl = text.find('\n', start);
      std::string_view raw = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
      start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
      std::string line = core::TrimSpace(raw);
      // The cut ignores quotes, but a text value cut short this way is still neither true nor
      // false and is dropped below.
      if (size_t hash = line.find('#'); hash != std::string::npos) line = core::TrimSpace(line.substr(0, hash));
      if (line.empty()) continue;
      if (line.front() == '[') {
        table.clear();
        // Accepts only a plain [name]. The test on the second character turns away [[name]], and a
        // dotted [a.b] fails IsBareKey; both get the marker.
        if (line.size() > 2 && line.back() == ']' && line[1] != '[') {
          std::string name = core::TrimSpace(line.substr(1, line.size() - 2));
          table = IsBareKey(name) ? name : "\x01";  // an unreadable header matches no switch
        } else {
          table = "\x01";
        }
        continue;
      }
      size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string value = core::TrimSpace(line.substr(eq + 1));
      // Only the exact words count. A mistyped `fals` is skipped, so an earlier value of the same
      // key stands.
      if (value != "true" && value != "false") continue;
      // Normalise "a . b" to "a.b"; only bare key parts are understood.
      std::string key;
      bool ok = true;
      std::string_view lhs(line.data(), eq);
      size_t p = 0;
      // Takes the left side apart at its dots and trims each part, giving up on the line if a part
      // is empty or quoted.
      while (true) {
        size_t dot = lhs.find('.', p);
        std::string part = core::TrimSpace(lhs.substr(p, dot == std::string_view::npos ? std::string_view::npos : dot - p));
        if (!IsBareKey(part)) {
          ok = false;
          break;
        }
        if (!key.empty()) key.push_back('.');
        key += part;
        if (dot == std::string_view::npos) break;
        p = dot + 1;
      }
      if (!ok) continue;
      // Both spellings meet in one name: `enabled = false` under [cloud_sync] and `cloud_sync .
      // enabled = false` before any header each give cloud_sync.enabled.
      std::string dotted = table.empty() ? key : table + "." + key;
      seen[dotted] = value == "true";
    }
  }
  std::vector<std::string> off;
  // Walks the fixed list and not `seen`, so other booleans found by the line scan never leave this
  // function and the result has a steady order. A switch seen as true is not reported.
  for (std::string_view dotted : kPrivacyOffSwitches) {
    auto it = seen.find(std::string(dotted));
    if (it != seen.end() && !it->second) off.emplace_back(dotted);
  }
  return off;
}

// Splits at the first dot, so cloud_sync.enabled becomes table cloud_sync and key enabled. A name
// the schema lacks is ignored.
void ApplyOffSwitch(Config& cfg, std::string_view dotted) {
  size_t dot = dotted.find('.');
  const Field* f = FindField(dotted.substr(0, dot), dotted.substr(dot + 1));
  if (f && f->kind == Kind::Bool) *f->sw(cfg) = false;
}

// ---- Files ----

enum class FileStatus { Loaded, Missing, Failed };

// The text is kept even when decoding fails, since salvaging works on it. It is empty if the file
// could not be opened, and then nothing is salvaged.
struct FileLoad {
  FileStatus status = FileStatus::Loaded;
  Error error;
  std::string text;  // what was read, for salvaging
};

Error ReadWholeFile(const std::string& path, std::string& out, bool* missing) {
  if (missing) *missing = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    // Only ENOENT counts as missing. A file that exists but may not be read is a failure, so the
    // caller reports it instead of going on as if there were none.
    if (missing) *missing = e == ENOENT;
    return Error::Format("open {}: {}", path, internal::ErrnoText(e));
  }
  out.clear();
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal that arrives during the read is no failure; the read is simply tried again.
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      int e = errno;
      ::close(fd);
      return Error::Format("read {}: {}", path, internal::ErrnoText(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return {};
}

// Leaves `cfg` as it was unless the status is Loaded. Unknown keys are not asked for, so they
// don't keep a file from loading.
FileLoad LoadTOMLFile(const std::string& path, Config& cfg) {
  FileLoad r;
  bool missing = false;
  if (Error e = ReadWholeFile(path, r.text, &missing)) {
    r.status = missing ? FileStatus::Missing : FileStatus::Failed;
    r.error = e;
    return r;
  }
  if (Error e = DecodeTOML(r.text, path, cfg)) {
    r.status = FileStatus::Failed;
    r.error = e;
  }
  return r;
}

// Tests the nine permission bits from the owner's read bit downwards: 0640 gives -rw-r-----. The
// leading dash is fixed and says nothing about the file type.
std::string PermString(mode_t perm) {
  std::string s = "-";
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) s.push_back((perm & (0400 >> i)) ? rwx[i] : '-');
  return s;
}

// Takes away all access for group and others and keeps the owner's bits: 0644 becomes 0600. A file
// that can't be examined, such as one not created yet, is passed over in silence, and a failed
// chmod is only logged.
void TightenUserConfigMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  mode_t perm = st.st_mode & 07777;
  if ((perm & 077) == 0) return;
  if (::chmod(path.c_str(), perm & 0700) != 0) {
    log::Debug("Could not tighten user config permissions",
               {{"path", path}, {"error", Error::Format("chmod {}: {}", path, internal::ErrnoText(errno))}});
    return;
  }
  log::Debug("Tightened user config permissions", {{"path", path}, {"was", PermString(st.st_mode & 0777)}});
}

// Failures are only logged at debug level, so being unable to write a default file never stops a
// run.
void CreateFromTemplate(const std::string& path, std::string_view kind, const char* created_msg) {
  std::string dir = fs::path(path).parent_path().string();
  // The user directory also holds the cloud credentials: owner-only.
  mode_t dir_mode = kind == "project" ? 0755 : 0700;
  // The mode goes to each missing parent that has to be created as well; directories that already
  // exist keep theirs.
  if (Error e = internal::MkdirAll(dir, dir_mode)) {
    log::Debug("Could not create config directory", {{"path", dir}, {"error", e}});
    return;
  }
  // Whole or not at all; an existing file is never rewritten.
  if (Error e = internal::WriteConfigFile(path, ProcessTemplate(ConfigTemplate(), kind), 0600, true)) {
    log::Debug("Could not write default config file", {{"path", path}, {"error", e}});
    return;
  }
  log::Debug(created_msg, {{"path", path}});
}

void EnsureDefaultUserConfig(const std::string& path) {
  CreateFromTemplate(path, "user", "Created default user config file");
}

// A directory given on the command line holds config.toml directly, without the .vellumark/cli
// levels of the default place. The result is empty if the current directory can't be determined.
std::string ProjectPath(const CLIOverrides* o) {
  if (o && !o->ConfigDir.empty()) return (fs::path(o->ConfigDir) / "config.toml").string();
  return GetLocalConfigPath();
}

}  // namespace

// ---- internal helpers shared with the template code ----

namespace internal {

// The text is copied at once because strerror may reuse its buffer. A message that starts with two
// capitals is left alone, as that is likely an abbreviation.
std::string ErrnoText(int e) {
  std::string s = std::strerror(e);
  // Error texts read like the rest of the system's: lower-case start.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

// Creates parents first by calling itself. With only /a present, /a/b/c recurses up to /a, then
// makes /a/b and /a/b/c on the way back. An empty path counts as done.
Error MkdirAll(const std::string& dir, mode_t mode) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::Format("mkdir {}: not a directory", dir);
  }
  fs::path parent = fs::path(dir).parent_path();
  // The root directory is its own parent, so without the second test the recursion would not end
  // there.
  if (!parent.empty() && parent != fs::path(dir)) {
    if (Error e = MkdirAll(parent.string(), mode)) return e;
  }
  // EEXIST is accepted because another process may create the directory between the stat above and
  // this call.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return Error::Format("mkdir {}: {}", dir, internal::ErrnoText(errno));
  }
  return {};
}

std::string QuoteTOMLString(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace internal

// ---- Decoding ----

Error DecodeTOML(std::string_view text, const std::string& source, Config& cfg,
                 std::vector<std::string>* unknown_keys) {
  toml::table root;
  if (Error e = ParseTOML(text, source, root)) return e;
  std::vector<UnknownKey> unknown;
  if (Error e = DecodeTable(root, cfg, &unknown)) return e;
  if (unknown_keys) {
    // DecodeTable collects table by table, but dotted root keys can mix tables. With logging.x,
    // skills.y and logging.z on successive lines it finds x, z, y; the sort restores x, y, z.
    std::stable_sort(unknown.begin(), unknown.end(),
                     [](const UnknownKey& a, const UnknownKey& b) { return a.pos < b.pos; });
    // A key of one part names an unknown table (or root key); its own keys
    // are not listed again.
    std::set<std::string> single;
    for (const auto& u : unknown) {
      if (u.parts.size() == 1) single.insert(u.parts[0]);
    }
    for (const auto& u : unknown) {
      if (u.parts.size() == 1 || !single.count(u.parts[0])) unknown_keys->push_back(DottedKey(u.parts));
    }
  }
  return {};
}

// A flag acts only when given; an absent one leaves the files' value alone and never means the
// opposite. OnlyCloudSync turns local saving off but does not turn cloud sync on if a file has
// disabled it.
void ApplyCLIOverrides(Config& cfg, const CLIOverrides& o) {
  if (!o.OutputDir.empty()) cfg.LocalSync.OutputDir = o.OutputDir;
  if (o.LocalTimeZone) cfg.LocalSync.LocalTimeZone = true;
  if (!o.DebugDir.empty()) cfg.Logging.DebugDir = o.DebugDir;
  if (o.NoVersionCheck) cfg.VersionCheck.Enabled = false;
  if (o.NoCloudSync) cfg.CloudSync.Enabled = false;
  if (o.OnlyCloudSync) cfg.LocalSync.Enabled = false;
  if (o.Console) cfg.Logging.Console = true;
  if (o.Log) cfg.Logging.Log = true;
  if (o.Debug) cfg.Logging.Debug = true;
  if (o.Silent) cfg.Logging.Silent = true;
  if (o.NoUsageAnalytics) cfg.Analytics.Enabled = false;
  if (!o.TelemetryEndpoint.empty()) cfg.Telemetry.Endpoint = o.TelemetryEndpoint;
  if (!o.TelemetryServiceName.empty()) cfg.Telemetry.ServiceName = o.TelemetryServiceName;
  if (o.NoTelemetryPrompts) cfg.Telemetry.Prompts = false;
}

// Called last by both loaders, so these variables win even over the matching command-line flags. A
// variable that is set but empty counts as unset.
void ApplyTelemetryEnvOverrides(Config& cfg) {
  if (const char* v = std::getenv("OTEL_EXPORTER_OTLP_ENDPOINT"); v && *v) cfg.Telemetry.Endpoint = v;
  if (const char* v = std::getenv("OTEL_SERVICE_NAME"); v && *v) cfg.Telemetry.ServiceName = v;
}

// ---- Paths ----

std::string GetUserConfigPath() {
  // Without a home directory the path is empty, and both loaders then skip the user level
  // altogether.
  const std::string home = core::HomeDir(core::HomeLookup::kEnvOnly);
  if (home.empty()) {
    log::Debug("Could not determine home directory", {{"error", "$HOME is not defined"}});
    return {};
  }
  return (fs::path(home) / ".vellumark" / "cli" / "config.toml").string();
}

std::string GetLocalConfigPath() {
  std::error_code ec;
  // The overload with an error code is used because the other one throws, for example when the
  // current directory has been deleted.
  fs::path cwd = fs::current_path(ec);
  if (ec) {
    log::Debug("Could not determine current directory", {{"error", ec.message()}});
    return {};
  }
  return (cwd / ".vellumark" / "cli" / "config.toml").string();
}

// ---- Loading ----

LoadResult Load(const CLIOverrides* overrides) {
  LoadResult r;
  const std::string user = GetUserConfigPath();
  if (!user.empty()) {
    // Done before the file is opened, so the permissions are narrowed even if its content then
    // fails to load.
    TightenUserConfigMode(user);
    FileLoad fl = LoadTOMLFile(user, r.config);
    if (fl.status == FileStatus::Missing) {
      log::Debug("No user-level config file found", {{"path", user}});
      // The new file is not read back, so this run goes on with the built-in defaults for the user
      // level.
      EnsureDefaultUserConfig(user);
    } else if (fl.status == FileStatus::Failed) {
      // Returning here means that the project file, the flags and the environment have not been
      // applied, so `config` is incomplete whenever `error` is set.
      r.error = fl.error.Wrap(fmt::format("failed to load user config {}", user));
      return r;
    } else {
      log::Debug("Loaded user-level config", {{"path", user}});
    }
  }
  const std::string project = ProjectPath(overrides);
  if (!project.empty()) {
    // Decodes onto the same record, so a key in the project file replaces the user's value and a
    // key it leaves out keeps it.
    FileLoad fl = LoadTOMLFile(project, r.config);
    if (fl.status == FileStatus::Missing) {
      log::Debug("No local project config file found", {{"path", project}});
    } else if (fl.status == FileStatus::Failed) {
      r.error = fl.error.Wrap(fmt::format("failed to load project config {}", project));
      return r;
    } else {
      log::Debug("Loaded local project config", {{"path", project}});
    }
  }
  if (overrides) ApplyCLIOverrides(r.config, *overrides);
  ApplyTelemetryEnvOverrides(r.config);
  return r;
}

StartupLoad LoadForStartup(const CLIOverrides& overrides) {
  StartupLoad r;
  // Records one failed file. Only the first error is kept, but each path is listed. The switches
  // can be written straight into `config` because the failed decode left it untouched.
  auto failed = [&r](const std::string& path, const FileLoad& fl, const char* what) {
    Error e = fl.error.Wrap(fmt::format("failed to load {} config {}", what, path));
    if (!r.error) r.error = e;
    r.failed_paths.push_back(path);
    for (const std::string& key : SalvageOffSwitches(fl.text)) {
      ApplyOffSwitch(r.config, key);
      // Both files may turn off the same switch; it is listed once.
      if (std::find(r.kept_off.begin(), r.kept_off.end(), key) == r.kept_off.end()) r.kept_off.push_back(key);
    }
  };
  const std::string user = GetUserConfigPath();
  if (!user.empty()) {
    TightenUserConfigMode(user);
    // A save that was killed leaves its temporary file: whichever run comes
    // next removes it, not only one that saves again.
    internal::RemoveStaleConfigTemps(user);
    FileLoad fl = LoadTOMLFile(user, r.config);
    if (fl.status == FileStatus::Missing) {
      log::Debug("No user-level config file found", {{"path", user}});
      EnsureDefaultUserConfig(user);
    } else if (fl.status == FileStatus::Failed) {
      failed(user, fl, "user");
    } else {
      log::Debug("Loaded user-level config", {{"path", user}});
    }
  }
  const std::string project = ProjectPath(&overrides);
  if (!project.empty()) {
    FileLoad fl = LoadTOMLFile(project, r.config);
    if (fl.status == FileStatus::Missing) {
      log::Debug("No local project config file found", {{"path", project}});
    } else if (fl.status == FileStatus::Failed) {
      failed(project, fl, "project");
    } else {
      log::Debug("Loaded local project config", {{"path", project}});
    }
  }
  // Reached even after failures, so flags and environment take effect whatever the state of the
  // files.
  ApplyCLIOverrides(r.config, overrides);
  ApplyTelemetryEnvOverrides(r.config);
  return r;
}

void ReportStartupLoadFailure(const StartupLoad& r) {
  // Silence is judged by the merged settings, so the command-line flag counts. A `silent` set only
  // in the failed file does not, as nothing but the privacy switches is taken from there.
  if (!r.error || r.config.IsSilentEnabled() || log::IsSilent()) return;
  std::string files;
  for (size_t i = 0; i < r.failed_paths.size(); ++i) {
    if (i) files += " and ";
    files += r.failed_paths[i];
  }
  // With two bad files both paths are named, but the error text is that of the first.
  std::string msg = fmt::format("could not load the configuration: {}\nThe settings of {} are not used in this run", r.error.Text(), files);
  if (!r.kept_off.empty()) {
    msg += ", except that these switches it turns off stay off: ";
    for (size_t i = 0; i < r.kept_off.size(); ++i) {
      if (i) msg += ", ";
      msg += r.kept_off[i];
    }
  }
  msg += ".\nRun 'vellumark check' to see what is wrong.";
  // The message is passed as an argument and not as the format, because a path or parser text in
  // it may contain braces.
  log::UserWarn("{}", msg);
}

void EnsureDefaultProjectConfig(const std::string& config_dir) {
  std::string path = config_dir.empty() ? GetLocalConfigPath() : (fs::path(config_dir) / "config.toml").string();
  if (path.empty()) return;
  struct stat st {};
  // Whatever already exists at the path, even a directory, ends the call here.
  if (::stat(path.c_str(), &st) == 0) return;
  CreateFromTemplate(path, "project", "Created default project config file");
}

ConfigFileValidation ValidateConfigFile(const std::string& path) {
  ConfigFileValidation v;
  v.Path = path;
  struct stat st {};
  // Only ENOENT means that there is no file. Any other stat failure goes on to the read, whose
  // error then lands in ParseError with Exists set.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return v;
  v.Exists = true;
  std::string text;
  if (Error e = ReadWholeFile(path, text, nullptr)) {
    v.ParseError = e.Text();
    return v;
  }
  // Decoding into a throwaway record checks the file by the same rules as loading without changing
  // any settings in use.
  Config scratch;
  std::vector<std::string> unknown;
  if (Error e = DecodeTOML(text, path, scratch, &unknown)) {
    v.ParseError = e.Text();
    return v;
  }
  // Unknown keys don't make a file invalid; they are returned next to Valid for the caller to
  // show.
  v.Valid = true;
  v.UnknownKeys = std::move(unknown);
  return v;
}

// ---- Getters ----

namespace {
// A switch has three states, and `def` answers for the unset one. An explicit false is therefore
// kept apart from a key that no source mentions.
bool Or(const Switch& s, bool def) { return s.has_value() ? *s : def; }
}  // namespace

bool Config::IsVersionCheckEnabled() const { return Or(VersionCheck.Enabled, true); }
bool Config::IsCloudSyncEnabled() const { return Or(CloudSync.Enabled, true); }
bool Config::IsLocalSyncEnabled() const { return Or(LocalSync.Enabled, true); }
const std::string& Config::GetOutputDir() const { return LocalSync.OutputDir; }
bool Config::IsLocalTimeZoneEnabled() const { return Or(LocalSync.LocalTimeZone, false); }
const std::string& Config::GetDebugDir() const { return Logging.DebugDir; }
bool Config::IsConsoleEnabled() const { return Or(Logging.Console, false); }
bool Config::IsLogEnabled() const { return Or(Logging.Log, false); }
bool Config::IsDebugEnabled() const { return Or(Logging.Debug, false); }
bool Config::IsSilentEnabled() const { return Or(Logging.Silent, false); }
bool Config::IsAnalyticsEnabled() const { return Or(Analytics.Enabled, true); }

bool Config::IsTelemetryEnabled() const {
  // Only the exact values "true" and "1" disable telemetry, so "TRUE" has no effect. Otherwise it
  // is on as soon as an endpoint is set; there is no separate switch.
  if (const char* v = std::getenv("OTEL_SDK_DISABLED"); v && (std::strcmp(v, "true") == 0 || std::strcmp(v, "1") == 0)) {
    return false;
  }
  return !Telemetry.Endpoint.empty();
}
const std::string& Config::GetTelemetryEndpoint() const { return Telemetry.Endpoint; }
const std::string& Config::GetTelemetryServiceName() const { return Telemetry.ServiceName; }
// An unset switch counts as not disabled; only an explicit false gives true here.
bool Config::IsTelemetryPromptsDisabled() const { return Telemetry.Prompts.has_value() && !*Telemetry.Prompts; }
bool Config::IsRedactionEnabled() const { return Or(Redaction.Enabled, true); }
// Anything but "sparse", including an empty or misspelt value, reads as "dense", so callers only
// ever see these two.
std::string Config::GetResumeViewMode() const { return Resume.ViewMode == "sparse" ? "sparse" : "dense"; }
const std::string& Config::GetResumeLastAgent() const { return Resume.LastAgent; }
std::string Config::GetSkillsViewMode() const { return Skills.ViewMode == "sparse" ? "sparse" : "dense"; }
std::string Config::GetSkillsDefaultLocation() const {
  return Skills.DefaultLocation == "project" ? "project" : "global";
}

// Derives the schema key from the id: "Copilotide-Insiders" is lower-cased, its dash becomes an
// underscore, and copilotide_insiders_cmd is looked up. An empty result means either an unknown id
// or a command that is not set.
std::string Config::GetProviderCmd(std::string_view provider_id) const {
  static constexpr std::string_view kIDs[] = {
      "antigravity", "claude",   "codex",     "copilot", "copilotide", "copilotide-insiders",
      "copilotide-vscodium", "copilotide-vscodium-insiders", "cursor", "cursoride", "cursorcloud",
      "deepseek",    "droid",    "gemini",    "grok",    "muse",       "opencode", "pi", "qwen"};
  std::string id(provider_id);
  for (char& c : id) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Checked before the dashes are replaced, so an id spelt with underscores, such as
  // copilotide_insiders, is refused although its key would exist. A new provider needs an entry in
  // this list as well as a schema row.
  if (std::find(std::begin(kIDs), std::end(kIDs), id) == std::end(kIDs)) return {};
  std::string key = id;
  std::replace(key.begin(), key.end(), '-', '_');
  key += "_cmd";
  const Field* f = FindField("providers", key);
  if (!f) return {};
  // The accessors are shared with decoding, which needs a mutable record.
  return *f->str(const_cast<Config&>(*this));
}

}  // namespace vellumark::config
