import { describe, expect, it } from 'vitest';
import { dragLeave, registerDropZone, routeDrop, type DropEvent } from './dropZones';

describe('drop routing', () => {
  it('with no position and no zone entered, a drop is ignored; a removed zone gets nothing', () => {
    Object.assign(globalThis, { document: { querySelector: () => null } });
    const got: DropEvent[] = [];
    const off = registerDropZone('notes', (e) => got.push(e));
    expect(routeDrop(['/a.md'])).toBe(false);
    off();
    dragLeave();
    expect(got).toEqual([]);
  });
});
