#!/usr/bin/env bash
# Exit codes and messages of tintavo-cli. Usage: cli_test.sh PATH/TO/tintavo-cli
set -u
cli=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failures=0
expect() {  # name, expected status, expected text on stderr, command...
  local name=$1 status=$2 text=$3
  shift 3
  "$@" >"$dir/out" 2>"$dir/err"
  local got=$?
  if [ "$got" -ne "$status" ] || ! grep -qF -- "$text" "$dir/err"; then
    echo "FAIL $name: status $got (want $status), stderr: $(cat "$dir/err")"
    failures=$((failures + 1))
  fi
}
printf 'x' >"$dir/some.xyz"
expect "unregistered extension" 1 "文件加载失败!$dir/some.xyz" "$cli" info "$dir/some.xyz"
expect "missing file" 3 "Cannot open file \"$dir/none.bmp\". No such file or directory" "$cli" info "$dir/none.bmp"
expect "no subcommand" 2 "" "$cli"
expect "bad output kind" 2 "OUT must end in .png or .pam" "$cli" decode "$dir/some.xyz" "$dir/out.gif"
expect "missing coordinates" 2 "" "$cli" pick "$dir/some.xyz"
[ ! -e "$dir/out.gif" ] || { echo "FAIL wrote an output for a usage error"; failures=$((failures + 1)); }
passed=$((6 - failures))
echo "$passed passed, $failures failed"
[ "$failures" -eq 0 ]
