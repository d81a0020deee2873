// Notes made from outside the note views (quick capture, templates, today's entry) and notes
// moved out of or into the archive (Markdown, the JSON backup, printing).
import { create } from 'zustand';
import { archivesBusy } from '../../../lib/busy';
import { batch, deleteAppState, select, setAppState, type Statement } from '../../../lib/db';
import { timeId } from '../../../lib/db/notes';
import { logActivity } from '../../../lib/db/projects';
import { ulid } from '../../../lib/ulid';
import { chooseDialog } from '../../../shell/dialogs';
import { invoke } from '../../../lib/transport';
import { errorText } from '../../../shell/errors';
import { activeNoteEditor, focusNoteEditor } from '../../../shell/noteEditors';
import { toast } from '../../../shell/toasts';
import { useWindows } from '../../../shell/windows';
import { useCollections } from '../database';
import { assetUrl } from '../../../lib/assetUrl';
import { noteHref } from '../links';
import { useAssets } from '../media';
import { BodyForms, normaliseTag, useNotes, type NoteKind, type NoteRecord } from '../notes';
import { openNoteInView } from '../plugin';
import { useArchivesView } from '../view';
import { backfill, indexerEnabled } from '../search/indexer';
import { WIKI_PREFIX } from './markdown';
import { imageAddress, noteMarkdown, readMarkdown } from './mdBlocks';

// ---- blocks -------------------------------------------------------------------------------------

let blockSeq = 0;
const blockId = () => `b-${Date.now().toString(36)}-${++blockSeq}`;

export interface Block {
  id: string;
  type: string;
  props: Record<string, unknown>;
  content: { type: 'text'; text: string; styles: Record<string, never> }[];
  children: Block[];
}

export function block(type: string, text = '', props: Record<string, unknown> = {}, id = blockId()): Block {
  return { id, type, props, content: text ? [{ type: 'text', text, styles: {} }] : [], children: [] };
}

const heading = (text: string) => block('heading', text, { level: 2 });

// ---- running one at a time ------------------------------------------------------------------------

/** Runs calls of one key strictly after each other: the second sees what the first made. */
function serial<T>(): (run: () => Promise<T>) => Promise<T> {
  let tail: Promise<unknown> = Promise.resolve();
  return (run) => {
    const next = tail.then(run, run);
    tail = next.catch(() => {});
    return next;
  };
}

// ---- quick capture ------------------------------------------------------------------------------

export const INBOX = 'Inbox';
export const INBOX_COLOR = '#39ff88';
export const TITLE_MAX = 120;

/** The title and paragraph texts of a capture; null when there is nothing to capture. */
export function parseCapture(raw: string): { title: string; lines: string[] } | null {
  const text = raw.replace(/\r\n?/g, '\n').trim();
  if (!text) return null;
  const [first, ...rest] = text.split('\n');
  const t = first.trim();
  const title = t.length > TITLE_MAX ? `${t.slice(0, TITLE_MAX)}…` : t;
  while (rest.length && !rest[0].trim()) rest.shift();
  return { title, lines: rest };
}

const inboxQueue = serial<string>();

/** The "Inbox" collection (any case), made on first use. One caller at a time. */
export function ensureInbox(): Promise<string> {
  return inboxQueue(async () => {
    const found = Object.values(useCollections.getState().collections).find((c) => c.name.toLowerCase() === INBOX.toLowerCase());
    if (found) return found.id;
    return (await useCollections.getState().create(INBOX, INBOX_COLOR)).id;
  });
}

export async function quickCapture(raw: string, open: boolean): Promise<NoteRecord | null> {
  const parsed = parseCapture(raw);
  if (!parsed) return null;
  try {
    const notes = useNotes.getState();
    const note = await notes.create(null, 'note');
    await notes.saveTitle(note.id, parsed.title);
    if (parsed.lines.length) await notes.saveBlocks(note.id, parsed.lines.map((l) => block('paragraph', l)));
    try {
      await useNotes.getState().saveCollection(note.id, await ensureInbox());
    } catch (e) {
      console.error('[vorne] capture filing failed', errorText(e));
    }
    if (open) {
      openNoteInView(note.id, 'note');
      toast.success('Captured — opened', { body: parsed.title });
    } else {
      toast.success('Captured to Inbox', { body: parsed.title, action: { label: 'Open', run: () => openNoteInView(note.id, 'note') } });
    }
    return useNotes.getState().notes[note.id] ?? note;
  } catch (e) {
    toast.error('Capture failed', { body: errorText(e) });
    return null;
  }
}

// ---- templates ----------------------------------------------------------------------------------

export interface Template {
  id: string;
  label: string;
  blurb: string;
  kind: NoteKind;
  icon: string;
  title: string;
  blocks: () => Block[];
}

export const TEMPLATES: Template[] = [
  {
    id: 'meeting', label: 'Meeting Notes', blurb: 'Attendees · agenda · action items', kind: 'note', icon: '◎', title: 'Meeting — {{date}}',
    blocks: () => [heading('Attendees'), block('bulletListItem', 'you'), heading('Agenda'), block('bulletListItem'), heading('Action items'),
      block('checkListItem', '', { checked: false }), heading('Notes'), block('paragraph')],
  },
  {
    id: 'daily-log', label: 'Daily Log', blurb: "Today's tasks · notes · gratitude", kind: 'journal', icon: '◷', title: '{{weekday}}, {{date}}',
    blocks: () => [heading('Today'), block('checkListItem', '', { checked: false }), heading('Notes'), block('paragraph'), heading('Grateful for'), block('bulletListItem')],
  },
  {
    id: 'project-brief', label: 'Project Brief', blurb: 'Goal · scope · milestones · risks', kind: 'project', icon: '◈', title: 'New Project — {{date}}',
    blocks: () => [heading('Goal'), block('paragraph'), heading('Scope'), block('bulletListItem'), heading('Milestones'),
      block('checkListItem', '', { checked: false }), heading('Risks'), block('bulletListItem')],
  },
  {
    id: 'reading-note', label: 'Reading Note', blurb: 'Source · key ideas · quotes · take', kind: 'note', icon: '❝', title: 'Reading — {{date}}',
    blocks: () => [heading('Source'), block('paragraph'), heading('Key ideas'), block('bulletListItem'), heading('Quotes'), block('paragraph'), heading('My take'), block('paragraph')],
  },
];

/** Fills {{date}}, {{time}}, {{datetime}}, {{weekday}}, {{month}} and {{year}}; other names stay. */
export function fillPlaceholders(title: string, now = new Date(), locale?: string): string {
  const f = (o: Intl.DateTimeFormatOptions) => now.toLocaleString(locale, o);
  const values: Record<string, () => string> = {
    date: () => f({ month: 'long', day: 'numeric', year: 'numeric' }),
    time: () => f({ hour: '2-digit', minute: '2-digit' }),
    datetime: () => f({ month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' }),
    weekday: () => f({ weekday: 'long' }),
    month: () => f({ month: 'long' }),
    year: () => f({ year: 'numeric' }),
  };
  return title.replace(/\{\{\s*([^{}]*?)\s*\}\}/g, (whole, name: string) => values[name]?.() ?? whole);
}

export async function createFromTemplate(t: Template): Promise<NoteRecord | null> {
  try {
    const notes = useNotes.getState();
    const note = await notes.create(null, t.kind);
    const title = fillPlaceholders(t.title);
    await notes.saveTitle(note.id, title);
    await notes.saveBlocks(note.id, t.blocks());
    openNoteInView(note.id, t.kind);
    toast.success(`New ${t.label}`, { body: title });
    return useNotes.getState().notes[note.id] ?? note;
  } catch (e) {
    toast.error("Couldn't create from template", { body: errorText(e) });
    return null;
  }
}

// ---- today's entry ------------------------------------------------------------------------------

export const startOfDay = (t: number | Date) => {
  const d = new Date(t);
  d.setHours(0, 0, 0, 0);
  return d.getTime();
};

export const dailyTitle = (now = new Date(), locale?: string) =>
  now.toLocaleDateString(locale, { weekday: 'long', year: 'numeric', month: 'long', day: 'numeric' });

const dailyQueue = serial<NoteRecord | null>();

/** Selects today's journal entry, making it first when there is none. A second call waits. */
export function openDailyNote(): Promise<NoteRecord | null> {
  return dailyQueue(async () => {
    try {
      const today = startOfDay(Date.now());
      const found = useNotes
        .getState()
        .list()
        .find((n) => n.kind === 'journal' && startOfDay(n.createdAt) === today);
      if (found) {
        openNoteInView(found.id, 'journal');
        focusNoteEditor(found.id);
        return found;
      }
      const notes = useNotes.getState();
      const note = await notes.create(null, 'journal');
      await notes.saveTitle(note.id, dailyTitle());
      openNoteInView(note.id, 'journal');
      focusNoteEditor(note.id);
      toast.success("Started today's note");
      return useNotes.getState().notes[note.id] ?? note;
    } catch (e) {
      toast.error("Couldn't open today's note", { body: errorText(e) });
      return null;
    }
  });
}

// ---- Markdown -----------------------------------------------------------------------------------

const FILE_NAME_MAX = 80;

/** A file name from the title: unsafe characters and runs of space folded, at most 80 characters. */
export function markdownFileName(title: string): string {
  const cleaned = title.trim().replace(/[/\\:*?"<>|]+/g, '-').replace(/\s+/g, ' ');
  // Cut by code points, so a character outside the basic plane is never split in two.
  const cut = Array.from(cleaned).slice(0, FILE_NAME_MAX).join('');
  return `${cut || 'Untitled'}.md`;
}

export { noteMarkdown };

const saveDialog = (title: string, defaultPath: string, filter: { name: string; extensions: string[] }) =>
  invoke<string | null>('plugin:dialog|save', { title, defaultPath, filters: [filter] });

/** The note as Markdown, written off the page's thread (a long note takes seconds); where no worker can start, here after a pause. */
function markdownOf(title: string, blocks: unknown): Promise<string> {
  const inline = () => yieldToPage().then(() => noteMarkdown(title, blocks));
  let worker: Worker | null = null;
  try {
    if (typeof Worker !== 'undefined') worker = new Worker(new URL('./markdown.worker.ts', import.meta.url), { type: 'module' });
  } catch (e) {
    console.warn('[vorne] Markdown worker not started', errorText(e));
  }
  const w = worker;
  if (!w) return inline();
  return new Promise<string>((resolve, reject) => {
    w.onmessage = (e: MessageEvent<{ text?: string; error?: string }>) => {
      w.terminate();
      if (typeof e.data.text === 'string') resolve(e.data.text);
      else reject(new Error(e.data.error ?? 'not written'));
    };
    w.onerror = (e) => {
      e.preventDefault();
      w.terminate();
      inline().then(resolve, reject);
    };
    w.postMessage({ kind: 'write', title, blocks });
  });
}

export async function exportNoteMarkdown(note: NoteRecord): Promise<void> {
  try {
    const path = await saveDialog('Export note as Markdown', markdownFileName(note.title), { name: 'Markdown', extensions: ['md'] });
    if (!path) return;
    await invoke('save_file_atomic', { path, contents: await markdownOf(note.title, note.blocks) });
    toast.success('Exported as Markdown', { body: path });
  } catch (e) {
    toast.error('Export failed', { body: errorText(e) });
  }
}

export function backupJson(notes: NoteRecord[], now = new Date()): string {
  return JSON.stringify(
    {
      exportedAt: now.toISOString(),
      version: 1,
      notes: notes.map((n) => ({
        id: n.id, title: n.title, kind: n.kind, blocks: n.blocks, plaintext: n.plaintext, location: n.location, tags: n.tags,
        favorite: n.favorite, parentId: n.parentId, createdAt: n.createdAt, updatedAt: n.updatedAt,
      })),
    },
    null,
    2,
  );
}

const ymd = (d: Date) => `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;

export async function exportBackup(): Promise<void> {
  try {
    const now = new Date();
    const path = await saveDialog('Export Archives backup', `archives-backup-${ymd(now)}.json`, { name: 'JSON', extensions: ['json'] });
    if (!path) return;
    await invoke('save_file_atomic', { path, contents: backupJson(useNotes.getState().list(), now) });
    toast.success('Archives backup exported', { body: path });
  } catch (e) {
    toast.error('Export failed', { body: errorText(e) });
  }
}

let importSeq = 0;

export interface ParsedMarkdown {
  title: string;
  tags: string[];
  blocks: Block[];
  /** Front-matter fields a note has no place for, and what was kept as text or code. */
  leftOut: string[];
  codeBlocks: number;
}

/** Title, tags and blocks of an imported Markdown file; a front matter stays out of the body. */
export function parseMarkdownFile(path: string, raw: string): ParsedMarkdown {
  const stamp = Date.now().toString(36);
  return readMarkdown(path, raw, () => `imp-${stamp}-${++importSeq}`) as unknown as ParsedMarkdown;
}

const dirOf = (path: string) => path.replace(/[\\/][^\\/]*$/, '') || '/';
const noteKey = (name: string) => name.trim().replace(/\.(md|markdown)$/i, '').toLowerCase();

/** The local file an image address names, relative to the Markdown file; null for a web address. */
export function imageFile(src: string, mdPath: string): string | null {
  if (/^(https?|data|blob):/i.test(src)) return null;
  let p = imageAddress(src).replace(/^file:\/\//i, '');
  try {
    p = decodeURI(p);
  } catch {
    // kept as written
  }
  if (p.startsWith('/')) return p;
  const parts = `${dirOf(mdPath)}/${p}`.split('/');
  const out: string[] = [];
  for (const part of parts) {
    if (part === '..') out.pop();
    else if (part !== '.' && part !== '') out.push(part);
  }
  return `/${out.join('/')}`;
}

type Walkable = { type?: string; props?: Record<string, unknown>; content?: unknown; children?: Walkable[] };

/**
 * Makes the links and images of imported notes live: links to another note (a wiki link, or a
 * link to its file) become note links, images are stored in the media library. What cannot be
 * resolved stays in the note as written and is named in `leftOut`.
 */
export async function resolveImported(
  blocks: Block[],
  mdPath: string,
  noteIds: Map<string, string>,
  storeImage: (file: string) => Promise<string | null>,
  leftOut: string[],
  counts: { linksResolved: number } = { linksResolved: 0 },
): Promise<Block[]> {
  const base = (p: string) => p.split('/').pop() ?? p;
  const linkTarget = (href: string): string | null | undefined => {
    if (href.startsWith(WIKI_PREFIX)) return noteIds.get(noteKey(href.slice(WIKI_PREFIX.length))) ?? null;
    if (/^[a-z][\w+.-]*:/i.test(href) || href.startsWith('#') || !/\.(md|markdown)(#.*)?$/i.test(href)) return undefined;
    let file = href.replace(/#.*$/, '');
    try {
      file = decodeURI(file);
    } catch {
      // kept as written
    }
    return noteIds.get(noteKey(base(file))) ?? null;
  };
  const inline = (items: unknown): unknown => {
    if (!Array.isArray(items)) return items;
    const out: unknown[] = [];
    for (const it of items as Record<string, unknown>[]) {
      if (it?.type !== 'link' || typeof it.href !== 'string') {
        out.push(it);
        continue;
      }
      const target = linkTarget(it.href);
      if (target) {
        counts.linksResolved++;
        out.push({ ...it, href: noteHref(target) });
      }
      else if (target === undefined) out.push({ ...it, content: inline(it.content) });
      else if (it.href.startsWith(WIKI_PREFIX)) {
        leftOut.push(`link [[${it.href.slice(WIKI_PREFIX.length)}]]`);
        out.push({ type: 'text', text: `[[${it.href.slice(WIKI_PREFIX.length)}]]`, styles: {} });
      } else {
        leftOut.push(`link ${it.href}`);
        out.push({ ...it, content: inline(it.content) });
      }
    }
    return out;
  };
  const walk = async (list: Walkable[]): Promise<Walkable[]> => {
    const out: Walkable[] = [];
    for (const b of list) {
      const children = await walk(b.children ?? []);
      if (b.type === 'image') {
        const src = String(b.props?.url ?? '');
        const file = imageFile(src, mdPath);
        const url = file === null ? src : await storeImage(file);
        if (url) out.push({ ...b, props: { ...b.props, url }, children });
        else {
          leftOut.push(`image ${src}`);
          const alt = String(b.props?.caption ?? '');
          out.push({ ...b, type: 'paragraph', props: {}, content: [{ type: 'text', text: `![${alt}](${src})`, styles: {} }], children });
        }
        continue;
      }
      const content = b.content as { type?: string; rows?: { cells: { content: unknown }[] }[] } | undefined;
      if (content && !Array.isArray(content) && Array.isArray(content.rows)) {
        const rows = content.rows.map((r) => ({ ...r, cells: r.cells.map((c) => ({ ...c, content: inline(c.content) })) }));
        out.push({ ...b, content: { ...content, rows }, children });
      } else out.push({ ...b, content: inline(b.content), children });
    }
    return out;
  };
  return (await walk(blocks as unknown as Walkable[])) as unknown as Block[];
}

const LEFT_OUT_SHOWN = 8;

/** The import's summary of what it left out, file by file: at most eight lines, then a count. */
export function leftOutSummary(byFile: [string, string[]][]): string {
  const lines = byFile.flatMap(([file, items]) => items.map((it) => `${file}: ${it}`));
  const shown = lines.slice(0, LEFT_OUT_SHOWN);
  if (lines.length > shown.length) shown.push(`…and ${lines.length - shown.length} more`);
  return shown.join('\n');
}

export interface ImportProgress {
  done: number;
  total: number;
  file: string;
}

/** The Markdown import under way, for its progress line; null when none runs. */
export const useImportProgress = create<{ progress: ImportProgress | null }>(() => ({ progress: null }));
// The line is drawn again at most every so often, and at each third's start: thousands of small
// files would otherwise redraw it thousands of times.
const PROGRESS_MS = 100;
let progressShown = { at: 0, third: -1 };
const progress = (done: number, total: number, file: string) => {
  const now = performance.now();
  const third = Math.floor((3 * done) / Math.max(1, total));
  if (now - progressShown.at < PROGRESS_MS && third === progressShown.third && done < total) return;
  progressShown = { at: now, third };
  useImportProgress.setState({ progress: { done, total, file } });
};

// Where each imported file's note went, so that a later import's links to the file find it.
const IMPORTED_FILES = 'vorne.archives.importedFiles';
function importedFiles(): Record<string, string> {
  try {
    const v = JSON.parse(localStorage.getItem(IMPORTED_FILES) ?? '{}');
    return v && typeof v === 'object' ? v : {};
  } catch {
    return {};
  }
}
function rememberImportedFiles(files: Record<string, string>) {
  try {
    localStorage.setItem(IMPORTED_FILES, JSON.stringify(files));
  } catch {
    // only links of a later import are lost
  }
}

/** Every note of the archive by its title and by the file name its export would get (later keys do not replace earlier ones). */
export function archiveNoteKeys(notes: NoteRecord[], files: Record<string, string> = {}): Map<string, string> {
  const keys = new Map<string, string>();
  const add = (k: string, id: string) => k && !keys.has(k) && keys.set(k, id);
  const present = new Set(notes.map((n) => n.id));
  for (const [file, id] of Object.entries(files)) if (present.has(id)) add(noteKey(file), id);
  for (const n of notes) {
    if (!n.title.trim()) continue;
    add(noteKey(n.title), n.id);
    add(noteKey(markdownFileName(n.title)), n.id);
  }
  return keys;
}

const yieldToPage = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

// The page gives way after this long of import work, so keys and frames in between are not kept waiting.
const SLICE_MS = 12;
function slicer(): () => Promise<void> {
  let since = performance.now();
  return async () => {
    if (performance.now() - since < SLICE_MS) return;
    await yieldToPage();
    since = performance.now();
  };
}

type ReadAnswer = { md?: ParsedMarkdown; seq?: number; error?: string; part?: [number, number]; id?: number };

/**
 * Reads files' Markdown off the page's thread, many in flight at once and answered in turn; where
 * no worker can start, here between pauses.
 */
function markdownReader(): { read: (path: string, raw: string, onPart?: (done: number, total: number) => void) => Promise<ParsedMarkdown>; close: () => void } {
  let worker: Worker | null = null;
  try {
    if (typeof Worker !== 'undefined') worker = new Worker(new URL('./markdown.worker.ts', import.meta.url), { type: 'module' });
  } catch (e) {
    console.warn('[vorne] Markdown worker not started', errorText(e));
  }
  const inline = async (path: string, raw: string) => {
    await yieldToPage();
    return parseMarkdownFile(path, raw);
  };
  type Waiting = { path: string; raw: string; resolve: (md: ParsedMarkdown) => void; reject: (e: unknown) => void; onPart?: (done: number, total: number) => void };
  const waiting = new Map<number, Waiting>();
  let nextId = 0;
  const fallBack = () => {
    // A worker that failed once is not trusted with the rest: what it held is read here.
    worker?.terminate();
    worker = null;
    const held = [...waiting.values()];
    waiting.clear();
    for (const w of held) inline(w.path, w.raw).then(w.resolve, w.reject);
  };
  if (worker) {
    worker.onmessage = (e: MessageEvent<ReadAnswer>) => {
      const w = e.data.id === undefined ? undefined : waiting.get(e.data.id);
      if (!w) return;
      if (e.data.part) return w.onPart?.(...e.data.part);
      waiting.delete(e.data.id!);
      if (typeof e.data.seq === 'number') importSeq = Math.max(importSeq, e.data.seq);
      if (e.data.md) w.resolve(e.data.md);
      else w.reject(new Error(e.data.error ?? 'not read'));
    };
    worker.onerror = (e) => {
      e.preventDefault();
      fallBack();
    };
  }
  const read = (path: string, raw: string, onPart?: (done: number, total: number) => void): Promise<ParsedMarkdown> => {
    const w = worker;
    if (!w) return inline(path, raw);
    return new Promise<ParsedMarkdown>((resolve, reject) => {
      const id = ++nextId;
      waiting.set(id, { path, raw, resolve, reject, onPart });
      w.postMessage({ id, path, raw, stamp: Date.now().toString(36), seq: importSeq });
    });
  };
  return { read, close: () => worker?.terminate() };
}

// A long note is checked against the editor's schema this many blocks at a time.
const FIT_SLICE = 200;

/** The blocks as the editor can build them, each also serialised into `forms` in the same slice. */
async function fittedBlocks(blocks: Block[], forms: BodyForms, onSlice?: (done: number, total: number) => void): Promise<{ blocks: Block[]; changed: number }> {
  const { fitBlocks } = await import('../noteSchema');
  const out: Block[] = [];
  let changed = 0;
  for (let i = 0; i < blocks.length; i += FIT_SLICE) {
    const part = fitBlocks(blocks.slice(i, i + FIT_SLICE));
    for (const b of part.blocks) forms.warm(b);
    out.push(...part.blocks);
    changed += part.changed;
    // The last slice of a long note gives way too: its save serialises the whole body next.
    if (blocks.length > FIT_SLICE) {
      onSlice?.(Math.min(i + FIT_SLICE, blocks.length), blocks.length);
      await yieldToPage();
    }
  }
  return { blocks: out, changed };
}

// ---- the import as one unit -----------------------------------------------------------------------

// The import under way, kept in the database with each batch of notes it writes: {paths, files,
// notes: {id: updated_at}}. Found at the next start, it was cut short, and its notes are removed.
export const IMPORT_RUN_KEY = 'archives.importRun';
// Each imported file's path and the note it made, so that importing it again asks first.
export const IMPORTED_PATHS_KEY = 'archives.importedPaths';
// Files read per native call, and notes written per transaction.
const READ_BATCH = 64;
const WRITE_BATCH = 100;
// A batch's files hold at most about this many characters in flight to the worker.
const READ_AHEAD_CHARS = 8_000_000;

type ReadFile = { text?: string; error?: string } | null;

/** The texts of the files, read natively a batch at a time off the window's thread. */
async function readFiles(paths: string[]): Promise<ReadFile[]> {
  return invoke<ReadFile[]>('notes_read_files', { paths });
}

async function storedJsonOf(key: string): Promise<Record<string, unknown> | null> {
  const rows = await select<{ value: string }>('SELECT value FROM app_state WHERE key = $1', [key]);
  if (!rows.length) return null;
  try {
    const v = JSON.parse(rows[0].value);
    return v && typeof v === 'object' && !Array.isArray(v) ? v : null;
  } catch {
    return null;
  }
}

/** The picked files that an earlier import brought in and whose note is still in the archive. */
export async function importedBefore(paths: string[]): Promise<string[]> {
  const map = (await storedJsonOf(IMPORTED_PATHS_KEY).catch(() => null)) ?? {};
  const notes = useNotes.getState().notes;
  return paths.filter((p) => typeof map[p] === 'string' && notes[map[p] as string] !== undefined);
}

const plural = (n: number, one: string, many = `${one}s`) => `${n.toLocaleString('en-US')} ${n === 1 ? one : many}`;

/**
 * At start, once the notes are read: an import that the app quit in the middle of is finished.
 * The files it had not written yet are imported under the ids it gave them, so that the links its
 * written notes hold to them come alive; a notice says so. Nothing it wrote is removed.
 */
export async function finishCutShortImport(): Promise<NoteRecord[]> {
  let run: Record<string, unknown> | null;
  try {
    run = await storedJsonOf(IMPORT_RUN_KEY);
    if (!run) {
      const left = await select('SELECT 1 FROM app_state WHERE key = $1', [IMPORT_RUN_KEY]);
      if (!left.length) return [];
    }
  } catch (e) {
    console.warn('[vorne] cut-short import not checked', errorText(e));
    return [];
  }
  const record = (v: unknown) => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {});
  const written = record(run?.notes);
  const ids = Object.fromEntries(Object.entries(record(run?.ids)).filter((e): e is [string, string] => typeof e[1] === 'string'));
  const paths = Array.isArray(run?.paths) ? (run!.paths as unknown[]).filter((p): p is string => typeof p === 'string') : [];
  const left = paths.filter((p) => !(ids[p] && ids[p] in written));
  const saved = paths.length - left.length;
  toast.warning('An import was cut short', {
    body:
      `The app quit while ${plural(paths.length, 'file')} ${paths.length === 1 ? 'was' : 'were'} being imported; ` +
      `${saved ? `${plural(saved, 'note')} ${saved === 1 ? 'was' : 'were'} saved whole` : 'no note was saved yet'}. ` +
      (left.length ? `The other ${plural(left.length, 'file')} ${left.length === 1 ? 'is' : 'are'} being imported now.` : 'Nothing was left to import.'),
    durationMs: 0,
    dedupeKey: 'import-cut-short',
  });
  if (!left.length) {
    await deleteAppState(IMPORT_RUN_KEY).catch(() => {});
    return [];
  }
  if (importing) return [];
  importing = true;
  try {
    return await importFiles(left, { ids, files: paths.length });
  } finally {
    importing = false;
  }
}

let importing = false;

export async function importMarkdown(): Promise<NoteRecord[]> {
  let picked: string | string[] | null;
  try {
    picked = await invoke<string | string[] | null>('plugin:dialog|open', {
      title: 'Import notes', multiple: true, filters: [{ name: 'Text', extensions: ['md', 'markdown', 'txt'] }],
    });
  } catch (e) {
    toast.error('Import failed', { body: errorText(e) });
    return [];
  }
  const paths = picked == null ? [] : Array.isArray(picked) ? picked : [picked];
  return importPaths(paths);
}

/** Imports the files as one unit; files an earlier import brought in are asked about first. */
export async function importPaths(picked: string[]): Promise<NoteRecord[]> {
  let paths = [...new Set(picked)];
  if (!paths.length) return [];
  if (importing) {
    toast.warning('An import is already running', { body: 'Wait for it to finish, then import these files.' });
    return [];
  }
  importing = true;
  try {
    const twins = await importedBefore(paths);
    if (twins.length) {
      const name = (p: string) => p.split(/[\\/]/).pop() ?? p;
      const shown = twins.slice(0, 5).map(name).join(', ') + (twins.length > 5 ? `, …and ${(twins.length - 5).toLocaleString('en-US')} more` : '');
      const answer = await chooseDialog({
        title: twins.length === 1 ? 'This file was imported before' : `${plural(twins.length, 'file')} were imported before`,
        body:
          `${twins.length === 1 ? 'Its note is' : 'Their notes are'} still in the archive: ${shown}. Importing again makes a second note of each. ` +
          'Skip keeps the notes there are and imports only the other files.',
        choices: [
          { value: 'again' as const, label: 'Import again' },
          { value: 'skip' as const, label: twins.length === paths.length ? 'Skip' : 'Skip those', primary: true },
        ],
      });
      if (answer === null) return [];
      if (answer === 'skip') {
        const skip = new Set(twins);
        paths = paths.filter((p) => !skip.has(p));
        if (!paths.length) return [];
      }
    }
    return await importFiles(paths);
  } finally {
    importing = false;
  }
}

const nameOf = (path: string) => path.split(/[\\/]/).pop() ?? path;

/** An import the app quit in the middle of: the id each file's note was given, and how many files it had. */
type Resumed = { ids: Record<string, string>; files: number };

async function importFiles(paths: string[], resumed?: Resumed): Promise<NoteRecord[]> {
  const busyKey = 'markdown-import';
  const busy = (done: number) =>
    archivesBusy.set(
      busyKey,
      true,
      `Notes are being imported (${done.toLocaleString('en-US')} of ${plural(paths.length, 'file')}). ` +
        'Wait for the import to finish before disabling the plugin; an import cut short is finished at the next start.',
    );
  busy(0);
  progressShown = { at: 0, third: -1 };
  try {
    return await importRun(paths, busy, resumed);
  } catch (e) {
    // Nothing could be recorded or read: no note was written.
    toast.error('Import failed', { body: errorText(e) });
    return [];
  } finally {
    archivesBusy.set(busyKey, false, '');
    useImportProgress.setState({ progress: null });
  }
}

async function importRun(paths: string[], busy: (done: number) => void, resumed?: Resumed): Promise<NoteRecord[]> {
  const leftOut: [string, string[]][] = [];
  const parsed: { path: string; md: ParsedMarkdown }[] = [];
  // Reading and parsing, making the notes, then saving them: each file counts once in each third.
  const total = paths.length * 3;
  const giveWay = slicer();
  const failed = (path: string, what: string, e: unknown) => {
    console.warn('[vorne] note import failed', path, errorText(e));
    leftOut.push([nameOf(path), [`${what} (${errorText(e)})`]]);
  };
  // The run is recorded before any note is written, so that a quit at any point is found at the next start;
  // a finished run keeps its record, with the notes it wrote.
  if (!resumed) await setAppState(IMPORT_RUN_KEY, { startedAt: Date.now(), files: paths.length, paths, ids: {}, notes: {} });
  const reader = markdownReader();
  try {
    // Files are read natively a batch at a time while the worker parses the batch before.
    let inFlight: Promise<void> = Promise.resolve();
    let done = 0;
    for (let at = 0; at < paths.length; ) {
      const batchPaths = paths.slice(at, at + READ_BATCH);
      let texts: ReadFile[];
      try {
        texts = await readFiles(batchPaths);
      } catch (e) {
        texts = batchPaths.map(() => ({ error: errorText(e) }));
      }
      // An answer cut short by its size leaves the rest (null) for the next call.
      const taken = Math.max(1, texts.findIndex((t) => t === null) < 0 ? texts.length : texts.findIndex((t) => t === null));
      const slots: (ParsedMarkdown | null)[] = new Array(taken).fill(null);
      const reads: Promise<void>[] = [];
      let chars = 0;
      for (let i = 0; i < taken; i++) {
        const path = batchPaths[i];
        const t = texts[i];
        if (!t || typeof t.text !== 'string') {
          failed(path, 'not read', t?.error ?? 'not read');
          progress(++done, total, nameOf(path));
          continue;
        }
        chars += t.text.length;
        reads.push(
          reader
            .read(path, t.text, (d, parts) => progress(done + d / parts, total, `${nameOf(path)} (reading part ${d} of ${parts})`))
            .then((md) => void (slots[i] = md), (e) => failed(path, 'not read', e))
            .then(() => {
              done++;
              progress(done, total, nameOf(path));
            }),
        );
      }
      const previous = inFlight;
      // Results are kept in the files' order: this batch's are taken after the one before it.
      inFlight = previous.then(() => Promise.all(reads)).then(() => {
        for (let i = 0; i < taken; i++) if (slots[i]) parsed.push({ path: batchPaths[i], md: slots[i]! });
      });
      // Texts held for the worker stay bounded: a batch of long files waits for itself.
      await (chars > READ_AHEAD_CHARS ? inFlight : previous);
      at += taken;
    }
    await inFlight;
  } finally {
    reader.close();
  }
  // Every note gets its id first, so that links between them find each other; links also find the
  // notes already in the archive, by title or file name.
  const files = importedFiles();
  const noteIds = new Map<string, string>();
  const planned = parsed.map(({ path, md }, i) => {
    if (i % 200 === 0) progress(paths.length + i, total, nameOf(path));
    const id = resumed?.ids[path] ?? ulid();
    const file = noteKey(nameOf(path));
    if (!noteIds.has(file)) noteIds.set(file, id);
    files[nameOf(path)] = id;
    if (md.title && !noteIds.has(noteKey(md.title))) noteIds.set(noteKey(md.title), id);
    return { id, path, md };
  });
  // The files of a run being finished find the notes it wrote before the quit.
  for (const [path, id] of Object.entries(resumed?.ids ?? {})) {
    const file = noteKey(nameOf(path));
    if (!noteIds.has(file)) noteIds.set(file, id);
    files[nameOf(path)] = id;
  }
  for (const [k, id] of archiveNoteKeys(useNotes.getState().list(), importedFiles())) if (!noteIds.has(k)) noteIds.set(k, id);
  // Each file's id is recorded before any note is written: a run finished later gives the rest the same.
  const idsOf = Object.fromEntries(planned.map((p) => [p.path, p.id]));
  await batch([{ query: 'UPDATE app_state SET value = json_patch(value, $1) WHERE key = $2', values: [JSON.stringify({ ids: idsOf }), IMPORT_RUN_KEY] }]);
  const stored = new Map<string, string | null>();
  const storeImage = async (file: string): Promise<string | null> => {
    if (!stored.has(file)) {
      let url: string | null = null;
      if (await invoke<boolean>('path_exists', { path: file }).catch(() => false)) {
        const [asset] = await useAssets.getState().ingestPaths([file]);
        url = asset?.filePath ? assetUrl(asset.filePath) : null;
      }
      stored.set(file, url);
    }
    return stored.get(file)!;
  };
  const counts = { codeBlocks: 0, linksResolved: 0 };
  const saved = paths.length * 2;
  const made: NoteRecord[] = [];
  let writing: Promise<void> = Promise.resolve();
  let pending: { note: NoteRecord; path: string; codeBlocks: number; missing: string[] }[] = [];
  // Each batch is one transaction: its notes with their bodies and tags, and the run's record of them.
  const write = async (batchOf: typeof pending) => {
    try {
      await batch(importStatements(batchOf.map((b) => ({ note: b.note, path: b.path }))));
      keep(batchOf);
    } catch (e) {
      // One note that cannot be written must not keep the others out: each is tried alone.
      if (batchOf.length === 1) {
        console.warn('[vorne] note import failed', batchOf[0].path, errorText(e));
        leftOut.push([nameOf(batchOf[0].path), [`not imported (${errorText(e)})`]]);
        return;
      }
      for (const one of batchOf) {
        try {
          await batch(importStatements([{ note: one.note, path: one.path }]));
          keep([one]);
        } catch (err) {
          console.warn('[vorne] note import failed', one.path, errorText(err));
          leftOut.push([nameOf(one.path), [`not imported (${errorText(err)})`]]);
        }
      }
    }
  };
  const keep = (batchOf: typeof pending) => {
    for (const b of batchOf) {
      made.push(b.note);
      counts.codeBlocks += b.codeBlocks;
      if (b.missing.length) leftOut.push([nameOf(b.path), b.missing]);
    }
    useNotes.getState().adoptImported(batchOf.map((b) => b.note));
    busy(made.length);
  };
  for (const [i, { id, path, md }] of planned.entries()) {
    progress(saved + i, total, nameOf(path));
    const missing = [...md.leftOut];
    try {
      const resolved = await resolveImported(md.blocks, path, noteIds, storeImage, missing, counts);
      // A long note moves the line on as its blocks are checked.
      const forms = new BodyForms();
      const fitted = await fittedBlocks(resolved, forms, (d, all) =>
        progress(saved + i + (d / all) * 0.9, total, `${nameOf(path)} (checking ${d} of ${all} blocks)`));
      if (fitted.changed) missing.push(`${fitted.changed} block${fitted.changed === 1 ? '' : 's'} kept as text`);
      const body = forms.of(fitted.blocks);
      const now = Date.now();
      const tags = [...new Set(md.tags.map(normaliseTag).filter((t): t is string => t !== null))];
      const note: NoteRecord = {
        id, title: md.title ?? '', blocks: body.blocks, plaintext: body.plaintext, parentId: null, kind: 'note', location: '',
        collectionId: null, tags, favorite: false, createdAt: now, updatedAt: now,
      };
      bodies.set(note, body.json);
      pending.push({ note, path, codeBlocks: md.codeBlocks, missing });
    } catch (e) {
      missing.push(`not imported (${errorText(e)})`);
      leftOut.push([nameOf(path), missing]);
    }
    if (pending.length >= WRITE_BATCH || i === planned.length - 1) {
      const full = pending;
      pending = [];
      // The next batch is made while this one is written.
      await writing;
      writing = write(full);
    }
    await giveWay();
  }
  await writing;
  if (pending.length) await write(pending);
  rememberImportedFiles(files);
  // The import is whole: nothing is left to finish at the next start.
  await deleteAppState(IMPORT_RUN_KEY).catch((e) => console.warn('[vorne] import record not cleared', errorText(e)));
  // The new notes enter the search index in one paced pass.
  if (made.length && indexerEnabled()) void backfill().catch(() => {});
  if (made.length) {
    void logActivity({ source: 'archives', kind: 'note.import', title: `Imported ${plural(made.length, 'note')}`, summary: made.slice(0, 20).map((n) => n.title).join(', ') });
    useWindows.getState().openApp('archives');
    useArchivesView.setState({ view: 'notes', openNoteId: made[0].id });
  }
  const count = leftOut.reduce((n, [, items]) => n + items.length, 0);
  const imported = `Imported ${made.length} note${made.length === 1 ? '' : 's'}`;
  const tally = `${counts.codeBlocks} code block${counts.codeBlocks === 1 ? '' : 's'}, ${counts.linksResolved} link${counts.linksResolved === 1 ? '' : 's'} to notes`;
  if (count) toast.warning(`${imported}; ${count} item${count === 1 ? ' was' : 's were'} left out`, { body: `${tally}\n${leftOutSummary(leftOut)}` });
  else if (made.length) toast.success(imported, { body: tally });
  return made;
}

// The stored JSON of each imported note's body, made with its blocks.
const bodies = new WeakMap<NoteRecord, string>();

/** The statements that write imported notes whole (body and tags) and add them to the run's record. */
export function importStatements(list: { note: NoteRecord; path: string }[]): Statement[] {
  const out: Statement[] = [];
  const record: Record<string, number> = {};
  const paths: Record<string, string> = {};
  for (const { note: n, path } of list) {
    out.push({
      query:
        'INSERT INTO notes (id, title, blocks_json, plaintext, parent_id, kind, location, collection_id, created_at, updated_at) ' +
        'VALUES ($1, $2, $3, $4, NULL, $5, \'\', NULL, $6, $7)',
      values: [n.id, n.title, bodies.get(n) ?? JSON.stringify(n.blocks), n.plaintext, n.kind, n.createdAt, n.updatedAt],
    });
    for (const tag of n.tags) {
      out.push({ query: 'INSERT OR IGNORE INTO tags (id, name) SELECT $1, $2 WHERE NOT EXISTS (SELECT 1 FROM tags WHERE name = $2 COLLATE NOCASE)', values: [timeId(), tag] });
      out.push({ query: 'INSERT OR IGNORE INTO note_tags (note_id, tag_id) SELECT $1, id FROM tags WHERE name = $2 COLLATE NOCASE LIMIT 1', values: [n.id, tag] });
    }
    record[n.id] = n.updatedAt;
    paths[path] = n.id;
  }
  out.push({ query: 'UPDATE app_state SET value = json_patch(value, $1) WHERE key = $2', values: [JSON.stringify({ notes: record }), IMPORT_RUN_KEY] });
  out.push({
    query: 'INSERT INTO app_state (key, value) VALUES ($1, $2) ON CONFLICT(key) DO UPDATE SET value = json_patch(app_state.value, excluded.value)',
    values: [IMPORTED_PATHS_KEY, JSON.stringify(paths)],
  });
  return out;
}

// ---- printing -----------------------------------------------------------------------------------

const escapeHtml = (s: string) => s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');

export function printDocument(title: string, body: string): string {
  const t = escapeHtml(title.trim() || 'Untitled');
  return `<!doctype html><html><head><meta charset="utf-8"><title>${t}</title><style>
@page { margin: 22mm 18mm; }
body { font-family: system-ui, -apple-system, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif; color: #111; line-height: 1.5; }
h1 { font-size: 24px; margin: 0 0 16px; }
pre, code { font-family: ui-monospace, monospace; }
pre { white-space: pre-wrap; background: #f4f4f4; padding: 8px 10px; border-radius: 4px; }
[data-content-type="callout"], .callout { border: 1px solid #999; border-radius: 6px; padding: 8px 12px; margin: 8px 0; }
img { max-width: 100%; }
p, .bn-inline-content { margin: 4px 0; }
.bn-block-group .bn-block-group { margin-left: 24px; }
.print-marker { display: inline-block; min-width: 22px; margin-right: 4px; text-align: right; }
.print-check { display: inline-block; width: 12px; height: 12px; margin: 0 8px 0 4px; vertical-align: -1px; }
[data-content-type="checkListItem"][data-checked="true"] .bn-inline-content { text-decoration: line-through; }
blockquote, [data-content-type="quote"] { border-left: 3px solid #bbb; margin: 6px 0; padding-left: 10px; color: #444; }
table { border-collapse: collapse; margin: 8px 0; }
th, td { border: 1px solid #999; padding: 4px 8px; text-align: left; vertical-align: top; }
td p, th p { margin: 0; }
</style></head><body><h1>${t}</h1>${body}</body></html>`;
}

/**
 * Drops the empty paragraphs at the end of a note from its print view: they print nothing, yet a
 * run of them past the end of the page made a page of its own.
 */
export function trimTrailingEmptyBlocks(doc: Document): void {
  const group = doc.body.querySelector(':scope > .bn-block-group');
  if (!group) return;
  for (let last = group.lastElementChild; last; last = group.lastElementChild) {
    const types = [...last.querySelectorAll('[data-content-type]')].map((e) => e.getAttribute('data-content-type'));
    const empty = types.every((t) => t === 'paragraph') && !(last.textContent ?? '').trim() && !last.querySelector('img, video, audio, iframe, table, hr, input, svg, canvas');
    if (!empty) return;
    last.remove();
  }
}

const BULLETS = ['•', '◦', '▪'];

/**
 * Marks list items for print: the editor draws numbers, bullets and check boxes with its own
 * style sheet, which the print view does not carry. Each marker goes inside the item's text
 * line, so that it stays on that line.
 */
export function markListsForPrint(doc: Document): void {
  const items = doc.querySelectorAll<HTMLElement>('[data-content-type="bulletListItem"], [data-content-type="numberedListItem"], [data-content-type="checkListItem"]');
  for (const item of items) {
    const type = item.getAttribute('data-content-type');
    const line = item.querySelector<HTMLElement>('.bn-inline-content') ?? item.querySelector<HTMLElement>('p');
    if (!line) continue;
    let marker: HTMLElement;
    if (type === 'checkListItem') {
      const box = item.querySelector<HTMLInputElement>('input[type="checkbox"]');
      const checked = box ? box.checked || box.hasAttribute('checked') : item.getAttribute('data-checked') === 'true';
      if (box) {
        // The editor wraps its box in an element of its own beside the text line.
        const wrap = box.parentElement;
        if (wrap && wrap !== item && !wrap.contains(line)) wrap.remove();
        else box.remove();
      }
      const input = doc.createElement('input');
      input.type = 'checkbox';
      input.className = 'print-check';
      input.disabled = true;
      if (checked) input.setAttribute('checked', '');
      marker = input;
    } else {
      marker = doc.createElement('span');
      marker.className = 'print-marker';
      marker.textContent = type === 'numberedListItem' ? `${numberOf(item)}.` : BULLETS[depthOf(item) % BULLETS.length];
    }
    line.prepend(marker);
  }
}

// The block's outer element, whose siblings are the blocks around it.
const outerOf = (content: Element) => content.closest('.bn-block-outer') ?? content.parentElement;

function numberOf(content: Element): number {
  const own = Number(content.getAttribute('data-index'));
  if (Number.isInteger(own) && own > 0) return own;
  const start = Number(content.getAttribute('data-start'));
  let n = Number.isInteger(start) && start > 0 ? start : 1;
  for (let prev = outerOf(content)?.previousElementSibling; prev; prev = prev.previousElementSibling) {
    const c = prev.querySelector(':scope > .bn-block > .bn-block-content, :scope > * > .bn-block-content');
    if (c?.getAttribute('data-content-type') !== 'numberedListItem') break;
    n++;
  }
  return n;
}

function depthOf(content: Element): number {
  let depth = 0;
  for (let el = outerOf(content)?.parentElement; el; el = el.parentElement) if (el.classList.contains('bn-block-group')) depth++;
  return Math.max(0, depth - 1);
}

function nextFrames(n: number): Promise<void> {
  return new Promise((resolve) => {
    const step = () => (--n <= 0 ? resolve() : requestAnimationFrame(step));
    requestAnimationFrame(step);
  });
}

export async function exportOpenNoteToPdf(): Promise<void> {
  const active = activeNoteEditor();
  if (!active) {
    toast.warning('Open a note first to export it');
    return;
  }
  let html: string;
  try {
    html = await active.handle.getHTML();
  } catch (e) {
    toast.error("Couldn't render the note for PDF", { body: errorText(e) });
    return;
  }
  const title = useNotes.getState().notes[active.noteId]?.title ?? '';
  let frame: HTMLIFrameElement | null = null;
  try {
    frame = document.createElement('iframe');
    frame.setAttribute('data-print-frame', '');
    frame.style.cssText = 'position:fixed;right:0;bottom:0;width:0;height:0;border:0;visibility:hidden';
    document.body.append(frame);
    const doc = frame.contentDocument;
    const win = frame.contentWindow;
    if (!doc || !win) throw new Error('no print frame');
    doc.open();
    doc.write(printDocument(title, html));
    doc.close();
    trimTrailingEmptyBlocks(doc);
    markListsForPrint(doc);
    const f = frame;
    // The print dialog proposes the window's title as the file name: the note's, while it is open.
    const windowTitle = document.title;
    document.title = markdownFileName(title).replace(/\.md$/, '');
    let gone = false;
    const remove = () => {
      if (gone) return;
      gone = true;
      document.title = windowTitle;
      f.remove();
    };
    const fallback = setTimeout(remove, 60_000);
    win.addEventListener('afterprint', () => {
      clearTimeout(fallback);
      setTimeout(remove, 1000);
    });
    // A new title reaches the native window a moment after it is set, not at once: printing at
    // once had the dialog propose the app's name.
    await nextFrames(2);
    try {
      win.focus();
      win.print();
    } catch (e) {
      remove();
      toast.error('Print failed', { body: errorText(e) });
    }
  } catch (e) {
    frame?.remove();
    toast.error("Couldn't open the print view", { body: errorText(e) });
  }
}
