#!/usr/bin/env bash
# What an idle server costs, beside olad on the same machine: CPU seconds and wakes (voluntary sleeps of
# every thread) of each process over SECONDS, in two phases of one run.
#   1. nothing on the wire: korvset-server (as `make run` starts it, fresh writable root, a guest session
#      user, a rig open in active mode) in one namespace whose only link leads to an empty namespace, and
#      olad with its Art-Net plugin (one output port patched to universe 1) in another such pair, both past
#      their start-up discovery;
#   2. 250 responders: each side gets an OLA node of its own (olad with 250 dummy dimmers behind an Art-Net
#      input port on universe 1, as in bench_server_artnet_olad_discovery.sh) on its link; the server's
#      figures are taken once a WebSocket client sees all 250 listed with their RDM device labels, olad's
#      once ola_rdm_discover lists all 250 UIDs; each node's own figures are printed too. The UDP
#      datagrams the server's namespace sent and received over each run are counted, and after the runs
#      artnet-rdm-floor (tests/tools) polls olad's node from olad's namespace, which idles otherwise, for
#      as long with as many ArtRdm GETs as the server sent datagrams: one socket that sends each at its
#      due time and reads and drops the answers, the kernel's share that no controller polling the same
#      responders at that rate goes below.
# The server's figures also name its costliest threads by CPU time and its busiest by wakes, and each
# phase the bytes its log file grew by; the log's growth over the first minute after the responders are
# listed is printed too. Needs root,
# OLA, curl and node with the ws package (scripts/install-deps --test-peers).
#
#   bench/bench_server_idle_olad_compare.sh BUILD_DIR [SECONDS] [RUNS] [SETTLE] [CAPTURE_SECONDS]
# SETTLE (default 90 s) is waited after the responders are listed and olad knows them: the server names
# every responder first (DEVICE_INFO and DEVICE_LABEL) and reads their other fields after that, about
# 250 x 20 GETs at the node's 15 ms pacing, so the idle phase starts once that first reading is over.
set -euo pipefail
build=$(cd "${1:?build directory}" && pwd)
seconds=${2:-60}
runs=${3:-1}
settle=${4:-90}
# CAPTURE_SECONDS (default 60) shortens the server's start-up packet recording (900 s shipped,
# "server.packet_capture_window_s" in a configuration file of the bench's own), so that the idle phases,
# which start at least SETTLE seconds after the responders are listed, measure the server after it.
capture_seconds=${5:-60}
. "$(dirname "$0")/BenchSupport.sh"
bench_require_server "$build" curl node olad ws

bench_workspace ksid
tag=$BENCH_TAG dir=$BENCH_DIR
tools=$build/tests/tools
[ -x "$tools/artnet-rdm-floor" ] || { echo "artnet-rdm-floor is not built" >&2; exit 1; }
uids=250
# The server's pair (c with its node n) and olad's pair (o with its node m).
ns_c=${tag}c ns_n=${tag}n ns_o=${tag}o ns_m=${tag}m
bench_namespaces "${tag}k" "$ns_c" 10.205.77.1 "$ns_n" 10.205.77.2
bench_namespaces "${tag}l" "$ns_o" 10.206.77.1 "$ns_m" 10.206.77.2

# olad as an Art-Net controller, its output port on universe 1.
bench_olad_config "$dir/olad"
bench_olad_artnet "$dir/olad" 10.206.77.1
bench_start_olad "$ns_o" "$dir/olad" ArtNet
olad_pid=$BENCH_OLAD_PID
ip netns exec "$ns_o" ola_patch -d "$(bench_ola_device "$ns_o" ArtNet)" -p 0 -u 1

printf '{"server":{"packet_capture_window_s":%d}}\n' "$capture_seconds" > "$dir/korvset.json"
bench_server_start "$BENCH_SERVER" "$ns_c" "$dir/root" 3080 bench --config "$dir/korvset.json"
server_pid=$BENCH_SERVER_PID
server_log=$dir/root/logs/korvset-server-bench.log
log_bytes() { stat -c %s "$server_log" 2>/dev/null || echo 0; }

# busiest PID SINCE_FILE: the server's three threads that slept most often since the snapshot in SINCE_FILE
# (lines "tid name wakes cpu-ticks"), as "name wakes, ..."; costliest PID SINCE_FILE: the four that used
# most CPU time, as "name CPU-s, ...".
snapshot() {
  local task
  for task in /proc/"$1"/task/*; do
    echo "${task##*/} $(tr ' ' _ < "$task/comm" 2>/dev/null) $(awk '/^voluntary_ctxt_switches/ { print $2 }' "$task/status" 2>/dev/null || echo 0) $(awk '{ print $14 + $15 }' "$task/stat" 2>/dev/null || echo 0)"
  done
}
busiest() {
  snapshot "$1" | awk 'NR == FNR { before[$1] = $3; next } { by[$2] += $3 - before[$1] } END { for (n in by) print by[n], n }' "$2" - |
    sort -rn | head -3 | awk '{ printf "%s%s %d", (NR > 1 ? ", " : ""), $2, $1 }'
}
costliest() {
  snapshot "$1" | awk -v hz="$(getconf CLK_TCK)" 'NR == FNR { before[$1] = $4; next } { by[$2] += $4 - before[$1] } END { for (n in by) print by[n] / hz, n }' "$2" - |
    sort -rn | head -4 | awk '{ printf "%s%s %.2f", (NR > 1 ? ", " : ""), $2, $1 }'
}

# measure LABEL NODE_PIDS...: both sides' figures over SECONDS of doing nothing (and each node's, if given,
# with the datagrams the server's namespace sent and received: "SENT RECEIVED" added to the array
# datagrams).
datagrams=()
measure() {
  local label=$1 node_k=${2:-} node_o=${3:-}
  local sc sw oc ow kc kw mc mw
  sc=$(bench_cpu "$server_pid") sw=$(bench_wakes "$server_pid")
  oc=$(bench_cpu "$olad_pid") ow=$(bench_wakes "$olad_pid")
  [ -z "$node_k" ] || { kc=$(bench_cpu "$node_k"); kw=$(bench_wakes "$node_k"); mc=$(bench_cpu "$node_o"); mw=$(bench_wakes "$node_o"); }
  local sent0 received0 sent1 received1
  [ -z "$node_k" ] || read -r sent0 received0 <<< "$(bench_udp_datagrams "$ns_c")"
  snapshot "$server_pid" > "$dir/threads.before"
  local log0
  log0=$(log_bytes)
  sleep "$seconds"
  if [ -n "$node_k" ]; then
    read -r sent1 received1 <<< "$(bench_udp_datagrams "$ns_c")"
    datagrams+=("$((sent1 - sent0)) $((received1 - received0))")
  fi
  local threads costs
  threads=$(busiest "$server_pid" "$dir/threads.before")
  costs=$(costliest "$server_pid" "$dir/threads.before")
  local logged=$(($(log_bytes) - log0))
  awk -v label="$label" -v s="$seconds" -v sc="$sc" -v sa="$(bench_cpu "$server_pid")" -v logged="$logged" \
      -v sw=$(($(bench_wakes "$server_pid") - sw)) -v oc="$oc" -v oa="$(bench_cpu "$olad_pid")" \
      -v ow=$(($(bench_wakes "$olad_pid") - ow)) -v threads="$threads" -v costs="$costs" \
      'BEGIN { printf "%-22s korvset-server %.2f CPU-s (%.2f %% of a core; most: %s), woken %d times (most: %s); olad %.2f CPU-s (%.2f %%), woken %d times\n%-22s korvset-server log grew %.1f KB (%.1f KB/min)\n",
                      label ":", sa - sc, (sa - sc) * 100 / s, costs, sw, threads, oa - oc, (oa - oc) * 100 / s, ow,
                      "", logged / 1000, logged / 1000 * 60 / s }'
  if [ -n "$node_k" ]; then
    awk -v kc="$kc" -v ka="$(bench_cpu "$node_k")" -v kw=$(($(bench_wakes "$node_k") - kw)) \
        -v mc="$mc" -v ma="$(bench_cpu "$node_o")" -v mw=$(($(bench_wakes "$node_o") - mw)) \
        'BEGIN { printf "%-22s the server'"'"'s OLA node %.2f CPU-s, woken %d times; olad'"'"'s OLA node %.2f CPU-s, woken %d times\n",
                        "", ka - kc, kw, ma - mc, mw }'
  fi
}

echo "idle for $seconds s a phase; the second phase has $uids OLA responders on each side"
rig=$(bench_new_rig "Idle bench")
bench_call POST /api/rig/runtime "{\"mode\":\"active\",\"rigId\":\"$rig\"}" > /dev/null
bench_expect 200
# Past the start-up discovery window, so that the phases compare like with like.
sleep 15
for run in $(seq 1 "$runs"); do measure "run $run, nothing on the wire"; done

bench_ola_rdm_node "$ns_n" "$dir/node-k" 10.205.77.2 "$uids"
node_k=$BENCH_OLAD_PID
bench_ola_rdm_node "$ns_m" "$dir/node-o" 10.206.77.2 "$uids"
node_o=$BENCH_OLAD_PID
# The server: a new rig, started by the client that waits for every responder with its label.
bench_call DELETE /api/rig/runtime > /dev/null
bench_expect 200
rig=$(bench_new_rig "Idle bench, responders")
listed=$(ip netns exec "$ns_c" env NODE_PATH="$BENCH_NODE_PATH" node "$BENCH_NODE_SCRIPTS/ws_time_to_devices.js" \
           "$BENCH_SERVER_BASE" "$rig" "$uids" 180000 || true)
echo "korvset-server listed its responders: $listed"
# The log's first minute after the listing, taken beside the waits below.
( listed_log=$(log_bytes); sleep 60; echo "$(($(log_bytes) - listed_log))" > "$dir/first-minute.log" ) &
first_minute=$!
known=0
for _ in $(seq 1 600); do
  known=$(ip netns exec "$ns_o" ola_rdm_discover -u 1 2>/dev/null | grep -c : || true)
  [ "$known" -ge "$uids" ] && break
  sleep 0.1
done
echo "olad knows $known UIDs"
sleep "$settle"
for run in $(seq 1 "$runs"); do measure "run $run, $uids responders" "$node_k" "$node_o"; done
wait "$first_minute" || true
awk -v b="$(cat "$dir/first-minute.log" 2>/dev/null || echo 0)" \
  'BEGIN { printf "korvset-server log, first minute after its responders were listed: %.1f KB\n", b / 1000 }'
# The floor of the same polling, once per run with that run's count, after the runs: its socket takes the
# node's answers to olad's controller address while it runs.
list=$(ip netns exec "$ns_o" ola_rdm_discover -u 1 | paste -sd,)
for counts in "${datagrams[@]}"; do
  read -r sent received <<< "$counts"
  floor=$(ip netns exec "$ns_o" "$tools/artnet-rdm-floor" --address 10.206.77.1 --node 10.206.77.2 --uids "$list" \
            --requests "$sent" --seconds "$seconds")
  printf '%-22s the server'"'"'s namespace sent %d UDP datagrams and received %d\n' "" "$sent" "$received"
  # "sent N answered M in X CPU-s, woken W times"
  read -r _ requests _ answers _ cpu _ _ wakes _ <<< "$floor"
  printf '%-22s artnet-rdm-floor: %s CPU-s, woken %d times (%d requests, %d answers: the kernel'"'"'s share of the same polling)\n' \
    "" "$cpu" "$wakes" "$requests" "$answers"
done
bench_load
