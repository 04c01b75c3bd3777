#!/bin/sh
# Runs one example against the loopback test servers and checks what it printed. Run inside
# tests/peers/with_peers.py, which gives the servers' ZY_PEER_* values.
#   check_example.sh ssh|sftp|download EXAMPLE
set -eu
mode=$1
example=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*"
  for f in "$work"/out "$work"/err; do [ -f "$f" ] && { echo "--- $(basename "$f")"; cat -A "$f"; }; done
  exit 1
}
# The target sshd accepts the current user: with no user given, the examples log in as that one.
target=$(id -un)@127.0.0.1:$ZY_PEER_TARGET_PORT
# The output of a terminal ends its lines with CR LF.
lines() { tr -d '\r' < "$work/out"; }

case $mode in
ssh)
  # A word and a sum chosen now: neither can be in the output unless the remote shell ran them.
  word=zy$$w$(date +%s)
  n=$(($$ % 1000 + 7))
  "$example" "127.0.0.1:$ZY_PEER_TARGET_PORT" "$ZY_PEER_CLIENT_KEY" echo "$word" "\$(($n * 3))" > "$work/out" 2> "$work/err" ||
    fail "the command with a key file failed"
  [ "$(lines)" = "$word $((n * 3))" ] || fail "not the command's output"

  # A password from the environment, no key: the scripted device.
  ZYPROTOCOL_PASSWORD=op-secret "$example" "operator@127.0.0.1:$ZY_PEER_SCRIPTED_PORT" - whoami \
    > "$work/out" 2> "$work/err" || fail "the command with a password failed"
  [ "$(lines)" = operator ] || fail "not the device's answer"

  # A wrong password: one line on stderr naming the status and the error, and a failure status.
  if ZYPROTOCOL_PASSWORD=wrong "$example" "operator@127.0.0.1:$ZY_PEER_SCRIPTED_PORT" - whoami \
    > "$work/out" 2> "$work/err"; then fail "a wrong password succeeded"; fi
  [ "$(wc -l < "$work/err")" -eq 1 ] && grep -q 'Login failed with status 3: error 0 (LIBERR_NONE)' "$work/err" ||
    fail "not the one error line of a refused login"
  [ ! -s "$work/out" ] || fail "output from a refused login"
  ;;

sftp)
  folder=$work/listed
  mkdir "$folder" "$folder/beta"
  printf hello > "$folder/alpha.txt"
  truncate -s 3G "$folder/big.bin" # past what an int holds: the size comes from the exact text
  ln -s alpha.txt "$folder/gamma"
  touch -d @1700000000 "$folder/alpha.txt" "$folder/big.bin"
  TZ=UTC "$example" "127.0.0.1:$ZY_PEER_TARGET_PORT" "$ZY_PEER_CLIENT_KEY" "$folder" > "$work/out" 2> "$work/err" ||
    fail "the listing failed"
  # Sorted by name, under a header, the sizes right-aligned in one column.
  [ "$(awk '{print $1}' "$work/out" | tr '\n' ' ')" = "NAME alpha.txt beta big.bin gamma " ] ||
    fail "not the folder's entries in order"
  grep -Eqx 'alpha\.txt +5  2023-11-14 22:13  file' "$work/out" || fail "the file's row"
  grep -Eqx 'big\.bin +3221225472  2023-11-14 22:13  file' "$work/out" || fail "the big file's row"
  grep -Eqx 'beta +[0-9]+  [0-9-]+ [0-9:]+  folder' "$work/out" || fail "the folder's row"
  grep -Eqx 'gamma +[0-9]+  [0-9-]+ [0-9:]+  link -> alpha\.txt' "$work/out" || fail "the link's row"
  awk -v at="$(head -1 "$work/out" | awk '{print index($0, "TIME")}')" \
    'substr($0, at - 3, 3) !~ /^[^ ]  $/ || substr($0, at, 1) == " " { bad = 1 } END { exit bad }' \
    "$work/out" || fail "the columns are not aligned"

  if "$example" "$target" "$ZY_PEER_CLIENT_KEY" "$folder/missing" > "$work/out" 2> "$work/err"; then
    fail "a missing folder was listed"
  fi
  grep -q 'no such folder' "$work/err" || fail "a missing folder is not told apart from an empty one"
  ;;

download)
  # Through the slow location: the progress is seen while the bytes arrive.
  head -c 20971520 /dev/urandom > "$ZY_PEER_HTTP_ROOT/example.bin"
  "$example" "http://127.0.0.1:$ZY_PEER_HTTP_PORT/limited/example.bin" "$work/example.bin" \
    > "$work/out" 2> "$work/err" || fail "the download failed"
  cmp -s "$ZY_PEER_HTTP_ROOT/example.bin" "$work/example.bin" || fail "the downloaded file differs"
  [ ! -e "$work/example.bin.part" ] || fail "the part is left"
  tr '\r' '\n' < "$work/out" | grep -v '^$' > "$work/progress"
  [ "$(tail -1 "$work/progress")" = "20971520 of 20971520 bytes (100%)" ] || fail "not the final progress"
  [ "$(wc -l < "$work/progress")" -ge 2 ] && ! head -1 "$work/progress" | grep -q '(100%)' ||
    fail "no progress shown before the end"

  if "$example" "http://127.0.0.1:$ZY_PEER_HTTP_PORT/missing.bin" "$work/missing.bin" \
    > "$work/out" 2> "$work/err"; then fail "a missing file was downloaded"; fi
  grep -q 'the download failed' "$work/err" || fail "no reason for the failure"
  [ ! -e "$work/missing.bin" ] || fail "a file from a failed download"
  ;;

*)
  echo "unknown mode: $mode"
  exit 2
  ;;
esac
echo "$mode: passed"
