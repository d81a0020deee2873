// When Model Assist stops its autonomous rounds: judged from the reviews of the current pass.
import type { Review } from './pipeline';

export const MAX_ROUNDS = 12;
export const TURN_TIMEOUT_MS = 8 * 60 * 1000;
export const SILENCE_LOG_MS = 15_000;
export const HARD_CEILING = 6;
export const SUCCESS_FIDELITY = 0.85;

export interface LoopEntry { fidelity: number; action: Review['action']; signature: string }
export type StopVerdict = { stop: false } | { stop: true; success: boolean; reason: string };

export const STUCK_TEXT = 'two turns in a row with no recorded review — the model may be stuck or waiting on you; check the transcript above.';

export function loopEntry(review: Review): LoopEntry {
  return {
    fidelity: typeof review.estimatedFidelity === 'number' ? review.estimatedFidelity : (review.aiVisionScore ?? 0),
    action: review.action,
    signature: (review.mismatches ?? []).join('|'),
  };
}

/** The verdict after a round, from the loop history of one pass (oldest first). */
export function judgeLoop(history: LoopEntry[]): StopVerdict {
  const last = history.at(-1);
  if (!last) return { stop: false };
  if (last.action === 'continue' && last.fidelity >= SUCCESS_FIDELITY) return { stop: true, success: true, reason: 'pass accepted' };
  if (last.action === 'request-input') return { stop: true, success: true, reason: 'the model asked for your input' };
  if (last.action === 'stop') return { stop: true, success: true, reason: 'the model stopped' };
  const n = history.length;
  if (n >= 3) {
    const [a, b, c] = history.slice(-3);
    if (a.signature === b.signature && b.signature === c.signature)
      return { stop: true, success: false, reason: 'repeated defects — the same mismatches three rounds in a row; say what to change' };
  }
  if (n >= 4) {
    const f = history.slice(-4).map((e) => e.fidelity);
    const d = [f[1] - f[0], f[2] - f[1], f[3] - f[2]];
    const alternates = d.every((x) => x !== 0) && Math.sign(d[0]) !== Math.sign(d[1]) && Math.sign(d[1]) !== Math.sign(d[2]);
    if (alternates && f[3] - f[0] < 0.02) return { stop: true, success: false, reason: 'oscillation — fidelity keeps going up and down without gaining' };
  }
  if (n >= 3) {
    const [a, , c] = history.slice(-3);
    if (c.fidelity - a.fidelity < 0.02 && c.fidelity < SUCCESS_FIDELITY)
      return { stop: true, success: false, reason: 'plateau — fidelity gained less than 0.02 over three rounds' };
  }
  if (n >= HARD_CEILING) return { stop: true, success: false, reason: `hard ceiling of ${HARD_CEILING} reviews for this pass` };
  return { stop: false };
}

/** Counts rounds without a new review; two in a row stop the loop. */
export function stuckVerdict(roundsWithoutReview: number): StopVerdict {
  return roundsWithoutReview >= 2 ? { stop: true, success: false, reason: STUCK_TEXT } : { stop: false };
}

/** Mulberry32: the seeded generator of repetition systems. */
export function mulberry32(seed: number): () => number {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}
