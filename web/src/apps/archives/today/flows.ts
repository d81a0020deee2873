// Notes made from outside the note views (quick capture, templates, today's entry) and notes
// moved out of or into the archive (Markdown, the JSON backup, printing).
import { invoke } from '../../../lib/transport';
import { errorText } from '../../../shell/errors';
import { activeNoteEditor } from '../../../shell/noteEditors';
import { toast } from '../../../shell/toasts';
import { useWindows } from '../../../shell/windows';
import { useCollections } from '../database';
import { useNotes, type NoteKind, type NoteRecord } from '../notes';
import { openNoteInView } from '../plugin';
import { useArchivesView } from '../view';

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
        return found;
      }
      const notes = useNotes.getState();
      const note = await notes.create(null, 'journal');
      await notes.saveTitle(note.id, dailyTitle());
      openNoteInView(note.id, 'journal');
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

type AnyBlock = { type?: unknown; props?: Record<string, unknown>; content?: unknown; children?: unknown };

function inlineText(content: unknown): string {
  if (typeof content === 'string') return content;
  if (!Array.isArray(content)) return '';
  return content
    .map((c) => {
      if (typeof c === 'string') return c;
      if (!c || typeof c !== 'object') return '';
      const item = c as { type?: unknown; text?: unknown; content?: unknown };
      if (item.type === 'hardBreak' || item.type === 'lineBreak') return '\n';
      if (typeof item.text === 'string') return item.text;
      return inlineText(item.content);
    })
    .join('');
}

export function noteMarkdown(title: string, blocks: unknown): string {
  const lines: string[] = [];
  if (title.trim()) lines.push(`# ${title}`, '');
  const walk = (list: unknown, depth: number) => {
    if (!Array.isArray(list)) return;
    const indent = '  '.repeat(depth);
    for (const raw of list as AnyBlock[]) {
      if (!raw || typeof raw !== 'object') continue;
      const text = inlineText(raw.content);
      const props = raw.props ?? {};
      switch (raw.type) {
        case 'heading': {
          const level = Math.min(6, Math.max(1, Math.round(Number(props.level) || 1)));
          lines.push(`${'#'.repeat(level)} ${text}`);
          break;
        }
        case 'bulletListItem':
          lines.push(`${indent}- ${text}`);
          break;
        case 'numberedListItem':
          lines.push(`${indent}1. ${text}`);
          break;
        case 'checkListItem':
          lines.push(`${indent}- [${props.checked === true ? 'x' : ' '}] ${text}`);
          break;
        case 'quote':
          lines.push(`> ${text}`);
          break;
        case 'codeBlock':
          lines.push('```', text, '```');
          break;
        default:
          lines.push(text ? `${indent}${text}` : '');
      }
      walk(raw.children, depth + 1);
    }
  };
  walk(blocks, 0);
  return `${lines.join('\n').replace(/\n{3,}/g, '\n\n').trim()}\n`;
}

const saveDialog = (title: string, defaultPath: string, filter: { name: string; extensions: string[] }) =>
  invoke<string | null>('plugin:dialog|save', { title, defaultPath, filters: [filter] });

export async function exportNoteMarkdown(note: NoteRecord): Promise<void> {
  try {
    const path = await saveDialog('Export note as Markdown', markdownFileName(note.title), { name: 'Markdown', extensions: ['md'] });
    if (!path) return;
    await invoke('save_file_atomic', { path, contents: noteMarkdown(note.title, note.blocks) });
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

/** Title and paragraphs of an imported Markdown file. */
export function parseMarkdownFile(path: string, raw: string): { title: string; blocks: Block[] } {
  const text = raw.replace(/\r\n?/g, '\n');
  const base = path.split(/[\\/]/).pop() ?? path;
  let title = base.replace(/\.(md|markdown|txt)$/i, '');
  let body = text;
  const lines = text.split('\n');
  const first = lines.findIndex((l) => l.trim() !== '');
  const m = first >= 0 ? /^\s*#{1,6}\s+(.*)$/.exec(lines[first]) : null;
  if (m) {
    title = m[1].trim();
    body = lines.slice(first + 1).join('\n');
  }
  const stamp = Date.now().toString(36);
  const pieces = body.trim() ? body.trim().split(/\n{2,}/) : [''];
  return { title, blocks: pieces.map((p) => block('paragraph', p.trim(), {}, `imp-${stamp}-${++importSeq}`)) };
}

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
  const made: NoteRecord[] = [];
  for (const path of paths) {
    try {
      const raw = await invoke<string>('read_file', { path });
      const { title, blocks } = parseMarkdownFile(path, raw);
      const notes = useNotes.getState();
      const note = await notes.create(null, 'note');
      if (title) await notes.saveTitle(note.id, title);
      await notes.saveBlocks(note.id, blocks);
      made.push(note);
    } catch (e) {
      console.warn('[vorne] note import failed', path, errorText(e));
    }
  }
  if (made.length) {
    useWindows.getState().openApp('archives');
    useArchivesView.setState({ view: 'notes', openNoteId: made[0].id });
    toast.success(`Imported ${made.length} note${made.length === 1 ? '' : 's'}`);
  }
  return made;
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
[data-content-type="callout"], .callout { border: 1px solid #999; border-radius: 6px; padding: 8px 12px; margin: 8px 0; }
img { max-width: 100%; }
</style></head><body><h1>${t}</h1>${body}</body></html>`;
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
    const f = frame;
    let gone = false;
    const remove = () => {
      if (gone) return;
      gone = true;
      f.remove();
    };
    const fallback = setTimeout(remove, 60_000);
    win.addEventListener('afterprint', () => {
      clearTimeout(fallback);
      setTimeout(remove, 1000);
    });
    try {
      win.focus();
      win.print();
    } catch (e) {
      toast.error('Print failed', { body: errorText(e) });
    }
  } catch (e) {
    frame?.remove();
    toast.error("Couldn't open the print view", { body: errorText(e) });
  }
}
