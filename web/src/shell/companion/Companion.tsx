// The companion card on the desktop: dragged, flung away, clicked to talk, with its speech bubble
// and the clip tester. The 3D view is its own chunk; the orb stands in until it is there.
import { Suspense, useEffect, useRef, useState, type PointerEvent } from 'react';
import { lazyChunk } from '../../lib/chunks';
import { currentActivity, useLumis } from '../lumis/lumis';
import { LumisOrb } from '../lumis/LumisOrb';
import { hotkeyText } from '../hotkeys';
import {
  BUBBLE_MS, CARD_H, CARD_W, clampPlace, defaultPlace, drag, DRAG_THRESHOLD, modeOf, releaseDismisses, useCompanionDebug,
  useCompanionPrompt, type Mode,
} from './companion';
import { bubbleText, speakableText } from './speech';
import { useVoice } from './voice';

const CompanionView = lazyChunk(() => import('./CompanionView'));

export const CARD_TITLE = 'L.U.M.I.S — drag to move · fling off-screen to dismiss · click to talk';

function useMode(): Mode {
  const voiceStatus = useVoice((s) => s.status);
  const running = useLumis((s) => s.running);
  const activity = useLumis((s) => currentActivity(s));
  return modeOf({ voiceStatus, running, toolRunning: activity.startsWith('running '), responding: activity === 'responding…' });
}

function Bubble() {
  const prompt = useCompanionPrompt((s) => s.prompt);
  useEffect(() => {
    if (prompt === null) return;
    const t = setTimeout(() => useCompanionPrompt.getState().clear(), BUBBLE_MS);
    return () => clearTimeout(t);
  }, [prompt]);
  if (prompt === null) return null;
  return (
    <div data-companion-bubble className="absolute -top-2 left-3 right-3 z-10 -translate-y-full">
      <div className="relative rounded-xl border border-cyan-300/40 bg-[#06121a]/95 px-3 py-2 pr-7 text-xs text-fg shadow-lg">
        <button type="button" title="Click to reply" onPointerDown={(e) => e.stopPropagation()}
          onClick={() => {
            useLumis.getState().openPanel();
            useCompanionPrompt.getState().clear();
          }} className="text-left leading-snug">
          {prompt}
        </button>
        <button type="button" title="Dismiss" aria-label="Dismiss" onPointerDown={(e) => e.stopPropagation()}
          onClick={() => useCompanionPrompt.getState().clear()} className="absolute right-2 top-1.5 text-fg-dim hover:text-fg">×</button>
      </div>
    </div>
  );
}

function ClipTester() {
  const { testMode, index, names, step, toggleTestMode } = useCompanionDebug();
  const [auto, setAuto] = useState(false);
  useEffect(() => {
    if (!auto || !testMode) return;
    const t = setInterval(() => useCompanionDebug.getState().step(1), 3500);
    return () => clearInterval(t);
  }, [auto, testMode]);
  if (!testMode) return null;
  return (
    <div data-clip-tester onPointerDown={(e) => e.stopPropagation()}
      className="absolute inset-x-2 bottom-2 z-10 flex items-center gap-1 rounded-lg border border-line bg-black/70 px-2 py-1 font-mono text-[10px] text-fg">
      <span className="min-w-0 flex-1 truncate">{names.length ? `${names[index]} ${index + 1}/${names.length}` : 'no clips loaded'}</span>
      <button type="button" title="Previous clip" onClick={() => step(-1)} className="px-1 hover:text-cyan-300">◀</button>
      <button type="button" title="Next clip" onClick={() => step(1)} className="px-1 hover:text-cyan-300">▶</button>
      <button type="button" aria-pressed={auto} onClick={() => setAuto(!auto)} className={`px-1 ${auto ? 'text-cyan-300' : ''}`}>auto</button>
      <button type="button" title="Exit clip test" onClick={toggleTestMode} className="px-1 hover:text-red-300">✕</button>
    </div>
  );
}

export function Companion() {
  const visible = useLumis((s) => s.companionVisible);
  const reply = useLumis((s) => s.replyBubble);
  const mode = useMode();
  const [place, setPlace] = useState(() => defaultPlace(window.innerWidth, window.innerHeight));
  const press = useRef<{ x: number; y: number; left: number; top: number; moved: boolean; lastX: number; lastY: number; lastT: number } | null>(null);
  const shown = useRef<string | null>(null);

  // Shown again, it comes back to its own corner.
  useEffect(() => {
    if (visible) setPlace(defaultPlace(window.innerWidth, window.innerHeight));
  }, [visible]);
  useEffect(() => {
    const onResize = () => setPlace((p) => clampPlace(p, window.innerWidth, window.innerHeight));
    window.addEventListener('resize', onResize);
    return () => window.removeEventListener('resize', onResize);
  }, []);
  // A reply that arrived while the panel was closed, once.
  useEffect(() => {
    if (!reply || reply.messageId === shown.current) return;
    shown.current = reply.messageId;
    if (useLumis.getState().companionVisible) useCompanionPrompt.getState().show(bubbleText(speakableText(reply.text)));
  }, [reply]);

  if (!visible) return null;

  const down = (e: PointerEvent) => {
    if (e.button !== 0) return;
    // A drag selects no text of the page it passes over.
    e.preventDefault();
    (e.currentTarget as HTMLElement).setPointerCapture?.(e.pointerId);
    press.current = { x: e.clientX, y: e.clientY, left: place.left, top: place.top, moved: false, lastX: e.clientX, lastY: e.clientY, lastT: performance.now() };
  };
  const move = (e: PointerEvent) => {
    const p = press.current;
    if (!p) return;
    const dx = e.clientX - p.x;
    const dy = e.clientY - p.y;
    if (!p.moved && (Math.abs(dx) > DRAG_THRESHOLD || Math.abs(dy) > DRAG_THRESHOLD)) {
      p.moved = true;
      drag.dragging = true;
    }
    if (!p.moved) return;
    const t = performance.now();
    const dt = Math.max(1, t - p.lastT);
    drag.vx = (e.clientX - p.lastX) / dt;
    drag.vy = (e.clientY - p.lastY) / dt;
    p.lastX = e.clientX;
    p.lastY = e.clientY;
    p.lastT = t;
    setPlace({ left: p.left + dx, top: p.top + dy });
  };
  const up = (e: PointerEvent) => {
    const p = press.current;
    press.current = null;
    if (!p) return;
    if (!p.moved) {
      useLumis.getState().togglePanel();
      return;
    }
    drag.dragging = false;
    const left = p.left + (e.clientX - p.x);
    const top = p.top + (e.clientY - p.y);
    const page = { w: window.innerWidth, h: window.innerHeight };
    const centre = { x: left + CARD_W / 2, y: top + CARD_H / 2 };
    if (releaseDismisses({ vx: drag.vx, vy: drag.vy }, performance.now() - p.lastT, centre, page)) {
      useLumis.getState().dismissCompanion();
    } else {
      setPlace(clampPlace({ left, top }, page.w, page.h));
    }
  };

  return (
    // It stands in front of the windows, the dock and the Lumis panel, under the dialogs and the
    // Spotlight; only the figure, its bubble and its buttons take the pointer.
    <div data-companion data-companion-mode={mode}
      className="pointer-events-none fixed z-[1950] select-none"
      style={{ left: place.left, top: place.top, width: CARD_W, height: CARD_H }}>
      <Suspense fallback={<div className="flex h-full items-center justify-center"><LumisOrb size={96} /></div>}>
        <CompanionView mode={mode} />
      </Suspense>
      <div data-companion-hit title={CARD_TITLE}
        onPointerDown={down} onPointerMove={move} onPointerUp={up}
        onPointerCancel={() => {
          press.current = null;
          drag.dragging = false;
        }}
        className="pointer-events-auto absolute left-1/2 top-[18%] h-[64%] w-[46%] -translate-x-1/2 touch-none"
        style={{ cursor: 'grab' }} />
      <div className="pointer-events-auto"><Bubble /></div>
      <button type="button" aria-label="Hide companion" title={`Hide companion · summon again with ${hotkeyText('alt+r')}`}
        onClick={() => useLumis.getState().dismissCompanion()}
        className="pointer-events-auto absolute right-[22%] top-[15%] z-10 rounded-full px-1.5 text-xs text-fg-dim opacity-60 hover:bg-white/10 hover:opacity-100">✕</button>
      <div className="pointer-events-auto"><ClipTester /></div>
    </div>
  );
}
