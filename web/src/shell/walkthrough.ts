// The first-run tour of the dock. It starts by itself once per run unless it was finished or
// skipped before, or the database already holds the user's data.
import { create } from 'zustand';
import { getAppState, setAppState, hasAnyUserData } from '../lib/db';

export const ONBOARDING_KEY = 'onboarding.completed';

export interface WalkStep {
  anchor: string;
  title: string;
  body: string;
}

export const STEPS: WalkStep[] = [
  {
    anchor: 'dock',
    title: 'Your dock',
    body: 'Every app lives here. Click an icon to open it as a window you can move, resize and full-screen.',
  },
  {
    anchor: 'spotlight',
    title: 'Spotlight · ⌘K',
    body: 'One box to search apps, files and notes — and to run any command. Type “>” to search commands only.',
  },
  {
    anchor: 'app-archives',
    title: 'Folderra · ⌘1',
    body: 'Your notes, journal, projects and media. Capture with ⌘⇧N; ask your whole archive with ⌘⇧A.',
  },
  {
    anchor: 'app-vorne',
    title: 'Vorne · ⌘2',
    body: 'The AI code editor. Open a folder, then select code and press ⌘K to edit it inline with Claude.',
  },
  {
    anchor: 'app-canvix',
    title: 'Canvix · ⌘3',
    body: 'The design studio — canvas, vector, prototypes, and export-to-code. Press ⌘L any time for L.U.M.I.S.',
  },
];

interface WalkthroughState {
  active: boolean;
  step: number;
  start(): void;
  next(): void;
  back(): void;
  dismiss(): void;
}

export interface CompletionStore {
  read(): Promise<unknown>;
  write(): Promise<void>;
  hasUserData(): Promise<boolean>;
}

const appState: CompletionStore = {
  read: () => getAppState(ONBOARDING_KEY),
  write: () => setAppState(ONBOARDING_KEY, true),
  hasUserData: hasAnyUserData,
};

let store: CompletionStore = appState;
export function setCompletionStore(s: CompletionStore): void {
  store = s;
}

// A failed write is only logged: the tour closes all the same and may come back next launch.
function markCompleted(): void {
  store.write().catch((e) => console.error('[vorne] onboarding.completed not saved', e));
}

export const useWalkthrough = create<WalkthroughState>((set, get) => ({
  active: false,
  step: 1,
  start: () => set({ active: true, step: 1 }),
  next() {
    if (!get().active) return;
    if (get().step >= STEPS.length) return get().dismiss();
    set({ step: get().step + 1 });
  },
  back() {
    if (get().active && get().step > 1) set({ step: get().step - 1 });
  },
  dismiss() {
    if (!get().active) return;
    set({ active: false, step: 1 });
    markCompleted();
  },
}));

let autoStarted = false;
/** Once per run, after loading and with the gate open. */
export async function autoStartWalkthrough(): Promise<boolean> {
  if (autoStarted) return false;
  autoStarted = true;
  try {
    if ((await store.read()) != null) return false;
    if (await store.hasUserData()) {
      markCompleted();
      return false;
    }
  } catch (e) {
    console.error('[vorne] walkthrough check failed', e);
    return false;
  }
  useWalkthrough.getState().start();
  return true;
}

/** For tests: lets the automatic start happen again. */
export function resetAutoStart(): void {
  autoStarted = false;
}
