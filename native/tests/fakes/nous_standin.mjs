#!/usr/bin/env node
// A loopback stand-in of the Nous portal's OAuth endpoints. It answers each path from a script,
// one answer per request in order (the last one repeats), and records every request.
//
// Usage: nous_standin.mjs --tls CERT KEY --script FILE --record FILE
// The script is a JSON object from path to a list of answers:
//   {"status": 200, "json": {...} | "body": "text", "headers": {"name": "value"}, "holdMs": N}
// A path without answers gets 404. Prints "listening PORT" once ready. Each request is appended
// to the record file as one JSON line before it is answered:
//   {"method","path","headers":[[name,value]...],"body"}
import fs from 'node:fs';
import https from 'node:https';

const args = process.argv.slice(2);
let tls = null;
let scriptFile = null;
let recordFile = null;
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--tls') tls = { cert: fs.readFileSync(args[++i]), key: fs.readFileSync(args[++i]) };
  else if (args[i] === '--script') scriptFile = args[++i];
  else if (args[i] === '--record') recordFile = args[++i];
  else {
    process.stderr.write(`unknown argument ${args[i]}\n`);
    process.exit(2);
  }
}
if (!tls || !scriptFile || !recordFile) {
  process.stderr.write('usage: nous_standin.mjs --tls CERT KEY --script FILE --record FILE\n');
  process.exit(2);
}

const script = JSON.parse(fs.readFileSync(scriptFile, 'utf8'));
const served = new Map();

function pairs(raw) {
  const out = [];
  for (let i = 0; i < raw.length; i += 2) out.push([raw[i], raw[i + 1]]);
  return out;
}

const server = https.createServer(tls, (req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const path = req.url.split('?')[0];
    const body = Buffer.concat(chunks).toString('utf8');
    fs.appendFileSync(
      recordFile,
      JSON.stringify({ method: req.method, path: req.url, headers: pairs(req.rawHeaders), body }) + '\n',
    );
    const answers = script[path] || [];
    if (answers.length === 0) {
      res.writeHead(404, { 'content-type': 'text/plain' });
      res.end('no such path');
      return;
    }
    const n = served.get(path) || 0;
    served.set(path, n + 1);
    const a = answers[Math.min(n, answers.length - 1)];
    const text = a.json !== undefined ? JSON.stringify(a.json) : (a.body ?? '');
    const headers = { 'content-type': a.json !== undefined ? 'application/json' : 'text/html', ...(a.headers || {}) };
    setTimeout(() => {
      res.writeHead(a.status ?? 200, headers);
      res.end(text);
    }, a.holdMs || 0);
  });
});
server.listen(0, '127.0.0.1', () => process.stdout.write(`listening ${server.address().port}\n`));
