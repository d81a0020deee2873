#!/usr/bin/env node
// A loopback stand-in for the model providers' HTTP APIs, replaying recorded answers from
// tests/fixtures/providers:
//   POST /v1/chat/completions                        OpenAI Chat Completions stream
//   POST /v1/chat/completions?tokens=N               a generated one of N text chunks
//   POST /v1beta/models/MODEL:streamGenerateContent  Google streamGenerateContent (alt=sse)
//   POST /v1/messages                                Anthropic Messages, streamed when the body
//                                                    asks for it ("stream": true), else one JSON
//   GET  /fixture/NAME                               any fixture file
//   ANY  /echo[/...]                                 the recorded request as JSON
//   ANY  /redirect                                   302 to /echo
//   GET  /lines?bytes=N                              N bytes of event-stream lines
//   ANY  /silence                                    the head, then nothing
//   ANY  /hang                                       nothing at all
//   ANY  /garbage                                    a head that is not HTTP
//   ANY  /endless-head                               header lines without end (up to 64 MiB)
//   ANY  /drop                                       the connection closed once the head is in,
//                                                    the body unread
// Query parameters shape any answer: status=CODE, cut=N (close the connection after N body
// bytes), stall=N (stop after N body bytes, keep the connection), chunk=N and gapMs=M (write
// the body N bytes at a time, M ms apart), tail=TEXT (bytes added after the body; %00 is a NUL).
// --defaults 'cut=10&...' applies them to every
// request that does not set them itself.
// It also plays an HTTP proxy that refuses every CONNECT (403) after recording it.
//
// Usage: provider_standin.mjs [--tls CERT KEY] [--record FILE] [--defaults QUERY] [--port N]
//                            [--host 127.0.0.1|::1]
// Prints "listening PORT" once ready. Each request, CONNECT and closed connection is appended
// to FILE as one JSON line before anything is answered:
//   {"kind":"request","connection":N,"method","path","headers":[[name,value]...],"body","bodyBytes"}
//   {"kind":"connect","connection":N,"target":"HOST:PORT"}
//   {"kind":"close","connection":N}
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const fixtures = path.join(here, '..', 'fixtures', 'providers');

const args = process.argv.slice(2);
let tls = null;
let recordFile = null;
let defaults = new URLSearchParams();
let port = 0;
let host = '127.0.0.1';
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--tls') tls = { cert: fs.readFileSync(args[++i]), key: fs.readFileSync(args[++i]) };
  else if (args[i] === '--record') recordFile = args[++i];
  else if (args[i] === '--defaults') defaults = new URLSearchParams(args[++i]);
  else if (args[i] === '--port') port = Number(args[++i]);
  else if (args[i] === '--host') host = args[++i];
  else {
    process.stderr.write(`unknown argument ${args[i]}\n`);
    process.exit(2);
  }
}

function record(entry) {
  if (recordFile) fs.appendFileSync(recordFile, JSON.stringify(entry) + '\n');
}

function pairs(raw) {
  const out = [];
  for (let i = 0; i < raw.length; i += 2) out.push([raw[i], raw[i + 1]]);
  return out;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

let connections = 0;
function onConnection(socket) {
  socket.standinId = ++connections;
  socket.on('close', () => record({ kind: 'close', connection: socket.standinId }));
}

function fixture(name) {
  return fs.readFileSync(path.join(fixtures, path.basename(name)));
}

function lines(bytes) {
  const line = Buffer.from('data: ' + 'x'.repeat(57) + '\n'); // 64 bytes a line
  const out = Buffer.alloc(bytes);
  for (let at = 0; at < bytes; at += line.length) line.copy(out, at, 0, Math.min(line.length, bytes - at));
  return out;
}

// N chunks of one word each, then a usage chunk and the end mark.
function openaiTokens(n) {
  const words = ['the', 'agent', 'reads', 'files', 'and', 'reports', 'what', 'changed', 'in', '"code"', 'été', 'done.\n'];
  const parts = [];
  const chunk = (delta, extra) =>
    'data: ' + JSON.stringify({ id: 'chatcmpl-bench', object: 'chat.completion.chunk', created: 1700000000,
      model: 'bench-model', choices: [{ index: 0, delta, finish_reason: null }], ...extra }) + '\n\n';
  for (let i = 0; i < n; i++) parts.push(chunk({ content: ' ' + words[i % words.length] }));
  parts.push(chunk({}, { usage: { prompt_tokens: 10, completion_tokens: n } }));
  parts.push('data: [DONE]\n\n');
  return Buffer.from(parts.join(''));
}

// What to answer: status, content type and body, by path.
function answer(req, body, pathname, query) {
  if (req.method === 'POST' && pathname === '/v1/chat/completions' && query.has('tokens'))
    return [200, 'text/event-stream', openaiTokens(Number(query.get('tokens')))];
  if (req.method === 'POST' && pathname === '/v1/chat/completions')
    return [200, 'text/event-stream', fixture('openai_chat_stream.sse')];
  if (req.method === 'POST' && /^\/v1beta\/models\/[^/]+:streamGenerateContent$/.test(pathname))
    return [200, 'text/event-stream', fixture('gemini_stream.sse')];
  if (req.method === 'POST' && pathname === '/v1/messages') {
    let streamed = false;
    try {
      streamed = JSON.parse(body.toString('utf8')).stream === true;
    } catch {}
    return streamed
      ? [200, 'text/event-stream', fixture('anthropic_messages_stream.sse')]
      : [200, 'application/json', fixture('anthropic_message.json')];
  }
  if (pathname.startsWith('/fixture/')) {
    const name = pathname.slice('/fixture/'.length);
    const type = name.endsWith('.json') ? 'application/json' : 'text/event-stream';
    return [200, type, fixture(name)];
  }
  if (pathname === '/lines') return [200, 'text/event-stream', lines(Number(query.get('bytes') || 0))];
  if (pathname === '/echo' || pathname.startsWith('/echo/')) return [200, 'application/json', null];
  if (pathname === '/silence') return [200, 'text/event-stream', Buffer.alloc(0)];
  return [404, 'application/json', Buffer.from('{"error":{"message":"no such stand-in route"}}')];
}

async function handle(req, res) {
  const chunks = [];
  for await (const c of req) chunks.push(c);
  const body = Buffer.concat(chunks);
  const entry = {
    kind: 'request',
    connection: req.socket.standinId,
    method: req.method,
    path: req.url,
    headers: pairs(req.rawHeaders),
    body: body.toString('utf8'),
    bodyBytes: body.length,
  };
  record(entry);

  const url = new URL(req.url, 'http://standin');
  const query = new URLSearchParams(defaults);
  for (const [k, v] of url.searchParams) query.set(k, v);
  const pathname = url.pathname;

  if (pathname === '/hang') return;
  if (pathname === '/endless-head') {
    const socket = req.socket;
    const pad = 'X-Pad: ' + 'a'.repeat(1017) + '\r\n';
    if (!socket.write('HTTP/1.1 200 OK\r\n')) await new Promise((resolve) => socket.once('drain', resolve));
    for (let sent = 0; sent < 64 * 1024 * 1024 && !socket.destroyed; sent += pad.length)
      if (!socket.write(pad)) await new Promise((resolve) => socket.once('drain', resolve).once('close', resolve));
    socket.destroy();
    return;
  }
  if (pathname === '/garbage') {
    req.socket.end('SOMETHING ELSE ENTIRELY\r\n\r\n');
    return;
  }
  if (pathname === '/redirect') {
    res.writeHead(302, { Location: '/echo', 'Content-Length': '0' });
    res.end();
    return;
  }
  let [status, type, payload] = answer(req, body, pathname, query);
  if (payload === null) payload = Buffer.from(JSON.stringify(entry));
  if (query.has('tail')) payload = Buffer.concat([Buffer.from(payload), Buffer.from(query.get('tail'), 'latin1')]);
  if (query.has('status')) status = Number(query.get('status'));

  if (pathname === '/silence') {
    res.writeHead(status, { 'Content-Type': 'text/event-stream' });
    res.flushHeaders();
    return;
  }
  const cut = query.has('cut') ? Number(query.get('cut')) : null;
  const stall = query.has('stall') ? Number(query.get('stall')) : null;
  const chunk = Number(query.get('chunk') || 0) || payload.length || 1;
  const gap = Number(query.get('gapMs') || 0);
  const limit = Math.min(payload.length, cut ?? Infinity, stall ?? Infinity);
  const headers = { 'Content-Type': type };
  if (cut === null && stall === null) headers['Content-Length'] = String(payload.length);
  res.writeHead(status, headers);
  res.flushHeaders();
  for (let at = 0; at < limit; at += chunk) {
    const piece = payload.subarray(at, Math.min(limit, at + chunk));
    if (!res.write(piece)) await new Promise((resolve) => res.once('drain', resolve));
    if (gap) await sleep(gap);
  }
  if (cut !== null) {
    // Let the written bytes leave before the connection drops.
    await new Promise((resolve) => res.write('', resolve));
    req.socket.destroy();
    return;
  }
  if (stall !== null) return;
  res.end();
}

const server = tls ? https.createServer(tls) : http.createServer();
// Over TLS a connection counts once its handshake succeeded.
server.on(tls ? 'secureConnection' : 'connection', onConnection);
server.on('request', (req, res) => {
  if (req.url.split('?')[0] === '/drop') {
    record({ kind: 'request', connection: req.socket.standinId, method: req.method, path: req.url,
             headers: pairs(req.rawHeaders), body: '', bodyBytes: 0 });
    req.socket.destroy();
    return;
  }
  handle(req, res).catch((e) => {
    process.stderr.write(`[standin] ${e.stack}\n`);
    req.socket.destroy();
  });
});
server.on('connect', (req, socket) => {
  record({ kind: 'connect', connection: socket.standinId, target: req.url });
  socket.end('HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n');
});
server.on('clientError', (err, socket) => socket.destroy());
// A test that dies before it can stop the stand-in must not leave it behind.
const parent = process.ppid;
setInterval(() => {
  if (process.ppid !== parent) process.exit(0);
}, 500).unref();

server.listen(port, host, () => {
  process.stdout.write(`listening ${server.address().port}\n`);
});
