/*
 * Checks the configuration code against real files on disk: the template, the layering of files,
 * flags and environment, the tolerant start-up load, validation, project file creation and the
 * write-back of preferences. Tests that need files or environment variables build a ConfigEnv
 * first, write their TOML through its paths, and only then call the code, because both default
 * paths depend on the HOME and working directory it sets up. Loaded settings are flattened by
 * Snapshot and compared by ExpectSnapshot, which lays a row's stated differences over kDefaults,
 * so a setting that moves unexpectedly fails the row too. Log records and user messages are
 * captured per ConfigEnv and serve as evidence where a function returns nothing. The template's
 * expected output lives in golden files under testdata, which have to change together with the
 * template.
 */
#include "pkg/config/config.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/log/capture.h"
#include "testing/sessions.h"
#include "testing/testenv.h"

namespace vellumark::config {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using vellumark::testing::ReadFile;
using vellumark::testing::RecordedLog;
using vellumark::testing::TestEnv;
using vellumark::testing::WriteFile;

std::string Golden(const std::string& name) {
  return ReadFile(vellumark::testing::SourceDir() / "src/pkg/config/testdata" / name);
}

// Returns the permission bits with setuid, setgid and sticky included; the 07777 mask drops the
// file type bits. stat follows symbolic links, so a link reports its target's mode. If the call
// fails, the expectation records it and the zeroed struct makes the result 0.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A private HOME and project directory as the working directory, a
// recording logger and captured user messages; all restored afterwards.
class ConfigEnv {
 public:
  // Members are initialised in declaration order, so env_ already exists when the working
  // directory is recorded, and the recording happens before the body changes it. A relative
  // project path then resolves inside env_.project().
  ConfigEnv() : old_cwd_(fs::current_path()) {
    fs::current_path(env_.project());
    // Silence is held by the log package, outside this object, so a value set earlier in the
    // process is cleared here; otherwise a test could miss messages it expects in user_out_.
    log::SetSilent(false);
    // The sink appends to a member through this, so the fixture has to stay at one address and the
    // sink must be gone before user_out_ is destroyed.
    log::SetUserMessageSink([this](std::string_view s) { user_out_.append(s); });
  }
  // The body runs before any member is destroyed: the sink is detached while user_out_ still
  // exists, and the process leaves the project directory while env_ still owns it. Swapping this
  // work into member destructors would lose that order.
  ~ConfigEnv() {
    log::SetUserMessageSink(nullptr);
    fs::current_path(old_cwd_);
  }
  TestEnv& env() { return env_; }
  fs::path UserFile() const { return env_.home() / ".vellumark/cli/config.toml"; }
  fs::path ProjectFile() const { return env_.project() / ".vellumark/cli/config.toml"; }
  // Records pile up over the life of the fixture, so a test that counts the messages of one
  // particular call has to clear the recorder just before it.
  RecordedLog& rec() { return rec_; }
  const std::string& user_out() const { return user_out_; }

 private:
  // Declared first and therefore destroyed last, after the destructor body has moved the working
  // directory back out of its project directory.
  TestEnv env_;
  fs::path old_cwd_;
  RecordedLog rec_;
  std::string user_out_;
};

// Every getter as "name=value", so a row can state just what it cares about.
std::map<std::string, std::string> Snapshot(const Config& c) {
  // Two provider commands are enough here, because layering treats them as ordinary string fields.
  // The complete ID-to-field mapping is checked in ExamplesUseTheRealKeys, and odd IDs in
  // ProviderCommands.
  auto b = [](bool v) { return std::string(v ? "true" : "false"); };
  std::map<std::string, std::string> m = {
      {"version_check", b(c.IsVersionCheckEnabled())},
      {"cloud_sync", b(c.IsCloudSyncEnabled())},
      {"local_sync", b(c.IsLocalSyncEnabled())},
      {"output_dir", c.GetOutputDir()},
      {"local_time_zone", b(c.IsLocalTimeZoneEnabled())},
      {"debug_dir", c.GetDebugDir()},
      {"console", b(c.IsConsoleEnabled())},
      {"log", b(c.IsLogEnabled())},
      {"debug", b(c.IsDebugEnabled())},
      {"silent", b(c.IsSilentEnabled())},
      {"analytics", b(c.IsAnalyticsEnabled())},
      {"telemetry", b(c.IsTelemetryEnabled())},
      {"endpoint", c.GetTelemetryEndpoint()},
      {"service_name", c.GetTelemetryServiceName()},
      {"prompts_disabled", b(c.IsTelemetryPromptsDisabled())},
      {"redaction", b(c.IsRedactionEnabled())},
      {"resume_view", c.GetResumeViewMode()},
      {"last_agent", c.GetResumeLastAgent()},
      {"skills_view", c.GetSkillsViewMode()},
      {"skills_location", c.GetSkillsDefaultLocation()},
      {"claude_cmd", c.GetProviderCmd("claude")},
      {"codex_cmd", c.GetProviderCmd("codex")},
  };
  return m;
}

// Needs exactly the same keys as Snapshot, since the two maps are compared whole: a getter added
// on one side only breaks every snapshot comparison. Telemetry is "false" here because it depends
// on an endpoint, and the default endpoint is empty.
const std::map<std::string, std::string> kDefaults = {
    {"version_check", "true"}, {"cloud_sync", "true"},      {"local_sync", "true"},  {"output_dir", ""},
    {"local_time_zone", "false"}, {"debug_dir", ""},        {"console", "false"},    {"log", "false"},
    {"debug", "false"},        {"silent", "false"},         {"analytics", "true"},   {"telemetry", "false"},
    {"endpoint", ""},          {"service_name", ""},        {"prompts_disabled", "false"},
    {"redaction", "true"},     {"resume_view", "dense"},    {"last_agent", ""},      {"skills_view", "dense"},
    {"skills_location", "global"}, {"claude_cmd", ""},      {"codex_cmd", ""},
};

// Lays the differences over the defaults and compares the whole result. With {"log", "true"}, for
// example, log must be on and the other entries must still hold their default values. An empty
// change set demands plain defaults.
void ExpectSnapshot(const Config& c, const std::map<std::string, std::string>& changes) {
  auto want = kDefaults;
  for (const auto& [k, v] : changes) {
    // A misspelt key in a row is named here; without the check, want[k] would insert it and the
    // failure would appear as a mismatch between two large maps. ASSERT_TRUE leaves only this
    // helper, so the calling test carries on.
    ASSERT_TRUE(want.count(k)) << "unknown snapshot key " << k;
    want[k] = v;
  }
  EXPECT_EQ(Snapshot(c), want);
}

// ---- Template ----

TEST(ConfigTemplate, IsByteExactAndProcessesToTheGoldenFiles) {
  // Any edit to the template changes this byte count as well as the golden files, so an accidental
  // change of a single space is caught even before the texts are compared.
  EXPECT_EQ(ConfigTemplate().size(), 5122u);
  EXPECT_EQ(std::string(ConfigTemplate()), Golden("template.toml"));
  EXPECT_EQ(ProcessTemplate(ConfigTemplate(), "user"), Golden("user_config.toml"));
  EXPECT_EQ(ProcessTemplate(ConfigTemplate(), "project"), Golden("project_config.toml"));
  // Any kind other than "project" is the user kind.
  EXPECT_EQ(ProcessTemplate(ConfigTemplate(), "anything"), Golden("user_config.toml"));
}

// Uncommenting the first example of every key gives a file that sets every
// setting of every table the template shows, with no unknown key: the
// template names the real keys.
TEST(ConfigTemplate, ExamplesUseTheRealKeys) {
  // Rebuilds the template line by line with one example per key uncommented. The keys come from
  // the template's own text, so a setting renamed in the decoder but not in the template surfaces
  // as an unknown key.
  std::string out;
  std::set<std::string> seen;
  std::string table;
  // The lambda splits on newlines and would drop text after the last one. Nothing is lost, since
  // ProcessTemplate ends each line it keeps with a newline. The returned vector lives as long as
  // the loop.
  for (const std::string& line : [] {
         std::vector<std::string> v;
         std::string t = ProcessTemplate(ConfigTemplate(), "user");
         size_t s = 0;
         for (size_t nl; (nl = t.find('\n', s)) != std::string::npos; s = nl + 1) v.push_back(t.substr(s, nl - s));
         return v;
       }()) {
    // The current header becomes part of the key in seen. Names such as enabled occur in several
    // tables, and without the header only the first table's example would be uncommented.
    if (!line.empty() && line[0] == '[') table = line;
    size_t eq = line.find(" = ");
    // Tells an example from prose: after "# " there must be only lowercase letters and underscores
    // right up to " = ". For "# output_dir = x" both searches give 12, so it counts. For "# set x
    // = 1" the first other character is the space at 5 while " = " is at 7, so it stays a comment.
    bool example = line.rfind("# ", 0) == 0 && eq != std::string::npos &&
                   line.find_first_not_of("abcdefghijklmnopqrstuvwxyz_", 2) == eq;
    // Only the first example of a key is uncommented. Later alternatives for the same key stay
    // comments, because TOML rejects a key defined twice in one table and the whole text would
    // fail to decode.
    if (example && seen.insert(table + line.substr(2, eq - 2)).second) {
      out += line.substr(2) + "\n";
    } else {
      out += line + "\n";
    }
  }
  Config c;
  std::vector<std::string> unknown;
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means success. The rebuilt
  // text is printed on failure because the decoder's position refers to it and not to the template
  // file.
  ASSERT_FALSE(DecodeTOML(out, "uncommented", c, &unknown)) << out;
  EXPECT_THAT(unknown, IsEmpty());
  EXPECT_FALSE(c.IsLocalSyncEnabled());
  EXPECT_EQ(c.GetOutputDir(), "~/.vellumark/history");
  EXPECT_TRUE(c.IsLocalTimeZoneEnabled());
  EXPECT_FALSE(c.IsCloudSyncEnabled());
  EXPECT_TRUE(c.IsLogEnabled() && c.IsDebugEnabled() && c.IsConsoleEnabled() && c.IsSilentEnabled());
  EXPECT_EQ(c.GetDebugDir(), "~/.vellumark/debug");
  EXPECT_FALSE(c.IsVersionCheckEnabled());
  EXPECT_FALSE(c.IsAnalyticsEnabled());
  EXPECT_EQ(c.GetTelemetryEndpoint(), "localhost:4317");
  EXPECT_EQ(c.GetTelemetryServiceName(), "my-service-name");
  EXPECT_TRUE(c.IsTelemetryPromptsDisabled());
  EXPECT_EQ(c.GetResumeViewMode(), "sparse");
  EXPECT_EQ(c.GetResumeLastAgent(), "claude");
  EXPECT_FALSE(c.IsRedactionEnabled());
  // These are provider IDs as GetProviderCmd takes them, hyphens included, whereas the TOML keys
  // use underscores: copilotide-insiders is read from copilotide_insiders_cmd. Each expected
  // command is the template's first example for that key.
  const std::map<std::string, std::string> cmds = {
      {"antigravity", "agy"},
      {"claude", "claude"},
      {"codex", "codex"},
      {"copilot", "copilot"},
      {"copilotide", "code"},
      {"copilotide-insiders", "code-insiders"},
      {"copilotide-vscodium", "codium"},
      {"copilotide-vscodium-insiders", "codium-insiders"},
      {"cursor", "cursor-agent"},
      {"cursoride", "cursor"},
      {"cursorcloud", "open"},
      {"deepseek", "deepseek"},
      {"droid", "droid"},
      {"gemini", "gemini"},
      {"grok", "grok"},
      {"muse", "muse"},
      {"opencode", "opencode"},
      {"pi", "pi"},
      {"qwen", "qwen"},
  };
  for (const auto& [id, cmd] : cmds) EXPECT_EQ(c.GetProviderCmd(id), cmd) << id;
  // The example key is checked by shape only. MatchesRegex has to match the whole string, so both
  // the prefix and the count of 64 hex digits are pinned.
  EXPECT_THAT(c.Providers.CursorAPIKey, ::testing::MatchesRegex("key_[0-9a-f]{64}"));
  EXPECT_EQ(c.Providers.CursorCloudMirrorDir, "~/.vellumark/cursorcloud");
  // The commented template itself sets nothing.
  Config empty;
  ASSERT_FALSE(DecodeTOML(ConfigTemplate(), "template", empty, &unknown));
  ExpectSnapshot(empty, {});
}

TEST(ConfigTemplate, ProcessTemplateBlocks) {
  struct Case {
    const char* name;
    std::string tmpl, kind, want;
  };
  // In a kept block the marker and the closing brace disappear but the comment sign stays: for
  // "user", "# {u one" followed by "# two}" becomes "# one" and "# two". In a dropped block both
  // lines vanish. A line reduced to a bare "#" by that removal is dropped as well. At the end of
  // the text, one final newline stays one, a missing newline is added, and two newlines come out
  // as three.
  const std::vector<Case> cases = {
      {"multi-line user block kept, project block dropped",
       "# A\n# {u one\n# two}\n# {p three\n# four}\n# B\n", "user", "# A\n# one\n# two\n# B\n"},
      {"multi-line project block kept, user block dropped",
       "# A\n# {u one\n# two}\n# {p three\n# four}\n# B\n", "project", "# A\n# three\n# four\n# B\n"},
      {"one-line blocks", "x\n# {u only user}\n# {p only project}\ny\n", "user", "x\n# only user\ny\n"},
      {"one-line dropped block does not swallow the next line", "# {u u}\nkept\n", "project", "kept\n"},
      {"a closing line left empty is dropped", "# {u a\n# }\nz\n", "user", "# a\nz\n"},
      {"a closing line left a lone # is dropped", "# {u a\n#}\nz\n", "user", "# a\nz\n"},
      {"a brace outside any block is text", "#}\n", "user", "#}\n"},
      {"opening line that is left a lone # is dropped", "# {u }\nz\n", "user", "z\n"},
      {"indentation in front of the marker is kept", "  # {u indented}\n", "user", "  # indented\n"},
      {"every kept line ends in a newline", "a\n# {p b}\nc", "user", "a\nc\n"},
      {"only a single final newline is folded back", "a\n\n", "user", "a\n\n\n"},
      {"marker without a space is plain text", "# {uno}\n", "user", "# {uno}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(ProcessTemplate(c.tmpl, c.kind), c.want) << c.name;
}

// ---- Loading and layers ----

struct LayerCase {
  // One layering scenario. A file given as nullopt is not written, so an absent user file is
  // created from the template during the load, which changes no setting. An environment value of
  // nullopt would unset the variable, while an empty string sets it to empty.
  const char* name;
  std::optional<std::string> user, project, config_dir_file;
  CLIOverrides overrides;  // ConfigDir is filled in when config_dir_file is set
  // When false, Load receives a null pointer and the row's overrides must have no effect at all,
  // including ConfigDir.
  bool with_overrides = true;
  std::map<std::string, std::optional<std::string>> env;
  std::map<std::string, std::string> want;  // differences from the defaults
};

TEST(ConfigLoad, LayersResolveFieldByField) {
  // Sets every flag at once, so the matching row shows each one reaching its own setting.
  // NoCloudSync and OnlyCloudSync are both on, which is why that row expects cloud sync and local
  // sync to be off together.
  CLIOverrides all_flags;
  all_flags.OutputDir = "/flag/out";
  all_flags.DebugDir = "/flag/debug";
  all_flags.LocalTimeZone = all_flags.NoVersionCheck = all_flags.NoCloudSync = all_flags.OnlyCloudSync = true;
  all_flags.Console = all_flags.Log = all_flags.Debug = all_flags.Silent = all_flags.NoUsageAnalytics = true;
  all_flags.TelemetryEndpoint = "flag:4317";
  all_flags.TelemetryServiceName = "flag-svc";
  all_flags.NoTelemetryPrompts = true;

  CLIOverrides endpoint_flag;
  endpoint_flag.TelemetryEndpoint = "flag:4317";
  endpoint_flag.TelemetryServiceName = "flag-svc";

  // Rows list only what differs from the defaults, so an omission is an expectation too. In the
  // key-by-key row the project sets output_dir to "", a present key that overwrites "/user/out",
  // so output_dir is back at its default and is not listed, while codex_cmd is absent from the
  // project and keeps the user's value. With OTEL_SDK_DISABLED=1 the endpoint remains readable
  // although telemetry reports false. "Sparse" and "Project" are not recognised in that spelling
  // and read as dense and global.
  const std::vector<LayerCase> cases = {
      {"nothing configured gives the defaults", std::nullopt, std::nullopt, std::nullopt, {}, true, {}, {}},
      {"the project file wins key by key over the user file",
       "[providers]\nclaude_cmd = \"user-claude\"\ncodex_cmd = \"user-codex\"\n[local_sync]\noutput_dir = \"/user/out\"\n",
       "[providers]\nclaude_cmd = \"proj-claude\"\n[local_sync]\noutput_dir = \"\"\n",
       std::nullopt, {}, true, {},
       {{"claude_cmd", "proj-claude"}, {"codex_cmd", "user-codex"}}},
      {"every flag moves its setting", std::nullopt, std::nullopt, std::nullopt, all_flags, true, {},
       {{"output_dir", "/flag/out"}, {"debug_dir", "/flag/debug"}, {"local_time_zone", "true"},
        {"version_check", "false"}, {"cloud_sync", "false"}, {"local_sync", "false"}, {"console", "true"},
        {"log", "true"}, {"debug", "true"}, {"silent", "true"}, {"analytics", "false"},
        {"endpoint", "flag:4317"}, {"service_name", "flag-svc"}, {"telemetry", "true"},
        {"prompts_disabled", "true"}}},
      {"flags only move a setting in their own direction",
       "[local_sync]\nenabled = false\n[logging]\nsilent = true\n[cloud_sync]\nenabled = false\n",
       "[version_check]\nenabled = false\n", std::nullopt, CLIOverrides{}, true, {},
       {{"local_sync", "false"}, {"silent", "true"}, {"cloud_sync", "false"}, {"version_check", "false"}}},
      {"a file can switch a default-off setting on and a later file back off",
       "[logging]\nconsole = true\nlog = true\n", "[logging]\nconsole = false\n", std::nullopt, {}, true, {},
       {{"log", "true"}}},
      {"the environment wins over the flags", std::nullopt, "[telemetry]\nendpoint = \"file:4317\"\n",
       std::nullopt, endpoint_flag, true,
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", "env:4317"}, {"OTEL_SERVICE_NAME", "env-svc"}},
       {{"endpoint", "env:4317"}, {"service_name", "env-svc"}, {"telemetry", "true"}}},
      {"empty environment values change nothing", std::nullopt, "[telemetry]\nendpoint = \"file:4317\"\n",
       std::nullopt, {}, true, {{"OTEL_EXPORTER_OTLP_ENDPOINT", ""}, {"OTEL_SERVICE_NAME", ""}},
       {{"endpoint", "file:4317"}, {"telemetry", "true"}}},
      {"OTEL_SDK_DISABLED=1 switches telemetry off", std::nullopt, "[telemetry]\nendpoint = \"file:4317\"\n",
       std::nullopt, {}, true, {{"OTEL_SDK_DISABLED", "1"}}, {{"endpoint", "file:4317"}}},
      {"OTEL_SDK_DISABLED=true switches telemetry off", std::nullopt, "[telemetry]\nendpoint = \"file:4317\"\n",
       std::nullopt, {}, true, {{"OTEL_SDK_DISABLED", "true"}}, {{"endpoint", "file:4317"}}},
      {"OTEL_SDK_DISABLED=TRUE does not", std::nullopt, "[telemetry]\nendpoint = \"file:4317\"\n", std::nullopt,
       {}, true, {{"OTEL_SDK_DISABLED", "TRUE"}}, {{"endpoint", "file:4317"}, {"telemetry", "true"}}},
      {"prompts = false disables prompts", "[telemetry]\nprompts = false\n", std::nullopt, std::nullopt, {}, true,
       {}, {{"prompts_disabled", "true"}}},
      {"prompts = true does not", "[telemetry]\nprompts = true\n", std::nullopt, std::nullopt, {}, true, {}, {}},
      {"view modes and location are matched exactly",
       "[resume]\nview_mode = \"Sparse\"\nlast_agent = \"codex\"\n[skills]\nview_mode = \"sparse\"\ndefault_location = \"Project\"\n",
       std::nullopt, std::nullopt, {}, true, {}, {{"last_agent", "codex"}, {"skills_view", "sparse"}}},
      {"sparse and project read as themselves",
       "[resume]\nview_mode = \"sparse\"\n[skills]\ndefault_location = \"project\"\n", std::nullopt, std::nullopt,
       {}, true, {}, {{"resume_view", "sparse"}, {"skills_location", "project"}}},
      {"--config-dir replaces the working directory's project file", std::nullopt,
       "[providers]\nclaude_cmd = \"cwd\"\n", "[providers]\nclaude_cmd = \"config-dir\"\n", {}, true, {},
       {{"claude_cmd", "config-dir"}}},
      {"without overrides no flag is applied and the cwd file is read", std::nullopt,
       "[providers]\nclaude_cmd = \"cwd\"\n", std::nullopt, all_flags, false, {}, {{"claude_cmd", "cwd"}}},
      {"unknown keys are ignored by loading", "[foo]\nx = 1\n[logging]\nbogus = 2\nlog = true\n", std::nullopt,
       std::nullopt, {}, true, {}, {{"log", "true"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new environment per row, torn down at the end of the iteration, keeps files written for
    // one row out of the next.
    ConfigEnv ce;
    for (const auto& [k, v] : c.env) ce.env().SetEnv(k, v);
    if (c.user) WriteFile(ce.UserFile(), *c.user);
    if (c.project) WriteFile(ce.ProjectFile(), *c.project);
    // Copied because the table is const and the configuration directory lies under this row's own
    // root, which is not known until the environment exists.
    CLIOverrides o = c.overrides;
    if (c.config_dir_file) {
      fs::path dir = ce.env().root() / "confdir";
      WriteFile(dir / "config.toml", *c.config_dir_file);
      o.ConfigDir = dir.string();
    }
    LoadResult r = Load(c.with_overrides ? &o : nullptr);
    ASSERT_FALSE(r.error) << r.error.Text();
    ExpectSnapshot(r.config, c.want);
    // The startup loader agrees whenever every file loads.
    if (c.with_overrides) {
      // The second load runs on the same disk state, except that a missing user file has by now
      // been created by the first. The template sets nothing, so the two results still have to
      // agree.
      StartupLoad s = LoadForStartup(o);
      EXPECT_FALSE(s.error);
      EXPECT_EQ(Snapshot(s.config), Snapshot(r.config));
    }
  }
}

TEST(ConfigLoad, MissingUserFileIsCreatedOwnerOnlyFromTheTemplate) {
  ConfigEnv ce;
  LoadResult r = Load(nullptr);
  ASSERT_FALSE(r.error);
  ASSERT_TRUE(fs::exists(ce.UserFile()));
  EXPECT_EQ(ReadFile(ce.UserFile()), Golden("user_config.toml"));
  EXPECT_EQ(ModeOf(ce.UserFile()), 0600u);
  // ModeOf keeps the special bits too, and a directory can inherit setgid from its parent on some
  // systems, so only the ordinary permission bits are compared here.
  EXPECT_EQ(ModeOf(ce.UserFile().parent_path()) & 0777, 0700u);
  EXPECT_EQ(ce.rec().Find("No user-level config file found").size(), 1u);
  EXPECT_EQ(ce.rec().Find("Created default user config file").size(), 1u);
  // The project file is not created by loading.
  EXPECT_FALSE(fs::exists(ce.ProjectFile()));
  EXPECT_EQ(ce.rec().Find("No local project config file found").size(), 1u);
  // A second load reads the created file and leaves it alone.
  ce.rec().Clear();
  r = Load(nullptr);
  ASSERT_FALSE(r.error);
  EXPECT_EQ(ce.rec().Find("Loaded user-level config").size(), 1u);
  EXPECT_THAT(ce.rec().Find("Created default user config file"), IsEmpty());
}

TEST(ConfigLoad, UserFileLosesGroupAndOtherBitsAtEveryLoad) {
  ConfigEnv ce;
  WriteFile(ce.UserFile(), "[logging]\nlog = true\n");
  WriteFile(ce.ProjectFile(), "");
  // Tightening only removes group and other bits and never grants any: 0644 becomes 0600, but 0400
  // stays 0400 instead of gaining write permission. A null was means the mode was already narrow
  // enough and nothing may be logged.
  const struct {
    mode_t before, after;
    const char* was;
  } cases[] = {{0644, 0600, "-rw-r--r--"}, {0666, 0600, "-rw-rw-rw-"}, {0640, 0600, "-rw-r-----"},
               {0604, 0600, "-rw----r--"}, {0600, 0600, nullptr},     {0400, 0400, nullptr}};
  for (const auto& c : cases) {
    ce.rec().Clear();
    // The mode is set explicitly on every pass, since the previous load may have narrowed it and
    // the mode of a newly written file depends on the process umask.
    ASSERT_EQ(::chmod(ce.UserFile().c_str(), c.before), 0);
    ::chmod(ce.ProjectFile().c_str(), 0644);
    LoadResult r = Load(nullptr);
    ASSERT_FALSE(r.error);
    EXPECT_TRUE(r.config.IsLogEnabled());
    EXPECT_EQ(ModeOf(ce.UserFile()), c.after) << std::oct << c.before;
    auto logged = ce.rec().Find("Tightened user config permissions");
    if (c.was) {
      ASSERT_EQ(logged.size(), 1u);
      EXPECT_EQ(RecordedLog::Attr(logged[0], "was"), c.was);
      EXPECT_EQ(RecordedLog::Attr(logged[0], "path"), ce.UserFile().string());
    } else {
      EXPECT_THAT(logged, IsEmpty());
    }
    // The project file keeps whatever mode it has.
    EXPECT_EQ(ModeOf(ce.ProjectFile()), 0644u);
  }
}

TEST(ConfigLoad, NoHomeMeansNoUserLayer) {
  ConfigEnv ce;
  ce.env().SetEnv("HOME", std::nullopt);
  EXPECT_EQ(GetUserConfigPath(), "");
  // GetUserConfigPath has just been called without a home directory and may have logged that
  // itself; clearing leaves only the messages of Load for the count of one below.
  ce.rec().Clear();
  WriteFile(ce.ProjectFile(), "[logging]\nlog = true\n");
  LoadResult r = Load(nullptr);
  ASSERT_FALSE(r.error);
  EXPECT_TRUE(r.config.IsLogEnabled());
  EXPECT_EQ(ce.rec().Find("Could not determine home directory").size(), 1u);
}

TEST(ConfigLoad, BrokenFilesStopLoadingWithTheKeyOrPositionNamed) {
  struct Case {
    const char* name;
    std::optional<std::string> user, project;
    std::string want_prefix;           // "user" or "project"
    std::vector<std::string> want_in;  // substrings of the cause
  };
  const std::vector<Case> cases = {
      {"syntax error in the user file", "[logging]\nlog = true\nthis is not toml\n", "[logging]\nconsole = true\n",
       "user", {"toml: line 3"}},
      {"wrong type names the key", "[cloud_sync]\nenabled = \"no\"\n", std::nullopt, "user",
       {"cloud_sync.enabled", "expected a boolean, found string", "line 2"}},
      {"string key given a number", "[providers]\nclaude_cmd = 3\n", std::nullopt, "user",
       {"providers.claude_cmd", "expected a string, found integer"}},
      {"a known table given as a value", "local_sync = 3\n", std::nullopt, "user",
       {"local_sync", "expected a table, found integer"}},
      {"a known table given as an array of tables", "[[logging]]\nlog = true\n", std::nullopt, "user",
       {"logging", "expected a table, found array"}},
      {"syntax error in the project file", "[logging]\nlog = true\n", "[logging\n", "project", {"toml: line 1"}},
      {"a directory where the project file should be", "[logging]\nlog = true\n", std::nullopt, "project",
       {"read"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigEnv ce;
    if (c.user) WriteFile(ce.UserFile(), *c.user);
    if (c.project) {
      WriteFile(ce.ProjectFile(), *c.project);
    } else if (c.want_prefix == "project") {
      // A directory at the file's path exists but cannot be read as a file, which produces a read
      // failure rather than a parse error or the ordinary case of a missing file.
      fs::create_directories(ce.ProjectFile());
    }
    CLIOverrides o;
    // Silent serves as a probe: flags are layered after both files, so if it is still off in the
    // result, loading stopped before reaching them.
    o.Silent = true;
    LoadResult r = Load(&o);
    ASSERT_TRUE(r.error);
    const fs::path path = c.want_prefix == "user" ? ce.UserFile() : ce.ProjectFile();
    EXPECT_THAT(r.error.Text(), ::testing::StartsWith("failed to load " + c.want_prefix + " config " +
                                                       path.string() + ": "));
    for (const auto& s : c.want_in) EXPECT_THAT(r.error.Text(), HasSubstr(s));
    // The outer text names the file, and the cause has to stay reachable as an error of its own
    // rather than being flattened into the message.
    ASSERT_NE(r.error.Cause(), nullptr);
    // Neither later files, nor the flags, nor the environment were applied.
    EXPECT_FALSE(r.config.IsSilentEnabled());
    if (c.want_prefix == "user") {
      EXPECT_THAT(ce.rec().Find("Loaded local project config"), IsEmpty());
      EXPECT_THAT(ce.rec().Find("No local project config file found"), IsEmpty());
      EXPECT_FALSE(r.config.IsLogEnabled());  // the failing file contributes nothing
    } else {
      EXPECT_TRUE(r.config.IsLogEnabled());  // the user layer stands
    }
  }
}

// A configuration file that does not decode must not switch back on what
// the user switched off in it.
TEST(ConfigLoad, StartupKeepsPrivacySwitchesOfBrokenFilesAndLoadedLayers) {
  struct Case {
    const char* name;
    std::optional<std::string> user, project;
    std::map<std::string, std::string> want;
    std::vector<std::string> kept_off;
    std::vector<std::string> failed;  // "user", "project"
  };
  // Spacing, indentation and a trailing comment vary on purpose, because a file with a syntax
  // error has to be searched for its switches without a parsed tree. Redaction and log are set as
  // well but are not among the four switches that survive a broken file, so rows using this block
  // expect both at their defaults.
  const std::string off_block =
      "[cloud_sync]\nenabled = false # no uploads\n\n[analytics]\n  enabled=false\n[version_check]\nenabled = "
      "false\n[telemetry]\nprompts = false\n[redaction]\nenabled = false\n[logging]\nlog = true\n";
  // Only a false under the right plain table counts. In the "later true" row the repeated table
  // makes the file undecodable, and the last value, true, decides, so kept_off is empty although
  // the file is still listed as failed. An array of tables or an unclosed header does not open a
  // table for this purpose. When both files are broken, kept_off lists the user file's keys before
  // the project file's.
  const std::vector<Case> cases = {
      {"syntax error after the switches", off_block + "oops =\n", std::nullopt,
       {{"cloud_sync", "false"}, {"analytics", "false"}, {"version_check", "false"}, {"prompts_disabled", "true"}},
       {"cloud_sync.enabled", "analytics.enabled", "version_check.enabled", "telemetry.prompts"},
       {"user"}},
      {"syntax error before the switches", "= broken\n" + off_block, std::nullopt,
       {{"cloud_sync", "false"}, {"analytics", "false"}, {"version_check", "false"}, {"prompts_disabled", "true"}},
       {"cloud_sync.enabled", "analytics.enabled", "version_check.enabled", "telemetry.prompts"},
       {"user"}},
      {"dotted keys at the top level", "cloud_sync.enabled = false\nanalytics . enabled = false\n[x\n",
       std::nullopt, {{"cloud_sync", "false"}, {"analytics", "false"}}, {"cloud_sync.enabled", "analytics.enabled"},
       {"user"}},
      {"a type error elsewhere: the parsed tree is used, inline tables too",
       "cloud_sync = { enabled = false }\n[telemetry]\nprompts = false\n[logging]\nlog = \"yes\"\n", std::nullopt,
       {{"cloud_sync", "false"}, {"prompts_disabled", "true"}}, {"cloud_sync.enabled", "telemetry.prompts"},
       {"user"}},
      {"a later true wins over an earlier false",
       "[cloud_sync]\nenabled = false\n[cloud_sync]\nenabled = true\n", std::nullopt, {}, {}, {"user"}},
      {"switches under an unknown or unreadable table do not count",
       "[cloud]\nenabled = false\n[[analytics]]\nenabled = false\n[\"version_check\" \nenabled = false\n",
       std::nullopt, {}, {}, {"user"}},
      {"a broken user file does not stop the project file",
       "[cloud_sync]\nenabled = false\n!!!\n", "[providers]\nclaude_cmd = \"proj\"\n[logging]\nlog = true\n",
       {{"cloud_sync", "false"}, {"claude_cmd", "proj"}, {"log", "true"}}, {"cloud_sync.enabled"}, {"user"}},
      {"a broken project file keeps the user layer",
       "[analytics]\nenabled = false\n[providers]\ncodex_cmd = \"mine\"\n", "[cloud_sync]\nenabled = false\n[[[\n",
       {{"analytics", "false"}, {"cloud_sync", "false"}, {"codex_cmd", "mine"}}, {"cloud_sync.enabled"},
       {"project"}},
      {"both broken", "[analytics]\nenabled = false\n[[[\n", "[cloud_sync]\nenabled = false\n[[[\n",
       {{"analytics", "false"}, {"cloud_sync", "false"}}, {"analytics.enabled", "cloud_sync.enabled"},
       {"user", "project"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigEnv ce;
    // Gives the environment layer a visible effect, just as DebugDir below does for the flags.
    // Both must show up in every row even though at least one file failed.
    ce.env().SetEnv("OTEL_SERVICE_NAME", "env-svc");
    if (c.user) WriteFile(ce.UserFile(), *c.user);
    if (c.project) WriteFile(ce.ProjectFile(), *c.project);
    CLIOverrides o;
    o.DebugDir = "/flag/debug";
    StartupLoad s = LoadForStartup(o);
    ASSERT_TRUE(s.error);
    std::vector<std::string> failed_paths;
    // Turns the short names into this row's actual paths, keeping their order, since failed_paths
    // is compared as an ordered list with the user file first.
    for (const auto& f : c.failed) failed_paths.push_back((f == "user" ? ce.UserFile() : ce.ProjectFile()).string());
    EXPECT_EQ(s.failed_paths, failed_paths);
    // With two broken files the error describes the first failure only; the second is visible
    // solely through failed_paths.
    EXPECT_THAT(s.error.Text(), ::testing::StartsWith("failed to load " + c.failed[0] + " config " + failed_paths[0]));
    EXPECT_EQ(s.kept_off, c.kept_off);
    auto want = c.want;
    want["debug_dir"] = "/flag/debug";   // flags still apply
    want["service_name"] = "env-svc";   // and the environment
    ExpectSnapshot(s.config, want);

    ReportStartupLoadFailure(s);
    EXPECT_THAT(ce.user_out(), HasSubstr("Warning: "));
    for (const auto& p : failed_paths) EXPECT_THAT(ce.user_out(), HasSubstr(p));
    for (const auto& k : c.kept_off) EXPECT_THAT(ce.user_out(), HasSubstr(k));
    // Compares two truth values, so the "stay off" wording has to be present when switches were
    // kept and absent when none were. A plain substring check would miss the second half.
    EXPECT_EQ(ce.user_out().find("stay off") != std::string::npos, !c.kept_off.empty());
  }
}

TEST(ConfigLoad, StartupWarningRespectsSilentAndSuccess) {
  ConfigEnv ce;
  WriteFile(ce.UserFile(), "[[[\n");
  CLIOverrides silent;
  silent.Silent = true;
  // The silence comes from the command line here, so it holds although the only file with settings
  // is broken.
  ReportStartupLoadFailure(LoadForStartup(silent));
  EXPECT_EQ(ce.user_out(), "");
  // A silent setting inside the broken file itself is not read: the
  // user is told that the file is broken.
  WriteFile(ce.UserFile(), "[logging]\nsilent = true\n[[[\n");
  ReportStartupLoadFailure(LoadForStartup(CLIOverrides{}));
  EXPECT_THAT(ce.user_out(), HasSubstr("Warning: could not load the configuration: failed to load user config"));
  // A silent setting of a file that loaded is honoured.
  WriteFile(ce.UserFile(), "[logging]\nsilent = true\n");
  WriteFile(ce.ProjectFile(), "[[[\n");
  // Captured output accumulates over the test, so silence is shown by comparing with a copy taken
  // beforehand, not by expecting an empty string.
  std::string before = ce.user_out();
  ReportStartupLoadFailure(LoadForStartup(CLIOverrides{}));
  EXPECT_EQ(ce.user_out(), before);
  fs::remove(ce.ProjectFile());
  before = ce.user_out();
  // Empties the user file to remove its silent setting. Otherwise the lack of output could come
  // from silence and would not prove that a successful load reports nothing. Empty text is valid
  // TOML.
  WriteFile(ce.UserFile(), "");
  ReportStartupLoadFailure(LoadForStartup(CLIOverrides{}));
  EXPECT_EQ(ce.user_out(), before);
}

// ---- Validation ----

TEST(ConfigValidate, ReportsExistenceParseErrorsAndUnknownKeys) {
  struct Case {
    const char* name;
    std::optional<std::string> text;  // nullopt: no file
    bool exists, valid;
    std::vector<std::string> unknown;
  };
  // An unknown key is reported at the outermost level that is not recognised, and its contents are
  // not listed: [foo] with a and b gives just foo, while [logging.extra] gives logging.extra
  // because logging itself is known. A part containing a space or a dot is quoted, which keeps the
  // single key "x.y" distinct from a y nested in x. Unknown keys leave the file valid; syntax and
  // type errors do not.
  const std::vector<Case> cases = {
      {"missing file", std::nullopt, false, false, {}},
      {"the template", std::string(ConfigTemplate()), true, true, {}},
      {"unknown table with keys is reported once", "[foo]\na = 1\nb = 2\n", true, true, {"foo"}},
      {"unknown key of a known table", "[local_sync]\nbogus = true\n", true, true, {"local_sync.bogus"}},
      {"file order is kept",
       "zeta = 1\n[logging]\nzz = 1\naa = 2\n[alpha]\nx = 1\n[providers]\nclaude = \"c\"\n", true, true,
       {"zeta", "logging.zz", "logging.aa", "alpha", "providers.claude"}},
      {"nested unknown tables are reported by their outermost unknown key",
       "[foo.bar]\nx = 1\n[logging.extra]\ny = 2\n", true, true, {"foo", "logging.extra"}},
      {"unusual key parts are quoted", "[logging]\n\"odd key\" = 1\n\"x.y\" = 2\n", true, true,
       {"logging.\"odd key\"", "logging.\"x.y\""}},
      {"syntax error", "[logging\n", true, false, {}},
      {"type error", "[logging]\nconsole = 1\n", true, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigEnv ce;
    fs::path p = ce.env().root() / "check.toml";
    if (c.text) WriteFile(p, *c.text);
    ConfigFileValidation v = ValidateConfigFile(p.string());
    EXPECT_EQ(v.Path, p.string());
    EXPECT_EQ(v.Exists, c.exists);
    EXPECT_EQ(v.Valid, c.valid);
    // A missing file is invalid but has no parse error, so the text must be empty when the file is
    // valid or absent and non-empty only for a file that exists and failed.
    EXPECT_EQ(v.ParseError.empty(), c.valid || !c.exists) << v.ParseError;
    EXPECT_EQ(v.UnknownKeys, c.unknown);
  }
}

TEST(ConfigPaths, DefaultPathsFollowHomeAndWorkingDirectory) {
  ConfigEnv ce;
  EXPECT_EQ(GetUserConfigPath(), ce.UserFile().string());
  EXPECT_EQ(GetLocalConfigPath(), (fs::current_path() / ".vellumark/cli/config.toml").string());
}

TEST(ConfigGetters, ProviderCommands) {
  Config c;
  c.Providers.ClaudeCmd = "my-claude";
  c.Providers.CopilotIDEInsidersCmd = "ci";
  c.Providers.CopilotIDEVSCodiumInsidersCmd = "cvi";
  c.Providers.CursorCloudCmd = "xdg-open";
  // Lookup goes by provider ID, not by TOML key, so "copilotide_insiders" and "claude_cmd" find
  // nothing even though similar keys exist in the file. A known provider without a command, such
  // as codex here, gives the same empty string as an unknown one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"claude", "my-claude"}, {"Claude", "my-claude"}, {"CLAUDE", "my-claude"},
      {"copilotide-insiders", "ci"}, {"copilotide-vscodium-insiders", "cvi"}, {"cursorcloud", "xdg-open"},
      {"codex", ""}, {"copilotide_insiders", ""}, {"claude_cmd", ""}, {"nope", ""}, {"", ""},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(c.GetProviderCmd(id), want) << id;
}

// ---- Project file creation ----

TEST(ConfigFiles, EnsureDefaultProjectConfig) {
  ConfigEnv ce;
  EnsureDefaultProjectConfig("");
  ASSERT_TRUE(fs::exists(ce.ProjectFile()));
  EXPECT_EQ(ReadFile(ce.ProjectFile()), Golden("project_config.toml"));
  EXPECT_EQ(ModeOf(ce.ProjectFile()), 0600u);
  EXPECT_EQ(ce.rec().Find("Created default project config file").size(), 1u);

  // An existing file is never rewritten.
  WriteFile(ce.ProjectFile(), "[logging]\nlog = true\n");
  EnsureDefaultProjectConfig("");
  EXPECT_EQ(ReadFile(ce.ProjectFile()), "[logging]\nlog = true\n");

  // A configuration directory gets config.toml directly inside it.
  fs::path dir = ce.env().root() / "a/b";
  // Neither a nor b exists yet, so the missing parent directories have to be created as well. No
  // .vellumark/cli part is added below a directory that was given explicitly.
  EnsureDefaultProjectConfig(dir.string());
  EXPECT_EQ(ReadFile(dir / "config.toml"), Golden("project_config.toml"));

  // A directory that cannot be created is only logged.
  WriteFile(ce.env().root() / "file", "x");
  // "file" is a regular file, so no directory can be made beneath it. The function returns
  // nothing, which leaves the log record as the only sign of the failure.
  EnsureDefaultProjectConfig((ce.env().root() / "file/sub").string());
  EXPECT_EQ(ce.rec().Find("Could not create config directory").size(), 1u);
}

// ---- Saving preferences ----

TEST(ConfigSave, UpsertTOMLSection) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    std::string content, section;
    Pairs pairs;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"appended after exactly one blank line", "[a]\nx = 1\n\n\n", "skills",
       {{"view_mode", "sparse"}, {"default_location", "global"}},
       "[a]\nx = 1\n\n[skills]\nview_mode = \"sparse\"\ndefault_location = \"global\"\n"},
      {"appended to empty content", "", "resume", {{"view_mode", "dense"}}, "[resume]\nview_mode = \"dense\"\n"},
      {"appended to content without a final newline", "# c", "resume", {{"last_agent", "pi"}},
       "# c\n\n[resume]\nlast_agent = \"pi\"\n"},
      {"replaces the table up to the next header", "# top\n[resume]\n# old\nview_mode = \"x\"\n\n[next]\ny = 2\n",
       "resume", {{"view_mode", "sparse"}, {"last_agent", "codex"}},
       "# top\n[resume]\nview_mode = \"sparse\"\nlast_agent = \"codex\"\n[next]\ny = 2\n"},
      {"replaces a last table to the end", "[a]\n[resume]\nold = 1\n", "resume", {{"view_mode", "x"}},
       "[a]\n[resume]\nview_mode = \"x\"\n"},
      {"empty values are left out", "[skills]\nview_mode = \"sparse\"\ndefault_location = \"global\"\n", "skills",
       {{"view_mode", ""}, {"default_location", "project"}}, "[skills]\ndefault_location = \"project\"\n"},
      {"a header with a trailing comment does not match", "[resume] # mine\nk = 1\n", "resume",
       {{"view_mode", "x"}}, "[resume] # mine\nk = 1\n\n[resume]\nview_mode = \"x\"\n"},
      {"an indented header matches", "  [resume]  \nk = 1\n[z]", "resume", {{"view_mode", "x"}},
       "[resume]\nview_mode = \"x\"\n[z]"},
      {"values are escaped", "", "resume", {{"last_agent", "a\"b\\c\nd\x1b"}},
       "[resume]\nlast_agent = \"a\\\"b\\\\c\\nd\\u001B\"\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UpsertTOMLSection(c.content, c.section, c.pairs), c.want) << c.name;
    // What is written reads back.
    Config cfg;
    // Starts from empty content so that only the generated table and its escaping are decoded, not
    // the text surrounding it in the row.
    std::string out = UpsertTOMLSection("", c.section, c.pairs);
    EXPECT_FALSE(DecodeTOML(out, "upsert", cfg)) << c.name;
  }
}

TEST(ConfigSave, ResumeAndSkillsPrefs) {
  ConfigEnv ce;
  // No user file exists yet, so the save has to start from the template and not from empty text;
  // the comparison below relies on the template's contents around the new table.
  ASSERT_FALSE(SaveResumePrefs("sparse", "codex"));
  std::string user = Golden("user_config.toml");
  size_t at = user.find("[resume]\n");
  size_t next = user.find("[redaction]\n");
  ASSERT_NE(at, std::string::npos);
  ASSERT_NE(next, std::string::npos);
  // The template holds a [resume] table directly followed by [redaction]. Everything before the
  // first and from the second onwards must survive unchanged, while the commented examples inside
  // [resume] give way to the two saved values.
  std::string want = user.substr(0, at) + "[resume]\nview_mode = \"sparse\"\nlast_agent = \"codex\"\n" + user.substr(next);
  EXPECT_EQ(ReadFile(ce.UserFile()), want);
  EXPECT_EQ(ModeOf(ce.UserFile()), 0600u);
  LoadResult r = Load(nullptr);
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.config.GetResumeViewMode(), "sparse");
  EXPECT_EQ(r.config.GetResumeLastAgent(), "codex");

  // Skills: appended after one blank line; a location-only save drops the view mode.
  ASSERT_EQ(::chmod(ce.UserFile().c_str(), 0640), 0);
  // The widened mode has to be checked before anything calls Load again, because loading would
  // narrow 0640 to 0600 and hide whether the save preserved it.
  ASSERT_FALSE(SaveSkillsPrefs("sparse", "project"));
  EXPECT_EQ(ReadFile(ce.UserFile()), want + "\n[skills]\nview_mode = \"sparse\"\ndefault_location = \"project\"\n");
  EXPECT_EQ(ModeOf(ce.UserFile()), 0640u);  // an existing file keeps its mode
  // The whole table is replaced, so an empty view mode erases the "sparse" saved a moment ago
  // instead of leaving it in place. A caller that wants to keep a value has to pass it again.
  ASSERT_FALSE(SaveSkillsPrefs("", "global"));
  EXPECT_EQ(ReadFile(ce.UserFile()), want + "\n[skills]\ndefault_location = \"global\"\n");

  // A symbolic link to the user file survives a save.
  fs::path real = ce.env().root() / "dotfiles/config.toml";
  fs::create_directories(real.parent_path());
  fs::rename(ce.UserFile(), real);
  // Renaming a new file onto the link's own path would replace the link with a regular file and
  // leave the real one stale. The checks therefore require both that the link is still a link and
  // that its target received the new table.
  fs::create_symlink(real, ce.UserFile());
  ASSERT_FALSE(SaveResumePrefs("dense", "pi"));
  EXPECT_TRUE(fs::is_symlink(ce.UserFile()));
  EXPECT_THAT(ReadFile(real), HasSubstr("[resume]\nview_mode = \"dense\"\nlast_agent = \"pi\"\n[redaction]"));
}

// A save killed before its rename leaves its temporary file: the next save
// removes those of its own naming that no writer holds, and nothing else.
TEST(ConfigSave, RemovesTheTemporaryFilesOfKilledSaves) {
  ConfigEnv ce;
  ASSERT_FALSE(SaveResumePrefs("sparse", "codex"));
  const fs::path dir = fs::path(ce.UserFile()).parent_path();
  struct Leftover {
    const char* name;
    bool held;  // a writer holds its lock: still being written
    // Only a leading dot, the exact file name and ".tmp" followed by nothing but digits mark a
    // leftover as removable, and then only while no lock is held on it. The rows each break one of
    // these conditions, apart from the first.
    bool removed;
  } leftovers[] = {
      {".config.toml.tmp123456789", false, true},
      {".config.toml.tmp42", true, false},
      {".config.toml.tmp-Ab3xYz", false, false},  // another naming: not known to be ours
      {".config.toml.tmp12a", false, false},
      {".other.toml.tmp1234", false, false},
      {"config.toml.tmp1234", false, false},
  };
  std::vector<int> held;
  for (const auto& l : leftovers) {
    WriteFile(dir / l.name, "[resume]\nview_mode = \"spa");
    if (l.held) {
      held.push_back(::open((dir / l.name).c_str(), O_RDONLY | O_CLOEXEC));
      // An flock lock belongs to the open file description, so a separate open of the same file
      // conflicts with it even within one process. That lets the test play the other writer
      // without starting a second process.
      ASSERT_EQ(::flock(held.back(), LOCK_EX), 0);
    }
  }
  ASSERT_FALSE(SaveSkillsPrefs("", "global"));
  // The descriptors stay open until the save has finished, because closing them releases the locks
  // and the held file would then count as abandoned.
  for (int fd : held) ::close(fd);
  for (const auto& l : leftovers) EXPECT_EQ(fs::exists(dir / l.name), !l.removed) << l.name;
  EXPECT_THAT(ReadFile(ce.UserFile()), HasSubstr("[skills]\ndefault_location = \"global\"\n"));
}

// Each block stops a save at a later step: finding the path, creating the directory, reading the
// existing file. The scopes give every step its own environment, so the unset HOME of the first
// does not reach the others.
TEST(ConfigSave, Failures) {
  {
    ConfigEnv ce;
    ce.env().SetEnv("HOME", std::nullopt);
    EXPECT_EQ(SaveResumePrefs("dense", "").Text(), "could not determine user config path");
  }
  {
    ConfigEnv ce;
    // A regular file sits where the first directory of the path belongs, so creating the cli
    // directory below it must fail.
    WriteFile(ce.env().home() / ".vellumark", "not a directory");
    EXPECT_THAT(SaveSkillsPrefs("dense", "").Text(), ::testing::StartsWith("creating config directory: "));
  }
  {
    ConfigEnv ce;
    fs::create_directories(ce.UserFile());  // a directory cannot be read as the file
    EXPECT_THAT(SaveSkillsPrefs("dense", "").Text(), ::testing::StartsWith("reading config: "));
  }
}

}  // namespace
}  // namespace vellumark::config
