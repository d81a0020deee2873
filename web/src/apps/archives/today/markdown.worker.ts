// Reads Markdown files into note blocks off the page's thread: a large file keeps the desktop usable.
import { readMarkdown } from './mdBlocks';

self.onmessage = (e: MessageEvent<{ path: string; raw: string; stamp: string; seq: number }>) => {
  const { path, raw, stamp } = e.data;
  let seq = e.data.seq;
  try {
    const md = readMarkdown(path, raw, () => `imp-${stamp}-${++seq}`, (done, total) => total > 1 && self.postMessage({ part: [done, total] }));
    self.postMessage({ md, seq });
  } catch (err) {
    self.postMessage({ error: err instanceof Error ? err.message : String(err), seq });
  }
};
