'use strict';
// A WebSocket peer for the tests: connects to the URL, sends the given text messages one after another,
// waiting for one reply to each, then closes with 1000 and prints a JSON summary on stdout:
// {opened, replies:[...], received, closeCode, error}. Exits on its own after the timeout.
// The optional fourth argument is a JSON object of behaviours:
//   pauseUntilFile: stop reading from the socket after the open until this file exists (a client that
//              stops reading);
//   stay:      after the messages, wait for the server to close instead of closing;
//   timeoutMs: the overall time limit (10000).
const fs = require('fs');
const WebSocket = require('ws');

const [url, messagesJson, origin, behaviourJson] = process.argv.slice(2);
const messages = JSON.parse(messagesJson || '[]');
const behaviour = JSON.parse(behaviourJson || '{}');
const summary = { opened: false, replies: [], received: 0, closeCode: null, error: null };
const options = origin ? { origin } : {};
const ws = new WebSocket(url, options);
const timer = setTimeout(() => { summary.error = 'timeout'; finish(); }, behaviour.timeoutMs || 10000);

function finish() {
  clearTimeout(timer);
  process.stdout.write(JSON.stringify(summary) + '\n');
  process.exit(0);
}

let next = 0;
function sendNext() {
  if (next < messages.length) ws.send(messages[next++]);
  else if (!behaviour.stay) ws.close(1000, 'done');
}

ws.on('open', () => {
  summary.opened = true;
  if (behaviour.pauseUntilFile) {
    ws._socket.pause();
    const poll = setInterval(() => {
      if (!fs.existsSync(behaviour.pauseUntilFile)) return;
      clearInterval(poll);
      ws._socket.resume();
    }, 20);
  }
  sendNext();
});
ws.on('message', (data) => {
  summary.received++;
  if (summary.replies.length < 100) summary.replies.push(data.toString().slice(0, 200));
  if (summary.replies.length <= messages.length) sendNext();
});
ws.on('unexpected-response', (req, res) => { summary.error = 'status ' + res.statusCode; finish(); });
ws.on('error', (e) => { if (!summary.error) summary.error = String(e.message); });
ws.on('close', (code) => { summary.closeCode = code; finish(); });
