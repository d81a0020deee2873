// One shared one-second timer drives every clock of the shell and stops when nobody listens.
import { useEffect, useState } from 'react';

const subscribers = new Set<() => void>();
let timer: ReturnType<typeof setInterval> | null = null;

function subscribe(cb: () => void): () => void {
  subscribers.add(cb);
  timer ??= setInterval(() => subscribers.forEach((s) => s()), 1000);
  return () => {
    subscribers.delete(cb);
    if (subscribers.size === 0 && timer) {
      clearInterval(timer);
      timer = null;
    }
  };
}

/**
 * Whether a clock showing steps of `everyMs` must be drawn again: the time has passed into another
 * step (a clock of minutes changes at the minute, not a minute after it was first drawn).
 */
export function nextStep(last: number, t: number, everyMs: number): boolean {
  return Math.floor(t / everyMs) !== Math.floor(last / everyMs);
}

/** The current time, refreshed at each step of `everyMs` (a multiple of a second). */
export function useClock(everyMs: number): Date {
  const [now, setNow] = useState(() => new Date());
  useEffect(() => {
    let last = Date.now();
    return subscribe(() => {
      const t = Date.now();
      if (nextStep(last, t, everyMs)) {
        last = t;
        setNow(new Date(t));
      }
    });
  }, [everyMs]);
  return now;
}
