#!/usr/bin/env bash
# Time to devices of the whole server beside olad, on the node of bench_artnet_olad_discovery.sh: one OLA
# node (olad with 250 dummy dimmers behind an Art-Net input port on universe 1) in one namespace; in the
# other, korvset-server (as `make run` starts it, fresh writable root, a guest session user) and then olad
# as controller. Each run prints:
#   - korvset-server: the seconds from POST /api/rig/runtime (active, a new rig each run) until a
#     WebSocket client sees the last of the 250 responders listed under "devices" on "network/live" with
#     its RDM device label (the client asks every 50 ms; the server refreshes that list once a second);
#   - olad: the seconds from the patch of its Art-Net output port to universe 1 until ola_rdm_discover
#     lists all 250 UIDs (OLA reads no labels by itself).
# The server's rig is closed (DELETE /api/rig/runtime) before olad starts. Needs root, OLA, curl and node
# with the ws package (scripts/install-deps).
#
#   bench/bench_server_artnet_olad_discovery.sh BUILD_DIR [RUNS]
set -euo pipefail
build=$(cd "${1:?build directory}" && pwd)
runs=${2:-3}
. "$(dirname "$0")/BenchSupport.sh"
server=$(bench_server_program "$build")
[ -x "$server" ] || { echo "korvset-server is not built in $build" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "needs root (network namespaces)" >&2; exit 1; }
for tool in curl node olad; do
  command -v "$tool" > /dev/null || { echo "$tool is missing" >&2; exit 1; }
done
[ -d "$BENCH_NODE_PATH/ws" ] || { echo "the ws package is missing (scripts/install-deps)" >&2; exit 1; }

tag=ksad$$
ns_c=${tag}c ns_n=${tag}n
dir=$(mktemp -d /tmp/server-artnet-discovery-XXXXXX)
chmod 777 "$dir"
uids=250
trap 'bench_server_stop; bench_cleanup; rm -rf "$dir"' EXIT

bench_namespaces "$tag" "$ns_c" 10.204.77.1 "$ns_n" 10.204.77.2
bench_olad_config "$dir/node"
bench_olad_artnet "$dir/node" 10.204.77.2
bench_olad_dummy "$dir/node" "$uids"
bench_start_olad "$ns_n" "$dir/node" ArtNet
ip netns exec "$ns_n" ola_patch -d "$(bench_ola_device "$ns_n" Dummy)" -p 0 -u 1
ip netns exec "$ns_n" ola_patch -d "$(bench_ola_device "$ns_n" ArtNet)" -p 0 -i -u 1
known=$(ip netns exec "$ns_n" ola_rdm_discover -u 1 --full | grep -c : || true)
if [ "$known" -ne "$uids" ]; then
  echo "the OLA node has $known UIDs, not $uids" >&2
  exit 1
fi

bench_server_start "$server" "$ns_c" "$dir/root" 3080 bench
echo "one OLA node with $uids RDM responders behind Art-Net port address 1"
for run in $(seq 1 "$runs"); do
  rig=$(bench_new_rig "Discovery run $run")
  ours=$(ip netns exec "$ns_c" env NODE_PATH="$BENCH_NODE_PATH" node "$BENCH_NODE_SCRIPTS/ws_time_to_devices.js" \
           "$BENCH_SERVER_BASE" "$rig" "$uids" 120000 || true)
  bench_call DELETE /api/rig/runtime > /dev/null
  bench_expect 200
  ola=$(bench_olad_controller_seconds "$ns_c" "$dir/controller" 10.204.77.1 "$uids")
  seconds=$(echo "$ours" | sed -n 's/.*"seconds":\([0-9.]*\).*/\1/p')
  echo "run $run: korvset-server ${seconds:-none ($ours)} s to $uids labelled devices, olad $ola s to $uids UIDs"
done
bench_load
