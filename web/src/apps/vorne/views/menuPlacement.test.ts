import { describe, expect, it } from 'vitest';
import { placeMenu, type MenuAnchor } from '../../../shell/Menu';

// A 200 x 300 menu on a 1400 x 900 page, inside a window whose top-left corner is at (300, 150)
// and which is 800 x 500: page coordinates throughout, as the pointer and the buttons report them.
const win = { left: 300, top: 150, right: 1100, bottom: 650 };
const rect = (left: number, top: number, w: number, h: number) =>
  ({ left, top, right: left + w, bottom: top + h, width: w, height: h }) as DOMRect;

describe('editor menu placement in a moved window', () => {
  it.each<[string, MenuAnchor, { left: number; top: number }]>([
    ['opens at the pointer, not shifted by the window offset', { x: 400, y: 200 }, { left: 400, top: 200 }],
    ['under its "+" button, right-aligned', { rect: rect(1070, 190, 20, 24), align: 'right' }, { left: 890, top: 216 }],
    ['near the right edge moves left to stay 8 px inside the window', { x: 1000, y: 200 }, { left: 892, top: 200 }],
    ['near the bottom opens above the pointer', { x: 400, y: 600 }, { left: 400, top: 300 }],
    ['a status-bar button near the bottom opens above it', { rect: rect(420, 626, 80, 18) }, { left: 420, top: 324 }],
    ['no room below nor above: moved down inside the window', { x: 400, y: 350 }, { left: 400, top: 158 }],
    ['left of the window is pulled in', { x: 250, y: 200 }, { left: 308, top: 200 }],
  ])('%s', (_, anchor, at) => expect(placeMenu(anchor, 200, 300, 1400, 900, win)).toEqual(at));

  it('keeps a window that hangs off the page inside the page', () => {
    const off = { left: -100, top: 700, right: 700, bottom: 1200 };
    expect(placeMenu({ x: 20, y: 880 }, 200, 100, 1400, 900, off)).toEqual({ left: 20, top: 780 });
    expect(placeMenu({ x: -50, y: 750 }, 200, 100, 1400, 900, off)).toEqual({ left: 8, top: 750 });
  });
});
