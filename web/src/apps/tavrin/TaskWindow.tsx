// The task window: a task's title, column and swarm, the selected agent's live transcript, model
// and instruction, the details and the goal. Text fields save when the user leaves them.
import { useEffect, useRef, useState } from 'react';
import { VirtualList } from '../../shell/VirtualList';
import { LongText } from '../../shell/longText/LongText';
import { cutLines, type LineCut } from '../../shell/windowing';
import { useShallow } from 'zustand/react/shallow';
import { isRunnable, useTavrinBoard, type Agent } from './board';
import { age, agentName, COLUMNS, columnLabel, MODELS, modelIdOf, modelLabels, pausedOnPermission, taskColor, type ColumnId } from './model';
import { InterruptedMark, Modal, StatusDot, StatusTag } from './parts';
import { continueAgent, dispatchTask, saving, useTavrinView } from './view';

const board = () => useTavrinBoard.getState();
const OFFERED = COLUMNS.filter((c) => c.id !== 'running');

/** A text field that saves on leaving it, when its value changed; a new stored value replaces it. */
function SavedField({ value, onSave, multiline, ...rest }: {
  value: string; onSave: (v: string) => void; multiline?: boolean; placeholder: string; disabled?: boolean; className: string;
  'data-field': string;
}) {
  const [draft, setDraft] = useState(value);
  useEffect(() => setDraft(value), [value]);
  const props = {
    ...rest,
    value: draft,
    onChange: (e: { target: { value: string } }) => setDraft(e.target.value),
    onBlur: () => draft !== value && onSave(draft),
  };
  return multiline ? <textarea {...props} /> : <input {...props} />;
}

const lineKey = (_: string, i: number) => String(i);
// A very long line (a minified file, a log without newlines) is drawn a piece at a time too.
const renderLine = (line: string) => <div style={{ minHeight: '1.625em' }}>{line.length > 2000 ? <LongText kind="plain" text={line} /> : line}</div>;

// The transcript is cut into lines as it grows (only the new tail is cut again) and only the lines
// in view are drawn, so a long run stays as light as a short one.
function Transcript({ agent }: { agent: Agent }) {
  const text = agent.output || (agent.status === 'running' ? 'starting…' : 'no output yet.');
  const cut = useRef<LineCut | null>(null);
  cut.current = cutLines(cut.current, text);
  return (
    <>
      {/* A failed run's error stands above what it did, which may include edited files. */}
      {agent.error ? (
        <LongText kind="plain" text={agent.error} data-transcript-error className="max-h-32 shrink-0 overflow-auto whitespace-pre-wrap break-words rounded-md border border-red-400/40 bg-red-400/10 p-2 font-mono text-[11px] text-red-300" />
      ) : null}
      <VirtualList data-transcript items={cut.current.lines} itemKey={lineKey} renderItem={renderLine} estimate={18} stickToBottom
        className={`min-h-0 flex-1 overflow-auto whitespace-pre-wrap break-words rounded-md border border-line bg-black/50 p-3 font-mono text-[11px] leading-relaxed ${agent.output ? 'text-fg' : 'italic text-fg-dim'}`} />
    </>
  );
}

function Row({ k, v }: { k: string; v: React.ReactNode }) {
  return (
    <div className="flex justify-between gap-3 py-0.5 text-xs">
      <span className="text-fg-dim">{k}</span>
      <span data-detail={k} className="truncate text-right text-fg">{v}</span>
    </div>
  );
}

const btn = 'rounded-md border px-3 py-1 text-xs font-semibold disabled:cursor-not-allowed disabled:opacity-40';

export function TaskWindow({ now }: { now: number }) {
  const open = useTavrinView((s) => s.openTask);
  const close = useTavrinView((s) => s.closeTaskWindow);
  const task = useTavrinBoard((s) => (open ? s.tasks[open.taskId] : undefined));
  const agents = useTavrinBoard(useShallow((s) => (open ? s.agentsForTask(open.taskId) : [])));
  const [selected, setSelected] = useState<string | null>(null);

  // Opening picks the agent asked for, else the first running one, else the first.
  useEffect(() => {
    if (!open) return;
    const list = board().agentsForTask(open.taskId);
    setSelected(open.agentId ?? list.find((a) => a.status === 'running')?.id ?? list[0]?.id ?? null);
  }, [open]);

  // A task deleted elsewhere (an agent tool, another view) closes its window.
  useEffect(() => {
    if (open && !task && useTavrinBoard.getState().loaded) close();
  }, [open, task, close]);

  if (!open || !task) return null;
  const agent = agents.find((a) => a.id === selected) ?? agents[0];
  const running = task.status === 'running';
  const runningCount = agents.filter((a) => a.status === 'running').length;
  const runnable = agents.filter(isRunnable).length;
  const origin = task.createdBy === 'lumis' ? 'LUMIS' : 'manual';
  // Running is entered by a dispatch, never chosen; a task in it still shows where it is.
  const inRunning = task.column === 'running';
  const column = inRunning || OFFERED.some((c) => c.id === task.column) ? task.column : 'ready';
  const agentRunning = agent?.status === 'running';

  const addAgent = () =>
    void saving('Add agent', async () => setSelected((await board().addAgent(task.id)).id));
  const remove = () =>
    void saving('Delete', async () => {
      await board().deleteTask(task.id);
      close();
    });

  return (
    <Modal label={task.title || 'Task'} onClose={close} data="data-task-window" wide>
      <div className="flex items-center gap-3 border-b border-line px-4 py-3">
        <span className="h-3 w-3 shrink-0 rounded-sm" style={{ background: taskColor(task.id) }} />
        <SavedField data-field="title" value={task.title} placeholder="Task title"
          onSave={(title) => void saving('Rename', () => board().updateTask(task.id, { title }))}
          className="min-w-0 flex-1 rounded bg-transparent px-1 text-base font-semibold text-fg outline-none focus:bg-white/5" />
        <span data-task-meta className="shrink-0 font-mono text-[11px] text-fg-dim">
          {agents.length} {agents.length === 1 ? 'agent' : 'agents'} · {task.createdBy === 'lumis' ? 'planned by LUMIS' : 'manual'}
        </span>
        <StatusTag status={task.status} />
        {task.status === 'idle' ? <InterruptedMark agents={agents} /> : null}
        <span className="shrink-0 font-mono text-[11px] text-fg-dim">
          {modelLabels(agent?.model ?? '').short} · dispatched {age(task.dispatchedAt, now)}
        </span>
        <button type="button" onClick={close} className={`${btn} border-line text-fg-dim hover:text-fg`}>Close</button>
      </div>

      <div className="flex flex-wrap items-center gap-2 border-b border-line px-4 py-2">
        <select data-field="column" value={column} disabled={running} aria-label="Column"
          onChange={(e) => void saving('Move', () => board().moveTask(task.id, e.target.value as ColumnId))}
          className="rounded-md border border-line bg-black/40 px-2 py-1 text-xs text-fg disabled:opacity-40">
          {inRunning ? <option value="running" disabled>{columnLabel('running')}</option> : null}
          {OFFERED.map((c) => <option key={c.id} value={c.id}>{c.label}</option>)}
        </select>
        {running ? (
          <button key="stop" type="button" data-task-action="stop" title="Stop every agent of this task" onClick={() => void board().stopTask(task.id)}
            className={`${btn} border-red-400/40 text-red-300 hover:bg-red-400/15`}>Stop swarm</button>
        ) : (
          <button key="dispatch" type="button" data-task-action="dispatch" disabled={runnable === 0}
            title={runnable ? 'Run all agents in parallel' : 'Add an agent first'} onClick={() => void dispatchTask(task.id)}
            className={`${btn} border-cyan-400/40 bg-cyan-400/10 text-cyan-200 hover:bg-cyan-400/20`}>
            Dispatch swarm ({agents.length})
          </button>
        )}
        <button type="button" data-task-action="add-agent" onClick={addAgent}
          className={`${btn} border-line text-fg hover:bg-white/5`}>Add agent</button>
        <button type="button" data-task-action="delete" onClick={remove}
          className={`${btn} ml-auto border-red-400/30 text-red-300/90 hover:bg-red-400/10`}>Delete</button>
      </div>

      <div className="flex min-h-0 flex-1">
        <section className="flex min-h-[420px] min-w-0 flex-1 flex-col gap-2 p-4">
          <h3 className="text-xs font-semibold uppercase tracking-wider text-fg-dim">
            Live Transcript · <span className="normal-case text-fg">{agent ? agentName(agent) : '—'}</span>
          </h3>
          {agent ? (
            <>
              <div className="flex gap-2">
                <select data-field="model" aria-label="Model" value={modelIdOf(agent.model)} disabled={agentRunning}
                  onChange={(e) => void saving('Model change', () => board().updateAgent(agent.id, { model: e.target.value }))}
                  className="rounded-md border border-line bg-black/40 px-2 py-1 text-xs text-fg disabled:opacity-40">
                  {MODELS.some((m) => m.id === modelIdOf(agent.model)) ? null : (
                    <option value={modelIdOf(agent.model)}>{modelIdOf(agent.model)}</option>
                  )}
                  {MODELS.map((m) => <option key={m.id} value={m.id}>{m.label}</option>)}
                </select>
              </div>
              <SavedField key={agent.id} data-field="instruction" multiline value={agent.prompt} disabled={agentRunning}
                placeholder="This agent's instruction (defaults to the task goal)…"
                onSave={(prompt) => void saving('Instruction', () => board().updateAgent(agent.id, { prompt }))}
                className="h-16 shrink-0 resize-none rounded-md border border-line bg-black/40 p-2 text-xs text-fg outline-none focus:border-violet-400/50 disabled:opacity-50" />
              <Transcript agent={agent} />
              <div className="flex gap-2">
                {agent.status === 'completed' && agent.output ? (
                  <button type="button" data-transcript-action="report" onClick={() => useTavrinView.getState().openReport(agent.id)}
                    className={`${btn} border-emerald-400/40 text-emerald-300 hover:bg-emerald-400/15`}>Open as report</button>
                ) : null}
                {agent.status === 'paused' ? (
                  <button type="button" data-transcript-action="continue" onClick={() => void continueAgent(agent.id)}
                    className={`${btn} border-amber-300/40 text-amber-200 hover:bg-amber-300/15`}>
                    {pausedOnPermission(agent) ? 'Continue — once the tool is allowed' : 'Continue — hit the turn limit'}</button>
                ) : null}
              </div>
            </>
          ) : (
            <p className="text-xs text-fg-dim">No agents yet — add one to begin.</p>
          )}
        </section>

        <aside className="flex w-[340px] shrink-0 flex-col gap-4 overflow-auto border-l border-line p-4">
          <div>
            <h3 className="mb-1 text-xs font-semibold uppercase tracking-wider text-fg-dim">Details</h3>
            <Row k="Status" v={<StatusTag status={task.status} />} />
            <Row k="Column" v={columnLabel(task.column)} />
            <Row k="Agents" v={`${agents.length} · ${runningCount} running`} />
            <Row k="Model" v={agent ? modelLabels(agent.model).label : 'Opus 4.8'} />
            <Row k="Dispatched" v={age(task.dispatchedAt, now)} />
            <Row k="Created" v={age(task.createdAt, now)} />
            <Row k="Origin" v={origin} />
          </div>
          <div>
            <h3 className="mb-1 text-xs font-semibold uppercase tracking-wider text-fg-dim">Swarm</h3>
            {agents.length === 0 ? (
              <p className="text-xs text-fg-dim">No agents yet — they run in parallel when you dispatch.</p>
            ) : (
              agents.map((a) => (
                <div key={a.id} data-swarm-row={a.id} aria-selected={a.id === agent?.id}
                  className={`mb-1 rounded-md border px-2 py-1.5 ${a.id === agent?.id ? 'border-violet-400/50 bg-violet-400/10' : 'border-line'}`}>
                  <button type="button" onClick={() => setSelected(a.id)} className="flex w-full items-center gap-2 text-left text-xs">
                    <StatusDot status={a.status} />
                    <span className="min-w-0 flex-1 truncate text-fg">{agentName(a)}</span>
                    <StatusTag status={a.status} />
                  </button>
                  <div className="mt-1 flex flex-wrap gap-2 pl-4 text-[11px]">
                    {a.status === 'completed' && a.output ? (
                      <button type="button" onClick={() => useTavrinView.getState().openReport(a.id)} className="text-emerald-300 hover:underline">Open report</button>
                    ) : null}
                    {a.status === 'running' ? (
                      <button type="button" data-swarm-action="stop" onClick={() => void board().stopAgent(a.id)} className="text-red-300 hover:underline">Stop this agent</button>
                    ) : a.status === 'paused' ? (
                      <button type="button" data-swarm-action="continue" onClick={() => void continueAgent(a.id)} className="text-amber-200 hover:underline">Continue — resume with another turn budget</button>
                    ) : (
                      <button type="button" data-swarm-action="remove" onClick={() => void saving('Remove agent', () => board().removeAgent(a.id))}
                        className="text-fg-dim hover:text-red-300 hover:underline">Remove this agent</button>
                    )}
                  </div>
                </div>
              ))
            )}
          </div>
          <div className="flex min-h-0 flex-1 flex-col">
            <h3 className="mb-1 text-xs font-semibold uppercase tracking-wider text-fg-dim">Goal · Prompt</h3>
            <SavedField data-field="goal" multiline value={task.prompt}
              placeholder="What should this task accomplish? Agents fall back to this if they have no prompt of their own."
              onSave={(prompt) => void saving('Goal', () => board().updateTask(task.id, { prompt }))}
              className="min-h-[120px] flex-1 resize-none rounded-md border border-line bg-black/40 p-2 text-xs text-fg outline-none focus:border-violet-400/50" />
          </div>
        </aside>
      </div>
    </Modal>
  );
}
