'use strict';
// Watches live DMX universes and checks what they show: subscribes to every topic given, and for each frame
// event of a topic compares its first four slots with EXPECTED. Until a topic's first matching frame its
// frames only count as waiting; after it, every frame that does not match (or is stale) is counted as a
// fault, with the first one kept as a sample. After SECONDS prints one JSON summary on stdout:
// {topics, acks, errors: {CODE: n}, frames, matching, faults, waiting, silent: [topic...], firstMatchMs: max,
// sample, error}. Needs the `ws` package (NODE_PATH pointing at tests/web/node/node_modules).
//   node ws_dmx_check.js URL SECONDS EXPECTED TOPIC...
const WebSocket = require('ws');

const [url, secondsText, expectedText, ...topics] = process.argv.slice(2);
const expected = Number(expectedText);
const started = Date.now();
const state = new Map(topics.map((t) => [t, { matched: false }]));
const summary = { topics: topics.length, acks: 0, errors: {}, frames: 0, matching: 0, faults: 0, waiting: 0,
  silent: [], firstMatchMs: 0, sample: null, error: null };
let finished = false;
const finish = (error) => {
  if (finished) return;
  finished = true;
  if (error && !summary.error) summary.error = String(error);
  summary.silent = topics.filter((t) => !state.get(t).matched);
  process.stdout.write(JSON.stringify(summary) + '\n', () => process.exit(0));
};
setTimeout(() => finish(null), (Number(secondsText) || 20) * 1000);
process.on('SIGTERM', () => finish(null));

const ws = new WebSocket(url);
ws.on('error', (e) => finish(e.message));
ws.on('close', () => finish('closed'));
ws.on('open', () => topics.forEach((op, i) => ws.send(JSON.stringify({ id: 'c' + i, type: 'subscribe', op }))));
ws.on('message', (data) => {
  const message = JSON.parse(data.toString());
  if (message.type === 'event') {
    const topic = state.get(message.op);
    if (!topic) return;
    const payload = message.payload || {};
    const slots = Array.isArray(payload.slots) ? payload.slots : [];
    summary.frames++;
    const matches = !payload.stale && slots.length >= 4 && slots.slice(0, 4).every((v) => v === expected);
    if (matches) {
      summary.matching++;
      if (!topic.matched) {
        topic.matched = true;
        summary.firstMatchMs = Math.max(summary.firstMatchMs, Date.now() - started);
      }
    } else if (topic.matched) {
      summary.faults++;
      if (!summary.sample) summary.sample = { op: message.op, stale: !!payload.stale, slots: slots.slice(0, 8) };
    } else {
      summary.waiting++;
    }
    return;
  }
  if (!String(message.id || '').startsWith('c')) return;
  if (message.type === 'error') {
    const code = (message.payload && message.payload.code) || 'unknown';
    summary.errors[code] = (summary.errors[code] || 0) + 1;
  } else {
    summary.acks++;
  }
});
