#!/usr/bin/env bash
# scripts/run as a user calls it, from a tree of its own (a temporary folder whose scripts/ is
# the tree's and whose build/ is the given build folder, already built): which configuration the
# server reads with --config FILE, --config=FILE, CORVID_CONFIG=FILE and with neither, which of
# these writes the tree's config.json, and --help, which writes nothing. Each server listens on
# a free port (--port 0) and is stopped by its pid.
#   scripts_run.sh <source tree> <build folder>
set -euo pipefail
src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)

tree=$(mktemp -d "${TMPDIR:-/tmp}/corvid-scripts-run.XXXXXX")
server=""
finish() {
  if [ -n "$server" ] && kill -0 "$server" 2>/dev/null; then
    kill -TERM "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$tree"
}
trap finish EXIT
ln -s "$src/scripts" "$tree/scripts"
ln -s "$build" "$tree/build"
mkdir "$tree/elsewhere"

fail() {
  echo "FAIL: $1"
  [ -f "$tree/out.log" ] && { echo "---- its output"; cat "$tree/out.log"; }
  exit 1
}

# A configuration file of the caller's own, with a key of its own.
write_config() {  # write_config <file> <key>
  cat >"$1" <<JSON
{"server": {"host": "127.0.0.1", "port": 8002}, "auth": {"api_keys": {"caller": "$2"}}}
JSON
}

# serve <expected configuration> <key> <env...> -- <args...>: runs scripts/run from
# $tree/elsewhere with --port 0 and the given environment (env's NAME=VALUE and -u NAME), waits
# for it to listen, checks the configuration it names and that the key is in force (an empty key:
# the one of the tree's config.json), then stops it by pid.
serve() {
  local expected=$1 key=$2
  shift 2
  local env=()
  while [ "$1" != "--" ]; do env+=("$1"); shift; done
  shift
  (cd "$tree/elsewhere" && exec env "${env[@]}" "$tree/scripts/run" "$@" --port 0) \
    >"$tree/out.log" 2>&1 &
  server=$!
  local port=""
  for _ in $(seq 600); do
    port=$(sed -n 's|.*listening on http://127\.0\.0\.1:\([0-9]*\).*|\1|p' "$tree/out.log" | head -1)
    [ -n "$port" ] && break
    kill -0 "$server" 2>/dev/null || fail "scripts/run $* ended before it listened"
    sleep 0.1
  done
  [ -n "$port" ] || fail "scripts/run $* did not listen within 60 s"
  grep -qF "| configuration: $expected" "$tree/out.log" || fail "scripts/run $* did not read $expected"
  [ -n "$key" ] || key=$(tree_key)
  local status
  status=$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $key" \
    "http://127.0.0.1:$port/api/config/")
  [ "$status" = 200 ] || fail "scripts/run $*: the key of $expected answered $status"
  kill -TERM "$server"
  wait "$server" || fail "scripts/run $* did not stop cleanly"
  server=""
}
tree_key() { sed -n 's/.*"admin": "\([^"]*\)".*/\1/p' "$tree/config.json"; }

write_config "$tree/elsewhere/mine.json" k-relative-file-key
write_config "$tree/given.json" k-given-file-key
write_config "$tree/from-env.json" k-env-file-key

# A file given either way is read as given (relative to where the script was started), and the
# tree's config.json is neither written nor read.
serve "$tree/elsewhere/mine.json" k-relative-file-key -- --config mine.json
serve "$tree/given.json" k-given-file-key -- --config="$tree/given.json"
serve "$tree/from-env.json" k-env-file-key CORVID_CONFIG="$tree/from-env.json" --
[ -e "$tree/config.json" ] && fail "a run with a file of its own wrote the tree's config.json"

# --help prints the options and writes nothing.
(cd "$tree/elsewhere" && "$tree/scripts/run" --help) >"$tree/out.log" 2>&1 || fail "--help failed"
grep -q -- "--config" "$tree/out.log" || fail "--help did not list the options"
grep -q "listening on" "$tree/out.log" && fail "--help started a server"
[ -e "$tree/config.json" ] && fail "--help wrote config.json"

# With neither, the tree's config.json is written once with a fresh key, then kept.
serve "$tree/config.json" "" -u CORVID_CONFIG --
key=$(tree_key)
[ ${#key} -eq 48 ] || fail "config.json has no fresh key: $(cat "$tree/config.json")"
grep -qF "run: wrote config.json with API key admin = $key" "$tree/out.log" || fail "the key was not shown"
serve "$tree/config.json" "$key" -u CORVID_CONFIG --
[ "$(tree_key)" = "$key" ] || fail "a second run replaced the key"
grep -q "run: wrote config.json" "$tree/out.log" && fail "a second run wrote config.json again"
echo "scripts/run: --config, --config=, CORVID_CONFIG, --help and the default behave as documented"
