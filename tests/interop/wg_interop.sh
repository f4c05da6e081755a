#!/usr/bin/env bash
# Our WireGuard device against Debian's wireguard-go, each in a network namespace this script
# makes, joined by a veth pair: pings both ways through the tunnel, 4 MiB over TCP each way with
# the bytes checked, and a second handshake (our side rekeys after 8 s). Everything is removed at
# the end; every wait is bounded.
#
#   wg_interop.sh PATH/TO/wg-interop-peer
#
# Exit 77 (skipped) without root, namespaces, /dev/net/tun or the tools.
set -euo pipefail

peer_bin=${1:?uso: wg_interop.sh wg-interop-peer}

skip() {
  echo "SKIP: $*"
  exit 77
}
[ "$(id -u)" = 0 ] || skip "precisa de root"
[ -c /dev/net/tun ] || skip "sem /dev/net/tun"
for tool in ip wg wireguard-go ping python3 base64 od; do
  command -v "$tool" >/dev/null || skip "falta $tool"
done

# Names and addresses unique to this run: the underlay 10.250.N.0/30, the tunnel 10.251.N.0/24.
n=$(($$ % 250 + 1))
ours=wgus$$
theirs=wgpeer$$
ns_ours="wgus-$$"
ns_theirs="wgpeer-$$"
veth_ours="wgva$$"
veth_theirs="wgvb$$"
under_ours=10.250.$n.1
under_theirs=10.250.$n.2
tun_ours=10.251.$n.1
tun_theirs=10.251.$n.2
work=$(mktemp -d)
pids=()

source "$(dirname "$0")/wg_pair_lib.sh"
trap wg_pair_cleanup EXIT

fail() {
  echo "FALHA: $*"
  echo "--- nosso estado"; sed 's/^private_key=.*/private_key=(omitida)/' "$work/status" 2>/dev/null || true
  echo "--- nosso log"; cat "$work/ours.log" 2>/dev/null || true
  echo "--- wireguard-go"; ip netns exec "$ns_theirs" wg show "$theirs" 2>/dev/null || true
  exit 1
}

make_underlay

key_ours=$(wg genkey)
key_theirs=$(wg genkey)
pub_ours=$(wg pubkey <<<"$key_ours")
pub_theirs=$(wg pubkey <<<"$key_theirs")

# Their side: wireguard-go, configured with wg.
start_wireguard_go
echo "$key_theirs" >"$work/theirs.key"
in_theirs wg set "$theirs" private-key "$work/theirs.key" listen-port 51820 \
  peer "$pub_ours" allowed-ips "$tun_ours/32"
in_theirs ip addr add "$tun_theirs/24" dev "$theirs"
in_theirs ip link set "$theirs" up

# Our side: the test program, configured by text with hexadecimal keys.
cat >"$work/ours.conf" <<EOF
private_key=$(hex_of "$key_ours")
listen_port=51821
public_key=$(hex_of "$pub_theirs")
endpoint=$under_theirs:51820
allowed_ip=$tun_theirs/32
EOF
ip netns exec "$ns_ours" "$peer_bin" --name "$ours" --config "$work/ours.conf" --status "$work/status" \
  --rekey-after 8 --limit 200 >"$work/ours.log" 2>&1 &
our_pid=$!
pids+=($our_pid)
for _ in $(seq 50); do
  grep -q '^pronto' "$work/ours.log" 2>/dev/null && break
  sleep 0.1
done
grep -q '^pronto' "$work/ours.log" || fail "o nosso dispositivo não ficou pronto"
in_ours ip addr add "$tun_ours/24" dev "$ours"
in_ours ip link set "$ours" up

our_handshake() {
  sed -n 's/^last_handshake_time_sec=//p' "$work/status" 2>/dev/null | head -1
}
their_handshake() {
  in_theirs wg show "$theirs" latest-handshakes | awk '{print $2}'
}

# Pings both ways; the first one starts the handshake.
in_ours ping -c 3 -i 0.2 -W 3 "$tun_theirs" >/dev/null || fail "ping de nós para wireguard-go"
in_theirs ping -c 3 -i 0.2 -W 3 "$tun_ours" >/dev/null || fail "ping de wireguard-go para nós"
echo "ping: ok nos dois sentidos"

# 4 MiB over TCP each way, compared by SHA-256.
tcp_transfer() { # server-side runner, client-side runner, server address
  local serve=$1 connect=$2 addr=$3
  $serve python3 - "$addr" >"$work/server.out" <<'EOF' &
import hashlib, socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], 5201)); s.listen(1); s.settimeout(30)
c, _ = s.accept(); c.settimeout(30)
h = hashlib.sha256(); n = 0
while True:
    b = c.recv(65536)
    if not b: break
    h.update(b); n += len(b)
print(n, h.hexdigest())
EOF
  local server=$!
  sleep 0.5
  local sent
  sent=$($connect python3 - "$addr" <<'EOF'
import hashlib, os, socket, sys, time
data = os.urandom(4 << 20)
for attempt in range(20):
    try:
        c = socket.create_connection((sys.argv[1], 5201), timeout=30); break
    except OSError:
        time.sleep(0.25)
else:
    sys.exit("sem conexão")
c.sendall(data); c.close()
print(len(data), hashlib.sha256(data).hexdigest())
EOF
  ) || return 1
  wait "$server" || return 1
  [ "$sent" = "$(cat "$work/server.out")" ] || return 1
}
tcp_transfer in_theirs in_ours "$tun_theirs" || fail "TCP de nós para wireguard-go"
tcp_transfer in_ours in_theirs "$tun_ours" || fail "TCP de wireguard-go para nós"
echo "tcp: 4 MiB conferidos nos dois sentidos"

# Rekey: we are the initiator and rekey 8 s after the handshake, on the next packet we send.
first_ours=$(our_handshake)
first_theirs=$(their_handshake)
[ -n "$first_ours" ] && [ "$first_ours" != 0 ] || fail "sem handshake registrado"
rekeyed=
for _ in $(seq 30); do
  in_ours ping -c 1 -W 2 "$tun_theirs" >/dev/null 2>&1 || true
  sleep 1
  if [ "$(our_handshake)" != "$first_ours" ] && [ "$(their_handshake)" != "$first_theirs" ]; then
    rekeyed=1
    break
  fi
done
[ -n "$rekeyed" ] || fail "nenhum novo handshake em 30 s"
in_ours ping -c 2 -i 0.2 -W 3 "$tun_theirs" >/dev/null || fail "ping depois do novo handshake"
in_theirs ping -c 2 -i 0.2 -W 3 "$tun_ours" >/dev/null || fail "ping de volta depois do novo handshake"
echo "rekey: novo handshake nos dois lados, tráfego segue"

# Our device closes in order on SIGTERM (loops ended, transport and interface closed).
kill -TERM "$our_pid"
rc=0
wait "$our_pid" || rc=$?
[ "$rc" = 0 ] || fail "o nosso dispositivo terminou com o código $rc"
echo "fim: o nosso dispositivo fechou sem erro"
