'use strict';
// A client of the live DMX viewer: subscribes to every topic given ("network/dmx-universe/<protocol>/<n>"),
// writes READY_FILE once every subscription is answered, counts the frame events that arrive, and on
// SIGTERM (or after SECONDS) prints one JSON summary on stdout: {acks, errors: {CODE: n}, frameEvents, error}.
// Needs the `ws` package (NODE_PATH pointing at tests/web/node/node_modules). LOCAL_ADDRESS, when set, is
// the address it connects from (another loopback address is another client to the server).
//   node ws_dmx_viewer.js URL SECONDS READY_FILE TOPIC...
const fs = require('fs');
const WebSocket = require('ws');

const [url, secondsText, readyFile, ...topics] = process.argv.slice(2);
const summary = { acks: 0, errors: {}, frameEvents: 0, error: null };
let finished = false;
const finish = (error) => {
  if (finished) return;
  finished = true;
  if (error && !summary.error) summary.error = String(error);
  process.stdout.write(JSON.stringify(summary) + '\n', () => process.exit(0));
};
setTimeout(() => finish(null), (Number(secondsText) || 60) * 1000);
process.on('SIGTERM', () => finish(null));

const ws = new WebSocket(url, process.env.LOCAL_ADDRESS ? { localAddress: process.env.LOCAL_ADDRESS } : {});
ws.on('error', (e) => finish(e.message));
ws.on('close', () => finish('closed'));
ws.on('open', () => topics.forEach((op, i) => ws.send(JSON.stringify({ id: 'v' + i, type: 'subscribe', op }))));
ws.on('message', (data) => {
  const message = JSON.parse(data.toString());
  if (message.type === 'event') {
    summary.frameEvents++;
    return;
  }
  if (!String(message.id || '').startsWith('v')) return;
  if (message.type === 'error') {
    const code = (message.payload && message.payload.code) || 'unknown';
    summary.errors[code] = (summary.errors[code] || 0) + 1;
  } else {
    summary.acks++;
  }
  if (summary.acks + Object.values(summary.errors).reduce((a, b) => a + b, 0) === topics.length) {
    fs.writeFileSync(readyFile, JSON.stringify(summary) + '\n');
  }
});
