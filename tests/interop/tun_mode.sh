#!/usr/bin/env bash
# A mesh node in TUN mode (our rig) against Debian's wireguard-go, each in a network namespace this
# script makes, joined by a veth pair. The rig is given no interface name, so it makes "wendmark",
# puts the mesh address and the peer's routes on it with ip, and a kernel TCP connection from the
# peer's side to a server on our mesh address crosses the tunnel both ways. After SIGTERM the
# interface is gone. Everything is removed at the end; every wait is bounded.
#
#   tun_mode.sh PATH/TO/tun-mode-rig
#
# Exit 77 (skipped) without root, namespaces, /dev/net/tun or the tools.
set -euo pipefail

rig=${1:?uso: tun_mode.sh tun-mode-rig}

skip() {
  echo "SKIP: $*"
  exit 77
}
[ "$(id -u)" = 0 ] || skip "precisa de root"
[ -c /dev/net/tun ] || skip "sem /dev/net/tun"
for tool in ip wg wireguard-go python3 base64 od; do
  command -v "$tool" >/dev/null || skip "falta $tool"
done

# Names and addresses unique to this run: the underlay 10.240.N.0/30, the mesh 10.241.N.0/24 and a
# network behind the peer, 10.242.N.0/24.
n=$(($$ % 250 + 1))
theirs=tmpeer$$
ns_ours="tmus-$$"
ns_theirs="tmpeer-$$"
veth_ours="tmva$$"
veth_theirs="tmvb$$"
under_ours=10.240.$n.1
under_theirs=10.240.$n.2
mesh_ours=10.241.$n.1
mesh_theirs=10.241.$n.2
behind_theirs=10.242.$n.0/24
work=$(mktemp -d)
pids=()

source "$(dirname "$0")/wg_pair_lib.sh"
trap wg_pair_cleanup EXIT

fail() {
  echo "FALHA: $*"
  echo "--- nosso log"; cat "$work/ours.log" 2>/dev/null || true
  echo "--- nossas rotas"; ip -n "$ns_ours" route 2>/dev/null || true
  echo "--- wireguard-go"; ip netns exec "$ns_theirs" wg show "$theirs" 2>/dev/null || true
  exit 1
}

make_underlay

key_ours=$(wg genkey)
key_theirs=$(wg genkey)
pub_ours=$(wg pubkey <<<"$key_ours")
pub_theirs=$(wg pubkey <<<"$key_theirs")

# Their side: wireguard-go, configured with wg; it reaches our mesh address through its tunnel.
start_wireguard_go
echo "$key_theirs" >"$work/theirs.key"
in_theirs wg set "$theirs" private-key "$work/theirs.key" listen-port 51820 \
  peer "$pub_ours" allowed-ips "$mesh_ours/32" endpoint "$under_ours:51821"
in_theirs ip addr add "$mesh_theirs/32" dev "$theirs"
in_theirs ip link set "$theirs" up
in_theirs ip route add "$mesh_ours/32" dev "$theirs"

# Our side: the node in TUN mode with the default name. The peer's two prefixes become routes; the
# second peer repeats one of them, which must give one route only.
ip netns exec "$ns_ours" "$rig" --key "$(hex_of "$key_ours")" --address "$mesh_ours" --port 51821 \
  --peer "$(hex_of "$pub_theirs")" --endpoint "$under_theirs:51820" \
  --allowed "$mesh_theirs/32" --allowed "$behind_theirs" \
  --peer "$(hex_of "$(wg pubkey <<<"$(wg genkey)")")" --allowed "$behind_theirs" \
  --limit 120 >"$work/ours.log" 2>&1 &
our_pid=$!
pids+=($our_pid)
for _ in $(seq 100); do
  grep -q '^pronto' "$work/ours.log" 2>/dev/null && break
  kill -0 "$our_pid" 2>/dev/null || break
  sleep 0.1
done
grep -q '^pronto' "$work/ours.log" || fail "o nó não ficou pronto"

# The interface as the node left it: default name, host address, MTU, up, one route per prefix.
in_ours ip -o -4 address show dev wendmark | grep -q "inet $mesh_ours/32" ||
  fail "endereço: $(in_ours ip -o address show dev wendmark)"
in_ours ip -o link show dev wendmark | grep -q 'mtu 1420' ||
  fail "MTU: $(in_ours ip -o link show dev wendmark)"
in_ours ip -o link show dev wendmark | grep -q '[<,]UP[,>]' || fail "interface não está UP"
routes=$(in_ours ip -4 route show dev wendmark | awk '{print $1}' | sort | tr '\n' ' ')
[ "$routes" = "$mesh_theirs $behind_theirs " ] || fail "rotas: $routes"
echo "interface: wendmark com endereço, MTU e rotas"

# A kernel TCP connection from their side to a server on our mesh address: bytes out and back.
in_ours python3 - "$mesh_ours" >"$work/server.out" 2>&1 <<'EOF' &
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], 5301)); s.listen(1); s.settimeout(30)
c, peer = s.accept(); c.settimeout(30)
data = b""
while not data.endswith(b"\n"):
    b = c.recv(65536)
    if not b: break
    data += b
c.sendall(b"eco " + data); c.close()
print("de", peer[0])
EOF
server=$!
pids+=($server)
answer=$(in_theirs python3 - "$mesh_ours" <<'EOF'
import socket, sys, time
for attempt in range(40):
    try:
        c = socket.create_connection((sys.argv[1], 5301), timeout=10); break
    except OSError:
        time.sleep(0.25)
else:
    sys.exit("sem conexão")
c.settimeout(10)
c.sendall(b"ola pelo tunel\n")
data = b""
while True:
    b = c.recv(65536)
    if not b: break
    data += b
print(data.decode().strip())
EOF
) || fail "TCP de wireguard-go para o nó"
wait "$server" || fail "servidor TCP: $(cat "$work/server.out")"
[ "$answer" = "eco ola pelo tunel" ] || fail "resposta: $answer"
grep -q "^de $mesh_theirs\$" "$work/server.out" || fail "origem: $(cat "$work/server.out")"
echo "tcp: conexão do peer ao endereço do nó atravessa o túnel nos dois sentidos"

# Close: the interface goes away with the node.
kill -TERM "$our_pid"
rc=0
wait "$our_pid" || rc=$?
[ "$rc" = 0 ] || fail "o nó terminou com o código $rc"
in_ours ip link show wendmark >/dev/null 2>&1 && fail "a interface ficou depois de fechar o nó"
echo "fim: o nó fechou e levou a interface"
