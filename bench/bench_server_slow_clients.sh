#!/usr/bin/env bash
# Slow clients against the production server (korvset-server, release build) inside a throw-away network
# namespace, on its loopback only: 8, 64 and 512 slow bodies, slow headers and idle WebSockets, each time
# followed by a normal client that signs in, creates a rig and asks for network/live over a WebSocket of
# its own (no rig runtime is open: the reply is the server's answer for that). Prints each step's time, how many slow connections the server still holds and the server's
# memory and descriptors per slow connection, and how long idle WebSockets that answer no ping stay open.
# Needs root, curl and python3.
#   bench/bench_server_slow_clients.sh BUILD_DIR [COUNT...]
set -euo pipefail
build=$(cd "${1:?build directory}" && pwd)
shift
counts=("${@:-8 64 512}")
. "$(dirname "$0")/BenchSupport.sh"
bench_require_server "$build" curl python3 ip

bench_workspace kslow
tag=$BENCH_TAG dir=$BENCH_DIR
nsa=${tag}a nsb=${tag}b
port=3080
bench_namespaces "$tag" "$nsa" 10.78.0.1 "$nsb" 10.78.0.2

bench_load
bench_server_start "$BENCH_SERVER" "$nsa" "$dir/root" "$port" slow
# shellcheck disable=SC2068  # the counts are words
ip netns exec "$nsa" python3 "$(dirname "$0")/bench_server_slow_clients.py" "$port" "$BENCH_SERVER_PID" ${counts[@]}
