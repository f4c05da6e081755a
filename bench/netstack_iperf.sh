#!/usr/bin/env bash
# iperf3 through our TCP/IP stack next to iperf3 over plain loopback, in the namespaces of the
# kernel interop test (tests/interop/netstack_kernel.sh): the kernel client in B connects to
# 10.77.0.2:5201 through the rig's TUN interface, and the stack forwards it to the iperf3 server
# on 127.0.0.1 in A. Both directions (-R), first over a clean link, then with 5 % loss each way.
# For reference, the same relay with a second TUN interface in A in the stack's place (the kernel
# at both ends, 10.78.0.1 to 10.78.0.2): what the relay and the TUN interfaces cost by themselves.
# Prints the throughputs and the ratios (stack / loopback, stack / relay, lossy / clean), then the
# rig's resident memory before and after 1,000 idle forwarded connections.
#
#   bench/netstack_iperf.sh PATH/TO/netstack-kernel-rig [SECONDS]
#
# Needs root, /dev/net/tun, ip, iperf3 and python3. The machine is shared: run it a few times and
# read the spread.
set -euo pipefail

rig_bin=${1:?uso: netstack_iperf.sh netstack-kernel-rig [segundos]}
seconds=${2:-5}
helper=$(cd "$(dirname "$0")/.." && pwd)/tests/interop/netstack_kernel.py
[ "$(id -u)" = 0 ] || { echo "precisa de root"; exit 1; }
for tool in ip iperf3 python3; do
  command -v "$tool" >/dev/null || { echo "falta $tool"; exit 1; }
done

ns_a="nsb-a-$$"
ns_b="nsb-b-$$"
tun="nsbt$(($$ % 10000))"
relay_tun="nsbr$(($$ % 10000))"
work=$(mktemp -d)
pids=()
rig_pid=
# A thousand held connections take a descriptor each in the client, the rig and the server.
ulimit -n 8192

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
  cat "$work/rig.log" 2>/dev/null || true
  exit 1
}
# Background programs are started with `ip netns exec` itself, not these, so that $! is theirs.
in_a() { ip netns exec "$ns_a" "$@"; }
in_b() { ip netns exec "$ns_b" "$@"; }

ip netns add "$ns_a"
ip netns add "$ns_b"
in_a ip link set lo up
in_b ip link set lo up
ip netns exec "$ns_a" iperf3 -s -p 5201 >"$work/iperf3-server.log" 2>&1 &
pids+=($!)
ip netns exec "$ns_a" python3 "$helper" serve echo=127.0.0.1:7001 >"$work/servers.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do grep -q '^pronto' "$work/servers.log" 2>/dev/null && break; sleep 0.1; done

# The rig with the stack, or with the relay's second TUN interface when the first flag is --relay.
start_rig() {
  local relay=
  if [ "${1:-}" = --relay ]; then
    relay=1
    shift
    set -- --relay-tun "$relay_tun" "$@"
  else
    set -- --addr 10.77.0.2 --port 5201 --port 7001 "$@"
  fi
  ip netns exec "$ns_a" "$rig_bin" --netns "/run/netns/$ns_b" --tun "$tun" --mtu 1420 \
    --limit 600 "$@" >"$work/rig.log" 2>&1 &
  rig_pid=$!
  for _ in $(seq 50); do grep -q '^pronto' "$work/rig.log" 2>/dev/null && break; sleep 0.1; done
  grep -q '^pronto' "$work/rig.log" || fail "o rig não ficou pronto"
  if [ -n "$relay" ]; then
    in_a ip addr add 10.78.0.2/24 dev "$relay_tun"
    in_a ip link set "$relay_tun" up
    in_b ip addr add 10.78.0.1/24 dev "$tun"
  else
    in_b ip addr add 10.77.0.1/24 dev "$tun"
  fi
  in_b ip link set "$tun" up
}
stop_rig() {
  kill -TERM "$rig_pid"
  wait "$rig_pid" || true
  rig_pid=
  sed -n 's/^descartes/  rig: descartes/p' "$work/rig.log"
}

# Received bits per second of one iperf3 run: runner, server address, extra flags.
iperf() {
  local runner=$1 addr=$2
  shift 2
  $runner iperf3 -c "$addr" -p 5201 -t "$seconds" -J "$@" >"$work/iperf.json" ||
    fail "iperf3 -c $addr $*: $(tail -5 "$work/iperf.json")"
  python3 -c 'import json,sys; print(int(json.load(open(sys.argv[1]))["end"]["sum_received"]["bits_per_second"]))' \
    "$work/iperf.json"
}
mbit() { echo $(($1 / 1000000)); }
ratio() { python3 -c "print(f'{$1 / $2:.2f}')"; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$rig_pid/status"; }

loop_up=$(iperf in_a 127.0.0.1)
loop_down=$(iperf in_a 127.0.0.1 -R)

start_rig
stack_up=$(iperf in_b 10.77.0.2)
stack_down=$(iperf in_b 10.77.0.2 -R)

# Memory: 1,000 idle forwarded connections held open.
sleep 1
before=$(rss_kib)
ip netns exec "$ns_b" python3 "$helper" hold 1000 10.77.0.2:7001 120 >"$work/hold.log" 2>&1 &
holder=$!
pids+=($holder)
for _ in $(seq 600); do grep -q '^abertas' "$work/hold.log" 2>/dev/null && break; sleep 0.1; done
grep -q '^abertas 1000' "$work/hold.log" || fail "as 1000 conexões não abriram: $(cat "$work/hold.log")"
sleep 1
after=$(rss_kib)
kill "$holder" 2>/dev/null || true
stop_rig

start_rig --drop 5 --seed 7
lossy_up=$(iperf in_b 10.77.0.2)
lossy_down=$(iperf in_b 10.77.0.2 -R)
stop_rig

start_rig --relay
relay_up=$(iperf in_b 10.78.0.2)
relay_down=$(iperf in_b 10.78.0.2 -R)
stop_rig
start_rig --relay --drop 5 --seed 7
relay_lossy_up=$(iperf in_b 10.78.0.2)
relay_lossy_down=$(iperf in_b 10.78.0.2 -R)
stop_rig

printf '%-34s %10s %10s\n' "Mbit/s" "B->A" "A->B (-R)"
printf '%-34s %10s %10s\n' "loopback (kernel)" "$(mbit "$loop_up")" "$(mbit "$loop_down")"
printf '%-34s %10s %10s\n' "pela pilha" "$(mbit "$stack_up")" "$(mbit "$stack_down")"
printf '%-34s %10s %10s\n' "pela pilha, 5 % de perda" "$(mbit "$lossy_up")" "$(mbit "$lossy_down")"
printf '%-34s %10s %10s\n' "relé, kernel nas duas pontas" "$(mbit "$relay_up")" "$(mbit "$relay_down")"
printf '%-34s %10s %10s\n' "relé, 5 % de perda" "$(mbit "$relay_lossy_up")" \
  "$(mbit "$relay_lossy_down")"
printf '%-34s %10s %10s\n' "razão pilha / loopback" "$(ratio "$stack_up" "$loop_up")" \
  "$(ratio "$stack_down" "$loop_down")"
printf '%-34s %10s %10s\n' "razão pilha / relé" "$(ratio "$stack_up" "$relay_up")" \
  "$(ratio "$stack_down" "$relay_down")"
printf '%-34s %10s %10s\n' "razão com perda / sem perda" "$(ratio "$lossy_up" "$stack_up")" \
  "$(ratio "$lossy_down" "$stack_down")"
printf '%-34s %10s %10s\n' "relé: com perda / sem perda" "$(ratio "$relay_lossy_up" "$relay_up")" \
  "$(ratio "$relay_lossy_down" "$relay_down")"
echo "memória do rig: VmRSS ${before} KiB antes, ${after} KiB com 1000 conexões ociosas:" \
  "$(((after - before) * 1024 / 1000)) bytes por conexão"
