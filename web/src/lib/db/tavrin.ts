// The Tavrin board: task cards and the agents working each card.
import { batch, execute, select } from '../db';
import { insertRow, updateInOrder } from './statements';

export interface TavrinTaskRow {
  id: string;
  title: string;
  prompt: string;
  column_id: string;
  position: number;
  status: string;
  parent_id: string | null;
  created_by: string;
  created_at: number;
  updated_at: number;
  dispatched_at: number | null;
}

export interface TavrinAgentRow {
  id: string;
  task_id: string;
  label: string;
  prompt: string;
  model: string;
  status: string;
  output: string;
  error: string;
  session_id: string | null;
  position: number;
  created_at: number;
  updated_at: number;
  started_at: number | null;
  finished_at: number | null;
}

const TASK_COLUMNS = [
  'id', 'title', 'prompt', 'column_id', 'position', 'status', 'parent_id', 'created_by', 'created_at', 'updated_at', 'dispatched_at',
] as const;
const AGENT_COLUMNS = [
  'id', 'task_id', 'label', 'prompt', 'model', 'status', 'output', 'error', 'session_id', 'position', 'created_at', 'updated_at',
  'started_at', 'finished_at',
] as const;

const TASK_PATCH = ['title', 'prompt', 'column_id', 'position', 'status', 'dispatched_at'] as const;
const AGENT_PATCH = ['label', 'prompt', 'model', 'status', 'output', 'error', 'session_id', 'started_at', 'finished_at'] as const;

export const listTavrinTasks = () => select<TavrinTaskRow>('SELECT * FROM tavrin_tasks ORDER BY column_id, position, created_at');

export async function insertTavrinTask(t: TavrinTaskRow): Promise<void> {
  await insertRow('tavrin_tasks', TASK_COLUMNS, t);
}

export async function updateTavrinTask(
  id: string,
  patch: Partial<Pick<TavrinTaskRow, (typeof TASK_PATCH)[number]>> & { updated_at: number },
): Promise<void> {
  await updateInOrder('tavrin_tasks', TASK_PATCH, id, patch);
}

/** The agents and the task go together or not at all; sub-tasks keep their parent id. */
export async function deleteTavrinTask(id: string): Promise<void> {
  await batch([
    { query: 'DELETE FROM tavrin_agents WHERE task_id = $1', values: [id] },
    { query: 'DELETE FROM tavrin_tasks WHERE id = $1', values: [id] },
  ]);
}

export const listTavrinAgents = () => select<TavrinAgentRow>('SELECT * FROM tavrin_agents ORDER BY task_id, position, created_at');

export async function insertTavrinAgent(a: TavrinAgentRow): Promise<void> {
  await insertRow('tavrin_agents', AGENT_COLUMNS, a);
}

export async function updateTavrinAgent(
  id: string,
  patch: Partial<Pick<TavrinAgentRow, (typeof AGENT_PATCH)[number]>> & { updated_at: number },
): Promise<void> {
  await updateInOrder('tavrin_agents', AGENT_PATCH, id, patch);
}

/** A running agent's feed so far; a no-op once the run has settled, so a late write never replaces its end. */
export async function saveRunningFeed(id: string, output: string): Promise<void> {
  await execute("UPDATE tavrin_agents SET output = $1 WHERE id = $2 AND status = 'running'", [output, id]);
}

export async function deleteTavrinAgent(id: string): Promise<void> {
  await execute('DELETE FROM tavrin_agents WHERE id = $1', [id]);
}
