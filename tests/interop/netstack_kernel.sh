#!/usr/bin/env bash
# Our TCP/IP stack against the kernel's. Two network namespaces this script makes:
#   A: the rig (our stack) runs here and dials its forwarded connections here. Servers listen on
#      127.0.0.1 (the local ports) and on 192.168.10.5 (on lo: the routed subnet's host);
#      192.168.30.0/24 sits on a TUN interface that no process reads, so 192.168.30.9 never
#      answers (this kernel may have no dummy interfaces).
#   B: the kernel client. The rig's TUN interface lives here (10.77.0.1/24, fd00:77::1/64; the
#      node is 10.77.0.2 and fd00:77::2) with routes to 192.168.10.0/24, 192.168.11.0/24 (which the
#      node does not route) and 192.168.30.0/24 through it.
# Checks: local ports over IPv4 and IPv6, the routed subnet, resets (unrouted subnet, closed port,
# silent host after the dial limit), ping both families, half-close, then large transfers through
# a second rig run with 5 % loss and 5 % reordering. Everything is removed at the end; every wait
# is bounded.
#
#   netstack_kernel.sh PATH/TO/netstack-kernel-rig
#
# Exit 77 (skipped) without root, /dev/net/tun or `ip netns`.
set -euo pipefail

rig_bin=${1:?uso: netstack_kernel.sh netstack-kernel-rig}
here=$(cd "$(dirname "$0")" && pwd)
helper=$here/netstack_kernel.py

skip() {
  echo "SKIP: $*"
  exit 77
}
[ "$(id -u)" = 0 ] || skip "precisa de root"
[ -c /dev/net/tun ] || skip "sem /dev/net/tun"
for tool in ip ping python3; do
  command -v "$tool" >/dev/null || skip "falta $tool"
done
ip netns list >/dev/null 2>&1 || skip "sem ip netns"

ns_a="nsk-a-$$"
ns_b="nsk-b-$$"
tun="nstun$(($$ % 10000))"
work=$(mktemp -d)
pids=()
rig_pid=

cleanup() {
  for pid in "${pids[@]}" $rig_pid; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}" $rig_pid; do wait "$pid" 2>/dev/null || true; done
  ip netns del "$ns_a" 2>/dev/null || true
  ip netns del "$ns_b" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FALHA: $*"
  echo "--- rig"; cat "$work/rig.log" 2>/dev/null || true
  echo "--- servidores"; cat "$work/servers.log" 2>/dev/null || true
  exit 1
}

# Background programs are started with `ip netns exec` itself, not these, so that $! is theirs.
in_a() { ip netns exec "$ns_a" "$@"; }
in_b() { ip netns exec "$ns_b" "$@"; }

ip netns add "$ns_a" || skip "ip netns add falhou"
ip netns add "$ns_b"
in_a ip link set lo up
in_b ip link set lo up
in_a ip addr add 192.168.10.5/32 dev lo
in_a ip tuntap add dev nsksilent mode tun
in_a ip addr add 192.168.30.1/24 dev nsksilent
in_a ip link set nsksilent up

# Servers in A: echo, source and sink on the local ports, echo on the subnet's host.
ip netns exec "$ns_a" python3 "$helper" serve echo=127.0.0.1:7001 source=127.0.0.1:7002 sink=127.0.0.1:7003 \
  echo=192.168.10.5:7001 >"$work/servers.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do grep -q '^pronto' "$work/servers.log" 2>/dev/null && break; sleep 0.1; done
grep -q '^pronto' "$work/servers.log" || fail "os servidores não ficaram prontos"

# Starts the rig with extra flags and configures its TUN in B.
start_rig() {
  : >"$work/rig.log"
  ip netns exec "$ns_a" "$rig_bin" --netns "/run/netns/$ns_b" --tun "$tun" --mtu 1420 \
    --addr 10.77.0.2 --addr fd00:77::2 --route 192.168.10.0/24 --route 192.168.30.0/24 \
    --port 7001 --port 7002 --port 7003 --limit 200 "$@" >"$work/rig.log" 2>&1 &
  rig_pid=$!
  for _ in $(seq 50); do grep -q '^pronto' "$work/rig.log" 2>/dev/null && break; sleep 0.1; done
  grep -q '^pronto' "$work/rig.log" || fail "o rig não ficou pronto"
  in_b ip addr add 10.77.0.1/24 dev "$tun"
  in_b ip -6 addr add fd00:77::1/64 dev "$tun" nodad
  in_b ip link set "$tun" up
  for net in 192.168.10.0/24 192.168.11.0/24 192.168.30.0/24; do
    in_b ip route add "$net" dev "$tun"
  done
}

stop_rig() {
  kill -TERM "$rig_pid"
  local rc=0
  wait "$rig_pid" || rc=$?
  rig_pid=
  [ "$rc" = 0 ] || fail "o rig terminou com o código $rc"
  sed -n 's/^descartes/rig: descartes/p' "$work/rig.log"
}

start_rig
in_b ping -c 3 -i 0.2 -W 2 10.77.0.2 >/dev/null || fail "ping 10.77.0.2"
in_b ping -6 -c 3 -i 0.2 -W 2 fd00:77::2 >/dev/null || fail "ping -6 fd00:77::2"
echo "ok ping e ping -6"
in_b timeout 60 python3 "$helper" check silent-host echo4 echo6 subnet unrouted closed-port \
  download upload download6 --size-mib=8 || fail "verificações sem perda"
stop_rig

# The same stack through a link that loses and reorders 5 % of the packets each way.
start_rig --drop 5 --reorder 5 --seed 42
in_b timeout 120 python3 "$helper" check echo4 upload download upload6 --size-mib=32 ||
  fail "verificações com 5 % de perda e reordenação"
stop_rig
echo "fim: ok"
