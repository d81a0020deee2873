// When the last key was pressed anywhere in the page, for the drawing loops that step aside while
// the user types: drawn in software, a frame of theirs holds the main thread that the key's own
// paint waits for.
let lastKey = -Infinity;
let watching = false;

/** Milliseconds since the last key press (Infinity before the first). */
export function sinceLastKey(): number {
  if (!watching) {
    watching = true;
    window.addEventListener('keydown', () => (lastKey = performance.now()), { capture: true, passive: true });
  }
  return performance.now() - lastKey;
}
