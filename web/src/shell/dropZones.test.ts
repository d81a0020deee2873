import { describe, expect, it } from 'vitest';
import { dragLeave, registerDropZone, routeDrop, trackPageDrags, type DropEvent } from './dropZones';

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

describe('drop routing from the page drag events', () => {
  // A tiny page: the Folderra window holds its zone; the desktop around it has none.
  const el = (zone: string | null, parent: unknown = null) => ({
    getAttribute: (n: string) => (n === 'data-drop-zone' ? zone : null),
    parentElement: parent,
  });
  const windowEl = el('archives');
  const inner = el(null, windowEl);
  const desktop = el(null);
  const drag = (type: string, x: number, files = true) =>
    Object.assign(new Event(type, { cancelable: true }), {
      dataTransfer: { types: files ? ['Files'] : ['text/plain'] }, clientX: x, clientY: 10,
    });

  it.each([
    ['over the zone, then the native paths', [['dragenter', 50], ['dragover', 60], ['drop', 60]], true],
    ['dropped outside every zone after passing over one', [['dragenter', 50], ['dragover', 500], ['drop', 500]], false],
  ] as const)('%s', (_, moves, reaches) => {
    Object.assign(globalThis, {
      document: {
        elementFromPoint: (x: number) => (x < 100 ? inner : desktop),
        querySelector: () => windowEl, // a focused window's zone must not catch a drop that missed it
      },
      window: { devicePixelRatio: 1 },
    });
    const page = new EventTarget() as unknown as Window;
    const stop = trackPageDrags(page);
    const got: string[] = [];
    const off = registerDropZone('archives', (e) => got.push(e.type === 'drop' ? `drop ${e.paths.join(',')}` : e.type));
    const plain = drag('dragover', 50, false);
    page.dispatchEvent(plain);
    expect(plain.defaultPrevented).toBe(false);
    for (const [type, x] of moves) {
      const e = drag(type, x);
      page.dispatchEvent(e);
      if (type !== 'dragenter') expect(e.defaultPrevented).toBe(true);
    }
    expect(routeDrop(['/tmp/a.png'])).toBe(reaches);
    expect(got).toEqual(reaches ? ['enter', 'leave', 'drop /tmp/a.png'] : ['enter', 'leave']);
    off();
    stop();
  });
});
