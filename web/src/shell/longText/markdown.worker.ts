// Parses Markdown for the page's views off its thread: a large table or broken model output costs
// this worker seconds, never the desktop.
import { parseMarkdown, type Flavour } from './parse';

self.onmessage = (e: MessageEvent<{ id: number; text: string; flavour: Flavour }>) => {
  const { id, text, flavour } = e.data;
  try {
    self.postMessage({ id, tree: parseMarkdown(text, flavour) });
  } catch (err) {
    self.postMessage({ id, error: err instanceof Error ? err.message : String(err) });
  }
};
