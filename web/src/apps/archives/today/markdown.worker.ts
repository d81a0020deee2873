// Reads Markdown files into note blocks, and writes a note out as Markdown, off the page's thread:
// a large file keeps the desktop usable.
import { noteMarkdown, readMarkdown } from './mdBlocks';

type Request =
  | { kind?: 'read'; path: string; raw: string; stamp: string; seq: number; id?: number }
  | { kind: 'write'; title: string; blocks: unknown };

// The block ids' running number, kept here too: requests in flight all start from the page's.
let lastSeq = 0;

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
  // Requests are answered in the order they came, each naming its id: an import keeps many in flight.
  const { path, raw, stamp, id } = req;
  let seq = Math.max(req.seq, lastSeq);
  try {
    const md = readMarkdown(path, raw, () => `imp-${stamp}-${++seq}`, (done, total) => total > 1 && self.postMessage({ id, part: [done, total] }));
    lastSeq = seq;
    self.postMessage({ id, md, seq });
  } catch (err) {
    lastSeq = seq;
    self.postMessage({ id, error: err instanceof Error ? err.message : String(err), seq });
  }
};
