// `useScanlark`: repository analysis — scan jobs, the open report with its lens results, the
// saved library and the Combinator. Scans call the model directly (three at a time); every other
// model call waits its turn in one paced queue.
import { create } from 'zustand';
import { archivesBusy } from '../../../lib/busy';
import { nativeCommands } from '../../../lib/commands.generated';
import {
  deleteScanlarkAnalysis, getScanlarkAnalysis, listScanlarkAnalyses, saveScanlarkAnalysis, updateScanlarkLenses,
} from '../../../lib/db/scanlark';
import { scanlarkModelFor, type ScanlarkPrefs } from '../../../lib/state/assistants';
import { useScanlarkPrefs } from '../../../lib/state/scanlarkPrefs';
import { analyzeWithSelection } from '../../../shell/connectorRouter';
import { errorText } from '../../../shell/errors';
import { toast } from '../../../shell/toasts';
import { CallQueue } from '../learn/queue';
import {
  BAD_INPUT, corePrompt, parseAnalysis, parseRepoInput, readRepoData, readRepoSource, readStoredAnalysis, withRepoFacts,
  type Analysis, type Obj, type RepoData, type RepoRef, type RepoSource,
} from './analysis';
import { tonePreamble } from './catalogue';
import { fusionPrompt, parseFusion, type Fusion, type Ingredient } from './combinator';
import {
  atomsPrompt, deepDiveHeader, feynmanPrompt, frameworkPrompt, lineagePrompt, parseAtoms, parseFeynman, parseFramework, parseLineage,
  parseRetag, parseSktpg, parseSynergies, parseVersus, retagPrompt, sktpgHeader, sktpgPrompt, synergiesPrompt, versusPrompt,
} from './lenses';

export const SCANLARK_BUSY = 'Wait for Scanlark analysis to finish before disabling the plugin.';
export const MAX_SCANS = 3;

export type JobStatus = 'queued' | 'running' | 'done' | 'error';
export interface ScanJob {
  id: string;
  repoId: string;
  platform: string;
  status: JobStatus;
  error?: string;
  /** The id the saved entry got (the platform's own spelling). */
  savedId?: string;
}

export interface LibraryEntry {
  repo_id: string;
  platform: string;
  model: string;
  tone: string;
  analysis: Analysis;
  lenses: Obj;
  created_at: number;
  updated_at: number;
}

export type Running = 'deepdive' | 'sktpg' | 'synergies' | 'versus' | 'lens' | 'retag' | 'combinator';

interface ScanlarkState {
  input: string;
  current: Analysis | null;
  lenses: Obj;
  running: Running | null;
  activeFramework: string | null;
  error: string | null;
  model: ScanlarkPrefs['model'];
  tone: string;
  library: LibraryEntry[];
  jobs: ScanJob[];
  combinatorOpen: boolean;
  combinatorResult: Fusion | null;
  combinatorInputs: string[];

  setInput(text: string): void;
  setDefaultModel(value: string): Promise<void>;
  setPartModel(part: string, value: string): Promise<void>;
  setTone(key: string): Promise<void>;
  hydratePrefs(): Promise<void>;

  closeReport(): void;
  openFromLibrary(repoId: string): Promise<void>;
  loadLibrary(): Promise<void>;
  removeFromLibrary(repoId: string): Promise<boolean>;

  runDeepDive(): Promise<void>;
  runSktpg(): Promise<void>;
  runSynergies(): Promise<void>;
  runVersus(ref: { platform?: string; repoId: string }): Promise<void>;
  runFramework(key: string): Promise<void>;
  retag(repoId: string): Promise<void>;

  openCombinator(): void;
  closeCombinator(): void;
  runCombinator(ids: string[]): Promise<void>;

  scan(text: string): void;
  dismissJob(id: string): void;
  clearDoneJobs(): void;
  pumpScans(): void;
  runScanJob(id: string): Promise<void>;
}

/** What the store reaches outside the page; tests put stand-ins here. */
export interface ScanlarkIo {
  analyze(prompt: string, model: string): Promise<string>;
  fetchRepo(platform: string, repoId: string): Promise<unknown>;
  fetchSource(repoId: string): Promise<unknown>;
}

const nativeIo: ScanlarkIo = {
  analyze: analyzeWithSelection,
  fetchRepo: (platform, repoId) => nativeCommands.scanlarkFetchRepo(platform, repoId),
  fetchSource: (repoId) => nativeCommands.scanlarkFetchSource(repoId),
};

let io: ScanlarkIo = nativeIo;
let queue = new CallQueue();
let jobCounter = 0;

const prefs = (): ScanlarkPrefs => useScanlarkPrefs.getState();
const modelFor = (part: string) => scanlarkModelFor(prefs(), part);

/** A lens call: waits its turn in the page's queue, then asks the part's model. */
const queued = (part: string, prompt: string) => {
  const model = modelFor(part);
  return queue.run(() => io.analyze(prompt, model));
};

const fetchRepo = async (platform: string, repoId: string): Promise<RepoData> => readRepoData(await io.fetchRepo(platform, repoId));
const NO_SOURCE: RepoSource = { tree: [], files: [] };

/** Source is read from GitHub only: another platform's id there would name some other repository. */
const sourceOf = async (a: Analysis, repoId: string): Promise<RepoSource> =>
  a.platform && a.platform !== 'github' ? NO_SOURCE : readRepoSource(await io.fetchSource(repoId));

const toEntry = (e: Awaited<ReturnType<typeof listScanlarkAnalyses>>[number]): LibraryEntry => {
  const analysis = readStoredAnalysis(e.analysis);
  return { ...e, analysis: { ...analysis, repoId: analysis.repoId || e.repo_id }, lenses: e.lenses as Obj };
};

export const ingredientOf = (e: LibraryEntry): Ingredient => ({ repoId: e.repo_id, capabilities: e.analysis.capabilities, eli5: e.analysis.eli5 });

export const useScanlark = create<ScanlarkState>((set, get) => {
  /** Runs a lens for the open report and saves its result with that repository. */
  async function lens(name: Exclude<Running, 'retag' | 'combinator'>, key: string, work: (a: Analysis, id: string) => Promise<unknown>, framework?: string) {
    const a = get().current;
    if (!a || get().running) return;
    const id = a.repoId ?? '';
    set({ running: name, error: null, activeFramework: framework ?? null });
    try {
      const result = await work(a, id);
      const still = get().current?.repoId === id;
      const base = still ? get().lenses : ((await getScanlarkAnalysis(id))?.lenses as Obj | undefined) ?? {};
      const next: Obj =
        framework !== undefined
          ? { ...base, frameworks: { ...((base.frameworks as Obj | undefined) ?? {}), [framework]: result } }
          : { ...base, [key]: result };
      await updateScanlarkLenses(id, next);
      set((s) => ({
        running: null,
        activeFramework: null,
        lenses: s.current?.repoId === id ? next : s.lenses,
        library: s.library.map((e) => (e.repo_id === id ? { ...e, lenses: next } : e)),
      }));
    } catch (e) {
      set({ running: null, activeFramework: null, error: errorText(e) });
    }
  }

  return {
    input: '',
    current: null,
    lenses: {},
    running: null,
    activeFramework: null,
    error: null,
    model: prefs().model,
    tone: prefs().tone,
    library: [],
    jobs: [],
    combinatorOpen: false,
    combinatorResult: null,
    combinatorInputs: [],

    setInput: (input) => set({ input }),
    setDefaultModel: (value) => useScanlarkPrefs.getState().setDefaultModel(value),
    setPartModel: (part, value) => useScanlarkPrefs.getState().setPartModel(part, value),
    setTone: (key) => useScanlarkPrefs.getState().setTone(key),
    hydratePrefs: () => useScanlarkPrefs.getState().hydrate(),

    closeReport: () => set({ current: null, error: null, combinatorOpen: false }),

    async openFromLibrary(repoId) {
      try {
        const e = await getScanlarkAnalysis(repoId);
        if (!e) return;
        const entry = toEntry(e);
        set({ current: entry.analysis, lenses: entry.lenses, error: null, combinatorOpen: false });
      } catch (err) {
        set({ error: errorText(err) });
      }
    },

    async loadLibrary() {
      try {
        set({ library: (await listScanlarkAnalyses()).map(toEntry) });
      } catch (e) {
        console.error('[vorne] scanlark library not loaded', errorText(e));
      }
    },

    async removeFromLibrary(repoId) {
      try {
        await deleteScanlarkAnalysis(repoId);
      } catch (e) {
        toast.error('Scan not deleted', { body: errorText(e) });
        return false;
      }
      await get().loadLibrary();
      return true;
    },

    runDeepDive: () =>
      lens('deepdive', 'deepdive', async (a, id) => {
        const src = await sourceOf(a, id);
        const atoms = parseAtoms(await queued('deepdive', tonePreamble(prefs().tone) + atomsPrompt(deepDiveHeader(a, src))));
        const lineage = parseLineage(await queued('deepdive', lineagePrompt(atoms)));
        const feynman = parseFeynman(await queued('deepdive', feynmanPrompt(atoms, lineage.links)));
        return { atoms, lineage, feynman };
      }),

    runSktpg: () =>
      lens('sktpg', 'sktpg', async (a, id) => {
        const src = await sourceOf(a, id);
        return parseSktpg(await queued('sktpg', tonePreamble(prefs().tone) + sktpgPrompt(sktpgHeader(a, src))));
      }),

    runSynergies: () =>
      lens('synergies', 'synergies', async (a, id) => {
        const others = get().library.filter((e) => e.repo_id !== id).map((e) => ({ repoId: e.repo_id, analysis: e.analysis }));
        return parseSynergies(await queued('synergies', tonePreamble(prefs().tone) + synergiesPrompt(a, others)));
      }),

    runVersus: (ref) =>
      lens('versus', 'versus', async (a, id) => {
        const [mine, theirs] = await Promise.all([fetchRepo(a.platform || 'github', id), fetchRepo(ref.platform || 'github', ref.repoId)]);
        const reply = await queued('versus', tonePreamble(prefs().tone) + versusPrompt(id, mine, ref.repoId, theirs));
        return parseVersus(reply, ref.repoId);
      }),

    runFramework: (key) =>
      lens(
        'lens',
        'frameworks',
        async (a, id) => {
          const src = await sourceOf(a, id);
          return parseFramework(await queued('lens', tonePreamble(prefs().tone) + frameworkPrompt(sktpgHeader(a, src), key)));
        },
        key,
      ),

    async retag(repoId) {
      if (get().running) return;
      const open = get().current?.repoId === repoId ? get().current : null;
      const a = open ?? get().library.find((e) => e.repo_id === repoId)?.analysis ?? null;
      if (!a) return;
      set({ running: 'retag', error: null });
      try {
        const labels = parseRetag(await queued('retag', retagPrompt(a, repoId)));
        if (!labels.length) {
          set({ running: null });
          return;
        }
        const stored = await getScanlarkAnalysis(repoId);
        if (stored) {
          const analysis = { ...readStoredAnalysis(stored.analysis), ...(stored.analysis as Obj), capabilities: labels };
          await saveScanlarkAnalysis({ repo_id: repoId, platform: stored.platform, model: stored.model, tone: stored.tone, analysis, lenses: stored.lenses });
        }
        set((s) => ({ running: null, current: s.current?.repoId === repoId ? { ...s.current, capabilities: labels } : s.current }));
        await get().loadLibrary();
      } catch (e) {
        set({ running: null, error: errorText(e) });
      }
    },

    openCombinator: () => set({ combinatorOpen: true, current: null }),
    closeCombinator: () => set({ combinatorOpen: false }),

    async runCombinator(ids) {
      if (get().running) return;
      const items = ids.flatMap((id) => get().library.filter((e) => e.repo_id === id).map(ingredientOf));
      if (ids.length < 2 || items.length < 2) return;
      set({ running: 'combinator', combinatorResult: null, combinatorInputs: ids, error: null });
      try {
        const result = parseFusion(await queued('combinator', fusionPrompt(items)), ids);
        set({ running: null, combinatorResult: result });
      } catch (e) {
        set({ running: null, error: errorText(e) });
      }
    },

    scan(text) {
      const ref: RepoRef | null = parseRepoInput(text);
      if (!ref) {
        set({ error: BAD_INPUT });
        return;
      }
      set({ input: '', error: null });
      const jobs = get().jobs;
      if (jobs.some((j) => j.repoId === ref.repoId && (j.status === 'queued' || j.status === 'running'))) return;
      const job: ScanJob = { id: `job-${jobCounter++}`, repoId: ref.repoId, platform: ref.platform, status: 'queued' };
      set({ jobs: [...jobs.filter((j) => j.repoId !== ref.repoId), job] });
      get().pumpScans();
    },

    dismissJob: (id) => set((s) => ({ jobs: s.jobs.filter((j) => j.id !== id) })),
    clearDoneJobs: () => set((s) => ({ jobs: s.jobs.filter((j) => j.status === 'queued' || j.status === 'running') })),

    pumpScans() {
      let free = MAX_SCANS - get().jobs.filter((j) => j.status === 'running').length;
      for (const j of get().jobs) {
        if (free <= 0) break;
        if (j.status !== 'queued') continue;
        free--;
        void get().runScanJob(j.id);
      }
    },

    async runScanJob(id) {
      const job = get().jobs.find((j) => j.id === id);
      if (!job || job.status !== 'queued') return;
      const patch = (p: Partial<ScanJob>) => set((s) => ({ jobs: s.jobs.map((j) => (j.id === id ? { ...j, ...p } : j)) }));
      patch({ status: 'running' });
      try {
        const repo = await fetchRepo(job.platform, job.repoId);
        const { tone } = prefs();
        const model = modelFor('core');
        const reply = await io.analyze(tonePreamble(tone) + corePrompt({ ...repo, repo_id: repo.repo_id || job.repoId, platform: repo.platform || job.platform }), model);
        const analysis = withRepoFacts(parseAnalysis(reply), { ...repo, repo_id: repo.repo_id || job.repoId, platform: repo.platform || job.platform });
        const savedId = analysis.repoId!;
        await saveScanlarkAnalysis({ repo_id: savedId, platform: analysis.platform!, model, tone, analysis, lenses: {} });
        patch({ status: 'done', savedId });
        await get().loadLibrary();
        const s = get();
        if (!s.current && !s.jobs.some((j) => j.status === 'queued' || j.status === 'running')) await get().openFromLibrary(savedId);
      } catch (e) {
        patch({ status: 'error', error: errorText(e) });
      } finally {
        get().pumpScans();
      }
    },
  };
});

// The preferences live in their own store (the Control Panel changes them too); mirror them here.
useScanlarkPrefs.subscribe((p) => {
  const s = useScanlark.getState();
  if (s.model !== p.model || s.tone !== p.tone) useScanlark.setState({ model: p.model, tone: p.tone });
});

// Folderra's plug-in stays on while a scan, lens or fusion is in flight.
let wasBusy = false;
useScanlark.subscribe((s) => {
  const busy = s.running !== null || s.jobs.some((j) => j.status === 'queued' || j.status === 'running');
  if (busy === wasBusy) return;
  wasBusy = busy;
  archivesBusy.set('scanlark', busy, SCANLARK_BUSY);
});

/** For tests: other native calls and model queue, a fresh job counter and an empty store. */
export function resetScanlarkForTests(next?: { io?: ScanlarkIo; queue?: CallQueue }): void {
  io = next?.io ?? nativeIo;
  queue = next?.queue ?? new CallQueue();
  jobCounter = 0;
  useScanlark.setState({
    input: '', current: null, lenses: {}, running: null, activeFramework: null, error: null, library: [], jobs: [],
    combinatorOpen: false, combinatorResult: null, combinatorInputs: [],
  });
}
