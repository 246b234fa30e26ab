// Two sACN sources from the npm package `sacn` on one universe, with their own CIDs and priorities:
//   node sacn_two_sources.js IFACE_IP UNIVERSE HIGH_SECONDS TOTAL_SECONDS
// The high source (priority 150, first slots 150…) stops after HIGH_SECONDS ("high stopped T" on stdout, T
// the moment on the system's monotonic clock in milliseconds);
// the low one (priority 100, first slots 10…) goes on until TOTAL_SECONDS.
'use strict';
const { Sender } = require('sacn');

const [iface, universeText, highSecondsText, totalSecondsText] = process.argv.slice(2);
const universe = Number(universeText);
const source = (cidHex, sourceName, priority) =>
  new Sender({
    universe,
    iface,
    reuseAddr: true,
    minRefreshRate: 25,
    defaultPacketOptions: { cid: Buffer.from(cidHex, 'hex'), sourceName, priority, useRawDmxValues: true },
  });
const payload = (first) => Object.fromEntries([1, 2, 3, 4, 5, 6, 7, 8].map((slot) => [slot, first + slot - 1]));

const low = source('6e706d00000040008000000000000010', 'npm low', 100);
const high = source('6e706d00000040008000000000000150', 'npm high', 150);
low.on('error', (error) => console.error('low:', error.message));
high.on('error', (error) => console.error('high:', error.message));
// The sockets bind first; send once they are ready.
setTimeout(() => {
  low.send({ payload: payload(10) });
  high.send({ payload: payload(150) });
}, 100);
setTimeout(() => {
  high.close();
  console.log('high stopped ' + process.hrtime.bigint() / 1000000n);
}, Number(highSecondsText) * 1000);
setTimeout(() => {
  low.close();
  process.exit(0);
}, Number(totalSecondsText) * 1000);
