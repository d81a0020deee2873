// The mission panel: the brief for the General, planning, the proposed plan, and the dispatch
// under way with a peek at the current run.
import { useState } from 'react';
import { AUTONOMY, autoDispatches } from './missions';
import { LongText } from '../../shell/longText/LongText';
import { approveMission, cancelRun, orgTree, rejectMission, startMission, useCommandCenter } from './store';

const btn = 'rounded border px-3 py-1 text-xs disabled:cursor-not-allowed disabled:opacity-40';

function MissionEntry({ onClose }: { onClose: () => void }) {
  const [title, setTitle] = useState('');
  const [brief, setBrief] = useState('');
  const general = useCommandCenter((s) => orgTree(s.profiles).general);
  const level = general?.autonomyLevel ?? 1;
  const auto = autoDispatches(level);
  const ready = title.trim() !== '' && brief.trim() !== '';
  return (
    <div className="space-y-2" data-cc-mission="entry">
      <input value={title} onChange={(e) => setTitle(e.target.value)} placeholder="Mission title…"
        className="w-full rounded border border-line bg-black/30 px-2 py-1 text-sm outline-none focus:border-accent" />
      <textarea value={brief} onChange={(e) => setBrief(e.target.value)} rows={3}
        placeholder="Brief the General: what do you want the org to accomplish?"
        className="w-full resize-none rounded border border-line bg-black/30 px-2 py-1 text-sm outline-none focus:border-accent" />
      {auto && (
        <div className="text-xs text-warn">
          ⚠ General autonomy is {AUTONOMY[level]?.label ?? AUTONOMY[3].label} — this mission will dispatch automatically (no approval step).
        </div>
      )}
      <div className="flex gap-2">
        <button type="button" disabled={!ready} className={`${btn} border-ok/50 bg-ok/10 text-ok`}
          onClick={() => {
            void startMission(title, brief);
            setTitle('');
            setBrief('');
            onClose();
          }}>
          Brief the General
        </button>
        <button type="button" className={`${btn} border-line text-fg-dim`} onClick={onClose}>Cancel</button>
      </div>
    </div>
  );
}

function Proposal() {
  const plan = useCommandCenter((s) => s.proposedPlan)!;
  const n = plan.directives.length;
  return (
    <div data-cc-mission="proposal">
      <div className="mb-2 text-sm font-semibold text-fg">
        General's proposed plan — {n} {n === 1 ? 'directive' : 'directives'}
      </div>
      {n === 0 ? (
        <div className="mb-2 text-xs text-fg-dim" data-cc-plan-empty>
          {plan.error ?? 'The General found no division that fits. Reject and refine the brief.'}
        </div>
      ) : (
        <ol className="mb-2 space-y-1.5">
          {plan.directives.map((d, i) => (
            <li key={i} className="rounded border border-line/70 bg-black/20 p-2" data-cc-directive={d.division}>
              <div className="flex items-center gap-2">
                <span className="rounded bg-white/10 px-1.5 py-0.5 font-mono text-[10px] uppercase text-fg/80">{d.division}</span>
                <span className="text-sm font-medium text-fg">{d.title}</span>
              </div>
              <LongText kind="plain" text={d.instruction} className="mt-1 whitespace-pre-wrap text-xs text-fg-dim" />
            </li>
          ))}
        </ol>
      )}
      <div className="flex gap-2">
        <button type="button" disabled={n === 0} className={`${btn} border-ok/50 bg-ok/10 text-ok`} onClick={() => void approveMission()}>
          Approve &amp; dispatch
        </button>
        <button type="button" className={`${btn} border-danger/50 text-danger`} onClick={() => void rejectMission()}>Reject</button>
      </div>
    </div>
  );
}

function Dispatching() {
  const worker = useCommandCenter((s) => s.profiles.find((p) => p.id === s.workingProfileId) ?? null);
  const run = useCommandCenter((s) => s.activeRun);
  const tools = run?.tools ?? [];
  const last = tools[tools.length - 1];
  return (
    <div data-cc-mission="dispatching">
      <div className="flex items-center gap-2">
        <span className="h-2 w-2 animate-pulse rounded-full bg-ok" />
        <span className="text-sm text-fg">{worker ? `${worker.name} is working…` : 'Dispatching directives…'}</span>
        <button type="button" title="Stop the current run" onClick={cancelRun} className={`${btn} ml-auto border-danger/50 text-danger`}>
          Stop
        </button>
      </div>
      {run && (
        <div className="mt-2 rounded bg-black/30 p-2 font-mono text-[11px] text-fg-dim" data-cc-peek>
          {tools.length > 0 && (
            <div>
              {tools.length} {tools.length === 1 ? 'tool' : 'tools'} · {last.name}
            </div>
          )}
          <div className="whitespace-pre-wrap break-words text-fg/80">{run.text ? run.text.slice(-220) : 'thinking…'}</div>
        </div>
      )}
    </div>
  );
}

export function MissionPanel({ entryOpen, onCloseEntry }: { entryOpen: boolean; onCloseEntry: () => void }) {
  const planning = useCommandCenter((s) => s.planning);
  const plan = useCommandCenter((s) => s.proposedPlan);
  const dispatching = useCommandCenter((s) => s.dispatching);
  if (!entryOpen && !planning && !plan && !dispatching) return null;
  return (
    <div className="border-b border-line bg-panel/70 px-4 py-3" data-cc-mission-panel>
      {dispatching ? (
        <Dispatching />
      ) : planning ? (
        <div className="flex items-center gap-2 text-sm text-fg-dim" data-cc-mission="planning">
          <span className="h-2 w-2 animate-pulse rounded-full bg-warn" />
          The General is planning the mission…
        </div>
      ) : plan ? (
        <Proposal />
      ) : (
        <MissionEntry onClose={onCloseEntry} />
      )}
    </div>
  );
}
