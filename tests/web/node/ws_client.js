'use strict';
// A WebSocket peer for the tests: connects to the URL, sends the given text messages one after another,
// waiting for one reply to each, then closes with 1000 and prints a JSON summary on stdout:
// {opened, replies:[...], closeCode}. Exits on its own after the timeout.
const WebSocket = require('ws');

const [url, messagesJson, origin] = process.argv.slice(2);
const messages = JSON.parse(messagesJson || '[]');
const summary = { opened: false, replies: [], closeCode: null, error: null };
const options = origin ? { origin } : {};
const ws = new WebSocket(url, options);
const timer = setTimeout(() => { summary.error = 'timeout'; finish(); }, 10000);

function finish() {
  clearTimeout(timer);
  process.stdout.write(JSON.stringify(summary) + '\n');
  process.exit(0);
}

let next = 0;
function sendNext() {
  if (next < messages.length) ws.send(messages[next++]);
  else ws.close(1000, 'done');
}

ws.on('open', () => { summary.opened = true; sendNext(); });
ws.on('message', (data) => { summary.replies.push(data.toString()); sendNext(); });
ws.on('unexpected-response', (req, res) => { summary.error = 'status ' + res.statusCode; finish(); });
ws.on('error', (e) => { if (!summary.error) summary.error = String(e.message); });
ws.on('close', (code) => { summary.closeCode = code; finish(); });
