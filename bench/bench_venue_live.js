'use strict';
// The demo venue's "network/live" as a client sees it, over the server's WebSocket.
//   node bench_venue_live.js WS_URL wait WANTED TIMEOUT_MS   asks every 200 ms (one request at a time)
//        until WANTED devices with an RDM UID and a non-empty RDM device label are listed; prints
//        {"labelled", "devices", "error"}
//   node bench_venue_live.js WS_URL time COUNT               COUNT requests one after another; prints
//        {"p50Ms", "p99Ms", "maxMs", "bytes", "error"}
// Needs the `ws` package (NODE_PATH pointing at tests/web/node/node_modules).
const WebSocket = require('ws');

const [url, mode, countText, timeoutText] = process.argv.slice(2);
const wanted = Number(countText);
const result = { error: null };
let finished = false;
const finish = (error) => {
  if (finished) return;
  finished = true;
  if (error) result.error = String(error);
  process.stdout.write(JSON.stringify(result) + '\n', () => process.exit(error ? 1 : 0));
};
setTimeout(() => finish('timeout'), mode === 'wait' ? Number(timeoutText) || 600000 : 600000);

const ws = new WebSocket(url, { maxPayload: 1 << 30 });
let sent = 0;
let askedAt = 0n;
const times = [];
const ask = () => {
  askedAt = process.hrtime.bigint();
  ws.send(JSON.stringify({ id: 'bench' + ++sent, type: 'request', op: 'network/live' }));
};
ws.on('error', (e) => finish(e.message));
ws.on('open', ask);
ws.on('message', (raw) => {
  const text = raw.toString();
  if (!text.includes('"op":"network/live"') || !text.includes('"bench' + sent + '"')) return;
  const elapsedMs = Number(process.hrtime.bigint() - askedAt) / 1e6;
  if (mode === 'wait') {
    let data = {};
    try { data = JSON.parse(text).payload.data || {}; } catch (e) { data = {}; }
    const devices = data.devices || [];
    result.devices = devices.length;
    result.labelled = devices.filter((d) => d.rdmUid && d.rdmDeviceLabel).length;
    if (result.labelled >= wanted) finish(null);
    else setTimeout(ask, 200);
    return;
  }
  times.push(elapsedMs);
  result.bytes = Buffer.byteLength(text);
  if (times.length < wanted) return ask();
  times.sort((a, b) => a - b);
  const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
  result.p50Ms = Number(at(0.5).toFixed(1));
  result.p99Ms = Number(at(0.99).toFixed(1));
  result.maxMs = Number(times[times.length - 1].toFixed(1));
  finish(null);
});
