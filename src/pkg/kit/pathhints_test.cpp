/*
 * Checks the path hint functions with tables of inputs and the exact hint lists they must give.
 * The patch and shell rows run with the workspace root /w, so an expected "a" means /w/a and an
 * expected absolute path means the file lies outside it; the NormalizePath rows bring their own
 * root, and one last shell check has an empty one. Lists are compared as vectors, so order and
 * repetition count as much as content. The shell table also depends on HOME, which its test sets
 * before the rows run.
 */
#include "pkg/kit/pathhints.h"

#include <gtest/gtest.h>

#include "testing/testenv.h"

namespace vellumark::kit {
namespace {

using Hints = std::vector<std::string>;

// The root has to match up to a component boundary: /wx/a shares the letters of /w but stays as it
// is. A root of "/" acts like no root, leaving /w/a absolute, and a path outside the root keeps
// its backslashes.
TEST(NormalizePathTest, Table) {
  struct Case {
    const char* path;
    const char* root;
    const char* want;
  } cases[] = {
      {"/w/a/b.txt", "/w", "a/b.txt"},
      {"/w/a/b.txt", "/w/", "a/b.txt"},
      {"/w", "/w", "."},
      {"/wx/a", "/w", "/wx/a"},
      {"/other/a", "/w", "/other/a"},
      {"rel/a", "/w", "rel/a"},
      {"/w/a", "", "/w/a"},
      {"/w/a", "/", "/w/a"},
      {"C:\\proj\\a\\b.txt", "C:\\proj\\", "a/b.txt"},
      {"C:\\other\\x", "C:\\proj", "C:\\other\\x"},
      {"c:/proj/a", "C:/proj", "c:/proj/a"},  // case matters
      {"/w/../w/a", "/w", "../w/a"},          // not cleaned
  };
  // EXPECT lets the remaining rows run after a failure, and the message carries the inputs because
  // the rows have no names.
  for (const auto& c : cases) EXPECT_EQ(NormalizePath(c.path, c.root), c.want) << c.path << " | " << c.root;
}

// Blanks before a header and blanks or a carriage return after the name are trimmed, and a header
// with a blank name gives no hint. A rename gives two hints, the old path and then the new one.
TEST(ExtractPatchPathHintsTest, Table) {
  struct Case {
    std::string patch;
    Hints want;
  } cases[] = {
      {"*** Begin Patch\n*** Update File: src/a.go\n@@\n-x\n+y\n*** Move to: src/b.go\n*** End Patch\n",
       {"src/a.go", "src/b.go"}},
      {"  *** Add File: indented.txt\n*** Add File: /w/abs.txt  \r\n", {"abs.txt"}},
      {"*** Delete File: gone.txt\n*** Delete File: gone.txt\n*** Add File:   \n", {"gone.txt"}},
      {"*** Create File: c\n*** Modify File: m\n*** Remove File: r\n*** Rename File: n\n*** New Name: nn\n",
       {"c", "m", "r", "n", "nn"}},
      {"*** Add File: /elsewhere/x", {"/elsewhere/x"}},
      {"no headers here", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractPatchPathHints(c.patch, "/w"), c.want) << c.patch;
}

// A tool's hints: its own paths, then what its command writes, each once;
// a command without a directory runs at the root.
TEST(AddShellPathHintsTest, AddsOnlyNewHintsAndRunsAtTheRootWithoutADirectory) {
  struct Case {
    Hints start;
    std::string cmd, dir;
    Hints want;
  } cases[] = {
      {{}, "touch a b a", "", {"a", "b"}},
      {{"a"}, "touch a c", "", {"a", "c"}},
      {{}, "touch a", "/w/sub", {"sub/a"}},
      {{"sub/a"}, "touch a ../b", "/w/sub", {"sub/a", "b"}},
      {{"x"}, "ls", "", {"x"}},
  };
  for (auto& c : cases) {
    Hints got = c.start;
    // Operands are resolved before they are compared with the list: "touch a ../b" in /w/sub gives
    // sub/a, which the list holds already, and b, which is appended.
    AddShellPathHints(got, c.cmd, c.dir, "/w");
    EXPECT_EQ(got, c.want) << c.cmd << " in " << c.dir;
  }
  Hints hints;
  AddPathHint(hints, "a");
  AddPathHint(hints, "a");
  // The empty string is stored like other hints, so a caller that wants none has to test for it
  // first.
  AddPathHint(hints, "");
  EXPECT_EQ(hints, (Hints{"a", ""}));
}

TEST(ExtractShellPathHintsTest, Table) {
  struct Case {
    std::string cmd;
    // Empty stands for the root: out.txt stays out.txt, while under /w/sub it becomes sub/out.txt.
    std::string cwd;
    // For cp, mv and ln the last operand alone is the hint, and a single operand gives none.
    // Operands holding a variable, a URL or just a number are left out.
    Hints want;
  } cases[] = {
      // Redirections resolve against the working directory.
      {"echo hi > out.txt", "/w/sub", {"sub/out.txt"}},
      {"echo hi > out.txt", "", {"out.txt"}},
      {"echo hi > ../x.txt", "/w/sub", {"x.txt"}},
      {"echo hi > /w", "/w", {"."}},
      {"echo hi > /tmp/x", "/w", {"/tmp/x"}},
      {"echo a >> log.txt; echo b &> all.txt; cmd 2> err.txt 2>> err2.txt &>> both.txt", "/w",
       {"log.txt", "all.txt", "err.txt", "err2.txt", "both.txt"}},
      {"echo hi >\"with space.txt\"", "/w", {"with space.txt"}},
      {"make 2>&1 | tee build.log", "/w", {"build.log"}},
      {"cat < in.txt > out.txt", "/w", {"out.txt"}},
      // Heredocs: body lines are not read, parsing resumes after the marker.
      {"cat <<EOF > notes.md\necho nope > body.txt\nEOF\ntouch after.txt", "/w", {"notes.md", "after.txt"}},
      {"cat <<'EOF' > q.md\nrm -rf / > x\n   EOF  \ntouch z", "/w", {"q.md", "z"}},
      {"cat <<-\"END\" >> a\nx > y\nEND", "/w", {"a"}},
      {"cat <<< word\ntouch skipped\n<\ntouch seen", "/w", {"seen"}},
      // File-creating commands.
      {"mkdir -p a/b c", "/w", {"a/b", "c"}},
      {"mkdir -m 755 d", "/w", {"d"}},
      {"touch 42", "/w", {}},
      {"cp -r src dst", "/w", {"dst"}},
      {"mv onlyone", "/w", {}},
      {"ln -s target link", "/w", {"link"}},
      {"cp $A $B", "/w", {}},
      {"tee -a https://x.y/z log", "/w", {"log"}},
      {"sudo touch f", "/w", {}},
      {"FOO=1 touch f", "/w", {"f"}},
      {"FOO=1 BAR=2", "/w", {}},
      {"/usr/bin/touch f", "/w", {"f"}},
      {"touch ~/notes.txt", "/w", {"/home-for-test/notes.txt"}},
      // Output flags.
      {"gcc -o app app.c", "/w", {"app"}},
      {"curl -oout.html https://example.com", "/w", {"out.html"}},
      {"tool -o-x", "/w", {}},
      {"tool -o", "/w", {}},
      // In-place sed.
      {"sed -i 's/a/b/g' f.txt", "/w", {"f.txt"}},
      {"sed -i.bak -e 's/x/y/' a b", "/w", {"a", "b"}},
      {"sed -n 5p f", "/w", {}},
      {"sed -i 5d f", "/w", {"5d", "f"}},
      {"sed -i -f script.sed '/^#/d' 1,3 $ p t.txt", "/w", {"t.txt"}},
      {"sed -i 'y|abc|xyz|' /pat/d /a/bc u.txt", "/w", {"/a/bc", "u.txt"}},
      // Quoting and operators.
      {"echo \"a; b > c\"", "/w", {}},
      {"echo 'x | y' && touch t1 || touch t2; touch t3", "/w", {"t1", "t2", "t3"}},
      {"sleep 5 > bg.log &", "/w", {"bg.log"}},
      {"echo a\\;b > esc.txt", "/w", {"esc.txt"}},
      {"echo hi > dup.txt; echo again > dup.txt", "/w", {"dup.txt"}},
      {"", "/w", {}},
      {" ; ;; ", "/w", {}},
      {"echo x > C:\\proj\\out.txt", "/w", {"C:/proj/out.txt"}},
  };
  // The row "touch ~/notes.txt" expects /home-for-test/notes.txt, so HOME is set before the loop;
  // otherwise the result would depend on who runs the test.
  vellumark::testing::TestEnv env;
  env.SetEnv("HOME", "/home-for-test");
  for (const auto& c : cases) EXPECT_EQ(ExtractShellPathHints(c.cmd, c.cwd, "/w"), c.want) << c.cmd;
  // Without a root every hint stays as resolved.
  EXPECT_EQ(ExtractShellPathHints("touch a", "/srv/p", ""), Hints({"/srv/p/a"}));
}

}  // namespace
}  // namespace vellumark::kit
