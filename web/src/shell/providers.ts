// The model providers, skills and agents the assistants choose from, and the per-surface model
// choices. Each store loads its table whole, keeps it in memory and writes its own rows, one
// write at a time.
import { create } from 'zustand';
import {
  deleteAgent, deleteProvider, deleteSkill, listAgents, listProviders, listSkills, saveAgent, saveProvider, saveSkill,
  type AgentPreset, type Provider, type Skill,
} from '../lib/db/controlPanel';
import { guardedKey, saveKey } from '../lib/state/values';
import { useModels } from '../lib/state/stores';
import { modelsKey, parseModels, modelFor as modelOf, type ModelSurface, type Models } from '../lib/state/assistants';
import { toast } from './toasts';
import { errorText } from './errors';

export type { AgentPreset, Provider, Skill };

export interface ClaudeModel {
  id: string;
  label: string;
  short: string;
}

export const CLAUDE_MODELS: ClaudeModel[] = [
  { id: 'claude-opus-4-8', label: 'Opus 4.8', short: 'opus-4.8' },
  { id: 'claude-sonnet-5', label: 'Sonnet 5', short: 'sonnet-5' },
  { id: 'claude-sonnet-4-6', label: 'Sonnet 4.6', short: 'sonnet-4.6' },
  { id: 'claude-fable-5', label: 'Fable 5', short: 'fable-5' },
  { id: 'claude-haiku-4-5-20251001', label: 'Haiku 4.5', short: 'haiku-4.5' },
];

export const DEFAULT_MODEL = 'claude-opus-4-8';

const models = (list: [string, string][]) => list.map(([id, label]) => ({ id, label }));

export const BUILTIN_PROVIDERS: Provider[] = [
  {
    id: 'builtin:anthropic', name: 'Anthropic (Claude)', kind: 'anthropic', baseUrl: '', keyRef: '', enabled: true, builtin: true,
    models: CLAUDE_MODELS.map(({ id, label }) => ({ id, label })),
  },
  {
    id: 'builtin:codex-cli', name: 'OpenAI (ChatGPT subscription)', kind: 'codex_cli', baseUrl: '', keyRef: '', enabled: true, builtin: true,
    models: models([
      ['gpt-5.6-sol', 'GPT-5.6 Sol'], ['gpt-5.6-terra', 'GPT-5.6 Terra'], ['gpt-5.6-luna', 'GPT-5.6 Luna'], ['gpt-5.5', 'GPT-5.5'],
      ['gpt-6-astra', 'GPT-6 Astra'], ['gpt-5.3-codex-spark', 'GPT-5.3 Codex Spark'],
    ]),
  },
  {
    id: 'builtin:gemini-cli', name: 'Google Gemini (CLI)', kind: 'gemini_cli', baseUrl: '', keyRef: '', enabled: true, builtin: true,
    models: models([['gemini-2.5-pro', 'Gemini 2.5 Pro'], ['gemini-2.5-flash', 'Gemini 2.5 Flash']]),
  },
  {
    id: 'builtin:cursor-sdk', name: 'Cursor (SDK)', kind: 'cursor_sdk', baseUrl: '', keyRef: 'builtin:cursor-sdk', enabled: true, builtin: true,
    models: models([['composer-2.5', 'Composer 2.5'], ['auto', 'Auto']]),
  },
];

/** The label of a model for views: the Claude list's label (or short label), else the id itself. */
export function modelLabel(id: string, short = false): string {
  const m = CLAUDE_MODELS.find((c) => c.id === id);
  return m ? (short ? m.short : m.label) : id;
}

const sameIds = (a: { id: string }[], b: { id: string }[]) => {
  const x = new Set(a.map((m) => m.id));
  const y = new Set(b.map((m) => m.id));
  return x.size === y.size && [...x].every((id) => y.has(id));
};

/** The rows to write so that every built-in exists with its shipped name and models. */
export function builtinRepairs(stored: Provider[]): Provider[] {
  const out: Provider[] = [];
  for (const b of BUILTIN_PROVIDERS) {
    const row = stored.find((p) => p.id === b.id);
    if (!row) {
      out.push({ ...b });
      continue;
    }
    let next = row;
    if (b.kind === 'cursor_sdk' && !row.keyRef.trim()) next = { ...next, keyRef: 'builtin:cursor-sdk' };
    if (row.name !== b.name || !sameIds(row.models, b.models)) next = { ...next, name: b.name, models: b.models.map((m) => ({ ...m })) };
    if (next !== row) out.push({ ...next, builtin: true });
  }
  return out;
}

/** Chains the writes of one store so they land in the order they were made. */
function serial() {
  let tail: Promise<unknown> = Promise.resolve();
  return <T>(work: () => Promise<T>): Promise<T> => {
    const next = tail.catch(() => {}).then(work);
    tail = next;
    return next;
  };
}

interface ProvidersState {
  providers: Provider[];
  loaded: boolean;
  load(): Promise<void>;
  save(p: Provider): Promise<void>;
  remove(id: string): Promise<void>;
  setEnabled(id: string, on: boolean): Promise<void>;
}

const providerWrites = serial();

export const useProviders = create<ProvidersState>((set, get) => ({
  providers: [],
  loaded: false,
  load: () =>
    providerWrites(async () => {
      try {
        let list = await listProviders();
        const repairs = builtinRepairs(list);
        if (repairs.length) {
          for (const p of repairs) {
            // A row whose stored models cannot be read is refused by the writer; it stays as it is.
            await saveProvider(p).catch((e) => console.error('[vorne] built-in provider not repaired', errorText(e)));
          }
          list = await listProviders();
        }
        set({ providers: list, loaded: true });
      } catch (e) {
        console.error('[vorne] providers not loaded', errorText(e));
        set({ providers: [], loaded: true });
      }
    }),
  save: (p) =>
    providerWrites(async () => {
      const existing = get().providers.find((x) => x.id === p.id);
      const row = existing ? { ...p, enabled: existing.enabled, builtin: existing.builtin } : p;
      await saveProvider(row);
      set({ providers: await listProviders() });
    }),
  remove: (id) =>
    providerWrites(async () => {
      await deleteProvider(id);
      set({ providers: await listProviders() });
    }),
  setEnabled: (id, on) =>
    providerWrites(async () => {
      const p = get().providers.find((x) => x.id === id);
      if (!p) throw new Error('Provider no longer exists');
      await saveProvider({ ...p, enabled: on });
      set({ providers: await listProviders() });
    }),
}));

const tools = (names: string[]) => names.map((name) => ({ kind: 'builtin', name }));

export const BUILTIN_SKILLS: Skill[] = [
  {
    id: 'builtin:web-research', name: 'Web Research', icon: '', accent: '#00e0ff', tools: tools(['WebSearch']), builtin: true,
    instructions: 'Search the web for primary, current sources. Prefer official docs and firsthand reports over summaries.',
  },
  {
    id: 'builtin:cite-sources', name: 'Cite Sources', icon: '', accent: '#00e0ff', tools: [], builtin: true,
    instructions: 'Back every non-obvious claim with a citation. Use [n] markers and list sources at the end.',
  },
  {
    id: 'builtin:code-reviewer', name: 'Code Reviewer', icon: '', accent: '#39ff88', tools: tools(['Read', 'Grep', 'Glob']), builtin: true,
    instructions: 'Review code for correctness, edge cases, and security. Report only high-confidence issues, most important first.',
  },
  {
    id: 'builtin:summarizer', name: 'Summarizer', icon: '', accent: '#b14cff', tools: [], builtin: true,
    instructions: 'Produce tight, faithful summaries. Lead with the conclusion, then the few facts that support it. No filler.',
  },
  {
    id: 'builtin:data-analyst', name: 'Data Analyst', icon: '', accent: '#e6ff3a', tools: tools(['Bash', 'Read']), builtin: true,
    instructions: 'Reason quantitatively. Show the steps, state assumptions explicitly, and sanity-check results.',
  },
  {
    id: 'builtin:note-taker', name: 'Note-Taker', icon: '', accent: '#39ff88', tools: [], builtin: true,
    instructions: 'Capture decisions, action items, and open questions as clean structured notes.',
  },
];

interface RecordStore<T extends { id: string }> {
  items: Record<string, T>;
  order: string[];
  loaded: boolean;
  load(): Promise<void>;
  list(): T[];
  get(id: string): T | undefined;
  save(item: T): Promise<void>;
  remove(id: string): Promise<void>;
}

function recordStore<T extends { id: string }>(
  what: string,
  read: () => Promise<T[]>,
  write: (item: T) => Promise<void>,
  erase: (id: string) => Promise<void>,
  seed: () => Promise<T[] | null> = async () => null,
) {
  const writes = serial();
  return create<RecordStore<T>>((set, get) => ({
    items: {},
    order: [],
    loaded: false,
    load: () =>
      writes(async () => {
        try {
          const list = (await seed()) ?? (await read());
          set({ items: Object.fromEntries(list.map((x) => [x.id, x])), order: list.map((x) => x.id), loaded: true });
        } catch (e) {
          console.error(`[vorne] ${what} not loaded`, errorText(e));
          set({ items: {}, order: [], loaded: true });
        }
      }),
    list: () => get().order.flatMap((id) => (get().items[id] ? [get().items[id]] : [])),
    get: (id) => get().items[id],
    save(item) {
      const { items, order } = get();
      set({ items: { ...items, [item.id]: item }, order: order.includes(item.id) ? order : [...order, item.id] });
      return writes(() => write(item));
    },
    remove(id) {
      const items = { ...get().items };
      delete items[id];
      set({ items, order: get().order.filter((x) => x !== id) });
      return writes(() => erase(id));
    },
  }));
}

export const useSkills = recordStore<Skill>('skills', listSkills, saveSkill, deleteSkill, async () => {
  const list = await listSkills();
  if (list.length) return list;
  for (const s of BUILTIN_SKILLS) await saveSkill(s);
  return listSkills();
});

export const useAgents = recordStore<AgentPreset>('agents', listAgents, saveAgent, deleteAgent);

interface ModelPrefsState {
  models: Models;
  modelFor(surface: ModelSurface): string;
  setModel(surface: ModelSurface, value: string): Promise<void>;
  hydrate(stored: unknown): void;
}

// Both model stores take the other window's choices on Reload Theirs.
const storedModelsKey = guardedKey(modelsKey, 'AI model choices', (models) => {
  useModelPrefs.setState({ models });
  useModels.getState().hydrate(models);
});

export const useModelPrefs = create<ModelPrefsState>((set, get) => ({
  models: parseModels(null),
  modelFor: (surface) => modelOf(get().models, surface),
  async setModel(surface, value) {
    const models = { ...get().models, [surface]: value };
    set({ models });
    try {
      await saveKey(storedModelsKey, models);
    } catch (e) {
      toast.error('Could not save AI preference', { body: errorText(e) });
    }
  },
  hydrate: (stored) => set({ models: parseModels(stored) }),
}));

/** Start-up: the three registries, after the preferences; each failure leaves its store empty. */
export async function loadAssistantRegistries(): Promise<void> {
  await Promise.all([useProviders.getState().load(), useSkills.getState().load(), useAgents.getState().load()]);
}
