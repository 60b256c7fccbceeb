#!/usr/bin/env bash
# --version and --help answer with no display and a home that does not exist,
# and create nothing: no data folder, no single-instance socket.
#   cli_test.sh <morvane executable> <version>
set -uo pipefail
exe=$1 version=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -m 700 "$tmp/runtime"
fail=0
check() {  # the failure, said
  echo "FAIL: $*" >&2
  fail=1
}
run() {
  out=$(env -i PATH=/usr/bin:/bin HOME="$tmp/no-home" XDG_DATA_HOME="$tmp/no-xdg" \
    XDG_RUNTIME_DIR="$tmp/runtime" "$exe" "$@" 2>"$tmp/err")
  rc=$?
}

run --version
[[ $rc -eq 0 ]] || check "--version exit $rc: $(cat "$tmp/err")"
[[ $out == "morvane $version" ]] || check "--version printed '$out'"

for args in "--help" "https://shop.example/store --help"; do
  # shellcheck disable=SC2086  # the words are the arguments
  run $args
  [[ $rc -eq 0 ]] || check "$args exit $rc: $(cat "$tmp/err")"
  [[ $out == *"Usage: morvane"* && $out == *"--version"* ]] || check "$args printed '$out'"
  [[ $out == *"$tmp/no-xdg/Morvane"* ]] || check "$args does not name the data folder: '$out'"
done
[[ -s $tmp/err ]] && check "standard error: $(cat "$tmp/err")"

# Nothing made: neither home, nor XDG data home, nor a socket.
left=$(cd "$tmp" && find . -mindepth 1 ! -name err ! -path ./runtime | sort)
[[ -z $left ]] || check "created: $left"
[[ -z $(ls -A "$tmp/runtime") ]] || check "created in XDG_RUNTIME_DIR: $(ls -A "$tmp/runtime")"
((fail)) || echo "ok: --version and --help without a display or a data folder"
exit $fail
