#!/usr/bin/env bash
# Runs two vellumark binaries over the same generated stores and compares
# what a user or another program sees: the `sync` output, history files,
# `--print` of a few sessions, index rows in write order and the statistics
# without their times. Each run has its own private HOME.
#
#   bench/compare_outputs.sh OLD_BIN NEW_BIN [STORE...]
#
# Each STORE is a store root that vellumark_storerun wrote (claude-<n>mb or
# codex-<n>mb); by default every one in $TMPDIR/vellumark-storerun.
# Exit status 1 on any difference.
set -u
old=$(realpath "$1")
new=$(realpath "$2")
shift 2
if [ $# -eq 0 ]; then set -- "${TMPDIR:-/tmp}"/vellumark-storerun/*-*mb; fi
work=$(mktemp -d "${TMPDIR:-/tmp}/vellumark-compare.XXXXXX")
trap 'rm -rf "$work"' EXIT
status=0

# dump_index DB PREFIX [ORDER]: index rows (by default in write order),
# times of indexing left out; the full-text rows as one digest. A reindex
# writes rows as its workers finish them, so its order is compared by
# session (ORDER=session) and row numbers are left out.
dump_index() {
  local ids="rowid," fts_id="fts_rowid," order="rowid"
  if [ "${3:-}" = session ]; then ids="" fts_id="" order="agent, session_id"; fi
  sqlite3 "$1" \
    "SELECT $ids project_id, project_name, agent, session_id, created_at, updated_at, user_turns, total_turns,
            slug, name, native_path, origin_cwd, size, mtime, index_version, $fts_id deleted
     FROM sessions ORDER BY $order" >"$2.sessions.rows"
  sqlite3 "$1" "SELECT $ids session_id, agent, name, body FROM sessions_fts ORDER BY $order" | sha256sum >"$2.fts.rows"
}

# run NAME BIN AGENT CONFIG_VAR CONFIG_DIR PROJECT: one first sync into a
# fresh HOME; its outputs are copied to $work/NAME.
run() {
  local name=$1 bin=$2 agent=$3 var=$4 dir=$5 project=$6
  local home=$work/$name-home out=$work/$name
  mkdir -p "$home" "$out"
  rm -rf "$project/.vellumark"
  (cd "$project" && env -i PATH="$PATH" HOME="$home" "$var=$dir" \
    "$bin" --no-version-check --no-usage-analytics sync "$agent" --no-cloud-sync >"$out/stdout" 2>"$out/stderr")
  cp -r "$project/.vellumark/history" "$out/history"
  jq -S 'walk(if type == "object" then del(.last_updated) else . end)' \
    "$project/.vellumark/statistics.json" >"$out/statistics.json"
  dump_index "$home/.vellumark/sessions.db" "$out/sync"
  # A reindex into a new index, in another fresh HOME.
  mkdir -p "$home-reindex"
  (cd "$project" && env -i PATH="$PATH" HOME="$home-reindex" "$var=$dir" \
    "$bin" --no-version-check --no-usage-analytics reindex 2>&1 | grep -v '^indexed ' | sed 's/  ([0-9.]*m\?s)$//' \
    >"$out/reindex.stdout")
  dump_index "$home-reindex/.vellumark/sessions.db" "$out/reindex" session
  # --print of the first three sessions of the history.
  local ids
  ids=$(sqlite3 "$home/.vellumark/sessions.db" "SELECT session_id FROM sessions ORDER BY rowid LIMIT 3")
  for id in $ids; do
    (cd "$project" && env -i PATH="$PATH" HOME="$home" "$var=$dir" \
      "$bin" --no-version-check --no-usage-analytics sync "$agent" --no-cloud-sync -s "$id" --print) \
      >>"$out/print" 2>/dev/null
  done
  rm -rf "$project/.vellumark"
}

compare() {
  local what=$1
  if diff -r "$work/old-$what" "$work/new-$what" >"$work/diff-$what" 2>&1; then
    echo "$what: identical ($(ls "$work/old-$what/history" | wc -l) history files)"
  else
    echo "$what: DIFFERENT"; head -20 "$work/diff-$what"
    status=1
  fi
}

# agent, its store variable, the store's directory under each store root
for agentvars in "claude CLAUDE_CONFIG_DIR claude" "codex CODEX_HOME codex"; do
  read -r agent var sub <<<"$agentvars"
  for store in "$@"; do
    [ -d "$store/$sub" ] || continue
    tag=$(basename "$store")
    run "old-$tag" "$old" "$agent" "$var" "$store/$sub" "$store/work/project-0"
    run "new-$tag" "$new" "$agent" "$var" "$store/$sub" "$store/work/project-0"
    compare "$tag"
  done
done
exit $status
