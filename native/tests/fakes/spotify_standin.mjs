#!/usr/bin/env node
// A loopback TLS stand-in of the Spotify accounts service and Web API (one server for both
// names; the certificate names both). Each path (without its query) is answered from a script,
// one answer per request in order, the last one repeating; every request is recorded.
//
// Usage: spotify_standin.mjs --tls CERT KEY --script FILE --record FILE
// The script is a JSON object from path to a list of answers:
//   {"status": 200, "json": {...} | "body": "text", "headers": {...}, "holdMs": N}
//   {"redirectWith": {"code": "C"}}  a 302 to the request's redirect_uri with these query
//                                    values and, unless given, the request's own state
// A path without answers gets 404. Prints "listening PORT" once ready. Each request is appended
// to the record file as one JSON line before it is answered:
//   {"method","url","headers":[[name,value]...],"body"}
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
  process.stderr.write('usage: spotify_standin.mjs --tls CERT KEY --script FILE --record FILE\n');
  process.exit(2);
}

const script = JSON.parse(fs.readFileSync(scriptFile, 'utf8'));
const served = new Map();

function pairs(raw) {
  const out = [];
  for (let i = 0; i < raw.length; i += 2) out.push([raw[i], raw[i + 1]]);
  return out;
}

function redirect(req, values) {
  const query = new URL(req.url, 'https://stand-in').searchParams;
  const target = new URL(query.get('redirect_uri'));
  const params = { state: query.get('state'), ...values };
  for (const [k, v] of Object.entries(params)) if (v !== null) target.searchParams.set(k, v);
  return { status: 302, headers: { location: target.toString() }, text: '' };
}

const server = https.createServer(tls, (req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const path = req.url.split('?')[0];
    const body = Buffer.concat(chunks).toString('utf8');
    fs.appendFileSync(
      recordFile,
      JSON.stringify({ method: req.method, url: req.url, headers: pairs(req.rawHeaders), body }) + '\n',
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
    let out;
    if (a.redirectWith) {
      out = redirect(req, a.redirectWith);
    } else {
      const text = a.json !== undefined ? JSON.stringify(a.json) : (a.body ?? '');
      const type = a.json !== undefined ? 'application/json' : 'text/plain; charset=utf-8';
      out = { status: a.status ?? 200, headers: { 'content-type': type, ...(a.headers || {}) }, text };
    }
    setTimeout(() => {
      res.writeHead(out.status, out.headers);
      res.end(out.text);
    }, a.holdMs || 0);
  });
});
server.listen(0, '127.0.0.1', () => process.stdout.write(`listening ${server.address().port}\n`));
