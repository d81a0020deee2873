// Crash-safe copies of unsaved notes and files. While the user works, the page sends the full list
// of its unsaved documents to the native draft store (one session per page); after a crash the
// next start offers the copies of earlier sessions back.
import { create } from 'zustand';
import { invoke } from '../lib/transport';
import { toast } from './toasts';
import { errorText } from './errors';
import { addQuitRisks, RISK_ORDER } from './quit';
import { commandRegistry } from './commands';

export interface RecoverySession {
  session: string;
  revision: number;
  /** Milliseconds; absent or 0 when the session could not be read. */
  updated?: number;
  items: string[];
  error?: string | null;
}

export type RecoveryCopy =
  | { kind: 'note'; id: string; title: string; blocksJson: string; plaintext: string; noteKind: string }
  | { kind: 'file'; path: string; contents: string };

interface RecoveryState {
  open: boolean;
  sessions: RecoverySession[];
  pending: boolean;
  error: string | null;
  listError: string | null;
  retry: (() => void) | null;
  refresh(): Promise<void>;
}

export const LIST_ERROR =
  'Could not read recovery copies. Preserve the draft-recovery directory; no copies have been removed.';
export const WRITE_ERROR =
  'The latest note/file recovery copy was not written. Save your work normally or retry; older recovery copies may be incomplete.';
// How the native side names a document it will not copy: '"<path>" is too large for a recovery
// copy (4 MiB)' or 'The note "<title>" is too large…'.
const TOO_LARGE = 'too large for a recovery copy';
/** A refusal for size says which document and why, since retrying cannot mend it. */
export const tooLargeError = (reason: string) =>
  `${reason}. No recovery copy is being written until it is saved or made smaller; save your work normally.`;
export const START_ERROR =
  'Local draft recovery could not start. Save your work normally; do not rely on crash recovery.';
export const RECOVERY_QUIT_RISK =
  'Local note/file recovery is pending or failed. Save normally; recovery copies may be incomplete.';
export const DEBOUNCE_MS = 150;

export const useRecovery = create<RecoveryState>((set) => ({
  open: false,
  sessions: [],
  pending: false,
  error: null,
  listError: null,
  retry: null,
  async refresh() {
    try {
      const sessions = await invoke<RecoverySession[]>('drafts_list');
      set({ sessions: Array.isArray(sessions) ? sessions : [], listError: null });
    } catch (e) {
      console.error('[vorne] recovery copies not listed', errorText(e));
      set({ listError: LIST_ERROR });
    }
  },
}));

export interface WriterDeps {
  write(revision: number, text: string): Promise<unknown>;
  report(pending: boolean, error: string | null): void;
}

/**
 * Writes the newest snapshot text DEBOUNCE_MS after the last change, one write at a time. Every
 * attempt takes the next revision, failed ones included, so the store never sees one twice.
 */
export function draftWriter(deps: WriterDeps) {
  let latest = '[]';
  let written = '[]';
  let revision = 0;
  let writing = false;
  let failed = false;
  let disposed = false;
  let timer: ReturnType<typeof setTimeout> | undefined;

  const isPending = () => writing || failed || latest !== written;

  async function flush(): Promise<void> {
    if (disposed || writing || (latest === written && !failed)) return;
    writing = true;
    deps.report(true, null);
    revision += 1;
    const text = latest;
    try {
      await deps.write(revision, text);
    } catch (e) {
      writing = false;
      failed = true;
      const reason = errorText(e);
      console.error('[vorne] recovery copy not written', reason);
      if (!disposed) deps.report(true, reason.includes(TOO_LARGE) ? tooLargeError(reason) : WRITE_ERROR);
      return;
    }
    writing = false;
    written = text;
    failed = false;
    if (disposed) return;
    deps.report(latest !== written, null);
    if (latest !== written) await flush();
  }

  return {
    update(text: string): void {
      if (disposed || text === latest) return;
      latest = text;
      // After a failure the error stays up until a write succeeds.
      if (!failed && isPending()) deps.report(true, null);
      clearTimeout(timer);
      timer = setTimeout(() => void flush(), DEBOUNCE_MS);
    },
    retry(): Promise<void> {
      clearTimeout(timer);
      return flush();
    },
    isPending,
    get revision() {
      return revision;
    },
    dispose(): void {
      disposed = true;
      clearTimeout(timer);
    },
  };
}

/** A store of unsaved documents: notes are listed before files in every snapshot. */
export interface RecoverySource {
  kind: 'note' | 'file';
  /** The unsaved copies now; a throw counts as a failed snapshot. */
  copies(): RecoveryCopy[];
  /** Calls back whenever the unsaved set may have changed. */
  subscribe(cb: () => void): () => void;
}

const sources: RecoverySource[] = [];
const sourceListeners = new Set<() => void>();

export function addRecoverySource(source: RecoverySource): () => void {
  sources.push(source);
  for (const cb of sourceListeners) cb();
  return () => {
    const i = sources.indexOf(source);
    if (i >= 0) sources.splice(i, 1);
    for (const cb of sourceListeners) cb();
  };
}

export function buildSnapshot(list: readonly RecoverySource[] = sources): string {
  const notes = list.filter((s) => s.kind === 'note').flatMap((s) => s.copies());
  const files = list.filter((s) => s.kind === 'file').flatMap((s) => s.copies());
  return JSON.stringify([...notes, ...files]);
}

export interface RecoveryDeps {
  begin(): Promise<string>;
  write(session: string, revision: number, json: string): Promise<unknown>;
  snapshot(): string;
  /** Calls back on every change of the unsaved documents, including sources that come and go. */
  watch(cb: () => void): () => void;
  refreshList(): Promise<void>;
}

export const defaultRecoveryDeps: RecoveryDeps = {
  begin: () => invoke<string>('drafts_begin'),
  write: (session, revision, json) => invoke('drafts_write', { session, revision, json }),
  snapshot: () => buildSnapshot(),
  watch(cb) {
    const offs = new Map<RecoverySource, () => void>();
    const sync = () => {
      for (const s of sources) if (!offs.has(s)) offs.set(s, s.subscribe(cb));
      for (const [s, off] of offs) {
        if (!sources.includes(s)) {
          off();
          offs.delete(s);
        }
      }
      cb();
    };
    sourceListeners.add(sync);
    for (const s of sources) offs.set(s, s.subscribe(cb));
    return () => {
      sourceListeners.delete(sync);
      for (const off of offs.values()) off();
      offs.clear();
    };
  },
  refreshList: () => useRecovery.getState().refresh(),
};

/** The command that opens the recovery dialog. */
export function registerRecoveryCommand(): () => void {
  return commandRegistry.register({
    id: 'recovery.review',
    label: 'Review local draft recovery',
    group: 'View',
    run: () => useRecovery.setState({ open: true }),
  });
}

function showUnavailable(): void {
  useRecovery.setState({ error: START_ERROR });
  toast.error('Draft recovery unavailable', {
    body: 'Save your work normally. Restart to retry local recovery.',
    dedupeKey: 'draft-recovery',
  });
}

/** Begins this page's draft session and keeps it fed; the result stops it. */
export function installDraftRecovery(deps: RecoveryDeps = defaultRecoveryDeps): () => void {
  let disposed = false;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let scheduled = false;
  let writer: ReturnType<typeof draftWriter> | null = null;
  let unwatch: (() => void) | null = null;
  const offRisk = addQuitRisks(() => {
    const { pending, error } = useRecovery.getState();
    return pending || error !== null ? [RECOVERY_QUIT_RISK] : [];
  }, RISK_ORDER.recovery);

  const report = (pending: boolean, error: string | null) => {
    if (disposed) return;
    // A snapshot that is scheduled but not yet taken is pending too.
    useRecovery.setState({ pending: pending || scheduled, error });
    if (error !== null) {
      toast.error('Recovery copy was not written', {
        body: error,
        dedupeKey: 'draft-recovery',
        action: { label: 'Retry recovery', run: () => void writer?.retry() },
      });
    }
  };

  // Builds the snapshot now and writes it at once.
  const snapshotNow = () => {
    clearTimeout(timer);
    scheduled = false;
    if (disposed || !writer) return;
    const w = writer;
    try {
      w.update(deps.snapshot());
    } catch (e) {
      console.error('[vorne] recovery snapshot failed', errorText(e));
      showUnavailable();
      return;
    }
    void w.retry().then(() => {
      if (!disposed) useRecovery.setState({ pending: w.isPending() || scheduled });
    });
  };

  (async () => {
    try {
      const session = await deps.begin();
      if (disposed) return;
      writer = draftWriter({ write: (revision, json) => deps.write(session, revision, json), report });
      useRecovery.setState({ pending: false, error: null, retry: snapshotNow });
      unwatch = deps.watch(() => {
        if (disposed) return;
        scheduled = true;
        useRecovery.setState({ pending: true });
        clearTimeout(timer);
        timer = setTimeout(snapshotNow, DEBOUNCE_MS);
      });
      snapshotNow();
      await deps.refreshList();
      if (disposed) return;
      const { sessions, listError } = useRecovery.getState();
      if (sessions.length > 0 || listError !== null) {
        toast.info('Local recovery copies found', {
          body: 'Review notes and files from a previous session. Saved copies can be older than your last edits.',
          durationMs: 0,
          dedupeKey: 'draft-recovery-found',
          action: { label: 'Review recovery', run: () => useRecovery.setState({ open: true }) },
        });
      }
    } catch (e) {
      if (disposed) return;
      console.error('[vorne] draft recovery did not start', errorText(e));
      showUnavailable();
    }
  })();

  return () => {
    disposed = true;
    clearTimeout(timer);
    writer?.dispose();
    unwatch?.();
    offRisk();
    useRecovery.setState({ retry: null });
  };
}
