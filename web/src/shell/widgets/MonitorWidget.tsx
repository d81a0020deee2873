// The monitor card on the desktop: processor, memory and Claude usage.
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { nativeCommands } from '../../lib/commands.generated';
import type { MonitorWidget as Placement } from '../../lib/state/shell';
import {
  clampMonitorPos, fitMonitorPos, formatGb, formatTokens, loadMonitor, readLimits, readStats, resetText, saveMonitor, sessionColour, startMonitorPolls,
  windowTokens, type Limits, type Stats,
} from './monitor';

const QUOTA_TITLE = 'Live quota unavailable. Local transcript usage below is not a subscription limit.';

function Bar({ pct, colour }: { pct: number; colour: string }) {
  return (
    <div className="h-1 overflow-hidden rounded-full bg-white/10">
      <div className="h-full rounded-full" style={{ width: `${Math.max(0, Math.min(100, pct))}%`, background: colour }} />
    </div>
  );
}

export function MonitorWidget() {
  const [place, setPlace] = useState<Placement | null>(null);
  const [stats, setStats] = useState<Stats | null>(null);
  const [usage, setUsage] = useState<{ block: number | null; day: number | null } | null>(null);
  const [limits, setLimits] = useState<Limits | null>(null);
  const drag = useRef<{ dx: number; dy: number; moved: boolean } | null>(null);
  const dragged = useRef(false);
  // What is stored is where the user put it; what shows is that place kept wholly on this page, so
  // a place from a larger screen, another scale or a wider window never leaves the card out of reach.
  const box = useRef<HTMLElement | null>(null);
  const [page, setPage] = useState(() => ({ w: window.innerWidth, h: window.innerHeight }));
  const [size, setSize] = useState({ w: 0, h: 0 });
  useEffect(() => {
    const onResize = () => setPage({ w: window.innerWidth, h: window.innerHeight });
    window.addEventListener('resize', onResize);
    return () => window.removeEventListener('resize', onResize);
  }, []);
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const measure = () => setSize((s) => (s.w === el.offsetWidth && s.h === el.offsetHeight ? s : { w: el.offsetWidth, h: el.offsetHeight }));
    measure();
    const ro = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(measure);
    ro?.observe(el);
    return () => ro?.disconnect();
  }, [place === null, place?.collapsed]);

  useEffect(() => {
    let live = true;
    loadMonitor(window.innerWidth).then((p) => live && setPlace(p));
    return () => {
      live = false;
    };
  }, []);

  const expanded = place !== null && !place.collapsed;
  useEffect(() => {
    if (!expanded) return;
    return startMonitorPolls(
      {
        stats: () => nativeCommands.systemStats(),
        usage: () => nativeCommands.claudeUsage(),
        limits: () => nativeCommands.claudeLimits(),
        hidden: () => document.visibilityState === 'hidden',
        every: (fn, ms) => {
          const t = setInterval(fn, ms);
          return () => clearInterval(t);
        },
        onVisible: (fn) => {
          const on = () => document.visibilityState === 'visible' && fn();
          document.addEventListener('visibilitychange', on);
          return () => document.removeEventListener('visibilitychange', on);
        },
      },
      {
        stats: (v) => setStats(readStats(v)),
        usage: (v) => {
          const o = (v ?? {}) as Record<string, unknown>;
          setUsage({ block: windowTokens(o.block), day: windowTokens(o.last_24h) });
        },
        limits: (v) => setLimits(readLimits(v)),
      },
    );
  }, [expanded]);

  if (!place) return null;
  const shown = fitMonitorPos(place.pos, size.w, size.h, page.w, page.h);

  const onPointerDown = (e: React.PointerEvent) => {
    if ((e.target as HTMLElement).closest('button') && !place.collapsed) return;
    // A drag selects no text of the page it passes over.
    e.preventDefault();
    drag.current = { dx: e.clientX - shown.x, dy: e.clientY - shown.y, moved: false };
    (e.currentTarget as HTMLElement).setPointerCapture(e.pointerId);
  };
  const onPointerMove = (e: React.PointerEvent) => {
    const d = drag.current;
    if (!d) return;
    d.moved = true;
    const p = clampMonitorPos(e.clientX - d.dx, e.clientY - d.dy, window.innerWidth, window.innerHeight);
    setPlace({ ...place, pos: fitMonitorPos(p, size.w, size.h, window.innerWidth, window.innerHeight) });
  };
  const onPointerUp = () => {
    const d = drag.current;
    drag.current = null;
    dragged.current = !!d?.moved;
    if (d?.moved) saveMonitor(place, window.innerWidth);
  };
  const setCollapsed = (collapsed: boolean) => {
    const next = { ...place, collapsed };
    setPlace(next);
    saveMonitor(next, window.innerWidth);
  };
  const style = { left: shown.x, top: shown.y };

  if (place.collapsed) {
    return (
      <button ref={(el) => { box.current = el; }} type="button" title="Show monitor" aria-label="Show monitor" data-monitor="collapsed" style={style}
        onPointerDown={onPointerDown} onPointerMove={onPointerMove} onPointerUp={onPointerUp}
        onClick={() => !dragged.current && setCollapsed(false)}
        className="fixed z-[1760] flex h-8 w-8 items-center justify-center rounded-full border border-line/70 bg-black/50 font-mono text-xs text-accent backdrop-blur-md">
        ▦
      </button>
    );
  }

  const session = limits?.ok ? limits.sessionPct : null;
  const sessionText = limits === null ? '—' : !limits.ok ? 'n/a' : session === null ? '—' : `${Math.round(session)}%`;
  const colour = session !== null ? sessionColour(session) : '#7d918b';
  const memPct = stats && stats.memTotal > 0 ? (stats.memUsed / stats.memTotal) * 100 : 0;

  return (
    <div ref={(el) => { box.current = el; }} data-monitor="expanded" style={style}
      className="pointer-events-none fixed z-[1760] w-56 select-none rounded-xl border border-line/70 bg-black/45 p-3 font-mono text-[11px] text-fg shadow-xl backdrop-blur-md">
      {/* It stands in front of the windows: only its title row (the grip and the button) takes
          the pointer; a press on its figures goes to the window under it. */}
      <div className="pointer-events-auto mb-2 flex cursor-grab items-center" data-monitor-grip
        onPointerDown={onPointerDown} onPointerMove={onPointerMove} onPointerUp={onPointerUp}>
        <span className="tracking-[0.25em] text-accent">MONITOR</span>
        <button type="button" title="Collapse" aria-label="Collapse" onClick={() => setCollapsed(true)}
          className="ml-auto rounded px-1 text-fg-dim hover:bg-white/10">–</button>
      </div>
      <div className="grid gap-2">
        <div>
          <div className="flex justify-between"><span className="text-fg-dim">CPU</span><span data-monitor-cpu>{stats ? `${Math.round(stats.cpu)}%` : '—'}</span></div>
          <Bar pct={stats?.cpu ?? 0} colour="#22d3ee" />
        </div>
        <div>
          <div className="flex justify-between"><span className="text-fg-dim">RAM</span>
            <span data-monitor-ram>{stats ? `${formatGb(stats.memUsed)} / ${formatGb(stats.memTotal)}` : '—'}</span></div>
          <Bar pct={memPct} colour="#a78bfa" />
        </div>
        <div title={QUOTA_TITLE}>
          <div className="flex justify-between"><span className="pointer-events-auto text-fg-dim" title={QUOTA_TITLE}>CLAUDE · session</span>
            <span style={{ color: colour }} data-monitor-session>{sessionText}</span></div>
          <Bar pct={session ?? 0} colour={colour} />
          <div className="mt-1 text-[10px] text-fg-dim">
            {limits?.ok && limits.sessionReset ? `resets ${resetText(limits.sessionReset)}` : 'live quota unavailable'}
          </div>
          {limits?.ok && limits.weekPct !== null && (
            <div className="text-[10px] text-fg-dim">
              week {Math.round(limits.weekPct)}%{limits.weekSonnetPct !== null ? ` · sonnet ${Math.round(limits.weekSonnetPct)}%` : ''}
            </div>
          )}
          <div className="text-[10px] text-fg-dim" data-monitor-tokens>
            {usage?.block != null ? formatTokens(usage.block) : '—'} tok · 5h · {usage?.day != null ? formatTokens(usage.day) : '—'} · 24h
          </div>
        </div>
      </div>
    </div>
  );
}
