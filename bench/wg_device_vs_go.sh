#!/usr/bin/env bash
# Our WireGuard device next to wireguard-go, carrying the same traffic: one TCP stream of SIZE MiB
# through the tunnel between two network namespaces this script makes (joined by a veth pair),
# first with our device at both ends, then with wireguard-go at both ends. Reports throughput and
# the CPU time the two tunnel processes spent per GiB carried, and our/theirs ratios.
#
#   bench/wg_device_vs_go.sh PATH/TO/wg-interop-peer [SIZE_MIB]
#
# Needs root, /dev/net/tun, wireguard-go, wg, ip and python3. The machine is shared: run it a few
# times and read the spread.
set -euo pipefail

peer_bin=${1:?uso: wg_device_vs_go.sh wg-interop-peer [MiB]}
size_mib=${2:-512}
[ "$(id -u)" = 0 ] || { echo "precisa de root"; exit 1; }

n=$(($$ % 250 + 1))
ns=("wgb1-$$" "wgb2-$$")
veth=("wgba$$" "wgbb$$")
under=("10.250.$n.1" "10.250.$n.2")
tun=("10.251.$n.1" "10.251.$n.2")
work=$(mktemp -d)
pids=()
hz=$(getconf CLK_TCK)

stop_all() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
}
cleanup() {
  stop_all
  for x in "${ns[@]}"; do ip netns del "$x" 2>/dev/null || true; done
  rm -f /var/run/wireguard/wgbg$$-*.sock
  rm -rf "$work"
}
trap cleanup EXIT

hex_of() { base64 -d <<<"$1" | od -An -tx1 | tr -d ' \n'; }
cpu_ticks() { # utime + stime of the given processes
  local total=0 pid
  for pid in "$@"; do
    read -r -a f <"/proc/$pid/stat"
    total=$((total + f[13] + f[14]))
  done
  echo "$total"
}

ip netns add "${ns[0]}"
ip netns add "${ns[1]}"
ip link add "${veth[0]}" netns "${ns[0]}" type veth peer name "${veth[1]}" netns "${ns[1]}"
for i in 0 1; do
  ip netns exec "${ns[$i]}" ip addr add "${under[$i]}/30" dev "${veth[$i]}"
  ip netns exec "${ns[$i]}" ip link set lo up
  ip netns exec "${ns[$i]}" ip link set "${veth[$i]}" up
done
keys=("$(wg genkey)" "$(wg genkey)")
pubs=("$(wg pubkey <<<"${keys[0]}")" "$(wg pubkey <<<"${keys[1]}")")

# Starts one tunnel end in namespace i, kind "ours" or "go"; prints the process id.
start_end() {
  local i=$1 kind=$2 other=$((1 - $1)) name
  if [ "$kind" = ours ]; then
    name="wgbo$$-$i"
    cat >"$work/conf$i" <<EOF
private_key=$(hex_of "${keys[$i]}")
listen_port=5182$i
public_key=$(hex_of "${pubs[$other]}")
endpoint=${under[$other]}:5182$other
allowed_ip=${tun[$other]}/32
EOF
    ip netns exec "${ns[$i]}" "$peer_bin" --name "$name" --config "$work/conf$i" \
      --status "$work/status$i" --limit 600 >"$work/log$i" 2>&1 &
    pids+=($!)
    for _ in $(seq 50); do grep -q '^pronto' "$work/log$i" 2>/dev/null && break; sleep 0.1; done
  else
    name="wgbg$$-$i"
    ip netns exec "${ns[$i]}" env WG_PROCESS_FOREGROUND=1 wireguard-go -f "$name" \
      >"$work/log$i" 2>&1 &
    pids+=($!)
    for _ in $(seq 50); do ip netns exec "${ns[$i]}" ip link show "$name" >/dev/null 2>&1 && break; sleep 0.1; done
    echo "${keys[$i]}" >"$work/key$i"
    ip netns exec "${ns[$i]}" wg set "$name" private-key "$work/key$i" listen-port "5182$i" \
      peer "${pubs[$other]}" allowed-ips "${tun[$other]}/32" endpoint "${under[$other]}:5182$other"
  fi
  ip netns exec "${ns[$i]}" ip addr add "${tun[$i]}/24" dev "$name"
  ip netns exec "${ns[$i]}" ip link set "$name" mtu 1420 up
}

# One TCP stream of size_mib from namespace 0 to namespace 1; prints "seconds cpu_seconds".
transfer() {
  ip netns exec "${ns[1]}" python3 - "${tun[1]}" >/dev/null <<'EOF' &
import socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], 5201)); s.listen(1); s.settimeout(60)
c, _ = s.accept(); c.settimeout(60)
while c.recv(1 << 20): pass
EOF
  local server=$!
  ip netns exec "${ns[0]}" ping -c 3 -i 0.2 -W 3 "${tun[1]}" >/dev/null
  local before after
  before=$(cpu_ticks "${pids[@]}")
  local seconds
  seconds=$(ip netns exec "${ns[0]}" python3 - "${tun[1]}" "$size_mib" <<'EOF'
import socket, sys, time
chunk = b"\x5a" * (1 << 20)
for _ in range(40):
    try:
        c = socket.create_connection((sys.argv[1], 5201), timeout=60); break
    except OSError:
        time.sleep(0.25)
start = time.monotonic()
for _ in range(int(sys.argv[2])): c.sendall(chunk)
c.shutdown(socket.SHUT_WR); c.recv(1); c.close()
print(f"{time.monotonic() - start:.3f}")
EOF
  )
  wait "$server"
  after=$(cpu_ticks "${pids[@]}")
  echo "$seconds $(awk -v t=$((after - before)) -v hz="$hz" 'BEGIN { printf "%.2f", t / hz }')"
}

declare -A secs cpu
for kind in ours go; do
  start_end 0 "$kind"
  start_end 1 "$kind"
  read -r secs[$kind] cpu[$kind] < <(transfer)
  stop_all
  for i in 0 1; do ip netns exec "${ns[$i]}" ip link del "wgbo$$-$i" 2>/dev/null || true; done
done

awk -v mib="$size_mib" -v so="${secs[ours]}" -v co="${cpu[ours]}" -v sg="${secs[go]}" \
  -v cg="${cpu[go]}" 'BEGIN {
  gib = mib / 1024
  printf "%-12s %12s %16s\n", "", "MiB/s", "CPU s por GiB"
  printf "%-12s %12.1f %16.2f\n", "nosso", mib / so, co / gib
  printf "%-12s %12.1f %16.2f\n", "wireguard-go", mib / sg, cg / gib
  printf "razão nosso/wireguard-go: vazão %.2f, CPU por GiB %.2f\n", sg / so, (co / gib) / (cg / gib)
}'
