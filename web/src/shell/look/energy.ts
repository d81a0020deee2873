// The energy core's numbers: its palette for a hue, its particle counts and the spark rule.
export type CoreMode = 'launch' | 'idle';

export interface Palette {
  low: string;
  mid: string;
  hot: string;
  rim: string;
  particles: string;
}

const hsl = (h: number, l: number) => `hsl(${((h % 360) + 360) % 360}, 100%, ${l}%)`;

/** Without a hue the core is red. */
export function corePalette(hue?: number | null): Palette {
  if (hue === undefined || hue === null || !Number.isFinite(hue)) {
    return { low: '#520010', mid: '#ff1a3c', hot: '#ffeef0', rim: '#ff3d7a', particles: '#ff2a48' };
  }
  return { low: hsl(hue, 16), mid: hsl(hue, 55), hot: hsl(hue, 96), rim: hsl(hue - 24, 62), particles: hsl(hue, 58) };
}

export function particleCount(mode: CoreMode, reducedMotion: boolean, reducedGlass: boolean): number {
  if (mode === 'launch') return reducedMotion ? 140 : reducedGlass ? 850 : 1600;
  return reducedMotion || reducedGlass ? 220 : 520;
}

export const SPARK_TAU_MS = 300;
export const SPARK_LIFE_MS = 1500;
export const SPARK_KEEP_MS = 1400;
export const SPARK_CAP = 2.4;

/** Adds a spark at `now`, dropping those older than 1400 ms. */
export function addSpark(sparks: number[], now: number): number[] {
  return [...sparks.filter((t) => now - t <= SPARK_KEEP_MS), now];
}

/** Each spark counts exp(−age / 300 ms) for 1500 ms; the sum is capped at 2.4. */
export function sparkEnergy(sparks: number[], now: number): number {
  let sum = 0;
  for (const t of sparks) {
    const age = now - t;
    if (age >= 0 && age < SPARK_LIFE_MS) sum += Math.exp(-age / SPARK_TAU_MS);
  }
  return Math.min(SPARK_CAP, sum);
}

// Sparks from anywhere on the page (typing on the lock screen, fast pointer moves) reach every core.
let sparks: number[] = [];
export const spark = (now = performance.now()) => void (sparks = addSpark(sparks, now));
export const currentEnergy = (now = performance.now()) => sparkEnergy(sparks, now);
