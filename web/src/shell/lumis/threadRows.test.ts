import { describe, expect, it } from 'vitest';
import type { Block, LumisMessage } from './lumis';
import { threadRows } from './threadRows';

const text = (i: number): Block => ({ type: 'text', text: `step ${i}` });
const reply = (blocks: Block[], pending = true): LumisMessage => ({ id: 'r', role: 'assistant', content: blocks, pending });
const ask: LumisMessage = { id: 'u', role: 'user', content: 'go' };

describe('L.U.M.I.S thread rows', () => {
  it('a long reply spans rows of at most 25 blocks; only its first row is the message, only its last ends it', () => {
    const blocks = Array.from({ length: 60 }, (_, i) => text(i));
    const rows = threadRows([ask, reply(blocks)]);
    expect(rows.map((r) => (r.kind === 'reply' ? `${r.key}:${r.blocks.length}:${r.first ? 'F' : ''}${r.last ? 'L' : ''}` : r.key)))
      .toEqual(['u', 'r:0:25:F', 'r:1:25:', 'r:2:10:L']);
  });

  it('a new step of the turn gives back every earlier row as the same object, so none is drawn again', () => {
    const blocks = Array.from({ length: 60 }, (_, i) => text(i));
    const before = threadRows([ask, reply(blocks)]);
    const after = threadRows([ask, reply([...blocks, text(60)])]);
    expect(after.slice(0, 3)).toEqual(before.slice(0, 3));
    after.slice(0, 3).forEach((row, i) => expect(row).toBe(before[i]));
    expect(after[3]).not.toBe(before[3]);
  });

  it('the end of the turn redraws the reply\'s first and last rows, which show it, and no other', () => {
    const blocks = Array.from({ length: 60 }, (_, i) => text(i));
    const before = threadRows([ask, reply(blocks)]);
    const after = threadRows([ask, reply(blocks, false)]);
    expect(after.map((r, i) => r === before[i])).toEqual([true, false, true, false]);
  });

  it('leaves out user messages with no text, and keeps an empty reply as one row', () => {
    const rows = threadRows([{ id: 'blank', role: 'user', content: '  ' }, { id: 'e', role: 'assistant', content: [], pending: true }]);
    expect(rows.map((r) => r.key)).toEqual(['e:0']);
  });
});
