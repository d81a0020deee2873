// A loopback stand-in for the model hub: serves a tiny model that a generator script writes, in the
// hub's file layout, and counts what was asked for. Nothing reaches the public hub.
import { execFileSync } from 'node:child_process';
import { createServer } from 'node:http';
import { existsSync, readFileSync } from 'node:fs';
import { dirname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));

/** The sentence model of the archive search (make_model.py beside this file). */
export const startEmbeddingHub = (dir) => startModelHub(dir, join(here, 'make_model.py'));

export async function startModelHub(dir, generator) {
  execFileSync('/usr/bin/python3', [generator, dir], { stdio: 'inherit' });
  const requests = [];
  const server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname));
    requests.push(path);
    const file = join(dir, path);
    res.setHeader('Access-Control-Allow-Origin', '*');
    if (!file.startsWith(dir) || !existsSync(file)) {
      res.statusCode = 404;
      return res.end('not found');
    }
    const body = readFileSync(file);
    res.setHeader('Content-Length', body.length);
    res.setHeader('Content-Type', file.endsWith('.json') ? 'application/json' : 'application/octet-stream');
    res.end(req.method === 'HEAD' ? undefined : body);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const url = `http://127.0.0.1:${server.address().port}/`;
  return { url, requests, close: () => new Promise((r) => server.close(r)) };
}
