#!/usr/bin/env node
// A language server that floods: it publishes diagnostics for DOCS documents, COUNT per message,
// round after round as fast as its output is taken, every diagnostic distinct, for SECONDS (or
// ROUNDS rounds), then a "$/flood/done" notification naming the rounds it wrote, then it waits
// for its input to close. With --huge MB it writes one message of MB megabytes instead.
// Usage: lsp_flood.js [--docs N] [--count N] [--rounds N | --seconds S] [--huge MB]
'use strict';
const args = process.argv.slice(2);
const opt = (name, fallback) => {
  const at = args.indexOf('--' + name);
  return at >= 0 ? Number(args[at + 1]) : fallback;
};
const docs = opt('docs', 20);
const count = opt('count', 2000);
const rounds = opt('rounds', Infinity);
const seconds = opt('seconds', Infinity);
const huge = opt('huge', 0);

const frame = (text) => {
  const body = Buffer.from(text, 'utf8');
  return Buffer.concat([Buffer.from('Content-Length: ' + body.length + '\r\n\r\n'), body]);
};
const write = (buf) => new Promise((resolve) => process.stdout.write(buf, resolve));

function diagnostics(doc, round) {
  const list = [];
  for (let i = 0; i < count; i++) {
    list.push({
      range: { start: { line: i, character: (i * 7) % 80 }, end: { line: i, character: (i * 7) % 80 + 5 } },
      severity: 1 + (i % 3),
      source: 'flood',
      message: `Round ${round}: '${doc}_${i}' is declared but its value is never read (${(round * 31 + i) % 997}).`,
    });
  }
  return JSON.stringify({
    jsonrpc: '2.0',
    method: 'textDocument/publishDiagnostics',
    params: { uri: `file:///project/src/module_${doc}.ts`, version: round, diagnostics: list },
  });
}

(async () => {
  if (huge) {
    const head = Buffer.from('{"jsonrpc":"2.0","method":"window/logMessage","params":{"type":3,"message":"');
    const tail = Buffer.from('"}}');
    const size = huge * 1024 * 1024;
    await write(Buffer.from('Content-Length: ' + size + '\r\n\r\n'));
    await write(head);
    const chunk = Buffer.alloc(1 << 20, 'x');
    for (let left = size - head.length - tail.length; left > 0; left -= chunk.length)
      await write(left >= chunk.length ? chunk : chunk.subarray(0, left));
    await write(tail);
  } else {
    const end = Date.now() + seconds * 1000;
    let round = 0;
    for (; round < rounds && Date.now() < end; round++)
      for (let doc = 0; doc < docs; doc++) await write(frame(diagnostics(doc, round)));
    await write(frame(JSON.stringify({ jsonrpc: '2.0', method: '$/flood/done', params: { rounds: round } })));
  }
  process.stdin.resume();
  process.stdin.on('end', () => process.exit(0));
})();
