// A small command-line parser with nested commands, aliases, persistent
// (inherited), local, hidden and repeatable flags, argument-count rules and
// plain help/usage output. Its error texts are the ones the front end keys on
// ("unknown command", "unknown flag", "flag needs an argument", ...).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "pkg/core/error.h"

namespace vellumark::cli {

class Command;

enum class FlagKind { Bool, String, StringSlice, Int };

struct Flag {
  std::string name;
  char shorthand = 0;
  std::string usage;
  FlagKind kind = FlagKind::Bool;
  bool hidden = false;
  bool changed = false;
  std::string default_text;  // shown in help
  bool* b = nullptr;
  std::string* s = nullptr;
  std::vector<std::string>* slice = nullptr;
  int* i = nullptr;
  bool no_split = false;  // repeatable string list that keeps commas
  // Runs after the value was stored (for flags bound to extra state).
  std::function<void()> on_set;
};

class FlagSet {
 public:
  Flag& Bool(const std::string& name, char shorthand, bool* target, bool def, const std::string& usage);
  Flag& String(const std::string& name, char shorthand, std::string* target, const std::string& def,
               const std::string& usage);
  // Repeatable: every use appends; comma-separated values are split.
  Flag& StringSlice(const std::string& name, char shorthand, std::vector<std::string>* target,
                    const std::vector<std::string>& def, const std::string& usage);
  // Repeatable without comma splitting.
  Flag& StringArray(const std::string& name, char shorthand, std::vector<std::string>* target,
                    const std::string& usage);
  Flag& Int(const std::string& name, char shorthand, int* target, int def, const std::string& usage);

  Flag* Lookup(const std::string& name);
  Flag* LookupShort(char c);
  const std::vector<std::unique_ptr<Flag>>& flags() const { return flags_; }
  void MarkHidden(const std::string& name);

 private:
  Flag& Add(Flag f);
  std::vector<std::unique_ptr<Flag>> flags_;
  friend class Command;
};

using Args = std::vector<std::string>;
using ArgsRule = std::function<core::Error(const Command&, const Args&)>;
ArgsRule NoArgs();
ArgsRule ArbitraryArgs();
ArgsRule ExactArgs(int n);
ArgsRule MaximumNArgs(int n);
ArgsRule MinimumNArgs(int n);
ArgsRule RangeArgs(int min, int max);

class Command {
 public:
  std::string use;  // "run [provider-id]": first word is the name
  std::vector<std::string> aliases;
  std::string short_help;
  std::string long_help;
  std::string example;
  bool hidden = false;
  ArgsRule args;  // default: subcommand-aware legacy rule
  // Runs before the command, inherited by descendants (nearest wins).
  std::function<core::Error(Command&, const Args&)> persistent_pre_run;
  std::function<core::Error(Command&, const Args&)> run;

  Command() = default;
  Command(std::string u, std::string s) : use(std::move(u)), short_help(std::move(s)) {}

  std::string Name() const;
  bool HasAlias(const std::string& n) const;
  Command* AddCommand(std::unique_ptr<Command> c);
  Command* parent() const { return parent_; }
  const std::vector<std::unique_ptr<Command>>& commands() const { return children_; }
  Command* Root();
  std::string CommandPath() const;  // "vellumark sync"

  FlagSet& Flags() { return local_; }
  FlagSet& PersistentFlags() { return persistent_; }
  // A flag visible to this command: local, own persistent or inherited.
  Flag* LookupFlag(const std::string& name);
  bool Changed(const std::string& name);

  // Help/usage text.
  std::string UsageString();
  std::string HelpString();
  // The command's manual page in roff (man(7)) form: name, synopsis,
  // description, options, inherited options, examples and related pages.
  // Hidden flags and commands are left out.
  std::string ManPage(std::string_view version);

  // Finds the command an argument list resolves to (flags skipped), and the
  // remaining arguments. Returns this command when nothing matches.
  std::pair<Command*, Args> Find(const Args& args);

 private:
  Flag* LookupShortFlag(char c);
  std::vector<Flag*> VisibleFlags(bool inherited);
  FlagSet local_, persistent_;
  std::vector<std::unique_ptr<Command>> children_;
  Command* parent_ = nullptr;
  friend struct Parser;
};

struct Settings {
  std::string version;           // enables --version (and -v when free)
  std::string version_template;  // "{version} (Vellumark)\n"
  // Builds the help command; default: none.
  std::function<void(Command& root)> install_help;
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  // Called with every error the parser or a command returns.
  std::function<void(std::ostream& err, const core::Error&)> error_reporter;
};

struct ExecuteResult {
  core::Error error;
  Command* command = nullptr;  // the command the arguments resolved to
};

// Parses args (without the program name) and runs the resolved command.
ExecuteResult Execute(Command& root, const Args& args, const Settings& settings);

// Adds the hidden "man [command]" command, which prints the manual page of
// the root or of the named command.
void InstallManCommand(Command& root, std::string version);

// Default error report: "Error: <text>" on one line (red on a terminal).
void DefaultErrorReport(std::ostream& err, const core::Error& e);

}  // namespace vellumark::cli
