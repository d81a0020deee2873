// The menu bar's voice button: twelve bars that follow the microphone, a click for push to talk,
// a right click for wake-word listening.
import { useEffect, useRef } from 'react';
import { useWindows } from '../windows';
import { hotkeyText } from '../hotkeys';
import { barLevel, idleBar, idlePulse, WAKE_NAME } from './speech';
import { useVoice, type VoiceStatus } from './voice';

// The idle pulse is a fraction of a pixel on bars a few pixels high: eight steps a second show it
// as well as sixty. Each step still repaints the window, which costs a window drawn in software
// more than everything else at rest together, so the pulse also holds still once nobody has
// touched the pointer for a while, and goes on with the next touch. Typing holds it still too:
// each step would otherwise be drawn into the frames of the keys.
const IDLE_STEP_MS = 125;
const METER_REST_MS = 5000;
const INPUT_EVENTS = ['pointermove', 'pointerdown', 'wheel'] as const;

const pct = (a: number) => `${Math.round(a * 100)}%`;

export function voiceTitle(status: VoiceStatus, amplitude: number, error: string | null): string {
  switch (status) {
    case 'error':
      return error || 'Voice error';
    case 'recording':
      return `Recording — input ${pct(amplitude)} · click to stop`;
    case 'transcribing':
      return 'Transcribing…';
    case 'loading_model':
      return 'Loading speech model…';
    case 'listening':
      return `Listening for “${WAKE_NAME}”… — ${pct(amplitude)} · ${hotkeyText('mod+shift+j')} to stop`;
    default:
      return `Click or ${hotkeyText('mod+shift+v')} to speak · ${hotkeyText('mod+shift+j')} for wake-word mode`;
  }
}

/** Steps the idle bars' pulse while `on`; a full-screen window hides the menu bar and stops it. */
function useIdlePulse(bars: React.RefObject<HTMLSpanElement | null>, on: boolean): void {
  const covered = useWindows((s) => s.windows.some((w) => w.fullscreen && !w.minimized));
  useEffect(() => {
    const box = bars.current;
    if (!on || covered || !box) return;
    const began = performance.now();
    let touched = began;
    let timer: ReturnType<typeof setInterval> | null = null;
    const step = () => {
      const now = performance.now();
      if (now - touched >= METER_REST_MS && timer !== null) {
        clearInterval(timer);
        timer = null;
      }
      [...box.children].forEach((el, i) => {
        const bar = idleBar(i);
        const { scale, opacity } = idlePulse(now - began, bar.duration, bar.delay);
        (el as HTMLElement).style.transform = `scale(${scale.toFixed(3)})`;
        (el as HTMLElement).style.opacity = opacity.toFixed(3);
      });
    };
    const touch = () => {
      touched = performance.now();
      timer ??= setInterval(step, IDLE_STEP_MS);
    };
    const rest = () => {
      if (timer !== null) clearInterval(timer);
      timer = null;
    };
    step();
    touch();
    for (const e of INPUT_EVENTS) window.addEventListener(e, touch, { capture: true, passive: true });
    window.addEventListener('keydown', rest, { capture: true, passive: true });
    return () => {
      for (const e of INPUT_EVENTS) window.removeEventListener(e, touch, { capture: true });
      window.removeEventListener('keydown', rest, { capture: true });
      if (timer !== null) clearInterval(timer);
    };
  }, [bars, on, covered]);
}

export function VoiceButton() {
  const { status, amplitude, error } = useVoice();
  const live = status === 'recording' || status === 'listening';
  const busy = status === 'transcribing' || status === 'loading_model';
  const bars = useRef<HTMLSpanElement>(null);
  useIdlePulse(bars, !live);
  return (
    <button type="button" data-voice-button data-voice-status={status} title={voiceTitle(status, amplitude, error)} disabled={busy}
      onClick={() => void useVoice.getState().toggle()}
      onContextMenu={(e) => {
        e.preventDefault();
        void useVoice.getState().toggleListening();
      }}
      className={`flex h-5 items-center gap-1 rounded px-1 disabled:opacity-60 ${status === 'error' ? 'text-red-300' : live ? 'text-emerald-300' : 'text-fg-dim hover:text-fg'}`}>
      <svg aria-hidden viewBox="0 0 16 16" className="h-3 w-3" fill="none" stroke="currentColor" strokeWidth="1.5">
        <rect x="5.5" y="1.5" width="5" height="8" rx="2.5" fill={status === 'listening' ? 'currentColor' : 'none'} />
        <path d="M3 7.5a5 5 0 0 0 10 0M8 12.5v2" strokeLinecap="round" />
      </svg>
      <span ref={bars} aria-hidden className="flex h-3 items-center gap-[1.5px]">
        {Array.from({ length: 12 }, (_, i) => (
          <span key={i} className="w-[2px] rounded-full bg-current"
            style={live
              ? { height: `${Math.max(12, barLevel(amplitude, i) * 100)}%`, transform: 'none', opacity: 1 }
              : { height: `${idleBar(i).height}%` }} />
        ))}
      </span>
    </button>
  );
}
