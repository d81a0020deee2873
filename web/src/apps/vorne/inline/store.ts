// The one inline edit of the editor (its card, request and received text) and the autocomplete
// setting with the last request's latency.
import { create } from 'zustand';
import { keyHint } from '../../../shell/hotkeys';

export type InlineMode = 'edit' | 'ask';

/** What the focused editor's selection gives an inline edit. */
export interface SelectionContext {
  path: string;
  language: string;
  selectionText: string;
  selStart: number;
  selEnd: number;
  fullContent: string;
  contextBefore: string;
  contextAfter: string;
}

interface InlineState {
  visible: boolean;
  prompt: string;
  mode: InlineMode;
  streaming: boolean;
  done: boolean;
  error: string | null;
  streamId: string | null;
  ctx: SelectionContext | null;
  streamedReplacement: string;
  /** An edit region exists in the file (the card is then in review). */
  hasRegion: boolean;
  /** The prompt of the last ask, for "Do it". */
  lastQuestion: string;
  show(ctx: SelectionContext): void;
  setPrompt(prompt: string): void;
  startStream(id: string, mode: InlineMode): void;
  appendDelta(text: string): void;
  setFinal(text: string): void;
  finishStream(): void;
  setError(message: string): void;
  reset(): void;
}

const INITIAL = {
  visible: false,
  prompt: '',
  mode: 'edit' as InlineMode,
  streaming: false,
  done: false,
  error: null,
  streamId: null,
  ctx: null,
  streamedReplacement: '',
  hasRegion: false,
  lastQuestion: '',
};

export const useInlineEdit = create<InlineState>((set) => ({
  ...INITIAL,
  show: (ctx) => set({ ...INITIAL, visible: true, ctx }),
  setPrompt: (prompt) => set({ prompt }),
  startStream: (streamId, mode) => set({ streamId, mode, streaming: true, done: false, error: null, streamedReplacement: '' }),
  appendDelta: (text) => set((s) => ({ streamedReplacement: s.streamedReplacement + text })),
  setFinal: (text) => set({ streamedReplacement: text }),
  finishStream: () => set({ streaming: false, streamId: null, done: true }),
  setError: (error) => set({ error, streaming: false, streamId: null }),
  reset: () => set(INITIAL),
}));

export type CardPhase = 'input' | 'streaming' | 'answer' | 'review';

export function phaseOf(s: Pick<InlineState, 'streaming' | 'done' | 'mode' | 'hasRegion'>): CardPhase {
  if (s.streaming) return 'streaming';
  if (s.done && s.mode === 'ask') return 'answer';
  if ((s.done && s.mode === 'edit') || s.hasRegion) return 'review';
  return 'input';
}

export function placeholderOf(phase: CardPhase): string {
  if (phase === 'review') return keyHint('Refine further… (⌘↵ accept · esc reject)');
  if (phase === 'answer') return keyHint('Ask again… (⌥↵)');
  return keyHint('Edit selection… (↵ edit · ⌥↵ ask)');
}

interface AutocompleteState {
  enabled: boolean;
  lastLatencyMs: number | null;
  toggle(): boolean;
  setEnabled(on: boolean): void;
  reportLatency(ms: number): void;
}

export const useAutocomplete = create<AutocompleteState>((set, get) => ({
  enabled: true,
  lastLatencyMs: null,
  toggle: () => {
    const on = !get().enabled;
    set({ enabled: on });
    return on;
  },
  setEnabled: (enabled) => set({ enabled }),
  reportLatency: (ms) => set({ lastLatencyMs: Math.round(ms) }),
}));

export const TAB_AUTOCOMPLETE_REASON = "Wait for Vorne's autocomplete request to finish before disabling the plugin.";
export const INLINE_REFUSAL = 'Accept, reject, or close the Vorne inline edit before disabling the plugin.';

/** Whether an open or running inline edit keeps the editor plug-in from being disabled. */
export const inlineEditBlocks = () => {
  const s = useInlineEdit.getState();
  return s.visible || s.streaming;
};

/** What the text editors provide once their chunk has loaded. */
export const inlineHooks = {
  open: (): boolean => false,
  reject: (): void => useInlineEdit.getState().reset(),
  available: (): boolean => false,
  event: (_kind: 'delta' | 'final' | 'done' | 'error', _payload: unknown): void => {},
};
