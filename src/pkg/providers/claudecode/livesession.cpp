#include "pkg/providers/claudecode/livesession.h"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "pkg/log/log.h"
#include "pkg/providers/claudecode/parser.h"
#include "pkg/providers/claudecode/store.h"
#include "pkg/providers/claudecode/transcript.h"

namespace vellumark::providers::claudecode {

void LiveSessions::Clear() {
  std::lock_guard<std::mutex> lk(mu_);
  states_.clear();
}

LiveSessions::State* LiveSessions::Find(const std::string& folder, const std::string& session_id) {
  for (auto it = states_.begin(); it != states_.end(); ++it) {
    if (it->folder == folder && it->session_id == session_id) {
      states_.splice(states_.begin(), states_, it);
      return &states_.front();
    }
  }
  return nullptr;
}

core::Result<std::vector<JSONLRecord>> LiveSessions::Read(const std::string& folder, const std::string& session_id,
                                                          const std::string& changed_file, LiveRead* how) {
  std::lock_guard<std::mutex> lk(mu_);
  if (State* st = Find(folder, session_id)) {
    if (ReadAppended(*st, changed_file)) {
      if (how) *how = LiveRead::kAppended;
      // The build changes and releases the records it is given: it gets
      // copies (their kept encodings shared, not copied).
      return st->records;
    }
    states_.pop_front();
  }
  if (how) *how = LiveRead::kFull;
  return ReadFull(folder, session_id);
}

core::Result<std::vector<JSONLRecord>> LiveSessions::ReadFull(const std::string& folder,
                                                              const std::string& session_id) {
  log::Info("ParseProjectSessions: Starting JSONL parsing");
  auto files = ListTranscriptFiles(folder, session_id);
  if (!files) return files.error().Wrap(fmt::format("failed to scan project directory {}", folder));
  State st;
  st.folder = folder;
  st.session_id = session_id;
  // Kept only when every transcript was read whole up to a line end and
  // did not change meanwhile.
  bool keep = true;
  TranscriptReader reader;
  std::vector<JSONLRecord> records;
  for (const auto& f : *files) {
    kit::ReadMark before, after;
    const bool seen = kit::MarkFileEnd(f, before);
    const size_t first = records.size();
    const int64_t lines = reader.stats().lines;
    // One unreadable transcript must not cost the others of the folder.
    if (auto err = reader.ReadFile(f, records)) {
      log::Warn("Skipping unreadable transcript file", {{"file", f}, {"error", err}});
      keep = false;
      continue;
    }
    if (!keep) continue;
    if (!seen || !kit::MarkFileEnd(f, after) || !(before == after)) {
      keep = false;
      continue;
    }
    File file{f, std::move(after), reader.stats().lines - lines, false};
    for (size_t i = first; i < records.size(); ++i) {
      const RecordFields rf = RecordFields::Of(records[i].Data);
      file.anchored = file.anchored || rf.uuid != nullptr;
      if (std::string_view uuid = RecordFields::Str(rf.uuid); !uuid.empty()) st.uuids.emplace(uuid);
    }
    st.files.push_back(std::move(file));
  }
  std::vector<Session> sessions = ThreadRecords(std::move(records));
  std::vector<JSONLRecord> out;
  for (Session& s : sessions) {
    if (s.SessionUuid == session_id) out = std::move(s.Records);
  }
  if (keep && !out.empty()) {
    st.records = out;
    for (const JSONLRecord& r : st.records) st.own_uuids.emplace(StrOr(r.Data, "uuid"));
    states_.push_front(std::move(st));
    if (states_.size() > max_sessions_) states_.pop_back();
  }
  return out;
}

bool LiveSessions::ReadAppended(State& st, const std::string& changed_file) {
  auto changed = std::find_if(st.files.begin(), st.files.end(), [&](const File& f) { return f.path == changed_file; });
  if (changed == st.files.end() || st.records.empty()) return false;
  // Every other transcript of the session is as it was read.
  for (const File& f : st.files) {
    if (&f == &*changed) continue;
    struct stat s;
    if (::stat(f.path.c_str(), &s) != 0 || s.st_ino != f.read.ino || s.st_dev != f.read.dev ||
        static_cast<uint64_t>(s.st_size) != f.read.size) {
      return false;
    }
  }
  File& file = *changed;
  // Without a record before them, appended lines may take up a summary
  // that waits for one: read whole.
  std::string added;
  if (!file.anchored || !kit::ReadAppendedLines(file.path, file.read, added)) return false;

  TranscriptReader reader;
  std::vector<JSONLRecord> fresh;
  std::unordered_set<std::string> fresh_uuids;
  int64_t line_no = file.lines;
  for (size_t at = 0; at < added.size();) {
    const size_t end = added.find('\n', at);
    std::string_view line(added.data() + at, end - at);
    at = end + 1;
    ++line_no;
    if (line.empty()) continue;
    if (line.size() + 1 > kMaxLineBytes) return false;
    JSONLRecord rec;
    // Lines the full read skips or passes over with a note are left to it.
    if (!reader.DecodeRecord(line, file.path, line_no, rec)) return false;
    const RecordFields f = RecordFields::Of(rec.Data);
    // A summary changes the record before it; a sidechain record without
    // a parent is linked to the one before it.
    if (RecordFields::Str(f.type) == "summary" || (RecordFields::True(f.isSidechain) && !f.parentUuid)) return false;
    const std::string_view uuid = RecordFields::Str(f.uuid);
    // Without a uuid the record cannot thread and is dropped.
    if (uuid.empty()) continue;
    if (st.uuids.count(std::string(uuid)) || fresh_uuids.count(std::string(uuid))) return false;
    if (!f.sessionId || !f.sessionId->IsString() || f.sessionId->AsString() != st.session_id) return false;
    // Under a record of this session, so it joins one of its threads; one
    // that starts a thread (a compaction, a new conversation) or whose
    // parent is elsewhere is threaded again with the rest.
    const std::string_view parent = RecordFields::Str(f.parentUuid);
    if (parent.empty() || (!st.own_uuids.count(std::string(parent)) && !fresh_uuids.count(std::string(parent)))) {
      return false;
    }
    // Threading orders a session's records by time, file and line: the
    // record goes last only when it comes after the last one.
    const JSONLRecord& last = fresh.empty() ? st.records.back() : fresh.back();
    if (!RecordLess(last, rec)) return false;
    fresh_uuids.emplace(uuid);
    fresh.push_back(std::move(rec));
  }
  for (const std::string& u : fresh_uuids) {
    st.uuids.insert(u);
    st.own_uuids.insert(u);
  }
  for (JSONLRecord& r : fresh) st.records.push_back(std::move(r));
  file.lines = line_no;
  return true;
}

}  // namespace vellumark::providers::claudecode
