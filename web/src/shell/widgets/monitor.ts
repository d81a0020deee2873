// The monitor card's figures and its polls: processor and memory every 2 s, Claude usage every
// 30 s and the subscription limits every 90 s, none while the page is hidden.
import { loadKey, saveKey } from '../../lib/state/values';
import { monitorWidgetKey, type MonitorWidget } from '../../lib/state/shell';
import { errorText } from '../errors';

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);
const num = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);

export const STATS_MS = 2000;
export const USAGE_MS = 30_000;
export const LIMITS_MS = 90_000;

/** 1,234,567 → "1.2M", 1,500 → "1.5k", smaller counts as they are. */
export function formatTokens(n: number): string {
  if (n >= 1_000_000) return `${(n / 1_000_000).toFixed(1)}M`;
  if (n >= 1000) return `${(n / 1000).toFixed(1)}k`;
  return String(Math.round(n));
}

export const formatGb = (bytes: number) => `${(bytes / 1024 ** 3).toFixed(1)} GB`;

/** "Mar 3 at 5pm (Europe/Berlin)" → "5pm": no trailing parenthesised part, only what follows " at ". */
export function resetText(s: string): string {
  const bare = s.replace(/\s*\([^()]*\)\s*$/, '').trim();
  const at = bare.indexOf(' at ');
  return at >= 0 ? bare.slice(at + 4).trim() : bare;
}

export const MAGENTA = '#ff3ea5';
export const YELLOW = '#facc15';
export const GREEN = '#4ade80';

export const sessionColour = (pct: number) => (pct >= 90 ? MAGENTA : pct >= 70 ? YELLOW : GREEN);

/** input + output + cache creation + cache read of one usage window. */
export function windowTokens(w: unknown): number | null {
  if (!isObj(w)) return null;
  return ['input', 'output', 'cache_creation', 'cache_read'].reduce((sum, k) => sum + (num(w[k]) ?? 0), 0);
}

export interface Stats {
  cpu: number;
  memUsed: number;
  memTotal: number;
}

export function readStats(v: unknown): Stats | null {
  if (!isObj(v)) return null;
  const cpu = num(v.cpu_percent);
  const memUsed = num(v.mem_used);
  const memTotal = num(v.mem_total);
  return cpu === null || memUsed === null || memTotal === null ? null : { cpu, memUsed, memTotal };
}

export interface Limits {
  ok: boolean;
  sessionPct: number | null;
  sessionReset: string | null;
  weekPct: number | null;
  weekSonnetPct: number | null;
}

export function readLimits(v: unknown): Limits | null {
  if (!isObj(v)) return null;
  return {
    ok: v.ok === true,
    sessionPct: num(v.session_pct),
    sessionReset: typeof v.session_reset === 'string' ? v.session_reset : null,
    weekPct: num(v.week_pct),
    weekSonnetPct: num(v.week_sonnet_pct),
  };
}

export interface PollDeps {
  stats(): Promise<unknown>;
  usage(): Promise<unknown>;
  limits(): Promise<unknown>;
  hidden(): boolean;
  every(fn: () => void, ms: number): () => void;
  onVisible(fn: () => void): () => void;
}

export interface PollSinks {
  stats(v: unknown): void;
  usage(v: unknown): void;
  limits(v: unknown): void;
}

/** Starts the three polls (all three at once first); the result stops them. Failed polls are ignored. */
export function startMonitorPolls(deps: PollDeps, sinks: PollSinks): () => void {
  let live = true;
  const poll = (ask: () => Promise<unknown>, sink: (v: unknown) => void) => () => {
    if (!live || deps.hidden()) return;
    ask().then((v) => live && sink(v), () => {});
  };
  const polls: [() => void, number][] = [
    [poll(deps.stats, sinks.stats), STATS_MS],
    [poll(deps.usage, sinks.usage), USAGE_MS],
    [poll(deps.limits, sinks.limits), LIMITS_MS],
  ];
  const all = () => polls.forEach(([p]) => p());
  all();
  const offs = [...polls.map(([p, ms]) => deps.every(p, ms)), deps.onVisible(all)];
  return () => {
    live = false;
    offs.forEach((off) => off());
  };
}

/** x within 0 and width − 60, y within 28 and height − 48. */
export function clampMonitorPos(x: number, y: number, width: number, height: number): { x: number; y: number } {
  return { x: Math.min(Math.max(0, x), Math.max(0, width - 60)), y: Math.min(Math.max(28, y), Math.max(28, height - 48)) };
}

/**
 * Where a card of `w` x `h` shows on a page of `pw` x `ph`: wholly inside it, below the menu bar,
 * whatever was stored on another screen or at another scale; a card larger than the page keeps
 * its top-left corner in view.
 */
export function fitMonitorPos(pos: { x: number; y: number }, w: number, h: number, pw: number, ph: number): { x: number; y: number } {
  return {
    x: Math.round(Math.min(Math.max(0, pos.x), Math.max(0, pw - w))),
    y: Math.round(Math.min(Math.max(28, pos.y), Math.max(28, ph - h))),
  };
}

export async function loadMonitor(width: number): Promise<MonitorWidget> {
  const key = monitorWidgetKey(width);
  try {
    return await loadKey(key);
  } catch {
    return key.parse(null);
  }
}

export function saveMonitor(w: MonitorWidget, width: number): void {
  saveKey(monitorWidgetKey(width), w).catch((e) => console.error('[vorne] monitor widget persist failed', errorText(e)));
}
