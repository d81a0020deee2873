// Another process wrote the desktop's database (an MCP client started from an earlier start's
// configuration, whose bridge is gone; a script): the native watch says which kinds of rows moved,
// with their count and latest change time. What the page already holds (its own writes move the
// figures too) is not read again; what it lacks is, by the apps' own reloads.
import { listen } from '../lib/transport';
import { internalEvents } from '../lib/internalEvents';
import { announceToolWrite } from '../lib/pageListeners';
import { useNotes } from '../apps/archives/notes';
import { useTavrinBoard } from '../apps/tavrin/board';

export const DB_CHANGED = 'db:changed';

export interface Figures {
  count: number;
  updated: number;
}

export type Held = Partial<Record<'notes' | 'tasks' | 'agents', Figures>>;

const isFigures = (v: unknown): v is Figures =>
  typeof v === 'object' && v !== null && typeof (v as Figures).count === 'number' && typeof (v as Figures).updated === 'number';

const figuresOf = (items: { updatedAt?: number }[]): Figures => ({
  count: items.length,
  updated: items.reduce((m, i) => Math.max(m, i.updatedAt ?? 0), 0),
});

/** What the page holds now; a kind the page has not loaded yet is left out (its load reads all). */
export function heldFigures(): Held {
  const held: Held = {};
  const notes = useNotes.getState();
  if (notes.loaded) held.notes = figuresOf(Object.values(notes.notes));
  const board = useTavrinBoard.getState();
  if (board.loaded) {
    held.tasks = figuresOf(Object.values(board.tasks));
    // Agents carry no change time in the page: only their number is compared.
    held.agents = { count: Object.keys(board.agents).length, updated: Number.MAX_SAFE_INTEGER };
  }
  return held;
}

/** The kinds whose stored figures show rows the page lacks: another count, or a later change. */
export function kindsToReload(payload: unknown, held: Held): Set<string> {
  const out = new Set<string>();
  if (typeof payload !== 'object' || payload === null) return out;
  for (const [kind, stored] of Object.entries(payload as Record<string, unknown>)) {
    if (!isFigures(stored)) continue;
    const mine = held[kind as keyof Held];
    if (kind in { notes: 1, tasks: 1, agents: 1 } && !mine) continue;
    if (!mine || mine.count !== stored.count || mine.updated < stored.updated) out.add(kind);
  }
  return out;
}

export interface ReloadDeps {
  held(): Held;
  reloadNotes(): void;
  reloadCollections(): void;
  reloadBoard(): void;
}

export const defaultReloadDeps: ReloadDeps = {
  held: heldFigures,
  // The same reloads as after a note or board tool the page heard of.
  reloadNotes: () => announceToolWrite('vorne_create_note'),
  reloadCollections: () => internalEvents.dispatch('vorne.notes.reload', null),
  reloadBoard: () => announceToolWrite('vorne_tavrin_update_task'),
};

export function onDbChanged(payload: unknown, deps: ReloadDeps = defaultReloadDeps): void {
  const kinds = kindsToReload(payload, deps.held());
  if (kinds.has('collections')) deps.reloadCollections();
  else if (kinds.has('notes')) deps.reloadNotes();
  if (kinds.has('tasks') || kinds.has('agents')) deps.reloadBoard();
}

export function installDbChanges(deps: ReloadDeps = defaultReloadDeps): () => void {
  let stop: (() => void) | null = null;
  let stopped = false;
  void listen(DB_CHANGED, (payload) => onDbChanged(payload, deps)).then((un) => {
    if (stopped) un();
    else stop = un;
  });
  return () => {
    stopped = true;
    stop?.();
  };
}
