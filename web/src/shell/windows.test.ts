import { beforeEach, describe, expect, it } from 'vitest';
import { createElement } from 'react';
import { appRegistry } from './appRegistry';
import { asToolAction, fitWindowsToPage, useWindows, type ShellWindow } from './windows';
import { persistLayout, restoreLayout, WINDOWS_KEY, FOCUSED_KEY } from './windowPersist';

const app = (id: string, w = 1280, h = 800) => ({
  id, name: id, order: 1, component: () => createElement('div'),
  window: { title: id.toUpperCase(), subtitle: '', defaultSize: { w, h } },
  dock: { glyph: 'X', background: '#000', foreground: '#fff' }, spotlight: { description: '' },
  accent: '#fff', menuNames: [],
});

const setPage = (w: number, h: number) => {
  Object.assign(globalThis, { window: { innerWidth: w, innerHeight: h } });
};

let disposers: (() => void)[] = [];
beforeEach(() => {
  disposers.forEach((d) => d());
  disposers = ['archives', 'canvix', 'command', 'vorne'].map((id) => appRegistry.register('@vorne/t', app(id)));
  useWindows.setState({ windows: [], focusedWindowId: null, maxZ: 10, waiting: {} });
  setPage(1400, 900);
});

describe('window store', () => {
  it('places a new window by the number already open', () => {
    setPage(700, 900);
    const s = useWindows.getState();
    ['archives', 'canvix', 'command'].forEach((a) => s.openApp(a));
    const id = s.openApp('vorne');
    const w = useWindows.getState().windows.find((x) => x.id === id)!;
    // Stepped 72 px from its centred place, then pulled back inside the page and above the dock.
    expect([w.w, w.h, w.x, w.y]).toEqual([652, 776, 36, 44]);
    expect(useWindows.getState().focusedWindowId).toBe(id);
    setPage(1920, 1200);
    s.closeWindow(id);
    const again = s.openApp('vorne');
    const wide = useWindows.getState().windows.find((x) => x.id === again)!;
    expect([wide.w, wide.h, wide.x, wide.y]).toEqual([1280, 800, 392, 272]);
  });

  // The built-in apps' default sizes on common pages, opened one after another.
  const sizes = [[1080, 720], [1280, 800], [1180, 760], [1280, 820], [1760, 1080]];
  it.each([[1400, 900], [1280, 800], [1920, 1080], [1024, 640], [700, 900], [2560, 1440]])(
    'every new window on a %ix%i page stays inside it and above the dock', (pw, ph) => {
      setPage(pw, ph);
      disposers.forEach((d) => d());
      disposers = sizes.map(([w, h], i) => appRegistry.register('@vorne/t', app(`app${i}`, w, h)));
      const s = useWindows.getState();
      for (let i = 0; i < sizes.length; i++) {
        const id = s.openApp(`app${i}`);
        const f = useWindows.getState().windows.find((x) => x.id === id)!;
        const where = `${pw}x${ph}, window ${i + 1}: ${JSON.stringify(f)}`;
        expect(f.x, where).toBeGreaterThanOrEqual(12);
        expect(f.y, where).toBeGreaterThanOrEqual(40);
        expect(f.x + f.w, where).toBeLessThanOrEqual(pw - 12);
        expect(f.y + f.h, where).toBeLessThanOrEqual(ph - 80);
        expect(f.w, where).toBe(Math.min(sizes[i][0], pw - 48));
      }
    });

  it('maximize and back returns the exact frame; full screen is one window at a time', () => {
    const s = useWindows.getState();
    const a = s.openApp('archives');
    const b = s.openApp('canvix');
    s.moveWindow(a, 333, 10);
    const before = useWindows.getState().windows.find((w) => w.id === a)!;
    expect(before.y).toBe(40);
    s.toggleMaximize(a);
    expect(useWindows.getState().windows.find((w) => w.id === a)).toMatchObject({ x: 12, y: 44, w: 1376, h: 776, maximized: true });
    s.toggleMaximize(a);
    const after = useWindows.getState().windows.find((w) => w.id === a)!;
    expect(after).toEqual({ ...before, maximized: false });
    s.enterFullscreen(a);
    s.cycleFullscreen(1);
    const ws = useWindows.getState().windows;
    expect(ws.filter((w) => w.fullscreen).map((w) => w.id)).toEqual([b]);
  });

  it('cycles full screen through every visible window, forwards and backwards alike', () => {
    const s = useWindows.getState();
    const [a, b, c] = ['archives', 'vorne', 'canvix'].map((app) => s.openApp(app));
    s.enterFullscreen(c);
    const walk = (step: 1 | -1) =>
      [1, 2, 3].map(() => {
        useWindows.getState().cycleFullscreen(step);
        return useWindows.getState().windows.find((w) => w.fullscreen)!.id;
      });
    const forwards = walk(1);
    expect(forwards).toEqual([a, b, c]);
    expect(walk(-1)).toEqual([b, a, c]);
    // The strip, ordered by z, shows the one in full screen last.
    const byZ = [...useWindows.getState().windows].sort((x, y) => x.z - y.z).map((w) => w.id);
    expect(byZ[2]).toBe(c);
  });

  it('fits restored windows to the page and drops unknown apps and bad records', () => {
    const ok = useWindows.getState().restoreWindows(
      [
        { id: 'w1', app: 'vorne', x: 100, y: 0, w: 3000, h: 700, z: 40, minimized: false, maximized: false, fullscreen: false },
        { id: 'w2', app: 'gone', x: 0, y: 0, w: 500, h: 400, z: 90 },
        { id: 'w3', app: 'canvix', x: 'a' },
      ],
      'w2',
    );
    expect(ok).toBe(true);
    const { windows, focusedWindowId, maxZ } = useWindows.getState();
    expect(windows).toHaveLength(1);
    expect(windows[0]).toMatchObject({ w: 1352, x: 36, y: 44, h: 700 });
    expect(focusedWindowId).toBe('w1');
    expect(maxZ).toBe(40);
    for (const bad of [null, 'x', [], { a: 1 }, [{ id: 'q', app: 'gone', x: 0, y: 0, w: 1, h: 1 }]]) {
      expect(useWindows.getState().restoreWindows(bad, null)).toBe(false);
    }
  });

  it('closing an app plug-in drops its window and passes focus on', () => {
    const s = useWindows.getState();
    const a = s.openApp('archives');
    s.openApp('canvix');
    s.openApp('vorne');
    s.focusWindow(a);
    const off = persistLayout({ read: async () => null, write: async () => {} }, 1);
    disposers[0]();
    off();
    const st = useWindows.getState();
    expect(st.windows.map((w) => w.app)).toEqual(['canvix', 'vorne']);
    expect(st.windows.find((w) => w.id === st.focusedWindowId)?.app).toBe('vorne');
  });
});

describe('layout persistence', () => {
  it('writes the layout after changes and reads it back', async () => {
    const stored = new Map<string, unknown>();
    const store = { read: async (k: string) => stored.get(k) ?? null, write: async (k: string, v: unknown) => void stored.set(k, v) };
    const off = persistLayout(store, 1);
    const id = useWindows.getState().openApp('canvix');
    await new Promise((r) => setTimeout(r, 20));
    off();
    expect(stored.get(FOCUSED_KEY)).toBe(id);
    useWindows.setState({ windows: [], focusedWindowId: null, maxZ: 10 });
    expect(await restoreLayout(store)).toBe(true);
    expect(useWindows.getState().windows.map((w) => w.id)).toEqual([id]);
    expect((stored.get(WINDOWS_KEY) as unknown[]).length).toBe(1);
  });
});

describe('resizing by an edge', async () => {
  const { resizedFrame } = await import('./WindowFrame');
  const start = { x: 200, y: 100, w: 600, h: 400 };
  it.each([
    ['se', 50, 30, { x: 200, y: 100, w: 650, h: 430 }],
    ['w', -40, 0, { x: 160, y: 100, w: 640, h: 400 }],
    ['w', 300, 0, { x: 320, y: 100, w: 480, h: 400 }],
    ['n', 0, -100, { x: 200, y: 44, w: 600, h: 456 }],
    ['nw', 10, 500, { x: 210, y: 180, w: 590, h: 320 }],
  ] as const)('%s by %i,%i', (edge, dx, dy, want) => {
    expect(resizedFrame(start, edge, dx, dy)).toEqual(want);
  });
});

describe('window frames after the page shrinks', () => {
  const win = (f: Partial<ShellWindow>): ShellWindow => ({ id: 'w', app: 'vorne', x: 100, y: 60, w: 800, h: 600, z: 10, minimized: false, maximized: false, fullscreen: false, ...f });
  // A 1400 x 900 page shrunk to 1024 x 768: the dock's top is at 688.
  it.each([
    ['fits and stays', win({}), { x: 100, y: 60, w: 800, h: 600 }],
    ['moves left, keeping its width', win({ x: 600 }), { x: 212, y: 60, w: 800, h: 600 }],
    ['moves up off the dock', win({ y: 300, h: 500 }), { x: 100, y: 188, w: 800, h: 500 }],
    ['shrinks only where it cannot fit', win({ x: 0, y: 44, w: 1376, h: 776 }), { x: 12, y: 44, w: 976, h: 644 }],
    ['was off the page, comes back', win({ x: 1300, y: 850 }), { x: 212, y: 88, w: 800, h: 600 }],
    ['maximized fills the new page', win({ maximized: true, x: 12, y: 44, w: 1376, h: 776, preMaximize: { x: 600, y: 60, w: 800, h: 600 } }), { x: 12, y: 44, w: 1000, h: 644, preMaximize: { x: 212, y: 60, w: 800, h: 600 } }],
  ] as const)('%s', (_, before, want) => {
    expect(fitWindowsToPage([before], 1024, 768)[0]).toMatchObject(want);
  });

  it('keeps the same window objects when nothing moves, so nothing redraws', () => {
    const list = [win({})];
    expect(fitWindowsToPage(list, 1400, 900)[0]).toBe(list[0]);
  });
});

describe('context snapshot', async () => {
  const { installContextSnapshot } = await import('./contextSnapshot');
  it('ten quick changes give one write of valid JSON; an unchanged view is not sent again', async () => {
    const sent: string[] = [];
    const off = installContextSnapshot(async (json) => void sent.push(json), 20);
    const s = useWindows.getState();
    const id = s.openApp('canvix');
    for (let i = 0; i < 10; i++) s.moveWindow(id, 100 + i, 100);
    await new Promise((r) => setTimeout(r, 80));
    s.moveWindow(id, 5, 100);
    await new Promise((r) => setTimeout(r, 80));
    off();
    expect(sent).toHaveLength(1);
    expect(JSON.parse(sent[0])).toMatchObject({ focused_app: 'canvix', visible_apps: ['canvix'], open_file_paths: [] });
  });
});

describe('windows a tool opens while the user works in another', () => {
  const byZ = () => [...useWindows.getState().windows].sort((a, b) => a.z - b.z).map((w) => w.app);
  it('wait just behind the user\'s window, counted until the user looks', async () => {
    const s = useWindows.getState();
    s.openApp('command');
    const mine = s.openApp('canvix');
    await asToolAction(async () => {
      s.openApp('archives');
      s.openApp('archives');
      s.focusWindow(useWindows.getState().windows.find((w) => w.app === 'command')!.id);
    });
    expect(useWindows.getState().focusedWindowId).toBe(mine);
    expect(byZ()).toEqual(['archives', 'command', 'canvix']);
    expect(useWindows.getState().waiting).toEqual({ archives: 2, command: 1 });
    // A minimized window a tool restores comes back behind too.
    const vorne = s.openApp('vorne');
    s.minimizeWindow(vorne);
    s.focusWindow(mine);
    await asToolAction(async () => void s.openApp('vorne'));
    expect(useWindows.getState().windows.find((w) => w.id === vorne)!.minimized).toBe(false);
    expect(byZ().at(-1)).toBe('canvix');
    expect(useWindows.getState().waiting.vorne).toBe(1);
    // Looking at the app clears its count; the user's own opening comes to the front.
    s.openApp('archives');
    expect(byZ().at(-1)).toBe('archives');
    expect(useWindows.getState().waiting.archives).toBeUndefined();
  });

  it('come to the front when the user is in no window or in that app\'s own', async () => {
    const s = useWindows.getState();
    await asToolAction(async () => void s.openApp('archives'));
    expect(byZ().at(-1)).toBe('archives');
    await asToolAction(async () => void s.openApp('archives'));
    expect(useWindows.getState().waiting).toEqual({});
  });
});
