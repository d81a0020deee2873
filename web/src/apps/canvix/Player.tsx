// The prototype player: the page's top-level frames as screens, clicked through by their links.
import { useEffect, useMemo, useState } from 'react';
import { useStore } from 'zustand';
import { NO_FRAMES, screensOf, useCanvasUi } from './editing';
import { DrawShapes, laidOutById } from './render';
import { useCanvixDoc } from './store';


interface PlayerState {
  current: string | null;
  history: string[];
  navigations: number;
}


export function Player() {
  const shapes = useStore(useCanvixDoc, (s) => s.shapes);
  const variables = useStore(useCanvixDoc, (s) => s.variables);
  const modeId = useStore(useCanvixDoc, (s) => s.activeModeId);
  const screens = useMemo(() => screensOf(shapes), [shapes]);
  const laid = useMemo(() => laidOutById(shapes), [shapes]);
  const [st, setSt] = useState<PlayerState>(() => ({ current: screens[0]?.id ?? null, history: [], navigations: 0 }));
  const [transition, setTransition] = useState<string>('instant');
  const exit = () => useCanvasUi.setState({ presenting: false });
  const back = () =>
    setSt((s) => (s.history.length ? { current: s.history[s.history.length - 1], history: s.history.slice(0, -1), navigations: s.navigations + 1 } : s));
  const go = (target: string, how: string) => {
    if (!screens.some((f) => f.id === target)) return;
    setTransition(how);
    setSt((s) => (s.current === target ? s : { current: target, history: s.current ? [...s.history, s.current] : s.history, navigations: s.navigations + 1 }));
  };
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        e.stopPropagation();
        exit();
      } else if (e.key === 'ArrowLeft') {
        e.preventDefault();
        back();
      }
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, []);
  const screen = st.current ? laid.get(st.current) : undefined;
  const onClick = (e: React.MouseEvent) => {
    const byId = new Map(shapes.map((s) => [s.id, s]));
    const el = (e.target as Element).closest('[data-shape-id]');
    for (let s = el ? byId.get(el.getAttribute('data-shape-id')!) : undefined; s; s = s.parentId ? byId.get(s.parentId) : undefined) {
      if (!s.prototype) continue;
      if (s.prototype.action === 'back') back();
      else if (s.prototype.target) go(s.prototype.target, s.prototype.transition);
      return;
    }
  };
  const btn = 'rounded-md border border-white/15 px-2 py-1 text-xs text-white/70 hover:bg-white/10 hover:text-white disabled:opacity-40';
  return (
    <div className="absolute inset-0 z-40 flex flex-col bg-[#05080b]" data-canvix-player data-navigations={st.navigations}>
      <div className="flex shrink-0 items-center gap-2 px-3 py-2">
        <span className="text-xs text-white/60" data-canvix-player-screen>{screen?.name ?? ''}</span>
        <span className="text-[10px] text-white/30">{screens.findIndex((f) => f.id === st.current) + 1} / {screens.length}</span>
        <div className="ml-auto flex gap-2">
          <button type="button" className={btn} disabled={st.history.length === 0} onClick={back}>Back (←)</button>
          <button type="button" className={btn} onClick={exit}>Exit (Esc)</button>
        </div>
      </div>
      <div className="flex min-h-0 flex-1 items-center justify-center p-6">
        {!screen ? (
          <p className="text-sm text-white/60">{NO_FRAMES}</p>
        ) : (
          <svg
            key={`${screen.id}:${st.navigations}`}
            data-canvix-player-svg
            viewBox={`${screen.x} ${screen.y} ${Math.max(1, screen.w)} ${Math.max(1, screen.h)}`}
            className={`max-h-full max-w-full cursor-pointer ${transition === 'dissolve' ? 'cv-dissolve' : transition === 'slide' ? 'cv-slide' : ''}`}
            style={{ width: screen.w, aspectRatio: `${screen.w} / ${screen.h}`, color: '#e6f4ec', boxShadow: '0 20px 60px rgba(0,0,0,0.6)' }}
            onClick={onClick}
          >
            <DrawShapes shapes={shapes} options={{ ctx: { variables, modeId, idPrefix: 'pl-' }, only: new Set([screen.id]) }} />
          </svg>
        )}
      </div>
      <style>{`.cv-dissolve{animation:cv-fade .3s ease}.cv-slide{animation:cv-slide .3s ease}@keyframes cv-fade{from{opacity:0}to{opacity:1}}@keyframes cv-slide{from{transform:translateX(40px);opacity:.4}to{transform:none;opacity:1}}`}</style>
    </div>
  );
}
