// The board store: tasks and their agents as the database holds them, with the runs the native
// side reports through the "tavrin:*" events applied on top.
import { create } from 'zustand';
import { nativeCommands } from '../../lib/commands.generated';
import {
  deleteTavrinAgent, deleteTavrinTask, insertTavrinAgent, insertTavrinTask, listTavrinAgents, listTavrinTasks, saveRunningFeed,
  updateTavrinAgent, updateTavrinTask, type TavrinAgentRow, type TavrinTaskRow,
} from '../../lib/db/tavrin';
import { ulid } from '../../lib/ulid';
import { errorText } from '../../shell/errors';
import { isColumnId, isStatus, withInterruptedMark, type ColumnId, type Status } from './model';

export const NO_RUNNABLE_AGENT = 'Add an agent to this task before dispatching.';

export interface Task {
  id: string;
  title: string;
  prompt: string;
  column: string;
  position: number;
  status: string;
  parentId: string | null;
  createdBy: string;
  createdAt: number;
  updatedAt: number;
  dispatchedAt: number | null;
}

export interface Agent {
  id: string;
  taskId: string;
  label: string;
  prompt: string;
  status: string;
  output: string;
  error: string;
  sessionId: string | null;
  position: number;
  model: string;
  createdAt: number;
}

export type TaskFields = Partial<Pick<Task, 'title' | 'prompt' | 'column' | 'position' | 'status' | 'dispatchedAt'>>;
export type AgentFields = Partial<Pick<Agent, 'label' | 'prompt' | 'model' | 'status' | 'output' | 'error' | 'sessionId'>>;

const taskOf = (r: TavrinTaskRow): Task => ({
  id: r.id,
  title: r.title ?? '',
  prompt: r.prompt ?? '',
  column: r.column_id,
  position: Number(r.position) || 0,
  status: r.status,
  parentId: r.parent_id ?? null,
  createdBy: r.created_by || 'user',
  createdAt: Number(r.created_at) || 0,
  updatedAt: Number(r.updated_at) || 0,
  dispatchedAt: r.dispatched_at === null || r.dispatched_at === undefined ? null : Number(r.dispatched_at),
});

const agentOf = (r: TavrinAgentRow): Agent => ({
  id: r.id,
  taskId: r.task_id,
  label: r.label ?? '',
  prompt: r.prompt ?? '',
  status: r.status,
  output: r.output ?? '',
  error: r.error ?? '',
  sessionId: r.session_id ?? null,
  position: Number(r.position) || 0,
  model: r.model ?? '',
  createdAt: Number(r.created_at) || 0,
});

const taskPatch = (f: TaskFields) => ({
  title: f.title, prompt: f.prompt, column_id: f.column, position: f.position, status: f.status, dispatched_at: f.dispatchedAt,
});
const agentPatch = (f: AgentFields) => ({
  label: f.label, prompt: f.prompt, model: f.model, status: f.status, output: f.output, error: f.error, session_id: f.sessionId,
});
const defined = <T extends object>(o: T): Partial<T> =>
  Object.fromEntries(Object.entries(o).filter(([, v]) => v !== undefined)) as Partial<T>;

const byPositionThenCreation = (a: { position: number; createdAt: number }, b: { position: number; createdAt: number }) =>
  a.position - b.position || a.createdAt - b.createdAt;

/** A position after every other one: the count, or past the highest when earlier moves left gaps. */
const endPosition = (items: { position: number }[]) => Math.max(items.length, ...items.map((i) => i.position + 1));

const RUNNABLE_BLOCKERS = new Set(['running', 'completed', 'paused']);
export const isRunnable = (a: Agent) => !RUNNABLE_BLOCKERS.has(a.status);

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);
const str = (v: unknown) => (typeof v === 'string' ? v : '');

interface BoardState {
  tasks: Record<string, Task>;
  agents: Record<string, Agent>;
  loaded: boolean;
  load(): Promise<void>;
  refresh(): Promise<void>;
  tasksInColumn(column: string): Task[];
  agentsForTask(taskId: string): Agent[];
  createTask(input: { title: string; prompt?: string; column?: ColumnId; createdBy?: string }): Promise<Task>;
  updateTask(id: string, fields: TaskFields): Promise<void>;
  moveTask(id: string, column: ColumnId): Promise<void>;
  deleteTask(id: string): Promise<void>;
  addAgent(taskId: string, prompt?: string, label?: string, model?: string): Promise<Agent>;
  updateAgent(id: string, fields: AgentFields): Promise<void>;
  removeAgent(id: string): Promise<void>;
  dispatch(taskId: string, projectRoot: string | null): Promise<void>;
  continueAgent(agentId: string, projectRoot: string | null): Promise<void>;
  stopTask(taskId: string): Promise<void>;
  stopAgent(agentId: string): Promise<void>;
  applyAgentText(payload: unknown): void;
  applyAgentStatus(payload: unknown): void;
  applyTask(payload: unknown): void;
}

async function readBoard(): Promise<{ tasks: Task[]; agents: Agent[] }> {
  const [t, a] = await Promise.all([listTavrinTasks(), listTavrinAgents()]);
  return { tasks: t.map(taskOf), agents: a.map(agentOf) };
}

const index = <T extends { id: string }>(items: T[]) => Object.fromEntries(items.map((i) => [i.id, i]));

// Agents whose run's end was announced, until a new run of theirs starts.
const ended = new Set<string>();

export const useTavrinBoard = create<BoardState>((set, get) => {
  const patchTask = (id: string, f: TaskFields) =>
    set((s) => (s.tasks[id] ? { tasks: { ...s.tasks, [id]: { ...s.tasks[id], ...defined(f) } } } : s));
  const patchAgent = (id: string, f: AgentFields) =>
    set((s) => (s.agents[id] ? { agents: { ...s.agents, [id]: { ...s.agents[id], ...defined(f) } } } : s));

  return {
    tasks: {},
    agents: {},
    loaded: false,

    async load() {
      try {
        const { tasks, agents } = await readBoard();
        const now = Date.now();
        // No run survives a restart: what the database still calls running is idle again.
        const writes: Promise<void>[] = [];
        // The feed it had shown stays, marked as cut short by the restart.
        for (const a of agents) {
          if (a.status !== 'running') continue;
          a.status = 'idle';
          a.output = withInterruptedMark(a.output);
          writes.push(updateTavrinAgent(a.id, { status: 'idle', output: a.output, finished_at: now, updated_at: now }));
        }
        for (const t of tasks) {
          if (t.status !== 'running') continue;
          t.status = 'idle';
          t.column = 'ready';
          writes.push(updateTavrinTask(t.id, { status: 'idle', column_id: 'ready', updated_at: now }));
        }
        await Promise.all(writes);
        set({ tasks: index(tasks), agents: index(agents), loaded: true });
      } catch (e) {
        console.error('[vorne] tavrin load failed', errorText(e));
        set({ tasks: {}, agents: {}, loaded: true });
      }
    },

    async refresh() {
      let board: { tasks: Task[]; agents: Agent[] };
      try {
        board = await readBoard();
      } catch {
        return;
      }
      // What runs is newer in memory than in its row: the streamed feed has not been stored yet.
      set((s) => {
        const tasks = index(board.tasks);
        const agents = index(board.agents);
        for (const t of Object.values(s.tasks)) if (t.status === 'running') tasks[t.id] = t;
        for (const a of Object.values(s.agents)) if (a.status === 'running') agents[a.id] = a;
        return { tasks, agents, loaded: true };
      });
    },

    tasksInColumn: (column) => Object.values(get().tasks).filter((t) => t.column === column).sort(byPositionThenCreation),
    agentsForTask: (taskId) => Object.values(get().agents).filter((a) => a.taskId === taskId).sort(byPositionThenCreation),

    async createTask({ title, prompt = '', column = 'backlog', createdBy = 'user' }) {
      const now = Date.now();
      const task: Task = {
        id: ulid(now), title, prompt, column, position: endPosition(get().tasksInColumn(column)), status: 'idle',
        parentId: null, createdBy, createdAt: now, updatedAt: now, dispatchedAt: null,
      };
      await insertTavrinTask({
        id: task.id, title, prompt, column_id: column, position: task.position, status: 'idle', parent_id: null,
        created_by: createdBy, created_at: now, updated_at: now, dispatched_at: null,
      });
      set((s) => ({ tasks: { ...s.tasks, [task.id]: task } }));
      return task;
    },

    async updateTask(id, fields) {
      const now = Date.now();
      await updateTavrinTask(id, { ...defined(taskPatch(fields)), updated_at: now });
      patchTask(id, { ...fields });
      set((s) => (s.tasks[id] ? { tasks: { ...s.tasks, [id]: { ...s.tasks[id], updatedAt: now } } } : s));
    },

    async moveTask(id, column) {
      const others = get().tasksInColumn(column).filter((t) => t.id !== id);
      const position = endPosition(others);
      const now = Date.now();
      await updateTavrinTask(id, { column_id: column, position, updated_at: now });
      patchTask(id, { column, position });
    },

    async deleteTask(id) {
      const s = get();
      // A run left going for a card that is gone would keep working with nowhere to report.
      if (s.tasks[id]?.status === 'running' || s.agentsForTask(id).some((a) => a.status === 'running')) {
        await get().stopTask(id);
      }
      await deleteTavrinTask(id);
      set((st) => {
        const tasks = { ...st.tasks };
        delete tasks[id];
        const agents = Object.fromEntries(Object.entries(st.agents).filter(([, a]) => a.taskId !== id));
        return { tasks, agents };
      });
    },

    async addAgent(taskId, prompt = '', label = '', model = '') {
      const now = Date.now();
      const agent: Agent = {
        id: ulid(now), taskId, label, prompt, status: 'idle', output: '', error: '', sessionId: null,
        position: endPosition(get().agentsForTask(taskId)), model, createdAt: now,
      };
      await insertTavrinAgent({
        id: agent.id, task_id: taskId, label, prompt, model, status: 'idle', output: '', error: '', session_id: null,
        position: agent.position, created_at: now, updated_at: now, started_at: null, finished_at: null,
      });
      set((s) => ({ agents: { ...s.agents, [agent.id]: agent } }));
      return agent;
    },

    async updateAgent(id, fields) {
      await updateTavrinAgent(id, { ...defined(agentPatch(fields)), updated_at: Date.now() });
      patchAgent(id, fields);
    },

    async removeAgent(id) {
      await deleteTavrinAgent(id);
      set((s) => {
        const agents = { ...s.agents };
        delete agents[id];
        return { agents };
      });
    },

    async dispatch(taskId, projectRoot) {
      const task = get().tasks[taskId];
      const runnable = get().agentsForTask(taskId).filter(isRunnable);
      if (!task || runnable.length === 0) throw new Error(NO_RUNNABLE_AGENT);
      const before = { column: task.column, status: task.status, dispatchedAt: task.dispatchedAt };
      patchTask(taskId, { column: 'running', status: 'running', dispatchedAt: Date.now() });
      for (const a of runnable) {
        ended.delete(a.id);
        patchAgent(a.id, { status: 'running', output: '', error: '' });
      }
      try {
        await nativeCommands.tavrinDispatchTask(taskId, projectRoot);
      } catch (e) {
        console.error('[vorne] tavrin dispatch failed', errorText(e));
        patchTask(taskId, { column: 'ready', status: 'idle', dispatchedAt: before.dispatchedAt });
        for (const a of runnable) patchAgent(a.id, { status: 'idle' });
        throw e;
      }
    },

    async continueAgent(agentId, projectRoot) {
      const agent = get().agents[agentId];
      if (!agent) return;
      const task = get().tasks[agent.taskId];
      const before = task ? { column: task.column, status: task.status } : null;
      ended.delete(agentId);
      patchAgent(agentId, { status: 'running', error: '' });
      patchTask(agent.taskId, { column: 'running', status: 'running' });
      try {
        await nativeCommands.tavrinContinueAgent(agentId, projectRoot);
      } catch (e) {
        patchAgent(agentId, { status: 'paused', error: agent.error });
        // Left "running", the task would hold the plug-in on and show Stop for a run that never began.
        if (before) patchTask(agent.taskId, before);
        throw e;
      }
    },

    async stopTask(taskId) {
      await nativeCommands.tavrinStopTask(taskId).catch(() => {});
    },

    async stopAgent(agentId) {
      await nativeCommands.tavrinStopAgent(agentId).catch(() => {});
    },

    applyAgentText(p) {
      if (!isObj(p) || typeof p.agentId !== 'string' || typeof p.text !== 'string') return;
      // A feed that arrives after its run's end (feeds are sent in batches) is no new run.
      if (ended.has(p.agentId)) return;
      patchAgent(p.agentId, { output: p.text, status: 'running' });
      if (get().agents[p.agentId]) keepFeed(p.agentId, p.text);
    },

    applyAgentStatus(p) {
      if (!isObj(p) || typeof p.agentId !== 'string' || !isStatus(p.status)) return;
      dropFeed(p.agentId);
      if (p.status === 'running') ended.delete(p.agentId);
      else ended.add(p.agentId);
      const output = str(p.output);
      const sessionId = str(p.sessionId);
      patchAgent(p.agentId, {
        status: p.status as Status,
        ...(output !== '' ? { output } : {}),
        error: str(p.error),
        ...(sessionId !== '' ? { sessionId } : {}),
      });
    },

    applyTask(p) {
      if (!isObj(p) || typeof p.taskId !== 'string' || !isStatus(p.status) || !isColumnId(p.columnId)) return;
      patchTask(p.taskId, { status: p.status, column: p.columnId });
    },
  };
});

// A running agent's feed reaches the database now and then, so that a restart in the middle of
// its run still shows what it had done; the run's end writes its own output.
const FEED_SAVE_MS = 2000;
const feeds = new Map<string, { text: string; timer: ReturnType<typeof setTimeout> }>();

function keepFeed(agentId: string, text: string): void {
  const queued = feeds.get(agentId);
  if (queued) {
    queued.text = text;
    return;
  }
  const entry = {
    text,
    timer: setTimeout(() => {
      feeds.delete(agentId);
      saveRunningFeed(agentId, entry.text).catch((e) => console.warn('[vorne] tavrin feed save failed', errorText(e)));
    }, FEED_SAVE_MS),
  };
  feeds.set(agentId, entry);
}

function dropFeed(agentId: string): void {
  const queued = feeds.get(agentId);
  if (queued) clearTimeout(queued.timer);
  feeds.delete(agentId);
}

export function resetBoardForTests(): void {
  for (const id of [...feeds.keys()]) dropFeed(id);
  ended.clear();
  useTavrinBoard.setState({ tasks: {}, agents: {}, loaded: false });
}

export const runningAgents = (s: { agents: Record<string, Agent> }) => Object.values(s.agents).filter((a) => a.status === 'running');
export const anythingRunning = (s: { tasks: Record<string, Task>; agents: Record<string, Agent> }) =>
  Object.values(s.tasks).some((t) => t.status === 'running') || runningAgents(s).length > 0;
