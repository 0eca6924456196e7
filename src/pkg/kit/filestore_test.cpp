/*
 * Checks the shared store loops through fake backends whose results are easy to predict. FakeStore
 * serves small text files and records how it was listed, read and closed, so the tests can compare
 * full reads, jobs and rows over the same folder. FakeTree hands a chosen root to the parallel
 * scan, and Detecting returns a preset detection result while the user's messages and the log are
 * captured. The expected orders rest on the file names a, b, c and so on, which FakeStore sorts
 * before listing.
 */
#include "pkg/kit/filestore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "pkg/log/capture.h"
#include "testing/sessions.h"
#include "testing/testenv.h"

namespace vellumark::kit {
namespace {

using namespace vellumark::spi;

using testing::TestEnv;
using testing::WriteFile;

// What a provider must say beside its store, stubbed.
template <typename Base>
class Stubbed : public Base {
 public:
  using Base::Base;
  std::string Name() const override { return "Stub"; }
  core::Result<SessionPtr> GetAgentChatSession(const std::string&, const std::string&, bool) override {
    return SessionPtr();
  }
  core::Result<std::string> NativeSessionPath(const std::string&, const std::string&) override { return std::string(); }
  core::Result<ReconstructedSession> ReconstructSession(const schema::SessionData&,
                                                        const ReconstructOptions&) override {
    return ReconstructedSession{};
  }
  bool SupportsReconstruction() const override { return false; }

 protected:
  const TerminalAgent& Terminal() const override {
    // Static because the method returns a reference, which must stay valid after the call.
    static const TerminalAgent agent;
    return agent;
  }
  AgentCheck InstallCheck(const std::string&) const override { return {}; }
};

// A store of one file per session in a folder: "ok <id>[ <time>]" holds a
// session, "none" holds nothing, anything else cannot be read.
class FakeStore : public Stubbed<FileStoreProvider> {
 public:
  // The skipped text must match the one SkippedCount searches for, or the counts would read as 0.
  FakeStore(std::string dir, Probing probing, bool newest_first = false, bool ties_by_id = true)
      : Stubbed({.probing = probing,
                 .skipped_log = "fake: unreadable sessions skipped",
                 .newest_first = newest_first,
                 .ties_by_id = ties_by_id}),
        dir_(std::move(dir)) {}

  // One entry per ListProject call, so a test can tell both what a listing was for and that it
  // happened once.
  std::vector<StoreUse> uses;
  // The passes that ended, with how many items their listing held.
  std::vector<std::pair<StoreUse, size_t>> ended;
  // Counts the reads that asked for debug files, whether or not they gave a session.
  std::atomic<int> debug_reads{0};

 protected:
  core::Result<StoreListing> ListProject(const std::string& project_path, StoreUse use) override {
    uses.push_back(use);
    StoreListing listing{.project = project_path};
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) names.push_back(e.path().filename());
    // A directory iterator promises no order, so the names are sorted to make the delivery order
    // predictable.
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      // `weight` stays negative and `id` empty: the kit must take the size from the file and the
      // ID from the probe.
      StoreItem item{.path = dir_ + "/" + n};
      // What the listing learnt of the item must reach every read of it.
      item.data = std::make_shared<const std::string>(item.path);
      listing.items.push_back(std::move(item));
    }
    return listing;
  }
  ItemRead ReadItem(const StoreListing& listing, StoreItem& item, const ItemReadOptions& options) override {
    if (options.debug_raw) debug_reads.fetch_add(1);
    // Fails the read if the item's data was lost or mixed up on its way, for example in a job's
    // copy. The null check comes first because Data dereferences the pointer.
    if (!item.data || item.Data<std::string>() != item.path) return {.failed = true};
    std::string text = testing::ReadFile(item.path);
    // Neither a session nor a failure, so it must not show up in the skipped count.
    if (text == "none") return {};
    // A search that may match at position 0 alone, which makes it a prefix test.
    if (text.rfind("ok ", 0) != 0) {
      return {.failed = true};
    }
    AgentChatSession s;
    s.SessionID = Read(text, item);
    // Carries the listing's project into the session, where a test can see that it arrived.
    s.Slug = listing.project;
    // Left empty when not asked for, which lets the jobs test see that the option reached the
    // read.
    if (options.raw_data) s.RawData = text;
    return {std::move(s)};
  }
  ItemProbe ProbeItem(const StoreListing&, StoreItem& item) override {
    // Sorts the texts into the same three outcomes as ReadItem. If the two disagreed, jobs would
    // be listed that build nothing, or sessions would be missed.
    std::string text = testing::ReadFile(item.path);
    if (text == "none") return ItemProbe::kNone;
    if (text.rfind("ok ", 0) != 0) return ItemProbe::kFailed;
    item.id = Read(text, item);
    return ItemProbe::kSession;
  }
  // Records the full listing size, including items that gave nothing.
  void EndPass(const StoreListing& listing, StoreUse use) override { ended.emplace_back(use, listing.items.size()); }
  std::optional<SessionMetadata> ItemMetadata(const StoreListing&, StoreItem& item) override {
    std::string text = testing::ReadFile(item.path);
    // Empty and unreadable files are both left out of the rows, without a count.
    if (text.rfind("ok ", 0) != 0) return std::nullopt;
    return SessionMetadata{Read(text, item), "", "", ""};
  }

 private:
  // The ID of an "ok" file; its time goes on the item.
  static std::string Read(const std::string& text, StoreItem& item) {
    // The search starts at 3, past the blank after "ok". For "ok Z 2024-01-01" it finds 4, so the
    // ID is the one character from 3 and the time starts at 5. For "ok A" it finds nothing, and
    // the ID runs to the end.
    size_t blank = text.find(' ', 3);
    // Without a time in the text, `updated` keeps what it had, which is empty for a fresh item.
    if (blank != std::string::npos) item.updated = text.substr(blank + 1);
    return text.substr(3, blank == std::string::npos ? std::string::npos : blank - 3);
  }

  std::string dir_;
};

std::vector<std::string> IDs(const std::vector<AgentChatSession>& sessions) {
  std::vector<std::string> out;
  for (const auto& s : sessions) out.push_back(s.SessionID);
  return out;
}

// One file per text, named "a", "b", ... in their order. By default a, c, d
// and f give sessions; b cannot be read; e holds none.
void WriteStore(const std::filesystem::path& dir,
                const std::vector<std::string>& texts = {"ok A", "garbled", "ok C", "ok D-longer", "none", "ok F"}) {
  std::filesystem::create_directories(dir);
  // The letter follows the index, so listing order equals the order of `texts` as long as there
  // are no more than 26.
  for (size_t i = 0; i < texts.size(); ++i) WriteFile(dir / std::string(1, static_cast<char>('a' + i)), texts[i]);
}

int SkippedCount(vellumark::testing::RecordedLog& rec) {
  auto found = rec.Find("fake: unreadable sessions skipped");
  // No line gives 0 and a single line gives its count. Several lines give a negative number, such
  // as -2 for two, so a count reported twice cannot pass for the expected 1.
  if (found.size() != 1) return -static_cast<int>(found.size());
  return std::stoi(found[0].attrs[0].value);
}

TEST(FileStoreTest, AnUnreadableSessionIsSkippedAndCountedWithoutHidingTheOthers) {
  TestEnv env;
  WriteStore(env.root() / "store");
  FakeStore store((env.root() / "store").string(), Probing::kInTurn);
  vellumark::testing::RecordedLog rec;
  std::vector<std::pair<int, int>> steps;
  // The callback records the steps for the unreadable file b and the empty file e as well, hence
  // six steps for four sessions.
  auto sessions = store.GetAgentChatSessions("/proj", false, [&](int done, int total) {
    steps.emplace_back(done, total);
  });
  ASSERT_TRUE(sessions.ok()) << sessions.error().Text();
  EXPECT_EQ(IDs(*sessions), (std::vector<std::string>{"A", "C", "D-longer", "F"}));
  EXPECT_EQ((*sessions)[0].Slug, "/proj");
  EXPECT_EQ(steps, (std::vector<std::pair<int, int>>{{1, 6}, {2, 6}, {3, 6}, {4, 6}, {5, 6}, {6, 6}}));
  // Only "garbled" counts; "none" is a valid answer.
  EXPECT_EQ(SkippedCount(rec), 1);
  EXPECT_EQ(store.ended, (std::vector<std::pair<StoreUse, size_t>>{{StoreUse::kRead, 6}}));
}

// Whatever the listing road, sync's jobs are the sessions of a full read in
// its order, and the unreadable one is counted once.
TEST(FileStoreTest, JobsAreTheSessionsOfAFullRead) {
  // A fresh store and log for each way of probing keeps the counts of one round out of the next.
  for (Probing probing : {Probing::kNone, Probing::kInTurn, Probing::kOnWorkers}) {
    SCOPED_TRACE(static_cast<int>(probing));
    TestEnv env;
    env.SetEnv("VELLUMARK_WORKERS", "3");
    WriteStore(env.root() / "store");
    FakeStore store((env.root() / "store").string(), probing);
    vellumark::testing::RecordedLog rec;
    int last_step = 0;
    auto jobs = store.ListAgentChatSessionJobs("/proj", {.DebugRaw = false, .RawData = false},
                                               [&](int done, int total) {
                                                 // The steps must rise by exactly one, even when the
                                                 // probes run on workers and may finish out of order.
                                                 EXPECT_EQ(done, last_step + 1);
                                                 EXPECT_EQ(total, 6);
                                                 last_step = done;
                                               });
    ASSERT_TRUE(jobs.ok()) << jobs.error().Text();
    EXPECT_EQ(last_step, 6);
    std::vector<std::string> ids, built;
    for (auto& job : *jobs) {
      ids.push_back(job.SessionID);
      // Built after the listing call has returned, so the job must have kept what it needs of the
      // listing.
      auto s = job.Build();
      ASSERT_TRUE(s.has_value());
      built.push_back(s->SessionID);
      // Probing::kNone is left out because its full read asks for raw data whatever the job
      // options say.
      if (probing != Probing::kNone) {
        // Built without the raw data nobody uploads; weighed by the file.
        EXPECT_TRUE(s->RawData.empty());
        // The file holds "ok " and the ID: 3 + 1 = 4 bytes for A, 3 + 8 = 11 for D-longer.
        EXPECT_EQ(job.Weight, static_cast<int64_t>(3 + s->SessionID.size()));
      }
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"A", "C", "D-longer", "F"}));
    EXPECT_EQ(built, ids);
    // Still one after the builds: the probe counted the unreadable file, and no job exists for it
    // to count again.
    EXPECT_EQ(SkippedCount(rec), 1);
    EXPECT_EQ(store.debug_reads.load(), 0);
    // Listed for a light read unless the sessions are read up front.
    const StoreUse use = probing == Probing::kNone ? StoreUse::kRead : StoreUse::kProbe;
    // A single entry shows that building the jobs did not list the project again.
    EXPECT_EQ(store.uses, std::vector<StoreUse>{use});
    EXPECT_EQ(store.ended, (std::vector<std::pair<StoreUse, size_t>>{{use, 6}}));
  }
}

TEST(FileStoreTest, DebugFilesAreWrittenUpFrontByTheFullRead) {
  TestEnv env;
  WriteStore(env.root() / "store");
  // The store allows probing on workers, but a request for debug files must override that.
  FakeStore store((env.root() / "store").string(), Probing::kOnWorkers);
  auto jobs = store.ListAgentChatSessionJobs("/proj", {.DebugRaw = true, .RawData = true}, nullptr);
  ASSERT_TRUE(jobs.ok());
  EXPECT_EQ(jobs->size(), 4u);
  // No job is built here, so the six debug reads all come from the listing call. They include b
  // and e, which give no job.
  EXPECT_EQ(store.debug_reads.load(), 6);
  EXPECT_EQ(store.uses, std::vector<StoreUse>{StoreUse::kReadDebug});
}

TEST(FileStoreTest, ListingAsksForListingRows) {
  TestEnv env;
  WriteStore(env.root() / "store");
  // Rows do not depend on the probing rule, so the simplest one does.
  FakeStore store((env.root() / "store").string(), Probing::kNone);
  auto rows = store.ListAgentChatSessions("/proj");
  ASSERT_TRUE(rows.ok());
  std::vector<std::string> ids;
  for (const auto& r : *rows) ids.push_back(r.SessionID);
  EXPECT_EQ(ids, (std::vector<std::string>{"A", "C", "D-longer", "F"}));
  EXPECT_EQ(store.uses, std::vector<StoreUse>{StoreUse::kList});
  // Six items were listed although four gave rows; EndPass gets the listing, not the result.
  EXPECT_EQ(store.ended, (std::vector<std::pair<StoreUse, size_t>>{{StoreUse::kList, 6}}));
}

// Sessions, jobs and rows of a newest-first store come in the same order:
// by time, then by ID (or, without ties by ID, as listed), whatever the
// order of the files.
TEST(FileStoreTest, NewestFirstOrdersSessionsJobsAndRowsAlike) {
  TestEnv env;
  const auto dir = env.root() / "store";
  // Files a to e. Y is the newest and W the oldest, while Z (file a) and X (file d) share a time.
  // By ID X precedes Z; in listing order Z precedes X.
  WriteStore(dir, {"ok Z 2024-01-01", "ok Y 2025-06-01", "garbled", "ok X 2024-01-01", "ok W 2023-01-01"});
  struct Case {
    bool ties_by_id;
    std::vector<std::string> want;
  } cases[] = {
      {true, {"Y", "X", "Z", "W"}},
      {false, {"Y", "Z", "X", "W"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ties_by_id);
    // Workers may finish their probes in a different order, which must not show in the jobs.
    FakeStore store(dir.string(), Probing::kOnWorkers, true, c.ties_by_id);
    auto sessions = store.GetAgentChatSessions("/proj", false, nullptr);
    ASSERT_TRUE(sessions.ok());
    EXPECT_EQ(IDs(*sessions), c.want);
    // The same store object serves all three calls, and each one lists the folder afresh.
    auto jobs = store.ListAgentChatSessionJobs("/proj", {}, nullptr);
    ASSERT_TRUE(jobs.ok());
    std::vector<std::string> job_ids;
    for (const auto& j : *jobs) job_ids.push_back(j.SessionID);
    EXPECT_EQ(job_ids, c.want);
    auto rows = store.ListAgentChatSessions("/proj");
    ASSERT_TRUE(rows.ok());
    std::vector<std::string> row_ids;
    for (const auto& r : *rows) row_ids.push_back(r.SessionID);
    EXPECT_EQ(row_ids, c.want);
  }
}

// A tree store whose root is set by the test.
class FakeTree : public Stubbed<TreeStoreProvider> {
 public:
  FakeTree(std::string root, bool unreachable_is_empty)
      : root_(std::move(root)), unreachable_is_empty_(unreachable_is_empty) {}

 protected:
  // The tree test enumerates only, so the project hooks just satisfy the interface.
  core::Result<StoreListing> ListProject(const std::string&, StoreUse) override { return StoreListing{}; }
  ItemRead ReadItem(const StoreListing&, StoreItem&, const ItemReadOptions&) override { return {}; }
  core::Result<StoreScan> Scan() override {
    // The values are positional and follow the field order of StoreScan: root, label, failure
    // context, scan function, flag.
    return StoreScan{root_, "tree", "failed to read Tree sessions directory",
                     [](const std::string& path) -> core::Result<std::optional<GlobalSessionRef>> {
                       GlobalSessionRef ref;
                       // The ID is the file name without its extension: "one" for one.jsonl. Since
                       // no file is refused, the number of references equals the number of files
                       // scanned.
                       ref.SessionID = std::filesystem::path(path).stem();
                       ref.NativePath = path;
                       return std::optional<GlobalSessionRef>(std::move(ref));
                     },
                     unreachable_is_empty_};
  }

 private:
  std::string root_;
  bool unreachable_is_empty_;
};

// DetectAgent's one road for every backend on it: a store that cannot be
// listed answers no and is told in the backend's texts (a log line always,
// the user only when verbose); no session answers no with the backend's
// help (verbose only); a session answers yes and tells nothing.
class Detecting : public Stubbed<FileStoreProvider> {
 public:
  Detecting(DetectFailureTexts texts, core::Result<bool> found)
      : Stubbed({.detect_failed = std::move(texts)}), found_(std::move(found)) {}

 protected:
  core::Result<StoreListing> ListProject(const std::string&, StoreUse) override { return StoreListing{}; }
  ItemRead ReadItem(const StoreListing&, StoreItem&, const ItemReadOptions&) override { return {}; }
  // Returns the preset result, so a case can choose between an error, a no and a yes without a
  // store.
  core::Result<bool> DetectSessions(const std::string&) override { return found_; }
  // Writes to the same user channel as the failure texts, so a help text shown at the wrong moment
  // would spoil the comparison.
  void DetectionHelp(const std::string& project) override { log::UserMessage("help for {}\n", project); }

 private:
  core::Result<bool> found_;
};

TEST(FileStoreTest, DetectionRules) {
  const core::Error unlisted = core::Error::New("store unreadable");
  // What UserWarn puts around a message: a colour sequence and "Warning: " before it, a newline
  // and the reset after it. The message's own `end` comes before that newline, so the default
  // gives two newlines and an empty `end` one.
  const std::string warn = "\n\x1b[38;5;208mWarning: ";
  const std::string warn_end = "\n\x1b[0m";
  struct {
    const char* name;
    DetectFailureTexts texts;
    core::Result<bool> found;
    bool verbose;
    bool want;
    std::string user;
    bool logged;
  } cases[] = {
      {"failure warned", {.text = "X detection failed: "}, unlisted, true, false,
       warn + "X detection failed: store unreadable\n" + warn_end, false},
      {"failure warned without a newline", {.text = "X detection failed: ", .end = ""}, unlisted, true, false,
       warn + "X detection failed: store unreadable" + warn_end, false},
      {"failure as a message", {.text = "X detection failed: ", .warning = false}, unlisted, true, false,
       "X detection failed: store unreadable\n", false},
      {"failure logged and warned", {.text = "Could not read X: ", .log = "DetectAgent: Failed"}, unlisted, true,
       false, warn + "Could not read X: store unreadable\n" + warn_end, true},
      {"failure logged, not verbose", {.text = "Could not read X: ", .log = "DetectAgent: Failed"}, unlisted, false,
       false, "", true},
      {"failure without texts", {}, unlisted, true, false, "", false},
      {"none found, verbose", {.text = "X detection failed: "}, false, true, false, "help for /p\n", false},
      {"none found, quiet", {.text = "X detection failed: "}, false, false, false, "", false},
      {"found", {.text = "X detection failed: "}, true, true, true, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string user;
    // The sink appends to `user`, which lives for one round of the loop.
    log::SetUserMessageSink([&](std::string_view t) { user.append(t); });
    vellumark::testing::RecordedLog rec;
    Detecting p(c.texts, c.found);
    EXPECT_EQ(p.DetectAgent("/p", c.verbose), c.want);
    // Removed before the ASSERT below, which may leave the test early; a sink left in place would
    // then write to a destroyed string.
    log::SetUserMessageSink(nullptr);
    EXPECT_EQ(user, c.user);
    auto logged = rec.Find("DetectAgent: Failed");
    // Stops the test on a wrong count, since the next check reads the first entry.
    ASSERT_EQ(logged.size(), c.logged ? 1u : 0u);
    if (c.logged) { EXPECT_EQ(logged[0].level, log::Level::Warn); }
  }
}

TEST(FileStoreTest, TreeScanOfAMissingRootFindsNothingAndAFailureSaysWhere) {
  TestEnv env;
  // A plain file used as a parent folder makes the root "plain/sub" fail with ENOTDIR instead of
  // ENOENT.
  WriteFile(env.root() / "plain", "x");
  WriteFile(env.root() / "tree/p/one.jsonl", "{}\n");
  // A name of 5000 characters is beyond what file systems accept, so stat fails with neither
  // ENOENT nor ENOTDIR. Unlike a permission error, this also happens when the tests run as root.
  const std::string unreachable = (env.root() / std::string(5000, 'n')).string();
  struct Case {
    std::string root;
    bool unreachable_is_empty;
    size_t refs;
    std::string error;  // a part of the failure's text
  } cases[] = {
      {(env.root() / "absent").string(), false, 0, ""},
      {(env.root() / "plain/sub").string(), false, 0, ""},
      {(env.root() / "tree").string(), false, 1, ""},
      {(env.root() / "tree").string(), true, 1, ""},
      {unreachable, false, 0, "failed to read Tree sessions directory"},
      {unreachable, true, 0, ""},
  };
  for (const auto& c : cases) {
    // The path is cut to 80 characters to keep the very long name out of the failure output.
    SCOPED_TRACE(c.root.substr(0, 80) + (c.unreachable_is_empty ? " (unreachable is empty)" : ""));
    FakeTree tree(c.root, c.unreachable_is_empty);
    spi::ScanReporter reporter;
    auto refs = tree.ListAllAgentChatSessionsProgress(&reporter);
    // An expected error text also means that no result exists, so the checks on references are
    // passed over.
    if (!c.error.empty()) {
      ASSERT_FALSE(refs.ok());
      EXPECT_NE(refs.error().Text().find(c.error), std::string::npos) << refs.error().Text();
      continue;
    }
    ASSERT_TRUE(refs.ok()) << refs.error().Text();
    EXPECT_EQ(refs->size(), c.refs);
    // The reporter must have counted as many as were returned, which for an empty store is 0.
    EXPECT_EQ(spi::ScanReporter::Found(&reporter), static_cast<int64_t>(c.refs));
  }
}

}  // namespace
}  // namespace vellumark::kit
