// Whether an app's window is on screen. A minimized window, or one beneath a maximized or
// full-screen window, stays mounted so that its app keeps its state; its drawing loops pause.
import { createContext, useContext, useEffect, useRef } from 'react';

export const WindowShown = createContext(true);

/** Whether the calling app's window can be seen (true outside a window). */
export function useWindowShown(): boolean {
  return useContext(WindowShown);
}

export interface FrameLoop {
  /** As requestAnimationFrame, for the loop's one pending frame; held back while the window is hidden. */
  request(frame: FrameRequestCallback): void;
  cancel(): void;
}

/**
 * Frames for a drawing loop that pause while `shown()` is false: a frame asked for then is held and
 * asked for again once `wake()` is called with the window shown.
 */
export function frameLoop(shown: () => boolean): FrameLoop & { wake(): void } {
  let raf = 0;
  let held: FrameRequestCallback | null = null;
  return {
    request(frame) {
      if (shown()) {
        held = null;
        raf = requestAnimationFrame(frame);
      } else held = frame;
    },
    cancel() {
      cancelAnimationFrame(raf);
      held = null;
    },
    wake() {
      if (!held || !shown()) return;
      const frame = held;
      held = null;
      raf = requestAnimationFrame(frame);
    },
  };
}

/** A frame loop of the calling app's window: it pauses while the window is hidden and resumes when shown. */
export function useFrameLoop(): FrameLoop {
  const shown = useWindowShown();
  const live = useRef(shown);
  live.current = shown;
  const loop = useRef<ReturnType<typeof frameLoop> | null>(null);
  loop.current ??= frameLoop(() => live.current);
  useEffect(() => {
    if (shown) loop.current?.wake();
  }, [shown]);
  return loop.current;
}
