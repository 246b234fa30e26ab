'use strict';
// Times a rig start as a client sees it: opens the server's WebSocket, then POSTs /api/rig/runtime
// {"mode":"active","rigId":RIG} and asks for "network/live" every 50 ms (one request at a time) until
// COUNT devices with an RDM UID and a non-empty RDM device label are listed under "devices". Prints one
// JSON line: {seconds (from just before the POST to that reply), quarters (the seconds at which a quarter,
// half and three quarters of COUNT were first listed so), devices, labelled, disconnected (the counts of
// the last reply), error}.
// Needs the `ws` package (NODE_PATH pointing at tests/web/node/node_modules).
//   node ws_time_to_devices.js BASE_URL RIG COUNT TIMEOUT_MS     (BASE_URL like http://127.0.0.1:3080)
const http = require('http');
const WebSocket = require('ws');

const [base, rig, countText, timeoutText] = process.argv.slice(2);
const wanted = Number(countText);
const result = { seconds: null, quarters: [], devices: 0, labelled: 0, disconnected: 0, error: null };
let finished = false;
const finish = (error) => {
  if (finished) return;
  finished = true;
  if (error) result.error = String(error);
  process.stdout.write(JSON.stringify(result) + '\n', () => process.exit(error ? 1 : 0));
};
setTimeout(() => finish('timeout'), Number(timeoutText) || 60000);

let start = null;
let sent = 0;
const ws = new WebSocket(base.replace(/^http/, 'ws') + '/ws');
const ask = () => ws.send(JSON.stringify({ id: 'live' + ++sent, type: 'request', op: 'network/live' }));
ws.on('error', (e) => finish(e.message));
ws.on('open', () => {
  const body = JSON.stringify({ mode: 'active', rigId: rig });
  const request = http.request(base + '/api/rig/runtime', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) },
  }, (reply) => {
    let text = '';
    reply.on('data', (chunk) => { text += chunk; });
    reply.on('end', () => {
      if (reply.statusCode !== 200) finish('runtime start answered ' + reply.statusCode + ': ' + text);
      else ask();
    });
  });
  request.on('error', (e) => finish(e.message));
  start = process.hrtime.bigint();
  request.end(body);
});
ws.on('message', (text) => {
  const message = JSON.parse(text.toString());
  if (message.op !== 'network/live' || !String(message.id || '').startsWith('live')) return;
  const data = (message.payload && message.payload.data) || {};
  const devices = data.devices || [];
  result.devices = devices.length;
  result.disconnected = (data.disconnected || []).length;
  result.labelled = devices.filter((d) => d.rdmUid && d.rdmDeviceLabel).length;
  const elapsed = Number(process.hrtime.bigint() - start) / 1e9;
  while (result.quarters.length < 3 && result.labelled >= (wanted * (result.quarters.length + 1)) / 4) {
    result.quarters.push(elapsed);
  }
  if (result.labelled >= wanted) {
    result.seconds = elapsed;
    finish(null);
  } else {
    setTimeout(ask, 50);
  }
});
