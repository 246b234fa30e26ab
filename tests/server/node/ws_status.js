'use strict';
// Subscribes to "server/status" over the server's WebSocket and writes every status pushed, one a line, on
// standard output as it comes, until a push carries the wanted status (exit 0) or the time is up (exit 1).
// Needs the `ws` package (NODE_PATH pointing at tests/web/node/node_modules).
//   node ws_status.js <ws url> <timeout ms> <status>
const WebSocket = require('ws');

const [url, timeoutText, wanted] = process.argv.slice(2);
const ws = new WebSocket(url);
// Writes a line; with an exit code, exits once it is written (on a pipe the write is asynchronous).
const say = (line, code) => process.stdout.write(line + '\n', () => { if (code !== undefined) process.exit(code); });
setTimeout(() => process.exit(1), Number(timeoutText) || 30000);
ws.on('open', () => ws.send(JSON.stringify({ id: 's', type: 'subscribe', op: 'server/status' })));
ws.on('message', (data) => {
  const text = data.toString();
  let message;
  try { message = JSON.parse(text); } catch (e) { say('not JSON: ' + text); return; }
  if (message.op !== 'server/status') return;
  if (message.type === 'response' && message.payload && message.payload.ack === 'subscribe') return;
  if (message.type === 'error' || !message.payload || typeof message.payload.status !== 'string') {
    say('error: ' + text, 3);
    return;
  }
  say(message.payload.status, message.payload.status === wanted ? 0 : undefined);
});
ws.on('error', (e) => say('error: ' + e.message, 2));
