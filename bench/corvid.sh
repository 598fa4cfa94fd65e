# Sourced by bench/run and bench/instructions: a Corvid of the bench's own on the simulated
# client, with a fresh configuration and a random key, and the way to stop what was started.

# stop_pid <pid>: TERM, up to 10 s for it to end, then KILL; reaps it. An empty pid is nothing.
stop_pid() {
  local pid=$1
  [ -n "$pid" ] || return 0
  if kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
}

# write_config <folder>: a random key in $key and <folder>/config.json with it (port 0);
# <folder>/tmp for the server's staged uploads.
write_config() {
  key=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')
  cat >"$1/config.json" <<JSON
{
  "server": {"host": "127.0.0.1", "port": 0, "debug": false},
  "parlo": {"exe_path": "", "version": ""},
  "auth": {"api_keys": {"bench": "$key"}}
}
JSON
  mkdir -p "$1/tmp"
}

# wait_for_port <log> <pid> <tries>: $port from the server's "listening on" line, looking every
# 0.1 s; exits with the log when the server ends first or never says it.
wait_for_port() {
  port=""
  for _ in $(seq "$3"); do
    port=$(sed -n 's|.*listening on http://127\.0\.0\.1:\([0-9]*\).*|\1|p' "$1" | head -1)
    [ -n "$port" ] && return 0
    kill -0 "$2" 2>/dev/null || { cat "$1" >&2; exit 1; }
    sleep 0.1
  done
  echo "bench: corvid did not report its port" >&2
  exit 1
}

# log_in <base url> <wait seconds>: opens the simulated client and waits for its login.
log_in() {
  curl -sf -X POST -H "Authorization: Bearer $key" "$1/api/parlo/open" >/dev/null
  curl -sf -X POST -H "Authorization: Bearer $key" "$1/api/parlo/wait_login?timeout=$2" >/dev/null
}
