#include "pkg/sessionindex/recovery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "pkg/log/capture.h"
#include "pkg/sessionindex/store.h"
#include "pkg/sessionindex/testutil.h"
#include "testing/sessions.h"
#include "testing/testenv.h"

namespace vellumark::sessionindex {
namespace {

namespace fs = std::filesystem;
using testutil::MustOpen;
using testutil::RawDb;
using testutil::Row;

// A child process that writes with its own store. It reports through a pipe
// and waits for the parent before it goes on, so the parent can act while
// the child holds the database open.
class Child {
 public:
  // `hold`: keep the store open until Release(); otherwise end without
  // closing it, as a crashed writer would, leaving its -wal and -shm.
  Child(const std::string& path, bool hold) {
    if (pipe(up_) != 0 || pipe(down_) != 0) ADD_FAILURE() << "pipe";
    pid_ = fork();
    if (pid_ == 0) {
      close(up_[0]);
      close(down_[1]);
      int code = 0;
      auto s = Store::Open(path);
      if (!s.ok()) _exit(10);
      Store* store = s->release();  // never closed by a destructor on _exit
      if (store->UpsertBatch({Row("claude", "committed", "p", "2025", "words kept in the wal")})) _exit(11);
      char b = 'r';
      if (write(up_[1], &b, 1) != 1) _exit(12);
      if (!hold) _exit(0);
      if (read(down_[0], &b, 1) != 1) _exit(13);
      // Still fully working after the parent's failed open.
      if (store->Upsert(Row("claude", "after", "p", "2025", "later"))) code = 14;
      if (!store->Exists("claude", "committed").value_or(false)) code = 15;
      _exit(code);
    }
    close(up_[1]);
    close(down_[0]);
    char b;
    EXPECT_EQ(read(up_[0], &b, 1), 1);
  }
  int Release() {
    char b = 'g';
    if (write(down_[1], &b, 1) != 1) return -1;
    return Wait();
  }
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    close(up_[0]);
    close(down_[1]);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int up_[2] = {-1, -1};
  int down_[2] = {-1, -1};
};

class RecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (dir_.path() / "sessions.db").string();
  }

  // Replaces the -shm with a FIFO, which SQLite cannot size: opening the
  // database then fails with a disk I/O error.
  void BreakSharedMemory() {
    std::string shm = path_ + "-shm";
    unlink(shm.c_str());
    ASSERT_EQ(mkfifo(shm.c_str(), 0600), 0);
  }
  std::vector<std::string> Files() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.path())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  static int64_t SizeOf(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? st.st_size : -1;
  }

  testing::TempDir dir_;
  std::string path_;
  testing::RecordedLog rec_;
};

TEST_F(RecoveryTest, StaleSharedMemoryIsClearedAndTheWalKept) {
  { Child crashed(path_, /*hold=*/false); EXPECT_EQ(crashed.Wait(), 0); }
  // The committed row lives only in the -wal now.
  ASSERT_GT(SizeOf(path_ + "-wal"), 0);
  BreakSharedMemory();

  auto store = Store::Open(path_);
  ASSERT_TRUE(store.ok()) << store.error().Text();
  EXPECT_TRUE((*store)->Exists("claude", "committed").value_or(false));
  EXPECT_EQ((*store)->SessionBody("claude", "committed").value_or("?"), "words kept in the wal");
  EXPECT_EQ(rec_.Find("sessions.db open failed with disk I/O error; cleared the shared-memory file and retrying").size(),
            1u);
}

TEST_F(RecoveryTest, FilesHeldByAnotherProcessAreLeftAlone) {
  Child holder(path_, /*hold=*/true);
  ASSERT_GT(SizeOf(path_ + "-wal"), 0);
  BreakSharedMemory();
  auto before = Files();

  auto store = Store::Open(path_);
  ASSERT_FALSE(store.ok());
  EXPECT_TRUE(detail::IsDiskIOError(store.error())) << store.error().Text();
  EXPECT_EQ(Files(), before);
  EXPECT_GT(SizeOf(path_ + "-wal"), 0);
  EXPECT_EQ(rec_.Find("sessions.db open failed; another connection holds the index, leaving its files alone").size(),
            1u);
  // The direct recovery steps refuse too.
  EXPECT_EQ(detail::ClearSharedMemory(path_).action, detail::RecoveryAction::kLeftAlone);
  EXPECT_EQ(detail::MoveAside(path_).action, detail::RecoveryAction::kLeftAlone);
  EXPECT_EQ(Files(), before);

  EXPECT_EQ(holder.Release(), 0);
}

TEST_F(RecoveryTest, CorruptDatabaseIsMovedAsideWithItsTombstones) {
  {
    auto store = MustOpen(path_);
    ASSERT_FALSE(store->UpsertBatch({Row("claude", "live"), Row("claude", "deleted", "p", "2025", "secret")}));
    ASSERT_EQ(store->SoftDeleteSession("claude", "deleted").value_or(-1), 1);
  }
  {
    RawDb raw(path_);
    ASSERT_EQ(raw.Exec("PRAGMA writable_schema=ON; INSERT INTO sqlite_master VALUES "
                       "('table','bogus','bogus',0,'CREATE TABLE bogus(')"),
              "");
  }
  auto store = Store::Open(path_);
  ASSERT_TRUE(store.ok()) << store.error().Text();
  // A fresh index that still knows the deleted session, so a rebuild will
  // not bring it back.
  EXPECT_EQ((*store)->Count().value_or(-1), 0);
  auto fps = (*store)->Fingerprints();
  ASSERT_TRUE(fps.ok());
  ASSERT_EQ(fps->size(), 1u);
  EXPECT_TRUE(fps->at(FingerprintKey("claude", "deleted")).Deleted);
  EXPECT_EQ(rec_.Find("sessions.db is corrupt; moved it aside and starting a fresh index").size(), 1u);
  int aside = 0;
  for (const auto& f : Files()) aside += f.rfind("sessions.db.corrupt-", 0) == 0 && f.find('-', 20) == std::string::npos;
  EXPECT_EQ(aside, 1);
}

TEST_F(RecoveryTest, GarbageFileIsMovedAsideUntouched) {
  std::string garbage(40000, 'g');
  testing::WriteFile(path_, garbage);
  auto store = Store::Open(path_);
  ASSERT_TRUE(store.ok()) << store.error().Text();
  EXPECT_FALSE((*store)->Upsert(Row("claude", "x")));
  std::string moved;
  for (const auto& f : Files()) {
    if (f.rfind("sessions.db.corrupt-", 0) == 0) moved = f;
  }
  ASSERT_FALSE(moved.empty());
  EXPECT_EQ(testing::ReadFile(dir_.path() / moved), garbage);
}

TEST_F(RecoveryTest, AnotherStoreOfThisProcessBlocksRecovery) {
  auto first = MustOpen(path_);
  ASSERT_FALSE(first->Upsert(Row("claude", "x")));
  EXPECT_EQ(detail::OpenRegistry::Users(first->Path()), 1);
  {
    RawDb raw(path_);
    ASSERT_EQ(raw.Exec("PRAGMA writable_schema=ON; INSERT INTO sqlite_master VALUES "
                       "('table','bogus','bogus',0,'CREATE TABLE bogus(')"),
              "");
  }
  auto second = Store::Open(path_);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(detail::IsCorruptionError(second.error())) << second.error().Text();
  EXPECT_EQ(rec_.Find("sessions.db open failed; the index is open elsewhere in this process, leaving its files alone")
                .size(),
            1u);
  EXPECT_TRUE(fs::exists(path_));
  EXPECT_EQ(detail::OpenRegistry::Users(first->Path()), 1);
  first->Close();
  EXPECT_EQ(detail::OpenRegistry::Users(first->Path()), 0);
}

TEST_F(RecoveryTest, OtherFailuresAreReturnedUnchanged) {
  // A directory where the database file should be: not an I/O error nor
  // corruption, so nothing is tried.
  fs::create_directories(path_);
  auto store = Store::Open(path_);
  ASSERT_FALSE(store.ok());
  EXPECT_NE(store.error().Text().find("opening sessions.db"), std::string::npos) << store.error().Text();
  EXPECT_TRUE(fs::is_directory(path_));
  EXPECT_TRUE(rec_.Find("sessions.db is corrupt; moved it aside and starting a fresh index").empty());
}

}  // namespace
}  // namespace vellumark::sessionindex
