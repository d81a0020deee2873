// Scanlark's preferences (model choice and voice) as one store, so that the Scanlark view and the
// Control Panel's Folderra page change the same value and never write over each other.
import { create } from 'zustand';
import { guardedKey, loadKey, saveKey } from './values';
import { DEFAULT_SCANLARK_MODEL, scanlarkKey, type ScanlarkPrefs } from './assistants';

/** The voices of the `tone` preference: the label is shown, the phrase goes into prompts. */
export interface Voice {
  key: string;
  label: string;
  blurb: string;
  phrase: string | null;
}

export const VOICES: Voice[] = [
  { key: 'neutral', label: 'Default', blurb: 'Clear and balanced — no special voice.', phrase: null },
  {
    key: 'director', label: 'Authoritative', blurb: 'Firm, structured, confident — The Director.',
    phrase: 'an authoritative Director — firm, clear and structured. State things as confident, non-negotiable facts in direct, declarative sentences. No hedging.',
  },
  {
    key: 'catalyst', label: 'Enthusiastic', blurb: 'High energy, contagious — The Catalyst.',
    phrase: 'an enthusiastic Catalyst — high-energy and genuinely excited about the material. Use vivid, dynamic language that pulls the reader in.',
  },
  {
    key: 'guide', label: 'Socratic', blurb: 'Curious, question-led — The Guide.',
    phrase: 'a Socratic Guide — curious and investigative. Frame insights as lines of inquiry, pose probing questions, and invite the reader to reason it through rather than handing down verdicts.',
  },
  {
    key: 'nurturer', label: 'Empathetic', blurb: 'Warm, patient, supportive — The Nurturer.',
    phrase: 'an empathetic Nurturer — warm, patient and supportive. Acknowledge difficulty, reassure, and break things down gently.',
  },
  {
    key: 'copilot', label: 'Facilitative', blurb: 'Casual, collaborative — The Co-Pilot.',
    phrase: 'a Facilitative Co-Pilot — casual and collaborative, like talking it through with a colleague over coffee. Use an easygoing, peer-to-peer register.',
  },
];


interface ScanlarkPrefsState extends ScanlarkPrefs {
  hydrate(): Promise<void>;
  setDefaultModel(value: string): Promise<void>;
  setPartModel(part: string, value: string): Promise<void>;
  setTone(key: string): Promise<void>;
}

export const useScanlarkPrefs = create<ScanlarkPrefsState>((set, get) => {
  // A change waits for the read in flight, so it lands on the stored values instead of the defaults
  // (writing the whole object before the read would put the default model over the stored one), and
  // bumps `edits`, so a read that began before it cannot put the old value back.
  let edits = 0;
  let reading: Promise<void> = Promise.resolve();
  const key = guardedKey(scanlarkKey, 'Scanlark preferences', ({ model, tone }) => set({ model, tone }));
  const change = async (next: () => Partial<ScanlarkPrefs>) => {
    await reading;
    edits += 1;
    set(next());
    const { model, tone } = get();
    return saveKey(key, { model, tone }).catch((e) => console.error('[vorne] scanlark preferences not saved', e));
  };
  return {
    model: { default_model: DEFAULT_SCANLARK_MODEL, per_part: {} },
    tone: 'neutral',
    hydrate() {
      const before = edits;
      reading = (async () => {
        try {
          const p = await loadKey(scanlarkKey);
          if (edits === before) set({ model: p.model, tone: p.tone });
        } catch (e) {
          console.error('[vorne] scanlark preferences not read', e);
        }
      })();
      return reading;
    },
    setDefaultModel: (value) => change(() => ({ model: { ...get().model, default_model: value } })),
    setPartModel: (part, value) => change(() => ({ model: { ...get().model, per_part: { ...get().model.per_part, [part]: value } } })),
    setTone: (key) => change(() => ({ tone: key })),
  };
});
