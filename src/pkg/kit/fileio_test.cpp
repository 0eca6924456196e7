#include "pkg/kit/fileio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "pkg/kit/oserror.h"
#include "pkg/kit/store.h"
#include "testing/testenv.h"

namespace vellumark::kit {
namespace {

namespace fs = std::filesystem;

void Touch(const fs::path& p, const std::string& content = "x") { std::ofstream(p, std::ios::binary) << content; }

// Things named like transcripts that would block an open or never end a
// read are refused by the shared reader, immediately and with a typed error.
TEST(OpenRegularFile, RefusesEverythingButRegularFiles) {
  testing::TestEnv env;
  const fs::path d = env.root() / "store";
  fs::create_directories(d);
  ASSERT_EQ(mkfifo((d / "fifo.jsonl").c_str(), 0644), 0);
  fs::create_directories(d / "dir.jsonl");
  fs::create_symlink("/dev/zero", d / "zero.jsonl");
  fs::create_symlink(d / "fifo.jsonl", d / "tofifo.jsonl");
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  std::string sp = (d / "sock.jsonl").string();
  ASSERT_LT(sp.size(), sizeof(addr.sun_path));
  std::strcpy(addr.sun_path, sp.c_str());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  Touch(d / "ok.jsonl", "{}\n");
  fs::create_symlink(d / "ok.jsonl", d / "took.jsonl");

  struct Case {
    const char* name;
    const char* kind;  // nullptr: readable
  } cases[] = {
      {"fifo.jsonl", "named pipe"},  {"dir.jsonl", "directory"},      {"zero.jsonl", "character device"},
      {"tofifo.jsonl", "named pipe"}, {"sock.jsonl", nullptr},        {"ok.jsonl", nullptr},
      {"took.jsonl", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = (d / c.name).string();
    auto r = BufferedReader::Open(p);
    core::Error checked = CheckRegularFile(p);
    EXPECT_EQ(IsNotRegularFile(RefuseNonRegularFile(p)), c.kind != nullptr || std::string(c.name) == "sock.jsonl");
    if (std::string(c.name) == "sock.jsonl") {
      // A socket cannot even be opened; the listing check names it.
      EXPECT_FALSE(r.ok());
      EXPECT_TRUE(IsNotRegularFile(checked));
      EXPECT_EQ(checked.Text(), p + " is not a regular file (socket)");
      continue;
    }
    if (!c.kind) {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_FALSE(checked);
      RecordLine rl = ReadRecordLine(**r, 100);
      EXPECT_EQ(rl.line, "{}\n");
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(IsNotRegularFile(r.error()));
    EXPECT_EQ(r.error().Text(), p + " is not a regular file (" + c.kind + ")");
    EXPECT_TRUE(IsNotRegularFile(checked));
  }
  close(sock);
  // A missing path is left to the caller's own open to report.
  EXPECT_FALSE(RefuseNonRegularFile((d / "missing.db").string()));
  // A database is refused for a pipe beside it as its journal.
  Touch(d / "ok.db");
  EXPECT_FALSE(RefuseNonRegularDatabase((d / "ok.db").string()));
  ASSERT_EQ(mkfifo((d / "ok.db-wal").c_str(), 0644), 0);
  EXPECT_EQ(RefuseNonRegularDatabase((d / "ok.db").string()).Text(),
            (d / "ok.db-wal").string() + " is not a regular file (named pipe)");
}

// Store walks tell folders by the entry's own type (a link to a folder is
// not one), in the order asked for, and name what failed.
// A birth time is the making of the file, not its last change; a file
// system that keeps none, and a path that is not there, give none.
TEST(BirthTime, TheMakingOfTheFileOrNone) {
  testing::TestEnv env;
  const fs::path p = env.root() / "born";
  const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  Touch(p);
  const auto made = BirthTime(p.string());
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  if (made) {
    EXPECT_GE(*made, before - std::chrono::seconds(1));
    EXPECT_LE(*made, ModTime(st));
    // Moving its modification time leaves its birth where it was.
    struct timespec later[2] = {{0, UTIME_OMIT}, {st.st_mtim.tv_sec + 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), later, 0), 0);
    EXPECT_EQ(BirthTime(p.string()), made);
  }
  EXPECT_EQ(BirthTime((env.root() / "missing").string()), std::nullopt);
}

TEST(ReadDirEntries, OwnTypesOrdersAndFailures) {
  testing::TestEnv env;
  const fs::path d = env.root() / "store";
  fs::create_directories(d / "2026");
  fs::create_directories(d / "2024");
  Touch(d / "2025.jsonl");
  fs::create_symlink(d / "2026", d / "2027");
  auto names = [](const std::vector<DirEntry>& es) {
    std::string out;
    for (const DirEntry& e : es) out += e.name + (e.is_dir ? "/ " : " ");
    return out;
  };
  auto asc = ReadDirEntries(d.string(), DirOrder::kByName);
  ASSERT_TRUE(asc.ok()) << asc.error().Text();
  EXPECT_EQ(names(*asc), "2024/ 2025.jsonl 2026/ 2027 ");
  auto desc = ReadDirEntries(d.string(), DirOrder::kByNameDesc);
  ASSERT_TRUE(desc.ok());
  EXPECT_EQ(names(*desc), "2027 2026/ 2025.jsonl 2024/ ");
  auto listed = ReadDirEntries(d.string(), DirOrder::kListed);
  ASSERT_TRUE(listed.ok());
  std::sort(listed->begin(), listed->end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  EXPECT_EQ(names(*listed), names(*asc));
  for (const fs::path& bad : {d / "missing", d / "2025.jsonl"}) {
    auto r = ReadDirEntries(bad.string(), DirOrder::kByName);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text().rfind("open " + bad.string() + ": ", 0), 0u) << r.error().Text();
  }
}

// Store listings by kind follow links (a link to a folder is a folder, a
// dangling one is not), keep a suffix, sort by bytes and name a folder
// that cannot be opened.
TEST(ListDirNames, KindsSuffixesAndFailures) {
  testing::TestEnv env;
  const fs::path d = env.root() / "store";
  fs::create_directories(d / "b-dir");
  fs::create_directories(d / "x.jsonl");
  Touch(d / "a.jsonl");
  Touch(d / "C.json");
  fs::create_symlink(d / "b-dir", d / "link-dir");
  fs::create_symlink(d / "a.jsonl", d / "link.jsonl");
  fs::create_symlink(d / "gone", d / "dangling.jsonl");
  struct {
    DirNames which;
    std::string suffix, want;
  } cases[] = {
      {DirNames::kAll, "", "C.json a.jsonl b-dir dangling.jsonl link-dir link.jsonl x.jsonl "},
      {DirNames::kAll, ".jsonl", "a.jsonl dangling.jsonl link.jsonl x.jsonl "},
      {DirNames::kFolders, "", "b-dir link-dir x.jsonl "},
      {DirNames::kNonFolders, "", "C.json a.jsonl dangling.jsonl link.jsonl "},
      {DirNames::kNonFolders, ".jsonl", "a.jsonl dangling.jsonl link.jsonl "},
  };
  for (const auto& c : cases) {
    auto got = ListDirNames(d.string(), c.which, c.suffix);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    std::string joined;
    for (const std::string& n : *got) joined += n + " ";
    EXPECT_EQ(joined, c.want) << static_cast<int>(c.which) << " " << c.suffix;
  }
  for (const fs::path& bad : {d / "missing", d / "a.jsonl"}) {
    auto r = ListDirNames(bad.string(), DirNames::kFolders);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text().rfind("open " + bad.string() + ": ", 0), 0u) << r.error().Text();
    bool failed = false;
    EXPECT_TRUE(SortedDirNames(bad.string(), &failed).empty());
    EXPECT_TRUE(failed);
  }
}

// Whole-file reads: the refusal keeps the wording a reader asked for (its
// messages have always said it so), and a size cap refuses before reading.
TEST(ReadRegularFile, RefusalWordingAndSizeCap) {
  testing::TestEnv env;
  const fs::path d = env.root() / "store";
  fs::create_directories(d);
  ASSERT_EQ(mkfifo((d / "fifo").c_str(), 0644), 0);
  Touch(d / "ten", "0123456789");
  const std::string fifo = (d / "fifo").string(), ten = (d / "ten").string();
  struct Case {
    std::string path;
    ReadFileOptions options;
    std::string want;  // the text read, or the error's text
    bool ok;
  } cases[] = {
      {ten, {}, "0123456789", true},
      {ten, {"", 10}, "0123456789", true},
      {ten, {"", 9}, "read " + ten + ": file too large (10 bytes)", false},
      {fifo, {}, fifo + " is not a regular file (named pipe)", false},
      {fifo, {"open", 0}, "open " + fifo + ": not a regular file", false},
      {fifo, {"read", 0}, "read " + fifo + ": not a regular file", false},
      {(d / "missing").string(), {"read", 0}, "open " + (d / "missing").string() + ": no such file or directory", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto r = ReadRegularFile(c.path, c.options);
    ASSERT_EQ(r.ok(), c.ok);
    EXPECT_EQ(c.ok ? *r : r.error().Text(), c.want);
    if (!c.ok && c.path == fifo) { EXPECT_TRUE(IsNotRegularFile(r.error())); }
  }
  // The refused file's kind is still told to a caller that words it itself.
  struct stat st {};
  auto fd = OpenRegularFile(d.string(), "read", &st);
  ASSERT_FALSE(fd.ok());
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}
// Debris of a killed writer goes; a temp file that a live writer holds, and
// anything not named like our own temp files, stays.
TEST(RemoveStaleTempFiles, RemovesOnlyUnlockedTempFilesOfOurPattern) {
  testing::TestEnv env;
  const fs::path d = env.root() / "history";
  fs::create_directories(d);
  const std::vector<std::string> debris = {".2025-06-01_14-03-22Z-a.md.tmp123", ".x.md.tmp9"};
  const std::vector<std::string> kept = {".x.md.tmp",        ".notes.txt.tmp12", "a.md.tmp12", ".x.md.tmp12a",
                                         "2025-06-01.md",    ".md.tmp1",         ".x.md.tmp77"};
  for (const auto& n : debris) Touch(d / n);
  for (const auto& n : kept) Touch(d / n);
  fs::create_directories(d / ".dir.md.tmp5");
  // A live writer's temp file: locked.
  int held = ::open((d / ".x.md.tmp77").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);

  EXPECT_EQ(RemoveStaleTempFiles(d.string(), {".md"}), static_cast<int>(debris.size()));
  for (const auto& n : debris) EXPECT_FALSE(fs::exists(d / n)) << n;
  for (const auto& n : kept) EXPECT_TRUE(fs::exists(d / n)) << n;
  EXPECT_TRUE(fs::is_directory(d / ".dir.md.tmp5"));
  close(held);

  // WriteFileAtomic leaves nothing behind and replaces a link rather than
  // following it, whether it flushes each file or leaves that to the batch.
  Touch(env.root() / "target", "old");
  for (Durability durability : {Durability::kEach, Durability::kBatch}) {
    fs::create_symlink(env.root() / "target", d / "link.md");
    ASSERT_FALSE(WriteFileAtomic((d / "link.md").string(), "new", 0644, durability));
    EXPECT_FALSE(fs::is_symlink(d / "link.md"));
    std::ifstream in(env.root() / "target");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old");
    std::ifstream written(d / "link.md");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "new");
    fs::remove(d / "link.md");
  }
  EXPECT_FALSE(FlushWrittenFiles(d.string()));
  core::Error missing = FlushWrittenFiles((d / "gone").string());
  ASSERT_TRUE(missing);
  EXPECT_NE(missing.Text().find("gone"), std::string::npos) << missing.Text();
  // Only the formerly held file, now that its writer is gone.
  EXPECT_EQ(RemoveStaleTempFiles(d.string(), {".md"}), 1);
  EXPECT_FALSE(fs::exists(d / ".x.md.tmp77"));
}

// Files flushed one by one as they are placed: a file removed before its
// turn is left out, anything but a regular file under its name fails the
// flush instead of blocking it (a FIFO would hold a blocking open), and the
// directory is flushed once at the end, its absence a failure too.
TEST(WrittenFilesFlusher, FlushesEachPlacedFileThenTheDirectory) {
  vellumark::testing::TestEnv env;
  const fs::path d = env.root() / "history";
  fs::create_directories(d);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;  // what is at the name by its turn
    bool fails;
  } cases[] = {
      {"placed", [](const fs::path& p) { Touch(p, "# session"); }, false},
      {"removed", [](const fs::path&) {}, false},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, true},
      {"folder", [](const fs::path& p) { fs::create_directories(p); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = d / (std::string(c.name) + ".md");
    c.make(file);
    WrittenFilesFlusher flusher(d.string());
    for (int i = 0; i < 3; ++i) {
      Touch(d / ("other" + std::to_string(i) + ".md"));
      flusher.Add((d / ("other" + std::to_string(i) + ".md")).string());
    }
    flusher.Add(file.string());
    core::Error e = flusher.Finish();
    EXPECT_EQ(static_cast<bool>(e), c.fails) << e.Text();
    if (e) { EXPECT_NE(e.Text().find(c.name), std::string::npos) << e.Text(); }
    EXPECT_EQ(static_cast<bool>(flusher.Finish()), c.fails);
  }
  WrittenFilesFlusher gone((d / "gone").string());
  gone.Add((d / "placed.md").string());
  core::Error e = gone.Finish();
  ASSERT_TRUE(e);
  EXPECT_NE(e.Text().find("gone"), std::string::npos) << e.Text();
}

// Runs `body` with unnamed staged files, then with temporary names (as on a
// file system without unnamed files); the default is back afterwards, also
// when an assertion ended a pass.
void ForEachStagingWay(const std::function<void(bool named)>& body) {
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "temporary names" : "unnamed files");
    SetUnnamedStagingOffForTest(named);
    body(named);
  }
  SetUnnamedStagingOffForTest(false);
}

// The names in a folder, sorted.
std::vector<std::string> SortedNames(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A file staged ahead of its name: unseen while it waits (or, where the
// file system has no unnamed files, under a locked temporary name that a
// cleaner leaves), put in place under whatever name in its directory,
// replacing what is there, removed when dropped or when naming it fails;
// one a killed process staged is gone (or debris for the cleaner).
TEST(StagedFile, WaitsUnseenThenIsPlacedOrRemoved) {
  ForEachStagingWay([](bool named) {
    testing::TestEnv env;
    const fs::path d = env.root() / "history";
    fs::create_directories(d);
    auto names = [&] { return SortedNames(d); };
    auto read = [&](const char* name) {
      std::ifstream in(d / name);
      return std::string(std::istreambuf_iterator<char>(in), {});
    };
    {
      auto staged = StagedFile::Write((d / "likely.md").string(), "bytes", 0644, Durability::kBatch);
      ASSERT_TRUE(staged.ok()) << staged.error().Text();
      EXPECT_EQ(names().size(), named ? 1u : 0u);
      EXPECT_EQ(RemoveStaleTempFiles(d.string(), {".md"}), 0);
      ASSERT_FALSE(staged->Place((d / "chosen.md").string()));
      EXPECT_EQ(read("chosen.md"), "bytes");
      EXPECT_EQ(fs::status(d / "chosen.md").permissions() & fs::perms::owner_write, fs::perms::owner_write);
      EXPECT_TRUE(staged->Place((d / "again.md").string()));
    }
    EXPECT_EQ(names(), std::vector<std::string>{"chosen.md"});
    {
      auto staged = StagedFile::Write((d / "likely.md").string(), "newer", 0644, Durability::kBatch);
      ASSERT_TRUE(staged.ok());
      ASSERT_FALSE(staged->Place((d / "chosen.md").string()));
      EXPECT_EQ(read("chosen.md"), "newer");
    }
    EXPECT_EQ(names(), std::vector<std::string>{"chosen.md"});
    {
      auto dropped = StagedFile::Write((d / "dropped.md").string(), "x", 0644, Durability::kBatch);
      ASSERT_TRUE(dropped.ok());
      auto failed = StagedFile::Write((d / "failed.md").string(), "x", 0644, Durability::kBatch);
      ASSERT_TRUE(failed.ok());
      core::Error e = failed->Place((d / "missing" / "failed.md").string());
      ASSERT_TRUE(e);
      EXPECT_NE(e.Text().find("missing/failed.md"), std::string::npos) << e.Text();
    }
    EXPECT_EQ(names(), std::vector<std::string>{"chosen.md"});

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto staged = StagedFile::Write((d / "killed.md").string(), "partial", 0644, Durability::kBatch);
      _exit(staged.ok() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(names().size(), named ? 2u : 1u);
    EXPECT_EQ(RemoveStaleTempFiles(d.string(), {".md"}), named ? 1 : 0);
    EXPECT_EQ(names(), std::vector<std::string>{"chosen.md"});
  });
}

// PlaceNew puts a file only where nothing is: an existing file, a link (even
// a dangling one) and a folder are left as they are, with EEXIST, and the
// staged file is removed.
TEST(StagedFile, PlaceNewNeverReplaces) {
  ForEachStagingWay([](bool) {
    testing::TestEnv env;
    const fs::path d = env.root() / "store";
    fs::create_directories(d / "folder");
    { std::ofstream(d / "file") << "mine"; }
    fs::create_symlink(d / "file", d / "link");
    fs::create_symlink(d / "nowhere", d / "dangling");
    for (const char* name : {"file", "link", "dangling", "folder"}) {
      auto staged = StagedFile::Write((d / name).string(), "new", 0600);
      ASSERT_TRUE(staged.ok()) << staged.error().Text();
      core::Error e = staged->PlaceNew((d / name).string());
      ASSERT_TRUE(e) << name;
      EXPECT_EQ(ErrnoOf(e), EEXIST) << name << ": " << e.Text();
    }
    std::ifstream in(d / "file");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "mine");
    EXPECT_FALSE(fs::exists(d / "nowhere"));

    auto staged = StagedFile::Write((d / "fresh").string(), "new", 0600);
    ASSERT_TRUE(staged.ok());
    ASSERT_FALSE(staged->PlaceNew((d / "fresh").string()));
    std::ifstream fresh(d / "fresh");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(fresh), {}), "new");
    EXPECT_EQ(SortedNames(d), (std::vector<std::string>{"dangling", "file", "folder", "fresh", "link"}));
  });
}

}  // namespace
}  // namespace vellumark::kit
