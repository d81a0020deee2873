// Agent edits awaiting review. The agent's tool has already written the file; what is kept here is
// the text before the first edit of the review, so the user can keep it or go back.
import { create } from 'zustand';
import { diffCounts, lineDiff, type Hunk } from '../model/lineDiff';

export interface PendingEdit {
  path: string;
  /** The text before the first staged edit; null when the agent did not say it (no earlier version known). */
  original: string | null;
  updated: string;
  isNew: boolean;
  ts: number;
}

interface PendingState {
  edits: Record<string, PendingEdit>;
  order: string[];
  stage(e: { path: string; original: string | null; updated: string; isNew: boolean }): void;
  patch(path: string, fields: Partial<Omit<PendingEdit, 'path'>>): void;
  remove(path: string): void;
  clear(): void;
}

// Paths staged since this page started: a review tab of one of them without a pending edit was
// reviewed here; any other was brought back from before a quit, unreviewed.
const stagedHere = new Set<string>();
export const stagedThisSession = (path: string) => stagedHere.has(path);

export const usePendingEdits = create<PendingState>((set, get) => ({
  edits: {},
  order: [],
  stage({ path, original, updated, isNew }) {
    const had = get().edits[path];
    stagedHere.add(path);
    // Later edits of the same file join the review that is open for it.
    const next: PendingEdit = had
      ? { ...had, updated, ts: Date.now() }
      : { path, original, updated, isNew, ts: Date.now() };
    set({ edits: { ...get().edits, [path]: next }, order: had ? get().order : [...get().order, path] });
  },
  patch(path, fields) {
    const had = get().edits[path];
    if (had) set({ edits: { ...get().edits, [path]: { ...had, ...fields, ts: Date.now() } } });
  },
  remove(path) {
    if (!(path in get().edits)) return;
    const { [path]: _, ...rest } = get().edits;
    set({ edits: rest, order: get().order.filter((p) => p !== path) });
  },
  clear: () => set({ edits: {}, order: [] }),
}));

export const pendingCount = (): number => usePendingEdits.getState().order.length;

/** The hunks of a review; an unknown earlier version shows the whole text as added. */
export const hunksOf = (e: PendingEdit): Hunk[] => (e.isNew ? newFileHunks(e.updated) : lineDiff(e.original ?? '', e.updated));

/** A new file is one insertion of its lines: it had no empty first line to remove. */
function newFileHunks(text: string): Hunk[] {
  if (text === '') return [];
  const lines = text.split('\n');
  if (text.endsWith('\n')) lines.pop();
  return [{ origStart: 0, origLines: [], newStart: 0, newLines: lines }];
}

/**
 * The two texts the diff view compares. The view reads an empty text as one empty line, so a new
 * file whose last line has no line break would show that empty line removed: the break is added on
 * the view's side alone.
 */
export function shownTexts(e: Pick<PendingEdit, 'isNew' | 'original' | 'updated'>): { original: string; updated: string } {
  if (!e.isNew) return { original: e.original ?? '', updated: e.updated };
  return { original: '', updated: e.updated === '' || e.updated.endsWith('\n') ? e.updated : `${e.updated}\n` };
}

/** "+" and "-" of a review, from its line diff (a changed line counts on both sides). */
export const editCounts = (e: PendingEdit) => diffCounts(hunksOf(e));

export const filesLabel = (n: number) => `${n} file${n === 1 ? '' : 's'}`;
