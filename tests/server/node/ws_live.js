'use strict';
// Asks the server for "network/live" over its WebSocket once a second until the reply's text holds every
// given needle (or the time is up), then prints that reply on standard output. A needle "@<list>=<id>"
// holds when the device list <list> of the reply's data ("devices" or "disconnected") has an entry with
// that id. Needs the `ws` package (NODE_PATH pointing at tests/web/node/node_modules).
//   node ws_live.js <ws url> <timeout ms> <needle>...
const WebSocket = require('ws');

const [url, timeoutText, ...needles] = process.argv.slice(2);
const ws = new WebSocket(url);
let last = '';
let sent = 0;
// Exits once the reply is written: on a pipe the write is asynchronous, and a long reply would be cut.
let finished = false;
const done = (code) => {
  if (finished) return;
  finished = true;
  process.stdout.write(last + '\n', () => process.exit(code));
};
setTimeout(() => done(1), Number(timeoutText) || 30000);
const holds = (text, needle) => {
  if (!needle.startsWith('@')) return text.includes(needle);
  const cut = needle.indexOf('=');
  const list = needle.slice(1, cut), id = needle.slice(cut + 1);
  let data;
  try { data = JSON.parse(text).payload.data; } catch (e) { return false; }
  return Boolean(data && Array.isArray(data[list]) && data[list].some((device) => device.id === id));
};
const ask = () => ws.send(JSON.stringify({ id: String(++sent), type: 'request', op: 'network/live' }));
ws.on('open', ask);
ws.on('message', (data) => {
  const text = data.toString();
  if (!text.includes('"op":"network/live"')) return;
  last = text;
  if (needles.every((needle) => holds(text, needle))) done(0);
  else setTimeout(ask, 1000);
});
ws.on('error', (e) => { last = 'error: ' + e.message; done(2); });
