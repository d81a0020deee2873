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
  openApp(app: string): string;
  closeWindow(id: string): void;
  minimizeWindow(id: string): void;
  restoreWindow(id: string): void;
  focusWindow(id: string): void;
}

const page = () => ({ w: window.innerWidth, h: window.innerHeight });

export const useWindows = create<WindowsState>((set, get) => ({
  windows: [],
  focusedWindowId: null,
  maxZ: 10,
  openApp(app) {
    const contribution = appRegistry.get(app);
    if (!contribution) throw new Error(`unknown or disabled app: ${app}`);
    const existing = get().windows.find((w) => w.app === app);
    if (existing) {
      if (existing.minimized) get().restoreWindow(existing.id);
      else get().focusWindow(existing.id);
      return existing.id;
    }
    const { w: pw, h: ph } = page();
    const s = 24 * get().windows.length;
    const w = Math.min(contribution.window.defaultSize.w, pw - 48);
    const h = Math.min(contribution.window.defaultSize.h, ph - 104);
    const z = get().maxZ + 1;
    const win: ShellWindow = {
      id: ulid(),
      app,
      x: Math.max(24, Math.round((pw - w) / 2) + s),
      y: Math.max(40, Math.round((ph - h) / 2) + s),
      w,
      h,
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
      const top = [...windows].sort((a, b) => b.z - a.z)[0];
      focused = top ? top.id : null;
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
    const z = get().maxZ + 1;
    set({
      windows: get().windows.map((w) => (w.id === id ? { ...w, z } : w)),
      focusedWindowId: id,
      maxZ: z,
    });
  },
}));
