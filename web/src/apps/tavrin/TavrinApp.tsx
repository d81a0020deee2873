// Tavrin's window: the header over the Floor or the Board, with the task window and the report
// viewer as modals inside the window.
import { useEffect, useState } from 'react';
import { useTavrinBoard } from './board';
import { BoardView } from './BoardView';
import { Floor } from './Floor';
import { ReportViewer } from './ReportViewer';
import { TaskWindow } from './TaskWindow';
import { menuActions } from '../../shell/menuActions';
import { newBacklogTask, newTask, useTavrinView } from './view';
import './tavrin.css';

const two = (n: number) => String(n).padStart(2, '0');
const clock = (d: Date) => `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;

/** The current time, once a second; the clock and every age read it. */
export function useNow(): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(t);
  }, []);
  return now;
}

function Header({ now }: { now: number }) {
  const agents = useTavrinBoard((s) => s.agents);
  const { view, setView } = useTavrinView();
  const all = Object.values(agents);
  const running = all.filter((a) => a.status === 'running').length;
  const completed = all.filter((a) => a.status === 'completed').length;
  const live = running > 0;
  const tab = (id: 'floor' | 'board', label: string) => (
    <button type="button" data-tavrin-view={id} aria-pressed={view === id} onClick={() => setView(id)}
      className={`rounded px-3 py-1 text-xs font-semibold tracking-wider ${view === id ? 'bg-violet-400/20 text-violet-200' : 'text-fg-dim hover:text-fg'}`}>
      {label}
    </button>
  );
  return (
    <header data-tavrin-header className="flex shrink-0 items-center gap-5 border-b border-line bg-black/30 px-4 py-2 font-mono text-xs">
      <div className="flex items-baseline gap-1.5">
        <span className="text-sm font-bold tracking-[0.25em] text-violet-300">TAVRIN</span>
        <span className="text-fg-dim">//</span>
        <span className="text-fg-dim">CMD</span>
      </div>
      <div className="flex rounded-md border border-line bg-black/30 p-0.5">
        {tab('floor', 'Floor')}
        {tab('board', 'Board')}
      </div>
      <div className="ml-auto flex items-center gap-5">
        <span data-tavrin-active className="text-fg-dim">
          Active <span className="text-fg">{two(running)}</span> /{all.length}
        </span>
        <span data-tavrin-reports className="text-fg-dim">
          Reports <span className="text-fg">{String(completed).padStart(3, '0')}</span>
        </span>
        <span data-tavrin-clock className="tabular-nums text-fg">
          {clock(new Date(now))} <span className="text-fg-dim">LOCAL</span>
        </span>
        <span data-tavrin-live className={`flex items-center gap-1.5 rounded-full border px-2 py-0.5 ${live ? 'border-cyan-400/50 text-cyan-300' : 'border-line text-fg-dim'}`}>
          <span className={`h-1.5 w-1.5 rounded-full ${live ? 'animate-pulse bg-cyan-300' : 'bg-fg-dim'}`} />
          {live ? 'Live' : 'Idle'}
        </span>
        <button type="button" data-tavrin-new onClick={() => void newTask()}
          className="rounded-md border border-violet-400/40 bg-violet-400/15 px-3 py-1 font-sans font-semibold text-violet-200 hover:bg-violet-400/25">
          New task
        </button>
      </div>
    </header>
  );
}

export default function TavrinApp() {
  const now = useNow();
  const view = useTavrinView((s) => s.view);
  const loaded = useTavrinBoard((s) => s.loaded);
  const modal = useTavrinView((s) => s.openTask !== null || s.report !== null);
  useEffect(() => {
    if (!useTavrinBoard.getState().loaded) void useTavrinBoard.getState().load();
    return menuActions.register('tavrin.newTask', { run: () => void newBacklogTask() });
  }, []);
  return (
    <div data-tavrin className="relative flex h-full min-h-0 flex-col bg-[#07060d] text-fg">
      <Header now={now} />
      <div className="min-h-0 flex-1" data-under-modal={modal || undefined}>
        {!loaded ? null : view === 'floor' ? <Floor /> : <BoardView />}
      </div>
      <TaskWindow now={now} />
      <ReportViewer />
    </div>
  );
}
