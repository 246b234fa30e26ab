#!/usr/bin/env bash
# Time to devices of the whole server beside olad, on the node of bench_artnet_olad_discovery.sh: one OLA
# node (olad with 250 dummy dimmers behind an Art-Net input port on universe 1) in one namespace; in the
# other, korvset-server (as `make run` starts it, fresh writable root, a guest session user) and then olad
# as controller. Each run prints:
#   - korvset-server: the seconds from POST /api/rig/runtime (active, a new rig each run) until a
#     WebSocket client sees the last of the 250 responders listed under "devices" on "network/live" with
#     its RDM device label (the client asks every 50 ms; the server refreshes that list once a second),
#     and when a quarter, half and three quarters of them were;
#   - olad: the seconds from the patch of its Art-Net output port to universe 1 until ola_rdm_discover
#     lists all 250 UIDs (OLA reads no labels by itself).
# The server's rig is closed (DELETE /api/rig/runtime) before olad starts. PACING_MS, when given, sets the
# server's gap between two Art-Net packets to one node (protocols.artnet.min_packet_delay_per_ip_ms, 15 by
# default), which bounds its RDM requests to that node. Needs root, OLA, curl and node with the ws package
# (scripts/install-deps --test-peers).
#
#   bench/bench_server_artnet_olad_discovery.sh BUILD_DIR [RUNS] [PACING_MS]
set -euo pipefail
build=$(cd "${1:?build directory}" && pwd)
runs=${2:-3}
pacing=${3:-}
. "$(dirname "$0")/BenchSupport.sh"
bench_require_server "$build" curl node olad ws

bench_workspace ksad
tag=$BENCH_TAG dir=$BENCH_DIR
ns_c=${tag}c ns_n=${tag}n
uids=250

bench_namespaces "$tag" "$ns_c" 10.204.77.1 "$ns_n" 10.204.77.2
bench_ola_rdm_node "$ns_n" "$dir/node" 10.204.77.2 "$uids"

options=()
if [ -n "$pacing" ]; then
  printf '{"protocols":{"artnet":{"min_packet_delay_per_ip_ms":%d}}}\n' "$pacing" > "$dir/korvset.json"
  options=(--config "$dir/korvset.json")
fi
bench_server_start "$BENCH_SERVER" "$ns_c" "$dir/root" 3080 bench "${options[@]}"
echo "one OLA node with $uids RDM responders behind Art-Net port address 1${pacing:+; the server paces Art-Net to a node at $pacing ms}"
for run in $(seq 1 "$runs"); do
  rig=$(bench_new_rig "Discovery run $run")
  ours=$(ip netns exec "$ns_c" env NODE_PATH="$BENCH_NODE_PATH" node "$BENCH_NODE_SCRIPTS/ws_time_to_devices.js" \
           "$BENCH_SERVER_BASE" "$rig" "$uids" 120000 || true)
  bench_call DELETE /api/rig/runtime > /dev/null
  bench_expect 200
  ola=$(bench_olad_controller_seconds "$ns_c" "$dir/controller" 10.204.77.1 "$uids")
  seconds=$(echo "$ours" | sed -n 's/.*"seconds":\([0-9.]*\).*/\1/p')
  quarters=$(echo "$ours" | sed -n 's/.*"quarters":\[\([^]]*\)\].*/\1/p' | awk -F, '{ for (i = 1; i <= NF; ++i) printf "%s%.1f", (i > 1 ? "/" : ""), $i }')
  echo "run $run: korvset-server ${seconds:-none} s to $uids labelled devices (a quarter/half/three quarters after ${quarters:-none} s; last reply $ours), olad $ola s to $uids UIDs"
done
bench_load
