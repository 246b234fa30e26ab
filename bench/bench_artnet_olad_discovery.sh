#!/usr/bin/env bash
# Side-by-side reference for Art-Net RDM discovery: one OLA node (olad with 250 dummy dimmers behind an
# Art-Net input port) in one network namespace; in the other, first our controller (artnet-scan) and then
# olad as controller (its Art-Net output port patched to universe 1) each learn the node's UIDs. Prints
# the seconds each took until all 250 UIDs were known: ours from the controller's start, OLA's from the
# patch of its output port (its polling starts with the plugin, before that). Needs root (network
# namespaces) and OLA; the namespaces are removed at the end.
#
#   bench/bench_artnet_olad_discovery.sh BUILD_DIR [RUNS]
set -euo pipefail
build=${1:?build directory}
runs=${2:-3}
tools=$build/tests/tools
tag=kan$$
ns_c=${tag}c ns_n=${tag}n
dir=$(mktemp -d /tmp/artnet-olad-discovery-XXXXXX)
chmod 777 "$dir"
uids=250
cleanup() {
  for ns in "$ns_c" "$ns_n"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
  done
  wait 2>/dev/null || true
  ip netns del "$ns_c" 2>/dev/null || true
  ip netns del "$ns_n" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

ip netns add "$ns_c"
ip netns add "$ns_n"
ip link add "${tag}a" type veth peer name "${tag}b"
ip link set "${tag}a" netns "$ns_c"
ip link set "${tag}b" netns "$ns_n"
ip -n "$ns_c" addr add 10.202.77.1/24 brd + dev "${tag}a"
ip -n "$ns_n" addr add 10.202.77.2/24 brd + dev "${tag}b"
for ns in "$ns_c" "$ns_n"; do ip -n "$ns" link set lo up; done
ip -n "$ns_c" link set "${tag}a" up
ip -n "$ns_n" link set "${tag}b" up

. "$(dirname "$0")/olad.sh"

olad_config "$dir/node" 10.202.77.2 "$uids"
start_olad "$ns_n" "$dir/node"
ip netns exec "$ns_n" ola_patch -d "$(device_of "$ns_n" Dummy)" -p 0 -u 1
ip netns exec "$ns_n" ola_patch -d "$(device_of "$ns_n" ArtNet)" -p 0 -i -u 1
known=$(ip netns exec "$ns_n" ola_rdm_discover -u 1 --full | grep -c : || true)
if [ "$known" -ne "$uids" ]; then
  echo "the OLA node has $known UIDs, not $uids" >&2
  exit 1
fi

now() { date +%s.%N; }
echo "one OLA node with $uids RDM UIDs behind Art-Net port address 1; seconds until all are known"
for run in $(seq 1 "$runs"); do
  ours=$(ip netns exec "$ns_c" "$tools/artnet-scan" --interface "${tag}a" --seconds 60 --until-uids "$uids" \
           --output /dev/null 2>&1 | sed -n 's/.* UIDs known after \([0-9.]*\) s/\1/p')

  rm -rf "$dir/controller"
  olad_config "$dir/controller" 10.202.77.1 0
  start_olad "$ns_c" "$dir/controller"
  controller=$(device_of "$ns_c" ArtNet)
  start=$(now)
  ip netns exec "$ns_c" ola_patch -d "$controller" -p 0 -u 1
  ola=""
  for _ in $(seq 1 600); do
    count=$(ip netns exec "$ns_c" ola_rdm_discover -u 1 2>/dev/null | grep -c : || true)
    if [ "$count" -ge "$uids" ]; then
      ola=$(awk -v a="$(now)" -v b="$start" 'BEGIN { printf "%.3f", a - b }')
      break
    fi
    sleep 0.05
  done
  pkill -f "olad -c $dir/controller" || true
  sleep 0.5
  echo "run $run: artnet-scan ${ours:-none} s, olad ${ola:-none (60 s)} s"
done
