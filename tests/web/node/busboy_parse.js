'use strict';
// Reads a JSON list of multipart cases from the file named on the command line and writes, for each,
// what busboy made of it: {ok, error, parts:[{name, filename, mimeType, data}]} (names and data base64).
// Each case: {contentType, chunks:[base64...]}; the chunks are written separately, so a boundary can be
// split across writes exactly as the C++ side splits it.
const fs = require('fs');
const busboy = require('busboy');

function b64(text) { return Buffer.from(text, 'utf8').toString('base64'); }

function parseCase(c) {
  return new Promise((resolve) => {
    const parts = [];
    let settled = false;
    const done = (result) => { if (!settled) { settled = true; resolve(result); } };
    let bb;
    try {
      bb = busboy({
        headers: { 'content-type': c.contentType },
        preservePath: true,
        defParamCharset: 'utf8',
        defCharset: 'latin1',
        limits: { fieldSize: Infinity },
      });
    } catch (e) {
      done({ ok: false, error: String(e.message), parts: [] });
      return;
    }
    const pendingFiles = [];
    bb.on('file', (name, stream, info) => {
      const part = { name: b64(name || ''), filename: b64(info.filename || ''), mimeType: info.mimeType, chunks: [] };
      parts.push(part);
      pendingFiles.push(new Promise((res) => {
        stream.on('data', (d) => part.chunks.push(d));
        stream.on('end', res);
        stream.on('error', res);
      }));
    });
    bb.on('field', (name, value, info) => {
      parts.push({ name: b64(name || ''), filename: b64(''), mimeType: info.mimeType,
                   chunks: [Buffer.from(value, 'latin1')] });
    });
    bb.on('error', (e) => done({ ok: false, error: String(e.message), parts: [] }));
    bb.on('close', () => {
      Promise.all(pendingFiles).then(() => done({
        ok: true, error: '',
        parts: parts.map((p) => ({ name: p.name, filename: p.filename, mimeType: p.mimeType,
                                   data: Buffer.concat(p.chunks).toString('base64') })),
      }));
    });
    for (const chunk of c.chunks) bb.write(Buffer.from(chunk, 'base64'));
    bb.end();
  });
}

(async () => {
  const cases = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
  const results = [];
  for (const c of cases) results.push(await parseCase(c));
  fs.writeFileSync(process.argv[3], JSON.stringify(results));
})();
