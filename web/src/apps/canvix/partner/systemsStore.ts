// The design systems store: the stored systems with the shipped ones inserted on first load, and
// the active choice.
import { create } from 'zustand';
import { deleteDesignSystem, getActiveDesignSystemId, listDesignSystems, saveDesignSystem, setActiveDesignSystemId } from '../../../lib/db/designSystems';
import { BUILTIN_DESIGN_SYSTEMS } from './builtins';
import { normalizeDesignSystem, type DesignSystem } from './designSystem';

interface SystemsState {
  systems: DesignSystem[];
  activeId: string | null;
  loaded: boolean;
}

export const useDesignSystems = create<SystemsState>(() => ({ systems: [], activeId: null, loaded: false }));
const set = useDesignSystems.setState;
const get = useDesignSystems.getState;

async function readAll(): Promise<DesignSystem[]> {
  return (await listDesignSystems()).map((r) => normalizeDesignSystem(r, r.id)).filter((d): d is DesignSystem => d !== null);
}

// One load at a time: the plug-in's activation and the partner panel may both ask for it.
let loading: Promise<void> | null = null;

async function loadOnce(): Promise<void> {
  try {
    let systems = await readAll();
    const have = new Set(systems.map((d) => d.id));
    const now = Date.now();
    const missing = BUILTIN_DESIGN_SYSTEMS.filter((d) => !have.has(d.id));
    for (const d of missing) await saveDesignSystem({ ...d, createdAt: now, updatedAt: now } as unknown as Parameters<typeof saveDesignSystem>[0]);
    if (missing.length) systems = await readAll();
    let activeId = await getActiveDesignSystemId();
    if (!activeId && systems.length) {
      activeId = systems[0].id;
      await setActiveDesignSystemId(activeId);
    }
    set({ systems, activeId, loaded: true });
  } catch {
    set({ systems: [], activeId: null, loaded: true });
  }
}

export const designSystems = {
  load(): Promise<void> {
    loading ??= loadOnce().finally(() => {
      loading = null;
    });
    return loading;
  },
  active(): DesignSystem | null {
    const s = get();
    return s.systems.find((d) => d.id === s.activeId) ?? null;
  },
  async setActive(id: string | null): Promise<void> {
    set({ activeId: id });
    await setActiveDesignSystemId(id).catch(() => undefined);
  },
  async save(ds: DesignSystem): Promise<void> {
    const systems = get().systems;
    const i = systems.findIndex((d) => d.id === ds.id);
    set({ systems: i >= 0 ? systems.map((d, j) => (j === i ? ds : d)) : [...systems, ds] });
    await saveDesignSystem(ds as unknown as Parameters<typeof saveDesignSystem>[0]);
  },
  async remove(id: string): Promise<void> {
    const s = get();
    const target = s.systems.find((d) => d.id === id);
    if (!target || target.builtin) return;
    const systems = s.systems.filter((d) => d.id !== id);
    const activeId = s.activeId === id ? (systems[0]?.id ?? null) : s.activeId;
    set({ systems, activeId });
    await deleteDesignSystem(id);
    await setActiveDesignSystemId(activeId);
  },
};
