'use strict';
// Subscribes to a topic over the server's WebSocket and prints "subscribed" once the server acknowledges
// it; then waits for an event of that topic whose payload holds every given member (<name>=<JSON value>,
// compared as JSON text), prints that event on standard output and exits 0, or exits 1 when the time is up
// (the last event of the topic printed). Needs the `ws` package (NODE_PATH pointing at
// tests/web/node/node_modules). With WS_EVENT_TRAIL set to a file, every event of the topic is appended
// to it as it comes, one a line, so that a test can follow the topic's course (a progress, the phases).
//   node ws_event.js <ws url> <timeout ms> <topic> <name>=<value>...
const fs = require('fs');
const WebSocket = require('ws');

const [url, timeoutText, topic, ...wanted] = process.argv.slice(2);
const members = wanted.map((item) => {
  const cut = item.indexOf('=');
  return [item.slice(0, cut), JSON.stringify(JSON.parse(item.slice(cut + 1)))];
});
const ws = new WebSocket(url);
let last = '';
// Writes a line; with an exit code, exits once it is written (on a pipe the write is asynchronous).
const say = (line, code) => process.stdout.write(line + '\n', () => { if (code !== undefined) process.exit(code); });
setTimeout(() => say('timeout; last event: ' + last, 1), Number(timeoutText) || 30000);
ws.on('open', () => ws.send(JSON.stringify({ id: 'e', type: 'subscribe', op: topic })));
ws.on('message', (data) => {
  const text = data.toString();
  let message;
  try { message = JSON.parse(text); } catch (e) { return; }
  if (message.op !== topic) return;
  if (message.type === 'response' && message.payload && message.payload.ack === 'subscribe') {
    say('subscribed');
    return;
  }
  if (message.type === 'error') {
    say('error: ' + text, 3);
    return;
  }
  if (message.type !== 'event' || !message.payload) return;
  last = text;
  if (process.env.WS_EVENT_TRAIL) fs.appendFileSync(process.env.WS_EVENT_TRAIL, text + '\n');
  if (members.every(([name, value]) => JSON.stringify(message.payload[name]) === value)) say(text, 0);
});
ws.on('error', (e) => say('error: ' + e.message, 2));
