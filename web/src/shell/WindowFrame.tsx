// One in-page window: title bar to drag, lights, full-screen button and eight resize handles.
import { Suspense, useEffect, useRef, useState, type PointerEvent as ReactPointerEvent } from 'react';
import { useWindowSubtitles, WindowStatusSlot } from './windowStatus';
import { WindowShown } from './windowShown';
import type { AppContribution } from './appRegistry';
import { useWindows, MIN_W, MIN_H, type ShellWindow } from './windows';
import { CrashBoundary } from './CrashBoundary';
import { hotkeyText } from './hotkeys';
import { SWITCHER_H } from './FullscreenSwitcher';
import { giveKeys, KEYS_BACK_EVENT } from './focusManager';

const TOP = 44;
type Edge = 'n' | 's' | 'e' | 'w' | 'ne' | 'nw' | 'se' | 'sw';
const EDGES: { edge: Edge; className: string; cursor: string }[] = [
  { edge: 'n', className: 'left-2 right-2 top-0 h-1.5', cursor: 'ns-resize' },
  { edge: 's', className: 'bottom-0 left-2 right-2 h-1.5', cursor: 'ns-resize' },
  { edge: 'e', className: 'bottom-2 right-0 top-2 w-1.5', cursor: 'ew-resize' },
  { edge: 'w', className: 'bottom-2 left-0 top-2 w-1.5', cursor: 'ew-resize' },
  { edge: 'ne', className: 'right-0 top-0 h-3 w-3', cursor: 'nesw-resize' },
  { edge: 'nw', className: 'left-0 top-0 h-3 w-3', cursor: 'nwse-resize' },
  { edge: 'se', className: 'bottom-0 right-0 h-3 w-3', cursor: 'nwse-resize' },
  { edge: 'sw', className: 'bottom-0 left-0 h-3 w-3', cursor: 'nesw-resize' },
];

/** The frame after dragging edge `edge` by (dx, dy), kept to the minimum size and below the menu bar. */
export function resizedFrame(
  start: { x: number; y: number; w: number; h: number },
  edge: Edge,
  dx: number,
  dy: number,
): { x: number; y: number; w: number; h: number } {
  let { x, y, w, h } = start;
  if (edge.includes('e')) w = Math.max(MIN_W, start.w + dx);
  if (edge.includes('w')) {
    w = Math.max(MIN_W, start.w - dx);
    x = start.x + start.w - w;
  }
  if (edge.includes('s')) h = Math.max(MIN_H, start.h + dy);
  if (edge.includes('n')) {
    h = Math.max(MIN_H, start.h - dy);
    y = start.y + start.h - h;
    if (y < TOP) {
      h = Math.max(MIN_H, h - (TOP - y));
      y = TOP;
    }
  }
  return { x, y, w, h };
}

// Follows the pointer until the button is released; text selection is off meanwhile.
function track(e: ReactPointerEvent, onMove: (dx: number, dy: number) => void): void {
  const sx = e.clientX;
  const sy = e.clientY;
  const body = document.body.style;
  const prev = body.userSelect;
  body.userSelect = 'none';
  const move = (ev: PointerEvent) => onMove(ev.clientX - sx, ev.clientY - sy);
  const up = () => {
    body.userSelect = prev;
    window.removeEventListener('pointermove', move);
    window.removeEventListener('pointerup', up);
  };
  window.addEventListener('pointermove', move);
  window.addEventListener('pointerup', up);
}

/** Whether an element can take the keyboard now: still in the page and drawn. */
const focusable = (el: HTMLElement | null): el is HTMLElement =>
  el !== null && el.isConnected && (el.getClientRects().length > 0 || el.offsetParent !== null);

// What took the keyboard in a window, by the window's id, for when the frame is mounted again
// (the desktop is rebuilt after the lock screen): the element itself is gone by then, so it is
// found again as the same one of its kind.
const INPUTS = ['[data-note-body]', '[data-terminal]', '.monaco-editor', '[contenteditable="true"]', 'textarea', 'input'];
const lastInput = new Map<string, { kind: string; index: number }>();

function describeInput(frame: HTMLElement, el: HTMLElement): { kind: string; index: number } | null {
  for (const kind of INPUTS) {
    const match = el.closest<HTMLElement>(kind);
    if (match && frame.contains(match)) return { kind, index: [...frame.querySelectorAll(kind)].indexOf(match) };
  }
  return null;
}

function findInput(frame: HTMLElement, at: { kind: string; index: number }): HTMLElement | null {
  const match = frame.querySelectorAll<HTMLElement>(at.kind)[at.index];
  if (!match) return null;
  if (match.matches('textarea, input, [contenteditable="true"]')) return match;
  return match.querySelector<HTMLElement>('textarea, input, [contenteditable="true"]');
}

/**
 * Keeps the keyboard with the front window: the element last focused in a window gets the focus
 * back when the window is brought forward (the window itself when there is none), so that what is
 * typed after a switch lands in the window that is shown, not in the one behind it.
 */
function useKeyboardFollows(ref: React.RefObject<HTMLElement | null>, id: string, focused: boolean) {
  const last = useRef<HTMLElement | null>(null);
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    const remember = (e: FocusEvent) => {
      if (!(e.target instanceof HTMLElement) || e.target === el) return;
      last.current = e.target;
      const input = describeInput(el, e.target);
      if (input) lastInput.set(id, input);
    };
    // A press or a key inside a frame gives the page no focus event, only a blur of its own
    // window, with the frame as its active element then: the frame had the keys last.
    const intoFrame = (e: FocusEvent) => {
      const active = document.activeElement;
      if (e.target === window && active instanceof HTMLIFrameElement && el.contains(active)) last.current = active;
    };
    el.addEventListener('focusin', remember);
    window.addEventListener('blur', intoFrame);
    return () => {
      el.removeEventListener('focusin', remember);
      window.removeEventListener('blur', intoFrame);
    };
  }, [ref, id]);
  // Asked again when an overlay that closed finds nothing to give the keys back to. The window
  // list says which window is in front before the page draws it so (a window an overlay's command
  // brought forward): that one takes the keys at once, not the one still drawn in front.
  const [asked, setAsked] = useState(0);
  useEffect(() => {
    const ask = () => {
      const { windows, focusedWindowId } = useWindows.getState();
      if (focusedWindowId !== id || windows.some((w) => w.id === id && w.minimized)) return;
      const el = ref.current;
      if (el && !el.contains(document.activeElement) && focusable(last.current) && el.contains(last.current)) giveKeys(last.current);
      setAsked((n) => n + 1);
    };
    window.addEventListener(KEYS_BACK_EVENT, ask);
    return () => window.removeEventListener(KEYS_BACK_EVENT, ask);
  }, [ref, id]);
  useEffect(() => {
    const el = ref.current;
    if (!focused || !el || el.contains(document.activeElement)) return;
    if (focusable(last.current) && el.contains(last.current)) return giveKeys(last.current);
    const at = lastInput.get(id);
    // Nothing had the keys in this window yet (it was restored at start): its app may name where
    // they go by default (the code editor's focused group).
    const home = at ? null : el.querySelector<HTMLElement>('[data-keys-home]')?.querySelector<HTMLElement>('textarea, input, [contenteditable="true"]');
    if (focusable(home ?? null)) return home!.focus({ preventScroll: true });
    el.focus({ preventScroll: true });
    // A frame mounted again: its content may still be loading, so the input is looked for as it
    // comes, until the user puts the keyboard somewhere themselves.
    if (!at) return;
    const place = () => {
      const input = findInput(el, at);
      if (!input || !focusable(input)) return false;
      if (document.activeElement !== el && document.activeElement !== document.body) return true;
      input.focus({ preventScroll: true });
      if (input.isContentEditable) {
        // Text goes on at the end, not in front of what is there.
        const range = document.createRange();
        range.selectNodeContents(input);
        range.collapse(false);
        window.getSelection()?.removeAllRanges();
        window.getSelection()?.addRange(range);
      }
      return true;
    };
    if (place()) return;
    const watch = new MutationObserver(() => place() && stop());
    const stop = () => {
      watch.disconnect();
      clearTimeout(giveUp);
      window.removeEventListener('focusin', stop, true);
    };
    const giveUp = window.setTimeout(stop, 10_000);
    watch.observe(el, { childList: true, subtree: true });
    window.addEventListener('focusin', stop, true);
    return stop;
  }, [focused, ref, id, asked]);
}

const noDrag = (el: EventTarget) => el instanceof Element && el.closest('[data-no-drag]') !== null;

export function WindowFrame({
  win, app, focused, covered, layer,
}: { win: ShellWindow; app: AppContribution; focused: boolean; covered: boolean; layer: number }) {
  const { focusWindow, minimizeWindow, moveWindow, resizeWindow, toggleMaximize, toggleFullscreen } = useWindows.getState();
  const Content = app.component;
  const [statusSlot, setStatusSlot] = useState<HTMLElement | null>(null);
  const subtitle = useWindowSubtitles((s) => s[win.app]);
  const plain = !win.maximized && !win.fullscreen;
  const frameRef = useRef<HTMLElement>(null);
  useKeyboardFollows(frameRef, win.id, focused && !win.minimized);

  const dragTitle = (e: ReactPointerEvent) => {
    if (e.button !== 0 || noDrag(e.target)) return;
    focusWindow(win.id);
    if (!plain) return;
    e.preventDefault();
    const { x, y } = win;
    track(e, (dx, dy) => moveWindow(win.id, x + dx, y + dy));
  };
  const dragEdge = (edge: Edge) => (e: ReactPointerEvent) => {
    if (e.button !== 0) return;
    e.preventDefault();
    e.stopPropagation();
    focusWindow(win.id);
    const start = { x: win.x, y: win.y, w: win.w, h: win.h };
    track(e, (dx, dy) => {
      const f = resizedFrame(start, edge, dx, dy);
      moveWindow(win.id, f.x, f.y);
      resizeWindow(win.id, f.w, f.h);
    });
  };

  const frame = win.fullscreen
    ? { left: 0, top: SWITCHER_H, width: '100%', height: `calc(100% - ${SWITCHER_H}px)`, zIndex: 1700 }
    : { left: win.x, top: win.y, width: win.w, height: win.h, zIndex: layer };
  // A minimized window stays mounted, so that its app keeps running (terminals, streams, unsaved
  // text); it is only hidden. It keeps its size, so nothing inside sees a resize, and it loses
  // its name as a window so that what looks for shown windows does not find it.
  const minimized = win.minimized;
  return (
    <section
      ref={frameRef}
      tabIndex={-1}
      data-window={minimized ? undefined : app.id}
      data-minimized-window={minimized ? app.id : undefined}
      data-window-id={win.id}
      data-focused={focused && !minimized ? "" : undefined}
      aria-label={app.window.title}
      aria-hidden={minimized || undefined}
      inert={minimized}
      onPointerDown={() => focusWindow(win.id)}
      className={`absolute flex flex-col overflow-hidden border shadow-2xl outline-none ${win.fullscreen ? 'bg-panel' : 'rounded-xl'} ${
        focused ? 'border-line' : 'border-line/50'
      }`}
      // Parts that set their own visibility (the review's diff editor does) would still show
      // through a hidden window, over the window in front: nothing of it is drawn.
      style={minimized ? { ...frame, visibility: 'hidden', opacity: 0, pointerEvents: 'none' } : frame}
    >
      {/* The glass lies under the content rather than on the frame: a blurred frame would become
          the box that fixed pop-ups inside the window (hovers, suggestions) are placed in, and
          they are placed at page coordinates. */}
      {!win.fullscreen && <div aria-hidden data-window-glass="" className="pointer-events-none absolute inset-0 -z-10 bg-panel/95 backdrop-blur-xl" />}
      <div
        data-titlebar
        onPointerDown={dragTitle}
        onDoubleClick={(e) => !noDrag(e.target) && toggleFullscreen(win.id)}
        className="flex h-9 shrink-0 cursor-default items-center gap-3 border-b border-line/60 px-3"
      >
        <div className="flex gap-1.5" data-no-drag>
          <button type="button" title="Close" aria-label="Close" onClick={() => minimizeWindow(win.id)}
            className="h-3 w-3 rounded-full bg-[#ff5f57]" />
          <button type="button" title="Minimize" aria-label="Minimize" onClick={() => minimizeWindow(win.id)}
            className="h-3 w-3 rounded-full bg-[#febc2e]" />
          <button type="button" title="Maximize" aria-label="Maximize" onClick={() => toggleMaximize(win.id)}
            className="h-3 w-3 rounded-full bg-[#28c840]" />
        </div>
        <div className="flex-1 truncate text-center font-mono text-xs tracking-[0.2em]">
          <span style={{ color: app.accent }}>{app.window.title}</span>
          <span className="text-fg-dim" data-window-subtitle> · {subtitle ?? app.window.subtitle}</span>
          <span ref={setStatusSlot} data-window-status className="ml-2 tracking-normal text-fg-dim" />
        </div>
        <button type="button" data-no-drag onClick={() => toggleFullscreen(win.id)}
          title={win.fullscreen ? 'Exit Full Screen (Esc)' : 'Enter Full Screen'}
          className="rounded px-1 font-mono text-[11px] text-fg-dim hover:bg-white/10 hover:text-fg">
          {win.fullscreen ? '⤡' : '⤢'}
        </button>
        <span className="font-mono text-[10px] text-fg-dim">{hotkeyText('mod+k')}</span>
      </div>
      <div className="min-h-0 flex-1" style={covered ? { visibility: 'hidden' } : undefined}>
        <WindowStatusSlot.Provider value={statusSlot}>
          <WindowShown.Provider value={!minimized && !covered}>
            <CrashBoundary label={app.window.title} compact>
              <Suspense fallback={<div className="flex h-full items-center justify-center"><div className="h-[22px] w-[22px] rounded-full bg-accent/30" /></div>}>
                <Content />
              </Suspense>
            </CrashBoundary>
          </WindowShown.Provider>
        </WindowStatusSlot.Provider>
      </div>
      {plain && EDGES.map(({ edge, className, cursor }) => (
        <div key={edge} data-resize={edge} onPointerDown={dragEdge(edge)}
          className={`absolute ${className}`} style={{ cursor }} />
      ))}
    </section>
  );
}
