import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { defineConfig, type Plugin } from 'vite';
import react from '@vitejs/plugin-react';
import tailwindcss from '@tailwindcss/vite';

const here = fileURLToPath(new URL('.', import.meta.url));

// The development build's window loads the page from this server and shows it only with the
// development policy that the native build wrote (scripts/dev passes its path). The page's inline
// scripts (the development client's preamble) are allowed by their hashes, as the shell does for
// the compiled-in page.
function withInlineScriptHashes(policy: string, html: string): string {
  const hashes: string[] = [];
  for (const m of html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script\s*>/gi)) {
    if (/\bsrc\s*=/i.test(m[1])) continue;
    hashes.push(`'sha256-${createHash('sha256').update(m[2], 'utf8').digest('base64')}'`);
  }
  return policy
    .split('; ')
    .map((d) => (d.startsWith('script-src ') && hashes.length ? `${d} ${hashes.join(' ')}` : d))
    .join('; ');
}

function developmentPolicy(): Plugin {
  return {
    name: 'vorne-development-policy',
    apply: 'serve',
    configureServer(server) {
      const file = process.env.VORNE_DEV_POLICY || `${here}../build-dev/dev-content-security-policy.txt`;
      let policy: string;
      try {
        policy = readFileSync(file, 'utf8').trim();
      } catch {
        throw new Error(`no development policy at ${file}: start the development build with scripts/dev`);
      }
      // Ahead of the server's own page handling: the page itself, and the paths it falls back to it for.
      server.middlewares.use(async (req, res, next) => {
        const path = (req.url ?? '/').split(/[?#]/)[0];
        const page =
          path === '/' ||
          path === '/index.html' ||
          (/text\/html/.test(req.headers.accept ?? '') && !path.startsWith('/@') && !/\.[^/]*$/.test(path));
        if ((req.method !== 'GET' && req.method !== 'HEAD') || !page) return next();
        try {
          const raw = readFileSync(`${server.config.root}/index.html`, 'utf8');
          const html = await server.transformIndexHtml(req.url ?? '/', raw, req.originalUrl);
          res.statusCode = 200;
          res.setHeader('Content-Type', 'text/html; charset=utf-8');
          res.setHeader('Cache-Control', 'no-cache');
          res.setHeader('Content-Security-Policy', withInlineScriptHashes(policy, html));
          res.end(req.method === 'HEAD' ? undefined : html);
        } catch (e) {
          next(e);
        }
      });
    },
  };
}

// A worker has no document: the entity decoder's build for pages (which uses one) cannot run there.
function workerEntities(): Plugin {
  return {
    name: 'vorne-worker-entities',
    enforce: 'pre',
    resolveId: (id) => (id === 'decode-named-character-reference' ? `${here}node_modules/decode-named-character-reference/index.js` : null),
  };
}

// The build goes to the repository's dist/, which the native build compresses into the executable.
export default defineConfig({
  plugins: [react(), tailwindcss(), developmentPolicy()],
  server: { host: '127.0.0.1', port: 1420, strictPort: true },
  worker: { plugins: () => [workerEntities()] },
  build: {
    // VORNE_WEB_OUT puts a build elsewhere (several worktrees' browser tests side by side).
    outDir: process.env.VORNE_WEB_OUT || '../dist',
    emptyOutDir: true,
    target: 'es2022',
    sourcemap: false,
    reportCompressedSize: false,
  },
});
