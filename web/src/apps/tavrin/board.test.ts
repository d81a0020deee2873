import { beforeEach, describe, expect, it, vi } from 'vitest';
import { openTestDb } from '../../lib/db/testDb';

const current: { t: ReturnType<typeof openTestDb> | null } = { t: null };
// The board's native commands, as the test answers them; SQL goes to a real migrated database.
const native: { calls: [string, Record<string, unknown>][]; fail: Record<string, string> } = { calls: [], fail: {} };
vi.mock('../../lib/transport', () => ({
  invoke: async (cmd: string, args: Record<string, unknown>) => {
    if (cmd.startsWith('tavrin_')) {
      native.calls.push([cmd, args]);
      if (native.fail[cmd]) throw native.fail[cmd];
      return cmd === 'tavrin_dispatch_task' ? 1 : null;
    }
    return current.t!.invoke(cmd, args);
  },
  listen: async () => () => {},
}));

const { useTavrinBoard, resetBoardForTests, NO_RUNNABLE_AGENT } = await import('./board');
const { wasInterrupted } = await import('./model');
const { createPageHandlers, defaultDeps } = await import('../../lib/pageListeners');
const { activateTavrin, tavrinRefusal, DISABLE_REFUSAL } = await import('./plugin');
const { DisposalGroup } = await import('../../lib/plugins');
const { dispatchTask, continueAgent } = await import('./view');
const { useToasts } = await import('../../shell/toasts');

const store = () => useTavrinBoard.getState();
const rows = (sql: string) => current.t!.db.prepare(sql).all() as Record<string, unknown>[];
const sql = (q: string) => current.t!.db.exec(q);

beforeEach(() => {
  current.t = openTestDb();
  native.calls = [];
  native.fail = {};
  resetBoardForTests();
  useToasts.setState({ visible: [], queued: [], history: [] });
});

async function taskWithAgents(...statuses: string[]) {
  const task = await store().createTask({ title: 'T', column: 'ready' });
  const agents = [];
  for (const s of statuses) {
    const a = await store().addAgent(task.id, 'do it');
    if (s !== 'idle') await store().updateAgent(a.id, { status: s });
    agents.push(a.id);
  }
  return { task: task.id, agents };
}

describe('load and refresh', () => {
  it('turns what was stored as running back to idle, in memory and in the database, marked as interrupted by the restart', async () => {
    sql(`INSERT INTO tavrin_tasks (id, title, column_id, status, position, created_at, updated_at) VALUES ('T', 't', 'running', 'running', 0, 1, 1);
         INSERT INTO tavrin_agents (id, task_id, status, output, position, created_at, updated_at) VALUES ('A', 'T', 'running', 'half', 0, 1, 1),
           ('B', 'T', 'completed', 'all', 1, 1, 1), ('C', 'T', 'running', '', 2, 1, 1);`);
    await store().load();
    expect(store().loaded).toBe(true);
    expect(store().tasks.T).toMatchObject({ status: 'idle', column: 'ready' });
    expect(store().agents.A).toMatchObject({ status: 'idle', output: 'half\n✗ interrupted by restart' });
    expect(store().agents.C).toMatchObject({ status: 'idle', output: '✗ interrupted by restart' });
    expect(store().agents.B.status).toBe('completed');
    expect(Object.values(store().agents).map(wasInterrupted)).toEqual([true, false, true]);
    expect(rows("SELECT status, column_id FROM tavrin_tasks")).toEqual([{ status: 'idle', column_id: 'ready' }]);
    expect(rows("SELECT id, status, output, finished_at IS NOT NULL AS fin FROM tavrin_agents ORDER BY id")).toEqual([
      { id: 'A', status: 'idle', output: 'half\n✗ interrupted by restart', fin: 1 },
      { id: 'B', status: 'completed', output: 'all', fin: 0 },
      { id: 'C', status: 'idle', output: '✗ interrupted by restart', fin: 1 },
    ]);
  });

  it('a running agent’s feed reaches the database while it runs, never over its settled end', async () => {
    vi.useFakeTimers();
    try {
      const { agents: [a, b] } = await taskWithAgents('running', 'running');
      store().applyAgentText({ agentId: a, text: '▸ Read a.ts' });
      store().applyAgentText({ agentId: a, text: '▸ Read a.ts\n▸ Edit a.ts' });
      store().applyAgentText({ agentId: b, text: '▸ Grep' });
      store().applyAgentStatus({ agentId: b, status: 'completed', output: 'final' });
      // A feed batch that comes after the end does not bring the agent back to running.
      store().applyAgentText({ agentId: b, text: '▸ Grep\nlate' });
      expect(store().agents[b]).toMatchObject({ status: 'completed', output: 'final' });
      sql(`UPDATE tavrin_agents SET status = 'completed', output = 'final' WHERE id = '${b}'`);
      await vi.runAllTimersAsync();
      const output = (id: string) => rows(`SELECT output FROM tavrin_agents WHERE id = '${id}'`)[0].output;
      await vi.waitFor(() => expect(output(a)).toBe('▸ Read a.ts\n▸ Edit a.ts'));
      expect(output(b)).toBe('final');
    } finally {
      vi.useRealTimers();
    }
  });

  it('a refresh keeps what runs in memory, drops removed rows, and a failing one changes nothing', async () => {
    const { task, agents: [a, b] } = await taskWithAgents('idle', 'idle');
    await store().dispatch(task, null);
    store().applyAgentText({ taskId: task, agentId: a, text: 'streamed so far' });
    sql(`UPDATE tavrin_tasks SET title = 'renamed by a tool'; DELETE FROM tavrin_agents WHERE id = '${b}'`);
    // An agent that is not running in memory takes its stored row.
    sql(`INSERT INTO tavrin_tasks (id, title, created_at, updated_at) VALUES ('NEW', 'from a tool', 5, 5)`);
    store().applyAgentStatus({ taskId: task, agentId: b, status: 'failed', output: '', error: 'x' });
    await store().refresh();
    expect(store().agents[a]).toMatchObject({ status: 'running', output: 'streamed so far' });
    expect(store().agents[b]).toBeUndefined();
    expect(store().tasks[task].title).toBe('T');
    expect(store().tasks.NEW.title).toBe('from a tool');

    const before = { tasks: store().tasks, agents: store().agents };
    sql('DROP TABLE tavrin_agents');
    await store().refresh();
    expect(store().tasks).toBe(before.tasks);
    expect(store().agents).toBe(before.agents);
  });

  it('a failed load logs and leaves an empty, loaded board', async () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    sql('DROP TABLE tavrin_agents');
    await store().load();
    expect(store()).toMatchObject({ loaded: true, tasks: {}, agents: {} });
    expect(log.mock.calls[0][0]).toBe('[vorne] tavrin load failed');
    log.mockRestore();
  });
});

describe('tasks and agents', () => {
  it('places new tasks and moved tasks at the end of their column', async () => {
    const a = await store().createTask({ title: 'a' });
    const b = await store().createTask({ title: 'b' });
    const c = await store().createTask({ title: 'c', column: 'ready' });
    expect([a.position, b.position, c.position]).toEqual([0, 1, 0]);
    expect(a).toMatchObject({ column: 'backlog', status: 'idle', createdBy: 'user', prompt: '', dispatchedAt: null });
    // Within its own column a move goes to the end.
    await store().moveTask(a.id, 'backlog');
    expect(store().tasksInColumn('backlog').map((t) => t.title)).toEqual(['b', 'a']);
    await store().moveTask(b.id, 'ready');
    expect(store().tasksInColumn('ready').map((t) => t.title)).toEqual(['c', 'b']);
    expect(rows("SELECT title, column_id, position FROM tavrin_tasks ORDER BY title")).toEqual([
      { title: 'a', column_id: 'backlog', position: 2 },
      { title: 'b', column_id: 'ready', position: 1 },
      { title: 'c', column_id: 'ready', position: 0 },
    ]);
  });

  it('a move after gaps in the positions still lands last', async () => {
    sql(`INSERT INTO tavrin_tasks (id, title, column_id, position, created_at, updated_at) VALUES ('X', 'x', 'ready', 7, 1, 1), ('Y', 'y', 'backlog', 0, 2, 2)`);
    await store().load();
    await store().moveTask('Y', 'ready');
    expect(store().tasksInColumn('ready').map((t) => t.id)).toEqual(['X', 'Y']);
  });

  it('writes only the given fields and deletes a task with its agents', async () => {
    const { task, agents } = await taskWithAgents('idle', 'idle');
    await store().updateTask(task, { title: 'New title' });
    expect(rows('SELECT title, prompt FROM tavrin_tasks')).toEqual([{ title: 'New title', prompt: '' }]);
    expect(store().agentsForTask(task).map((a) => a.position)).toEqual([0, 1]);
    await store().removeAgent(agents[0]);
    expect(Object.keys(store().agents)).toEqual([agents[1]]);
    await store().deleteTask(task);
    expect(store().tasks).toEqual({});
    expect(store().agents).toEqual({});
    expect(rows('SELECT COUNT(*) AS n FROM tavrin_agents')).toEqual([{ n: 0 }]);
    // Nothing ran, so nothing was stopped.
    expect(native.calls).toEqual([]);
  });

  it('deleting a task that runs stops it first', async () => {
    const { task } = await taskWithAgents('idle');
    await store().dispatch(task, null);
    await store().deleteTask(task);
    expect(native.calls.map(([c]) => c)).toEqual(['tavrin_dispatch_task', 'tavrin_stop_task']);
    expect(store().tasks[task]).toBeUndefined();
  });
});

describe('dispatch and continue', () => {
  it('runs the runnable agents optimistically', async () => {
    const { task, agents } = await taskWithAgents('idle', 'failed', 'completed', 'paused', 'cancelled');
    await store().updateAgent(agents[1], { output: 'old', error: 'old error' });
    await store().dispatch(task, '/work/project');
    expect(native.calls).toEqual([['tavrin_dispatch_task', { taskId: task, projectRoot: '/work/project' }]]);
    expect(store().tasks[task]).toMatchObject({ column: 'running', status: 'running' });
    expect(agents.map((id) => store().agents[id].status)).toEqual(['running', 'running', 'completed', 'paused', 'running']);
    expect(store().agents[agents[1]]).toMatchObject({ output: '', error: '' });
  });

  it('refuses a task without a runnable agent and changes nothing', async () => {
    const { task } = await taskWithAgents('completed', 'paused');
    const before = store().tasks[task];
    await expect(store().dispatch(task, null)).rejects.toThrow(NO_RUNNABLE_AGENT);
    expect(store().tasks[task]).toBe(before);
    expect(native.calls).toEqual([]);
  });

  it('rolls a failed dispatch back in memory and shows the command text', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const { task, agents } = await taskWithAgents('idle');
    native.fail.tavrin_dispatch_task = 'no dispatchable agents on this task — add an agent first';
    await dispatchTask(task);
    expect(store().tasks[task]).toMatchObject({ column: 'ready', status: 'idle', dispatchedAt: null });
    expect(store().agents[agents[0]].status).toBe('idle');
    expect(useToasts.getState().visible.map((t) => [t.kind, t.title, t.body])).toEqual([
      ['error', 'Dispatch failed', 'no dispatchable agents on this task — add an agent first'],
    ]);
  });

  it('a continue runs a paused agent; a failed one pauses it again with a toast', async () => {
    const { task, agents } = await taskWithAgents('paused');
    await store().updateTask(task, { column: 'review', status: 'paused' });
    await store().updateAgent(agents[0], { error: 'turn limit' });
    await continueAgent(agents[0]);
    expect(native.calls).toEqual([['tavrin_continue_agent', { agentId: agents[0], projectRoot: null }]]);
    expect(store().agents[agents[0]]).toMatchObject({ status: 'running', error: '' });
    expect(store().tasks[task]).toMatchObject({ column: 'running', status: 'running' });

    store().applyAgentStatus({ taskId: task, agentId: agents[0], status: 'paused', output: '', error: '' });
    native.fail.tavrin_continue_agent = 'this agent has no session to resume';
    await continueAgent(agents[0]);
    expect(store().agents[agents[0]].status).toBe('paused');
    expect(store().tasks[task]).toMatchObject({ column: 'running', status: 'running' });
    expect(useToasts.getState().visible.map((t) => [t.title, t.body])).toEqual([['Continue failed', 'this agent has no session to resume']]);

    // From a settled, paused task the failure leaves the task as it was.
    store().applyTask({ taskId: task, status: 'paused', columnId: 'blocked' });
    await continueAgent(agents[0]);
    expect(store().tasks[task]).toMatchObject({ column: 'blocked', status: 'paused' });
    expect(tavrinRefusal()).toBeNull();
  });

  it('stops change nothing in memory and swallow failures', async () => {
    const { task, agents } = await taskWithAgents('idle');
    await store().dispatch(task, null);
    native.fail.tavrin_stop_task = 'gone';
    await store().stopTask(task);
    await store().stopAgent(agents[0]);
    expect(store().agents[agents[0]].status).toBe('running');
    expect(native.calls.slice(1)).toEqual([['tavrin_stop_task', { taskId: task }], ['tavrin_stop_agent', { agentId: agents[0] }]]);
  });
});

describe('board events through the page listeners', () => {
  it('apply while the plug-in is active; unknown ids and bad payloads change nothing', async () => {
    const { task, agents: [a] } = await taskWithAgents('idle');
    const group = new DisposalGroup();
    activateTavrin({ pluginId: '@vorne/tavrin', subscriptions: group });
    const h = createPageHandlers({ ...defaultDeps, tavrinEnabled: () => true });

    h['tavrin:agent']({ taskId: task, agentId: a, text: '▸ Read a.ts' });
    expect(store().agents[a]).toMatchObject({ status: 'running', output: '▸ Read a.ts' });
    expect(tavrinRefusal()).toBe(DISABLE_REFUSAL);

    // An empty output keeps the stream; an empty error clears the last one.
    store().applyAgentStatus({ taskId: task, agentId: a, status: 'failed', output: '', error: 'boom', sessionId: 's1' });
    h['tavrin:agentStatus']({ taskId: task, agentId: a, status: 'completed', output: '', error: '', sessionId: null });
    expect(store().agents[a]).toMatchObject({ status: 'completed', output: '▸ Read a.ts', error: '', sessionId: 's1' });
    h['tavrin:task']({ taskId: task, status: 'completed', columnId: 'review' });
    expect(store().tasks[task]).toMatchObject({ status: 'completed', column: 'review' });
    expect(tavrinRefusal()).toBeNull();

    const before = { tasks: store().tasks, agents: store().agents };
    h['tavrin:agent']({ taskId: task, agentId: 'nobody', text: 'x' });
    h['tavrin:agentStatus']({ taskId: task, agentId: a, status: 'exploded' });
    h['tavrin:task']({ taskId: 'nobody', status: 'failed', columnId: 'blocked' });
    h['tavrin:task']({ taskId: task, status: 'failed', columnId: 'nowhere' });
    h['tavrin:agent'](null);
    expect(store().tasks).toBe(before.tasks);
    expect(store().agents).toBe(before.agents);

    // Deactivated, the board no longer hears them.
    group.dispose();
    h['tavrin:task']({ taskId: task, status: 'failed', columnId: 'blocked' });
    expect(store().tasks[task].status).toBe('completed');
  });
});
