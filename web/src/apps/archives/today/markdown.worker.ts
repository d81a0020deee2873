// Reads Markdown files into note blocks, and writes a note out as Markdown, off the page's thread:
// a large file keeps the desktop usable.
import { noteMarkdown, readMarkdown } from './mdBlocks';

type Request = { kind?: 'read'; path: string; raw: string; stamp: string; seq: number } | { kind: 'write'; title: string; blocks: unknown };

self.onmessage = (e: MessageEvent<Request>) => {
  const req = e.data;
  if (req.kind === 'write') {
    try {
      self.postMessage({ text: noteMarkdown(req.title, req.blocks) });
    } catch (err) {
      self.postMessage({ error: err instanceof Error ? err.message : String(err) });
    }
    return;
  }
  const { path, raw, stamp } = req;
  let seq = req.seq;
  try {
    const md = readMarkdown(path, raw, () => `imp-${stamp}-${++seq}`, (done, total) => total > 1 && self.postMessage({ part: [done, total] }));
    self.postMessage({ md, seq });
  } catch (err) {
    self.postMessage({ error: err instanceof Error ? err.message : String(err), seq });
  }
};
