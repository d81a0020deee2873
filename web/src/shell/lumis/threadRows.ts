// The rows the L.U.M.I.S thread is drawn in.
import type { Block, LumisMessage } from './lumis';

/**
 * A thread row: a user message, or a run of up to CHUNK blocks of one reply. A reply of a long
 * turn spans several rows, so the window holds only the part of it that shows, and a new block
 * redraws only the reply's last row.
 */
export type ThreadRow =
  | { kind: 'user'; key: string; message: LumisMessage }
  | { kind: 'reply'; key: string; message: LumisMessage; blocks: readonly Block[] | string; first: boolean; last: boolean; pending: boolean };

const CHUNK = 25;
const rowCache = new WeakMap<object, ThreadRow>();

function sameBlocks(a: readonly Block[] | string, b: readonly Block[] | string): boolean {
  if (typeof a === 'string' || typeof b === 'string') return a === b;
  return a.length === b.length && a.every((x, i) => x === b[i]);
}

/** Rows of the thread; a row whose content did not change is the same object as before. */
export function threadRows(messages: readonly LumisMessage[]): ThreadRow[] {
  const rows: ThreadRow[] = [];
  for (const m of messages) {
    if (m.role === 'user') {
      if (typeof m.content === 'string' && m.content.trim() !== '') rows.push(cached(m, { kind: 'user', key: m.id, message: m }));
      continue;
    }
    const content = m.content;
    const count = typeof content === 'string' ? 1 : Math.max(1, Math.ceil(content.length / CHUNK));
    for (let c = 0; c < count; c++) {
      const blocks = typeof content === 'string' ? content : content.slice(c * CHUNK, (c + 1) * CHUNK);
      const last = c === count - 1;
      // Only the last row shows the reply's end (pending, stopped, failed), so only it depends on the message.
      const owner = typeof blocks === 'string' || blocks.length === 0 || last ? m : blocks[0];
      rows.push(cached(owner, { kind: 'reply', key: `${m.id}:${c}`, message: m, blocks, first: c === 0, last, pending: c === 0 && !!m.pending }));
    }
  }
  return rows;
}

function cached(owner: object, row: ThreadRow): ThreadRow {
  const was = rowCache.get(owner);
  if (
    was && was.kind === row.kind && was.key === row.key &&
    (row.kind === 'user' || (was.kind === 'reply' && was.first === row.first && was.last === row.last && was.pending === row.pending &&
      (!row.last || was.message === row.message) && sameBlocks(was.blocks, row.blocks)))
  ) return was;
  rowCache.set(owner, row);
  return row;
}

