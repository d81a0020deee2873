// The Kanban board: six columns of task cards, dragged between columns; "Running" is the
// native side's to fill, so it takes no drops and its cards stay put.
import { useState } from 'react';
import { useShallow } from 'zustand/react/shallow';
import { useTavrinBoard, type Task } from './board';
import { COLUMNS, statusColor, taskColor, type ColumnId } from './model';
import { InterruptedMark, StatusTag } from './parts';
import { dispatchTask, saving, useTavrinView } from './view';

export const DRAG_TYPE = 'application/x-tavrin-task';

function TaskCard({ task }: { task: Task }) {
  const agents = useTavrinBoard(useShallow((s) => s.agentsForTask(task.id)));
  const running = task.status === 'running';
  const stop = (e: React.MouseEvent) => e.stopPropagation();
  let action;
  if (running) {
    action = <button type="button" data-card-action="stop" onClick={(e) => { stop(e); void useTavrinBoard.getState().stopTask(task.id); }}
      className="rounded border border-red-400/40 px-2 py-0.5 text-[11px] text-red-300 hover:bg-red-400/15">Stop</button>;
  } else if (agents.length > 0 && task.column === 'ready') {
    action = <button type="button" data-card-action="dispatch" onClick={(e) => { stop(e); void dispatchTask(task.id); }}
      className="rounded border border-cyan-400/40 px-2 py-0.5 text-[11px] text-cyan-200 hover:bg-cyan-400/15">Dispatch</button>;
  } else {
    action = <span data-card-action="open" title="Open" className="text-fg-dim">⤢</span>;
  }
  return (
    <div role="button" tabIndex={0} data-task-card={task.id} data-task-status={task.status} draggable={!running}
      onDragStart={(e) => {
        if (running) return e.preventDefault();
        e.dataTransfer.setData(DRAG_TYPE, task.id);
        e.dataTransfer.effectAllowed = 'move';
      }}
      onClick={() => useTavrinView.getState().openTaskWindow(task.id)}
      onKeyDown={(e) => e.key === 'Enter' && useTavrinView.getState().openTaskWindow(task.id)}
      className={`flex flex-col gap-2 rounded-lg border border-line bg-[#0d0c16] p-3 hover:border-violet-400/40 ${running ? 'cursor-pointer' : 'cursor-grab'}`}
      style={{ borderLeftColor: taskColor(task.id), borderLeftWidth: 3 }}>
      <div className="flex items-start gap-2">
        <div className="min-w-0 flex-1 text-sm font-semibold text-fg">{task.title || 'Untitled task'}</div>
        {task.createdBy === 'lumis' ? (
          <span data-lumis-badge className="rounded bg-cyan-400/15 px-1.5 py-px font-mono text-[10px] font-semibold text-cyan-300">LUMIS</span>
        ) : null}
        {task.status !== 'idle' ? <StatusTag status={task.status} /> : null}
      </div>
      {/* Under the title, not beside it: in a narrow column the mark would cover the title. */}
      {task.status === 'idle' ? <InterruptedMark agents={agents} /> : null}
      {task.prompt ? <div className="line-clamp-3 text-xs text-fg-dim">{task.prompt}</div> : null}
      {/* A narrow column wraps the action under the count rather than past the card's edge. */}
      <div data-card-footer className="flex min-w-0 flex-wrap items-center gap-x-2 gap-y-1">
        <span className="shrink-0 font-mono text-[11px] text-fg-dim">{agents.length} {agents.length === 1 ? 'agent' : 'agents'}</span>
        <span className="flex min-w-0 gap-1 overflow-hidden">
          {agents.slice(0, 6).map((a) => (
            <span key={a.id} data-pip={a.status} className="h-1.5 w-3 rounded-full" style={{ background: statusColor(a.status) }} />
          ))}
        </span>
        <span className="ml-auto shrink-0">{action}</span>
      </div>
    </div>
  );
}

function Column({ id, label }: { id: ColumnId; label: string }) {
  const tasks = useTavrinBoard(useShallow((s) => s.tasksInColumn(id)));
  const [over, setOver] = useState(false);
  const accepts = id !== 'running';
  return (
    <section data-column={id}
      onDragOver={(e) => {
        if (!accepts || !e.dataTransfer.types.includes(DRAG_TYPE)) return;
        e.preventDefault();
        e.dataTransfer.dropEffect = 'move';
        setOver(true);
      }}
      onDragLeave={() => setOver(false)}
      onDrop={(e) => {
        setOver(false);
        const taskId = e.dataTransfer.getData(DRAG_TYPE);
        if (!accepts || !taskId) return;
        e.preventDefault();
        const task = useTavrinBoard.getState().tasks[taskId];
        if (!task || task.status === 'running') return;
        void saving('Move', () => useTavrinBoard.getState().moveTask(taskId, id));
      }}
      className={`flex min-h-0 min-w-[200px] flex-1 basis-0 flex-col rounded-lg border ${over ? 'border-violet-400/60 bg-violet-400/5' : 'border-line bg-black/20'}`}>
      <header className="flex items-center justify-between border-b border-line px-3 py-2">
        <span className="text-xs font-semibold uppercase tracking-wider text-fg">{label}</span>
        <span data-column-count className="font-mono text-xs text-fg-dim">{tasks.length || '—'}</span>
      </header>
      <div className="flex min-h-0 flex-1 flex-col gap-2 overflow-auto p-2">
        {tasks.map((t) => <TaskCard key={t.id} task={t} />)}
      </div>
    </section>
  );
}

export function BoardView() {
  return (
    <div data-tavrin-board className="flex h-full min-h-0 gap-3 overflow-x-auto p-4">
      {COLUMNS.map((c) => <Column key={c.id} id={c.id} label={c.label} />)}
    </div>
  );
}
