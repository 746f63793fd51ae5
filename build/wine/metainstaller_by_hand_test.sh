#!/bin/sh
# Runs the commands of docs/trying-the-metainstaller.md as a person reads
# them: the page's first block, from a folder that has the tree's entries
# (out/release being RELEASE_BUILD_DIR), with DIR a folder that does not
# exist yet, PREFIX a new folder and an empty cache, so that the prefix step
# builds the random-number stand-in itself. Each command but the last must
# succeed, the signing step must answer "ok", and the last, the tagged
# metainstaller's silent install, must get as far as the updater's update
# check (the release build asks the production server, out of reach here).
#   metainstaller_by_hand_test.sh ROOT RELEASE_BUILD_DIR
set -eu
root=$1
release=$2
page=$root/docs/trying-the-metainstaller.md
dir=new/metainstaller
prefix=prefix
tmp=$(mktemp -d)
work=$tmp/work
trap '"$root/build/wine/prefix.sh" teardown "$work/$prefix"; rm -rf "$tmp"' EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

fail() {
  echo "metainstaller_by_hand_test: $*" >&2
  exit 1
}

mkdir -p "$work/out"
for entry in "$root"/*; do
  [ "$(basename "$entry")" = out ] || ln -s "$entry" "$work/"
done
ln -s "$release" "$work/out/release"

# The page's first indented block, a command a line (continuations joined),
# DIR and PREFIX named.
awk '
  /^    / { started = 1; sub(/^    /, ""); print; next }
  started { exit }' "$page" |
  awk '{ if (sub(/\\$/, "")) { line = line $0; next } print line $0; line = "" }' |
  sed -e "s|\bDIR\b|$dir|g" -e "s|\bPREFIX\b|$prefix|g" >"$tmp/commands"
count=$(wc -l <"$tmp/commands")
[ "$count" -ge 3 ] || fail "the page's first block holds $count commands, not the three steps"
[ ! -e "$work/$dir" ] || fail "$dir exists before the first step"

export XDG_CACHE_HOME="$tmp/cache"
number=0
status=0
while IFS= read -r command <&3; do
  number=$((number + 1))
  echo "+ $command"
  status=0
  if [ "$number" -lt "$count" ]; then
    (cd "$work" && sh -c "$command") </dev/null || status=$?
    [ "$status" -eq 0 ] || fail "step $number ended with $status: $command"
  else
    # Bounded, so that a hung install fails here with the steps' output.
    (cd "$work" && timeout -k 10 300 sh -c "$command") </dev/null || status=$?
  fi
done 3<"$tmp/commands"

answer=$(cat "$work/$dir/answer.txt" 2>/dev/null) || fail "the signing step wrote no $dir/answer.txt"
[ "$answer" = ok ] || fail "the signing step answered: $answer"
if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
  fail "the install did not end within 300 s"
fi

# The system scope's log (docs/logs-and-history.md): the tag's application
# ended in the update check.
log="$work/$prefix/drive_c/Program Files/Brackenfold/QuorviaUpdater/updater.log"
[ -f "$log" ] || fail "the install ended with $status and left no updater log ($log)"
app=$(sed -n 's/.*appguid=\({[^}]*}\).*/\1/p' "$tmp/commands" | head -n 1 |
  tr 'A-F' 'a-f')
[ -n "$app" ] || fail "the page's tag names no appguid"
expected="$app installation completed: error category[kUpdateCheck]"
if [ "$status" -eq 0 ] || ! grep -qF "$expected" "$log"; then
  echo "the end of $log:" >&2
  tail -n 30 "$log" >&2
  fail "the install ended with $status without reaching the update check" \
    "(no line \"$expected\" in the updater's log)"
fi
echo "the install ended with $status in the update check:"
grep -F "$expected" "$log"
