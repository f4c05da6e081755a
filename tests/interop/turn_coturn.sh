#!/usr/bin/env bash
# Our TURN client against Debian's coturn, on loopback only: the rig allocates, sends datagrams
# both ways through the relay to a plain UDP socket (Send indications, then ChannelData), refreshes
# past a stale nonce and closes. coturn's nonces last 3 s here so that a refresh meets a 438.
#
#   turn_coturn.sh PATH/TO/turn-rig
#
# Exit 77 (skipped) without turnserver or python3 (which finds a free port).
set -euo pipefail

rig=${1:?uso: turn_coturn.sh turn-rig}

skip() {
  echo "SKIP: $*"
  exit 77
}
command -v turnserver >/dev/null || skip "falta turnserver (coturn)"
command -v python3 >/dev/null || skip "falta python3"

work=$(mktemp -d)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  if [ -n "$server_pid" ]; then wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FALHA: $*"
  echo "--- turnserver (fim do log)"
  tail -n 60 "$work/turnserver.log" 2>/dev/null || true
  exit 1
}

# A free UDP port on 127.0.0.1, and a free range for the relay ports.
free_port() {
  python3 -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
port=$(free_port)
relay_min=$((40000 + ($$ % 200) * 100))
relay_max=$((relay_min + 99))

# A bounded life: the server ends by itself even if this script is killed without its trap.
timeout 60 turnserver -n --listening-ip=127.0.0.1 --relay-ip=127.0.0.1 --listening-port="$port" \
  --min-port="$relay_min" --max-port="$relay_max" --user=test:secret --realm=test \
  --lt-cred-mech --no-tls --no-dtls --no-cli --allow-loopback-peers --stale-nonce=3 -v \
  --pidfile="$work/turnserver.pid" --userdb="$work/turndb" --log-file=stdout --simple-log \
  >"$work/turnserver.log" 2>&1 &
server_pid=$!

for _ in $(seq 50); do
  grep -q 'Total General servers' "$work/turnserver.log" 2>/dev/null && break
  kill -0 "$server_pid" 2>/dev/null || fail "turnserver terminou ao arrancar"
  sleep 0.1
done
grep -q 'Total General servers' "$work/turnserver.log" || fail "turnserver não ficou pronto"

timeout 30 "$rig" "127.0.0.1:$port" test secret || fail "o cliente TURN falhou contra o coturn"
echo "turn: ok"
