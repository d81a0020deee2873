// Terminal state shared beyond one view: the panel settings, the id of the last plain terminal that
// opened, the live sessions by pty id and the initial commands already sent this page life.
import { create } from 'zustand';
import type { Descriptor } from '../model/descriptors';

export const useDavaduru = create<{
  open: boolean;
  height: number;
  ptyId: string | null;
  hydrate(open: unknown, height: unknown): void;
}>((set) => ({
  open: false,
  height: 30,
  ptyId: null,
  hydrate: (open, height) =>
    set({ open: open === true, height: typeof height === 'number' && Number.isFinite(height) ? height : 30 }),
}));

export interface LiveSession {
  /** The project the session was started for. */
  project: string;
  /** The emulator's text, one entry per line of its buffer. */
  lines(): string[];
  /** Gives the emulator the keyboard focus. */
  focus?(): void;
}

/**
 * The project whose tabs the workspace shows; null while a switch loads the next project's panels.
 * Terminal sessions belong to it, so that those of a project left keep running until it returns.
 */
export const useShownProject = create<{ id: string | null }>(() => ({ id: null }));

/**
 * The pty id of a shell tab: "term-" + the tab's terminal id, or, for a project's default terminal,
 * "main-" + the project shown (each project has its own).
 */
export const shellPtyId = (id?: string) => (id ? `term-${id}` : `main-${useShownProject.getState().id ?? ''}`);
/** The pty id of an agent tool's tab. */
export const agentPtyId = (agent: string, tabId: string) => `agent-${agent}-${tabId}`;

/** The pty id of the session a tab shows, or null for a tab that is no terminal. */
export function ptyIdOfTab(tab: { id: string; descriptor: Descriptor }): string | null {
  const d = tab.descriptor;
  if (d.kind === 'terminal') return shellPtyId(d.id);
  if (d.kind === 'claude-code') return agentPtyId(d.agent || 'claude', tab.id);
  return null;
}

/** Live sessions in creation order, by pty id. */
export const liveSessions = new Map<string, LiveSession>();
export const openTerminalCount = () => liveSessions.size;

/** Ids that already received their tab's initial command. */
export const sentInitial = new Set<string>();

/** Ids of terminals the user just asked for, which take the keyboard focus once they open. */
export const focusWhenOpened = new Set<string>();

/** The last 120 lines of the shown project's newest session, trailing blank lines skipped; "" without one. */
export function recentTerminalOutput(max = 120): string {
  const shown = useShownProject.getState().id;
  const last = [...liveSessions.values()].filter((s) => s.project === shown).pop();
  if (!last) return '';
  const lines = last.lines();
  let end = lines.length;
  while (end > 0 && lines[end - 1].trim() === '') end--;
  return lines.slice(Math.max(0, end - max), end).join('\n');
}
