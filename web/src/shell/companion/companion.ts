// The companion's state and rules: where the card sits, when a release is a fling, the mode it
// shows, its check-in bubble, the clip tester, and the clip names of other characters.
import { create } from 'zustand';

export const CARD_W = 300;
export const CARD_H = 460;

export const defaultPlace = (w: number, h: number) => ({ left: Math.max(8, w - 324), top: Math.max(36, h - 556) });

export const clampPlace = (p: { left: number; top: number }, w: number, h: number) => ({
  left: Math.min(Math.max(p.left, 8), Math.max(8, w - 308)),
  top: Math.min(Math.max(p.top, 36), Math.max(36, h - 468)),
});

export const DRAG_THRESHOLD = 3;
export const FLING_SPEED = 1.3;
export const STALE_MOVE_MS = 90;

/** A release dismisses when flung fast enough or dropped with its centre off the page. */
export function releaseDismisses(
  velocity: { vx: number; vy: number },
  lastMoveAgoMs: number,
  centre: { x: number; y: number },
  page: { w: number; h: number },
): boolean {
  const speed = lastMoveAgoMs > STALE_MOVE_MS ? 0 : Math.hypot(velocity.vx, velocity.vy);
  const off = centre.x < 0 || centre.y < 0 || centre.x > page.w || centre.y > page.h;
  return off || speed > FLING_SPEED;
}

/** The pointer's velocity while dragging, shared with the figure's swing. */
export const drag = { dragging: false, vx: 0, vy: 0 };

export type Mode = 'idle' | 'listening' | 'working' | 'speaking' | 'thinking';

export const MODE_STYLE: Record<Mode, { color: string; energy: number }> = {
  idle: { color: '#00e0ff', energy: 0.15 },
  listening: { color: '#39ff88', energy: 0.4 },
  thinking: { color: '#b14cff', energy: 0.5 },
  working: { color: '#e6ff3a', energy: 0.85 },
  speaking: { color: '#00e0ff', energy: 0.6 },
};

export function modeOf(s: { voiceStatus: string; running: boolean; toolRunning: boolean; responding: boolean }): Mode {
  if (s.voiceStatus === 'listening' || s.voiceStatus === 'recording') return 'listening';
  if (!s.running) return 'idle';
  if (s.toolRunning) return 'working';
  if (s.responding) return 'speaking';
  return 'thinking';
}

export const targetEnergy = (mode: Mode, amplitude: number) =>
  MODE_STYLE[mode].energy + (mode === 'listening' ? 1.1 * amplitude : 0);

/** The shown energy's step toward its target in one frame. */
export const easeEnergy = (shown: number, target: number, dt: number) => shown + (Math.min(1, target) - shown) * Math.min(1, 6 * dt);

export const BUBBLE_MS = 14_000;

interface PromptState {
  prompt: string | null;
  gestureNonce: number;
  /** A check-in: the bubble with the agreeing gesture. */
  ask(line: string): void;
  show(text: string): void;
  clear(): void;
}

export const useCompanionPrompt = create<PromptState>((set) => ({
  prompt: null,
  gestureNonce: 0,
  ask: (line) => set((s) => ({ prompt: line, gestureNonce: s.gestureNonce + 1 })),
  show: (text) => set({ prompt: text }),
  clear: () => set({ prompt: null }),
}));

interface DebugState {
  testMode: boolean;
  index: number;
  names: string[];
  toggleTestMode(): void;
  setNames(names: string[]): void;
  step(by: number): void;
}

export const useCompanionDebug = create<DebugState>((set) => ({
  testMode: false,
  index: 0,
  names: [],
  toggleTestMode: () => set((s) => ({ testMode: !s.testMode })),
  setNames: (names) => set((s) => ({ names, index: Math.min(s.index, Math.max(0, names.length - 1)) })),
  step: (by) => set((s) => ({ index: s.names.length ? (s.index + by + s.names.length) % s.names.length : 0 })),
}));

// ---- clips -------------------------------------------------------------------------------------

export const DEFAULT_IDLE = 'Idle_15';
export const DEFAULT_GESTURES = [
  'Agree_Gesture', 'All_Night_Dance', 'FunnyDancing_02', 'Angry_To_Tantrum_Sit', 'Crawl_and_Look_Back', 'Depressed_Full_Turn_Left',
  'Walking', 'Running', 'Confident_Walk', 'Formal_Bow', 'Ground_Flip_and_Sweep_Up', 'Idle_10', 'Angry_Ground_Stomp_1',
];

const firstWith = (names: string[], ...words: string[]) => {
  for (const w of words) {
    const hit = names.find((n) => n.toLowerCase().includes(w));
    if (hit) return hit;
  }
  return undefined;
};

/** The idle of a character other than the default: by name, else its first clip. */
export const idleClip = (names: string[]) => firstWith(names, 'idle') ?? firstWith(names, 'swim') ?? firstWith(names, 'walk') ?? names[0];

/** The clip played once when the character is chosen. */
export const selectionClip = (names: string[]) =>
  names.find((n) => /spin|jump|power/i.test(n)) ?? firstWith(names, 'run') ?? firstWith(names, 'walk') ?? idleClip(names);

export const randomClips = (names: string[]) => names.filter((n) => /run|walk|spin|jump/i.test(n));

export const isRootBone = (name: string) => /hips|pelvis|root/i.test(name);

/** A random gesture other than the last one. */
export function nextGesture(available: string[], last: string | null, random = Math.random): string | null {
  const pool = available.filter((n) => n !== last);
  return pool.length ? pool[Math.floor(random() * pool.length)] : null;
}

/** One step of a damped spring (stiffness 95, damping 11) toward its target. */
export function springStep(s: { x: number; v: number }, target: number, dt: number): { x: number; v: number } {
  const a = 95 * (target - s.x) - 11 * s.v;
  const v = s.v + a * dt;
  return { x: s.x + v * dt, v };
}

export const swingTargets = (dragging: boolean, vx: number, vy: number) =>
  dragging
    ? { roll: Math.max(-0.7, Math.min(0.7, -0.22 * vx)), pitch: Math.max(-0.5, Math.min(0.5, 0.16 * vy)) }
    : { roll: 0, pitch: 0 };
