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

/** The other notes that link to the note, and those that only name its title (3+ characters). */
export function backlinksOf(target: NoteRecord, all: readonly NoteRecord[]): Backlinks {
  const linked: NoteRecord[] = [];
  const mentions: NoteRecord[] = [];
  const title = target.title.trim().toLowerCase();
  for (const n of all) {
    if (n.id === target.id) continue;
    if (linkedNoteIds(n.blocks).has(target.id)) linked.push(n);
    else if (title.length >= 3 && n.plaintext.toLowerCase().includes(title)) mentions.push(n);
  }
  return { linked, mentions };
}
