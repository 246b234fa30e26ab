'use strict';
// Subscription churn against the live DMX monitor: one client subscribes to every topic given, waits for
// each answer, unsubscribes them all, waits again, and repeats for the given seconds. Then one last
// subscription must still be answered. Prints one JSON summary on stdout:
// {rounds, acks, errors: {CODE: n}, slowestRoundMs, lastAnswerMs, frameEvents, timeouts, error}.
//   node ws_dmx_churn.js URL SECONDS TOPIC...
const WebSocket = require('ws');

const [url, secondsText, ...topics] = process.argv.slice(2);
const seconds = Number(secondsText);
const summary = { rounds: 0, acks: 0, errors: {}, slowestRoundMs: 0, lastAnswerMs: null, frameEvents: 0, timeouts: 0, error: null };
const pending = new Map();
let nextId = 1;

function finish(error) {
  if (error) summary.error = String(error);
  process.stdout.write(JSON.stringify(summary) + '\n');
  process.exit(0);
}

const ws = new WebSocket(url);
ws.on('error', (e) => finish(e.message));
ws.on('close', () => finish(summary.error || 'closed'));
ws.on('message', (data) => {
  const m = JSON.parse(data.toString());
  if (m.type === 'event') { summary.frameEvents++; return; }
  const resolve = pending.get(m.id);
  if (!resolve) return;
  pending.delete(m.id);
  if (m.type === 'error') summary.errors[m.payload.code] = (summary.errors[m.payload.code] || 0) + 1;
  else summary.acks++;
  resolve();
});

function request(type, op) {
  const id = 'c' + nextId++;
  return new Promise((resolve) => {
    // Far beyond any answer on a busy machine: an unanswered request means a lock cycle.
    const timer = setTimeout(() => { pending.delete(id); summary.timeouts++; resolve(); }, 30000);
    pending.set(id, () => { clearTimeout(timer); resolve(); });
    ws.send(JSON.stringify({ id, type, op }));
  });
}

ws.on('open', async () => {
  const end = Date.now() + seconds * 1000;
  while (Date.now() < end) {
    const start = Date.now();
    await Promise.all(topics.map((t) => request('subscribe', t)));
    await Promise.all(topics.map((t) => request('unsubscribe', t)));
    summary.slowestRoundMs = Math.max(summary.slowestRoundMs, Date.now() - start);
    summary.rounds++;
  }
  const start = Date.now();
  await request('subscribe', topics[0]);
  summary.lastAnswerMs = Date.now() - start;
  ws.close();
  finish(null);
});
