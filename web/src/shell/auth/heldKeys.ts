// Keys typed while the screen locks. Between the lock command and the moment the lock screen's
// password field has the focus (the desktop is torn down, a splash may run, the machine may be
// busy), nothing on the page would take them; they are held here and handed to the lock screen
// when it mounts, and while it shows, keys that reach anything but its form go to the password.

// A typed character, or one of the two editing keys the password field answers.
export type HeldKey = string;

let held: HeldKey[] = [];
let sink: ((key: HeldKey) => void) | null = null;
let listening = false;

function onKey(e: KeyboardEvent) {
  if (e.isComposing) return;
  const target = e.target instanceof Element ? e.target : null;
  // The lock screen's own fields and buttons take their keys as usual.
  if (target?.closest('[data-lock-screen] form')) return;
  const plain = !e.ctrlKey && !e.metaKey && !e.altKey;
  const key = plain && e.key.length === 1 ? e.key : e.key === 'Backspace' || e.key === 'Enter' ? e.key : null;
  if (key === null) return;
  e.preventDefault();
  e.stopImmediatePropagation();
  if (sink) sink(key);
  else held.push(key);
}

/** Starts holding the keys typed from now on (idempotent). */
export function holdKeys() {
  if (listening || typeof window === 'undefined') return;
  window.addEventListener('keydown', onKey, true);
  listening = true;
}

/** Stops holding and forgets what was held. */
export function releaseKeys() {
  if (listening) window.removeEventListener('keydown', onKey, true);
  listening = false;
  held = [];
  sink = null;
}

/** Replays the held keys into `to`, and sends it every stray key until the returned release runs. */
export function attachKeys(to: (key: HeldKey) => void): () => void {
  holdKeys();
  const replay = held;
  held = [];
  sink = to;
  for (const key of replay) to(key);
  return () => {
    if (sink === to) releaseKeys();
  };
}
