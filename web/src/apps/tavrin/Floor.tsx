// The live floor: every agent of the tasks in play, streaming its last lines, with the reports
// and completed tasks in a side rail.
import { memo, useRef, useState } from 'react';
import { useTavrinBoard, type Agent, type Task } from './board';
import { agentName, feedLines, firstLine, floorRank, modelLabels, pauseReason, taskColor, type LineKind } from './model';
import { StatusDot, StatusTag } from './parts';
import { continueAgent, newTask, useTavrinView } from './view';
import { readableFailure } from '../../shell/errors';

const OFF_FLOOR = new Set(['backlog', 'done']);

const LINE_COLOR: Record<LineKind, string> = {
  dispatch: 'text-cyan-300', error: 'text-red-400', report: 'text-emerald-300', finding: 'text-amber-200', info: 'text-fg-dim',
};

export { agentName };

const FOOTER: Record<string, string> = { completed: 'report ready', running: 'streaming' };

// Drawn again only when its agent or task changes: one agent's new line leaves the other cards alone.
const AgentCard = memo(function AgentCard({ agent, task }: { agent: Agent; task: Task | undefined }) {
  const { openTaskWindow, openReport } = useTavrinView.getState();
  const instruction = firstLine(agent.prompt) || firstLine(task?.prompt ?? '');
  const lines = feedLines(agent.output);
  const stop = (e: React.MouseEvent) => e.stopPropagation();
  let action;
  if (agent.status === 'running') {
    action = <button type="button" data-agent-action="stop" onClick={(e) => { stop(e); void useTavrinBoard.getState().stopAgent(agent.id); }}
      className="rounded border border-red-400/40 px-2 py-0.5 text-red-300 hover:bg-red-400/15">stop</button>;
  } else if (agent.status === 'paused') {
    action = <button type="button" data-agent-action="continue" onClick={(e) => { stop(e); void continueAgent(agent.id); }}
      className="rounded border border-amber-300/40 px-2 py-0.5 text-amber-200 hover:bg-amber-300/15">continue</button>;
  } else if (agent.status === 'completed') {
    action = <button type="button" data-agent-action="report" onClick={(e) => { stop(e); openReport(agent.id); }}
      className="rounded border border-emerald-400/40 px-2 py-0.5 text-emerald-300 hover:bg-emerald-400/15">report ⤢</button>;
  } else {
    action = <span className="text-fg-dim">expand ⤢</span>;
  }
  return (
    <div role="button" tabIndex={0} data-agent-card={agent.id} data-agent-status={agent.status}
      onClick={() => openTaskWindow(agent.taskId, agent.id)}
      onKeyDown={(e) => e.key === 'Enter' && openTaskWindow(agent.taskId, agent.id)}
      className="flex min-h-[220px] cursor-pointer flex-col gap-2 rounded-lg border border-line bg-[#0d0c16] p-3 hover:border-violet-400/40"
      style={{ borderTopColor: task ? taskColor(task.id) : undefined, borderTopWidth: 2 }}>
      <div className="flex items-center gap-2">
        <StatusDot status={agent.status} />
        <div className="min-w-0 flex-1">
          <div className="truncate text-sm font-semibold text-fg">{agentName(agent)}</div>
          <div className="truncate font-mono text-[11px] text-fg-dim">
            {task?.title || '—'} · {modelLabels(agent.model).short}
          </div>
        </div>
        <StatusTag status={agent.status} />
      </div>
      <div data-agent-instruction className="truncate font-mono text-[11px] text-violet-200/80">
        {instruction ? `▸ ${instruction}` : 'idle — no instruction'}
      </div>
      <div data-agent-feed className="min-h-0 flex-1 overflow-hidden rounded bg-black/40 p-2 font-mono text-[11px] leading-relaxed">
        {/* A failed run may have changed files: its error goes above its feed, not in its place. */}
        {agent.error ? (
          <div data-feed-line="error" className="break-words text-red-400">{firstLine(readableFailure(agent.error))}</div>
        ) : null}
        {lines.length ? (
          lines.map((l, i) => (
            <div key={i} data-feed-line={l.kind} className={`truncate ${LINE_COLOR[l.kind]}`}>{l.text}</div>
          ))
        ) : agent.error ? null : (
          <div className="italic text-fg-dim">{agent.status === 'running' ? 'starting…' : 'awaiting activity'}</div>
        )}
      </div>
      <div className="flex items-center justify-between font-mono text-[11px]">
        <span data-agent-footer className="text-fg-dim">
          {agent.status === 'paused' ? `paused — ${pauseReason(agent)}` : FOOTER[agent.status] ?? agent.status}
        </span>
        {action}
      </div>
    </div>
  );
});

function SideRail({ agents, tasks }: { agents: Agent[]; tasks: Record<string, Task> }) {
  const [tab, setTab] = useState<'reports' | 'completed'>('reports');
  const { openReport, openTaskWindow } = useTavrinView.getState();
  const reports = agents.filter((a) => a.status === 'completed');
  const done = Object.values(tasks).filter((t) => t.column === 'done').sort((a, b) => a.position - b.position || a.createdAt - b.createdAt);
  const tabButton = (id: 'reports' | 'completed', label: string, count?: number) => (
    <button type="button" data-rail-tab={id} aria-pressed={tab === id} onClick={() => setTab(id)}
      className={`flex-1 border-b-2 px-2 py-2 text-xs font-semibold ${tab === id ? 'border-violet-400 text-fg' : 'border-transparent text-fg-dim hover:text-fg'}`}>
      {label}{count !== undefined ? <span className="ml-1.5 font-mono text-fg-dim">{count}</span> : null}
    </button>
  );
  return (
    <aside data-tavrin-rail className="flex w-[300px] shrink-0 flex-col border-l border-line bg-black/20">
      <div className="flex">{tabButton('reports', 'Reports', reports.length)}{tabButton('completed', 'Completed')}</div>
      <div className="min-h-0 flex-1 overflow-auto p-2">
        {tab === 'reports' ? (
          reports.length === 0 ? (
            <p className="p-3 text-xs text-fg-dim">No reports filed yet. They appear here when an agent completes a task and files its findings.</p>
          ) : (
            reports.map((a) => {
              const t = tasks[a.taskId];
              return (
                <button key={a.id} type="button" data-report-entry={a.id} onClick={() => openReport(a.id)}
                  className="flex w-full items-center gap-2 rounded px-2 py-1.5 text-left text-xs hover:bg-white/5">
                  <span className="h-2 w-2 shrink-0 rounded-sm" style={{ background: taskColor(a.taskId) }} />
                  <span className="min-w-0 flex-1 truncate text-fg">{t?.title || 'Task'}</span>
                  <span className="truncate text-fg-dim">{agentName(a)}</span>
                </button>
              );
            })
          )
        ) : done.length === 0 ? (
          <p className="p-3 text-xs text-fg-dim">No completed tasks yet.</p>
        ) : (
          done.map((t) => (
            <button key={t.id} type="button" data-completed-entry={t.id} onClick={() => openTaskWindow(t.id)}
              className="flex w-full items-center gap-2 rounded px-2 py-1.5 text-left text-xs hover:bg-white/5">
              <span className="text-emerald-300">✓</span>
              <span className="min-w-0 flex-1 truncate text-fg">{t.title}</span>
              <span className="font-mono text-[10px] text-emerald-300">DONE</span>
            </button>
          ))
        )}
      </div>
    </aside>
  );
}

export function Floor() {
  const tasks = useTavrinBoard((s) => s.tasks);
  const agents = useTavrinBoard((s) => s.agents);
  const floorTask = useTavrinView((s) => s.floorTask);
  const setFloorTask = useTavrinView((s) => s.setFloorTask);
  // While the pointer is over the cards they keep their places: a stopped agent moving to the end
  // would slide the next one's Stop button under the pointer. They sort again once it leaves.
  const [held, setHeld] = useState(false);
  const placed = useRef<string[]>([]);

  const onFloor = (t: Task | undefined) => t !== undefined && !OFF_FLOOR.has(t.column);
  const floorTasks = Object.values(tasks).filter(onFloor).sort((a, b) => a.createdAt - b.createdAt || (a.id < b.id ? -1 : 1));
  // A chip whose task left the floor shows everything again.
  const chip = floorTask && onFloor(tasks[floorTask]) ? floorTask : null;
  let all = Object.values(agents)
    .filter((a) => onFloor(tasks[a.taskId]))
    .sort((a, b) => floorRank(a.status) - floorRank(b.status) || (a.taskId < b.taskId ? -1 : a.taskId > b.taskId ? 1 : 0) || a.position - b.position);
  if (held) {
    const at = new Map(placed.current.map((id, i) => [id, i]));
    const place = (id: string) => at.get(id) ?? Number.MAX_SAFE_INTEGER;
    all = [...all].sort((a, b) => place(a.id) - place(b.id));
  }
  placed.current = all.map((a) => a.id);
  const shown = chip ? all.filter((a) => a.taskId === chip) : all;
  const active = shown.filter((a) => a.status === 'running').length;

  const chipButton = (id: string | null, label: string, color?: string) => (
    <button key={id ?? 'all'} type="button" data-floor-chip={id ?? 'all'} aria-pressed={chip === id} onClick={() => setFloorTask(id)}
      className={`flex items-center gap-1.5 rounded-full border px-2.5 py-0.5 text-xs ${chip === id ? 'border-violet-400/60 bg-violet-400/15 text-fg' : 'border-line text-fg-dim hover:text-fg'}`}>
      {color ? <span className="h-2 w-2 rounded-full" style={{ background: color }} /> : null}
      <span className="max-w-[180px] truncate">{label}</span>
    </button>
  );

  return (
    <div data-tavrin-floor className="flex h-full min-h-0">
      <section className="flex min-w-0 flex-1 flex-col">
        <div className="flex shrink-0 flex-wrap items-center gap-3 px-4 pb-2 pt-3">
          <span className="font-mono text-xs text-violet-300">01</span>
          <h2 className="text-sm font-semibold tracking-wide text-fg">Swarm Floor</h2>
          <div className="flex flex-wrap items-center gap-1.5">
            {chipButton(null, 'All')}
            {floorTasks.map((t) => chipButton(t.id, t.title || 'Untitled', taskColor(t.id)))}
            <button type="button" data-floor-new onClick={() => void newTask()}
              className="rounded-full border border-dashed border-line px-2.5 py-0.5 text-xs text-fg-dim hover:text-fg">+ New</button>
          </div>
          <span data-floor-count className="ml-auto font-mono text-xs text-fg-dim">
            {shown.length} agents · {active} active
          </span>
        </div>
        <div className="min-h-0 flex-1 overflow-auto px-4 pb-4">
          {shown.length === 0 ? (
            <div data-floor-empty className="flex h-full flex-col items-center justify-center gap-2 text-center">
              <div className="text-sm font-semibold text-fg">No agents on the floor.</div>
              <p className="max-w-md text-xs text-fg-dim">
                Create a task, stage it in the <b className="text-fg">Board</b>, then dispatch its swarm — agents stream their work here live.
              </p>
            </div>
          ) : (
            <div data-floor-grid onPointerEnter={() => setHeld(true)} onPointerLeave={() => setHeld(false)}
              className="grid grid-cols-[repeat(auto-fill,minmax(300px,1fr))] gap-3">
              {shown.map((a) => <AgentCard key={a.id} agent={a} task={tasks[a.taskId]} />)}
            </div>
          )}
        </div>
      </section>
      <SideRail agents={Object.values(agents).filter((a) => tasks[a.taskId] !== undefined).sort((a, b) => a.createdAt - b.createdAt)} tasks={tasks} />
    </div>
  );
}
