#!/bin/sh
# Titles per second of our title parser (parse_corpus --path) and of guessit (Debian's
# python3-guessit) over the same corpus, in one run, and their ratio. Each side runs in one
# process on one thread; ours reads the corpus REPEAT times (default 200) so that its process
# start is lost in the noise, guessit reads it once (it is about three orders slower). Both
# count CPU time (user + system), which a busy machine disturbs far less than wall time:
# guessit's import and first call are outside its count, our process start is inside ours.
# Usage: parser_vs_guessit.sh PARSE_CORPUS CORPUS [REPEAT]
#   e.g. bench/parser_vs_guessit.sh build/release/bench/parse_corpus build/release/bench/parse_corpus.txt
set -eu
# Debian installs guessit for its own Python; a python3 earlier on PATH may not see it.
python=${PYTHON:-/usr/bin/python3}
runner=$1
corpus=$2
repeat=${3:-200}
[ -x "$runner" ] || { echo "parser_vs_guessit: no runner at $runner" >&2; exit 2; }
[ -r "$corpus" ] || { echo "parser_vs_guessit: no corpus at $corpus" >&2; exit 2; }
"$python" -c 'import guessit' 2>/dev/null || { echo "parser_vs_guessit: python3-guessit is not installed" >&2; exit 2; }

lines=$(wc -l < "$corpus")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
i=0
while [ "$i" -lt "$repeat" ]; do cat "$corpus"; i=$((i + 1)); done > "$tmp/corpus"

# Ours: the whole run of the runner, writing its JSON lines to a file (the same work as guessit's
# dict, and the runner's own start included, which only lowers our figure).
ours=$("$python" - "$runner" "$tmp/corpus" "$tmp/ours.jsonl" <<'EOF'
import resource, subprocess, sys
runner, corpus, out = sys.argv[1:4]
with open(out, "wb") as sink:
    subprocess.run([runner, "--path", corpus], stdout=sink, check=True)
usage = resource.getrusage(resource.RUSAGE_CHILDREN)
print(usage.ru_utime + usage.ru_stime)
EOF
)

theirs=$("$python" - "$corpus" <<'EOF'
import sys, time, warnings
warnings.simplefilter("ignore")
from guessit import guessit
with open(sys.argv[1], encoding="utf-8") as f:
    titles = [line.rstrip("\n") for line in f]
guessit(titles[0])  # the rule set is built on the first call
start = time.process_time()
for t in titles:
    try:
        guessit(t)
    except Exception:
        pass
print(time.process_time() - start)
EOF
)

awk -v n="$lines" -v r="$repeat" -v ours="$ours" -v theirs="$theirs" 'BEGIN {
  o = n * r / ours; g = n / theirs;
  printf "corpus: %d titles (ours read it %d times)\n", n, r;
  printf "tovik parse_media_path: %.0f titles/s (%.3f s CPU for %d titles)\n", o, ours, n * r;
  printf "guessit:                %.0f titles/s (%.3f s CPU for %d titles)\n", g, theirs, n;
  printf "ratio: %.0fx\n", o / g;
}'
