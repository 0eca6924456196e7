// Drawing the session browser: pure functions of the model. Every text that
// came from a store, the index or the cloud passes tui::Sanitize before it
// reaches the terminal.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <set>

#include "pkg/cmd/browser.h"
#include "pkg/cmd/helpers.h"
#include "pkg/cmd/state.h"
#include "pkg/encoding/calendar.h"
#include "pkg/encoding/text.h"
#include "pkg/log/log.h"
#include "pkg/sessionindex/match.h"

namespace vellumark::cmd {

namespace {

using Clock = std::chrono::system_clock;

std::string Dim(const std::string& s) { return DimStyle().Render(s); }
std::string Faint(const std::string& s) { return FaintStyle().Render(s); }
std::string Bold(const std::string& s) { return BoldStyle().Render(s); }
std::string Bright(const std::string& s) { return BrightStyle().Render(s); }

// The style is built on first use and returned by reference, so later calls share one object.
const tui::Style& HighlightStyle() {
  static const tui::Style s = tui::Style().Bold().Fg256(232).Bg256(221);
  return s;
}

// An empty string counts as blank too, since the search then also returns npos. The title and
// project fallbacks below rely on this.
bool Blank(const std::string& s) { return s.find_first_not_of(" \t\r\n\v\f") == std::string::npos; }

// The line character takes three bytes in UTF-8, so it is appended as a string w times; a char
// fill could not hold it. A width of zero or less adds nothing.
std::string Rule(int w) {
  std::string r;
  for (int i = 0; i < w; ++i) r += "─";
  return Dim(r);
}

std::string Join(const std::vector<std::string>& items, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

std::string HeaderLeft(const std::string& title, const std::string& scope) {
  return Bold(title) + Dim(" · ") + scope;
}

// Both results fill two cells, so local and cloud rows keep their columns aligned. The width sums
// in the row functions count on those two cells.
std::string CloudMark(bool cloud) {
  if (!cloud) return "  ";
  return tui::PadCells(CloudStyle().Render("☁"), 2);
}

encoding::CivilTime LocalCivil(Clock::time_point t) {
  // Rows are drawn many at a time with the same "now": remember the last
  // conversion.
  const int64_t secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  // The two slots suit RelativeTimeAt and LocalDays, which convert a row's time and "now" in turn.
  // INT64_MIN marks a slot not yet filled. The cache is per thread, so it needs no lock.
  thread_local int64_t last[2] = {INT64_MIN, INT64_MIN};
  thread_local encoding::CivilTime last_civil[2]{};
  thread_local int next = 0;
  for (int i = 0; i < 2; ++i)
    if (last[i] == secs) return last_civil[i];
  const encoding::CivilTime out = encoding::CivilOfEpoch(secs, 0, encoding::Zone::kLocal);
  last[next] = secs;
  last_civil[next] = out;
  // Flips between 0 and 1, so the slots are overwritten in turn. A hit returns earlier and does
  // not change which slot goes next.
  next ^= 1;
  return out;
}

// Days since 1970-01-01 of the local calendar date of t.
long LocalDays(Clock::time_point t) {
  const encoding::CivilTime c = LocalCivil(t);
  return static_cast<long>(encoding::DaysFromCivil(c.year, c.month, c.day));
}

}  // namespace

// ---- Shared helpers ----

std::string HeaderRow(const std::string& left, const std::string& right, int width) {
  // With width 80, a left part of 30 cells and a right part of 10, the gap is 40. When the two
  // parts do not fit, one blank still separates them and the row runs past width.
  int gap = std::max(1, width - tui::Width(left) - tui::Width(right));
  return left + std::string(static_cast<size_t>(gap), ' ') + right;
}

// A short age for recent times, a local date for older ones, and an empty string when the
// timestamp does not parse. A time in the future gives a negative difference and so reads "now".
std::string RelativeTimeAt(const std::string& ts, Clock::time_point now) {
  encoding::SysTime t;
  if (!encoding::ParseRFC3339(ts, t)) return "";
  auto d = now - t;
  using namespace std::chrono;
  if (d < minutes(1)) return "now";
  if (d < hours(1)) return fmt::format("{}m", duration_cast<minutes>(d).count());
  if (d < hours(24)) return fmt::format("{}h", duration_cast<hours>(d).count());
  // Division truncates: 50 hours gives "2d", and the largest value here is "6d", at 167 hours.
  if (d < hours(24 * 7)) return fmt::format("{}d", duration_cast<hours>(d).count() / 24);
  const encoding::CivilTime lt = LocalCivil(time_point_cast<Clock::duration>(t));
  const encoding::CivilTime ln = LocalCivil(now);
  const std::string_view mon = encoding::MonthAbbrev(lt.month);
  // Both years are taken in local time, so the year is left out when it matches the viewer's
  // current one. Otherwise two digits follow, zero-padded: 5 March 2009 becomes "Mar 5 '09".
  if (lt.year == ln.year) return fmt::format("{} {}", mon, lt.day);
  return fmt::format("{} {} '{:02}", mon, lt.day, lt.year % 100);
}

std::string RelativeTime(const std::string& ts) { return RelativeTimeAt(ts, Clock::now()); }

std::string Truncate(std::string_view s, int n) { return tui::Truncate(s, n); }

// The unselected form is two blanks, as wide as the arrow and its blank, so rows do not shift when
// the cursor moves.
std::string RowCursor(bool selected) { return selected ? CursorStyle().Render("▸ ") : "  "; }

std::string RenderTerminalMarkdown(const std::string& markdown, int width) {
  // A width under 20, including zero or a negative one, is taken as unusable and replaced by 80.
  // Two columns then come off: 100 renders at 98, and 10 renders at 78.
  int w = width < 20 ? 80 : width;
  return tui::RenderMarkdown(tui::Sanitize(markdown, true), w - 2);
}

// Falls back from name to slug to the shortened id. Blank is tested on the raw text, so a name
// made of spaces does not hide a usable slug.
std::string SessionTitle(const Session& row) {
  if (!Blank(row.Name)) return tui::Sanitize(row.Name);
  if (!Blank(row.Slug)) return tui::Sanitize(row.Slug);
  return tui::Sanitize(ShortID(row.SessionID));
}

std::string SessionProject(const Session& row) {
  if (!Blank(row.ProjectName)) return tui::Sanitize(row.ProjectName);
  // The stored id "unknown" is treated like a missing one, and both show the same placeholder.
  if (row.ProjectID.empty() || row.ProjectID == "unknown") return "(unknown)";
  return tui::Sanitize(row.ProjectID);
}

std::string ProjectDisplayName(const ProjectSummary& p) {
  if (!Blank(p.ProjectName)) return tui::Sanitize(p.ProjectName);
  if (p.ProjectID.empty() || p.ProjectID == "unknown") return "(unknown project)";
  return tui::Sanitize(p.ProjectID);
}

// Cuts the title to width, with a floor of 8 so that callers may pass a small or negative
// remainder. Brightness is applied last, so the cutting works on plain text without escape codes.
std::string RenderName(const std::string& title, bool selected, int width) {
  width = std::max(width, 8);
  std::string t = tui::Truncate(title, width);
  // Wide characters take two cells: keep the name within its cells too.
  while (tui::Width(t) > width && encoding::RuneCount(t) > 1) {
    // Asks for one character fewer on each pass until the cells fit. The loop condition stops at a
    // single character, so a length of zero is not requested.
    t = tui::Truncate(t, static_cast<int>(encoding::RuneCount(t)) - 1);
  }
  return selected ? Bright(t) : t;
}

// Draws a search excerpt in which byte 0x02 turns highlighting on and 0x03 turns it off. Those two
// bytes are handed to Sanitize as an extra argument, since the loop below needs them. They take no
// room in the width count.
std::string RenderSnippet(const std::string& snippet, int width) {
  std::string s = tui::Sanitize(snippet, false, "\x02\x03");
  int limit = std::max(width, 8);
  std::string out, stretch;
  bool hl = false;
  int printed = 0, cells = 0;
  // Writes the collected text in the current highlight state and clears it. It must run before hl
  // changes, or the text before a marker would get the style meant for the text after it.
  auto emit = [&] {
    if (stretch.empty()) return;
    out += hl ? HighlightStyle().Render(stretch) : stretch;
    stretch.clear();
  };
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == 0x02 || c == 0x03) {
      emit();
      // The marker sets the state outright, with no nesting: a second 0x02 keeps highlighting on,
      // and a stray 0x03 has no visible effect.
      hl = c == 0x02;
      ++i;
      continue;
    }
    // The UTF-8 lead byte gives the sequence length, so characters are not split: 0xE2 starts
    // three bytes. The next line clamps this to what is left, so a sequence cut off at the end is
    // not read past the string.
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    len = std::min(len, s.size() - i);
    // Both characters and cells are limited; the character count also bounds text whose characters
    // take no cells. With a limit of 8, four double-width characters fill the row and a fifth
    // stops it. The ellipsis comes on top of the limit, which is why callers pass a smaller width
    // for snippets than for names.
    if (printed >= limit || cells + static_cast<int>(encoding::DisplayWidth(std::string_view(s).substr(i, len))) > limit) {
      emit();
      out += "…";
      return out;
    }
    cells += static_cast<int>(encoding::DisplayWidth(std::string_view(s).substr(i, len)));
    stretch.append(s, i, len);
    ++printed;
    i += len;
  }
  // Flushes the last stretch, which also covers a highlight that was never closed.
  emit();
  return out;
}

// Groups by local calendar date and not by elapsed hours: something from 23:50 seen at 00:10 is
// "Yesterday" although it is twenty minutes old. Unparsable timestamps go to "Older".
std::string DateBucketAt(const std::string& ts, Clock::time_point now) {
  encoding::SysTime t;
  if (!encoding::ParseRFC3339(ts, t)) return "Older";
  // Whole calendar days between the two local dates (a day that is 23 or
  // 25 hours long across a clock change still counts as one).
  long d = LocalDays(now) - LocalDays(std::chrono::time_point_cast<Clock::duration>(t));
  // A negative difference, from a timestamp dated after today, also lands in "Today".
  if (d <= 0) return "Today";
  if (d == 1) return "Yesterday";
  // Today is day 0, so differences of 2 to 6 complete a span of seven calendar days; in the same
  // way 29 below closes a span of thirty.
  if (d <= 6) return "Previous 7 days";
  if (d <= 29) return "Previous 30 days";
  return "Older";
}

std::string DateBucket(const std::string& ts) { return DateBucketAt(ts, Clock::now()); }

std::string ColorForAgent(const std::string& id) {
  static const std::map<std::string, std::string> colours = {
      {"claude", "#c15f3c"},   {"cursor", "#767676"},     {"cursoride", "#767676"}, {"cursorcloud", "#4F8EF7"},
      {"codex", "#219B75"},    {"copilot", "#8957E5"},    {"gemini", "#3781DE"},    {"antigravity", "#3781DE"},
      {"droid", "#E75527"},    {"deepseek", "#4C59FA"},   {"grok", "#D6336C"},      {"muse", "#0866FF"},
      {"opencode", "#b67c56"}, {"pi", "#8B5CF6"},         {"qwen", "#0A2DFF"},
  };
  // The lookup is exact and case-sensitive, so "Claude" gets the fallback colour just as an
  // unlisted id does.
  auto it = colours.find(id);
  return it == colours.end() ? "250" : it->second;
}

// Trims the text and squeezes runs of blanks to one, so "  Team   A " becomes "Team A". Text made
// of blanks alone comes back empty, which OwnerLabel uses to move on to the email.
std::string SanitizeOwnerText(const std::string& s) {
  std::string joined;
  std::string word;
  std::string clean = tui::Sanitize(s);  // also turns tabs and line breaks into blanks
  for (char c : clean) {
    if (c == ' ') {
      if (!word.empty()) {
        if (!joined.empty()) joined += ' ';
        joined += word;
        word.clear();
      }
    } else {
      word += c;
    }
  }
  // The last word has no blank after it to trigger the append in the loop, so it is added here.
  if (!word.empty()) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  return joined;
}

// Names the owner of a row when that is someone other than the viewer. If the owner id, owner
// email or viewer email is missing, the two cannot be compared and no label is shown. Row
// functions treat an empty result as no owner column.
std::string OwnerLabel(const std::string& ownerID, const std::string& ownerName, const std::string& ownerEmail,
                       const std::string& viewerEmail) {
  if (ownerID.empty() || ownerEmail.empty() || viewerEmail.empty()) return "";
  // Emails are compared without regard to case, so a different spelling of the viewer's own
  // address does not produce a label.
  if (tui::Lower(ownerEmail) == tui::Lower(viewerEmail)) return "";
  std::string l = SanitizeOwnerText(ownerName);
  if (l.empty()) l = SanitizeOwnerText(ownerEmail);
  return tui::Truncate(l, 20);
}

std::string ProjectOwnerLabel(const std::string& viewerEmail, const ProjectSummary& p) {
  std::string l = OwnerLabel(p.Owner.OwnerID, p.Owner.OwnerName, p.Owner.OwnerEmail, viewerEmail);
  // One contributor is taken off the count because the label already names one: a count of 4 gives
  // "Team A +3". Without a label the count is not shown either.
  if (!l.empty() && p.ContributorCount > 1) l = fmt::format("{} +{}", l, p.ContributorCount - 1);
  return l;
}

// Returns the later of two timestamps in its original text. One that parses beats one that does
// not, so a running maximum can start from an empty string, as MergeCloudProjects does. Equal
// times keep a.
std::string LaterRFC3339(const std::string& a, const std::string& b) {
  encoding::SysTime ta, tb;
  bool pa = encoding::ParseRFC3339(a, ta), pb = encoding::ParseRFC3339(b, tb);
  if (pa && pb) return tb > ta ? b : a;
  if (pa) return a;
  if (pb) return b;
  // Neither parses, so plain text order decides; a non-empty value beats an empty one.
  return b > a ? b : a;
}

namespace {
// An unparsable time becomes the smallest possible one, so such entries end up last in the
// newest-first sorts below.
encoding::SysTime ParsedOrEarliest(const std::string& s) {
  encoding::SysTime t;
  if (!encoding::ParseRFC3339(s, t)) return encoding::SysTime::min();
  return t;
}
}  // namespace

// Adds the cloud rows that have no local counterpart and sorts the result newest first. When a
// session exists on both sides, the local row is kept and the cloud one dropped.
std::vector<Session> MergeCloudRows(const std::vector<Session>& local, const std::vector<Session>& cloudRows) {
  std::set<std::string> keys;
  for (auto& s : local) keys.insert(sessionindex::FingerprintKey(s.Agent, s.SessionID));
  std::vector<Session> out = local;
  for (auto& s : cloudRows)
    if (!keys.count(sessionindex::FingerprintKey(s.Agent, s.SessionID))) out.push_back(s);
  // Times are parsed once per row here, not again in each comparison. The index leads back to the
  // row after sorting.
  std::vector<std::pair<encoding::SysTime, size_t>> order;
  order.reserve(out.size());
  for (size_t i = 0; i < out.size(); ++i) order.emplace_back(ParsedOrEarliest(out[i].UpdatedAt), i);
  // The comparison looks at the time alone, and the sort is stable, so rows with equal times keep
  // their order in out: local before cloud.
  std::stable_sort(order.begin(), order.end(), [](auto& x, auto& y) { return x.first > y.first; });
  std::vector<Session> sorted;
  sorted.reserve(out.size());
  // Each index occurs once in order, so no row is moved from twice.
  for (auto& [t, i] : order) sorted.push_back(std::move(out[i]));
  return sorted;
}

// Folds cloud projects into the local list. A project known locally gains the sessions found just
// in the cloud; an unknown one becomes a new cloud entry. localKeys lists the sessions already
// counted per local project, which prevents counting them twice.
std::vector<ProjectSummary> MergeCloudProjects(
    const std::vector<ProjectSummary>& local,
    const std::map<std::string, std::vector<sessionindex::ProjectSessionKey>>& localKeys,
    const std::vector<cloud::CloudProject>& cloudProjects, const AgentIDByName& agentIDByName) {
  std::vector<ProjectSummary> out = local;
  std::map<std::string, size_t> byID;
  // Positions are stored, not pointers, because push_back below may reallocate out. Entries are
  // not reordered until the final sort, so the positions stay valid.
  for (size_t i = 0; i < out.size(); ++i) byID[out[i].ProjectID] = i;
  std::map<std::string, std::set<std::string>> keySets;
  for (auto& [pid, keys] : localKeys)
    for (auto& k : keys) keySets[pid].insert(sessionindex::FingerprintKey(k.Agent, k.SessionID));
  struct CloudSess {
    std::string agentID, sessionID, realActivity, syncTime;
  };
  for (auto& cp : cloudProjects) {
    std::vector<CloudSess> sess;
    for (auto& cs : cp.Sessions) {
      auto a = agentIDByName.find(cs.Metadata.AgentName);
      if (a == agentIDByName.end()) {
        log::Debug("cloud resume: skipping project session with unknown agent",
                   {{"agentName", cs.Metadata.AgentName}, {"sessionId", cs.ClientID}, {"projectId", cp.ID}});
        // A skipped session adds neither to the counts nor to the activity time. If that leaves a
        // project with no sessions, the whole project is passed over below.
        continue;
      }
      // Activity is the end time, or the start time when no end is recorded. The update time is
      // kept apart because it serves merely as a fallback for new entries.
      sess.push_back({a->second, cs.ClientID, !cs.EndedAt.empty() ? cs.EndedAt : cs.StartedAt, cs.UpdatedAt});
    }
    if (sess.empty()) continue;
    std::string real, sync;
    for (auto& s : sess) {
      real = LaterRFC3339(real, s.realActivity);
      sync = LaterRFC3339(sync, s.syncTime);
    }
    auto it = byID.find(cp.ID);
    if (it != byID.end()) {
      // This reference into out is used up before anything is appended; a push_back while it is in
      // use could leave it dangling.
      ProjectSummary& ps = out[it->second];
      auto ks = keySets.find(cp.ID);
      for (auto& s : sess) {
        // A session already among the local keys is part of the local totals. With 5 local
        // sessions and 4 in the cloud, 3 of them shared, the total becomes 6. A project without
        // local keys gains all its cloud sessions.
        if (ks != keySets.end() && ks->second.count(sessionindex::FingerprintKey(s.agentID, s.sessionID))) continue;
        ps.AgentCounts[s.agentID]++;
        ps.Sessions++;
      }
      // The sync time is left out here, so an upload alone does not move a local project up the
      // list.
      ps.LastActivity = LaterRFC3339(ps.LastActivity, real);
    } else {
      ProjectSummary ps;
      ps.ProjectID = cp.ID;
      ps.ProjectName = cp.Name;
      ps.Sessions = static_cast<int64_t>(sess.size());
      for (auto& s : sess) ps.AgentCounts[s.agentID]++;
      // The sync time stands in when no session has a start or end time, so the project can still
      // be dated.
      ps.LastActivity = !real.empty() ? real : sync;
      ps.IsCloud = true;
      ps.Owner = sessionindex::Owner{cp.Owner.OwnerID, cp.Owner.OwnerName, cp.Owner.OwnerEmail};
      ps.ContributorCount = cp.ContributorCount;
      // Registers the new entry, so a later cloud project with the same id is merged into it and
      // does not add a second row.
      byID[cp.ID] = out.size();
      out.push_back(std::move(ps));
    }
  }
  std::vector<std::pair<encoding::SysTime, size_t>> order;
  for (size_t i = 0; i < out.size(); ++i) order.emplace_back(ParsedOrEarliest(out[i].LastActivity), i);
  std::stable_sort(order.begin(), order.end(), [](auto& x, auto& y) { return x.first > y.first; });
  std::vector<ProjectSummary> sorted;
  for (auto& [t, i] : order) sorted.push_back(std::move(out[i]));
  return sorted;
}

// Turns search hits into list rows, in hit order, plus a map of excerpts under the same
// fingerprint key that SnippetFor looks up. Hits from an agent missing in agentIDByName are
// dropped.
std::pair<std::vector<Session>, SnippetMap> CloudSearchHitsToSessions(const std::vector<cloud::CloudSearchHit>& hits,
                                                                      const AgentIDByName& agentIDByName) {
  std::vector<Session> rows;
  SnippetMap snippets;
  for (auto& h : hits) {
    if (!agentIDByName.count(h.Metadata.AgentName)) {
      log::Debug("cloud search: skipping hit with unknown agent", {{"agentName", h.Metadata.AgentName}, {"sessionId", h.ClientID}});
      continue;
    }
    // The hit is passed as its CloudSession base in a one-element list, so hits go through the
    // same conversion as other cloud sessions. The result may be empty, hence the check before
    // front().
    auto conv = CloudToSessions({static_cast<const cloud::CloudSession&>(h)}, agentIDByName);
    if (conv.empty()) continue;
    Session row = std::move(conv.front());
    row.ProjectName = h.ProjectName;
    // The key is built from row before row is moved into the list below. Empty excerpts are left
    // out, so those rows show their title. If a session occurs in two hits, the later excerpt
    // wins.
    if (!h.Snippet.empty()) snippets[sessionindex::FingerprintKey(row.Agent, row.SessionID)] = h.Snippet;
    rows.push_back(std::move(row));
  }
  return {std::move(rows), std::move(snippets)};
}

// ---- The model's screens ----

std::string SessionTUI::View() {
  std::string out;
  // The order of these tests is the priority: the delete question covers everything else, and the
  // preview covers whichever screen is beneath it. In browser mode, active search results replace
  // the project list.
  if (confirmingDelete) out = RenderDeleteConfirm();
  else if (previewing) out = RenderPreview();
  else if (mode == modeTarget) out = RenderTarget();
  else if (mode == modeBrowser && globalActive) out = RenderGlobalResults();
  else if (mode == modeBrowser) out = RenderProjects();
  else out = RenderListScreen();
  if (!statusMsg.empty()) out += "\n" + ErrorStyle().Render(statusMsg);
  // The hint is held back on the delete, preview and target screens, whereas a status message is
  // shown on all of them.
  if (!cloudNudge.empty() && !previewing && !confirmingDelete && mode != modeTarget) out += "\n" + Faint(cloudNudge);
  return out;
}

std::string SessionTUI::AgentTag(const std::string& agent) const {
  std::string id = tui::Sanitize(agent);
  // Padding is done on the plain id, before any colour, so that tags line up. The lookup below
  // uses the raw agent value, while the drawn text uses the sanitized one.
  std::string padded = tui::PadCells(id, agentColW);
  auto it = agents.find(agent);
  if (it == agents.end()) return padded;
  return tui::Style().Fg(it->second.accent).Render(padded);
}

std::string SessionTUI::AgentScope() const {
  if (agentFilter.empty()) return "all agents";
  auto it = agents.find(agentFilter);
  // A filter for an agent that is not in the agents map shows its id instead of a name.
  return Dim("agent: ") + Bright(it != agents.end() ? it->second.name : tui::Sanitize(agentFilter));
}

std::string SessionTUI::RenderListScreen() const {
  int w = LineWidth();
  return RenderHeader() + "\n" + Rule(w) + "\n" + RenderRows() + "\n" + Rule(w) + "\n" + RenderFooter();
}

std::string SessionTUI::RenderHeader() const {
  std::string left = HeaderLeft(title, Dim("project: ") + Bright(tui::Sanitize(projectName))) + Dim("  ·  ") + AgentScope();
  if (!machineFilter.empty()) {
    // The filter holds a key, and the label for it comes from machineCycle. If no entry matches,
    // the header simply omits the machine.
    for (auto& e : machineCycle)
      if (e.key == machineFilter) {
        left += Dim("  ·  ") + Dim("machine: ") + Bright(e.label);
        break;
      }
  }
  std::string right;
  std::string q = tui::Sanitize(searchQuery);
  size_t b = q.find_first_not_of(' ');
  // Trims blanks at both ends: for "  fix bug " b is 2 and the last non-blank is at 8, so 7
  // characters remain. A query of blanks alone becomes empty and counts as no search.
  q = b == std::string::npos ? "" : q.substr(b, q.find_last_not_of(' ') - b + 1);
  // While the user is typing, the footer shows the input field, so the query and match count are
  // left out of the header.
  if (!q.empty() && !searching) {
    left += Dim("  ·  ") + Dim("search: ") + Bright(q);
    right = Dim(fmt::format("{} matches", filtered.size()));
  }
  // The match count has precedence in the right-hand slot; the cloud notice appears when that slot
  // is free.
  if (right.empty() && cloudPending) right = Dim("☁ searching cloud…");
  return HeaderRow(left, right, LineWidth());
}

std::string SessionTUI::SnippetFor(const Session& row, const SnippetMap& local, const SnippetMap& cloudSnips) const {
  std::string key = sessionindex::FingerprintKey(row.Agent, row.SessionID);
  auto it = local.find(key);
  // An empty local excerpt does not block the cloud one. If neither has text, the empty result
  // makes RowLabel draw the title.
  if (it != local.end() && !it->second.empty()) return it->second;
  auto c = cloudSnips.find(key);
  if (c != cloudSnips.end()) return c->second;
  return "";
}

std::string SessionTUI::RenderRows() const {
  if (filtered.empty()) return Faint("  No sessions match.");
  std::string out;
  // Draws the window from top, at most Page() rows. Line breaks go between rows and not after the
  // last, because RenderListScreen adds its own before the rule.
  int end = std::min(static_cast<int>(filtered.size()), top + Page());
  for (int i = top; i < end; ++i) {
    if (i > top) out += "\n";
    const Session& row = filtered[static_cast<size_t>(i)];
    out += SessionRow(i == cursor, SnippetFor(row, filteredSnippets, listCloudSnippets), row);
  }
  return out;
}

std::string SessionTUI::RowLabel(bool selected, const std::string& snippet, int nameW, int snipW, const Session& row) const {
  // An excerpt replaces the title altogether. It has its own width because RenderSnippet may add
  // an ellipsis beyond its limit.
  if (!snippet.empty()) return RenderSnippet(snippet, snipW);
  return RenderName(SessionTitle(row), selected, nameW);
}

namespace {
std::string SparseMeta(const std::string& owner, const Session& row) {
  std::string meta = fmt::format("{} ago · {}", RelativeTime(row.UpdatedAt), tui::Sanitize(ShortID(row.SessionID)));
  if (!owner.empty()) meta += " · " + owner;
  return "       " + FaintStyle().Render(meta);
}
}  // namespace

std::string SessionTUI::SessionRow(bool selected, const std::string& snippet, const Session& row) const {
  std::string marker = RowCursor(selected);
  std::string owner = OwnerLabel(row.Owner.OwnerID, row.Owner.OwnerName, row.Owner.OwnerEmail, viewerEmail);
  int lw = LineWidth();
  if (viewMode == "sparse") {
    std::string prompts = row.IsCloud ? "" : Dim(fmt::format("{} prompts", row.UserTurns));
    int w = lw - agentColW - tui::Width(prompts);
    // The 10 is the fixed part of the line: cursor 2, cloud mark 2, blank 1, then gaps of 2 and 3.
    // With a 100-cell line, a 12-cell agent column and 9 cells of prompts, w is 79 and the name
    // gets 69.
    std::string label = RowLabel(selected, snippet, w - 10, w - 11, row);
    return marker + CloudMark(row.IsCloud) + " " + AgentTag(row.Agent) + "  " + label + "   " + prompts + "\n" +
           SparseMeta(owner, row);
  }
  std::string age = encoding::PadRightRunes(RelativeTime(row.UpdatedAt), 4);
  // Cloud rows show no prompt count; four blanks hold the column.
  std::string prompts = row.IsCloud ? "    " : Dim(fmt::format("{:>4}", row.UserTurns));
  std::string ownerPart = owner.empty() ? "" : "  · " + owner;
  // Ages are padded to four characters but dates can be longer. "Mar 12" takes six, so two more
  // cells come off the label and the line keeps its width.
  int w = lw - std::max(0, static_cast<int>(encoding::RuneCount(age)) - 4) - agentColW - tui::Width(ownerPart);
  // The fixed 18 cells are cursor 2, cloud mark 2, blanks 1 and 1, age 4, a gap of 2 on each side
  // of the label, and prompts 4.
  std::string label = RowLabel(selected, snippet, w - 18, w - 19, row);
  return marker + CloudMark(row.IsCloud) + " " + AgentTag(row.Agent) + " " + Dim(age) + "  " + label +
         (ownerPart.empty() ? "" : Faint(ownerPart)) + "  " + prompts;
}

std::string SessionTUI::RenderFooter() const {
  if (searching) return search.View() + "    " + Faint("esc clear · enter apply");
  std::vector<std::string> items{"↑↓ move", "r resume", "space preview", "/ search", "a agent"};
  // Switching machines makes sense with more than one entry, so the key is not advertised
  // otherwise.
  if (machineCycle.size() > 1) items.push_back("m machine");
  items.push_back("d delete");
  items.push_back(inBrowser ? "tab/esc back" : "tab all-projects");
  items.push_back("v " + viewMode);
  items.push_back("q quit");
  return Dim(Join(items, " · "));
}

std::string SessionTUI::RenderDeleteConfirm() const {
  const PendingDelete& pd = pending;
  // Two independent choices select the wording: isCloud decides between cloud and index, and
  // source decides between a whole project and one session.
  bool project = pd.source == deleteFromProject;
  std::vector<std::string> lines;
  if (pd.isCloud) {
    lines.push_back(Bold("Delete from Vellumark Cloud?"));
    lines.push_back("");
    if (project) {
      lines.push_back(Dim("Cloud project: ") + Bright(pd.label));
      lines.push_back(fmt::format("Deletes this project and all {} of its sessions from Vellumark Cloud.", pd.count));
    } else {
      lines.push_back(Dim("Cloud session: ") + Bright(pd.label));
      lines.push_back("Deletes this session from Vellumark Cloud.");
    }
  } else {
    lines.push_back(Bold("Remove from the index?"));
    lines.push_back("");
    if (project) {
      lines.push_back(Dim("Project: ") + Bright(pd.label));
      lines.push_back(fmt::format("Removes all {} indexed session(s) in this project from resume and search.", pd.count));
      lines.push_back(Faint("New sessions you start in this project later will still be indexed normally."));
    } else {
      lines.push_back(Dim("Session: ") + Bright(pd.label));
      lines.push_back("Removes this session from resume and search.");
    }
    lines.push_back("");
    lines.push_back(Faint("Soft delete: the native session file on disk is untouched, but this session"));
    lines.push_back(Faint("won't be re-indexed. To restore it, delete ~/.vellumark/sessions.db and run"));
    lines.push_back(Faint("`vellumark reindex`."));
  }
  lines.push_back("");
  lines.push_back(Bold("Delete?") + Dim("  y / N"));
  return Join(lines, "\n");
}

std::string SessionTUI::RenderPreview() const {
  int w = LineWidth();
  std::string header = Bold("Preview");
  // Without a loaded session the header is just the word "Preview"; the pointer must be tested
  // before it is dereferenced.
  if (readerSession) header += Dim(" · ") + AgentTag(readerSession->Agent) + Dim(" · ") + SessionTitle(*readerSession);
  return header + "\n" + Rule(w) + "\n" + reader.View() + "\n" + Rule(w) + "\n" +
         Dim(Join({"↑↓ scroll", "pgup/pgdn page", "r resume", "space/esc close"}, " · "));
}

std::string SessionTUI::RenderTarget() const {
  std::vector<std::string> lines;
  std::string head = Bold("Resume into which agent?");
  if (chosen) head += Dim("   " + SessionTitle(*chosen));
  lines.push_back(head);
  lines.push_back("");
  // Separates "not known yet" from "none found": an empty target list means nothing until the
  // check has finished.
  if (!agentsChecked) {
    lines.push_back(Faint("   Checking which agents are installed…"));
  } else if (targets.empty()) {
    lines.push_back(Faint("   No installed agent can resume this session."));
  }
  for (size_t i = 0; i < targets.size(); ++i) {
    const AgentChoice& t = targets[i];
    bool cur = static_cast<int>(i) == targetCursor;
    // A choice may come without a provider, in which case its id serves as the name.
    std::string name = t.provider ? tui::Sanitize(t.provider->Name()) : t.id;
    std::string line = (cur ? CursorStyle().Render(" ▸ ") : "   ") + (cur ? Bright(name) : name);
    // Native resume needs the session's own files, so the note is limited to local sessions whose
    // agent is the target itself.
    if (chosen && !chosen->IsCloud && t.id == chosen->Agent) {
      line += Faint(" (same agent — native resume)");
    } else if (chosen && t.provider) {
      // The note is an optional interface: the cast gives null for a provider that does not
      // implement it, and the line then stays without a note.
      if (auto* noter = dynamic_cast<spi::ResumeTargetNoter*>(t.provider.get())) {
        std::string note = noter->ResumeTargetNote(chosen->Agent);
        if (!note.empty()) line += Faint(" (" + tui::Sanitize(note) + ")");
      }
    }
    lines.push_back(line);
  }
  lines.push_back("");
  lines.push_back(Dim(Join({"↑↓ move", "↵ resume", "esc back"}, " · ")));
  return Join(lines, "\n");
}

std::string SessionTUI::AgentCountChips(const std::map<std::string, int64_t>& counts) const {
  std::vector<std::string> chips;
  // The map iterates in id order, so the chips keep the same order from one draw to the next.
  for (auto& [id, n] : counts) {
    auto it = agents.find(id);
    std::string label = tui::Sanitize(id);
    if (it != agents.end()) label = tui::Style().Fg(it->second.accent).Render(label);
    chips.push_back(fmt::format("{} {}", label, n));
  }
  return Join(chips, Dim(" · "));
}

std::string SessionTUI::ProjectRow(bool selected, const ProjectSummary& p) const {
  std::string chips = AgentCountChips(p.AgentCounts);
  std::string age = RelativeTime(p.LastActivity);
  std::string name = ProjectDisplayName(p);
  // Builds the row with a name limit of L, so the same row can be drawn again narrower once its
  // real width is known.
  auto row = [&](int L) {
    return RowCursor(selected) + CloudMark(p.IsCloud) + " " + RenderName(name, selected, L) + "  " + chips +
           Dim("  · " + age);
  };
  std::string owner = ProjectOwnerLabel(viewerEmail, p);
  if (owner.empty()) return row(30);
  std::string suffix = "  · " + owner;
  int overflow = tui::Width(row(30)) + tui::Width(suffix) - LineWidth();
  std::string r = row(30);
  // The cut starts from the width the name really takes, not from 30: a 12-cell name with an
  // overflow of 3 is redrawn at 9. RenderName will not go below 8, so a very narrow screen can
  // still overflow.
  if (overflow > 0) r = row(tui::Width(tui::Truncate(name, 30)) - overflow);
  return r + Faint(suffix);
}

std::string SessionTUI::RenderProjects() const {
  int w = LineWidth();
  std::string out = HeaderRow(HeaderLeft(title, "all projects"), Dim(fmt::format("{} projects", projFiltered.size())), w) + "\n";
  out += Rule(w) + "\n";
  if (projFiltered.empty()) {
    out += Faint("  No projects match.") + "\n";
  } else {
    int count = 0;
    std::string prev;
    bool first = true;
    for (int i = projTop; i < static_cast<int>(projFiltered.size()); ++i) {
      const ProjectSummary& p = projFiltered[static_cast<size_t>(i)];
      std::string b = DateBucket(p.LastActivity);
      // The first visible project gets a heading even when scrolling has put the window in the
      // middle of a bucket.
      bool heading = first || b != prev;
      // Counts screen lines: a heading and its project take two. With a budget of 5, two projects
      // under one heading and one under the next fill it exactly. The test comes before drawing,
      // so no heading is left without a project.
      count += heading ? 2 : 1;
      if (count > ProjectsBudget()) break;
      if (heading) {
        out += Faint("  ── " + b) + "\n";
        prev = b;
      }
      first = false;
      out += ProjectRow(i == projCursor, p) + "\n";
    }
  }
  out += Rule(w) + "\n";
  if (projSearching) {
    out += projSearch.View() + "    " + Faint("esc clear · enter apply");
  } else {
    std::vector<std::string> items{"↑↓ move", "↵ open", "/ search sessions", "p filter projects", "d delete"};
    if (!startedInBrowser) items.push_back("tab this project");
    items.push_back("q quit");
    out += Dim(Join(items, " · "));
  }
  return out;
}

std::string SessionTUI::GlobalRow(bool selected, const std::string& snippet, const Session& row) const {
  std::string marker = RowCursor(selected);
  // Cut and padded to 18 characters so that the labels after it start in one column.
  std::string proj = encoding::PadRightRunes(tui::Truncate(SessionProject(row), 18), 18);
  std::string owner = OwnerLabel(row.Owner.OwnerID, row.Owner.OwnerName, row.Owner.OwnerEmail, viewerEmail);
  int lw = LineWidth();
  if (viewMode == "sparse") {
    int avail = lw - agentColW;
    // The fixed 27 cells are cursor 2, cloud mark 2, blank 1, two gaps of 2, and the project
    // column of 18.
    std::string label = RowLabel(selected, snippet, avail - 27, avail - 28, row);
    return marker + CloudMark(row.IsCloud) + " " + AgentTag(row.Agent) + "  " + Faint(proj) + "  " + label + "\n" +
           SparseMeta(owner, row);
  }
  std::string age = encoding::PadRightRunes(RelativeTime(row.UpdatedAt), 4);
  std::string suffix = owner.empty() ? "" : "  · " + owner;
  int avail = lw - agentColW - tui::Width(suffix);
  // The fixed parts take 32 cells with a four-character age. The other nine are slack, which
  // absorbs a long age such as "Mar 12 '23", six characters over its column.
  std::string label = RowLabel(selected, snippet, avail - 41, avail - 43, row);
  return marker + CloudMark(row.IsCloud) + " " + AgentTag(row.Agent) + " " + Dim(age) + "  " + Faint(proj) + "  " +
         label + (suffix.empty() ? "" : Faint(suffix));
}

std::string SessionTUI::RenderGlobalResults() const {
  int w = LineWidth();
  std::string scope = globalScopeID.empty() ? "all projects" : Dim("project: ") + Bright(tui::Sanitize(globalScopeName));
  std::string left = HeaderLeft(title, scope) + Dim("  ·  ") + AgentScope();
  if (!machineFilter.empty()) {
    for (auto& e : machineCycle)
      if (e.key == machineFilter && !e.label.empty()) {
        left += Dim("  ·  ") + Dim("machine: ") + Bright(e.label);
        break;
      }
  }
  std::string q = tui::Sanitize(globalQuery);
  size_t b = q.find_first_not_of(' ');
  q = b == std::string::npos ? "" : q.substr(b, q.find_last_not_of(' ') - b + 1);
  if (!q.empty() && !globalSearching) left += Dim("  ·  ") + Dim("search: ") + Bright(q);
  std::string right = (cloudSearchPending ? Dim("☁ searching cloud…  ·  ") : "") + Dim(fmt::format("{} matches", globalResults.size()));
  std::string out = HeaderRow(left, right, w) + "\n" + Rule(w) + "\n";
  // The query decides first: when it is blank the prompt is shown, whatever globalResults holds.
  if (q.empty()) {
    out += Faint(std::string("  Type to search sessions across ") + (globalScopeID.empty() ? "all projects" : "this project") + ".");
  } else if (globalResults.empty()) {
    out += Faint("  No matches.");
  } else {
    // Sparse rows take more than one line, so the height is divided by the lines per session: 21
    // lines at 2 each show 10. At least one row is drawn on a very low screen.
    int rows = std::max(1, GlobalHeight() / RowsPerSession());
    int end = std::min(static_cast<int>(globalResults.size()), globalTop + rows);
    for (int i = globalTop; i < end; ++i) {
      if (i > globalTop) out += "\n";
      const Session& row = globalResults[static_cast<size_t>(i)];
      out += GlobalRow(i == globalCursor, SnippetFor(row, globalSnippets, globalCloudSnippets), row);
    }
  }
  out += "\n" + Rule(w) + "\n";
  // Names the scope that tab switches to, which is the opposite of the current one.
  std::string tabHint = globalScopeID.empty() ? "tab this project" : "tab all projects";
  if (globalSearching) {
    std::string hints = std::string(startedInSearch ? "esc quit" : "esc cancel") + " · " + tabHint;
    if (!globalResults.empty()) hints += " · enter browse results";
    out += globalInput.View() + "    " + Faint(hints);
  } else {
    std::vector<std::string> items{"↑↓ move", "r resume", "space preview", "a agent"};
    if (machineCycle.size() > 1) items.push_back("m machine");
    items.push_back("d delete");
    items.push_back("v " + viewMode);
    items.push_back("/ edit search");
    items.push_back(tabHint);
    // When the program was started directly in search there is no earlier screen to return to, so
    // the hint for esc says quit.
    items.push_back(startedInSearch ? "esc quit" : "esc back");
    items.push_back("q quit");
    out += Dim(Join(items, " · "));
  }
  return out;
}

}  // namespace vellumark::cmd
