// What the provider tests hand to a watcher or a run and read back: the
// sessions it delivers, a watch running beside the test, the log lines by
// which a watcher says it is ready, a conversation to reconstruct, whether
// a session model holds a text, and whether a job built what a whole read
// gives.
// Header-only: it names the provider contract and the logger, which the
// testing library does not link.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/log/capture.h"
#include "pkg/spi/provider.h"
#include "pkg/spi/schema/schema.h"
#include "testing/testenv.h"

namespace vellumark::testing {

// The IDs of the sessions delivered to Callback(), in delivery order; read
// safely while deliveries go on.
class DeliveredSessions {
 public:
  spi::SessionCallback Callback() {
    return [this](const spi::AgentChatSession& s) {
      std::lock_guard<std::mutex> lk(mu_);
      ids_.push_back(s.SessionID);
    };
  }
  size_t Count() const {
    std::lock_guard<std::mutex> lk(mu_);
    return ids_.size();
  }
  size_t Count(const std::string& id) const {
    std::lock_guard<std::mutex> lk(mu_);
    return static_cast<size_t>(std::count(ids_.begin(), ids_.end(), id));
  }
  std::vector<std::string> IDs() const {
    std::lock_guard<std::mutex> lk(mu_);
    return ids_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> ids_;
};

// Everything logged while this lives; the logger before it is put back at
// the end.
class RecordedLog {
 public:
  // Records lines at `min` and above; the levels below are not even formatted,
  // as with a handler configured that way.
  explicit RecordedLog(log::Level min = log::Level::Debug)
      : rec_(std::make_shared<log::RecordingHandler>(min)), previous_(log::SetDefault(rec_)) {}
  ~RecordedLog() { log::SetDefault(previous_); }
  RecordedLog(const RecordedLog&) = delete;
  RecordedLog& operator=(const RecordedLog&) = delete;
  std::vector<log::Record> Records() { return rec_->Records(); }
  std::vector<log::Record> Find(std::string_view msg) { return rec_->Find(msg); }
  size_t Count(std::string_view msg) { return rec_->Find(msg).size(); }
  // Forgets what was recorded so far.
  void Clear() { rec_->Clear(); }
  // A record's attribute by key; "<absent>" when it has none of that key.
  static std::string Attr(const log::Record& r, std::string_view key) {
    for (const auto& a : r.attrs) {
      if (a.key == key) return a.value;
    }
    return "<absent>";
  }
  // Waits until a line with this message was logged (and with the attribute
  // key=value, when a key is given).
  bool WaitFor(std::string_view msg, std::string_view key = {}, std::string_view value = {}) {
    return WaitUntil([&] {
      for (const auto& r : rec_->Find(msg)) {
        if (key.empty()) return true;
        for (const auto& a : r.attrs) {
          if (a.key == key && a.value == value) return true;
        }
      }
      return false;
    });
  }

 private:
  std::shared_ptr<log::RecordingHandler> rec_;
  std::shared_ptr<log::Handler> previous_;
};

// A provider's WatchAgent on a thread of its own, delivering to `sessions`,
// until Stop() or the end of the scope.
class BackgroundWatch {
 public:
  BackgroundWatch(spi::Provider& provider, const std::string& project, DeliveredSessions& sessions)
      : thread_([this, &provider, project, cb = sessions.Callback()] {
          result_ = provider.WatchAgent(ctx_, project, false, cb);
        }) {}
  ~BackgroundWatch() { Stop(); }
  BackgroundWatch(const BackgroundWatch&) = delete;
  BackgroundWatch& operator=(const BackgroundWatch&) = delete;
  // Cancels the watch and returns what WatchAgent returned.
  core::Error Stop() {
    ctx_.Cancel();
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  core::Context ctx_ = core::Context::Background().WithCancel();
  core::Error result_;
  std::thread thread_;
};

// Whether some message part of the session holds `text`.
inline bool ModelHolds(const spi::schema::SessionData& d, const std::string& text) {
  if (!d.Exchanges) return false;
  for (const auto& ex : *d.Exchanges) {
    if (!ex.Messages) continue;
    for (const auto& m : *ex.Messages) {
      for (const auto& p : m.Content) {
        if (p.Text.find(text) != std::string::npos) return true;
      }
    }
  }
  return false;
}

// Expects the session a job built to be the one the provider's whole read
// gave, field by field; the raw data only when the job was asked for it.
inline void ExpectSameSession(const spi::AgentChatSession& built, const spi::AgentChatSession& whole, bool raw) {
  SCOPED_TRACE("session " + whole.SessionID);
  EXPECT_EQ(built.SessionID, whole.SessionID);
  EXPECT_EQ(built.CreatedAt, whole.CreatedAt);
  EXPECT_EQ(built.Slug, whole.Slug);
  ASSERT_EQ(built.SessionData != nullptr, whole.SessionData != nullptr);
  if (built.SessionData) {
    EXPECT_TRUE(*built.SessionData == *whole.SessionData)
        << FirstDifference(built.SessionDataJSON(), whole.SessionDataJSON());
  }
  EXPECT_EQ(FirstDifference(built.RawData, raw ? whole.RawData : ""), "");
}

// One exchange of text messages, each a (role, text) pair, in a session of
// the given ID recorded in the given workspace.
inline spi::schema::SessionData Conversation(const std::string& session_id, const std::string& workspace,
                                             const std::vector<std::pair<std::string, std::string>>& messages) {
  spi::schema::SessionData d;
  d.SessionID = session_id;
  d.WorkspaceRoot = workspace;
  spi::schema::Exchange ex;
  ex.Messages.emplace();
  for (const auto& [role, text] : messages) {
    spi::schema::Message m;
    m.Role = role;
    m.Content.push_back({"text", text});
    ex.Messages->push_back(std::move(m));
  }
  d.Exchanges = std::vector<spi::schema::Exchange>{std::move(ex)};
  return d;
}

}  // namespace vellumark::testing
