#!/usr/bin/env bash
# Side-by-side reference for the sACN receive path: one sender (sacn-send) sends 1,000 universes at 44 Hz
# from a peer network namespace; in the receiving namespace sacn-watch (our receive stack) and olad (its
# E1.31 plugin with 16 input ports) each watch universes 1-16. Prints the CPU seconds each receiver used
# over the same run, sacn-watch's receive thread on its own, and how often each process was woken (on a
# virtual machine a wake costs more than the datagram's work: the figures that move with machine load).
# sacn-floor beside them joins the same groups and waits and reads as the host UDP socket does, with the
# same 2 ms coalescing window, but drops what it reads: the kernel's share, which no receive stack woken
# by the traffic goes below.
# Needs root (network namespaces) and OLA; the namespaces are removed at the end.
#
#   bench/bench_dmx_olad_compare.sh BUILD_DIR [SECONDS]
set -euo pipefail
build=${1:?build directory}
seconds=${2:-30}
tools=$build/tests/tools
. "$(dirname "$0")/BenchSupport.sh"
bench_workspace kdmx
tag=$BENCH_TAG dir=$BENCH_DIR
ns_r=${tag}r ns_s=${tag}s

bench_namespaces "$tag" "$ns_r" 10.201.77.1 "$ns_s" 10.201.77.2
bench_ola_sacn_receiver "$ns_r" "$dir" 10.201.77.1
olad_pid=$BENCH_OLAD_PID

ip netns exec "$ns_r" "$tools/sacn-watch" --interface "${tag}a" --universes "$(seq -s, 1 16)" \
  --seconds $((seconds + 30)) > "$dir/watch.out" &
watch_pid=$!
ip netns exec "$ns_r" "$tools/sacn-floor" --address 10.201.77.1 --universes 16 --seconds $((seconds + 30)) \
  > "$dir/floor.out" &
floor_pid=$!
for _ in $(seq 1 50); do grep -q '"universe":16' "$dir/watch.out" 2>/dev/null && break; sleep 0.1; done

olad_before=$(bench_cpu "$olad_pid") olad_wakes=$(bench_wakes "$olad_pid")
watch_before=$(bench_cpu "$watch_pid") watch_wakes=$(bench_wakes "$watch_pid")
receive_before=$(bench_thread_cpu "$watch_pid" udp-rx-5568) receive_wakes=$(bench_wakes "$watch_pid" udp-rx-5568)
floor_before=$(bench_cpu "$floor_pid") floor_wakes=$(bench_wakes "$floor_pid")
frames=$((seconds * 44))
ip netns exec "$ns_s" "$tools/sacn-send" --bind 10.201.77.2 --universes 1-1000 --slots 512 --values 1,2,3 \
  --frames "$frames" --interval-ms 22.727 --count-first
olad_after=$(bench_cpu "$olad_pid") olad_wakes=$(($(bench_wakes "$olad_pid") - olad_wakes))
watch_after=$(bench_cpu "$watch_pid") watch_wakes=$(($(bench_wakes "$watch_pid") - watch_wakes))
receive_after=$(bench_thread_cpu "$watch_pid" udp-rx-5568) receive_wakes=$(($(bench_wakes "$watch_pid" udp-rx-5568) - receive_wakes))
floor_after=$(bench_cpu "$floor_pid") floor_wakes=$(($(bench_wakes "$floor_pid") - floor_wakes))

difference() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a - b }'; }
echo "sender: 1000 universes x 512 slots at 44 Hz for $seconds s; receivers watch universes 1-16"
echo "sacn-watch CPU seconds: $(difference "$watch_after" "$watch_before"), woken $watch_wakes times (receive thread $(difference "$receive_after" "$receive_before") CPU-s, woken $receive_wakes times)"
echo "olad       CPU seconds: $(difference "$olad_after" "$olad_before"), woken $olad_wakes times"
echo "sacn-floor CPU seconds: $(difference "$floor_after" "$floor_before"), woken $floor_wakes times (reads and drops)"
echo "sacn-watch last line of universe 16: $(grep '"universe":16' "$dir/watch.out" | tail -1)"
bench_load
