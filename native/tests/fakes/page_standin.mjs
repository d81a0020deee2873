#!/usr/bin/env node
// The fetch rig's web server: plain HTTP on port 80 and TLS on 443 of every address of the
// namespace. Each accepted connection is logged to LOG as one line: the local address it
// reached (IPv4 without the "::ffff:" prefix). Prints "listening" once both ports are open.
//
// Usage: page_standin.mjs LOG CERT KEY
//   /ok, /page            200 with a short page naming the address that served it
//   /agent                200 with the request's User-Agent
//   /chain/N              302 to /chain/N-1; /chain/0 is a 200
//   /to?u=URL             302 to URL (as given, decoded from the query)
//   /dir/start            302 to the relative "next?x=1"; /dir/next a 200
//   /bad-location         302 whose Location holds the byte 0x80
//   /not-modified         304 without Location
//   /status/N             status N, empty body
//   /declared             Content-Length 2000001, then nothing
//   /chunked/N            N bytes without a declared length
//   /endless              bytes without end
//   /stall                the head, then nothing
//   /bad-utf8             "a", the byte 0xff, "b"
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';

const [logFile, cert, key] = process.argv.slice(2);

function log(socket) {
  const local = String(socket.localAddress || '').replace(/^::ffff:/, '');
  fs.appendFileSync(logFile, local + '\n');
}

function chunked(res, total) {
  res.writeHead(200, { 'Content-Type': 'text/plain' });
  const block = Buffer.alloc(65536, 'a');
  let left = total;
  const pump = () => {
    while (left > 0) {
      const n = Math.min(left, block.length);
      left -= n;
      if (!res.write(block.subarray(0, n))) return res.once('drain', pump);
    }
    if (total !== Infinity) res.end();
  };
  res.on('close', () => { left = 0; });
  pump();
}

function handle(req, res) {
  res.on('error', () => {});
  const u = new URL(req.url, 'http://x');
  const parts = u.pathname.split('/').filter(Boolean);
  const send = (status, body = '', headers = {}) => {
    res.writeHead(status, { 'Content-Type': 'text/html', ...headers });
    res.end(body);
  };
  const local = String(req.socket.localAddress).replace(/^::ffff:/, '');
  if (u.pathname === '/ok' || u.pathname === '/page') return send(200, `<html>public page at ${local}</html>`);
  if (u.pathname === '/agent') return send(200, req.headers['user-agent'] ?? '<none>');
  if (parts[0] === 'chain') {
    const n = Number(parts[1]);
    return n > 0 ? send(302, '', { Location: `/chain/${n - 1}` }) : send(200, 'end of chain');
  }
  if (u.pathname === '/to') return send(302, '', { Location: u.searchParams.get('u') });
  if (u.pathname === '/dir/start') return send(302, '', { Location: 'next?x=1' });
  if (u.pathname === '/dir/next') return send(200, `relative ${u.search}`);
  if (u.pathname === '/bad-location') return send(302, '', { Location: '/chain/0\u0080' });
  if (u.pathname === '/not-modified') return send(304);
  if (parts[0] === 'status') return send(Number(parts[1]));
  if (u.pathname === '/declared') {
    res.writeHead(200, { 'Content-Length': '2000001' });
    res.flushHeaders();
    return;
  }
  if (parts[0] === 'chunked') return chunked(res, Number(parts[1]));
  if (u.pathname === '/endless') return chunked(res, Infinity);
  if (u.pathname === '/stall') {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.flushHeaders();
    return;
  }
  if (u.pathname === '/bad-utf8') return send(200, Buffer.from([0x61, 0xff, 0x62]));
  return send(404, 'no such page');
}

const plain = http.createServer(handle);
const tls = https.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key) }, handle);
let open = 0;
for (const [server, port] of [[plain, 80], [tls, 443]]) {
  server.on('connection', log);
  server.on('clientError', (err, socket) => socket.destroy());
  server.listen({ port, host: '::', ipv6Only: false }, () => {
    if (++open === 2) process.stdout.write('listening\n');
  });
}
