/*
 * Builds a small command tree, runs it on argument lists and compares what the handlers, the bound
 * variables and the output streams received. Each handler notes its own name and its positional
 * arguments in the tree, so a test can tell which command was reached and with what. Execute gets
 * its settings and streams from the Exec helper, which also keeps the printed text for later
 * checks. The cases cover flag forms, repeated flags, error texts, help and version, and the order
 * of the pre-run hook and the command.
 */
#include "pkg/cli/cli.h"

#include <gtest/gtest.h>

#include <sstream>

namespace vellumark::cli {
namespace {

// The flags write through pointers to these members and the handlers capture this, so a Tree has
// to stay where it was built: a copy or move would leave its commands bound to the old object.
struct Tree {
  Command root{"vellumark [command]", "root"};
  bool console = false, silent = false;
  std::string custom, out_dir;
  std::vector<std::string> sessions;
  std::vector<std::string> dirs;
  Command* run = nullptr;
  Command* sync = nullptr;
  std::string ran;
  Args got;

  Tree() {
    root.PersistentFlags().Bool("console", 0, &console, false, "console");
    root.PersistentFlags().Bool("silent", 0, &silent, false, "silent");
    root.run = [this](Command&, const Args& a) -> core::Error {
      ran = "root";
      got = a;
      return {};
    };
    auto r = std::make_unique<Command>("run [provider-id]", "Run");
    r->args = MaximumNArgs(1);
    r->aliases = {"r"};
    r->Flags().String("command", 'c', &custom, "", "custom command");
    r->Flags().String("output-dir", 0, &out_dir, "", "dir");
    r->run = [this](Command&, const Args& a) -> core::Error {
      ran = "run";
      got = a;
      return {};
    };
    // Ownership moves into root; the returned pointer lets tests swap the handler later or compare
    // it with the command in the result.
    run = root.AddCommand(std::move(r));
    auto s = std::make_unique<Command>("sync [provider-id]", "Sync");
    s->Flags().StringSlice("session", 's', &sessions, {}, "ids");
    s->Flags().StringArray("user-data-dir", 0, &dirs, "dirs");
    s->args = ArbitraryArgs();
    s->run = [this](Command&, const Args& a) -> core::Error {
      ran = "sync";
      got = a;
      return {};
    };
    sync = root.AddCommand(std::move(s));
  }

  // The streams live only for this call, so their text is copied out before returning. Each call
  // overwrites last_out.
  ExecuteResult Exec(const Args& args, std::string* err_text = nullptr) {
    std::ostringstream out, err;
    Settings st;
    st.version = "2.17.0";
    st.version_template = "{version} (Vellumark)\n";
    st.out = &out;
    st.err = &err;
    auto r = Execute(root, args, st);
    if (err_text) *err_text = err.str();
    last_out = out.str();
    return r;
  }
  std::string last_out;
};

TEST(CliTest, ParsesFlagsAnywhereAndBothValueForms) {
  struct Case {
    Args args;
    std::string ran, custom, out_dir;
    Args positional;
    bool console;
  } cases[] = {
      {{"run", "claude", "-c", "x y"}, "run", "x y", "", {"claude"}, false},
      {{"--console", "run", "--command=z", "claude"}, "run", "z", "", {"claude"}, true},
      {{"run", "--output-dir", "out", "--console=false"}, "run", "", "out", {}, false},
      {{"r", "-cfoo"}, "run", "foo", "", {}, false},
      {{"run", "--", "-x"}, "run", "", "", {"-x"}, false},
      // A value that begins with "-" is given attached.
      {{"run", "--output-dir=--console", "-c=-x"}, "run", "-x", "--console", {}, false},
      {{"run", "-c-x", "--output-dir", ""}, "run", "-x", "", {}, false},
  };
  for (auto& c : cases) {
    // A new tree for each case keeps flag values and ran from one parse out of the next.
    Tree t;
    auto r = t.Exec(c.args);
    EXPECT_FALSE(r.error) << r.error.Text();
    EXPECT_EQ(t.ran, c.ran);
    EXPECT_EQ(t.custom, c.custom);
    EXPECT_EQ(t.out_dir, c.out_dir);
    EXPECT_EQ(t.got, c.positional);
    EXPECT_EQ(t.console, c.console);
  }
}

TEST(CliTest, RepeatableFlags) {
  Tree t;
  auto r = t.Exec({"sync", "-s", "a,b", "--session", "c", "--user-data-dir", "x,y", "--user-data-dir=z"});
  ASSERT_FALSE(r.error) << r.error.Text();
  // StringSlice splits at commas and appends across uses: "a,b" then "c" gives three entries.
  // StringArray keeps "x,y" whole, so dirs ends with two.
  EXPECT_EQ(t.sessions, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(t.dirs, (std::vector<std::string>{"x,y", "z"}));
}

TEST(CliTest, ErrorTexts) {
  struct Case {
    Args args;
    std::string error;
  } cases[] = {
      {{"nope"}, "unknown command \"nope\" for \"vellumark\""},
      {{"run", "--bogus"}, "unknown flag: --bogus"},
      {{"run", "-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"run", "--command"}, "flag needs an argument: --command"},
      {{"run", "-c"}, "flag needs an argument: 'c' in -c"},
      // The next flag, "--" or "-" is never taken as the value.
      {{"run", "--output-dir", "--console"}, "flag needs an argument: --output-dir"},
      {{"--output-dir", "--console", "run"}, "flag needs an argument: --output-dir"},
      {{"run", "--command", "--"}, "flag needs an argument: --command"},
      {{"run", "-c", "-"}, "flag needs an argument: 'c' in -c"},
      {{"sync", "-s", "-abc"}, "flag needs an argument: 's' in -s"},
      {{"sync", "--user-data-dir", "-x", "a"}, "flag needs an argument: --user-data-dir"},
      {{"run", "a", "b"}, "accepts at most 1 arg(s), received 2"},
      {{"--console=maybe", "run"},
       "invalid argument \"maybe\" for \"--console\" flag: strconv.ParseBool: parsing \"maybe\": invalid syntax"},
  };
  for (auto& c : cases) {
    Tree t;
    std::string err;
    auto r = t.Exec(c.args, &err);
    ASSERT_TRUE(r.error) << c.args[0];
    EXPECT_EQ(r.error.Text(), c.error);
    // The text must also reach the error stream, not just the returned error.
    EXPECT_NE(err.find(c.error), std::string::npos);
  }
}

TEST(CliTest, HelpAndVersionFlags) {
  Tree t;
  EXPECT_FALSE(t.Exec({"--version"}).error);
  EXPECT_EQ(t.last_out, "2.17.0 (Vellumark)\n");
  // Both flags end the call before a handler runs, so ran is still empty.
  EXPECT_TRUE(t.ran.empty());
  EXPECT_FALSE(t.Exec({"run", "--help"}).error);
  EXPECT_NE(t.last_out.find("Usage:\n  vellumark run [provider-id] [flags]"), std::string::npos);
  EXPECT_NE(t.last_out.find("Global Flags:"), std::string::npos);
  EXPECT_TRUE(t.ran.empty());
}

TEST(CliTest, PersistentPreRunRunsBeforeCommand) {
  Tree t;
  std::vector<std::string> order;
  // Set on root but called with the command that was chosen, so the recorded name is "pre:run",
  // not the name of root.
  t.root.persistent_pre_run = [&](Command& c, const Args&) -> core::Error {
    order.push_back("pre:" + c.Name());
    return {};
  };
  t.run->run = [&](Command&, const Args&) -> core::Error {
    order.push_back("run");
    return core::Error::New("boom");
  };
  auto r = t.Exec({"run"});
  EXPECT_EQ(order, (std::vector<std::string>{"pre:run", "run"}));
  EXPECT_EQ(r.error.Text(), "boom");
  // A handler's error comes back unchanged, along with the command that gave it.
  EXPECT_EQ(r.command, t.run);
}

}  // namespace
}  // namespace vellumark::cli
