// Keys of Folderra: the Today view's weekly read, the note visualizer and the Learn scratchpad.
import type { StateKey } from './values';
import { isFiniteNumber, isObject, point, textMap } from './values';

export interface WeekRead {
  generatedAt: number;
  text: string;
}

export const WEEK_READ_MS = 86_400_000;

export const weekReadKey: StateKey<WeekRead | null> = {
  key: 'today.weekRead',
  parse: (v) => (isObject(v) && isFiniteNumber(v.generatedAt) && typeof v.text === 'string' ? { generatedAt: v.generatedAt, text: v.text } : null),
};

/** A summary is shown only while it is younger than 24 hours. */
export const freshWeekRead = (read: WeekRead | null, now: number): WeekRead | null =>
  read && now - read.generatedAt < WEEK_READ_MS ? read : null;

export const noteVisualizerKey: StateKey<{ enabled: boolean }> = {
  key: 'note_visualizer',
  parse: (v) => ({ enabled: isObject(v) && v.enabled === true }),
};

export interface Scratchpad {
  notes: Record<string, string>;
  open: boolean;
  collapsed: boolean;
  pos: { x: number; y: number } | null;
}

export function parseScratchpad(v: unknown): Scratchpad {
  const stored = isObject(v) ? v : {};
  return {
    notes: textMap(stored.notes),
    open: stored.open === true,
    collapsed: stored.collapsed === true,
    pos: point(stored.pos),
  };
}

export const scratchpadKey: StateKey<Scratchpad> = { key: 'learn_scratchpad', parse: parseScratchpad, delayed: true };
