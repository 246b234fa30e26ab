#!/bin/sh
# venue-check with 5 % loss and the fabric tapped: everything is still found, the capture holds Art-Net,
# RDM, RDMnet (LLRP) and ACN (sACN) frames and tshark finds nothing malformed in it.
# Usage: venue_check_tap.sh VENUE_CHECK SCENE
set -u
venue_check=$1
scene=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
if ! "$venue_check" --scene "$scene" --seconds 120 --loss 0.05 --pcap "$dir/venue.pcap" > "$dir/report.json"; then
    echo "venue-check failed with loss 0.05:"; cat "$dir/report.json"; exit 1
fi
if ! command -v tshark > /dev/null 2>&1; then
    if [ -n "${CI:-}" ]; then echo "tshark is not installed: the venue capture cannot be decoded"; exit 1; fi
    echo "tshark is not installed: capture not decoded"
    if [ -n "${KORV_SKIP_LOG:-}" ]; then echo "demo_venue_check_tap: tshark is not installed" >> "$KORV_SKIP_LOG"; fi
    exit 77
fi
decode="tshark -n -r $dir/venue.pcap --enable-heuristic acn -o acn.dmx_enable:TRUE --enable-heuristic rdmnet_udp"
# This tshark decodes LLRP (UDP 5569) with its ACN dissector: LLRP counts when a frame on 5569 decodes as
# rdmnet or acn; sACN is acn on 5568.
fields=$($decode -T fields -e udp.dstport -e frame.protocols 2>/dev/null)
check() {
    if ! printf '%s\n' "$fields" | grep -Eq "$1"; then echo "no $2 frame in the capture"; exit 1; fi
}
check ':artnet' artnet
check ':rdm(:|$)' rdm
check '^5569.*:(rdmnet|acn)' "rdmnet (LLRP)"
check '^5568.*:acn' "acn (sACN)"
bad=$($decode -Y "_ws.malformed || _ws.expert.severity >= error" 2>/dev/null)
if [ -n "$bad" ]; then echo "tshark finds faults:"; printf '%s\n' "$bad" | head -20; exit 1; fi
exit 0
