#!/usr/bin/env bash
# Runs the README's commands as a new user would, taken from README.md itself, so the text cannot
# drift from what the server does: the block marked "<!-- readme test: server -->" in a terminal
# of its own, then every block marked "<!-- readme test: terminal -->", in the order of the file,
# in one second terminal (one shell, so what a block sets stays for the next), all on that one
# server; then Ctrl-C for the server.
#   readme_quickstart.sh <source tree> <build folder>
# The blocks run from a tree of their own: a temporary folder whose scripts/ is the tree's and
# whose build/ is the given build folder (already built), so scripts/run writes its config.json
# there and builds nothing. They run in a network namespace of their own where one can be made,
# so the README's fixed port 8002 is free whatever else runs on this machine.
set -euo pipefail
src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
for tool in curl wsdump socat; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/setup installs it)"; exit 1; }
done

if [ -z "${QUICKSTART_IN_NAMESPACE:-}" ]; then
  for flags in -n -rn; do
    if unshare "$flags" true 2>/dev/null; then
      exec unshare "$flags" env QUICKSTART_IN_NAMESPACE=1 bash "$0" "$src" "$build"
    fi
  done
  echo "note: no network namespace here; the quick start runs on this machine's loopback"
else
  ip link set lo up
fi

# The fenced blocks after the marker lines of one kind, without their fences, in file order.
blocks() {
  awk -v marker="<!-- readme test: $1 -->" '
    $0 == marker { found = 1; next }
    found && /^```/ { if (inside) { found = 0; inside = 0; next } inside = 1; next }
    inside { print }' "$src/README.md"
}
server_block=$(blocks server)
terminal_blocks=$(blocks terminal)
[ -n "$server_block" ] || { echo "FAIL: README.md has no block for the server's terminal"; exit 1; }
[ -n "$terminal_blocks" ] || { echo "FAIL: README.md has no block for the second terminal"; exit 1; }

tree=$(mktemp -d "${TMPDIR:-/tmp}/corvid-quickstart.XXXXXX")
server=""
finish() {
  if [ -n "$server" ]; then
    kill -TERM -- "-$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$tree"
}
trap finish EXIT
ln -s "$src/scripts" "$tree/scripts"
ln -s "$build" "$tree/build"
cd "$tree"

# The server's terminal: its own process group, so the stop reaches whatever it started.
setsid bash -c "$server_block" >server.log 2>&1 &
server=$!
# The second terminal, bounded: a step that hangs fails the check instead of the whole suite.
status=0
timeout 150 bash -c "$terminal_blocks" >bot.log 2>&1 || status=$?

fail() {
  echo "FAIL: $1"
  echo "---- the second terminal (exit status $status)"
  cat bot.log
  echo "---- the server's terminal"
  cat server.log
  exit 1
}
[ "$status" -eq 0 ] || fail "the commands of the second terminal did not end well"
# Every REST answer on the way worked.
grep -q '"success":false' bot.log && fail "a REST answer reports a failure"
for answer in '"message":"Parlo打开成功"' '"message":"登录成功"' '"data":{"uid":"uid_standin"}' \
              '"message":"消息发送成功"'; do
  grep -qF "$answer" bot.log || fail "no answer with $answer"
done
# The WebSocket got its welcome, then the echo of the text the README sends.
content=$(printf '%s\n' "$terminal_blocks" | grep -o '"content": "[^"]*"' | head -n 1)
[ -n "$content" ] || fail "the README sends no text"
grep -q '"type": "connection_established"' bot.log || fail "no welcome frame on the WebSocket"
grep -q '"type": 11046' bot.log || fail "no incoming text event on the WebSocket"
grep -q '"from_uid": "uid_echo"' bot.log || fail "the text event is not from uid_echo"
grep -qF "$content" bot.log || fail "the echo does not carry $content"
# The control socket took the injected text, and it reached the second WebSocket.
grep -qF '{"ok":true}' bot.log || fail "the control socket did not answer the injection"
grep -q '"from_uid": "uid_alice"' bot.log || fail "the injected text did not reach the WebSocket"

# Ctrl-C: the server stops cleanly and takes its control socket along.
kill -INT -- "-$server"
server_status=0
wait "$server" || server_status=$?
server=""
[ "$server_status" -eq 0 ] || fail "the server ended with status $server_status after Ctrl-C"
[ -e sim.sock ] && fail "the control socket sim.sock is still there after the stop"
echo "README: every block ran as written on one server, from the echo to the injected text"
cat bot.log
