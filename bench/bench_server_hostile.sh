#!/usr/bin/env bash
# Hostile peers and clients against the production server (korvset-server, release build): three throw-away
# namespaces on one switch, the server (10.79.0.1, rig runtime active, a fresh writable root each case), the
# real node (artnet-node with two RDM responders, 10.79.0.2) and the hostile peers (10.79.0.3 and
# 10.79.0.10-15); the hostile clients of the API come from 127.0.0.2-250 in the server's namespace. Cases:
#   flood       six nodes, each answering ArtPoll and sending an ArtTodData of 6,000 UIDs (then the real node),
#               beside one reading viewer of network/live (the longest gap between its pushes;
#               BENCH_FLOOD_VIEWER=0 leaves it out)
#   tod         one host's half-finished ArtTodData sequences over every bind index and Port byte
#   llrp        10,000 LLRP targets (probe replies, distinct CIDs) on one host (llrp-responder)
#   signet      300 made-up Sig-Net nodes on one host (signet-node --count 300, open mode on both sides); the
#               real node of this case is a Sig-Net node (signet-node)
#   malformed   a minute of garbled, truncated and over-long Art-Net, sACN, LLRP and Sig-Net datagrams
#   readers     520 slow readers (pipelined requests, 2 KiB read every 5 s)
#   websockets  520 chatty WebSockets (answer pings, a small request every 2 s) beside one reading viewer
#   upload      a fair upload (a 3 MiB dashboard image at 64 KiB/s) beside 520 slow bodies
# Each case starts the real node a while into its load and runs a normal client every 2 s
# (BenchClients.normal_client: sign-in, POST /api/network/groups, GET /api/rigs, network/live with its
# first push) and counts the devices network/live lists at the end of the load.
# Prints one JSON line per case, then the table against the goals and, under it, what the hostile clients,
# the reading viewer and the fair upload saw. Needs root, curl, python3 and the
# built tests/tools artnet-node, llrp-responder and signet-node.
# Every case stops by itself (about 9 minutes for all).
# BENCH_KEEP=DIR keeps each case's writable root and server output there.
#   bench/bench_server_hostile.sh BUILD_DIR [CASE...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?build directory}" && pwd)
shift
all=(flood tod llrp signet malformed readers websockets upload)
cases=("${@:-${all[@]}}")
. "$here/BenchSupport.sh"
bench_require_server "$build" curl python3 ip prlimit
need=(artnet-node)
[[ " ${cases[*]} " == *" llrp "* ]] && need+=(llrp-responder)
[[ " ${cases[*]} " == *" signet "* ]] && need+=(signet-node)
for tool in "${need[@]}"; do
  [ -x "$build/tests/tools/$tool" ] || { echo "$tool is not built (tests/tools)" >&2; exit 1; }
done

bench_workspace kh
tag=$BENCH_TAG dir=$BENCH_DIR
port=3080
bench_lan "$tag" s 10.79.0.1 n 10.79.0.2 p 10.79.0.3
for host in $(seq 10 15); do ip -n "${tag}p" addr add "10.79.0.$host/24" dev "${tag}p"; done
bench_load

results=$dir/results.jsonl
for case in "${cases[@]}"; do
  case $case in flood|tod|llrp|signet|malformed|readers|websockets|upload) ;; *) echo "unknown case $case" >&2; exit 2 ;; esac
  root=$dir/$case/root
  bench_server_start "$BENCH_SERVER" "${tag}s" "$root" "$port" "hostile-$case"
  rig=$(bench_new_rig "Hostile $case")
  bench_call POST /api/rig/runtime "{\"mode\":\"active\",\"rigId\":\"$rig\"}" > /dev/null
  bench_expect 200
  if [ "$case" = signet ]; then
    bench_call POST /api/server/settings '{"server":{"protocols":{"signet":{"mode":"active","securityMode":"open"}}}}' > /dev/null
    bench_expect 200
  fi
  settings=$(printf '{"port":%d,"pid":%d,"root":"%s","server_ip":"10.79.0.1","broadcast":"10.79.0.255","node_ip":"10.79.0.2","node_ns":"%s","node_interface":"%s","peer_ns":"%s","peer_interface":"%s","peer_hosts":["10.79.0.10","10.79.0.11","10.79.0.12","10.79.0.13","10.79.0.14","10.79.0.15"],"artnet_node":"%s","llrp_responder":"%s","signet_node":"%s"}' \
    "$port" "$BENCH_SERVER_PID" "$root" "${tag}n" "${tag}n" "${tag}p" "${tag}p" \
    "$build/tests/tools/artnet-node" "$build/tests/tools/llrp-responder" "$build/tests/tools/signet-node")
  ip netns exec "${tag}s" python3 "$here/bench_server_hostile.py" case "$case" "$settings" | tee -a "$results"
  bench_server_stop
  if [ -n "${BENCH_KEEP:-}" ]; then mkdir -p "$BENCH_KEEP" && cp -r "$dir/$case" "$BENCH_KEEP/"; fi
  rm -rf "$root"
done
bench_load
python3 - "$results" <<'EOF'
import json, sys
rows = [json.loads(line) for line in open(sys.argv[1]) if line.strip()]
goal = lambda ok: "" if ok else " ✗"
print("\ncase       | real node listed / time | normal client served / worst latency | RSS MiB | fds  | log bytes")
print("goal       | listed ≤ 30 s           | every probe, ≤ 1000 ms               | ≤ 300   |      | ≤ 10 MB")
for r in rows:
    if "not run" in r:
        print(f"{r['case']:10s} | not run: {r['not run']}")
        continue
    listed = r["node listed s"]
    node = (f"listed {listed:.1f} s" if listed is not None else f"not listed ({r['node last answer']})") + \
        goal(listed is not None and listed <= 30)
    worst = r["worst ms"] or 0
    client = f"{r['served']}/{r['probes']}, worst {worst} ms" + goal(r["served"] == r["probes"] and worst <= 1000)
    print(f"{r['case']:10s} | {node:23s} | {client:36s} | {r['rss MiB']:4d}{goal(r['rss MiB'] <= 300):3s} | "
          f"{r['fds']:4d} | {r['log bytes']}{goal(r['log bytes'] <= 10_000_000)}")
print("\nbeside them (RSS at the end, packet captures, what the hostile clients saw, the worst probe's steps):")
for r in rows:
    if "not run" in r:
        continue
    notes = [f"devices listed {r['devices listed']}", f"RSS at the end {r['rss end MiB']} MiB", f"captures {r['capture bytes']} bytes"]
    notes += [f"{key} {json.dumps(r[key])}" for key in ("crowd", "viewer", "upload") if key in r]
    notes.append(f"worst probe {json.dumps(r['worst steps'])}")
    if r["first failure"]:
        notes.append(f"first failed probe at {json.dumps(r['first failure'])}")
    print(f"{r['case']:10s} " + "; ".join(notes))
EOF
