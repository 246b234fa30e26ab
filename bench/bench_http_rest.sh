#!/usr/bin/env bash
# REST route figures over http-harness (fake services, one I/O thread):
#   1. wrk on a device command route (POST /api/device/{id}/reboot): requests/s and latency percentiles;
#   2. a 1 GiB streamed gateway upload with curl -F: MiB/s and the server's RSS growth (peak over start).
#
#   bench/bench_http_rest.sh BUILD_DIR [SECONDS] [CONNECTIONS]
set -euo pipefail
build=${1:?build directory}
seconds=${2:-10}
connections=${3:-16}
harness=$build/tests/tools/http-harness
dir=$(mktemp -d /tmp/http-rest-bench-XXXXXX)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

mkfifo "$dir/port"
"$harness" --port 0 --spool-dir "$dir/spool" --image-dir "$dir/images" > "$dir/port" &
pid=$!
read -r port < "$dir/port"
base=http://127.0.0.1:$port

cat > "$dir/post.lua" <<'LUA'
wrk.method = "POST"
LUA
echo "load average $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs"
echo "== wrk: POST /api/device/dev-1/reboot, 1 thread, $connections connections, ${seconds}s"
wrk -t1 -c"$connections" -d"${seconds}s" --latency -s "$dir/post.lua" "$base/api/device/dev-1/reboot" |
  grep -E "Requests/sec|Latency|50%|90%|99%|requests in|Non-2xx"

echo "== 1 GiB streamed gateway upload"
truncate -s 1G "$dir/big.bin"
echo 5 > "/proc/$pid/clear_refs" 2>/dev/null || true
rss_before=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
cpu_ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
ticks_before=$(cpu_ticks)
result=$(curl -s -o /dev/null -w '%{http_code} %{time_total} %{size_upload}' -F "file=@$dir/big.bin;filename=big.bin" \
  "$base/api/device/dev-1/kaldor/firmware-upload")
peak=$(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status")
cpu=$(awk -v a="$ticks_before" -v b="$(cpu_ticks)" -v hz="$(getconf CLK_TCK)" 'BEGIN {printf "%.2f", (b - a) / hz}')
read -r code secs bytes <<< "$result"
echo "status $code, $(awk -v b="$bytes" -v s="$secs" 'BEGIN {printf "%.0f MiB/s (%.2f s)", b / 1048576 / s, s}')," \
  "RSS growth $((peak - rss_before)) KiB (peak $peak KiB, start $rss_before KiB)," \
  "server CPU ${cpu} s (load average $(cut -d' ' -f1 /proc/loadavg))"
