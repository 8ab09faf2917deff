#!/usr/bin/env bash
# Builds the fuzz preset and runs every libFuzzer target in fuzz/ for a fixed time: first the
# kept findings of fuzz/regressions/<target>/ (each must pass), then fuzzing from the seeds of
# fuzz/corpus/<target>/ plus seeds drawn at run time from the tests' data. Fails on a finding.
#
#   scripts/fuzz.sh                     every target, 20 s each (what `make test` runs)
#   scripts/fuzz.sh --seconds 3600      the long run
#   scripts/fuzz.sh --jobs 2 url patch  some targets, two at a time
#   options: --seconds N (per target), --jobs N (targets at once; default: the cores),
#            --no-build (use the binaries in build/fuzz), --replay-only (regressions only)
#
# Work files live in build/fuzz: corpus/<target> (what the runs found; kept between runs, so
# that a long run goes on from the last one), seeds/<target> (drawn from the tests' data),
# findings/<target> (inputs that failed), logs/<target>.log.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/fuzz"
seconds=20
jobs="$(nproc)"
do_build=1
replay_only=0
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    --no-build) do_build=0; shift ;;
    --replay-only) replay_only=1; shift ;;
    -h|--help) sed -n '2,14p' "$0"; exit 0 ;;
    -*) echo "fuzz.sh: unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done

if [ "$do_build" -eq 1 ]; then
  cmake --preset fuzz >"$root/build/fuzz-configure.log" 2>&1 || {
    cat "$root/build/fuzz-configure.log" >&2; exit 1; }
  cmake --build --preset fuzz -j "$(nproc)"
fi

if [ ${#targets[@]} -eq 0 ]; then
  for source in "$root"/fuzz/fuzz_*.cpp; do
    name="$(basename "$source" .cpp)"
    targets+=("${name#fuzz_}")
  done
fi

# Seeds from the tests' data, rewritten into each target's input form; never committed.
fixtures="$root/tests/fixtures"
draw_seeds() {
  local seeds="$build/seeds"
  rm -rf "$seeds"
  mkdir -p "$seeds"
  # The URL cases of the web-platform-tests data: "base\ninput" (or the input alone), and for the setter
  # cases "href\n\nnew value".
  if [ -r "$fixtures/wpt-url/urltestdata.json" ]; then
    python3 - "$fixtures/wpt-url" "$seeds/url" <<'EOF'
import json, os, sys
src, out = sys.argv[1], sys.argv[2]
os.makedirs(out, exist_ok=True)
n = 0
def write(text):
    global n
    with open(os.path.join(out, "wpt-%04d" % n), "w", encoding="utf-8", errors="surrogatepass") as f:
        f.write(text)
    n += 1
for case in json.load(open(os.path.join(src, "urltestdata.json"), encoding="utf-8")):
    if not isinstance(case, dict):
        continue
    base = case.get("base")
    write(case["input"] if base is None else base + "\n" + case["input"])
setters = os.path.join(src, "setters_tests.json")
if os.path.exists(setters):
    data = json.load(open(setters, encoding="utf-8"))
    for part in ("search", "hash"):
        for case in data.get(part, []):
            write(case["href"] + "\n\n" + case["new_value"])
EOF
  else
    echo "fuzz.sh: no URL data at $fixtures; the url target starts from its own seeds" >&2
  fi
  # Recorded answers of the real players, for the player readers' targets.
  if compgen -G "$fixtures/peers/vlc-*.json" >/dev/null; then
    mkdir -p "$seeds/vlc_status"
    cp "$fixtures"/peers/vlc-*.json "$seeds/vlc_status/"
  fi
  # The media servers' recorded session lists, with no user filter and with one.
  local server
  for server in plex jellyfin; do
    local answer
    answer="$(ls "$root"/tests/fixtures/servers/"$server"-*.json 2>/dev/null | head -1)"
    [ -n "$answer" ] || continue
    mkdir -p "$seeds/$server"
    { printf '\n'; cat "$answer"; } >"$seeds/$server/any-user.json"
    { printf 'alice\n'; cat "$answer"; } >"$seeds/$server/one-user.json"
  done
  # The title parser's corpus (our examples and the guessit fixture inputs), one seed a line.
  local lines="$build/parse_corpus.txt"
  local yaml=()
  for fixture in episodes movies; do
    [ -r "/usr/lib/python3/dist-packages/guessit/test/$fixture.yml" ] &&
      yaml+=("/usr/lib/python3/dist-packages/guessit/test/$fixture.yml")
  done
  sh "$root/bench/make_parse_corpus.sh" "$lines" "$root/bench/parse_examples.txt" "${yaml[@]}"
  python3 - "$lines" "$root/bench/parse_fields_examples.jsonl" "$seeds" <<'EOF'
import json, os, sys
lines, fields, seeds = sys.argv[1:4]
for target in ("parse_title", "media_fields", "window_title"):
    os.makedirs(os.path.join(seeds, target), exist_ok=True)
def write(target, n, text):
    with open(os.path.join(seeds, target, "corpus-%05d" % n), "w", encoding="utf-8") as f:
        f.write(text)
for n, line in enumerate(open(lines, encoding="utf-8")):
    write("parse_title", n, line.rstrip("\n"))
keys = ("title", "subtitle", "artist", "albumTitle", "albumArtist")
for n, line in enumerate(open(fields, encoding="utf-8")):
    record = json.loads(line)
    write("media_fields", n, "\n".join(record.get(k, "") for k in keys))
    write("window_title", n, record.get("title", ""))
EOF
}

run_target() {
  local target="$1"
  local binary="$build/fuzz/fuzz_$target"
  local log="$build/logs/$target.log"
  local regressions="$root/fuzz/regressions/$target"
  mkdir -p "$build/corpus/$target" "$build/findings/$target"
  : >"$log"
  if [ ! -x "$binary" ]; then
    echo "no binary $binary" >>"$log"
    return 1
  fi
  local kept=()
  if [ -d "$regressions" ]; then
    while IFS= read -r -d '' file; do kept+=("$file"); done \
      < <(find "$regressions" -type f ! -name '*.md' -print0 | sort -z)
  fi
  if [ ${#kept[@]} -gt 0 ]; then
    echo "== replaying ${#kept[@]} kept findings" >>"$log"
    "$binary" -timeout=25 "${kept[@]}" >>"$log" 2>&1 || return 1
  fi
  [ "$replay_only" -eq 1 ] && return 0
  local dirs=("$build/corpus/$target")
  [ -d "$root/fuzz/corpus/$target" ] && dirs+=("$root/fuzz/corpus/$target")
  [ -d "$build/seeds/$target" ] && dirs+=("$build/seeds/$target")
  [ -d "$regressions" ] && dirs+=("$regressions")
  echo "== fuzzing for $seconds s" >>"$log"
  "$binary" -max_total_time="$seconds" -max_len=4096 -timeout=25 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$build/findings/$target/" "${dirs[@]}" >>"$log" 2>&1
}

mkdir -p "$build/logs"
[ "$replay_only" -eq 1 ] || draw_seeds

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

declare -A status
running=0
for target in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  ( run_target "$target" && echo 0 >"$build/logs/$target.rc" || echo 1 >"$build/logs/$target.rc" ) &
  running=$((running + 1))
done
wait

failed=0
failures=0
printf '%-22s %8s %14s %10s\n' target result executions 'exec/s'
for target in "${targets[@]}"; do
  log="$build/logs/$target.log"
  rc="$(cat "$build/logs/$target.rc" 2>/dev/null || echo 1)"
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
  speed="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)"
  if [ "$rc" -eq 0 ]; then result=ok; else result=FAILED; failed=1; failures=$((failures + 1)); fi
  printf '%-22s %8s %14s %10s\n' "$target" "$result" "${runs:--}" "${speed:--}"
done
if [ "$failed" -ne 0 ]; then
  for target in "${targets[@]}"; do
    [ "$(cat "$build/logs/$target.rc" 2>/dev/null || echo 1)" -eq 0 ] && continue
    echo "---- $target (log: $build/logs/$target.log)" >&2
    tail -n 40 "$build/logs/$target.log" >&2
  done
  echo "fuzz.sh: a target failed; fix the cause, then keep the input (from build/fuzz/findings/<target>/)" \
       "in fuzz/regressions/<target>/ (see fuzz/README.md)" >&2
fi
# The closing line in the form test harnesses read.
echo "fuzz: $((${#targets[@]} - failures)) passed, $failures failed"
exit "$failed"
