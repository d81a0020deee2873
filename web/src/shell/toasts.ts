// Notification toasts. Error toasts stay until dismissed; the others time out.
import { create } from 'zustand';
import { ulid } from '../lib/ulid';

export type ToastKind = 'info' | 'success' | 'warning' | 'error';

export interface Toast {
  id: string;
  kind: ToastKind;
  title: string;
  body?: string;
  durationMs: number;
  createdAt: number;
  dedupeKey?: string;
  /** One button on the toast; choosing it also dismisses the toast. */
  action?: ToastAction;
  /** How many times the same message came while it was shown (absent for once). */
  count?: number;
}

export interface ToastAction {
  label: string;
  run: () => void;
}

export const MAX_VISIBLE = 4;
export const MAX_HISTORY = 50;
const DEFAULT_DURATION: Record<ToastKind, number> = { info: 4000, success: 4000, warning: 6000, error: 0 };

interface ToastState {
  visible: Toast[];
  queued: Toast[];
  history: Toast[];
  lastReadAt: number;
  push(t: Toast): void;
  dismiss(id: string): void;
  /** Hovering holds a toast; leaving gives it its full duration again. */
  pause(id: string): void;
  resume(id: string): void;
  clearHistory(): void;
  markAllRead(): void;
}

export const unreadCount = (s: { history: Toast[]; lastReadAt: number }) =>
  s.history.filter((t) => t.createdAt > s.lastReadAt).length;

const timers = new Map<string, ReturnType<typeof setTimeout>>();

function arm(t: Toast): void {
  if (t.durationMs > 0 && !timers.has(t.id)) {
    timers.set(t.id, setTimeout(() => useToasts.getState().dismiss(t.id), t.durationMs));
  }
}

export const useToasts = create<ToastState>((set, get) => ({
  visible: [],
  queued: [],
  history: [],
  lastReadAt: 0,
  push(t) {
    const { visible, queued, history } = get();
    const next = { history: [t, ...history].slice(0, MAX_HISTORY) };
    // The same message again while it is shown replaces it and counts, instead of stacking.
    const again = t.dedupeKey === undefined && !t.action
      ? visible.find((x) => x.dedupeKey === undefined && !x.action && x.kind === t.kind && x.title === t.title && x.body === t.body)
      : undefined;
    if (again) {
      const timer = timers.get(again.id);
      if (timer) clearTimeout(timer);
      timers.delete(again.id);
      const counted = { ...t, id: again.id, count: (again.count ?? 1) + 1 };
      set({ ...next, visible: visible.map((x) => (x === again ? counted : x)) });
      arm(counted);
      return;
    }
    // A toast with the key of one already shown or waiting takes its place.
    if (t.dedupeKey !== undefined) {
      const same = (x: Toast) => x.dedupeKey === t.dedupeKey;
      if (visible.some(same)) {
        const old = visible.find(same)!;
        const timer = timers.get(old.id);
        if (timer) clearTimeout(timer);
        timers.delete(old.id);
        set({ ...next, visible: visible.map((x) => (same(x) ? t : x)) });
        arm(t);
        return;
      }
      if (queued.some(same)) {
        set({ ...next, queued: queued.map((x) => (same(x) ? t : x)) });
        return;
      }
    }
    if (visible.length < MAX_VISIBLE) {
      set({ ...next, visible: [...visible, t] });
      arm(t);
    } else {
      set({ ...next, queued: [...queued, t] });
    }
  },
  dismiss(id) {
    const timer = timers.get(id);
    if (timer) clearTimeout(timer);
    timers.delete(id);
    const { visible, queued } = get();
    if (!visible.some((t) => t.id === id)) {
      set({ queued: queued.filter((t) => t.id !== id) });
      return;
    }
    const rest = visible.filter((t) => t.id !== id);
    const [up, ...waiting] = queued;
    if (up) arm(up);
    set({ visible: up ? [...rest, up] : rest, queued: waiting });
  },
  pause(id) {
    const timer = timers.get(id);
    if (timer) clearTimeout(timer);
    timers.delete(id);
  },
  resume(id) {
    const t = get().visible.find((x) => x.id === id);
    if (t) arm(t);
  },
  clearHistory() {
    set({ history: [], lastReadAt: Date.now() });
  },
  markAllRead() {
    set({ lastReadAt: Date.now() });
  },
}));

type Opts = { body?: string; durationMs?: number; dedupeKey?: string; action?: ToastAction };

export function enqueueToast(kind: ToastKind, title: string, opts: Opts = {}): string {
  const t: Toast = {
    id: ulid(),
    kind,
    title,
    body: opts.body,
    durationMs: opts.durationMs ?? DEFAULT_DURATION[kind],
    createdAt: Date.now(),
    dedupeKey: opts.dedupeKey,
    action: opts.action,
  };
  useToasts.getState().push(t);
  return t.id;
}

export function removeToast(id: string): void {
  useToasts.getState().dismiss(id);
}

export const toast = {
  info: (title: string, opts?: Opts) => enqueueToast('info', title, opts),
  success: (title: string, opts?: Opts) => enqueueToast('success', title, opts),
  warning: (title: string, opts?: Opts) => enqueueToast('warning', title, opts),
  error: (title: string, opts?: Opts) => enqueueToast('error', title, opts),
};
