// In-app link addresses ("vorne://note/<id>") and what links where among the notes.
import type { Block, NoteRecord } from './notes';

export type LinkKind = 'note' | 'asset' | 'chat';

export const noteHref = (id: string) => `vorne://note/${id}`;

/** The kind and id of an in-app address; anything after the id from "?" or "#" on is ignored. */
export function parseAppLink(href: unknown): { kind: LinkKind; id: string } | null {
  if (typeof href !== 'string') return null;
  const m = /^vorne:\/\/(note|asset|chat)\/([^?#]*)/.exec(href);
  if (!m || m[2] === '') return null;
  return { kind: m[1] as LinkKind, id: m[2] };
}

/** Every note id the blocks link to, children and nested inline content included. */
export function linkedNoteIds(blocks: readonly Block[] | unknown): Set<string> {
  const out = new Set<string>();
  const inline = (items: unknown) => {
    if (!Array.isArray(items)) return;
    for (const it of items) {
      if (!it || typeof it !== 'object') continue;
      const item = it as Record<string, unknown>;
      if (item.type === 'link') {
        const link = parseAppLink(item.href);
        if (link?.kind === 'note') out.add(link.id);
      }
      inline(item.content);
    }
  };
  const walk = (list: unknown) => {
    if (!Array.isArray(list)) return;
    for (const b of list) {
      if (!b || typeof b !== 'object') continue;
      const block = b as Record<string, unknown>;
      inline(block.content);
      // Table blocks keep their cells' inline content in rows.
      const content = block.content as { rows?: { cells?: unknown[] }[] } | undefined;
      if (content && !Array.isArray(content) && Array.isArray(content.rows)) {
        for (const row of content.rows) for (const cell of row.cells ?? []) inline(Array.isArray(cell) ? cell : (cell as { content?: unknown })?.content);
      }
      walk(block.children);
    }
  };
  walk(blocks);
  return out;
}

export interface Backlinks {
  linked: NoteRecord[];
  mentions: NoteRecord[];
}

// What each body links to and whether each text names a title, kept for as long as the note's
// record is: a note's record is replaced whenever it changes, so an edit of one note reads only
// that note again, not every other note of the archive.
const linksCache = new WeakMap<object, Set<string>>();
const mentionCache = new WeakMap<NoteRecord, { title: string; named: boolean }>();

function linksOf(blocks: readonly Block[]): Set<string> {
  let ids = linksCache.get(blocks);
  if (!ids) linksCache.set(blocks, (ids = linkedNoteIds(blocks)));
  return ids;
}

function names(n: NoteRecord, title: string): boolean {
  const seen = mentionCache.get(n);
  if (seen?.title === title) return seen.named;
  const named = n.plaintext.toLowerCase().includes(title);
  mentionCache.set(n, { title, named });
  return named;
}

/** The other notes that link to the note, and those that only name its title (3+ characters). */
export function backlinksOf(target: NoteRecord, all: readonly NoteRecord[]): Backlinks {
  const linked: NoteRecord[] = [];
  const mentions: NoteRecord[] = [];
  const title = target.title.trim().toLowerCase();
  for (const n of all) {
    if (n.id === target.id) continue;
    if (linksOf(n.blocks).has(target.id)) linked.push(n);
    else if (title.length >= 3 && names(n, title)) mentions.push(n);
  }
  return { linked, mentions };
}
