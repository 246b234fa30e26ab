# shellcheck shell=bash disable=SC2034  # variables set here are read by the scripts that source it
# Shell helpers of the bench scripts (sourced, not run): throw-away network namespaces joined by a veth
# pair, olad as an unprivileged peer with a configuration of its own, and korvset-server in a namespace
# driven over REST. Whatever a helper starts lives in the namespaces: bench_cleanup kills what still runs
# there and removes them. The scripts need root.

# Every OLA plugin the installed olad may load; bench_olad_config switches them all off first.
BENCH_OLA_PLUGINS="artnet dummy e131 espnet ftdidmx gpio karate kinet milinst opendmx openpixelcontrol osc pathport \
renard sandnet shownet spi stageprofi uartdmx usbdmx usbserial dmx4linux nanoleaf"
BENCH_NAMESPACES=()

# bench_namespace_end NAMESPACE DEVICE ADDRESS: DEVICE (already in NAMESPACE) up with its /24 address and a
# broadcast address, loopback up, and multicast routed over DEVICE.
bench_namespace_end() {
  ip -n "$1" addr add "$3/24" brd + dev "$2"
  ip -n "$1" link set lo up
  ip -n "$1" link set "$2" up
  ip -n "$1" route add 224.0.0.0/4 dev "$2"
}

# bench_namespaces TAG NS_A ADDRESS_A NS_B ADDRESS_B: two namespaces joined by the veth pair TAG"a" (in NS_A)
# and TAG"b" (in NS_B), each end with its /24 address and a broadcast address, loopback up in both, and
# multicast routed over the pair.
bench_namespaces() {
  local tag=$1 ns_a=$2 address_a=$3 ns_b=$4 address_b=$5
  ip netns add "$ns_a"
  BENCH_NAMESPACES+=("$ns_a")
  ip netns add "$ns_b"
  BENCH_NAMESPACES+=("$ns_b")
  ip link add "${tag}a" type veth peer name "${tag}b"
  ip link set "${tag}a" netns "$ns_a"
  ip link set "${tag}b" netns "$ns_b"
  bench_namespace_end "$ns_a" "${tag}a" "$address_a"
  bench_namespace_end "$ns_b" "${tag}b" "$address_b"
}

# bench_lan TAG NAME ADDRESS [NAME ADDRESS...]: one namespace TAG+NAME per pair, all on one switch (a
# bridge in the namespace TAG"hub", multicast flooded to every port): each joins it by its interface
# TAG+NAME, with the address as bench_namespace_end sets it.
bench_lan() {
  local tag=$1 hub=${1}hub
  shift
  ip netns add "$hub"
  BENCH_NAMESPACES+=("$hub")
  ip -n "$hub" link add "${tag}br" type bridge mcast_snooping 0
  ip -n "$hub" link set "${tag}br" up
  while [ $# -ge 2 ]; do
    ip netns add "$tag$1"
    BENCH_NAMESPACES+=("$tag$1")
    ip link add "$tag$1" type veth peer name "${tag}h$1"
    ip link set "$tag$1" netns "$tag$1"
    ip link set "${tag}h$1" netns "$hub"
    ip -n "$hub" link set "${tag}h$1" master "${tag}br" up
    bench_namespace_end "$tag$1" "$tag$1" "$2"
    shift 2
  done
}

# bench_workspace TAG_PREFIX: the run's working directory BENCH_DIR (open to olad's user) and its tag
# BENCH_TAG (TAG_PREFIX and the process id, short enough for interface names); on exit the server is
# stopped, the namespaces removed and the directory deleted.
bench_workspace() {
  BENCH_TAG=$1$$
  BENCH_DIR=$(mktemp -d "/tmp/bench-$1-XXXXXX")
  chmod 777 "$BENCH_DIR"
  trap 'bench_server_stop; bench_cleanup; rm -rf "$BENCH_DIR"' EXIT
}

# Kills whatever still runs in the namespaces made here and removes them (bench_workspace's exit does).
bench_cleanup() {
  local ns pid
  for ns in "${BENCH_NAMESPACES[@]}"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
  done
  wait 2>/dev/null || true
  for ns in "${BENCH_NAMESPACES[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
  rm -f "$BENCH_REPLY"
}

# bench_olad_config DIR: a configuration directory for olad with every plugin switched off; the
# bench_olad_* helpers below switch single plugins on. olad runs as nobody: the directory is theirs.
bench_olad_config() {
  mkdir -p "$1"
  local plugin
  for plugin in $BENCH_OLA_PLUGINS; do echo "enabled = false" > "$1/ola-$plugin.conf"; done
  chown -R nobody "$1"
}

# bench_olad_e131 DIR ADDRESS INPUT_PORTS: the E1.31 plugin on ADDRESS with that many input ports.
bench_olad_e131() {
  printf 'enabled = true\nip = %s\ninput_ports = %s\noutput_ports = 0\nprepend_hostname = false\nrevision = 0.46\nignore_preview = true\ndscp = 0\ndraft_discovery = false\n' \
    "$2" "$3" > "$1/ola-e131.conf"
  chown nobody "$1/ola-e131.conf"
}

# bench_olad_artnet DIR ADDRESS: the Art-Net plugin on ADDRESS (net 0, subnet 0, four output ports).
bench_olad_artnet() {
  printf 'enabled = true\nip = %s\nnet = 0\nsubnet = 0\noutput_ports = 4\nuse_limited_broadcast = false\nalways_broadcast = false\nuse_loopback = false\nshort_name = OLA %s\nlong_name = OLA %s\n' \
    "$2" "$2" "$2" > "$1/ola-artnet.conf"
  chown nobody "$1/ola-artnet.conf"
}

# bench_olad_dummy DIR DIMMERS: the dummy plugin with that many RDM dimmers and no other responder.
bench_olad_dummy() {
  printf 'enabled = true\ndummy_device_count = 0\ndimmer_count = %s\ndimmer_subdevice_count = 0\nmoving_light_count = 0\nsensor_device_count = 0\nadvanced_dimmer_count = 0\nnetwork_device_count = 0\nack_timer_count = 0\n' \
    "$2" > "$1/ola-dummy.conf"
  chown nobody "$1/ola-dummy.conf"
}

# bench_start_olad NAMESPACE DIR DEVICE: olad as nobody with the configuration in DIR; waits until it lists
# a device whose name starts with DEVICE and sets BENCH_OLAD_PID. OLA's clients start an olad of their own
# when none answers, so nothing asks before this returns.
bench_start_olad() {
  ip netns exec "$1" setpriv --reuid=nobody --regid=nogroup --clear-groups \
    olad -c "$2" --no-http --no-register-with-dns-sd -l 1 > "$2/olad.log" 2>&1 &
  BENCH_OLAD_PID=$!
  local _
  for _ in $(seq 1 100); do
    if ip netns exec "$1" ss -ltn | grep -q '127.0.0.1:9010' &&
       ip netns exec "$1" ola_dev_info 2>/dev/null | grep -q "^Device [0-9]*: $3"; then
      return 0
    fi
    sleep 0.2
  done
  echo "olad did not start in $1" >&2
  cat "$2/olad.log" >&2
  return 1
}

# bench_ola_device NAMESPACE NAME: the number of the first olad device whose name starts with NAME.
bench_ola_device() { ip netns exec "$1" ola_dev_info | sed -n "s/^Device \([0-9]*\): $2.*/\1/p" | head -1; }

# bench_ola_sacn_receiver NAMESPACE DIR ADDRESS: olad with its E1.31 plugin on ADDRESS and 16 input ports
# patched to universes 1-16. Sets BENCH_OLAD_PID.
bench_ola_sacn_receiver() {
  bench_olad_config "$2"
  bench_olad_e131 "$2" "$3" 16
  bench_start_olad "$1" "$2" E1.31
  local port
  for port in $(seq 0 15); do
    ip netns exec "$1" setpriv --reuid=nobody --regid=nogroup --clear-groups ola_patch -i -d 1 -p "$port" -u $((port + 1))
  done
}

# bench_ola_rdm_node NAMESPACE DIR ADDRESS UIDS: an OLA node, olad with UIDS dummy dimmers behind an Art-Net
# input port on universe 1 (ADDRESS, port address 1); fails unless all UIDS are discovered on it.
bench_ola_rdm_node() {
  bench_olad_config "$2"
  bench_olad_artnet "$2" "$3"
  bench_olad_dummy "$2" "$4"
  bench_start_olad "$1" "$2" ArtNet
  ip netns exec "$1" ola_patch -d "$(bench_ola_device "$1" Dummy)" -p 0 -u 1
  ip netns exec "$1" ola_patch -d "$(bench_ola_device "$1" ArtNet)" -p 0 -i -u 1
  local known
  known=$(ip netns exec "$1" ola_rdm_discover -u 1 --full | grep -c : || true)
  if [ "$known" -ne "$4" ]; then
    echo "the OLA node has $known UIDs, not $4" >&2
    exit 1
  fi
}

# bench_olad_controller_seconds NAMESPACE DIR ADDRESS UIDS: starts olad as an Art-Net controller on ADDRESS
# (configuration in DIR, made afresh), patches its output port to universe 1 and prints the seconds from
# the patch until it knows UIDS RDM UIDs on that universe ("none" if not within about a minute); stops it
# again. Its polling starts with the plugin, before the patch.
bench_olad_controller_seconds() {
  local ns=$1 dir=$2 uids=$4 controller start count _ seconds=none
  rm -rf "$dir"
  bench_olad_config "$dir"
  bench_olad_artnet "$dir" "$3"
  bench_start_olad "$ns" "$dir" ArtNet > /dev/null
  controller=$(bench_ola_device "$ns" ArtNet)
  start=$(date +%s.%N)
  ip netns exec "$ns" ola_patch -d "$controller" -p 0 -u 1
  for _ in $(seq 1 600); do
    count=$(ip netns exec "$ns" ola_rdm_discover -u 1 2>/dev/null | grep -c : || true)
    if [ "$count" -ge "$uids" ]; then
      seconds=$(awk -v a="$(date +%s.%N)" -v b="$start" 'BEGIN { printf "%.3f", a - b }')
      break
    fi
    sleep 0.05
  done
  kill "$BENCH_OLAD_PID" 2>/dev/null || true
  wait "$BENCH_OLAD_PID" 2>/dev/null || true
  echo "$seconds"
}

# bench_cpu PID: user + system CPU seconds of a process so far (every thread, ended ones too).
bench_cpu() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f", ($14 + $15) / hz }' "/proc/$1/stat"; }

# bench_thread_cpu PID NAME: user + system CPU seconds so far of the process's live threads named NAME.
bench_thread_cpu() {
  local hz task total=0
  hz=$(getconf CLK_TCK)
  for task in /proc/"$1"/task/*; do
    [ "$(cat "$task/comm" 2>/dev/null)" = "$2" ] || continue
    total=$((total + $(awk '{ print $14 + $15 }' "$task/stat")))
  done
  awk -v t="$total" -v hz="$hz" 'BEGIN { printf "%.2f", t / hz }'
}

# bench_wakes PID [NAME]: how often the process's live threads (only those named NAME when given) went to
# sleep voluntarily so far; each time is a wake.
bench_wakes() {
  local task total=0
  for task in /proc/"$1"/task/*; do
    [ -z "${2:-}" ] || [ "$(cat "$task/comm" 2>/dev/null)" = "$2" ] || continue
    total=$((total + $(awk '/^voluntary_ctxt_switches/ { print $2 }' "$task/status" 2>/dev/null || echo 0)))
  done
  echo "$total"
}

# bench_udp_datagrams NAMESPACE: the UDP datagrams sent and received in the namespace so far (its
# /proc/net/snmp Udp OutDatagrams and InDatagrams), as "SENT RECEIVED".
bench_udp_datagrams() {
  ip netns exec "$1" awk '/^Udp:/ { if (!names++) { for (i = 2; i <= NF; i++) column[$i] = i } else print $column["OutDatagrams"], $column["InDatagrams"] }' /proc/net/snmp
}

# bench_load: the load average, to tell a busy machine's figures from an idle one's.
bench_load() { echo "load average $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs"; }

# --- korvset-server in a namespace ----------------------------------------------------------------------

# bench_server_program BUILD_DIR: the path of korvset-server in the build tree (empty when not built).
bench_server_program() {
  local server=$1/apps/korvset-server/korvset-server
  [ -x "$server" ] || server=$(find "$1" -name korvset-server -type f -perm -u+x | head -n1)
  echo "$server"
}

# bench_require_server BUILD_DIR TOOL...: exits with the reason unless korvset-server is built there, the
# script runs as root and every TOOL is installed ("ws" stands for the npm package). Sets BENCH_SERVER.
bench_require_server() {
  BENCH_SERVER=$(bench_server_program "$1")
  shift
  [ -x "$BENCH_SERVER" ] || { echo "korvset-server is not built" >&2; exit 1; }
  [ "$(id -u)" = 0 ] || { echo "needs root (network namespaces)" >&2; exit 1; }
  local tool
  for tool in "$@"; do
    if [ "$tool" = ws ]; then
      [ -d "$BENCH_NODE_PATH/ws" ] || { echo "the ws package is missing (scripts/install-deps --test-peers)" >&2; exit 1; }
    else
      command -v "$tool" > /dev/null || { echo "$tool is missing" >&2; exit 1; }
    fi
  done
}

# bench_server_start PROGRAM NAMESPACE ROOT PORT SESSION [OPTION...]: korvset-server on a fresh or kept
# writable root, listening on 127.0.0.1:PORT inside the namespace, with the further options given, its
# output in server-SESSION.out beside ROOT; waits until it answers, then signs in a guest session user.
# Sets BENCH_SERVER_PID, BENCH_SERVER_NS and BENCH_SERVER_BASE.
bench_server_start() {
  local program=$1 root=$3 port=$4 session=$5
  BENCH_SERVER_NS=$2
  BENCH_SERVER_BASE=http://127.0.0.1:$port
  shift 5
  mkdir -p "$root"
  ip netns exec "$BENCH_SERVER_NS" env KORVSET_WRITABLE_ROOT="$root" "$program" --sessionId "$session" \
    --no-console-log --listen-port "$port" "$@" > "$(dirname "$root")/server-$session.out" 2>&1 &
  BENCH_SERVER_PID=$!
  local _
  for _ in $(seq 200); do
    ip netns exec "$BENCH_SERVER_NS" curl -s -o /dev/null "$BENCH_SERVER_BASE/api/rig/runtime" && break
    sleep 0.05
  done
  bench_call POST /api/server/session/user '{"guest":true}' > /dev/null
  bench_expect 200
}

# Stops the server with SIGINT (SIGKILL after 15 s).
bench_server_stop() {
  [ -n "${BENCH_SERVER_PID:-}" ] || return 0
  kill -INT "$BENCH_SERVER_PID" 2>/dev/null || true
  local _
  for _ in $(seq 150); do kill -0 "$BENCH_SERVER_PID" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$BENCH_SERVER_PID" 2>/dev/null || true
  wait "$BENCH_SERVER_PID" 2>/dev/null || true
  BENCH_SERVER_PID=
}

# bench_call METHOD PATH [BODY]: the reply body on standard output (also kept in $BENCH_REPLY); CODE holds
# the status and TIME curl's total time in ms (so call it outside a pipe or command substitution when they
# are wanted).
BENCH_REPLY=$(mktemp /tmp/bench-reply-XXXXXX)
bench_call() {
  local args=(-sS -m 30 -X "$1" -o "$BENCH_REPLY" -w '%{http_code} %{time_total}')
  [ $# -ge 3 ] && args+=(-H 'Content-Type: application/json' --data-binary "$3")
  local out
  out=$(ip netns exec "$BENCH_SERVER_NS" curl "${args[@]}" "$BENCH_SERVER_BASE$2")
  CODE=${out%% *}
  TIME=$(awk -v s="${out#* }" 'BEGIN {printf "%.1f", s * 1000}')
  cat "$BENCH_REPLY"
}

# bench_expect CODE: fails the script unless the last bench_call answered CODE.
bench_expect() {
  [ "$CODE" = "$1" ] || { echo "unexpected status $CODE (wanted $1): $(cat "$BENCH_REPLY")" >&2; exit 1; }
}

# bench_new_rig NAME: creates a rig that watches every universe and prints its id.
bench_new_rig() {
  bench_call POST /api/rigs "{\"name\":\"$1\",\"scopeMode\":\"all\",\"selectedUniverses\":[]}" > /dev/null
  bench_expect 201
  sed -n 's/.*"id":"\([^"]*\)".*/\1/p' "$BENCH_REPLY" | head -1
}

# The npm packages of the WebSocket clients (scripts/install-deps --test-peers installs them).
BENCH_NODE_PATH=$(cd "$(dirname "${BASH_SOURCE[0]}")/../tests/web/node" && pwd)/node_modules
BENCH_NODE_SCRIPTS=$(cd "$(dirname "${BASH_SOURCE[0]}")/../tests/server/node" && pwd)
