#!/bin/sh
# Runs the corpus runner over a corpus and checks that it wrote one JSON line per input line
# and said nothing on standard error.
# Usage: check_parse_corpus.sh RUNNER MODE CORPUS
set -eu
runner=$1
mode=$2
corpus=$3
out=$("$runner" "$mode" "$corpus" 2>&1 >/dev/null) || { echo "runner failed: $out"; exit 1; }
[ -z "$out" ] || { echo "runner complained: $out"; exit 1; }
inputs=$(wc -l < "$corpus")
outputs=$("$runner" "$mode" "$corpus" | wc -l)
[ "$inputs" -eq "$outputs" ] || { echo "$inputs inputs but $outputs outputs"; exit 1; }
found=$("$runner" "$mode" "$corpus" | grep -c -v '^null$' || true)
echo "$inputs inputs, $found parsed"
[ "$found" -gt 0 ]
