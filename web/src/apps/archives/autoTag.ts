// Automatic tags for untagged notes: a background request some seconds after the last save, once
// per note and session, and only with the user's consent for notes.
import { analyzeText, runBackgroundAi, ANALYSIS_CANCELLED } from '../../shell/connectorRouter';
import { toast } from '../../shell/toasts';
import { errorText } from '../../shell/errors';
import { parseTags, useNotes } from './notes';

export const AUTO_TAG_DELAY_MS = 8000;
export const AUTO_TAG_MIN_CHARS = 280;

const timers = new Map<string, ReturnType<typeof setTimeout>>();
const attempted = new Set<string>();
const inFlight = new Set<string>();
let enabled = false;

export const noteAutoTagBusy = () => inFlight.size > 0;

export function setNoteAutoTagEnabled(on: boolean): void {
  enabled = on;
  if (!on) {
    for (const t of timers.values()) clearTimeout(t);
    timers.clear();
  }
}

export function tagPrompt(title: string, plaintext: string): string {
  return (
    'Suggest 3-5 short lowercase topic tags for this note. Single words or short hyphenated phrases. ' +
    'No #, no explanation — output ONLY a comma-separated list.\n\n' +
    `Title: ${title || 'Untitled'}\n\n${plaintext.slice(0, 4000)}`
  );
}

export function scheduleNoteAutoTag(id: string): void {
  if (!enabled) return;
  clearTimeout(timers.get(id));
  timers.set(
    id,
    setTimeout(() => {
      timers.delete(id);
      void tagNow(id);
    }, AUTO_TAG_DELAY_MS),
  );
}

/** One tagging attempt for the note, when it qualifies; exported for the tests. */
export async function tagNow(id: string): Promise<void> {
  const note = useNotes.getState().notes[id];
  if (!enabled || !note || note.tags.length > 0 || attempted.has(id) || inFlight.has(id)) return;
  if (note.plaintext.trim().length < AUTO_TAG_MIN_CHARS) return;
  attempted.add(id);
  inFlight.add(id);
  const { title, plaintext } = note;
  try {
    const reply = await runBackgroundAi('notes', (signal) => analyzeText(tagPrompt(title, plaintext), 'archives', signal));
    if (reply === null) {
      attempted.delete(id);
      return;
    }
    const now = useNotes.getState().notes[id];
    if (!now) return;
    if (now.title !== title || now.plaintext !== plaintext) {
      attempted.delete(id);
      return;
    }
    if (now.tags.length > 0) return;
    for (const tag of parseTags(reply)) await useNotes.getState().addTag(id, tag);
  } catch (e) {
    const text = errorText(e);
    if (text === ANALYSIS_CANCELLED) return;
    attempted.delete(id);
    console.error('[vorne] automatic note tagging failed', text);
    toast.warning('Automatic note tagging failed', { body: text, dedupeKey: 'note-auto-tag' });
  } finally {
    inFlight.delete(id);
  }
}

export function resetAutoTagForTests(): void {
  setNoteAutoTagEnabled(false);
  attempted.clear();
  inFlight.clear();
}
