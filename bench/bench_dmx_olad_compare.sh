#!/usr/bin/env bash
# Side-by-side reference for the sACN receive path: one sender (sacn-send) sends 1,000 universes at 44 Hz
# from a peer network namespace; in the receiving namespace sacn-watch (our receive stack) and olad (its
# E1.31 plugin with 16 input ports) each watch universes 1-16. Prints the CPU seconds each receiver used
# over the same run. Needs root (network namespaces) and OLA; the namespaces are removed at the end.
#
#   bench/bench_dmx_olad_compare.sh BUILD_DIR [SECONDS]
set -euo pipefail
build=${1:?build directory}
seconds=${2:-30}
tools=$build/tests/tools
tag=kdmx$$
ns_r=${tag}r ns_s=${tag}s
dir=$(mktemp -d /tmp/dmx-olad-compare-XXXXXX)
chmod 777 "$dir"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  # whatever still runs in our namespaces was started here
  for ns in "$ns_r" "$ns_s"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
  done
  wait 2>/dev/null || true
  ip netns del "$ns_r" 2>/dev/null || true
  ip netns del "$ns_s" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

ip netns add "$ns_r"
ip netns add "$ns_s"
ip link add "${tag}a" type veth peer name "${tag}b"
ip link set "${tag}a" netns "$ns_r"
ip link set "${tag}b" netns "$ns_s"
ip -n "$ns_r" addr add 10.201.77.1/24 brd + dev "${tag}a"
ip -n "$ns_s" addr add 10.201.77.2/24 brd + dev "${tag}b"
for ns in "$ns_r" "$ns_s"; do ip -n "$ns" link set lo up; done
ip -n "$ns_r" link set "${tag}a" up
ip -n "$ns_s" link set "${tag}b" up
ip -n "$ns_r" route add 224.0.0.0/4 dev "${tag}a"
ip -n "$ns_s" route add 224.0.0.0/4 dev "${tag}b"

for plugin in artnet dummy espnet ftdidmx gpio karate kinet milinst opendmx openpixelcontrol osc pathport renard \
              sandnet shownet spi stageprofi uartdmx usbdmx usbserial; do
  echo "enabled = false" > "$dir/ola-$plugin.conf"
done
printf 'enabled = true\nip = 10.201.77.1\ninput_ports = 16\noutput_ports = 0\nprepend_hostname = false\nrevision = 0.46\nignore_preview = true\ndscp = 0\ndraft_discovery = false\n' > "$dir/ola-e131.conf"
chown -R nobody "$dir"

ip netns exec "$ns_r" su -s /bin/sh nobody -c "exec olad -c $dir --no-http --no-register-with-dns-sd -l 1" > "$dir/olad.log" 2>&1 &
pids+=($!)
# OLA's clients start an olad of their own when none answers: ask nothing before olad listens.
for _ in $(seq 1 50); do
  ip netns exec "$ns_r" ss -ltn | grep -q '127.0.0.1:9010' && break
  sleep 0.2
done
for port in $(seq 0 15); do
  ip netns exec "$ns_r" su -s /bin/sh nobody -c "ola_patch -i -d 1 -p $port -u $((port + 1))"
done
olad_pid=$(pgrep -n -f "olad -c $dir")

ip netns exec "$ns_r" "$tools/sacn-watch" --interface "${tag}a" --universes "$(seq -s, 1 16)" \
  --seconds $((seconds + 30)) > "$dir/watch.out" &
pids+=($!)
sleep 1
watch_pid=$(pgrep -n -f "sacn-watch --interface ${tag}a")

cpu() { awk '{ printf "%.2f", ($14 + $15) / 100 }' "/proc/$1/stat"; }
olad_before=$(cpu "$olad_pid")
watch_before=$(cpu "$watch_pid")
frames=$((seconds * 44))
ip netns exec "$ns_s" "$tools/sacn-send" --bind 10.201.77.2 --universes 1-1000 --slots 512 --values 1,2,3 \
  --frames "$frames" --interval-ms 22.727 --count-first
olad_after=$(cpu "$olad_pid")
watch_after=$(cpu "$watch_pid")

echo "sender: 1000 universes x 512 slots at 44 Hz for $seconds s; receivers watch universes 1-16"
echo "sacn-watch CPU seconds: $(awk -v a="$watch_after" -v b="$watch_before" 'BEGIN { printf "%.2f", a - b }')"
echo "olad       CPU seconds: $(awk -v a="$olad_after" -v b="$olad_before" 'BEGIN { printf "%.2f", a - b }')"
echo "sacn-watch last line of universe 16: $(grep '"universe":16' "$dir/watch.out" | tail -1)"
