'use strict';
// A scripted WebSocket peer for the tests: runs the steps given as JSON against the URL and prints a JSON
// summary on stdout: {clients: [{opened, messages: [...], closeCode, error}]}.
// Steps: {c, open, from?: address (the local address it connects from)} | {c, send: text, repeat?: n (the text n times)} | {c, binary: text} | {c, await: n, ms} (until client c has n
// messages or ms passed) | {sleep: ms} | {c, close} | {mark: text} (prints "mark <text>" at once) | {echo: true} (from
// then on prints each message as it arrives: "message <c> <text>") | {waitFile: path, ms} (until the file exists or ms
// passed): marks, echoes and files let a test follow the script and tell it when to go on.
// Exits on its own after TIMEOUT_MS (default 30 s).
//   node ws_script.js URL STEPS [TIMEOUT_MS]
const fs = require('fs');
const WebSocket = require('ws');

const [url, stepsJson, timeoutText] = process.argv.slice(2);
const steps = JSON.parse(stepsJson || '[]');
const clients = [];
let echo = false;
const timer = setTimeout(() => finish('timeout'), Number(timeoutText) || 30000);

function finish(error) {
  clearTimeout(timer);
  const out = clients.map((c) => ({ opened: c.opened, messages: c.messages, closeCode: c.closeCode, error: c.error }));
  process.stdout.write(JSON.stringify({ clients: out, error: error || null }) + '\n');
  process.exit(0);
}

function client(i) {
  if (!clients[i]) clients[i] = { ws: null, opened: false, messages: [], closeCode: null, error: null, waiters: [] };
  return clients[i];
}

function notify(c) { c.waiters.forEach((w) => w()); }

function open(c, from) {
  return new Promise((resolve) => {
    c.ws = new WebSocket(url, { maxPayload: 64 * 1024 * 1024, ...(from ? { localAddress: from } : {}) });
    c.ws.on('open', () => { c.opened = true; resolve(); });
    c.ws.on('message', (data) => {
      c.messages.push(data.toString());
      if (echo) process.stdout.write('message ' + clients.indexOf(c) + ' ' + data.toString() + '\n');
      notify(c);
    });
    c.ws.on('error', (e) => { if (!c.error) c.error = String(e.message); resolve(); notify(c); });
    c.ws.on('close', (code) => { c.closeCode = code; resolve(); notify(c); });
  });
}

function waitFor(c, pred, ms) {
  return new Promise((resolve) => {
    if (pred()) return resolve();
    const t = setTimeout(done, ms);
    function done() { clearTimeout(t); c.waiters = c.waiters.filter((w) => w !== check); resolve(); }
    function check() { if (pred()) done(); }
    c.waiters.push(check);
  });
}

(async () => {
  for (const s of steps) {
    const c = s.c !== undefined ? client(s.c) : null;
    if (s.open) await open(c, s.from);
    else if (s.send !== undefined) c.ws.send(s.repeat ? s.send.repeat(s.repeat) : s.send);
    else if (s.binary !== undefined) c.ws.send(Buffer.from(s.binary), { binary: true });
    else if (s.await !== undefined) await waitFor(c, () => c.messages.length >= s.await || c.closeCode !== null, s.ms || 5000);
    else if (s.sleep !== undefined) await new Promise((r) => setTimeout(r, s.sleep));
    else if (s.close) { c.ws.close(1000, 'done'); await waitFor(c, () => c.closeCode !== null, 3000); }
    else if (s.mark !== undefined) process.stdout.write('mark ' + s.mark + '\n');
    else if (s.echo !== undefined) echo = Boolean(s.echo);
    else if (s.waitFile !== undefined) {
      const until = Date.now() + (s.ms || 30000);
      while (!fs.existsSync(s.waitFile) && Date.now() < until) await new Promise((r) => setTimeout(r, 20));
    }
  }
  finish(null);
})();
