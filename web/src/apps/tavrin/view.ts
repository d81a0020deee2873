// What the Tavrin window shows (Floor or Board, the open task window and report) and the user's
// actions that can fail, each saying so in a toast instead of failing silently.
import { create } from 'zustand';
import { errorText } from '../../shell/errors';
import { toast } from '../../shell/toasts';
import { useTavrinBoard } from './board';
import { activeProjectRoot } from './plugin';

interface ViewState {
  view: 'floor' | 'board';
  /** The floor's task chip; null is "All". */
  floorTask: string | null;
  openTask: { taskId: string; agentId: string | null } | null;
  report: string | null;
  setView(v: 'floor' | 'board'): void;
  setFloorTask(id: string | null): void;
  openTaskWindow(taskId: string, agentId?: string | null): void;
  closeTaskWindow(): void;
  openReport(agentId: string): void;
  closeReport(): void;
}

export const useTavrinView = create<ViewState>((set) => ({
  view: 'floor',
  floorTask: null,
  openTask: null,
  report: null,
  setView: (view) => set({ view }),
  setFloorTask: (floorTask) => set({ floorTask }),
  openTaskWindow: (taskId, agentId = null) => set({ openTask: { taskId, agentId } }),
  closeTaskWindow: () => set({ openTask: null }),
  openReport: (report) => set({ report }),
  closeReport: () => set({ report: null }),
}));

const board = () => useTavrinBoard.getState();

export async function dispatchTask(taskId: string): Promise<void> {
  try {
    await board().dispatch(taskId, activeProjectRoot());
  } catch (e) {
    toast.error('Dispatch failed', { body: errorText(e) });
  }
}

export async function continueAgent(agentId: string): Promise<void> {
  try {
    await board().continueAgent(agentId, activeProjectRoot());
  } catch (e) {
    toast.error('Continue failed', { body: errorText(e) });
  }
}

/** "New task": a backlog card with one empty agent, opened at once. */
export async function newTask(): Promise<void> {
  try {
    const task = await board().createTask({ title: 'New task' });
    const agent = await board().addAgent(task.id);
    useTavrinView.getState().openTaskWindow(task.id, agent.id);
  } catch (e) {
    console.error('[vorne] tavrin new task failed', errorText(e));
    toast.error('Task was not created', { body: errorText(e) });
  }
}

/** The menus' "New Task": a card in the backlog, nothing more. */
export async function newBacklogTask(): Promise<void> {
  try {
    await board().createTask({ title: 'New task' });
  } catch (e) {
    console.error('[vorne] tavrin new task failed', errorText(e));
    toast.error('Task was not created', { body: errorText(e) });
  }
}

/** Saves a change the user made; a failed write is shown, and memory keeps the stored value. */
export async function saving(what: string, write: () => Promise<unknown>): Promise<void> {
  try {
    await write();
  } catch (e) {
    toast.error(`${what} failed`, { body: errorText(e) });
  }
}
