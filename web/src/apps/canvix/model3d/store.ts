// The 3D model studio's store: the active model project's document (kept in the projects'
// document map and saved by their autosave), the view toggles, the tool log and the last render.
import { create } from 'zustand';
import { ulid } from '../../../lib/ulid';
import { noteEdit, useCanvixOtherDocs } from '../projects';
import { emptySpec, type ModelSpec } from './pipeline';
import type { RenderEvidence } from './tools';

export interface ModelReference { assetId: string; filePath: string; w: number; h: number }
export interface ModelDoc { spec: ModelSpec; reference: ModelReference | null }

export const newModelDoc = (): ModelDoc => ({ spec: emptySpec(), reference: null });

export const MODEL_DOC_INVALID = 'This 3D model project could not be read: its stored data is not a model document.';

const isObj = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const list = (v: unknown) => (Array.isArray(v) ? v.filter(isObj) : []);

/** The stored document, with anything missing from the sheet filled in; refuses what is not one. */
export function loadModelDocument(raw: unknown): ModelDoc {
  if (!isObj(raw) || !isObj(raw.spec)) throw new Error(MODEL_DOC_INVALID);
  const s = raw.spec;
  if (s.schemaVersion !== undefined && s.schemaVersion !== '2.0') throw new Error(MODEL_DOC_INVALID);
  const base = emptySpec();
  const psa = isObj(s.preSpecAssessment) ? s.preSpecAssessment : {};
  const inventory = isObj(psa.detailInventory) ? psa.detailInventory : {};
  const loop = isObj(s.selfCorrectLoop) && isObj(s.selfCorrectLoop.visualAcceptance) ? s.selfCorrectLoop.visualAcceptance : {};
  const spec: ModelSpec = {
    ...base,
    ...s,
    schemaVersion: '2.0',
    name: typeof s.name === 'string' ? s.name : '',
    sourceImage: typeof s.sourceImage === 'string' ? s.sourceImage : '',
    preSpecAssessment: {
      ...base.preSpecAssessment,
      ...psa,
      objectClass: isObj(psa.objectClass) ? psa.objectClass : {},
      complexity: isObj(psa.complexity) ? psa.complexity : {},
      detailInventory: { ...inventory, details: list(inventory.details) as ModelSpec['preSpecAssessment']['detailInventory']['details'] },
      anatomy: isObj(psa.anatomy) ? psa.anatomy : null,
    },
    qualityContract: isObj(s.qualityContract) ? s.qualityContract : {},
    components: list(s.components) as unknown as ModelSpec['components'],
    materials: list(s.materials) as unknown as ModelSpec['materials'],
    repetitionSystems: list(s.repetitionSystems) as unknown as ModelSpec['repetitionSystems'],
    featureReviewTargets: list(s.featureReviewTargets) as unknown as ModelSpec['featureReviewTargets'],
    reviewHistory: list(s.reviewHistory) as unknown as ModelSpec['reviewHistory'],
    selfCorrectLoop: {
      visualAcceptance: {
        ...base.selfCorrectLoop.visualAcceptance,
        ...loop,
        featureReviewPolicy: {
          ...base.selfCorrectLoop.visualAcceptance.featureReviewPolicy,
          ...(isObj(loop.featureReviewPolicy) ? loop.featureReviewPolicy : {}),
        },
      },
    },
  };
  const r = raw.reference;
  const reference =
    isObj(r) && typeof r.filePath === 'string' && typeof r.w === 'number' && typeof r.h === 'number'
      ? { assetId: typeof r.assetId === 'string' ? r.assetId : '', filePath: r.filePath, w: r.w, h: r.h }
      : null;
  return { spec, reference };
}

export type LogEntry =
  | { id: string; kind: 'tool'; name: string; label: string; ok: boolean; error?: string }
  | { id: string; kind: 'sheet'; path: string; dataUrl: string; pass: string }
  | { id: string; kind: 'stop'; reason: string; success: boolean }
  | { id: string; kind: 'message'; role: 'user' | 'assistant' | 'note'; text: string };

export interface ModelState {
  projectId: string | null;
  doc: ModelDoc | null;
  loadError: string | null;
  turntable: boolean;
  overlay: boolean;
  assistOpen: boolean;
  lastRender: RenderEvidence | null;
  log: LogEntry[];
}

export const useModelStore = create<ModelState>(() => ({
  projectId: null,
  doc: null,
  loadError: null,
  turntable: true,
  overlay: false,
  assistOpen: true,
  lastRender: null,
  log: [],
}));

const get = () => useModelStore.getState();

type Unsaved<E> = E extends LogEntry ? Omit<E, 'id'> : never;
export type NewEntry = Unsaved<LogEntry>;

export const modelOps = {
  /** Takes the stored document of a project; a document it refuses is shown and never written. */
  hydrate(projectId: string, raw: unknown): void {
    if (get().projectId === projectId && get().doc) return;
    const fresh = get().projectId !== projectId;
    try {
      const doc = loadModelDocument(raw);
      useModelStore.setState({ projectId, doc, loadError: null, ...(fresh ? { lastRender: null, log: [] } : {}) });
    } catch (e) {
      useModelStore.setState({ projectId, doc: null, loadError: (e as Error).message, ...(fresh ? { lastRender: null, log: [] } : {}) });
    }
  },
  /** Writes a changed document for the active model project and schedules its save. */
  commit(doc: ModelDoc): void {
    const id = get().projectId;
    if (!id || get().loadError) return;
    useModelStore.setState({ doc });
    useCanvixOtherDocs.setState({ docs: { ...useCanvixOtherDocs.getState().docs, [id]: doc } });
    noteEdit('model');
  },
  setSpec(spec: ModelSpec): void {
    const doc = get().doc;
    if (doc) modelOps.commit({ ...doc, spec });
  },
  log(entry: NewEntry): string {
    const id = ulid();
    useModelStore.setState({ log: [...get().log, { ...entry, id } as LogEntry] });
    return id;
  },
  clearLog: () => useModelStore.setState({ log: [] }),
  setTurntable: (turntable: boolean) => useModelStore.setState({ turntable }),
  setOverlay: (overlay: boolean) => useModelStore.setState({ overlay }),
  setAssistOpen: (assistOpen: boolean) => useModelStore.setState({ assistOpen }),
  setLastRender: (lastRender: RenderEvidence | null) => useModelStore.setState({ lastRender }),
};

/** The live viewport publishes its model here while it is mounted. */
export const modelStage = {
  /** The model as the viewport shows it (a three.js group), or null when no viewport is mounted. */
  model: null as null | (() => unknown),
  /** While above zero the live view skips its frames, leaving the graphics to a review capture. */
  paused: 0,
};
