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
server=$build/apps/korvset-server/korvset-server
[ -x "$server" ] || server=$(find "$build" -name korvset-server -type f -perm -u+x | head -n1)
[ -x "$server" ] || { echo "korvset-server is not built in $build" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "needs root (network namespaces)" >&2; exit 1; }
for tool in curl sqlite3 wrk ip; do
  command -v "$tool" > /dev/null || { echo "$tool is missing" >&2; exit 1; }
done

dir=$(mktemp -d /tmp/server-runtime-bench-XXXXXX)
nsa=korvbench-$$-a
nsb=korvbench-$$-b
port=3080
pid=
stop_server() {
  [ -n "$pid" ] || return 0
  kill -INT "$pid" 2>/dev/null || true
  for _ in $(seq 150); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=
}
cleanup() {
  stop_server
  for ns in "$nsa" "$nsb"; do
    for peer in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$peer" 2>/dev/null || true; done
  done
  wait 2>/dev/null || true
  ip netns del "$nsa" 2>/dev/null || true
  ip netns del "$nsb" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

ip netns add "$nsa"
ip netns add "$nsb"
ip -n "$nsa" link add kbench0 type veth peer name kbench1 netns "$nsb"
ip -n "$nsa" addr add 10.77.0.1/24 brd + dev kbench0
ip -n "$nsb" addr add 10.77.0.2/24 brd + dev kbench1
for ns in "$nsa" "$nsb"; do ip -n "$ns" link set lo up; done
ip -n "$nsa" link set kbench0 up
ip -n "$nsb" link set kbench1 up

inns() { ip netns exec "$nsa" "$@"; }
base=http://127.0.0.1:$port
# call METHOD PATH [BODY]: the reply body (also kept in $dir/reply); CODE holds the status and TIME curl's
# total time in ms (so call it outside a pipe or command substitution when they are wanted).
call() {
  local args=(-sS -m 30 -X "$1" -o "$dir/reply" -w '%{http_code} %{time_total}')
  [ $# -ge 3 ] && args+=(-H 'Content-Type: application/json' --data-binary "$3")
  local out
  out=$(inns curl "${args[@]}" "$base$2")
  CODE=${out%% *}
  TIME=$(awk -v s="${out#* }" 'BEGIN {printf "%.1f", s * 1000}')
  cat "$dir/reply"
}
expect() {
  [ "$CODE" = "$1" ] || { echo "unexpected status $CODE (wanted $1): $(cat "$dir/reply")" >&2; exit 1; }
}
start_server() {
  ip netns exec "$nsa" env KORVSET_WRITABLE_ROOT="$dir/root" "$server" --sessionId "$1" --no-console-log \
    --listen-port "$port" > "$dir/server-$1.out" 2>&1 &
  pid=$!
  for _ in $(seq 200); do
    inns curl -s -o /dev/null "$base/api/rig/runtime" && break
    sleep 0.05
  done
  call POST /api/server/session/user '{"guest":true}' > /dev/null
  expect 200
}
ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
hz=$(getconf CLK_TCK)
cpu_line() { awk -v t="$(ticks)" -v hz="$hz" 'BEGIN {printf "server CPU so far %.2f s", t / hz}'; }
load() { echo "load average $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs"; }
stats() { sort -n | awk '{v[NR] = $1} END {printf "min %.1f ms, median %.1f ms, max %.1f ms", v[1], v[int((NR + 1) / 2)], v[NR]}'; }
rig_id() { sed -n 's/.*"id":"\([^"]*\)".*/\1/p'; }

load
start_server setup
call POST /api/rigs '{"name":"Thousand devices","scopeMode":"all","selectedUniverses":[]}' > /dev/null
expect 201
big=$(rig_id < "$dir/reply")
call POST /api/rigs '{"name":"Empty","scopeMode":"all","selectedUniverses":[]}' > /dev/null
expect 201
empty=$(rig_id < "$dir/reply")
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
  grep -q '"runtimeState":"running"' "$dir/reply" || { echo "open failed: $(cat "$dir/reply")" >&2; exit 1; }
  echo "$TIME" >> "$dir/open"
  call DELETE /api/rig/runtime > /dev/null
  expect 200
  echo "$TIME" >> "$dir/close"
done
# The opened runtime holds the saved devices (listed disconnected: nothing answers on the link).
node_modules=$(dirname "$0")/../tests/web/node/node_modules
if command -v node > /dev/null && [ -d "$node_modules/ws" ]; then
  call POST /api/rig/runtime "{\"mode\":\"active\",\"rigId\":\"$big\"}" > /dev/null
  inns env NODE_PATH="$node_modules" node "$(dirname "$0")/../tests/server/node/ws_live.js" "ws://127.0.0.1:$port/ws" \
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
  . "$(dirname "$0")/olad.sh"
  chmod 755 "$dir"
  olad_config "$dir/olad" 10.77.0.2 2
  start_olad "$nsb" "$dir/olad"
  ip netns exec "$nsb" ola_patch -d "$(device_of "$nsb" Dummy)" -p 0 -u 1
  ip netns exec "$nsb" ola_patch -d "$(device_of "$nsb" ArtNet)" -p 0 -i -u 1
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
