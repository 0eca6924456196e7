/*
 * Builds the `check` command, which reports on the two configuration files and then on the agents.
 * CreateCheckCommand sets up the flags and a run handler that settles the provider IDs and rejects
 * bad flag combinations before any report is printed. It then runs CheckConfigFiles, followed by
 * CheckSingleProvider for exactly one ID or CheckAllProviders otherwise. Both send failures
 * through FormatCheckFailure, whose batch flag picks the short text. The results are joined only
 * at the end, so a bad configuration file does not stop the provider checks.
 */
#include "pkg/cmd/check.h"

#include <iostream>
#include <vector>

#include <fmt/format.h>

#include "pkg/analytics/analytics.h"
#include "pkg/cmd/helpers.h"
#include "pkg/config/config.h"
#include "pkg/log/log.h"
#include "pkg/registry/registry.h"
#include "pkg/core/strings.h"

namespace vellumark::cmd {
namespace {

const char* kDivider = "\n--------\n";
// The inner quotes are part of the text, so the printed examples show the path already quoted for
// a shell.
const char* kCustomPath = "\"/custom/path/to/agent\"";

// Lists one example line for each provider registered when the command is created. With an empty
// registry only the general example is left, and that same test is what makes `ids[0]` valid.
std::string CheckExample(registry::Registry& reg) {
  std::string ex = "\n# Check all coding agents\nvellumark check";
  auto ids = reg.ListIDs();
  if (!ids.empty()) {
    ex += "\n\n# Check specific coding agent";
    for (const auto& id : ids) ex += "\nvellumark check " + id;
    ex += "\n\n# Check a specific coding agent with a custom command\nvellumark check " + ids[0] + " -c " + kCustomPath;
  }
  return ex;
}

// The order of the tests matters: Valid means something only for a file that exists, and unknown
// keys only for one that parsed. A missing file is shown as information, not as an error.
void PrintConfigResult(std::ostream& out, const std::string& label, const config::ConfigFileValidation& v) {
  out << "\n";
  if (!v.Exists) {
    out << "  ℹ️  " << label << ": not found\n     " << v.Path << "\n";
  } else if (!v.Valid) {
    out << "  ❌ " << label << ": invalid TOML\n     " << v.Path << "\n     Error: " << v.ParseError << "\n";
  } else if (!v.UnknownKeys.empty()) {
    out << "  ⚠️  " << label << ": valid TOML, but has unknown keys\n     " << v.Path << "\n";
    for (const auto& k : v.UnknownKeys) out << "     • unknown key: " << k << "\n";
  } else {
    out << "  ✅ " << label << ": valid\n     " << v.Path << "\n";
  }
}

// Prints the report of both files; true when neither existing file is
// broken or carries unknown keys.
bool CheckConfigFiles(std::ostream& out) {
  out << "\n📋 Configuration Files\n";
  bool ok = true;
  bool any = false;
  // An empty path means the location could not be worked out; it is skipped without touching `ok`.
  // If both are empty, the report ends in a warning but the function still returns true.
  auto one = [&](const std::string& path, const std::string& label) {
    if (path.empty()) return;
    any = true;
    auto v = config::ValidateConfigFile(path);
    PrintConfigResult(out, label, v);
    // A file that does not exist passes, so a user with no configuration at all is not failed for
    // it.
    if (v.Exists && (!v.Valid || !v.UnknownKeys.empty())) ok = false;
  };
  one(config::GetUserConfigPath(), "User config");
  one(config::GetLocalConfigPath(), "Project config");
  if (!any) out << "  ⚠️  Could not determine config file paths\n";
  return ok;
}

void PrintReady(std::ostream& out, const std::string& name, const spi::CheckResult& r) {
  out << "\n✨ " << name << " is installed and ready! ✨\n\n";
  if (!r.Version.empty()) out << "  📦 Version: " << r.Version << "\n";
  out << "  📍 Location: " << r.Location << "\n";
  out << "  ✅ Status: All systems go!\n";
}

void PrintUnknownCheckProvider(std::ostream& out, registry::Registry& reg, const std::string& id) {
  out << "❌ Provider '" << id << "' is not a valid provider implementation\n\n";
  auto ids = reg.ListIDs();
  if (ids.empty()) return;
  out << "The registered providers are:\n";
  for (const auto& rid : ids) {
    auto p = reg.Get(rid);
    // Falls back to the ID when the lookup fails, so the line is never left without a name.
    out << "  • " << rid << " - " << (p.ok() ? (*p)->Name() : rid) << "\n";
  }
  out << "\nExample: vellumark check " << ids[0] << "\n";
}

// Gives the detailed report for one provider. An unknown ID prints the list of valid ones and
// hands back the registry's own error; a failed check prints the full help text and returns a
// general error.
core::Error CheckSingleProvider(std::ostream& out, registry::Registry& reg, const std::string& id,
                                const std::string& custom_command) {
  auto p = reg.Get(id);
  if (!p.ok()) {
    PrintUnknownCheckProvider(out, reg, id);
    return p.error();
  }
  auto& provider = *p;
  std::string name = provider->Name();
  analytics::SetAgentProviders({name});
  spi::CheckResult r = provider->Check(custom_command);
  if (r.Success) {
    PrintReady(out, name, r);
    out << "\n🚀 Ready to sync your sessions! 💪\n";
    // A positional ID arrives here as it was typed, so it is lower-cased for the hint: `Claude`,
    // if the registry accepts it, is shown as `claude`.
    out << "   • vellumark run " << core::ASCIILower(id) << "\n";
    out << "   • vellumark sync - Save markdown files for existing sessions\n\n";
    return {};
  }
  out << FormatCheckFailure(id, name, custom_command, false, r);
  return core::Error::New("check failed");
}

// Takes `ids` by value because an empty list, meaning no selection, is replaced here by the whole
// registry.
core::Error CheckAllProviders(std::ostream& out, registry::Registry& reg, std::vector<std::string> ids) {
  if (ids.empty()) ids = reg.ListIDs();
  // A first pass gathers the names so that analytics has the full set before the first check runs.
  // It skips the same unknown IDs as the loop below.
  std::vector<std::string> names;
  for (const auto& id : ids) {
    auto p = reg.Get(id);
    if (p.ok()) names.push_back((*p)->Name());
  }
  analytics::SetAgentProviders(names);
  std::vector<std::string> available;
  bool first = true;
  for (const auto& id : ids) {
    auto p = reg.Get(id);
    if (!p.ok()) continue;
    // The divider goes before each report except the first. Keeping a flag rather than testing the
    // index matters because skipped IDs print nothing and must not leave a stray divider.
    if (!first) out << kDivider;
    first = false;
    std::string name = (*p)->Name();
    // No custom command can apply here, since the run handler accepts one only together with a
    // single ID.
    spi::CheckResult r = (*p)->Check("");
    if (r.Success) {
      available.push_back(id);
      PrintReady(out, name, r);
    } else {
      out << FormatCheckFailure(id, name, "", true, r);
    }
  }
  out << kDivider;
  // One working provider is enough for the batch to succeed; the others have had their failures
  // printed but do not change the result.
  if (!available.empty()) {
    out << "\n🚀 Ready to sync your sessions! 💪\n";
    for (const auto& id : available) out << "   • vellumark run " << id << "\n";
    out << "   • vellumark sync - Save markdown files for existing sessions\n\n";
    return {};
  }
  out << "\n⚠️  No providers are currently available\n";
  out << "   Install at least one provider to use Vellumark\n";
  out << "\n💡 Tip: Use 'vellumark check <provider>' for detailed installation help\n";
  // The example is drawn from the whole registry, not from the IDs just checked.
  auto all = reg.ListIDs();
  out << "   Example: vellumark check " << (all.empty() ? std::string("<provider>") : all[0]) << "\n";
  return core::Error::New("check failed");
}

}  // namespace

std::string FormatCheckFailure(const std::string& provider_id, const std::string& name,
                               const std::string& custom_command, bool batch, const spi::CheckResult& result) {
  const std::string& msg = result.ErrorMessage;
  // A blank custom command such as two spaces counts as none. With a real one, the user named a
  // specific program, so its absence falls through to the failure text below.
  if (result.ErrorType == "not_found" && core::TrimSpace(custom_command).empty()) {
    std::string s = "\nℹ️  " + name + " not found.\n";
    if (batch) return s + "   Optional — skipping. Run `vellumark check " + provider_id + "` for setup.\n";
    if (!msg.empty()) s += "\n" + msg + "\n";
    return s;
  }
  std::string s = "\n❌ " + name + " check failed!\n";
  if (msg.empty()) return s;
  if (!batch) return s + "\n" + msg + "\n";
  // Batch mode keeps only the first line of the message: `claude command not found on PATH
  // \nInstall it with:...` becomes `claude command not found on PATH`. Without a newline, find
  // gives npos and substr takes the whole message.
  return s + "\n  Error: " + core::TrimSpace(msg.substr(0, msg.find('\n'))) + "\n";
}

std::unique_ptr<cli::Command> CreateCheckCommand() {
  auto& reg = registry::GetRegistry();
  auto c = std::make_unique<cli::Command>(
      "check [provider-id]", "Check if the configuration is valid and terminal coding agents are properly installed");
  c->long_help =
      "Check if the configuration is valid and terminal coding agents are properly installed and can be invoked by "
      "Vellumark.\n\nEnsures the user level and project level configuration files are valid.\n\nBy default, checks "
      "all registered coding agents providers.\nSpecify a specific agent ID to check only a specific coding agent.";
  c->example = CheckExample(reg);
  c->args = cli::MaximumNArgs(1);

  struct Values {
    std::string command;
    std::vector<std::string> providers;
    std::vector<std::string> user_data_dirs;
  };
  // The flags write into these fields through raw pointers, while the handler holds a shared copy.
  // That keeps the values alive after this function returns.
  auto v = std::make_shared<Values>();
  c->Flags().String("command", 'c', &v->command, "", "custom agent execution command for the provider");
  AddProvidersFlag(*c, &v->providers);
  AddUserDataDirFlag(*c, &v->user_data_dirs);

  c->run = [v](cli::Command&, const cli::Args& args) -> core::Error {
    auto& reg = registry::GetRegistry();
    std::ostream& out = std::cout;
    log::Info("Running in check-install mode");
    registry::ApplyUserDataDirOverrides(v->user_data_dirs);
    auto ids = ResolveProviderIDs(reg, args, v->providers);
    if (!ids.ok()) return ids.error();
    // One command line cannot fit several agents, so exactly one ID is required. An empty list has
    // to be refused as well, because further down it would mean all providers.
    if (!v->command.empty()) {
      if (ids->empty()) {
        auto all = reg.ListIDs();
        std::string example = all.empty() ? std::string("vellumark check <provider> -c ")
                                           : "vellumark check " + all[0] + " -c ";
        return core::NewValidationError("The -c/--command flag requires a provider to be specified.\nExample: " +
                                        example + kCustomPath);
      }
      if (ids->size() > 1) {
        return core::NewValidationError("The -c/--command flag can only be used with a single provider ID");
      }
    }
    bool config_ok = CheckConfigFiles(out);
    out << kDivider;
    // The count decides the form, not how the ID was given: `--providers claude` gets the same
    // detailed report as the positional `claude`. Zero or several IDs go to the batch check.
    core::Error err = ids->size() == 1 ? CheckSingleProvider(out, reg, (*ids)[0], v->command)
                                       : CheckAllProviders(out, reg, *ids);
    out.flush();
    // When both parts fail, the provider error is the one returned; the configuration problem is
    // still visible in the printed report.
    if (err) return err;
    if (!config_ok) return core::Error::New("config check failed");
    return {};
  };
  return c;
}

}  // namespace vellumark::cmd
