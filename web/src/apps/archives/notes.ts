// The notes store: every note, journal entry and project page in memory, with a save pipeline
// that never loses a keystroke. Edits are staged in memory at once and written per note in
// order; a failed write keeps the draft and says so until a later write succeeds.
import { create } from 'zustand';
import { batch, select } from '../../lib/db';
import {
  attachNoteTags,
  deleteNote,
  detachNoteTagByName,
  insertNote,
  listAllNoteTags,
  listNotes,
  updateNote,
  upsertTagsByName,
  type Row,
} from '../../lib/db/notes';
import { logActivity } from '../../lib/db/projects';
import { ulid } from '../../lib/ulid';
import { removeToast, toast } from '../../shell/toasts';
import { errorText } from '../../shell/errors';
import { codeEditorNoteTabs } from '../../shell/noteEditors';
import { chooseDialog } from '../../shell/dialogs';
import { SaveConflict } from '../../lib/db/statements';

export type NoteKind = 'note' | 'journal' | 'project';
export type Block = Record<string, unknown>;

export interface NoteRecord {
  id: string;
  title: string;
  blocks: Block[];
  plaintext: string;
  parentId: string | null;
  kind: NoteKind;
  location: string;
  collectionId: string | null;
  tags: string[];
  favorite: boolean;
  createdAt: number;
  updatedAt: number;
  readError?: string;
}

export interface NotePatch {
  title?: string;
  blocks_json?: string;
  plaintext?: string;
  location?: string;
  collection_id?: string | null;
  favorite?: number;
  parent_id?: string | null;
  updated_at: number;
}

export interface Draft {
  revision: number;
  patch: NotePatch;
  /** Written from a source that still holds it (an imported file): no recovery copy is kept. */
  fromSource?: boolean;
}

export const READ_ERROR = "This note's stored body is invalid. Restore a backup; it has not been replaced with an empty note.";
export const NOTE_MISSING = 'This note no longer exists.';
export const NOTE_DELETING = 'This note is being deleted.';
export const ALREADY_DELETING = 'This note is already being deleted.';
export const INVALID_BODY = 'Invalid note body';
export const SAVE_FAILED_SUFFIX = ' Your changes remain in memory; retry before quitting.';

/** Joins the error text and the advice with exactly one full stop between them. */
export function saveFailureBody(error: string): string {
  return `${error.replace(/[.\s]+$/, '')}.${SAVE_FAILED_SUFFIX}`;
}

// ---- plain text --------------------------------------------------------------------------------

function inlineText(content: unknown): string {
  if (typeof content === 'string') return content;
  if (!Array.isArray(content)) return '';
  let out = '';
  for (const item of content) {
    if (typeof item === 'string') out += item;
    else if (item && typeof item === 'object') {
      const it = item as Record<string, unknown>;
      if (it.type === 'hardBreak' || it.type === 'lineBreak') out += '\n';
      else if (it.type === 'text') out += typeof it.text === 'string' ? it.text : '';
      else if (it.type === 'link') out += inlineText(it.content);
      else if (typeof it.text === 'string') out += it.text;
      else out += inlineText(it.content);
    }
  }
  return out;
}

export { inlineText as inlineTextOf };

/**
 * The cell texts of a table block's content, row by row; null when the content is not a table.
 * A cell is either a list of inline items or a "tableCell" holding one; `text` reads its inline items.
 */
export function tableCells(content: unknown, text: (inline: unknown) => string = inlineText): string[][] | null {
  if (!content || typeof content !== 'object' || Array.isArray(content)) return null;
  const table = content as { type?: unknown; rows?: unknown };
  if (table.type !== 'tableContent' || !Array.isArray(table.rows)) return null;
  return table.rows.map((row) => {
    const cells = row && typeof row === 'object' ? (row as { cells?: unknown }).cells : null;
    if (!Array.isArray(cells)) return [];
    return cells.map((cell) =>
      text(cell && typeof cell === 'object' && !Array.isArray(cell) ? (cell as { content?: unknown }).content : cell),
    );
  });
}

/** A table as text: one line per row, its non-empty cells apart by " | ". */
export function tableText(rows: string[][]): string {
  return rows
    .map((cells) => cells.map((c) => c.replace(/\s+/g, ' ').trim()).filter(Boolean).join(' | '))
    .filter(Boolean)
    .join('\n');
}

/** A block's own text: its inline content flattened, or its table's rows. */
export function blockText(block: Record<string, unknown>): string {
  const rows = tableCells(block.content);
  return rows ? tableText(rows) : inlineText(block.content);
}

/** The note's text for search and previews: blocks depth first, one trimmed line per block. */
export function plainTextOf(blocks: unknown): string {
  const lines: string[] = [];
  const walk = (list: unknown) => {
    if (!Array.isArray(list)) return;
    for (const b of list) {
      if (!b || typeof b !== 'object') continue;
      const block = b as Record<string, unknown>;
      const text = blockText(block).trim();
      if (text) lines.push(text);
      walk(block.children);
    }
  };
  walk(blocks);
  return lines.join('\n');
}

// ---- the stored form of a body ---------------------------------------------------------------------

/** A body as it is stored and kept: its JSON, a copy of its blocks read from that JSON, its plain text. */
export interface StoredBody {
  json: string;
  blocks: Block[];
  plaintext: string;
}

interface BlockForm {
  json: string;
  copy: unknown;
  /** The block's lines of plain text, its children's included; '' when it has none. */
  text: string;
}

function formOf(block: unknown): BlockForm {
  const json = JSON.stringify(block) ?? 'null';
  return { json, copy: JSON.parse(json), text: plainTextOf([block]) };
}

/**
 * Builds the stored form of a body from the forms of its top-level blocks. A block object met
 * again is not serialised again: the editor hands out the same object for a block it has not
 * changed, so staging an edit costs in proportion to the blocks the edit touched, and unchanged
 * blocks keep the same copy from one stage to the next. The blocks given must never be changed
 * afterwards (the editor's never are).
 */
export class BodyForms {
  private forms = new WeakMap<object, BlockForm>();
  /** How many top-level blocks were serialised so far. */
  serialised = 0;

  private form(block: unknown): BlockForm {
    if (!block || typeof block !== 'object') return formOf(block);
    let form = this.forms.get(block);
    if (!form) {
      form = formOf(block);
      this.serialised++;
      this.forms.set(block, form);
    }
    return form;
  }

  /** Serialises a block ahead of the stage that will need it (a long body after it is built). */
  warm(block: unknown): void {
    this.form(block);
  }

  of(blocks: readonly unknown[]): StoredBody {
    const forms = blocks.map((b) => this.form(b));
    const stored: StoredBody = {
      json: `[${forms.map((f) => f.json).join(',')}]`,
      blocks: forms.map((f) => f.copy) as Block[],
      plaintext: forms
        .map((f) => f.text)
        .filter((t) => t !== '')
        .join('\n'),
    };
    storedJson.set(stored.blocks, stored.json);
    return stored;
  }

  /** Whether `body` (made by `of`) holds the same blocks as `stored`, compared block by block. */
  same(body: StoredBody, stored: readonly unknown[]): boolean {
    if (body.blocks.length !== stored.length) return false;
    return body.blocks.every((b, i) => b === stored[i] || (JSON.stringify(stored[i]) ?? 'null') === JSON.stringify(b));
  }
}

// The JSON each body array kept by the store was read from or written as.
const storedJson = new WeakMap<readonly unknown[], string>();

/** The JSON of a note's blocks: the text they were staged from, else serialised now. */
export function blocksJsonOf(blocks: readonly unknown[]): string {
  return storedJson.get(blocks) ?? JSON.stringify(blocks);
}

/** The stored form of blocks given once (nothing is kept for a later call). */
export function storedBody(blocks: unknown): StoredBody {
  const json = JSON.stringify(blocks ?? null);
  const copy: unknown = JSON.parse(json);
  if (!Array.isArray(copy)) throw new Error(INVALID_BODY);
  storedJson.set(copy, json);
  return { json, blocks: copy, plaintext: plainTextOf(copy) };
}

// ---- tags --------------------------------------------------------------------------------------

/** A tag as stored: trimmed, lower case, without leading "#"; null when it is not a-z, 0-9, "-". */
export function normaliseTag(tag: string): string | null {
  const t = tag.trim().toLowerCase().replace(/^#+/, '');
  return /^[a-z0-9-]+$/.test(t) ? t : null;
}

/** What the tag field makes of typed text: lower case, no leading "#", spaces as "-". */
export function tagFieldText(text: string): string {
  return text.toLowerCase().replace(/^#+/, '').replace(/\s+/g, '-');
}

/** The tags in a model's reply: at most five cleaned items of 1 to 30 characters. */
export function parseTags(reply: string): string[] {
  const body = reply.replace(/^[^a-z0-9]*tags?:?/i, '');
  const out: string[] = [];
  for (const raw of body.split(/[,\n]/)) {
    const t = raw.trim().toLowerCase().replace(/^#/, '').replace(/[.;]+$/, '');
    if (t.length < 1 || t.length > 30 || t.includes('  ')) continue;
    out.push(t);
    if (out.length === 5) break;
  }
  return out;
}

// ---- rows --------------------------------------------------------------------------------------

const KINDS: NoteKind[] = ['note', 'journal', 'project'];

export function noteFromRow(row: Row, tags: string[] = []): NoteRecord {
  let blocks: Block[] = [];
  let readError: string | undefined;
  try {
    const parsed = JSON.parse(String(row.blocks_json ?? ''));
    if (Array.isArray(parsed)) blocks = parsed;
    else readError = READ_ERROR;
  } catch {
    readError = READ_ERROR;
  }
  const kind = KINDS.includes(row.kind as NoteKind) ? (row.kind as NoteKind) : 'note';
  const note: NoteRecord = {
    id: String(row.id),
    title: typeof row.title === 'string' ? row.title : '',
    blocks,
    plaintext: typeof row.plaintext === 'string' ? row.plaintext : '',
    parentId: typeof row.parent_id === 'string' ? row.parent_id : null,
    kind,
    location: typeof row.location === 'string' ? row.location : '',
    collectionId: typeof row.collection_id === 'string' ? row.collection_id : null,
    tags: [...tags],
    favorite: Number(row.favorite ?? 0) === 1,
    createdAt: Number(row.created_at ?? 0),
    updatedAt: Number(row.updated_at ?? 0),
  };
  if (readError) note.readError = readError;
  return note;
}

const newest = (a: NoteRecord, b: NoteRecord) => b.updatedAt - a.updatedAt;

// ---- hooks filled by other parts of Folderra ----------------------------------------------------

export interface AfterSaveHooks {
  scheduleEmbedding(kind: 'note' | 'asset', id: string, text: string): void;
  deleteEmbedding(kind: 'note' | 'asset', id: string): void;
  scheduleAutoTag(id: string): void;
}

const hooks: AfterSaveHooks = {
  scheduleEmbedding: () => {},
  deleteEmbedding: () => {},
  scheduleAutoTag: () => {},
};

/** The embedding hooks, shared with the media library's assets. */
export const embeddingHooks = (): Pick<AfterSaveHooks, 'scheduleEmbedding' | 'deleteEmbedding'> => hooks;

export function setAfterSaveHooks(partial: Partial<AfterSaveHooks>): () => void {
  const before = { ...hooks };
  Object.assign(hooks, partial);
  return () => void Object.assign(hooks, before);
}

// ---- the store ---------------------------------------------------------------------------------

export interface NotesState {
  notes: Record<string, NoteRecord>;
  loaded: boolean;
  loadError: string | null;
  drafts: Record<string, Draft>;
  pendingWrites: Set<string>;
  saving: Set<string>;
  deleting: Set<string>;
  saveErrors: Record<string, string>;

  load(): Promise<void>;
  get(id: string): NoteRecord | undefined;
  list(): NoteRecord[];
  childrenOf(parentId: string | null): NoteRecord[];
  create(parentId?: string | null, kind?: NoteKind, title?: string): Promise<NoteRecord>;
  /** Takes in notes written whole elsewhere (an import's batch), in one change of the store; the caller has them indexed. */
  adoptImported(notes: NoteRecord[]): void;
  stageBlocks(id: string, blocks: unknown, opts?: { fromSource?: boolean }): void;
  /** Stages a body already in its stored form (see BodyForms). */
  stageBody(id: string, body: StoredBody, opts?: { fromSource?: boolean }): void;
  stageTitle(id: string, title: string): void;
  flushNote(id: string): Promise<void>;
  saveBlocks(id: string, blocks: unknown, opts?: { fromSource?: boolean }): Promise<void>;
  saveTitle(id: string, title: string): Promise<void>;
  saveLocation(id: string, location: string): Promise<void>;
  saveCollection(id: string, collectionId: string | null): Promise<void>;
  saveParent(id: string, parentId: string | null): Promise<void>;
  toggleFavorite(id: string, value?: boolean): Promise<void>;
  addTag(id: string, tag: string): Promise<void>;
  removeTag(id: string, name: string): Promise<void>;
  remove(id: string): Promise<void>;
  removeTree(id: string): Promise<string[]>;
  /** A deleted collection: its notes, in memory and in their drafts, become uncollected. */
  forgetCollection(collectionId: string): void;
}

let loadSeq = 0;
let revisionSeq = 0;
// Bumped on every in-memory change of a note (or its removal), so a load can tell what moved.
const touched = new Map<string, number>();
let touchSeq = 0;
const touch = (id: string) => touched.set(id, ++touchSeq);
// The updated_at of each note as this window last read or wrote it: a save only replaces that
// version, so one saved meanwhile by another window on the profile is never overwritten unasked.
const readAt = new Map<string, number>();

export const SAVED_ELSEWHERE =
  'Not saved: this note was saved in another window since it was opened here. Your edits are kept here.';

/** Asked when a save would replace a version of the note saved elsewhere since it was read. */
export function askNoteConflict(title: string): Promise<'overwrite' | 'reload' | null> {
  const name = title.trim() || 'Untitled';
  return chooseDialog({
    title: `“${name}” was saved in another window`,
    body:
      'Another Vorne Davaduru window on this profile (or an agent) saved this note after it was opened here, and ' +
      'you have unsaved edits. Overwrite replaces their version with yours; Reload discards your edits here and ' +
      'shows their version. Cancel keeps your edits here without saving them.',
    choices: [
      { value: 'reload' as const, label: 'Reload Theirs', danger: true },
      { value: 'overwrite' as const, label: 'Overwrite', primary: true },
    ],
  });
}
// Per-note write queues and how many writes each holds.
const queues = new Map<string, Promise<unknown>>();
const queued = new Map<string, number>();
// The "Note was not saved" toast shown for each note, taken down once the note is saved or gone.
const saveToasts = new Map<string, string>();
function dropSaveToast(id: string): void {
  const toastId = saveToasts.get(id);
  if (toastId === undefined) return;
  saveToasts.delete(id);
  removeToast(toastId);
}

/** Whether a collection row still exists; a write naming one that does not can never succeed. */
async function collectionGone(collectionId: string): Promise<boolean> {
  try {
    return (await select('SELECT 1 FROM collections WHERE id = $1', [collectionId])).length === 0;
  } catch {
    return false;
  }
}

const withAdded = (s: Set<string>, id: string) => (s.has(id) ? s : new Set(s).add(id));
function without(s: Set<string>, id: string): Set<string> {
  if (!s.has(id)) return s;
  const n = new Set(s);
  n.delete(id);
  return n;
}
function omit<T>(m: Record<string, T>, id: string): Record<string, T> {
  if (!(id in m)) return m;
  const { [id]: _, ...rest } = m;
  return rest;
}

export const useNotes = create<NotesState>((set, get) => {
  function enqueue<T>(id: string, work: () => Promise<T>): Promise<T> {
    queued.set(id, (queued.get(id) ?? 0) + 1);
    set((s) => ({ saving: withAdded(s.saving, id), pendingWrites: withAdded(s.pendingWrites, id) }));
    const run = queues.get(id) ?? Promise.resolve();
    const result = run.then(work);
    const tail = result.then(
      () => {},
      () => {},
    );
    queues.set(id, tail);
    tail.then(() => {
      const left = (queued.get(id) ?? 1) - 1;
      if (left > 0) {
        queued.set(id, left);
        return;
      }
      queued.delete(id);
      if (queues.get(id) === tail) queues.delete(id);
      set((s) => ({
        saving: without(s.saving, id),
        pendingWrites: s.drafts[id] || s.deleting.has(id) ? s.pendingWrites : without(s.pendingWrites, id),
      }));
    });
    return result;
  }

  function stage(id: string, values: Partial<NoteRecord>, columns: Omit<NotePatch, 'updated_at'>, fromSource = false): void {
    const s = get();
    const note = s.notes[id];
    if (!note) throw new Error(NOTE_MISSING);
    if (note.readError) throw new Error(note.readError);
    if (s.deleting.has(id)) throw new Error(NOTE_DELETING);
    const now = Date.now();
    const before = s.drafts[id];
    const patch: NotePatch = { ...before?.patch, ...columns, updated_at: now };
    // A user's edit still waiting in the same draft keeps it copied for recovery.
    const draft: Draft = fromSource && (!before || before.fromSource) ? { revision: ++revisionSeq, patch, fromSource } : { revision: ++revisionSeq, patch };
    touch(id);
    set({
      notes: { ...s.notes, [id]: { ...note, ...values, updatedAt: now } },
      drafts: { ...s.drafts, [id]: draft },
      pendingWrites: withAdded(s.pendingWrites, id),
    });
  }

  function afterSave(id: string, patch: NotePatch): void {
    const s = get();
    if (s.deleting.has(id)) return;
    const note = s.notes[id];
    if (!note) return;
    hooks.scheduleEmbedding('note', id, `${note.title || 'Untitled'}\n${note.plaintext}`);
    if (patch.blocks_json !== undefined) {
      hooks.scheduleAutoTag(id);
      void logActivity({
        source: 'archives',
        kind: `${note.kind}.edit`,
        title: note.title || 'Untitled',
        // The log keeps the first 400 characters; a long note's whole text is not read for them.
        summary: note.plaintext.slice(0, 4000),
        refId: id,
      });
    }
  }

  const stageAndFlush = (id: string, values: Partial<NoteRecord>, columns: Omit<NotePatch, 'updated_at'>) => {
    stage(id, values, columns);
    return get().flushNote(id);
  };

  return {
    notes: {},
    loaded: false,
    loadError: null,
    drafts: {},
    pendingWrites: new Set(),
    saving: new Set(),
    deleting: new Set(),
    saveErrors: {},

    async load() {
      const seq = ++loadSeq;
      const mark = touchSeq;
      let rows: Row[];
      let tags: Record<string, string[]>;
      try {
        [rows, tags] = await Promise.all([listNotes(), listAllNoteTags()]);
      } catch (e) {
        if (seq !== loadSeq) return;
        const text = errorText(e);
        console.error('[vorne] notes load failed', text);
        set({ loadError: text });
        toast.error('Notes could not be loaded', {
          body: text,
          dedupeKey: 'notes-load',
          action: { label: 'Retry', run: () => void get().load() },
        });
        return;
      }
      if (seq !== loadSeq) return;
      const s = get();
      const keep = (id: string) => (touched.get(id) ?? 0) > mark || s.pendingWrites.has(id);
      const notes: Record<string, NoteRecord> = {};
      for (const row of rows) {
        const id = String(row.id);
        if (keep(id)) {
          if (s.notes[id]) notes[id] = s.notes[id];
        } else {
          notes[id] = noteFromRow(row, tags[id] ?? []);
          readAt.set(id, Number(row.updated_at ?? 0));
        }
      }
      // Notes made or changed in memory meanwhile that the read did not see yet.
      for (const [id, note] of Object.entries(s.notes)) if (!notes[id] && keep(id) && touched.has(id)) notes[id] = note;
      set({ notes, loaded: true, loadError: null });
    },

    get: (id) => get().notes[id],
    list: () => Object.values(get().notes).sort(newest),
    childrenOf: (parentId) =>
      Object.values(get().notes)
        .filter((n) => n.parentId === parentId)
        .sort(newest),

    async create(parentId = null, kind = 'note', title = '') {
      const now = Date.now();
      const note: NoteRecord = {
        id: ulid(),
        title,
        blocks: [],
        plaintext: '',
        parentId,
        kind,
        location: '',
        collectionId: null,
        tags: [],
        favorite: false,
        createdAt: now,
        updatedAt: now,
      };
      await insertNote({
        id: note.id,
        title,
        blocks_json: '[]',
        plaintext: '',
        parent_id: parentId,
        kind,
        location: '',
        collection_id: null,
        created_at: now,
        updated_at: now,
      });
      touch(note.id);
      readAt.set(note.id, now);
      set((s) => ({ notes: { ...s.notes, [note.id]: note } }));
      return note;
    },

    adoptImported(records) {
      if (!records.length) return;
      for (const n of records) {
        touch(n.id);
        readAt.set(n.id, n.updatedAt);
      }
      set((s) => {
        const notes = { ...s.notes };
        for (const n of records) notes[n.id] = n;
        return { notes };
      });
      // The search index takes them in one pass after the import (each note on its own timer, thousands
      // at once, kept the window's threads busy while the import ran); automatic tags go per note.
      for (const n of records) hooks.scheduleAutoTag(n.id);
    },

    stageBlocks(id, blocks, opts) {
      get().stageBody(id, storedBody(blocks), opts);
    },

    stageBody(id, body, opts) {
      // The stored text and the kept copy come from one serialisation.
      const { json, blocks, plaintext } = body;
      stage(id, { blocks, plaintext }, { blocks_json: json, plaintext }, opts?.fromSource === true);
    },

    stageTitle(id, title) {
      stage(id, { title }, { title });
      codeEditorNoteTabs()?.relabel(id, title || 'Untitled');
    },

    async flushNote(id) {
      const s = get();
      if (!s.drafts[id] || s.deleting.has(id)) return;
      await enqueue(id, async () => {
        let draft = get().drafts[id];
        if (!draft) return;
        // Writes the draft over the version this window read; another window's newer save asks first.
        const write = async (patch: NotePatch): Promise<'written' | 'reloaded'> => {
          for (;;) {
            // Each save's version is newer than the one it replaces, even within one millisecond.
            const base = readAt.get(id);
            if (base !== undefined && patch.updated_at <= base) patch = { ...patch, updated_at: base + 1 };
            try {
              await updateNote(id, patch, readAt.get(id));
              readAt.set(id, patch.updated_at);
              return 'written';
            } catch (e) {
              if (!(e instanceof SaveConflict)) throw e;
              const answer = await askNoteConflict(get().notes[id]?.title ?? '');
              if (answer === null) throw SAVED_ELSEWHERE;
              if (answer === 'overwrite') {
                readAt.set(id, e.theirs);
                continue;
              }
              const rows = await select('SELECT * FROM notes WHERE id = $1', [id]);
              if (rows.length === 0) throw e;
              readAt.set(id, Number(rows[0].updated_at));
              touch(id);
              set((st) => ({
                notes: { ...st.notes, [id]: noteFromRow(rows[0], st.notes[id]?.tags ?? []) },
                drafts: omit(st.drafts, id),
                saveErrors: omit(st.saveErrors, id),
              }));
              return 'reloaded';
            }
          }
        };
        let outcome: 'written' | 'reloaded';
        try {
          try {
            outcome = await write(draft.patch);
          } catch (e) {
            // A collection deleted meanwhile would fail this write forever: the note is saved
            // uncollected instead, as the collection's other notes already are.
            const cid = draft.patch.collection_id;
            if (typeof cid !== 'string' || !/FOREIGN KEY/i.test(errorText(e)) || !(await collectionGone(cid))) throw e;
            get().forgetCollection(cid);
            draft = get().drafts[id];
            if (!draft) return;
            outcome = await write(draft.patch);
          }
        } catch (e) {
          const text = errorText(e);
          set((st) => ({ saveErrors: { ...st.saveErrors, [id]: text } }));
          saveToasts.set(
            id,
            toast.error('Note was not saved', {
              body: saveFailureBody(text),
              dedupeKey: `note-save-${id}`,
              action: { label: 'Retry save', run: () => void get().flushNote(id).catch(() => {}) },
            }),
          );
          throw e instanceof Error ? e : new Error(text);
        }
        dropSaveToast(id);
        if (outcome === 'reloaded') return;
        set((st) => {
          const same = st.drafts[id]?.revision === draft.revision;
          return {
            drafts: same ? omit(st.drafts, id) : st.drafts,
            saveErrors: omit(st.saveErrors, id),
          };
        });
        afterSave(id, draft.patch);
      });
    },

    saveBlocks(id, blocks, opts) {
      get().stageBlocks(id, blocks, opts);
      return get().flushNote(id);
    },
    saveTitle(id, title) {
      get().stageTitle(id, title);
      return get().flushNote(id);
    },
    saveLocation: (id, location) => stageAndFlush(id, { location }, { location }),
    saveCollection: (id, collectionId) => stageAndFlush(id, { collectionId }, { collection_id: collectionId }),
    saveParent: (id, parentId) => stageAndFlush(id, { parentId }, { parent_id: parentId }),
    toggleFavorite(id, value) {
      const note = get().notes[id];
      const next = value ?? !note?.favorite;
      return stageAndFlush(id, { favorite: next }, { favorite: next ? 1 : 0 });
    },

    async addTag(id, tag) {
      const name = normaliseTag(tag);
      const note = get().notes[id];
      if (!name || !note || note.tags.includes(name)) return;
      try {
        const [stored] = await upsertTagsByName([name]);
        await attachNoteTags(id, [stored.id]);
      } catch (e) {
        toast.error('Note tag was not saved', { body: errorText(e) });
        return;
      }
      touch(id);
      set((s) => {
        const n = s.notes[id];
        if (!n || n.tags.includes(name)) return {};
        return { notes: { ...s.notes, [id]: { ...n, tags: [...n.tags, name] } } };
      });
    },

    async removeTag(id, name) {
      try {
        await detachNoteTagByName(id, name);
      } catch (e) {
        toast.error('Note tag was not removed', { body: errorText(e) });
        return;
      }
      touch(id);
      set((s) => {
        const n = s.notes[id];
        if (!n) return {};
        const lower = name.toLowerCase();
        return { notes: { ...s.notes, [id]: { ...n, tags: n.tags.filter((t) => t.toLowerCase() !== lower) } } };
      });
    },

    async remove(id) {
      if (get().deleting.has(id)) throw new Error(ALREADY_DELETING);
      set((s) => ({ deleting: withAdded(s.deleting, id) }));
      try {
        await enqueue(id, async () => {
          await deleteNote(id);
          forget([id]);
        });
      } catch (e) {
        toast.error('Note was not deleted', { body: errorText(e) });
        throw e instanceof Error ? e : new Error(errorText(e));
      } finally {
        settleDeleting(id);
      }
    },

    async removeTree(rootId) {
      if (get().deleting.has(rootId)) throw new Error(ALREADY_DELETING);
      set((s) => ({ deleting: withAdded(s.deleting, rootId) }));
      try {
        return await enqueue(rootId, async () => {
          // The stored parent links decide what goes, deepest first, so no child is left pointing
          // at a deleted page; the batch takes all of them or none.
          const rows = await select<{ id: string; depth: number }>(
            'WITH RECURSIVE sub(id, depth) AS (SELECT id, 0 FROM notes WHERE id = $1 ' +
              'UNION ALL SELECT n.id, sub.depth + 1 FROM notes n JOIN sub ON n.parent_id = sub.id WHERE sub.depth < 1000) ' +
              'SELECT id, MAX(depth) AS depth FROM sub GROUP BY id ORDER BY depth DESC',
            [rootId],
          );
          const ids = rows.map((r) => String(r.id));
          if (ids.length > 0) await batch(ids.map((id) => ({ query: 'DELETE FROM notes WHERE id = $1', values: [id] })));
          // Pages made in memory only are gone with their parent too.
          const gone = new Set(ids.length ? ids : [rootId]);
          let grew = true;
          while (grew) {
            grew = false;
            for (const n of Object.values(get().notes)) {
              if (n.parentId && gone.has(n.parentId) && !gone.has(n.id)) {
                gone.add(n.id);
                grew = true;
              }
            }
          }
          forget([...gone]);
          return [...gone];
        });
      } catch (e) {
        toast.error('Note was not deleted', { body: errorText(e) });
        throw e instanceof Error ? e : new Error(errorText(e));
      } finally {
        settleDeleting(rootId);
      }
    },

    forgetCollection(collectionId) {
      const s = get();
      let notes = s.notes;
      let drafts = s.drafts;
      for (const n of Object.values(s.notes)) {
        if (n.collectionId !== collectionId) continue;
        touch(n.id);
        if (notes === s.notes) notes = { ...s.notes };
        notes[n.id] = { ...n, collectionId: null };
      }
      for (const [id, d] of Object.entries(s.drafts)) {
        if (d.patch.collection_id !== collectionId) continue;
        if (drafts === s.drafts) drafts = { ...s.drafts };
        drafts[id] = { ...d, patch: { ...d.patch, collection_id: null } };
      }
      if (notes !== s.notes || drafts !== s.drafts) set({ notes, drafts });
    },
  };

  // A failed deletion leaves the note as it was: pending only while it still has a draft or a write.
  function settleDeleting(id: string): void {
    set((s) => ({
      deleting: without(s.deleting, id),
      pendingWrites: s.drafts[id] || queued.has(id) ? s.pendingWrites : without(s.pendingWrites, id),
    }));
  }

  function forget(ids: string[]): void {
    for (const id of ids) touch(id);
    set((s) => {
      const notes = { ...s.notes };
      let drafts = s.drafts;
      let saveErrors = s.saveErrors;
      let pendingWrites = s.pendingWrites;
      for (const id of ids) {
        delete notes[id];
        drafts = omit(drafts, id);
        saveErrors = omit(saveErrors, id);
        pendingWrites = without(pendingWrites, id);
      }
      return { notes, drafts, saveErrors, pendingWrites };
    });
    for (const id of ids) {
      dropSaveToast(id);
      codeEditorNoteTabs()?.close(id);
      hooks.deleteEmbedding('note', id);
    }
  }
});

/** Runs after the notes were deleted in the database behind the store, e.g. in tests. */
export function resetNotesForTests(): void {
  loadSeq = 0;
  touched.clear();
  readAt.clear();
  queues.clear();
  queued.clear();
  saveToasts.clear();
  useNotes.setState({
    notes: {},
    loaded: false,
    loadError: null,
    drafts: {},
    pendingWrites: new Set(),
    saving: new Set(),
    deleting: new Set(),
    saveErrors: {},
  });
}
