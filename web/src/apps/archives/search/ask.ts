// Ask your Archive: a question answered from the user's own notes, with numbered sources.
import { create } from 'zustand';
import type { SearchHit } from '../../../lib/db/notes';
import { analyzeText } from '../../../shell/connectorRouter';
import { errorText } from '../../../shell/errors';
import { useNotes } from '../notes';
import { hybridSearch, semanticUnavailable } from './indexer';

export const NOTHING_FOUND = "I couldn't find anything in your notes about that yet.";
export const ASK_SOURCES = 6;
export const SOURCE_CHARS = 1600;

export interface AskSource {
  n: number;
  id: string;
  title: string;
  kind: string;
}

export interface AskResult {
  answer: string;
  sources: AskSource[];
}

interface SourceWithBody extends AskSource {
  body: string;
}

/** Note hits only, in order, with their current text; blank bodies skipped; at most six. */
export function gatherSources(hits: SearchHit[], plaintextOf: (id: string) => string | undefined): SourceWithBody[] {
  const out: SourceWithBody[] = [];
  for (const h of hits) {
    if (h.entityType !== 'note') continue;
    const body = (plaintextOf(h.entityId) ?? h.snippet).slice(0, SOURCE_CHARS);
    if (!body.trim()) continue;
    out.push({ n: out.length + 1, id: h.entityId, title: h.title, kind: h.noteKind ?? 'note', body });
    if (out.length >= ASK_SOURCES) break;
  }
  return out;
}

export function askPrompt(question: string, sources: { n: number; title: string; body: string }[]): string {
  return [
    "You are answering a question using ONLY the user's own notes below. Cite every claim with its source number in square brackets like [1] or [2]. If the notes don't contain the answer, say so plainly — do not invent. Be concise.",
    '',
    '=== NOTES ===',
    sources.map((s) => `[${s.n}] ${s.title}\n${s.body}`).join('\n\n---\n\n'),
    '=== END NOTES ===',
    '',
    `Question: ${question}`,
  ].join('\n');
}

export type AnswerPart = string | { n: number };

/** The answer's "[n]" markers that name a source become citations; the rest stays text. */
export function splitCitations(answer: string, sourceCount: number): AnswerPart[] {
  const parts: AnswerPart[] = [];
  let last = 0;
  for (const m of answer.matchAll(/\[(\d+)\]/g)) {
    const n = Number(m[1]);
    if (n < 1 || n > sourceCount) continue;
    if (m.index! > last) parts.push(answer.slice(last, m.index));
    parts.push({ n });
    last = m.index! + m[0].length;
  }
  if (last < answer.length) parts.push(answer.slice(last));
  return parts;
}

interface AskState {
  open: boolean;
  question: string;
  loading: boolean;
  result: AskResult | null;
  error: string | null;
  abort: AbortController | null;
  show(): void;
  close(): void;
  ask(question: string): Promise<void>;
}

/** Seams for the tests: the search and the model. */
/** The fixed answer without sources; it says so when search by meaning could not run. */
export function nothingFound(semanticFailure: string | null): string {
  if (!semanticFailure) return NOTHING_FOUND;
  return `${NOTHING_FOUND} Search by meaning is unavailable (${semanticFailure.replace(/[.\s]+$/, '')}), so only notes containing the words of your question were searched.`;
}

export const askDeps = {
  search: (q: string) => hybridSearch(q, 14),
  semanticUnavailable,
  analyze: (prompt: string, signal: AbortSignal) => analyzeText(prompt, 'archives', signal),
};

export const useAskArchive = create<AskState>((set, get) => ({
  open: false,
  question: '',
  loading: false,
  result: null,
  error: null,
  abort: null,
  show: () => set({ open: true }),
  close() {
    get().abort?.abort();
    set({ open: false, abort: null, loading: false });
  },
  async ask(raw) {
    const question = raw.trim();
    if (!question || get().loading) return;
    const abort = new AbortController();
    set({ question, loading: true, result: null, error: null, abort });
    const current = () => get().abort === abort;
    try {
      const hits = await askDeps.search(question);
      const notes = useNotes.getState().notes;
      const sources = gatherSources(hits, (id) => notes[id]?.plaintext);
      let result: AskResult;
      if (sources.length === 0) result = { answer: nothingFound(askDeps.semanticUnavailable()), sources: [] };
      else {
        const reply = await askDeps.analyze(askPrompt(question, sources), abort.signal);
        result = { answer: reply.trim(), sources: sources.map(({ n, id, title, kind }) => ({ n, id, title, kind })) };
      }
      if (current()) set({ result, loading: false, abort: null });
    } catch (e) {
      if (!current()) return;
      console.error('[vorne] ask archive failed', errorText(e));
      set({ error: errorText(e), loading: false, abort: null });
    }
  },
}));

export const askBusy = () => useAskArchive.getState().loading;
