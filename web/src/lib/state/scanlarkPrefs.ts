// Scanlark's preferences (model choice and voice) as one store, so that the Scanlark view and the
// Control Panel's Folderra page change the same value and never write over each other.
import { create } from 'zustand';
import { loadKey, saveKey } from './values';
import { DEFAULT_SCANLARK_MODEL, scanlarkKey, type ScanlarkPrefs } from './assistants';

interface ScanlarkPrefsState extends ScanlarkPrefs {
  hydrate(): Promise<void>;
  setDefaultModel(value: string): Promise<void>;
  setPartModel(part: string, value: string): Promise<void>;
  setTone(key: string): Promise<void>;
}

export const useScanlarkPrefs = create<ScanlarkPrefsState>((set, get) => {
  const write = () => {
    const { model, tone } = get();
    return saveKey(scanlarkKey, { model, tone }).catch((e) => console.error('[vorne] scanlark preferences not saved', e));
  };
  return {
    model: { default_model: DEFAULT_SCANLARK_MODEL, per_part: {} },
    tone: 'neutral',
    async hydrate() {
      try {
        const p = await loadKey(scanlarkKey);
        set({ model: p.model, tone: p.tone });
      } catch (e) {
        console.error('[vorne] scanlark preferences not read', e);
      }
    },
    setDefaultModel(value) {
      set({ model: { ...get().model, default_model: value } });
      return write();
    },
    setPartModel(part, value) {
      set({ model: { ...get().model, per_part: { ...get().model.per_part, [part]: value } } });
      return write();
    },
    setTone(key) {
      set({ tone: key });
      return write();
    },
  };
});
