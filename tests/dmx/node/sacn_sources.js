// sACN sources from the npm package `sacn` on one universe, each with its own CID and priority:
//   node sacn_sources.js IFACE_IP UNIVERSE TOTAL_SECONDS SOURCE...
// SOURCE is "CID_HEX:NAME:PRIORITY:FIRST:START_SECONDS:STOP_SECONDS": the source sends slots FIRST,
// FIRST+1 … FIRST+7 from START_SECONDS until STOP_SECONDS (0: until the end), and prints "NAME started T"
// and "NAME stopped T" on stdout, T the moment on the system's monotonic clock in milliseconds.
'use strict';
const { Sender } = require('sacn');

const [iface, universeText, totalSecondsText, ...specs] = process.argv.slice(2);
const universe = Number(universeText);
const now = () => process.hrtime.bigint() / 1000000n;
const payload = (first) => Object.fromEntries([1, 2, 3, 4, 5, 6, 7, 8].map((slot) => [slot, first + slot - 1]));

const senders = [];
for (const spec of specs) {
  const [cidHex, sourceName, priorityText, firstText, startText, stopText] = spec.split(':');
  const first = Number(firstText);
  const start = Number(startText);
  const stop = Number(stopText);
  // The sockets bind first; send once they are ready.
  setTimeout(() => {
    const sender = new Sender({
      universe,
      iface,
      reuseAddr: true,
      minRefreshRate: 25,
      defaultPacketOptions: {
        cid: Buffer.from(cidHex, 'hex'),
        sourceName,
        priority: Number(priorityText),
        useRawDmxValues: true,
      },
    });
    sender.on('error', (error) => console.error(sourceName + ':', error.message));
    senders.push(sender);
    sender.send({ payload: payload(first) });
    console.log(sourceName + ' started ' + now());
    if (stop > 0) {
      setTimeout(() => {
        senders.splice(senders.indexOf(sender), 1);
        sender.close();
        console.log(sourceName + ' stopped ' + now());
      }, (stop - start) * 1000);
    }
  }, 100 + start * 1000);
}
setTimeout(() => {
  for (const sender of senders) sender.close();
  process.exit(0);
}, Number(totalSecondsText) * 1000);
