#!/bin/sh
# Builds the title parser's corpus: our own examples, then the inputs of the guessit test
# fixtures that Debian's python3-guessit installs (the "? input" lines of its episode and film
# tables, unquoted). The fixtures are read where the package put them, never copied here.
# Usage: make_parse_corpus.sh OUTPUT EXAMPLES [YAML...]
set -eu
out=$1
examples=$2
shift 2
tmp="$out.tmp"
grep -v '^#' "$examples" | grep -v '^$' > "$tmp"
for yaml in "$@"; do
  [ -r "$yaml" ] || continue
  # "? 'a''b'" -> a'b ; '? "a\"b"' -> a"b ; "? a" -> a ; the "__default__" entry is no input.
  sed -n \
    -e "/^? __default__\$/d" \
    -e "/^? '.*'\$/{s/^? '//;s/'\$//;s/''/'/g;p;d;}" \
    -e '/^? ".*"$/{s/^? "//;s/"$//;s/\\"/"/g;s/\\\\/\\/g;p;d;}' \
    -e 's/^? //p' "$yaml" >> "$tmp"
done
mv "$tmp" "$out"
