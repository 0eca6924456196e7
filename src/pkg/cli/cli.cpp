/*
 * Implements a command tree, its flags and the run of one command line. Commands own their
 * children and hold a raw pointer back to the parent; flags write straight into variables the
 * caller supplied. Execute drives it all: Find walks the tree to the target command,
 * Parser::ParseFlags stores flag values and gathers positional arguments, then the argument rule,
 * the nearest pre-run hook and the command's run function follow, each only if nothing failed
 * before it. Help, usage and manual pages are built from the same tree and flag lists, so a newly
 * registered flag or command appears there without further work.
 */
#include "pkg/cli/cli.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <sstream>

#include <fmt/format.h>

namespace vellumark::cli {

// ---- flags ----

Flag& FlagSet::Add(Flag f) {
  // Each flag lives in its own heap allocation, so the reference returned here, and pointers from
  // Lookup, stay valid when the vector grows.
  flags_.push_back(std::make_unique<Flag>(std::move(f)));
  return *flags_.back();
}

namespace {
Flag NewFlag(const std::string& name, char shorthand, const std::string& usage, FlagKind kind,
             std::string default_text) {
  Flag f;
  f.name = name;
  f.shorthand = shorthand;
  f.usage = usage;
  f.kind = kind;
  f.default_text = std::move(default_text);
  return f;
}
}  // namespace

Flag& FlagSet::Bool(const std::string& name, char shorthand, bool* target, bool def, const std::string& usage) {
  *target = def;
  // The target already holds the default, so a flag that is never given needs no later step; the
  // text form kept here serves the help output.
  Flag f = NewFlag(name, shorthand, usage, FlagKind::Bool, def ? "true" : "false");
  f.b = target;
  return Add(std::move(f));
}

Flag& FlagSet::String(const std::string& name, char shorthand, std::string* target, const std::string& def,
                      const std::string& usage) {
  *target = def;
  Flag f = NewFlag(name, shorthand, usage, FlagKind::String, def);
  f.s = target;
  return Add(std::move(f));
}

Flag& FlagSet::StringSlice(const std::string& name, char shorthand, std::vector<std::string>* target,
                           const std::vector<std::string>& def, const std::string& usage) {
  *target = def;
  std::string d;
  // Joins the defaults for display: {"a", "b"} becomes "[a,b]", and an empty list gives an empty
  // text.
  for (size_t i = 0; i < def.size(); i++) d += (i ? "," : "") + def[i];
  Flag f = NewFlag(name, shorthand, usage, FlagKind::StringSlice, def.empty() ? "" : "[" + d + "]");
  f.slice = target;
  return Add(std::move(f));
}

Flag& FlagSet::StringArray(const std::string& name, char shorthand, std::vector<std::string>* target,
                           const std::string& usage) {
  // StringSlice returns a reference to the stored flag, not to a copy, so setting no_split
  // afterwards takes effect. The bound list starts empty.
  Flag& f = StringSlice(name, shorthand, target, {}, usage);
  f.no_split = true;
  return f;
}

Flag& FlagSet::Int(const std::string& name, char shorthand, int* target, int def, const std::string& usage) {
  *target = def;
  Flag f = NewFlag(name, shorthand, usage, FlagKind::Int, std::to_string(def));
  f.i = target;
  return Add(std::move(f));
}

// Linear search in order of registration: with duplicate names the first one registered is found.
Flag* FlagSet::Lookup(const std::string& name) {
  for (auto& f : flags_) {
    if (f->name == name) return f.get();
  }
  return nullptr;
}

Flag* FlagSet::LookupShort(char c) {
  for (auto& f : flags_) {
    // A flag without a shorthand stores 0, so the test on c keeps a zero character from matching
    // the first such flag.
    if (c && f->shorthand == c) return f.get();
  }
  return nullptr;
}

void FlagSet::MarkHidden(const std::string& name) {
  // An unknown name is ignored without an error.
  if (auto* f = Lookup(name)) f->hidden = true;
}

namespace {

// Accepts exactly the spellings listed, so "True" passes while "yes" or "tRUE" is an error. On
// error out is left untouched.
core::Error ParseBool(const std::string& v, bool& out) {
  static const char* t[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* fl[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto* x : t) {
    if (v == x) {
      out = true;
      return {};
    }
  }
  for (auto* x : fl) {
    if (v == x) {
      out = false;
      return {};
    }
  }
  return core::Error::New(fmt::format("strconv.ParseBool: parsing \"{}\": invalid syntax", v));
}

std::string FlagDisplayName(const Flag& f) {
  if (f.shorthand) return fmt::format("-{}, --{}", f.shorthand, f.name);
  return "--" + f.name;
}

std::string QuoteArg(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// Whether the argument after a value-taking flag is its value. One that
// begins with "-" is the next flag (or "--"), never a value: otherwise
// `--output-dir --no-cloud-sync` named a folder "--no-cloud-sync" and
// dropped the switch. The start-up scan reads arguments the same way. A
// value that begins with "-" is given attached: `--flag=-x`, `-s=-x`.
bool IsSeparateValue(const std::string& next) { return next.empty() || next[0] != '-'; }

// Converts the text by the flag's kind and stores it through the bound pointer. A value that fails
// to convert returns early: the target keeps its old value, changed is not set and on_set does not
// run.
core::Error SetFlag(Flag& f, const std::string& value) {
  switch (f.kind) {
    case FlagKind::Bool: {
      bool b = false;
      if (auto e = ParseBool(value, b)) {
        return core::Error::New(fmt::format("invalid argument {} for {} flag: {}", QuoteArg(value),
                                            QuoteArg(FlagDisplayName(f)), e.Text()));
      }
      *f.b = b;
      break;
    }
    case FlagKind::String:
      *f.s = value;
      break;
    case FlagKind::Int: {
      try {
        size_t pos = 0;
        // Base 0 lets the prefix choose the base: "0x10" is 16 and "010" is 8. stoll stops at the
        // first character it can't use, so pos must reach the end; "12abc" stops at 2 and is
        // rejected through the same catch as text with no number at all.
        long long v = std::stoll(value, &pos, 0);
        if (pos != value.size()) throw std::invalid_argument("x");
        *f.i = static_cast<int>(v);
      } catch (...) {
        return core::Error::New(fmt::format("invalid argument {} for {} flag: strconv.ParseInt: parsing {}: invalid syntax",
                                            QuoteArg(value), QuoteArg(FlagDisplayName(f)), QuoteArg(value)));
      }
      break;
    }
    case FlagKind::StringSlice: {
      if (!f.changed) f.slice->clear();  // the first use replaces the default
      if (f.no_split) {
        f.slice->push_back(value);
      } else {
        std::string cur;
        for (char c : value) {
          if (c == ',') {
            f.slice->push_back(cur);
            cur.clear();
          } else {
            cur.push_back(c);
          }
        }
        // The piece after the last comma is added here, so "a,b" gives two items, "a," gives "a"
        // and an empty item, and an empty value gives one empty item.
        f.slice->push_back(cur);
      }
      break;
    }
  }
  // Set only after the value is stored, because the list case above reads it to tell the first use
  // from later ones. on_set comes last so that it sees the new value.
  f.changed = true;
  if (f.on_set) f.on_set();
  return {};
}

}  // namespace

ArgsRule NoArgs() {
  return [](const Command& c, const Args& a) -> core::Error {
    if (!a.empty()) return core::Error::New(fmt::format("unknown command {} for {}", QuoteArg(a[0]), QuoteArg(c.CommandPath())));
    return {};
  };
}
ArgsRule ArbitraryArgs() {
  return [](const Command&, const Args&) -> core::Error { return {}; };
}
ArgsRule ExactArgs(int n) {
  // n is captured by value because the rule outlives this call. Execute runs it after flags are
  // parsed, so flags and their values don't count.
  return [n](const Command&, const Args& a) -> core::Error {
    if (int(a.size()) != n) return core::Error::New(fmt::format("accepts {} arg(s), received {}", n, a.size()));
    return {};
  };
}
ArgsRule MaximumNArgs(int n) {
  return [n](const Command&, const Args& a) -> core::Error {
    if (int(a.size()) > n) return core::Error::New(fmt::format("accepts at most {} arg(s), received {}", n, a.size()));
    return {};
  };
}
ArgsRule MinimumNArgs(int n) {
  return [n](const Command&, const Args& a) -> core::Error {
    if (int(a.size()) < n) {
      return core::Error::New(fmt::format("requires at least {} arg(s), only received {}", n, a.size()));
    }
    return {};
  };
}
ArgsRule RangeArgs(int min, int max) {
  return [min, max](const Command&, const Args& a) -> core::Error {
    // Both bounds are inclusive.
    if (int(a.size()) < min || int(a.size()) > max) {
      return core::Error::New(fmt::format("accepts between {} and {} arg(s), received {}", min, max, a.size()));
    }
    return {};
  };
}

// ---- commands ----

std::string Command::Name() const {
  auto sp = use.find(' ');
  return sp == std::string::npos ? use : use.substr(0, sp);
}

bool Command::HasAlias(const std::string& n) const {
  return std::find(aliases.begin(), aliases.end(), n) != aliases.end();
}

Command* Command::AddCommand(std::unique_ptr<Command> c) {
  // The child keeps a raw pointer to this command, so a command must stay at the same address once
  // it has children. The pointer returned remains valid for as long as this command owns the
  // child.
  c->parent_ = this;
  children_.push_back(std::move(c));
  return children_.back().get();
}

Command* Command::Root() {
  Command* c = this;
  while (c->parent_) c = c->parent_;
  return c;
}

std::string Command::CommandPath() const {
  // The recursion ends at the root, so names come out from the root downwards, joined by spaces.
  if (!parent_) return Name();
  return parent_->CommandPath() + " " + Name();
}

// Searches the command's local flags, then its own persistent ones, then those of each ancestor
// going up, so the nearest definition hides others of the same name. Local flags of an ancestor
// are not visible here.
Flag* Command::LookupFlag(const std::string& name) {
  if (auto* f = local_.Lookup(name)) return f;
  for (Command* c = this; c; c = c->parent_) {
    if (auto* f = c->persistent_.Lookup(name)) return f;
  }
  return nullptr;
}

Flag* Command::LookupShortFlag(char ch) {
  if (auto* f = local_.LookupShort(ch)) return f;
  for (Command* c = this; c; c = c->parent_) {
    if (auto* f = c->persistent_.LookupShort(ch)) return f;
  }
  return nullptr;
}

bool Command::Changed(const std::string& name) {
  Flag* f = LookupFlag(name);
  return f && f->changed;
}

// Descends one level per round: it finds the first free word, and if that names a child it removes
// the word and starts again from that child. Flags are looked up on the command reached so far, so
// a flag known only to a deeper command doesn't have its separate value skipped when it comes
// before that command's name; the value is then taken as the candidate word.
std::pair<Command*, Args> Command::Find(const Args& args) {
  Command* cur = this;
  Args rest = args;
  for (;;) {
    // First argument that is not a flag or a flag's value.
    int idx = -1;
    for (size_t i = 0; i < rest.size(); i++) {
      const std::string& a = rest[i];
      // Nothing after "--" can name a command, so the search ends with idx still -1.
      if (a == "--") break;
      // A lone "-" is not a flag here and counts as a free word, as it does in ParseFlags.
      if (a.size() > 1 && a[0] == '-') {
        // The value is attached, so the next argument must not be skipped along with this one.
        if (a.find('=') != std::string::npos) continue;
        Flag* f = nullptr;
        if (a.starts_with("--")) {
          f = cur->LookupFlag(a.substr(2));
        } else if (a.size() == 2) {
          f = cur->LookupShortFlag(a[1]);
        }
        if (f && f->kind != FlagKind::Bool && i + 1 < rest.size() && IsSeparateValue(rest[i + 1])) {
          i++;  // skip its value
        }
        continue;
      }
      idx = int(i);
      break;
    }
    if (idx < 0) return {cur, rest};
    Command* next = nullptr;
    for (auto& c : cur->children_) {
      if (c->Name() == rest[size_t(idx)] || c->HasAlias(rest[size_t(idx)])) {
        next = c.get();
        break;
      }
    }
    // The unmatched word stays in rest and becomes a positional argument, which the argument rule
    // later accepts or rejects.
    if (!next) return {cur, rest};
    // Only the command word goes; flags before it are kept for ParseFlags. With a Bool flag x on
    // the root, {"--x", "sync", "a"} leaves {"--x", "a"} for sync.
    rest.erase(rest.begin() + idx);
    cur = next;
  }
}

std::vector<Flag*> Command::VisibleFlags(bool inherited) {
  std::vector<Flag*> out;
  if (!inherited) {
    for (auto& f : local_.flags_) {
      if (!f->hidden) out.push_back(f.get());
    }
    for (auto& f : persistent_.flags_) {
      if (!f->hidden) out.push_back(f.get());
    }
  } else {
    for (Command* c = parent_; c; c = c->parent_) {
      for (auto& f : c->persistent_.flags_) {
        // A name the command defines locally is left out, since LookupFlag would resolve it to the
        // local flag.
        if (!f->hidden && !local_.Lookup(f->name)) out.push_back(f.get());
      }
    }
  }
  std::sort(out.begin(), out.end(), [](Flag* a, Flag* b) { return a->name < b->name; });
  return out;
}

static std::string FlagUsages(const std::vector<Flag*>& flags) {
  std::vector<std::pair<std::string, std::string>> rows;
  size_t width = 0;
  for (Flag* f : flags) {
    // The six spaces stand in for "  -x, ", so the long names line up whether or not a flag has a
    // shorthand.
    std::string left = f->shorthand ? fmt::format("  -{}, --{}", f->shorthand, f->name) : fmt::format("      --{}", f->name);
    if (f->kind == FlagKind::String) left += " string";
    if (f->kind == FlagKind::Int) left += " int";
    if (f->kind == FlagKind::StringSlice) left += " strings";
    std::string right = f->usage;
    if (f->kind == FlagKind::String && !f->default_text.empty()) right += fmt::format(" (default \"{}\")", f->default_text);
    if (f->kind == FlagKind::Bool && f->default_text == "true") right += " (default true)";
    // Defaults of 0, like false and empty strings, are not shown.
    if (f->kind == FlagKind::Int && f->default_text != "0") right += fmt::format(" (default {})", f->default_text);
    width = std::max(width, left.size());
    rows.emplace_back(std::move(left), std::move(right));
  }
  std::string out;
  for (auto& [l, r] : rows) {
    // Pads to the widest left column plus three: with a width of 20, a left part of 14 characters
    // gets 9 spaces.
    out += l + std::string(width - l.size() + 3, ' ') + r + "\n";
  }
  return out;
}

std::string Command::UsageString() {
  std::string s = "Usage:\n";
  bool has_sub = false;
  // A command whose children are all hidden is shown as if it had none.
  for (auto& c : children_) has_sub |= !c->hidden;
  if (run) {
    std::string line = (parent_ ? parent_->CommandPath() + " " : std::string()) + use;
    bool has_flags = !VisibleFlags(false).empty() || !VisibleFlags(true).empty();
    // Added only if the use text doesn't already place "[flags]" itself.
    if (has_flags && line.find("[flags]") == std::string::npos) line += " [flags]";
    s += "  " + line + "\n";
  }
  if (has_sub) s += "  " + CommandPath() + " [command]\n";
  if (!aliases.empty()) {
    s += "\nAliases:\n  " + Name();
    for (auto& a : aliases) s += ", " + a;
    s += "\n";
  }
  if (!example.empty()) s += "\nExamples:\n" + example + "\n";
  if (has_sub) {
    s += "\nAvailable Commands:\n";
    // The name column is at least 11 wide, so "sync" is followed by 11 - 4 + 1 = 8 spaces. Longer
    // child names widen it, hidden ones included.
    size_t pad = 11;
    for (auto& c : children_) pad = std::max(pad, c->Name().size());
    for (auto& c : children_) {
      if (c->hidden) continue;
      s += "  " + c->Name() + std::string(pad - c->Name().size() + 1, ' ') + c->short_help + "\n";
    }
  }
  auto local = VisibleFlags(false);
  if (!local.empty()) s += "\nFlags:\n" + FlagUsages(local);
  auto inherited = VisibleFlags(true);
  if (!inherited.empty()) s += "\nGlobal Flags:\n" + FlagUsages(inherited);
  if (has_sub) s += "\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.\n";
  return s;
}

std::string Command::HelpString() {
  std::string head = !long_help.empty() ? long_help : short_help;
  std::string s;
  if (!head.empty()) s += head + "\n\n";
  return s + UsageString();
}

// ---- manual pages ----

namespace {

// Text for a roff page: backslashes escaped, and a line that would start
// with a control character ("." or "'") made literal.
std::string Roff(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool line_start = true;
  for (char c : text) {
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      // In roff a bare "-" may be typeset as a hyphen; "\-" gives the minus sign, so option names
      // can be copied and searched for.
      out += "\\-";
    } else {
      out.push_back(c);
    }
    // Tracks the input character rather than the escaped output, so the test above holds for each
    // line of a multi-line text.
    line_start = c == '\n';
  }
  return out;
}

std::string ManName(const Command& c) {
  std::string path = c.CommandPath();
  std::replace(path.begin(), path.end(), ' ', '-');
  return path;
}

void ManFlags(std::string& out, const std::vector<Flag*>& flags) {
  for (Flag* f : flags) {
    // .TP takes the next output line as the tag and what follows as its indented body, so the flag
    // names must stay on one line and the usage must begin on a new one.
    out += ".TP\n";
    if (f->shorthand) out += fmt::format("\\fB\\-{}\\fP, ", f->shorthand);
    out += "\\fB\\-\\-" + Roff(f->name) + "\\fP";
    if (f->kind == FlagKind::String) out += " \\fIstring\\fP";
    if (f->kind == FlagKind::Int) out += " \\fIint\\fP";
    if (f->kind == FlagKind::StringSlice) out += " \\fIstrings\\fP";
    out += "\n" + Roff(f->usage);
    if (f->kind == FlagKind::String && !f->default_text.empty()) out += Roff(fmt::format(" (default \"{}\")", f->default_text));
    out += "\n";
  }
}

}  // namespace

// Assembles the page section by section, leaving out those with no content. Free text goes through
// Roff, while the markup around it is written raw; passing a finished piece through Roff again
// would escape its font codes.
std::string Command::ManPage(std::string_view version) {
  std::string name = ManName(*this);
  std::string upper = name;
  // The cast is needed because toupper is undefined for negative char values other than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string out = fmt::format(".TH \"{}\" \"1\" \"\" \"{}\" \"{} Manual\"\n", Roff(upper),
                                Roff(Root()->Name() + " " + std::string(version)), Roff(Root()->Name()));
  // Turns off hyphenation and aligns text to the left, so long command and flag names are not
  // split or stretched.
  out += ".nh\n.ad l\n";
  out += ".SH NAME\n" + Roff(name) + " \\- " + Roff(short_help) + "\n";
  out += ".SH SYNOPSIS\n";
  std::string line = (parent_ ? parent_->CommandPath() + " " : std::string()) + use;
  if (line.find("[flags]") == std::string::npos) line += " [flags]";
  out += "\\fB" + Roff(line) + "\\fP\n";
  std::string desc = long_help.empty() ? short_help : long_help;
  if (!desc.empty()) out += ".SH DESCRIPTION\n.PP\n" + Roff(desc) + "\n";
  auto local = VisibleFlags(false);
  if (!local.empty()) {
    out += ".SH OPTIONS\n";
    ManFlags(out, local);
  }
  auto inherited = VisibleFlags(true);
  if (!inherited.empty()) {
    out += ".SH OPTIONS INHERITED FROM PARENT COMMANDS\n";
    ManFlags(out, inherited);
  }
  // .nf and .fi switch line filling off and on again, which keeps the example's own line breaks.
  if (!example.empty()) out += ".SH EXAMPLE\n.PP\n.RS\n.nf\n" + Roff(example) + "\n.fi\n.RE\n";
  std::vector<std::string> see;
  if (parent_) see.push_back(Roff(ManName(*parent_)) + "(1)");
  for (auto& c : children_) {
    if (!c->hidden) see.push_back(Roff(ManName(*c)) + "(1)");
  }
  if (!see.empty()) {
    out += ".SH SEE ALSO\n";
    // Entries are separated by ", " and the last one ends the line.
    for (size_t i = 0; i < see.size(); ++i) out += "\\fB" + see[i] + "\\fP" + (i + 1 < see.size() ? ", " : "\n");
  }
  return out;
}

void InstallManCommand(Command& root, std::string version) {
  auto c = std::make_unique<Command>("man [command]", "Print the manual page of a command");
  c->hidden = true;
  c->args = ArbitraryArgs();
  // The callback keeps this pointer, so root must outlive the command and stay at its address; the
  // version is copied.
  Command* r = &root;
  c->run = [r, version](Command& self, const Args& args) -> core::Error {
    // Resolves the words from the root just as Execute does, so nested names and aliases work, and
    // no words at all gives the root's page. Anything left over means a word that matched no
    // command.
    auto [found, rest] = r->Find(args);
    if (!rest.empty()) return core::Error::Format("unknown command \"{}\" for \"{} man\"", rest[0], r->Name());
    std::string page = found->ManPage(version);
    std::fwrite(page.data(), 1, page.size(), stdout);
    std::fflush(stdout);
    return {};
  };
  root.AddCommand(std::move(c));
}

// ---- execution ----

struct Parser {
  // Stores flag values as it goes and collects the rest in positional, in order. It stops at the
  // first error, and flags handled before that keep their new values. help and version are only
  // noted here; Execute acts on them.
  static core::Error ParseFlags(Command& cmd, const Args& in, Args& positional, bool& help, bool& version,
                                bool version_enabled) {
    for (size_t i = 0; i < in.size(); i++) {
      const std::string& a = in[i];
      if (a == "--") {
        positional.insert(positional.end(), in.begin() + long(i) + 1, in.end());
        return {};
      }
      // An empty argument and a lone "-" are positional too.
      if (a.size() < 2 || a[0] != '-') {
        positional.push_back(a);
        continue;
      }
      if (a[1] == '-') {
        std::string name = a.substr(2);
        std::string value;
        bool has_value = false;
        auto eq = name.find('=');
        // Splits at the first "=", so "--a=b=c" sets a to "b=c". has_value tells "--a=", an
        // explicit empty value, from "--a".
        if (eq != std::string::npos) {
          value = name.substr(eq + 1);
          name = name.substr(0, eq);
          has_value = true;
        }
        Flag* f = cmd.LookupFlag(name);
        if (!f) {
          // Reached only when no flag of that name is registered, so a command can define its own
          // help or version flag.
          if (name == "help") {
            help = true;
            continue;
          }
          if (name == "version" && version_enabled) {
            version = true;
            continue;
          }
          return core::Error::New("unknown flag: --" + name);
        }
        // A Bool flag doesn't take the next argument: in "--x false" the word "false" becomes
        // positional, and only "--x=false" turns the flag off.
        if (f->kind == FlagKind::Bool) {
          if (auto e = SetFlag(*f, has_value ? value : "true")) return e;
          continue;
        }
        if (!has_value) {
          if (i + 1 >= in.size() || !IsSeparateValue(in[i + 1])) {
            return core::Error::New("flag needs an argument: --" + name);
          }
          // Advancing i consumes the value, so the loop doesn't see it again as an argument.
          value = in[++i];
        }
        if (auto e = SetFlag(*f, value)) return e;
        continue;
      }
      // Shorthand group: -abc, -c value, -cvalue, -c=value.
      std::string shorts = a.substr(1);
      // Bool flags let the loop go on to the next letter, while a flag that takes a value uses up
      // the rest of the group. With a and b Bool and o a String, "-abofile" sets a and b and gives
      // o the value "file".
      for (size_t j = 0; j < shorts.size(); j++) {
        char c = shorts[j];
        Flag* f = cmd.LookupShortFlag(c);
        if (!f) {
          if (c == 'h') {
            help = true;
            continue;
          }
          if (c == 'v' && version_enabled && !cmd.Root()->LookupShortFlag('v')) {
            version = true;
            continue;
          }
          return core::Error::New(fmt::format("unknown shorthand flag: '{}' in -{}", c, shorts));
        }
        if (f->kind == FlagKind::Bool) {
          if (j + 1 < shorts.size() && shorts[j + 1] == '=') {
            if (auto e = SetFlag(*f, shorts.substr(j + 2))) return e;
            break;
          }
          if (auto e = SetFlag(*f, "true")) return e;
          continue;
        }
        std::string value;
        if (j + 1 < shorts.size()) {
          value = shorts.substr(j + 1);
          // Drops a single "=", so "-o=x" and "-ox" both give "x", and "-o==x" gives "=x".
          if (!value.empty() && value[0] == '=') value = value.substr(1);
        } else if (i + 1 < in.size() && IsSeparateValue(in[i + 1])) {
          value = in[++i];
        } else {
          return core::Error::New(fmt::format("flag needs an argument: '{}' in -{}", c, shorts));
        }
        if (auto e = SetFlag(*f, value)) return e;
        break;
      }
    }
    return {};
  }
};

void DefaultErrorReport(std::ostream& err, const core::Error& e) {
  // The colour codes are written only when stderr is a terminal, which keeps them out of
  // redirected output.
  if (isatty(STDERR_FILENO)) {
    err << "\x1b[91mError: " << e.Text() << "\x1b[0m\n";
  } else {
    err << "Error: " << e.Text() << "\n";
  }
}

ExecuteResult Execute(Command& root, const Args& args, const Settings& settings) {
  std::ostream& out = settings.out ? *settings.out : std::cout;
  std::ostream& err = settings.err ? *settings.err : std::cerr;
  auto report = [&](const core::Error& e) {
    if (settings.error_reporter) {
      settings.error_reporter(err, e);
    } else {
      DefaultErrorReport(err, e);
    }
  };
  // Must come before Find, or a command added by this hook could not be resolved from the
  // arguments. The hook runs on every Execute call.
  if (settings.install_help) settings.install_help(root);

  auto [cmd, rest] = root.Find(args);
  ExecuteResult result;
  result.command = cmd;

  Args positional;
  bool help = false, version = false;
  // The built-in version flag exists only for the root command and only when a version text is
  // set.
  core::Error e = Parser::ParseFlags(*cmd, rest, positional, help, version, !settings.version.empty() && cmd == &root);
  // Help wins over version, the argument rule and the hooks, so it also works with a wrong number
  // of arguments. A flag error anywhere on the line still comes first, because parsing goes on
  // after "--help".
  if (!e && help) {
    out << cmd->HelpString();
    return result;
  }
  if (!e && version) {
    std::string t = settings.version_template.empty() ? "{version}\n" : settings.version_template;
    auto pos = t.find("{version}");
    // 9 is the length of "{version}". Only its first occurrence is replaced, and a template
    // without it is printed as it stands.
    if (pos != std::string::npos) t.replace(pos, 9, settings.version);
    out << t;
    return result;
  }
  if (!e) {
    if (cmd->args) {
      e = cmd->args(*cmd, positional);
    } else if (!cmd->commands().empty() && !positional.empty()) {
      // A command with subcommands takes no free arguments of its own.
      e = core::Error::New(fmt::format("unknown command {} for {}", QuoteArg(positional[0]), QuoteArg(cmd->CommandPath())));
    }
  }
  // A command with no run function only groups others: it prints its help and returns no error.
  // This test comes after the argument rule, so a mistyped subcommand is reported instead of being
  // answered with help.
  if (!e && !cmd->run) {
    out << cmd->HelpString();
    return result;
  }
  if (!e) {
    // Starts at the command itself and stops at the first hook found, so a nearer hook replaces
    // those above it. The hook receives the resolved command, not the ancestor that defines it.
    for (Command* c = cmd; c; c = c->parent()) {
      if (c->persistent_pre_run) {
        e = c->persistent_pre_run(*cmd, positional);
        break;
      }
    }
  }
  if (!e) e = cmd->run(*cmd, positional);
  // Errors from parsing, the argument rule, the hook and the command all meet here, so each run
  // reports at most one, and the caller gets it in the result as well.
  if (e) {
    report(e);
    result.error = e;
  }
  return result;
}

}  // namespace vellumark::cli
