#!/usr/bin/env bash
# The whole server beside olad on the sACN traffic of bench_dmx_olad_compare.sh: one sender (sacn-send)
# sends 1,000 universes x 512 slots at 44 Hz from a peer namespace; in the receiving namespace olad (E1.31,
# 16 input ports on universes 1-16) and korvset-server (as `make run` starts it, fresh writable root, a
# guest session user, a rig open in active mode) run side by side. Three phases of SECONDS each, with the
# CPU seconds of both processes, the server's sACN receive threads on their own and its other threads
# (the idle phase's figure is what they cost without traffic), and how often each process was woken:
#   1. idle: no traffic (what each costs by itself);
#   2. traffic, no viewer: the server's UDP 5568 socket gets the datagrams of the groups olad joined (Linux
#      hands a group joined on an interface to every socket bound to the port), counts them and records the
#      universes seen, nothing more;
#   3. traffic, viewer: two WebSocket clients watch universes 1-8 and 9-16 in the live DMX viewer, so the server
#      joins the groups itself and runs every datagram through its sACN input ports to the viewer, which
#      sends the client at most ten frames a second per universe. It is measured in two windows of one
#      traffic run: the first BURST_SECONDS (15) hold the history burst the viewer sends once, about 10 s
#      after a subscription (the held slots' rows); the steady window of SECONDS after it is the viewer's
#      cost going on, and its ratio to olad is printed on its own.
# The server's discovery runs on the namespace's links only. Needs root, OLA, curl and node with the ws
# package (scripts/install-deps --test-peers).
#
# CAPTURE_SECONDS shortens the server's start-up packet recording (900 s) so that the phases run after it
# ("server.packet_capture_window_s" in a configuration file of the bench's own); the phases begin 15 s after
# the rig opens, so 10 puts them all past the recording.
#
# PERF_OUT=FILE records the server with perf (perf record -F 2999 -g) over the steady window into FILE;
# the server's pid is printed at the start either way.
#
#   bench/bench_server_sacn_olad_compare.sh BUILD_DIR [SECONDS] [CAPTURE_SECONDS]
set -euo pipefail
build=$(cd "${1:?build directory}" && pwd)
seconds=${2:-20}
capture_seconds=${3:-}
tools=$build/tests/tools
. "$(dirname "$0")/BenchSupport.sh"
bench_require_server "$build" curl node olad ws

bench_workspace ksrv
tag=$BENCH_TAG dir=$BENCH_DIR
ns_r=${tag}r ns_s=${tag}s

bench_namespaces "$tag" "$ns_r" 10.203.77.1 "$ns_s" 10.203.77.2
bench_ola_sacn_receiver "$ns_r" "$dir/ola" 10.203.77.1
olad_pid=$BENCH_OLAD_PID

server_options=()
if [ -n "$capture_seconds" ]; then
  printf '{"server":{"packet_capture_window_s":%d}}\n' "$capture_seconds" > "$dir/korvset.json"
  server_options=(--config "$dir/korvset.json")
fi
bench_server_start "$BENCH_SERVER" "$ns_r" "$dir/root" 3080 bench "${server_options[@]}"
rig=$(bench_new_rig "sACN bench")
bench_call POST /api/rig/runtime "{\"mode\":\"active\",\"rigId\":\"$rig\"}" > /dev/null
bench_expect 200
server_pid=$BENCH_SERVER_PID
echo "korvset-server pid $server_pid, olad pid $olad_pid"
# Past the start-up discovery window, so that the phases compare like with like.
sleep 15

# measure LABEL COMMAND...: runs the command (the phase) and prints both processes' figures over it.
measure() {
  local label=$1
  shift
  local olad_cpu olad_wakes server_cpu server_wakes receive_cpu receive_wakes
  olad_cpu=$(bench_cpu "$olad_pid") olad_wakes=$(bench_wakes "$olad_pid")
  server_cpu=$(bench_cpu "$server_pid") server_wakes=$(bench_wakes "$server_pid")
  receive_cpu=$(bench_thread_cpu "$server_pid" udp-rx-5568) receive_wakes=$(bench_wakes "$server_pid" udp-rx-5568)
  "$@"
  local olad_after server_after
  olad_after=$(bench_cpu "$olad_pid") server_after=$(bench_cpu "$server_pid")
  awk -v label="$label" -v sc="$server_cpu" -v sa="$server_after" \
      -v rc="$receive_cpu" -v ra="$(bench_thread_cpu "$server_pid" udp-rx-5568)" \
      -v sw=$(($(bench_wakes "$server_pid") - server_wakes)) \
      -v rw=$(($(bench_wakes "$server_pid" udp-rx-5568) - receive_wakes)) \
      -v oc="$olad_cpu" -v oa="$olad_after" -v ow=$(($(bench_wakes "$olad_pid") - olad_wakes)) \
      'BEGIN { printf "%-20s korvset-server %.2f CPU-s, woken %d times (sACN receive threads %.2f CPU-s, woken %d times; other threads %.2f CPU-s); olad %.2f CPU-s, woken %d times\n",
                      label ":", sa - sc, sw, ra - rc, rw, (sa - sc) - (ra - rc), oa - oc, ow }'
}
traffic() {  # [SECONDS]
  ip netns exec "$ns_s" "$tools/sacn-send" --bind 10.203.77.2 --universes 1-1000 --slots 512 --values 1,2,3 \
    --frames $((${1:-$seconds} * 44)) --interval-ms 22.727 --count-first
}
burst_seconds=${BURST_SECONDS:-15}
# steady_window: the steady window's length, recorded with perf when PERF_OUT names a file.
steady_window() {
  if [ -n "${PERF_OUT:-}" ]; then
    perf record -q -F 2999 -g -p "$server_pid" -o "$PERF_OUT" -- sleep "$seconds" > /dev/null 2>&1
  else
    sleep "$seconds"
  fi
}

echo "sender: 1000 universes x 512 slots at 44 Hz for $seconds s a phase; olad watches universes 1-16;" \
  "start-up recording ${capture_seconds:-900} s"
measure "idle" sleep "$seconds"
measure "traffic, no viewer" traffic

# One client holds at most half of the sACN universes the controller taps at once (8 of 16), however many
# WebSockets it opens, so the 16 are watched by two viewers of 8 each, from two addresses (two clients);
# a refused subscription stops the bench.
start_viewer() {  # NAME FIRST LAST FROM
  local topics=() universe
  for universe in $(seq "$2" "$3"); do topics+=("network/dmx-universe/sacn/$universe"); done
  ip netns exec "$ns_r" env NODE_PATH="$BENCH_NODE_PATH" LOCAL_ADDRESS="$4" node "$BENCH_NODE_SCRIPTS/ws_dmx_viewer.js" \
    ws://127.0.0.1:3080/ws $((seconds + 60)) "$dir/$1.ready" "${topics[@]}" > "$dir/$1.out" &
  viewers+=($!)
}
viewers=()
start_viewer viewer1 1 8 127.0.0.1
start_viewer viewer2 9 16 127.0.0.2
for name in viewer1 viewer2; do
  for _ in $(seq 1 100); do [ -s "$dir/$name.ready" ] && break; sleep 0.1; done
  [ -s "$dir/$name.ready" ] || { echo "the $name was not answered: $(cat "$dir/$name.out")" >&2; exit 1; }
  grep -q '"errors":{}' "$dir/$name.ready" || { echo "the $name was refused: $(cat "$dir/$name.ready")" >&2; exit 1; }
done
traffic $((burst_seconds + seconds + 1)) > "$dir/viewer-traffic.out" &
viewer_traffic=$!
measure "viewer, burst window" sleep "$burst_seconds"
steady=$(measure "viewer, steady" steady_window)
echo "$steady"
wait "$viewer_traffic"
echo "$steady" | sed -n 's/.*korvset-server \([0-9.]*\) CPU-s.*olad \([0-9.]*\) CPU-s.*/\1 \2/p' |
  awk '$2 > 0 { printf "steady window: korvset-server / olad = %.2f\n", $1 / $2 }'
kill -TERM "${viewers[@]}" 2>/dev/null || true
wait "${viewers[@]}" 2>/dev/null || true
for name in viewer1 viewer2; do echo "$name: $(cat "$dir/$name.out")"; done
bench_load
