// What a Vornix message can carry besides its text: chips picked with "@" (files, folders, notes,
// problems, terminal output, the working diff), each read when the message is sent, and the code
// the codebase index finds for the question.
import Fuse from 'fuse.js';
import { ulid } from '../../../lib/ulid';
import { nativeCommands } from '../../../lib/commands.generated';
import { listNotes } from '../../../lib/db/notes';
import { isEnabled } from '../../../lib/plugins';
import { errorText } from '../../../shell/errors';
import { relativeTo } from '../model/paths';
import { projectFiles } from '../stores';
import { useMarkers, type Marker } from '../lsp/status';
import { recentTerminalOutput } from '../terminal/store';
import { searchCodebase } from './codeIndex';
import type { Pill } from './chat';

export type ChipKind = 'file' | 'folder' | 'problems' | 'davaduru' | 'git-diff' | 'note' | 'code';

export interface Chip {
  id: string;
  kind: ChipKind;
  label: string;
  detail?: string;
}

export interface Attachment extends Chip {
  content: string;
  truncated: boolean;
}

export const TERMINAL_LINES = 120;
export const PICKER_LIMIT = 14;
export const FILE_CHARS = 24_000;
export const PROBLEM_CHARS = 6_000;
export const NOTE_CHARS = 8_000;
export const FOLDER_ENTRIES = 200;
export const CODE_QUERY_MIN = 12;
export const CODE_SCORE_MIN = 0.32;

/** The first N characters and "\n… (truncated)" when there were more. */
export function cut(text: string, n: number): { content: string; truncated: boolean } {
  return text.length > n ? { content: `${text.slice(0, n)}\n… (truncated)`, truncated: true } : { content: text, truncated: false };
}

// ---- the picker ------------------------------------------------------------------------------------

export interface PickerAnswer {
  kind: ChipKind;
  label: string;
  detail?: string;
}

const FIXED = [
  { kind: 'problems' as const, keywords: 'problems errors warnings diagnostics lint' },
  { kind: 'davaduru' as const, keywords: 'davaduru output shell console log' },
  { kind: 'git-diff' as const, keywords: 'git diff changes working uncommitted' },
];

export interface PickerSources {
  markers: { errors: number; warnings: number; total: number };
  files(): Promise<{ files: string[]; folders: string[] }>;
  notes(): Promise<{ id: string; title: string; plaintext: string }[]> | null;
}

export async function pickerAnswers(query: string, root: string | null, src: PickerSources): Promise<PickerAnswer[]> {
  const q = query.toLowerCase();
  const out: PickerAnswer[] = [];
  for (const f of FIXED) {
    if (q && !f.keywords.includes(q)) continue;
    if (f.kind === 'problems') {
      if (!src.markers.total) continue;
      out.push({ kind: 'problems', label: `Problems (${src.markers.errors} errors, ${src.markers.warnings} warnings)` });
    } else if (f.kind === 'davaduru') {
      out.push({ kind: 'davaduru', label: 'Davaduru output', detail: `last ${TERMINAL_LINES} lines` });
    } else {
      out.push({ kind: 'git-diff', label: 'Working diff', detail: 'git status + diff vs HEAD' });
    }
  }
  if (q && root) {
    try {
      const { files, folders } = await src.files();
      const rel = (paths: string[]) => paths.map((p) => ({ path: p, rel: relativeTo(root, p) }));
      const fuzzy = (items: { path: string; rel: string }[], threshold: number, n: number) =>
        new Fuse(items, { keys: ['rel'], threshold, ignoreLocation: true }).search(query).slice(0, n).map((r) => r.item);
      for (const f of fuzzy(rel(files), 0.4, 7)) out.push({ kind: 'file', label: f.rel, detail: f.path });
      for (const f of fuzzy(rel(folders), 0.35, 3)) out.push({ kind: 'folder', label: `${f.rel}/`, detail: f.path });
    } catch {
      // no file list: the fixed entries and notes still answer
    }
  }
  const notes = q ? src.notes() : null;
  if (notes) {
    try {
      const list = (await notes).filter((n) => n.title.trim() || n.plaintext.trim());
      const hits = new Fuse(list, { keys: ['title', 'plaintext'], threshold: 0.45, ignoreLocation: true }).search(query).slice(0, 4);
      for (const h of hits) out.push({ kind: 'note', label: h.item.title.trim() || 'Untitled note', detail: `Archives`, noteId: h.item.id } as PickerAnswer);
    } catch {
      // notes that cannot be read are left out
    }
  }
  return out.slice(0, PICKER_LIMIT);
}

export const defaultPickerSources = (root: string | null): PickerSources => {
  const m = useMarkers.getState();
  return {
    markers: { errors: m.errorCount, warnings: m.warningCount, total: m.markers.length },
    files: () => (root ? projectFiles(root) : Promise.resolve({ files: [], folders: [] })),
    notes: () =>
      isEnabled('@vorne/archives')
        ? listNotes().then((rows) => rows.map((r) => ({ id: String(r.id), title: String(r.title ?? ''), plaintext: String(r.plaintext ?? '') })))
        : null,
  };
};

/** A picked answer as a chip; a note keeps its id as the detail. */
export function chipOf(a: PickerAnswer): Chip {
  const noteId = (a as { noteId?: string }).noteId;
  return { id: ulid(), kind: a.kind, label: a.label, detail: a.kind === 'note' ? noteId : a.detail };
}

export const sameChip = (a: Chip, b: Chip) => a.kind === b.kind && a.detail === b.detail && a.label === b.label;

/** The "@word" being typed before the caret, if any: where it starts and the word. */
export function mentionAt(text: string, caret: number): { start: number; word: string } | null {
  const before = text.slice(0, caret);
  const m = /(^|[\s([{'"`])@([^\s@]*)$/.exec(before);
  if (!m) return null;
  return { start: before.length - m[2].length - 1, word: m[2] };
}

// ---- resolving chips ---------------------------------------------------------------------------------

interface TreeNode {
  name: string;
  path: string;
  is_dir: boolean;
  children?: TreeNode[];
}

const SEVERITY: Record<number, string> = { 8: 'error', 4: 'warning' };

export function problemsText(markers: Marker[]): string {
  if (!markers.length) return '(no problems)';
  return markers
    .map((m) => `${m.path}:${m.startLineNumber}:${m.startColumn} [${SEVERITY[m.severity] ?? 'info'}] ${m.message}`)
    .join('\n');
}

export function folderListing(tree: TreeNode): { content: string; truncated: boolean } {
  const entries: string[] = [];
  let truncated = false;
  const walk = (n: TreeNode) => {
    for (const c of n.children ?? []) {
      if (entries.length >= FOLDER_ENTRIES) {
        truncated = true;
        return;
      }
      entries.push(`${relativeTo(tree.path, c.path)}${c.is_dir ? '/' : ''}`);
      if (c.is_dir) walk(c);
    }
  };
  walk(tree);
  return { content: entries.join('\n') + (truncated ? '\n… (listing truncated)' : ''), truncated };
}

async function readChip(c: Chip, root: string | null): Promise<{ content: string; truncated: boolean }> {
  switch (c.kind) {
    case 'file':
    case 'code':
      return cut(await nativeCommands.readFile(c.detail || c.label), FILE_CHARS);
    case 'folder':
      return folderListing((await nativeCommands.readDirTree(c.detail || c.label, 4)) as TreeNode);
    case 'problems':
      return cut(problemsText(useMarkers.getState().markers), PROBLEM_CHARS);
    case 'davaduru': {
      const out = recentTerminalOutput(TERMINAL_LINES);
      return { content: out || '(no terminal open)', truncated: false };
    }
    case 'git-diff': {
      if (!root) throw new Error('no project open');
      const diff = await nativeCommands.gitWorkingDiff(root);
      return { content: diff, truncated: diff.trimEnd().endsWith('(diff truncated)') };
    }
    case 'note': {
      if (!isEnabled('@vorne/archives')) throw new Error('Archives plugin is disabled');
      const { select } = await import('../../../lib/db');
      const row = (await select<{ title: string | null; plaintext: string | null }>('SELECT title, plaintext FROM notes WHERE id = $1', [c.detail ?? '']))[0];
      if (!row) throw new Error('note not found');
      return cut(`# ${row.title || 'Untitled'}\n\n${row.plaintext ?? ''}`, NOTE_CHARS);
    }
  }
}

export async function resolveChips(chips: Chip[], root: string | null): Promise<Attachment[]> {
  return Promise.all(
    chips.map(async (c) => {
      try {
        return { ...c, ...(await readChip(c, root)) };
      } catch (e) {
        return { ...c, content: `(could not attach: ${errorText(e)})`, truncated: false };
      }
    }),
  );
}

export function formatContext(items: Attachment[]): string {
  const body = items.map((i) => `<item kind="${i.kind}" name="${i.label.replace(/"/g, "'")}">\n${i.content}\n</item>`);
  return ['<attached-context>', body.join('\n'), '</attached-context>'].join('\n');
}

export const pillOf = (a: Attachment): Pill => ({
  kind: a.kind, label: a.label, chars: a.content.length, truncated: a.truncated, preview: a.content.slice(0, 400),
});

/** Code the index finds for a question of at least 12 characters, read fresh from disk. */
export async function codeContext(query: string, projectId: string, root: string, k = 3): Promise<Attachment[]> {
  if (query.trim().length < CODE_QUERY_MIN) return [];
  const hits = (await searchCodebase(query, projectId, k)).filter((h) => h.score >= CODE_SCORE_MIN);
  const out: Attachment[] = [];
  for (const h of hits) {
    try {
      const lines = (await nativeCommands.readFile(`${root}/${h.path}`)).split('\n');
      const content = lines.slice(h.startLine - 1, h.endLine).join('\n');
      out.push({ id: ulid(), kind: 'code', label: `${h.path}:${h.startLine}-${h.endLine}`, detail: `${root}/${h.path}`, content, truncated: false });
    } catch {
      // a file gone since it was indexed is skipped
    }
  }
  return out;
}
