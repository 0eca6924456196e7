/*
 * Drives the session pipeline end to end on small built sessions and compares files, uploads,
 * events, logs and printed lines with expected results. A shared fixture gives each test an output
 * directory and a recorder in place of the uploader, so a delivery's effects can be read back
 * right after the call. Some tests go through the whole pipeline, others take the prepare and
 * commit halves apart or enter through the autosave callback. Uploader, analytics client,
 * telemetry, silence and debug directory are set through free functions outside the fixture, so a
 * test that changes one has to put it back before the next test runs.
 */
#include "pkg/session/pipeline.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "pkg/analytics/analytics.h"
#include "pkg/encoding/json.h"
#include "pkg/redact/redact.h"
#include "pkg/session/statistics.h"
#include "pkg/kit/debugdump.h"
#include "testing/httpstandin.h"
#include "testing/sessions.h"
#include "testing/testenv.h"

namespace vellumark::session {
namespace {

namespace fs = std::filesystem;
using encoding::Value;
using spi::AgentChatSession;
using spi::schema::ContentPart;
using spi::schema::Exchange;
using spi::schema::Message;
using spi::schema::SessionData;
using testing::ReadFile;
using testing::TestEnv;
using testing::WriteFile;

// Assembled at run time so that no secret-shaped literal sits in the source.
std::string FakeGithubToken() { return std::string("gh") + "p_" + "Q7m2Xk9Lp4Rz8Vb3Nc6Wd1Hs5Jt0Yf2Ga4Uk"; }

// Builds a session with one exchange holding one user message. The prompt goes into both the
// structured data and the raw data, so a secret in it can be looked for in either. The slug is a
// parameter and not derived from the prompt: two sessions made with the defaults share timestamp
// and slug and so compete for one file name.
std::shared_ptr<AgentChatSession> MakeSession(const std::string& id, const std::string& prompt,
                                              const std::string& created = "2025-06-01T14:03:22Z",
                                              const std::string& slug = "add-search-page") {
  auto data = std::make_shared<SessionData>();
  data->Provider = {"claude-code", "Claude Code", "unknown"};
  data->SessionID = id;
  data->CreatedAt = created;
  // Needed for the data to pass schema validation; DebugRawValidatesAndDumps blanks this field to
  // get a violation.
  data->WorkspaceRoot = "/w";
  Exchange e;
  e.ExchangeID = id + ":0";
  Message m;
  m.Role = "user";
  m.Timestamp = created;
  m.Content = {ContentPart{"text", prompt}};
  e.Messages = std::vector<Message>{m};
  data->Exchanges = std::vector<Exchange>{e};
  auto s = std::make_shared<AgentChatSession>();
  s->SessionID = id;
  s->CreatedAt = created;
  s->Slug = slug;
  s->SessionData = data;
  // The prompt is inserted without JSON escaping, so a prompt with quotes, backslashes or line
  // breaks would make this line invalid JSON.
  s->RawData = "{\"raw\":\"" + prompt + "\"}\n";
  return s;
}

// Renders the text a delivery should produce, through the same renderer and redactor the pipeline
// relies on. It matches deliveries made with UseUTC on; pass redact as false when RedactSecrets is
// off. The session must have data that renders, since the result is dereferenced unchecked.
std::string Expected(const AgentChatSession& s, bool redact = true) {
  std::string md = *GenerateMarkdownFromAgentSession(s.SessionData.get(), true);
  return redact ? redact::RedactContent(md).text : md;
}

// Filled by position from the parameters of CloudSyncFunc. The text fields share one type, so a
// changed order here or there would still compile and put values under the wrong names.
struct Upload {
  std::string session_id, file_path, markdown, raw, session_data, agent, title;
  bool redact = false, debounce = false;
};

// Records what the pipeline hands to the uploader.
class UploadRecorder {
 public:
  UploadRecorder() {
    // The installed function captures this, so the recorder has to outlive every delivery that may
    // upload; the destructor puts the previous target back.
    prev_ = internal::SetCloudSyncForTesting([this](const std::string& id, const std::string& path,
                                                    const std::string& md, const std::string& raw,
                                                    const std::string& sd, const std::string& agent,
                                                    const std::string& title, bool redact, bool debounce) {
      // Deliveries may come from several threads at once, as in ConcurrentProviders.
      std::lock_guard lk(mu_);
      uploads_.push_back({id, path, md, raw, sd, agent, title, redact, debounce});
    });
  }
  ~UploadRecorder() { internal::SetCloudSyncForTesting(prev_); }
  std::vector<Upload> Take() {
    std::lock_guard lk(mu_);
    // Leaves the list empty, so each call returns only the uploads since the one before and tests
    // can check delivery by delivery.
    return std::exchange(uploads_, {});
  }

 private:
  internal::CloudSyncFunc prev_;
  std::mutex mu_;
  std::vector<Upload> uploads_;
};

// An analytics service on 127.0.0.1 that keeps every event it receives.
class AnalyticsSink {
 public:
  AnalyticsSink() { Start(); }
  // The destructor body runs before the members are destroyed, so the client is shut down while
  // svr_ can still answer its last requests.
  ~AnalyticsSink() { analytics::testing::Reset(); }
  // Sends what is queued and returns every event so far (the client is
  // started again for later events).
  std::vector<Value> Drain() {
    // Resetting flushes the queue, so the requests read below include the events sent just before;
    // without it a test would race the client's own sending.
    analytics::testing::Reset();
    Start();
    std::vector<Value> out;
    const auto requests = svr_.Requests();
    // Starts at the first request the previous call had not seen and moves drained_ to the current
    // count. Each call therefore yields new events only: in RedactionSwitch the second round gets
    // one event, not two.
    for (size_t i = std::exchange(drained_, requests.size()); i < requests.size(); ++i) {
      auto v = encoding::Parse(requests[i].body);
      // Bodies that are not JSON or carry no batch are passed over and do not count as events.
      if (!v.ok() || !v->Find("batch")) continue;
      for (const auto& e : v->Find("batch")->AsArray()) out.push_back(e);
    }
    return out;
  }

 private:
  void Start() {
    analytics::ClientOptions o;
    o.key = "k";
    o.url = svr_.URL();
    analytics::testing::InitWithClient("vellumark sync", "1.0.0", o);
  }
  // Accepts a POST to whatever path the client uses and answers with success. As a member it is up
  // before the constructor body runs, which Start() needs to ask for its URL.
  testing::HTTPStandin svr_{"POST", R"(/.*)", [](const testing::HTTPRequest&) {
                              return testing::HTTPAnswer{200, "{\"status\":1}", "application/json", {}};
                            }};
  size_t drained_ = 0;
};

using LogCapture = testing::RecordedLog;

// Holds what a delivery needs. Members are destroyed in reverse order, so the upload recorder
// uninstalls itself first and the environment with the project directory goes last.
class PipelineTest : public ::testing::Test {
 protected:
  PipelineTest() {
    config_ = std::make_shared<utils::OutputPathConfig>();
    config_->BaseDir = (env_.project() / "out").string();
    // The commands create the base directory (project identity) before any
    // session is saved.
    fs::create_directories(Out());
  }
  // The options of a live delivery. UTC keeps file names and texts independent of the machine's
  // time zone, which HistoryFile() and Expected() rely on.
  ProcessingOptions Live() const {
    ProcessingOptions o;
    o.IsAutosave = true;
    o.UseUTC = true;
    o.RedactSecrets = true;
    return o;
  }
  // Differs from Live() in IsAutosave alone, so a differing result between the two comes from that
  // switch.
  ProcessingOptions Sync() const {
    ProcessingOptions o = Live();
    o.IsAutosave = false;
    return o;
  }
  // Passes "claude" as the registry ID, which differs on purpose of checking from the
  // "claude-code" and "Claude Code" inside the session data: a test can tell which of them ended
  // up in a result. Takes a pointer so that an absent session can be delivered too.
  core::Result<int64_t> Process(const AgentChatSession* s, const ProcessingOptions& o) {
    return ProcessSingleSession(core::Context::Background(), "claude", s, *config_, o);
  }
  fs::path Out() const { return env_.project() / "out"; }
  // The file of a session made with MakeSession's default time and slug. It is spelled out rather
  // than computed by BuildSessionFilePath, so a change in the naming makes tests fail.
  fs::path HistoryFile() const { return Out() / "2025-06-01_14-03-22Z-add-search-page.md"; }
  // Lists everything directly in the output directory, leftover temporary files included, so
  // comparing the whole list also shows that nothing else stayed. A missing directory gives an
  // empty list.
  std::vector<std::string> OutEntries() const {
    std::vector<std::string> names;
    if (!fs::exists(Out())) return names;
    for (const auto& e : fs::directory_iterator(Out())) names.push_back(e.path().filename().string());
    // Directory iteration has no defined order; sorting makes the lists comparable.
    std::sort(names.begin(), names.end());
    return names;
  }

  TestEnv env_;
  std::shared_ptr<utils::OutputPathConfig> config_;
  UploadRecorder uploads_;
};

std::string EventName(const Value& e) { return e.GetString("event"); }
// Returns a reference into the event, so the event has to outlive it. An event without properties
// yields a static empty value, on which later lookups find nothing instead of reading a dangling
// reference.
const Value& Props(const Value& e) {
  static const Value none;
  const Value* p = e.Find("properties");
  return p ? *p : none;
}

// Live mode: created, up to date (nothing written, sent or uploaded), updated.
TEST_F(PipelineTest, LiveDeliveries) {
  AnalyticsSink sink;
  auto first = MakeSession("s1", "Fix the search page");
  auto r = Process(first.get(), Live());
  ASSERT_TRUE(r.ok()) << r.error().Text();
  const std::string md = Expected(*first);
  EXPECT_EQ(*r, static_cast<int64_t>(md.size()));
  EXPECT_EQ(ReadFile(HistoryFile()), md);
  // Mode 0644: the owner reads and writes, everybody else only reads.
  EXPECT_EQ(fs::status(HistoryFile()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  // Exactly these two names: the temporary file used for the write must be gone by the time the
  // delivery returns.
  EXPECT_EQ(OutEntries(), (std::vector<std::string>{HistoryFile().filename().string(), "statistics.json"}));

  auto ups = uploads_.Take();
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0].session_id, "s1");
  EXPECT_EQ(ups[0].file_path, HistoryFile().string());
  EXPECT_EQ(ups[0].markdown, md);
  // Raw data goes out as the provider delivered it; the redact flag checked below tells the
  // uploader to treat it.
  EXPECT_EQ(ups[0].raw, first->RawData);
  EXPECT_EQ(ups[0].session_data, first->SessionDataJSON());
  EXPECT_EQ(ups[0].agent, "Claude Code");
  EXPECT_EQ(ups[0].title, "Fix the search page");
  EXPECT_TRUE(ups[0].redact);
  EXPECT_TRUE(ups[0].debounce);

  struct stat before;
  ASSERT_EQ(stat(HistoryFile().c_str(), &before), 0);
  ASSERT_TRUE(Process(first.get(), Live()).ok());
  struct stat after;
  ASSERT_EQ(stat(HistoryFile().c_str(), &after), 0);
  // Replacing a file by rename gives the path a new inode, so an equal number shows that the
  // second delivery put no new file there.
  EXPECT_EQ(before.st_ino, after.st_ino);  // not rewritten
  EXPECT_TRUE(uploads_.Take().empty());

  // The new text replaces the file whole: a reader of the old file keeps
  // the complete old text, and no temporary file is left behind.
  std::ifstream old_reader(HistoryFile(), std::ios::binary);
  auto changed = MakeSession("s1", "Fix the search page and the footer");
  ASSERT_TRUE(Process(changed.get(), Live()).ok());
  EXPECT_EQ(ReadFile(HistoryFile()), Expected(*changed));
  // The stream was opened before the save and still refers to the old inode. Had the save
  // overwritten the file in place, it would read the new text or a mix of both.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(old_reader), {}), md);
  // The history file and statistics.json; the replaced text left no third file.
  EXPECT_EQ(OutEntries().size(), 2u);
  EXPECT_EQ(uploads_.Take().size(), 1u);

  auto events = sink.Drain();
  // Three deliveries but two events, since the unchanged one in the middle sends none.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(EventName(events[0]), "ext_autosave_new");
  EXPECT_EQ(EventName(events[1]), "ext_autosave_success");
  const Value& p = Props(events[0]);
  EXPECT_EQ(p.GetString("session_id"), "s1");
  EXPECT_EQ(*p.Find("only_cloud_sync"), Value(false));
  EXPECT_EQ(*p.Find("redaction_enabled"), Value(true));
  // The count is sent even when redaction found nothing, as zero rather than as a missing
  // property.
  EXPECT_EQ(*p.Find("redacted_count"), Value(0));
}

// sync: every delivery is handed to the uploader without debounce, and the
// progress lines show each outcome.
TEST_F(PipelineTest, SyncDeliveriesWithProgress) {
  AnalyticsSink sink;
  ProcessingOptions o = Sync();
  o.ShowOutput = true;
  auto s = MakeSession("s1", "Fix it");
  std::string out;
  // The same session twice and then a changed text under the same ID, which leads through created,
  // skipped and updated in turn.
  for (const auto& session : {s, s, MakeSession("s1", "Fix it again")}) {
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(Process(session.get(), o).ok());
    out += ::testing::internal::GetCapturedStdout();
  }
  EXPECT_EQ(out,
            "Processing session s1... created\n\n"
            "Processing session s1... up to date (skipped)\n\n"
            "Processing session s1... updated\n\n");
  auto ups = uploads_.Take();
  // The skipped delivery is uploaded as well, unlike in live mode, while the events below still
  // number two.
  ASSERT_EQ(ups.size(), 3u);
  for (const auto& u : ups) EXPECT_FALSE(u.debounce);
  auto events = sink.Drain();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(EventName(events[0]), "ext_sync_markdown_new");
  EXPECT_EQ(EventName(events[1]), "ext_sync_markdown_success");

  // Silent output prints nothing; a session ID from a store cannot drive the terminal.
  auto hostile = MakeSession("s\x1b]0;pwned\x07" "2\r", "x", "2025-06-02T00:00:00Z");
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(Process(hostile.get(), o).ok());
  // The title sequence from ESC to BEL is dropped whole and so is the carriage return, which
  // leaves "s" and "2", printed as s2. The literal in the ID is split after the BEL because a hex
  // escape takes in every hex digit that follows, and the 2 would become part of it.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Processing session s2... created\n\n");
  // ShowOutput is still on, so this checks that silence wins over the switch.
  log::SetSilent(true);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(Process(hostile.get(), o).ok());
  log::SetSilent(false);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST_F(PipelineTest, OnlyCloudSyncWritesNothingAndUploadsEveryDelivery) {
  AnalyticsSink sink;
  ProcessingOptions o = Live();
  o.OnlyCloudSync = true;
  // Keeps statistics.json out as well, so that the listing below can be required to be empty.
  o.NoStats = true;
  auto s = MakeSession("s1", "Fix it");
  // The same session twice in live mode. With no history file to compare against, the second
  // delivery cannot count as unchanged and has to be uploaded again.
  for (int i = 0; i < 2; ++i) {
    auto r = Process(s.get(), o);
    ASSERT_TRUE(r.ok());
    // The returned size is that of the rendered, redacted text, although no file was written.
    EXPECT_EQ(*r, static_cast<int64_t>(Expected(*s).size()));
  }
  EXPECT_TRUE(OutEntries().empty());
  auto ups = uploads_.Take();
  ASSERT_EQ(ups.size(), 2u);
  // The uploader gets the path the file would have, even though nothing exists there.
  EXPECT_EQ(ups[1].file_path, HistoryFile().string());
  // The created and updated events belong to the history write, so none are sent here.
  EXPECT_TRUE(sink.Drain().empty());
}

TEST_F(PipelineTest, StatisticsFollowTheSwitch) {
  // The token makes the redacted text differ from the unredacted one, so the size check below can
  // tell which of the two was measured.
  auto s = MakeSession("s1", "token " + FakeGithubToken());
  ProcessingOptions o = Live();
  o.NoStats = true;
  ASSERT_TRUE(Process(s.get(), o).ok());
  EXPECT_FALSE(fs::exists(Out() / "statistics.json"));

  fs::remove_all(Out());
  // The directory has to exist before the delivery for statistics.json to appear; RedactionSwitch
  // leaves this step out and expects no such file.
  fs::create_directories(Out());
  auto r = Process(s.get(), Live());
  ASSERT_TRUE(r.ok());
  auto file = DecodeStatisticsFile(ReadFile(Out() / "statistics.json"));
  ASSERT_TRUE(file.ok());
  // Indexing adds an empty entry when the session is missing; the provider check on the next line
  // would then fail.
  const SessionStatistics& st = file->sessions["s1"];
  // The registry ID passed to the pipeline, not the "claude-code" from the session data.
  EXPECT_EQ(st.provider, "claude");
  EXPECT_EQ(st.user_message_count, 1);
  EXPECT_EQ(st.markdown_size_bytes, *r);  // the redacted size
  EXPECT_EQ(st.start_timestamp, "2025-06-01T14:03:22Z");
}

TEST_F(PipelineTest, RedactionSwitch) {
  AnalyticsSink sink;
  const std::string token = FakeGithubToken();
  // The provider's slug comes from the unredacted first prompt; with
  // redaction on, the file name must not carry the secret's start either.
  auto s = MakeSession("s1", "my token is " + token + " ok", "2025-06-01T14:03:22Z", "my-token-is-ghp");
  // One row per setting of the switch. With redaction on, the slug is made anew from the redacted
  // message, so the word "redacted" from the marker stands in the name where "ghp" stood; with it
  // off, the provider's slug is used as it is.
  struct Case {
    bool redact;
    bool secret_in_file;
    int count;
    std::string name;
  } cases[] = {{true, false, 1, "2025-06-01_14-03-22Z-my-token-is-redacted.md"},
               {false, true, 0, "2025-06-01_14-03-22Z-my-token-is-ghp.md"}};
  for (const auto& c : cases) {
    // The directory is not created again here. The history write makes it, but the expected
    // listing holds the history file alone although NoStats is off, so a run without a base
    // directory must not produce statistics.json.
    fs::remove_all(Out());
    ProcessingOptions o = Live();
    o.RedactSecrets = c.redact;
    ASSERT_TRUE(Process(s.get(), o).ok());
    ASSERT_EQ(OutEntries(), std::vector<std::string>{c.name});
    std::string md = ReadFile(Out() / c.name);
    EXPECT_EQ(md.find(token) != std::string::npos, c.secret_in_file) << c.redact;
    EXPECT_EQ(md.find("[REDACTED:github-pat]") != std::string::npos, c.redact);
    auto ups = uploads_.Take();
    ASSERT_EQ(ups.size(), 1u);
    EXPECT_EQ(ups[0].markdown, md);
    EXPECT_EQ(ups[0].redact, c.redact);
    // Looks for the first characters of the token's random part rather than the whole token, since
    // a title cut short inside the token would still reveal something and yet not contain all of
    // it.
    EXPECT_EQ(ups[0].title.find("Q7m2") == std::string::npos, c.redact) << ups[0].title;
    EXPECT_NE(ups[0].raw.find(token), std::string::npos);  // the uploader redacts raw data itself
    auto events = sink.Drain();
    // One event per round, because Drain returns only what came since the last call.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(*Props(events[0]).Find("redaction_enabled"), Value(c.redact));
    EXPECT_EQ(*Props(events[0]).Find("redacted_count"), Value(c.count));
  }
}

// Two sessions never share one history file: a name taken by another
// session of this run or by another session's file on disk gets a suffix
// from the session ID, the same on every later run.
TEST_F(PipelineTest, NameCollisionsGetAStableSuffix) {
  // The first eight characters of an ID form the suffix. They differ between these sessions, so
  // "-bbbbbbbb" identifies the file of b and the fallback to the whole ID is not reached.
  const std::string a = "aaaaaaaa-1111-4111-8111-111111111111";
  const std::string b = "bbbbbbbb-2222-4222-8222-222222222222";
  const std::string c = "cccccccc-3333-4333-8333-333333333333";
  // The second row has a time that does not parse. Sessions like that all get the zero time as
  // their stamp, so they collide as soon as their slugs agree.
  struct Case {
    std::string created;
    std::string stamp;
  } cases[] = {{"2025-06-01T14:03:22Z", "2025-06-01_14-03-22Z"}, {"not a time", "0001-01-01_00-00-00Z"}};
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.created);
    fs::remove_all(Out());
    auto sa = MakeSession(a, "Add the search page", cs.created);
    auto sb = MakeSession(b, "Add the search page", cs.created);
    ProcessingOptions o = Sync();
    o.NoStats = true;
    // In round 0 session a comes first and gets the plain name, b the suffixed one. In round 1 b
    // comes first, and would take the plain name if order alone decided.
    for (int run = 0; run < 2; ++run) {
      // The second round goes in the other order and changes nothing.
      for (auto* s : run == 0 ? std::vector{sa.get(), sb.get()} : std::vector{sb.get(), sa.get()}) {
        ASSERT_TRUE(Process(s, o).ok());
      }
      // The suffixed name sorts first because "-" precedes "." in byte order.
      EXPECT_EQ(OutEntries(), (std::vector<std::string>{cs.stamp + "-add-search-page-bbbbbbbb.md",
                                                        cs.stamp + "-add-search-page.md"}));
      EXPECT_EQ(ReadFile(Out() / (cs.stamp + "-add-search-page.md")), Expected(*sa));
      EXPECT_EQ(ReadFile(Out() / (cs.stamp + "-add-search-page-bbbbbbbb.md")), Expected(*sb));
    }
    uploads_.Take();
  }

  // A file on disk from an earlier run that names another session is never
  // replaced; the session's own file from an earlier run is kept.
  fs::remove_all(Out());
  fs::create_directories(Out());
  auto other = MakeSession(c, "Add the search page");
  WriteFile(HistoryFile(), Expected(*other));
  auto sa = MakeSession(a, "Add the search page");
  ProcessingOptions o = Sync();
  o.NoStats = true;
  ASSERT_TRUE(Process(sa.get(), o).ok());
  // Session a was itself saved under this very name in the first row above, yet the file on disk
  // that names c now decides, and a moves to its suffixed name.
  EXPECT_EQ(ReadFile(HistoryFile()), Expected(*other));
  EXPECT_EQ(ReadFile(Out() / "2025-06-01_14-03-22Z-add-search-page-aaaaaaaa.md"), Expected(*sa));
  ASSERT_TRUE(Process(other.get(), o).ok());
  // Session c finds its own file and keeps the plain name, so no third file appears.
  EXPECT_EQ(OutEntries().size(), 2u);

  // A damaged or foreign file without a session header is not another
  // session's: it is rewritten in place.
  for (std::string junk : {"stale", "", "# notes\n\n<!-- mine -->\n"}) {
    // The third text contains an HTML comment, which alone does not make it a session header.
    WriteFile(HistoryFile(), junk);
    ASSERT_TRUE(Process(other.get(), o).ok());
    EXPECT_EQ(ReadFile(HistoryFile()), Expected(*other));
    // The suffixed file of session a and the rewritten one; c was not pushed to a suffix by the
    // junk.
    EXPECT_EQ(OutEntries().size(), 2u);
  }
}

// Bulk commits of sessions prepared with their new files written ahead:
// the commit still chooses the name (a collision gets its suffix), a file
// that appeared meanwhile with the same bytes is left as it is, an existing
// file is not written ahead at all, and no temporary file stays behind.
TEST_F(PipelineTest, BulkCommitsPlaceFilesWrittenAhead) {
  const std::string a = "aaaaaaaa-1111-4111-8111-111111111111";
  const std::string b = "bbbbbbbb-2222-4222-8222-222222222222";
  // UseUTC and RedactSecrets have to agree with the Processing options set below: both shape the
  // file name, and the two halves must mean the same file.
  PrepareOptions po;
  po.UseUTC = true;
  po.RedactSecrets = true;
  po.StageHistoryDir = Out().string();
  CommitContext cc;
  cc.ProviderID = "claude";
  cc.Config = config_.get();
  cc.Processing = Sync();
  cc.Processing.NoStats = true;
  // No Collector is set, so bulk statistics have nowhere to go and are left out.
  cc.Bulk = true;
  auto commit = [&](const AgentChatSession& s, const PreparedSession& p) {
    return CommitSession(core::Context::Background(), s, p, cc).Outcome;
  };
  const std::string plain = "2025-06-01_14-03-22Z-add-search-page.md";
  const std::string suffixed = "2025-06-01_14-03-22Z-add-search-page-bbbbbbbb.md";

  auto sa = MakeSession(a, "Add the search page");
  auto sb = MakeSession(b, "Add the search page");
  {
    // Both are prepared before either is committed. No file exists yet, so both get written ahead,
    // and the collision shows only when b is committed: its staged file then has to land under the
    // suffixed name.
    PreparedSession pa = PrepareSession(*sa, po), pb = PrepareSession(*sb, po);
    ASSERT_TRUE(pa.Staged && pb.Staged);
    EXPECT_EQ(commit(*sa, pa), CommitOutcome::kCreated);
    EXPECT_EQ(commit(*sb, pb), CommitOutcome::kCreated);
    // Dropped without a commit: nothing of it stays.
    PreparedSession unused = PrepareSession(*MakeSession("c1", "Other work", "2025-06-03T00:00:00Z"), po);
    // The staged file is owned through the prepared session. At the end of this block the last
    // owner goes, and the listing after it shows that the file went too.
    EXPECT_TRUE(unused.Staged);
  }
  EXPECT_EQ(OutEntries(), (std::vector<std::string>{suffixed, plain}));
  EXPECT_EQ(ReadFile(Out() / plain), Expected(*sa));
  EXPECT_EQ(ReadFile(Out() / suffixed), Expected(*sb));

  // The file exists: the commit compares and writes it as before.
  auto changed = MakeSession(a, "Add the search page, with filters");
  {
    PreparedSession p = PrepareSession(*changed, po);
    // Same ID, time and slug as sa, so the file is already there and nothing is staged; the commit
    // half does the write from the Markdown.
    EXPECT_FALSE(p.Staged);
    EXPECT_EQ(commit(*changed, p), CommitOutcome::kUpdated);
  }
  EXPECT_EQ(ReadFile(Out() / plain), Expected(*changed));

  // Written by someone else between the two halves, with the same bytes.
  auto late = MakeSession("d1", "Late work", "2025-06-04T00:00:00Z", "late-work");
  {
    PreparedSession p = PrepareSession(*late, po);
    // At this point the name is still free. Writing the file on the next line makes the commit
    // find equal bytes and report a skip instead of renaming the staged file over it.
    ASSERT_TRUE(p.Staged);
    WriteFile(Out() / "2025-06-04_00-00-00Z-late-work.md", p.Markdown);
    EXPECT_EQ(commit(*late, p), CommitOutcome::kSkipped);
  }
  // The staged copy that was not needed is gone once the block has ended.
  EXPECT_EQ(OutEntries(), (std::vector<std::string>{suffixed, plain, "2025-06-04_00-00-00Z-late-work.md"}));
  uploads_.Take();
}

// Work set aside on the Markdown (a session's digest) runs beside the rest
// of the prepare half, on the final, redacted text, and is finished when the
// half returns; a session without Markdown never runs it.
TEST_F(PipelineTest, MarkdownAsideSeesTheFinalMarkdown) {
  const std::string token = FakeGithubToken();
  auto s = MakeSession("s1", "my token is " + token + " ok");
  PrepareOptions po;
  po.UseUTC = true;
  po.RedactSecrets = true;
  po.StageHistoryDir = Out().string();
  std::string seen;
  std::thread::id ran_on;
  po.MarkdownAside = [&](const std::string& markdown) {
    // Slower than the rest of the half: returning early would show.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Written without a lock: the thread has finished before PrepareSession returns, so the reads
    // after the call cannot overlap with this write.
    seen = markdown;
    ran_on = std::this_thread::get_id();
  };
  PreparedSession p = PrepareSession(*s, po);
  ASSERT_FALSE(p.RenderError);
  EXPECT_EQ(seen, p.Markdown);
  EXPECT_EQ(seen.find(token), std::string::npos);
  EXPECT_EQ(p.RedactedCount, 1);
  // Shows that the work ran on a thread of its own, which is what lets it go on beside the
  // statistics and the staged write.
  EXPECT_NE(ran_on, std::this_thread::get_id());

  bool ran = false;
  po.MarkdownAside = [&](const std::string&) { ran = true; };
  AgentChatSession no_data = *s;
  // Only the copy loses its data; the session behind s keeps its own pointer.
  no_data.SessionData = nullptr;
  EXPECT_TRUE(PrepareSession(no_data, po).RenderError);
  EXPECT_FALSE(ran);
}

TEST_F(PipelineTest, RenamedSessionLeavesNoEarlierFile) {
  const std::string a = "aaaaaaaa-1111-4111-8111-111111111111";
  const std::string stamp = "2025-06-01_14-03-22Z";
  // This and the next session share ID and time and differ in the slug alone, so they stand for
  // one session before and after it got a name: stamp.md becomes stamp-add-search-page.md.
  auto named = MakeSession(a, "Add the search page");
  auto unnamed = MakeSession(a, "Add the search page", "2025-06-01T14:03:22Z", "");
  // Builds the top of a history file: the generator line, which marks the file as written by this
  // program, and the line naming agent and session. Removal requires both to match.
  auto header = [](const std::string& agent, const std::string& id) {
    return "<!-- Generated by Vellumark, Markdown v2.1.0 -->\n\n# 2025-06-01 14:03:22Z\n\n<!-- " + agent +
           " Session " + id + " (2025-06-01 14:03:22Z) -->\n";
  };
  // Files beside the session's that are not an earlier name of it: each
  // stays whatever the session does.
  const std::map<std::string, std::string> keep = {
      {stamp + "-other.md", header("Claude Code", "bbbbbbbb-2222-4222-8222-222222222222")},
      {stamp + "-by-hand.md", "# 2025-06-01\n\n<!-- Claude Code Session " + a + " (x) -->\n"},
      {stamp + "-other-agent.md", header("Codex CLI", a)},
  };
  // Files this session left under any other name: found by their header,
  // whatever their timestamp.
  const std::map<std::string, std::string> earlier = {
      {"2025-06-01_14-03-23Z.md", header("Claude Code", a)},
      {stamp + "x.md", header("Claude Code", a)},
  };
  struct Case {
    const char* name;
    bool live;
  } cases[] = {{"live", true}, {"sync", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Out());
    fs::create_directories(Out());
    // Each of these misses one condition for removal: the first names another session, the second
    // lacks the generator line, the third names another agent.
    for (const auto& [name, text] : keep) WriteFile(Out() / name, text);
    // One is stamped a second later and the other has an "x" right after the stamp, so neither
    // fits the pattern of the session's current name; they can be found only by reading the
    // headers of the whole directory.
    for (const auto& [name, text] : earlier) WriteFile(Out() / name, text);
    ProcessingOptions o = c.live ? Live() : Sync();
    o.NoStats = true;
    // Delivered without a slug first, so that the pipeline itself leaves the earlier file which
    // the renamed delivery then has to remove.
    ASSERT_TRUE(Process(unnamed.get(), o).ok());
    ASSERT_TRUE(fs::exists(Out() / (stamp + ".md")));
    ASSERT_TRUE(Process(named.get(), o).ok());
    EXPECT_FALSE(fs::exists(Out() / (stamp + ".md"))) << "the earlier name stayed";
    for (const auto& [name, text] : earlier) EXPECT_FALSE(fs::exists(Out() / name)) << name;
    EXPECT_EQ(ReadFile(HistoryFile()), Expected(*named));
    for (const auto& [name, text] : keep) EXPECT_EQ(ReadFile(Out() / name), text) << name;
    // The kept files and the one current history file, with nothing else left over.
    EXPECT_EQ(OutEntries().size(), keep.size() + 1);
    uploads_.Take();
  }
}

TEST(BuildSessionFilePathTest, Names) {
  TestEnv env;
  // POSIX counts zones westward, so "UTC-2" lies two hours east of UTC: 14:03:22Z becomes
  // 16:03:22+0200 in the local-time row.
  env.SetEnv("TZ", "UTC-2");
  // The rows cover fractions of a second, which are cut off and not rounded (22.999 stays 22),
  // missing or unreadable times, which give the zero time, and a directory that is normalized.
  // Slashes, backslashes and line breaks in a slug become "-", so "../../etc/passwd" turns into
  // "..-..-etc-passwd" and stays one name inside the directory.
  struct Case {
    std::string created, slug, dir;
    bool utc;
    std::string want;
  } cases[] = {
      {"2025-06-01T14:03:22Z", "add-search-page", "/h", true, "/h/2025-06-01_14-03-22Z-add-search-page.md"},
      {"2025-06-01T14:03:22Z", "", "/h", true, "/h/2025-06-01_14-03-22Z.md"},
      {"2025-06-01T14:03:22.999Z", "x", "/h/./sub/../", true, "/h/2025-06-01_14-03-22Z-x.md"},
      {"2025-06-01T14:03:22Z", "add-search-page", "/h", false, "/h/2025-06-01_16-03-22+0200-add-search-page.md"},
      {"not a time", "", "/h", true, "/h/0001-01-01_00-00-00Z.md"},
      {"", "s", "rel", true, "rel/0001-01-01_00-00-00Z-s.md"},
      {"2025-06-01T14:03:22Z", "../../etc/passwd", "/h", true, "/h/2025-06-01_14-03-22Z-..-..-etc-passwd.md"},
      {"2025-06-01T14:03:22Z", "a\\b\nc", "/h", true, "/h/2025-06-01_14-03-22Z-a-b-c.md"},
  };
  for (const auto& c : cases) {
    AgentChatSession s;
    s.CreatedAt = c.created;
    s.Slug = c.slug;
    EXPECT_EQ(BuildSessionFilePath(s, c.dir, c.utc), c.want) << c.created << " " << c.slug;
  }
}

TEST_F(PipelineTest, Failures) {
  AnalyticsSink sink;
  AgentChatSession no_data;
  no_data.SessionID = "x";
  // A missing session and one without data are turned away with the same message, before anything
  // is written.
  for (const AgentChatSession* s : std::vector<const AgentChatSession*>{nullptr, &no_data}) {
    auto r = Process(s, Live());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), "session or session data is nil");
  }

  // The history directory cannot be created: a file is in its way.
  fs::remove_all(Out());
  WriteFile(Out(), "not a directory");
  auto s = MakeSession("s1", "Fix it");
  ProcessingOptions o = Live();
  o.NoStats = true;
  auto r = Process(s.get(), o);
  ASSERT_FALSE(r.ok());
  // Finding the text at position 0 tests for a prefix; what follows comes from the system and may
  // differ between platforms.
  EXPECT_EQ(r.error().Text().rfind("failed to ensure history directory: ", 0), 0u) << r.error().Text();

  // The file cannot be written: a directory has its name.
  fs::remove(Out());
  // The directory is given an entry so that it is not empty: a rename cannot replace it, and the
  // check below can see that its content survived.
  fs::create_directories(HistoryFile() / "inside");
  r = Process(s.get(), o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text().rfind("error writing markdown file: ", 0), 0u) << r.error().Text();
  EXPECT_TRUE(fs::is_directory(HistoryFile() / "inside"));
  EXPECT_TRUE(uploads_.Take().empty());

  auto events = sink.Drain();
  // Four deliveries failed but only the last sends an event, so the error event belongs to the
  // write of the file and not to the earlier failures.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(EventName(events[0]), "ext_autosave_error");
  EXPECT_EQ(Props(events[0]).GetString("session_id"), "s1");
  EXPECT_FALSE(Props(events[0]).GetString("error").empty());
  EXPECT_EQ(*Props(events[0]).Find("only_cloud_sync"), Value(false));
}

// A failed statistics step is only a warning.
TEST_F(PipelineTest, StatisticsFailureDoesNotStopTheWrite) {
  LogCapture logs;
  // A directory under the file's name makes the statistics step fail while the history file can
  // still be written.
  fs::create_directories(Out() / "statistics.json");
  auto s = MakeSession("s1", "Fix it");
  ASSERT_TRUE(Process(s.get(), Live()).ok());
  EXPECT_TRUE(fs::exists(HistoryFile()));
  auto w = logs.Find("Failed to collect session statistics");
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].level, log::Level::Warn);
}

TEST_F(PipelineTest, DebugRawValidatesAndDumps) {
  LogCapture logs;
  kit::SetDebugBaseDir((env_.project() / "dbg").string());
  auto s = MakeSession("s1", "Fix it");
  // The violation goes into a copy, which then replaces the session's data and also serves for
  // comparison with the dump.
  auto bad = std::make_shared<SessionData>(*s->SessionData);
  bad->WorkspaceRoot = "";  // a schema violation
  s->SessionData = bad;
  ProcessingOptions o = Live();
  o.DebugRaw = false;
  ASSERT_TRUE(Process(s.get(), o).ok());
  EXPECT_TRUE(logs.Find("SessionData failed schema validation, proceeding anyway").empty());
  // Without the switch there is neither a warning nor a dump directory, although the data is just
  // as invalid.
  EXPECT_FALSE(fs::exists(env_.project() / "dbg"));

  o.DebugRaw = true;
  ASSERT_TRUE(Process(s.get(), o).ok());
  EXPECT_EQ(logs.Find("SessionData failed schema validation, proceeding anyway").size(), 1u);
  auto dumped = spi::schema::DecodeSessionData(ReadFile(env_.project() / "dbg" / "s1" / "session-data.json"));
  ASSERT_TRUE(dumped.ok());
  // The dump holds the data as delivered, the violation included, so it can be used to look into
  // the warning.
  EXPECT_EQ(*dumped, *bad);

  // A session ID that is no safe path element is not dumped; the save goes on.
  auto unsafe = MakeSession("../escape", "Fix it", "2025-06-03T00:00:00Z");
  ASSERT_TRUE(Process(unsafe.get(), o).ok());
  EXPECT_EQ(logs.Find("Failed to write debug session data").size(), 1u);
  // Joined to the dump directory unchecked, "../escape" would lead here, beside dbg.
  EXPECT_FALSE(fs::exists(env_.project() / "escape"));
  // Undoes SetDebugBaseDir, so later tests do not dump into this test's directory.
  kit::ResetDebugBaseDirForTest();
}

// ---- Telemetry hook ----

struct TelemetryLog {
  std::mutex mu;
  std::vector<std::string> calls;
  void Add(std::string s) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(s));
  }
};

// Logs each start with agent, session and the prompt switch, and hands out spans that log their
// end, so that a span left open shows as a start without a finish.
class FakeTelemetry : public SessionTelemetry {
 public:
  explicit FakeTelemetry(std::shared_ptr<TelemetryLog> log) : log_(std::move(log)) {}
  std::unique_ptr<SessionTelemetrySpan> Start(const core::Context&, const std::string& agent,
                                              const AgentChatSession& s, bool no_prompts) override {
    log_->Add("start " + agent + " " + s.SessionID + (no_prompts ? " no-prompts" : ""));
    struct Span : SessionTelemetrySpan {
      // The span holds the log itself, so it can finish even after the telemetry object that
      // started it is gone.
      std::shared_ptr<TelemetryLog> log;
      // A negative duration is logged as "bad", which makes the comparison of the whole list fail.
      void Finish(std::chrono::nanoseconds elapsed) override { log->Add(elapsed.count() >= 0 ? "finish" : "bad"); }
    };
    auto span = std::make_unique<Span>();
    span->log = log_;
    return span;
  }

 private:
  std::shared_ptr<TelemetryLog> log_;
};

TEST_F(PipelineTest, TelemetrySpanFinishesOnEveryReturn) {
  auto calls = std::make_shared<TelemetryLog>();
  SetSessionTelemetry(std::make_shared<FakeTelemetry>(calls));
  auto s = MakeSession("s1", "Fix it");
  ProcessingOptions o = Live();
  o.NoTelemetryPrompts = true;
  ASSERT_TRUE(Process(s.get(), o).ok());
  // An ordinary file that the next line uses as the base directory, so the second delivery fails
  // after its span has started.
  WriteFile(Out() / "blocker", "");
  config_->BaseDir = (Out() / "blocker").string();  // history directory cannot be made
  o.NoStats = true;
  ASSERT_FALSE(Process(s.get(), o).ok());
  ASSERT_FALSE(Process(nullptr, o).ok());  // nothing starts for an absent session
  // Takes the fake out again; otherwise later tests would keep logging to it.
  SetSessionTelemetry(nullptr);
  // The second pair comes from the delivery that failed: its span is finished as well. The absent
  // session adds nothing.
  EXPECT_EQ(calls->calls, (std::vector<std::string>{"start Claude Code s1 no-prompts", "finish",
                                                    "start Claude Code s1 no-prompts", "finish"}));
}

// ---- Autosave callback ----

struct Recorded {
  std::mutex mu;
  std::vector<std::string> calls;
  void Add(std::string s) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(s));
  }
};

class FakeIndex : public LiveIndexRecorder {
 public:
  explicit FakeIndex(std::shared_ptr<Recorded> r) : r_(std::move(r)) {}
  void Record(const std::string& provider, const AgentChatSession& s) override {
    r_->Add("index " + provider + " " + s.SessionID);
  }

 private:
  std::shared_ptr<Recorded> r_;
};

class FakeProvenance : public ProvenanceRecorder {
 public:
  explicit FakeProvenance(std::shared_ptr<Recorded> r) : r_(std::move(r)) {}
  void ProcessEvents(const core::Context&, const AgentChatSession& s) override { r_->Add("provenance " + s.SessionID); }

 private:
  std::shared_ptr<Recorded> r_;
};

TEST_F(PipelineTest, AutosaveCallback) {
  LogCapture logs;
  auto rec = std::make_shared<Recorded>();
  AutosaveDeps deps;
  deps.Config = config_;
  deps.Processing = Live();
  deps.LiveIndex = std::make_shared<FakeIndex>(rec);
  deps.Provenance = std::make_shared<FakeProvenance>(rec);
  // Also records the existed flag and the size, which the checks below use to tell a first save
  // from a repeated one.
  deps.OnSaved = [rec](const std::string& provider, const AgentChatSession& s, bool existed, int64_t bytes) {
    rec->Add("saved " + provider + " " + s.SessionID + (existed ? " existed " : " new ") + std::to_string(bytes));
  };
  AutosaveCallback cb = NewAutosaveCallback(deps);

  auto s = MakeSession("s1", "Fix it");
  const std::string size = std::to_string(Expected(*s).size());
  // Ignored without a hook call or a log entry, as the exact list and the single error below
  // confirm.
  cb("claude", nullptr);
  cb("claude", s.get());
  cb("claude", s.get());
  AgentChatSession no_data;
  no_data.SessionID = "broken";
  cb("codex", &no_data);
  // Per save the index comes first, then provenance, then OnSaved. The repeated, unchanged
  // delivery runs all of them again, now with "existed", and the failed one runs none.
  EXPECT_EQ(rec->calls, (std::vector<std::string>{"index claude s1", "provenance s1", "saved claude s1 new " + size,
                                                  "index claude s1", "provenance s1",
                                                  "saved claude s1 existed " + size}));
  auto errs = logs.Find("Failed to process session update");
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].level, log::Level::Error);
  std::map<std::string, std::string> attrs;
  // Copied into a map so that the checks do not depend on the order in which attributes were
  // logged.
  for (const auto& a : errs[0].attrs) attrs[a.key] = a.value;
  EXPECT_EQ(attrs["sessionId"], "broken");
  EXPECT_EQ(attrs["provider"], "codex");
  EXPECT_EQ(attrs["error"], "session or session data is nil");

  // Only-cloud-sync: the file never exists, so every save reports it new;
  // absent hooks are skipped.
  rec->calls.clear();
  AutosaveDeps cloud;
  cloud.Config = config_;
  cloud.Processing = Live();
  cloud.Processing.OnlyCloudSync = true;
  cloud.OnSaved = deps.OnSaved;
  auto other = MakeSession("s2", "Other", "2025-06-02T00:00:00Z", "other");
  // Each delivery gets a callback of its own, so the second cannot draw on state kept inside the
  // first.
  NewAutosaveCallback(cloud)("claude", other.get());
  NewAutosaveCallback(cloud)("claude", other.get());
  // One entry per delivery, from OnSaved: no index or provenance recorder is set here.
  ASSERT_EQ(rec->calls.size(), 2u);
  EXPECT_NE(rec->calls[0].find(" new "), std::string::npos);
  EXPECT_NE(rec->calls[1].find(" new "), std::string::npos);
}

// Watch runs the callbacks of several providers at once; they share the
// statistics file and the history directory.
TEST_F(PipelineTest, ConcurrentProviders) {
  AutosaveDeps deps;
  deps.Config = config_;
  deps.Processing = Live();
  // A single callback serves all threads, so it has to bear being called from several at once.
  AutosaveCallback cb = NewAutosaveCallback(deps);
  std::vector<std::thread> threads;
  for (int p = 0; p < 4; ++p) {
    // p is captured by value because the loop changes it while the threads run; the callback can
    // be captured by reference since the threads are joined before it goes out of scope.
    threads.emplace_back([&, p] {
      for (int i = 0; i < 10; ++i) {
        std::string id = "p" + std::to_string(p) + "-" + std::to_string(i);
        // All sessions share one timestamp and differ in their slugs, so no name collides and the
        // number of files is exact.
        auto s = MakeSession(id, "Task " + id, "2025-06-01T14:03:22Z", "task-" + id);
        cb("provider" + std::to_string(p), s.get());
      }
    });
  }
  for (auto& t : threads) t.join();
  auto file = DecodeStatisticsFile(ReadFile(Out() / "statistics.json"));
  ASSERT_TRUE(file.ok());
  // Four threads with ten sessions each. The statistics file is shared, so an update that
  // overwrote another thread's entry would leave fewer than 40.
  EXPECT_EQ(file->sessions.size(), 40u);
  // The 40 history files and statistics.json; a temporary file left behind would raise the count.
  EXPECT_EQ(OutEntries().size(), 41u);
  EXPECT_EQ(uploads_.Take().size(), 40u);
}

}  // namespace
}  // namespace vellumark::session
