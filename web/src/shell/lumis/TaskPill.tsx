// While a turn runs with the panel closed, a pill on the desktop says what L.U.M.I.S is doing.
import { useEffect, useState } from 'react';
import { currentActivity, useLumis } from './lumis';
import { LumisOrb } from './LumisOrb';

export function elapsed(ms: number): string {
  const s = Math.max(0, Math.floor(ms / 1000));
  return s < 60 ? `${s}s` : `${Math.floor(s / 60)}m ${s % 60}s`;
}

export function TaskPill() {
  const s = useLumis();
  const [now, setNow] = useState(() => Date.now());
  const show = s.running && !s.open && s.turnStartedAt !== null;
  useEffect(() => {
    if (!show) return;
    const t = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(t);
  }, [show]);
  if (!show) return null;
  return (
    <div data-lumis-pill className="fixed left-1/2 top-10 z-[1850] flex -translate-x-1/2 items-center gap-2 rounded-full border border-cyan-400/30 bg-[#050b10]/90 py-1 pl-1.5 pr-1.5 text-xs text-fg shadow-lg backdrop-blur">
      <button type="button" title="Open L.U.M.I.S" onClick={() => s.openPanel()} className="flex items-center gap-2">
        <LumisOrb size={18} busy />
        <span data-lumis-activity className="max-w-[260px] truncate">{currentActivity(s)}</span>
        <span className="font-mono text-fg-dim">{elapsed(now - (s.turnStartedAt ?? now))}</span>
      </button>
      <button type="button" title="Stop" aria-label="Stop" onClick={() => void s.cancel()}
        className="rounded-full px-1.5 text-red-300 hover:bg-red-400/15">■</button>
    </div>
  );
}
