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
. "$(dirname "$0")/BenchSupport.sh"
bench_workspace kan
tag=$BENCH_TAG dir=$BENCH_DIR
ns_c=${tag}c ns_n=${tag}n
uids=250

bench_namespaces "$tag" "$ns_c" 10.202.77.1 "$ns_n" 10.202.77.2

bench_ola_rdm_node "$ns_n" "$dir/node" 10.202.77.2 "$uids"

echo "one OLA node with $uids RDM UIDs behind Art-Net port address 1; seconds until all are known"
for run in $(seq 1 "$runs"); do
  ours=$(ip netns exec "$ns_c" "$tools/artnet-scan" --interface "${tag}a" --seconds 60 --until-uids "$uids" \
           --output /dev/null 2>&1 | sed -n 's/.* UIDs known after \([0-9.]*\) s/\1/p')
  ola=$(bench_olad_controller_seconds "$ns_c" "$dir/controller" 10.202.77.1 "$uids")
  echo "run $run: artnet-scan ${ours:-none} s, olad $ola s"
done
