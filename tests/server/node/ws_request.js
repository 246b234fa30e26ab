'use strict';
// Sends one request over the server's WebSocket and prints the reply to it on standard output; exits 0 on a
// "response", 1 on an error reply or when the time is up. Needs the `ws` package (NODE_PATH pointing at
// tests/web/node/node_modules).
//   node ws_request.js <ws url> <timeout ms> <op> [payload JSON]
const WebSocket = require('ws');

const [url, timeoutText, op, payloadText] = process.argv.slice(2);
const ws = new WebSocket(url);
const id = 'req-' + process.pid;
const done = (code, text) => { process.stdout.write(text + '\n'); process.exit(code); };
setTimeout(() => done(1, 'timeout waiting for the reply to ' + op), Number(timeoutText) || 30000);
ws.on('open', () => {
  const request = { id, type: 'request', op };
  if (payloadText) request.payload = JSON.parse(payloadText);
  ws.send(JSON.stringify(request));
});
ws.on('message', (data) => {
  const text = data.toString();
  let message;
  try { message = JSON.parse(text); } catch (e) { return; }
  if (message.id !== id) return;
  done(message.type === 'response' ? 0 : 1, text);
});
ws.on('error', (e) => done(2, 'error: ' + e.message));
