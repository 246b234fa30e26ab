'use strict';
// Sends each given JSON text over the server's WebSocket, in order, as soon as it opens, and writes every
// message received on standard output, one a line, until `count` have come (exit 0) or the time is up
// (exit 1). Needs the `ws` package (NODE_PATH pointing at tests/web/node/node_modules).
//   node ws_exchange.js <ws url> <timeout ms> <count> <json text>...
const WebSocket = require('ws');

const [url, timeoutText, countText, ...texts] = process.argv.slice(2);
const ws = new WebSocket(url);
let received = 0;
// Writes a line; with an exit code, exits once it is written (on a pipe the write is asynchronous).
const say = (line, code) => process.stdout.write(line + '\n', () => { if (code !== undefined) process.exit(code); });
setTimeout(() => say('timeout', 1), Number(timeoutText) || 30000);
ws.on('open', () => texts.forEach((text) => ws.send(text)));
ws.on('message', (data) => {
  received += 1;
  say(data.toString(), received >= Number(countText) ? 0 : undefined);
});
ws.on('error', (e) => say('error: ' + e.message, 2));
