# Sourced by the scripts that run our WireGuard against Debian's wireguard-go: two network
# namespaces joined by a veth pair, and wireguard-go started in theirs. The caller sets ns_ours,
# ns_theirs, veth_ours, veth_theirs, under_ours, under_theirs, theirs (wireguard-go's interface),
# work (a temporary folder), pids (an array) and a fail function.

in_ours() { ip netns exec "$ns_ours" "$@"; }
in_theirs() { ip netns exec "$ns_theirs" "$@"; }
# A wg key (Base64) as our key text (hexadecimal).
hex_of() { base64 -d <<<"$1" | od -An -tx1 | tr -d ' \n'; }

# Stops what the script started and removes the namespaces and the work folder.
wg_pair_cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  ip netns del "$ns_ours" 2>/dev/null || true
  ip netns del "$ns_theirs" 2>/dev/null || true
  # wireguard-go leaves its control socket behind when it is stopped by a signal.
  rm -f "/var/run/wireguard/$theirs.sock"
  rm -rf "$work"
}

# The underlay: the two namespaces, the veth pair with a /30 between them, loopbacks up.
make_underlay() {
  ip netns add "$ns_ours"
  ip netns add "$ns_theirs"
  ip link add "$veth_ours" netns "$ns_ours" type veth peer name "$veth_theirs" netns "$ns_theirs"
  in_ours ip addr add "$under_ours/30" dev "$veth_ours"
  in_theirs ip addr add "$under_theirs/30" dev "$veth_theirs"
  for ns in "$ns_ours" "$ns_theirs"; do ip netns exec "$ns" ip link set lo up; done
  in_ours ip link set "$veth_ours" up
  in_theirs ip link set "$veth_theirs" up
}

# wireguard-go on interface $theirs in their namespace, in the foreground so that it lives as long
# as the script; returns once the interface exists. Configure it with `in_theirs wg set`.
start_wireguard_go() {
  # Started without in_theirs, so that $! is the program itself and not a subshell.
  ip netns exec "$ns_theirs" env WG_PROCESS_FOREGROUND=1 wireguard-go -f "$theirs" \
    >"$work/theirs.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do
    in_theirs ip link show "$theirs" >/dev/null 2>&1 && break
    sleep 0.1
  done
  in_theirs ip link show "$theirs" >/dev/null 2>&1 || fail "wireguard-go não criou $theirs"
}
