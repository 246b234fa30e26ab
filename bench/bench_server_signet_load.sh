#!/usr/bin/env bash
# Sig-Net DMX under load in the production server (korvset-server, as `make run` starts it, on a fresh
# writable root) inside two throw-away network namespaces joined by a veth link: two signet-send senders
# (priority 150 at level 10, and priority 100 at level 255) on UNIVERSES universes at RATE Hz for SECONDS
# seconds, with the vector passphrase and Sig-Net active in an open rig runtime. Live DMX viewers watch 16
# universes at a time (the controller's Sig-Net monitor slots), in three windows over the run (1-16, 17-32,
# the last 16): every frame after a universe's first must show the merge (level 10). Prints, per window,
# the frames, the matching ones, the faults (a frame after the first match that does not show the merge,
# or is stale; the viewer sends a frame when the universe changes, so a lost merge or a stale universe shows)
# with a sample, the universes that never showed it, the slowest first match; then the server's
# CPU time over the run, the datagrams each sender sent and the load average. Needs root, curl, node and
# the ws package.
#
#   bench/bench_server_signet_load.sh BUILD_DIR [SECONDS] [UNIVERSES] [RATE]
set -euo pipefail
build=$(cd "${1:?build directory}" && pwd)
seconds=${2:-60}
universes=${3:-40}
rate=${4:-44}
. "$(dirname "$0")/BenchSupport.sh"
bench_require_server "$build" curl node ws ip
send=$build/tests/tools/signet-send
[ -x "$send" ] || { echo "signet-send is not built" >&2; exit 1; }
[ "$universes" -ge 16 ] || { echo "UNIVERSES must be at least 16" >&2; exit 1; }

bench_workspace ksig
tag=$BENCH_TAG dir=$BENCH_DIR
nsa=${tag}a nsb=${tag}b
port=3080
bench_namespaces "$tag" "$nsa" 10.78.0.1 "$nsb" 10.78.0.2
passphrase='SigNetT3stVector1!'  # the public test vector's
printf '%s\n' "$passphrase" > "$dir/passphrase"

bench_server_start "$BENCH_SERVER" "$nsa" "$dir/root" "$port" signet-load
pid=$BENCH_SERVER_PID
rig=$(bench_new_rig "Sig-Net load")
bench_call POST /api/rig/runtime "{\"mode\":\"active\",\"rigId\":\"$rig\"}" > /dev/null
bench_expect 200
bench_call POST /api/server/settings \
  "{\"server\":{\"protocols\":{\"signet\":{\"k0Passphrase\":\"$passphrase\",\"mode\":\"active\"}}}}" > /dev/null
bench_expect 200

list=$(seq -s, 1 "$universes")
sender() {
  ip netns exec "$nsb" "$send" --interface "${tag}b" --tuid "$1" --universe "$list" --passphrase-file "$dir/passphrase" \
    --priority "$2" --levels "$3" --rate "$rate" --seconds "$seconds" > "$dir/$4.out" 2>&1 &
}
cpu_start=$(bench_cpu "$pid")
sender 7FF700000A01 150 0a0a0a0a high
high=$!
sender 7FF700000B01 100 ffffffff low
low=$!

topics() {
  local u
  for u in $(seq "$1" "$2"); do printf 'network/dmx-universe/signet/%s ' "$u"; done
}
window=$(( (seconds - 2) / 3 ))
[ "$window" -ge 5 ] || { echo "SECONDS must be at least 17" >&2; exit 1; }
echo "Sig-Net load: $universes universes x 2 senders at $rate Hz for $seconds s; windows of $window s, 16 universes each"
for range in "1 16" "17 32" "$((universes - 15)) $universes"; do
  set -- $range
  # shellcheck disable=SC2046  # one argument per topic
  result=$(ip netns exec "$nsa" env NODE_PATH="$BENCH_NODE_PATH" node "$BENCH_NODE_SCRIPTS/ws_dmx_check.js" \
    "ws://127.0.0.1:$port/ws" "$window" 10 $(topics "$1" "$2"))
  echo "universes $1-$2: $result"
done
wait "$high" "$low" || true
cpu_end=$(bench_cpu "$pid")
echo "server CPU over the run: $(awk -v a="$cpu_start" -v b="$cpu_end" 'BEGIN { printf "%.2f", b - a }') s"
echo "sent: high $(tail -1 "$dir/high.out"); low $(tail -1 "$dir/low.out")"
bench_load
