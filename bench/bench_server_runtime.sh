#!/usr/bin/env bash
# Rig runtime figures of the production server (korvset-server, as `make run` starts it, on a fresh
# writable root) inside two throw-away network namespaces joined by a veth link: the runtime's discovery
# never reaches the machine's own interfaces. Needs root, curl, sqlite3 and wrk.
#   1. open (POST /api/rig/runtime, active) and close (DELETE) of a rig with 1,000 saved devices, ROUNDS
#      times: curl's total time per request, min / median / max;
#   2. idle CPU of an open discover-mode runtime with an OLA node (olad, two dummy responders behind its
#      Art-Net input) on the link when OLA is installed, and of an open runtime whose rig has no devices:
#      user + system time from /proc/<pid>/stat over 10 s, once inside the start-up discovery window and
#      (for the rig) once after it;
#   3. wrk on GET /api/rig/runtime with that runtime open (the server answers on its one I/O thread;
#      wrk -t1, CONNECTIONS connections, SECONDS seconds).
# The load average and the server's CPU times are printed with each figure: on a busy machine they say how
# far the figures are from an idle one.
#
#   bench/bench_server_runtime.sh BUILD_DIR [ROUNDS] [SECONDS] [CONNECTIONS]
set -euo pipefail
build=$(cd "${1:?build directory}" && pwd)
rounds=${2:-10}
seconds=${3:-10}
connections=${4:-16}
. "$(dirname "$0")/BenchSupport.sh"
bench_require_server "$build" curl sqlite3 wrk ip

bench_workspace kbench
tag=$BENCH_TAG dir=$BENCH_DIR
nsa=${tag}a nsb=${tag}b
port=3080
bench_namespaces "$tag" "$nsa" 10.77.0.1 "$nsb" 10.77.0.2

inns() { ip netns exec "$nsa" "$@"; }
base=http://127.0.0.1:$port
call() { bench_call "$@"; }
expect() { bench_expect "$@"; }
start_server() {
  bench_server_start "$BENCH_SERVER" "$nsa" "$dir/root" "$port" "$1"
  pid=$BENCH_SERVER_PID
}
stop_server() { bench_server_stop; }
ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
hz=$(getconf CLK_TCK)
cpu_line() { awk -v t="$(ticks)" -v hz="$hz" 'BEGIN {printf "server CPU so far %.2f s", t / hz}'; }
load() { bench_load; }
stats() { sort -n | awk '{v[NR] = $1} END {printf "min %.1f ms, median %.1f ms, max %.1f ms", v[1], v[int((NR + 1) / 2)], v[NR]}'; }

load
start_server setup
big=$(bench_new_rig "Thousand devices")
empty=$(bench_new_rig "Empty")
stop_server

# 1,000 fixtures behind 25 nodes, as a saved rig holds them; written while the server is down.
sqlite3 "$dir/root/data/rideduvez.db" <<SQL
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999)
INSERT INTO devices (id, rigId, stableId, rdmUid, deviceName, rdmDeviceLabel, artnetLongName, ipConfig,
  ipAddress, subnetMask, dmxUniverse, dmxAddress, macAddress, modelDescription, modelId, manufacturerLabel,
  dmxFootprint, dmxPersonalityLabel, dmxPersonalityIndex, dmxPersonalityCount, softwareLabel, nodeType,
  connectionStatus, lastSeenMs, portsJson, networkInterfacesJson, protocolsJson, productDetailsJson,
  availableLanguagesJson)
SELECT printf('bench-%04d', i), '$big',
  CASE WHEN i % 40 = 0 THEN printf('mac:02:42:0a:4d:%02x:%02x', i / 256, i % 256)
       ELSE printf('rdm:7a70:%08x', i) END,
  CASE WHEN i % 40 = 0 THEN '' ELSE printf('7a70:%08x', i) END,
  printf('Fixture %d', i), printf('Wash %d', i), CASE WHEN i % 40 = 0 THEN printf('Node %d', i / 40) ELSE '' END,
  'static', printf('10.77.%d.%d', 1 + i / 250, 1 + i % 250), '255.255.0.0', i / 40, 1 + (i % 40) * 12,
  printf('02:42:0a:4d:%02x:%02x', i / 256, i % 256), 'Bench wash', '1', 'Korv bench', 12, 'Standard', 1, 3,
  '1.0.0', CASE WHEN i % 40 = 0 THEN 'Node' ELSE 'Fixture' END, 'disconnected', 1700000000000,
  '[]', '[]', '[]', '[]', '[]'
FROM n;
SQL
echo "seeded $(sqlite3 "$dir/root/data/rideduvez.db" "SELECT count(*) FROM devices WHERE rigId='$big'") devices"

start_server bench
echo "== open and close of a rig with 1,000 saved devices, $rounds rounds (curl total time)"
: > "$dir/open"
: > "$dir/close"
for _ in $(seq "$rounds"); do
  call POST /api/rig/runtime "{\"mode\":\"active\",\"rigId\":\"$big\"}" > /dev/null
  grep -q '"runtimeState":"running"' "$BENCH_REPLY" || { echo "open failed: $(cat "$BENCH_REPLY")" >&2; exit 1; }
  echo "$TIME" >> "$dir/open"
  call DELETE /api/rig/runtime > /dev/null
  expect 200
  echo "$TIME" >> "$dir/close"
done
# The opened runtime holds the saved devices (listed disconnected: nothing answers on the link).
if command -v node > /dev/null && [ -d "$BENCH_NODE_PATH/ws" ]; then
  call POST /api/rig/runtime "{\"mode\":\"active\",\"rigId\":\"$big\"}" > /dev/null
  inns env NODE_PATH="$BENCH_NODE_PATH" node "$BENCH_NODE_SCRIPTS/ws_live.js" "ws://127.0.0.1:$port/ws" \
    10000 '"disconnected":[{' > "$dir/live" || true
  echo "the open runtime lists $(grep -o '"id":"bench-[0-9]*"' "$dir/live" | sort -u | wc -l) of the saved devices"
  call DELETE /api/rig/runtime > /dev/null
fi
echo "open:  $(stats < "$dir/open")"
echo "close: $(stats < "$dir/close")"
echo "$(load), $(cpu_line)"
if grep -q '"Failed to parse\|parse failure' "$dir/root/logs/korvset-server-bench.log" 2>/dev/null; then
  echo "warning: the server could not read some seeded devices (see its log)"
fi

idle() {
  local before after
  before=$(ticks)
  sleep 10
  after=$(ticks)
  awk -v d=$((after - before)) -v hz="$hz" 'BEGIN {printf "%.2f %% of a core (%.2f s CPU)", 100 * d / hz / 10, d / hz}'
}

peer="nothing else on the link (olad is not installed)"
if command -v olad > /dev/null; then
  chmod 755 "$dir"
  bench_ola_rdm_node "$nsb" "$dir/olad" 10.77.0.2 2
  peer="an OLA node with two dummy responders on the link"
fi
echo "== idle CPU, open discover-mode runtime, $peer, 10 s"
call POST /api/rig/runtime '{"mode":"discover"}' > /dev/null
expect 200
sleep 2
echo "2-12 s after the open: $(idle)"
call DELETE /api/rig/runtime > /dev/null
expect 200
echo "$(load)"

echo "== idle CPU, open runtime, rig without devices, 10 s"
call POST /api/rig/runtime "{\"mode\":\"active\",\"rigId\":\"$empty\"}" > /dev/null
expect 200
sleep 2
echo "2-12 s after the open (start-up discovery window): $(idle)"
sleep 53
echo "65-75 s after the open: $(idle)"
echo "$(load)"

echo "== wrk: GET /api/rig/runtime, runtime open, 1 thread, $connections connections, ${seconds}s"
before=$(ticks)
inns wrk -t1 -c"$connections" -d"${seconds}s" --latency "$base/api/rig/runtime" |
  grep -E "Requests/sec|Latency|50%|90%|99%|requests in|Non-2xx"
awk -v d=$(($(ticks) - before)) -v hz="$hz" -v s="$seconds" \
  'BEGIN {printf "server CPU during wrk %.2f s over %d s\n", d / hz, s}'
echo "$(load)"
call DELETE /api/rig/runtime > /dev/null
