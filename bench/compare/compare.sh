#!/usr/bin/env bash
# Byte compare of two vellumark binaries: what a user or another program
# sees must not change in a refactor or a speed-up.
#
#   bench/compare/compare.sh OLD_BIN NEW_BIN [SCENARIO...]
#
# Scenarios (default: every one):
#   fixtures-<agent>  the real store files of ../shared/fixtures/<agent>
#                     (every file there), laid out as the agent keeps them
#                     by fixtures.py; fixtures-fifo adds a FIFO to a store
#   gen-<provider>    a small generated store of the provider, written once
#                     by build/bench/vellumark_comparestores into $CACHE
#   store:<dir>       a store root written by vellumark_storerun
#                     (claude-<n>mb or codex-<n>mb), for the large stores;
#                     sync writes into its project-0, and resume is left out
# Each binary runs in a fresh private HOME with every agent store variable
# set or cleared, no cloud, no version check and no analytics: `sync` (its
# output with durations masked, every history file, statistics.json
# without its times) and the same of a second `sync` over the unchanged
# project, `list --json` and the table, `sync --print` of a few
# sessions, the index rows after `sync` and after a `reindex` into a new
# index, full-text queries against that index (matches and ranks), and
# `resume` into the same agent and into another (fake agents on PATH; the
# files it writes into the stores, new IDs and times masked).
# One line per scenario, "same" or "DIFFERENT: <files>"; exit status 1 on
# any difference. OUT sets the output directory (kept, with each
# scenario's old/, new/ and diff; default a temporary one, removed), CACHE
# the generated stores (default build/compare-cache of this clone: a store
# is written again when the writer is newer), GEN the store writer, JOBS
# the scenarios run at once (4), FIXTURES the fixtures folder,
# COMPARE_TRACE=1 a trace of the commands run.
set -u
here=$(cd "$(dirname "$0")" && pwd)
# The output folder of a scenario.
folder() { case $1 in store:*) echo "store-$(basename "${1#store:}")" ;; *) echo "$1" ;; esac; }
repo=$(cd "$here/../.." && pwd)

if [ "${1:-}" != "--one" ]; then
  if [ $# -lt 2 ]; then sed -n '2,/^set -u/p' "$0" | sed 's/^# \{0,1\}//;$d'; exit 2; fi
  old=$(realpath "$1") new=$(realpath "$2")
  shift 2
  if [ $# -eq 0 ]; then
    set -- fixtures-fifo
    for d in "${FIXTURES:-$repo/../shared/fixtures}"/*/; do set -- "$@" "fixtures-$(basename "$d")"; done
    for p in antigravity claude codex copilot copilotide cursor cursorcloud cursoride deepseek droid gemini \
      grok muse opencode pi qwen; do set -- "$@" "gen-$p"; done
  fi
  export OUT=${OUT:-} CACHE=${CACHE:-$repo/build/compare-cache}
  export GEN=${GEN:-$repo/build/bench/vellumark_comparestores}
  export FIXTURES=$(realpath "${FIXTURES:-$repo/../shared/fixtures}")
  keep=1
  if [ -z "$OUT" ]; then OUT=$(mktemp -d "${TMPDIR:-/tmp}/vellumark-compare.XXXXXX"); keep=0; fi
  mkdir -p "$OUT" "$CACHE"
  printf '%s\n' "$@" | xargs -P "${JOBS:-4}" -I{} "$0" --one "$old" "$new" {}
  status=0
  for s in "$@"; do
    line=$(cat "$OUT/$(folder "$s").result" 2>/dev/null || echo "$s: DIFFERENT: no result")
    echo "$line"
    case $line in *": same") ;; *) status=1 ;; esac
  done
  [ $keep = 1 ] && echo "outputs in $OUT" || rm -rf "$OUT"
  exit $status
fi

# ---- one scenario: compare.sh --one OLD NEW SCENARIO -----------------------
old=$2 new=$3 scenario=$4
name=$(folder "$scenario")
dir=$OUT/$name
rm -rf "$dir"
mkdir -p "$dir"
src=$dir/src          # the store this scenario's runs copy
agent="" project="" envs=() resume=1

fail() { echo "$scenario: DIFFERENT: $*" >"$OUT/$name.result"; exit 1; }

# A store variable line of scenario.env: VAR=value, @GEN@ the run's copy.
case $scenario in
  fixtures-*)
    fx=${scenario#fixtures-}
    mkdir -p "$src/gen/home" "$src/project"
    project=$src/project
    if [ "$fx" = fifo ]; then
      # A FIFO among a store's session files must be passed over, not block.
      python3 "$here/fixtures.py" "$FIXTURES" claude-code "$src/gen/home" "$project" >"$dir/layout" || fail layout
      pf=$(dirname "$(find "$src/gen/home/.claude/projects" -maxdepth 2 -name '*.jsonl' | head -1)")
      mkfifo "$pf/0f1f0000-0000-4000-8000-000000000000.jsonl" "$pf/blocked.jsonl"
      agent=claude
    else
      python3 "$here/fixtures.py" "$FIXTURES" "$fx" "$src/gen/home" "$project" >"$dir/layout" || fail layout
      case $fx in
        claude-code) agent=claude ;; codex) agent=codex ;; copilot-cli) agent=copilot ;;
        copilot-vscode-chat) agent=copilotide ;; cursor-ide) agent=cursoride ;; gemini) agent=gemini ;;
        pi) agent=pi ;; qwen-code) agent=qwen ;; *) fail "no agent for fixtures of $fx" ;;
      esac
    fi
    envs=("HOME=@GEN@/home")
    ;;
  gen-*)
    p=${scenario#gen-}
    cache=$CACHE/$p
    # One writer per provider at a time; the store is kept for later runs.
    (
      flock 9
      if [ ! -f "$cache/scenario.env" ] || [ "$GEN" -nt "$cache/scenario.env" ]; then
        "$GEN" "$p" "$cache" >"$dir/gen.log" 2>&1 || { rm -rf "$cache"; exit 1; }
      fi
    ) 9>"$CACHE/.$p.lock" || fail "no store written for $p (see $dir/gen.log)"
    agent=$(sed -n 's/^agent=//p' "$cache/scenario.env")
    project=$(sed -n 's/^project=//p' "$cache/scenario.env")
    mapfile -t envs < <(sed -n 's/^env=//p' "$cache/scenario.env")
    src=$cache
    ;;
  store:*)
    root=$(realpath "${scenario#store:}")
    case $(basename "$root") in
      claude-*) agent=claude envs=("CLAUDE_CONFIG_DIR=$root/claude") ;;
      codex-*) agent=codex envs=("CODEX_HOME=$root/codex") ;;
      *) fail "not a storerun store" ;;
    esac
    project=$root/work/project-0
    resume=0  # the store is not copied per run: a resume would change it
    ;;
  *) fail "unknown scenario" ;;
esac

run=$dir/run           # the same paths for both binaries, so paths in outputs agree
bin=$dir/bin           # fake agents for resume

# Fake agents: answer the version probe, record their arguments, exit 0.
mkdir -p "$bin"
for a in claude codex copilot cursor-agent agent cursor code gemini pi qwen droid opencode grok muse deepseek agy \
  antigravity; do
  printf '#!/bin/sh\necho "$0 $*" >>"%s"\ncase "$1" in --version|-v|-V|version) echo "1.0.100 (Claude Code)";; esac\nexit 0\n' \
    "$dir/agent-runs" >"$bin/$a"
  chmod +x "$bin/$a"
done

# dump_index DB PREFIX [session]: the index rows (in write order, or by
# session for a reindex, whose workers finish in any order), times of
# indexing left out; the full-text rows as one digest.
dump_index() {
  local ids="rowid," fts_id="fts_rowid," order="rowid"
  if [ "${3:-}" = session ]; then ids="" fts_id="" order="agent, session_id"; fi
  [ -f "$1" ] || { echo "no index" >"$2.sessions.rows"; return; }
  sqlite3 "$1" \
    "SELECT $ids project_id, project_name, agent, session_id, created_at, updated_at, user_turns, total_turns,
            slug, name, native_path, origin_cwd, size, mtime, index_version, $fts_id deleted
     FROM sessions ORDER BY $order" >"$2.sessions.rows" 2>&1
  sqlite3 "$1" "SELECT $ids session_id, agent, name, body FROM sessions_fts ORDER BY $order" 2>&1 | sha256sum >"$2.fts.rows"
}

# Durations and clock times in what the commands print.
mask_times() {
  sed -E 's/\(([0-9]+(\.[0-9]+)?(ns|µs|us|ms|s|m)|[0-9]+m[0-9.]+s)\)/(TIME)/g; s/\b[0-9]+(\.[0-9]+)?(ms|s)\b/TIME/g'
}

# mask_new KNOWN FILE...: IDs and times a resume makes up. Every UUID not
# in the source store (KNOWN) and every time from this year on become
# placeholders, the IDs numbered by first appearance across the files.
mask_new() {
  python3 - "$@" <<'EOF'
import re, sys
seen = set(open(sys.argv[1]).read().split())
uuid = re.compile(r"[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}")
now = re.compile(r"20(2[6-9]|[3-9][0-9])-[0-9]{2}-[0-9]{2}([T ][0-9:.-]+Z?)?|1[7-9][0-9]{11}|[0-9a-f]{5}\.\.\.[0-9a-f]{5}")
names = {}
def sub(m):
    t = m.group(0)
    if t.lower() in seen:
        return t
    return names.setdefault(t, "<new-%d>" % len(names))
for p in sys.argv[2:]:
    data = open(p, "rb").read().decode("utf-8", "surrogateescape")
    data = now.sub(lambda m: "<time>", uuid.sub(sub, data))
    open(p, "wb").write(data.encode("utf-8", "surrogateescape"))
EOF
}

# one TAG BIN: everything one binary shows over the scenario, into $dir/TAG.
one() {
  local tag=$1 exe=$2 out=$dir/$1
  # A project under @GEN@ (a store kept in the project) comes with the copy.
  local project=${project//@GEN@/$run/gen}
  rm -rf "$run" "$project/.vellumark"
  mkdir -p "$run/tmp" "$out"
  [ -d "$src/gen" ] && cp -a "$src/gen/." "$run/gen"
  local home=$run/home
  local -a vars=()
  for e in "${envs[@]}"; do
    e=${e//@GEN@/$run/gen}
    case $e in HOME=*) home=${e#HOME=} ;; *) vars+=("$e") ;; esac
  done
  mkdir -p "$home"
  # As the tests' private environment: every store variable set under the
  # home or cleared, then the scenario's own.
  local -a base=(PATH="$bin:/usr/bin:/bin" HOME="$home" XDG_DATA_HOME="$home/.local/share"
    XDG_CONFIG_HOME="$home/.config" XDG_STATE_HOME="$home/.local/state" XDG_CACHE_HOME="$home/.cache"
    CLAUDE_CONFIG_DIR="$home/.claude" CODEX_HOME="$home/.codex" COPILOT_HOME="$home/.copilot"
    GROK_HOME="$home/.grok" TMPDIR="$run/tmp" LANG=C.UTF-8 TZ=UTC VELLUMARK_CLOUD_URL=http://127.0.0.1:9)
  vm() { [ -n "${COMPARE_TRACE:-}" ] && echo "$(date +%s.%N) $tag $*" >>"$dir/trace"; (cd "$project" && timeout 120 env -i "${base[@]}" "${vars[@]}" "$exe" --no-version-check --no-usage-analytics "$@"); }
  find "$run" -type f -o -type l | xargs -r cat 2>/dev/null | grep -aoiE '[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}' \
    | tr 'A-F' 'a-f' | sort -u >"$dir/known-ids"
  (cd "$run" && find . -type f -printf '%P %s\n' | sort) >"$dir/store-before"

  vm sync "$agent" --no-cloud-sync >"$out/sync.stdout" 2>"$out/sync.stderr"
  echo "exit $?" >>"$out/sync.stdout"
  mask_times <"$out/sync.stdout" >"$out/t" && mv "$out/t" "$out/sync.stdout"
  mask_times <"$out/sync.stderr" >"$out/t" && mv "$out/t" "$out/sync.stderr"
  [ -d "$project/.vellumark/history" ] && cp -r "$project/.vellumark/history" "$out/history"
  if [ -f "$project/.vellumark/statistics.json" ]; then
    jq -S 'walk(if type == "object" then del(.last_updated) else . end)' \
      "$project/.vellumark/statistics.json" >"$out/statistics.json" 2>&1
  fi
  dump_index "$home/.vellumark/sessions.db" "$out/sync"
  # The same sync again over the unchanged project (replayed from its cache
  # where the provider can tell): output, files and index rows.
  vm sync "$agent" --no-cloud-sync >"$out/again.stdout" 2>"$out/again.stderr"
  echo "exit $?" >>"$out/again.stdout"
  mask_times <"$out/again.stdout" >"$out/t" && mv "$out/t" "$out/again.stdout"
  mask_times <"$out/again.stderr" >"$out/t" && mv "$out/t" "$out/again.stderr"
  [ -d "$project/.vellumark/history" ] && (cd "$project/.vellumark/history" && find . -type f -exec sha256sum {} + | sort) \
    >"$out/again.history"
  if [ -f "$project/.vellumark/statistics.json" ]; then
    jq -S 'walk(if type == "object" then del(.last_updated) else . end)' \
      "$project/.vellumark/statistics.json" >"$out/again.statistics.json" 2>&1
  fi
  dump_index "$home/.vellumark/sessions.db" "$out/again"
  vm list "$agent" --json >"$out/list.json" 2>"$out/list.stderr"
  vm list "$agent" >"$out/list.table" 2>&1

  # --print of the first three sessions and of the last
  local ids
  ids=$( { sqlite3 "$home/.vellumark/sessions.db" "SELECT session_id FROM sessions ORDER BY rowid LIMIT 3" 2>/dev/null
           sqlite3 "$home/.vellumark/sessions.db" "SELECT session_id FROM sessions ORDER BY rowid DESC LIMIT 1" 2>/dev/null; } \
         | awk '!seen[$0]++')
  echo "$ids" >"$out/print.ids"
  for id in $ids; do
    vm sync "$agent" --no-cloud-sync -s "$id" --print >>"$out/print" 2>&1
    echo "exit $?" >>"$out/print"
  done
  [ -f "$out/print" ] && { mask_times <"$out/print" >"$out/t" && mv "$out/t" "$out/print"; }

  # A reindex into a new index, then full-text queries against it.
  rm -f "$home"/.vellumark/sessions.db*
  vm reindex 2>&1 | grep -v '^indexed ' | mask_times >"$out/reindex.stdout"
  dump_index "$home/.vellumark/sessions.db" "$out/reindex" session
  # Matches and ranks only: a snippet costs time quadratic in a body's hits.
  if [ -f "$home/.vellumark/sessions.db" ]; then
    for q in '"the"' 'error OR file*' '"tool" NOT read' 'read NEAR(file)'; do
      sqlite3 "$home/.vellumark/sessions.db" \
        "SELECT s.agent, s.session_id, printf('%.6f', f.k) FROM
           (SELECT rowid AS r, rank AS k FROM sessions_fts WHERE sessions_fts MATCH '$q') f
         JOIN sessions s ON s.fts_rowid = f.r ORDER BY f.k, s.session_id LIMIT 20" >>"$out/search" 2>&1
    done
  fi

  # resume of the first session into the same agent and into another. An
  # editor resumed in place waits for its window: left out.
  local first other=claude
  local sid
  sid=$(echo "$ids" | head -1 | sed "s/'/''/g")
  first=$(sqlite3 "$home/.vellumark/sessions.db" "SELECT 'vellumark://projects/' || project_id || '/sessions/' ||
    session_id FROM sessions WHERE agent = '$agent' AND session_id = '$sid' LIMIT 1" 2>/dev/null)
  [ "$agent" = claude ] && other=codex
  if [ -n "$first" ] && [ $resume = 1 ]; then
    for target in "$agent" "$other"; do
      case $target in copilotide | cursoride) [ "$target" = "$agent" ] && continue ;; esac
      vm resume "$target" --session "$first" --no-cloud-sync >"$out/resume-$target" 2>&1
      echo "exit $?" >>"$out/resume-$target"
    done
    [ -f "$dir/agent-runs" ] && sed "s#$bin/##" "$dir/agent-runs" >"$out/agent-runs" && rm "$dir/agent-runs"
    # what resume wrote into the stores
    mkdir -p "$out/written"
    (cd "$run" && find . -path ./tmp -prune -o -path "./${home#$run/}/.vellumark" -prune -o -type f -printf '%P %s\n' | sort) \
      >"$dir/store-after"
    comm -13 "$dir/store-before" "$dir/store-after" | cut -d' ' -f1 | while read -r f; do
      [ -n "$f" ] && mkdir -p "$out/written/$(dirname "$f")" && cp "$run/$f" "$out/written/$f"
    done
    # written-N in the order of their names, which carry new IDs too
    (cd "$out/written" && find . -type f | sort) >"$out/written.list"
    local i=0
    while read -r f; do
      i=$((i + 1)); mv "$out/written/$f" "$out/written-$i"
    done <"$out/written.list"
    local -a masked=("$out/written.list" "$out"/resume-*)
    [ -f "$out/agent-runs" ] && masked+=("$out/agent-runs")
    compgen -G "$out/written-*" >/dev/null && masked+=("$out"/written-*)
    mask_new "$dir/known-ids" "${masked[@]}"
    rm -rf "$out/written"
  fi
  [ "${project#$run/}" = "$project" ] && rm -rf "$project/.vellumark"
}

one old "$old"
one new "$new"
rm -rf "$run"
if diff -r "$dir/old" "$dir/new" >"$dir/diff" 2>&1; then
  n=$(find "$dir/old/history" -type f 2>/dev/null | wc -l)
  echo "$scenario: same" >"$OUT/$name.result"
  echo "$n history files" >"$dir/summary"
else
  files=$(grep -E '^(diff|Only in)' "$dir/diff" | sed -E "s#^diff -r $dir/old/([^ ]*) .*#\1#; s#^Only in $dir/(old|new)/?([^:]*): (.*)#\1:\2/\3#" \
    | head -8 | tr '\n' ' ')
  fail "$files"
fi
