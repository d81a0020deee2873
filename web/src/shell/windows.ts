// The desktop's in-page windows: one per app at most.
import { create } from 'zustand';
import { ulid } from '../lib/ulid';
import { appRegistry } from './appRegistry';

export interface ShellWindow {
  id: string;
  app: string;
  x: number;
  y: number;
  w: number;
  h: number;
  z: number;
  minimized: boolean;
  maximized: boolean;
  fullscreen: boolean;
  preMaximize?: { x: number; y: number; w: number; h: number };
}

interface WindowsState {
  windows: ShellWindow[];
  focusedWindowId: string | null;
  maxZ: number;
  /** Not stored: the Spotlight starts closed. */
  spotlightOpen: boolean;
  openSpotlight(): void;
  closeSpotlight(): void;
  toggleSpotlight(): void;
  openApp(app: string): string;
  closeWindow(id: string): void;
  minimizeWindow(id: string): void;
  restoreWindow(id: string): void;
  focusWindow(id: string): void;
  moveWindow(id: string, x: number, y: number): void;
  resizeWindow(id: string, w: number, h: number): void;
  /** Keeps every window inside the page after the page was resized. */
  fitToPage(): void;
  toggleMaximize(id: string): void;
  toggleFullscreen(id: string): void;
  enterFullscreen(id: string): void;
  exitFullscreen(): void;
  cycleFullscreen(step: 1 | -1): void;
  restoreWindows(stored: unknown, focusedId: unknown): boolean;
  /** Per app, what agents' tools opened there while the user worked in another window. */
  waiting: Record<string, number>;
  /** Drops windows of apps that left the registry. */
  pruneWindows(): void;
}

export const MIN_W = 480;
export const MIN_H = 320;
const TOP = 44;
const DOCK = 80;

const isFrame = (v: unknown): v is { x: number; y: number; w: number; h: number } => {
  if (typeof v !== 'object' || v === null) return false;
  const f = v as Record<string, unknown>;
  return ['x', 'y', 'w', 'h'].every((k) => typeof f[k] === 'number' && Number.isFinite(f[k]));
};

function readWindow(v: unknown): ShellWindow | null {
  if (!isFrame(v)) return null;
  const r = v as unknown as Record<string, unknown>;
  if (typeof r.id !== 'string' || typeof r.app !== 'string') return null;
  const win: ShellWindow = {
    id: r.id,
    app: r.app,
    x: r.x as number,
    y: r.y as number,
    w: r.w as number,
    h: r.h as number,
    z: typeof r.z === 'number' && Number.isFinite(r.z) ? Math.round(r.z) : 10,
    minimized: r.minimized === true,
    maximized: r.maximized === true,
    fullscreen: r.fullscreen === true,
  };
  if (isFrame(r.preMaximize)) {
    const { x, y, w, h } = r.preMaximize;
    win.preMaximize = { x, y, w, h };
  }
  return win;
}

/** Fits a stored frame to the page so that a window never comes back out of reach. */
export function fitToPage(f: { x: number; y: number; w: number; h: number }, pw: number, ph: number) {
  const w = Math.max(MIN_W, Math.min(f.w, Math.max(MIN_W, pw - 48)));
  const h = Math.max(MIN_H, Math.min(f.h, Math.max(MIN_H, ph - TOP - DOCK)));
  const x = Math.max(12, Math.min(f.x, Math.max(12, pw - w - 12)));
  const y = Math.max(TOP, Math.min(f.y, Math.max(TOP, ph - h - DOCK)));
  return { x, y, w, h };
}

/**
 * The frame of a new window: centred, stepped 24 px per open window, then kept inside the page
 * and above the dock with the bounds a restored window gets, so that the fourth or fifth window
 * does not open past the edges.
 */
export function placeNew(size: { w: number; h: number }, open: number, pw: number, ph: number) {
  const s = 24 * open;
  const w = Math.min(size.w, pw - 48);
  const h = Math.min(size.h, ph - TOP - DOCK);
  const x = Math.max(24, Math.round((pw - w) / 2) + s);
  const y = Math.max(40, Math.round((ph - h) / 2) + s);
  return fitToPage({ x, y, w, h }, pw, ph);
}

/**
 * The windows after the page changed size: each frame moved back inside the page and above the
 * dock, shrunk only where it cannot fit; a maximized window fills the new page, and the frame it
 * returns to is fitted too.
 */
export function fitWindowsToPage(list: ShellWindow[], pw: number, ph: number): ShellWindow[] {
  return list.map((win) => {
    const frame = win.maximized ? { x: 12, y: TOP, w: pw - 24, h: ph - TOP - DOCK } : fitToPage(win, pw, ph);
    const same = frame.x === win.x && frame.y === win.y && frame.w === win.w && frame.h === win.h;
    const pre = win.preMaximize && fitToPage(win.preMaximize, pw, ph);
    if (same && (!pre || JSON.stringify(pre) === JSON.stringify(win.preMaximize))) return win;
    return { ...win, ...frame, ...(pre ? { preMaximize: pre } : {}) };
  });
}

const topmost = (list: ShellWindow[]) => [...list].sort((a, b) => b.z - a.z)[0] ?? null;

// While an agent's tool acts on the desktop (a UI action), the user keeps the window they work in:
// a window the tool opens, restores or raises waits just behind it instead, and is counted in
// `waiting` until the user looks at that app. What the user opens in an event of their own (a
// click, a key) still comes to the front.
let toolActions = 0;
let lastToolActionEnd = 0;
export async function asToolAction<T>(work: () => Promise<T>): Promise<T> {
  toolActions++;
  try {
    return await work();
  } finally {
    toolActions--;
    lastToolActionEnd = Date.now();
  }
}
/** Whether a tool's action runs, or ended less than `ms` ago (what it mounted may still settle). */
export const toolActionWithin = (ms: number) => toolActions > 0 || Date.now() - lastToolActionEnd < ms;
const inUserEvent = () => typeof window !== 'undefined' && (window as { event?: Event }).event !== undefined;

/** The window the user works in, when a tool must not take the front from it to show `app`. */
function heldByUser(s: { windows: ShellWindow[]; focusedWindowId: string | null }, app: string): ShellWindow | null {
  if (toolActions === 0 || inUserEvent()) return null;
  const held = s.windows.find((w) => w.id === s.focusedWindowId);
  return held && !held.minimized && held.app !== app ? held : null;
}

/** The windows with `id` shown just behind `held`; the order of the others is kept. */
function placeBehind(list: ShellWindow[], id: string, held: ShellWindow): { windows: ShellWindow[]; maxZ: number } {
  const order = list.filter((w) => w.id !== id).sort((a, b) => a.z - b.z);
  const target = list.find((w) => w.id === id)!;
  order.splice(order.findIndex((w) => w.id === held.id), 0, target);
  const z = new Map(order.map((w, i) => [w.id, 11 + i]));
  const windows = list.map((w) => (w.id === id ? { ...w, minimized: false, z: z.get(w.id)! } : { ...w, z: z.get(w.id)! }));
  return { windows, maxZ: 10 + order.length };
}

const page = () => ({ w: window.innerWidth, h: window.innerHeight });

export const useWindows = create<WindowsState>((set, get) => ({
  windows: [],
  focusedWindowId: null,
  maxZ: 10,
  spotlightOpen: false,
  openSpotlight: () => set({ spotlightOpen: true }),
  closeSpotlight: () => set({ spotlightOpen: false }),
  toggleSpotlight: () => set({ spotlightOpen: !get().spotlightOpen }),
  waiting: {},
  openApp(app) {
    const contribution = appRegistry.get(app);
    if (!contribution) throw new Error(`unknown or disabled app: ${app}`);
    const existing = get().windows.find((w) => w.app === app);
    const held = heldByUser(get(), app);
    if (held) {
      const id = existing?.id ?? ulid();
      const list = existing
        ? get().windows
        : [...get().windows, {
            id, app, ...placeNew(contribution.window.defaultSize, get().windows.length, page().w, page().h),
            z: 0, minimized: false, maximized: false, fullscreen: false,
          }];
      const waiting = { ...get().waiting, [app]: (get().waiting[app] ?? 0) + 1 };
      set({ ...placeBehind(list, id, held), waiting });
      return id;
    }
    if (existing) {
      if (existing.minimized) get().restoreWindow(existing.id);
      else get().focusWindow(existing.id);
      return existing.id;
    }
    const { w: pw, h: ph } = page();
    const z = get().maxZ + 1;
    const win: ShellWindow = {
      id: ulid(),
      app,
      ...placeNew(contribution.window.defaultSize, get().windows.length, pw, ph),
      z,
      minimized: false,
      maximized: false,
      fullscreen: false,
    };
    set({ windows: [...get().windows, win], focusedWindowId: win.id, maxZ: z });
    return win.id;
  },
  closeWindow(id) {
    const windows = get().windows.filter((w) => w.id !== id);
    let focused = get().focusedWindowId;
    if (focused === id) {
      focused = topmost(windows)?.id ?? null;
    }
    set({ windows, focusedWindowId: focused });
  },
  minimizeWindow(id) {
    const windows = get().windows.map((w) => (w.id === id ? { ...w, minimized: true } : w));
    let focused = get().focusedWindowId;
    if (focused === id) {
      const top = windows.filter((w) => !w.minimized).sort((a, b) => b.z - a.z)[0];
      focused = top ? top.id : null;
    }
    set({ windows, focusedWindowId: focused });
  },
  restoreWindow(id) {
    const win = get().windows.find((w) => w.id === id);
    const held = win && heldByUser(get(), win.app);
    if (held) {
      set({ ...placeBehind(get().windows, id, held), waiting: { ...get().waiting, [win.app]: (get().waiting[win.app] ?? 0) + 1 } });
      return;
    }
    const z = get().maxZ + 1;
    set({
      windows: get().windows.map((w) => (w.id === id ? { ...w, minimized: false, z } : w)),
      focusedWindowId: id,
      maxZ: z,
    });
  },
  focusWindow(id) {
    const win = get().windows.find((w) => w.id === id);
    if (!win || (get().focusedWindowId === id && win.z === get().maxZ)) return;
    const held = heldByUser(get(), win.app);
    if (held) {
      set({ ...placeBehind(get().windows, id, held), waiting: { ...get().waiting, [win.app]: (get().waiting[win.app] ?? 0) + 1 } });
      return;
    }
    const z = get().maxZ + 1;
    set({
      windows: get().windows.map((w) => (w.id === id ? { ...w, z } : w)),
      focusedWindowId: id,
      maxZ: z,
    });
  },
  moveWindow(id, x, y) {
    set({ windows: get().windows.map((w) => (w.id === id ? { ...w, x, y: Math.max(40, y) } : w)) });
  },
  resizeWindow(id, w, h) {
    set({ windows: get().windows.map((win) => (win.id === id ? { ...win, w, h } : win)) });
  },
  fitToPage() {
    const { w: pw, h: ph } = page();
    const windows = fitWindowsToPage(get().windows, pw, ph);
    if (windows.some((w, i) => w !== get().windows[i])) set({ windows });
  },
  toggleMaximize(id) {
    const { w: pw, h: ph } = page();
    set({
      windows: get().windows.map((win) => {
        if (win.id !== id) return win;
        if (win.maximized && win.preMaximize) {
          const { preMaximize, ...rest } = win;
          return { ...rest, ...preMaximize, maximized: false };
        }
        return {
          ...win,
          preMaximize: { x: win.x, y: win.y, w: win.w, h: win.h },
          maximized: true,
          x: 12,
          y: TOP,
          w: pw - 24,
          h: ph - TOP - DOCK,
        };
      }),
    });
  },
  toggleFullscreen(id) {
    const win = get().windows.find((w) => w.id === id);
    if (win?.fullscreen) get().exitFullscreen();
    else get().enterFullscreen(id);
  },
  enterFullscreen(id) {
    if (!get().windows.some((w) => w.id === id)) return;
    const z = get().maxZ + 1;
    set({
      windows: get().windows.map((w) =>
        w.id === id ? { ...w, fullscreen: true, minimized: false, z } : w.fullscreen ? { ...w, fullscreen: false } : w,
      ),
      focusedWindowId: id,
      maxZ: z,
    });
  },
  exitFullscreen() {
    if (!get().windows.some((w) => w.fullscreen)) return;
    set({ windows: get().windows.map((w) => (w.fullscreen ? { ...w, fullscreen: false } : w)) });
  },
  cycleFullscreen(step) {
    const current = get().windows.find((w) => w.fullscreen);
    if (!current) return;
    const ring = get().windows.filter((w) => !w.minimized).sort((a, b) => a.z - b.z);
    if (ring.length < 2) return;
    const i = ring.findIndex((w) => w.id === current.id);
    const target = ring[(i + step + ring.length) % ring.length].id;
    // The window entering full screen comes to the top; going backwards, the one leaving goes to
    // the bottom, or else backwards would only swap the two top windows and never reach the third.
    if (step < 0) {
      const z = ring[0].z - 1;
      set({ windows: get().windows.map((w) => (w.id === current.id ? { ...w, z } : w)) });
    }
    get().enterFullscreen(target);
  },
  restoreWindows(stored, focusedId) {
    if (!Array.isArray(stored) || stored.length === 0) return false;
    const { w: pw, h: ph } = page();
    const seen = new Set<string>();
    const windows: ShellWindow[] = [];
    for (const item of stored) {
      const win = readWindow(item);
      // One window per app, and only for apps that are still there.
      if (!win || !appRegistry.has(win.app) || seen.has(win.app)) continue;
      seen.add(win.app);
      windows.push({ ...win, ...fitToPage(win, pw, ph) });
    }
    if (windows.length === 0) return false;
    const maxZ = Math.max(10, ...windows.map((w) => w.z));
    const focused =
      windows.find((w) => w.id === focusedId) ?? windows.find((w) => !w.minimized) ?? windows[0];
    set({ windows, maxZ, focusedWindowId: focused.id });
    return true;
  },
  pruneWindows() {
    const windows = get().windows.filter((w) => appRegistry.has(w.app));
    if (windows.length === get().windows.length) return;
    let focused = get().focusedWindowId;
    if (!windows.some((w) => w.id === focused)) focused = topmost(windows)?.id ?? null;
    set({ windows, focusedWindowId: focused });
  },
}));

// What waited for the user is seen once the user is in that app's window.
useWindows.subscribe((s, prev) => {
  if (s.focusedWindowId === prev.focusedWindowId && s.windows === prev.windows) return;
  const focused = s.windows.find((w) => w.id === s.focusedWindowId && !w.minimized);
  if (focused && s.waiting[focused.app]) {
    const { [focused.app]: _, ...rest } = s.waiting;
    useWindows.setState({ waiting: rest });
  }
});
