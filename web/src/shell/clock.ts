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

/** The current time, refreshed every `everyMs` (a multiple of a second). */
export function useClock(everyMs: number): Date {
  const [now, setNow] = useState(() => new Date());
  useEffect(() => {
    let last = Date.now();
    return subscribe(() => {
      const t = Date.now();
      if (t - last >= everyMs - 50) {
        last = t;
        setNow(new Date(t));
      }
    });
  }, [everyMs]);
  return now;
}
