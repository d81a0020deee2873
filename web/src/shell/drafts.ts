// Crash-safe copies of unsaved notes and files. While the user works, the page sends the full list
// of its unsaved documents to the native draft store (one session per page); after a crash the
// next start offers the copies of earlier sessions back. A document too large for the store is left
// out of the list (keeping its last copy that fit), so it never stops the copies of the others.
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
  /**
   * `length`: given (with empty contents) for a text known to be too long to copy, so that it is not read.
   * `base`: the fingerprint of the file's text the unsaved contents were made from; absent when not known.
   */
  | { kind: 'file'; path: string; contents: string; length?: number; base?: string };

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
const TOO_LARGE_SUFFIX = ` is ${TOO_LARGE} (4 MiB)`;
/** The store's limit for a file's contents and for each of a note's bodies, in UTF-8 bytes. */
export const MAX_COPY_BYTES = 4 * 1024 * 1024;
/** A refusal for size says which document and why, since retrying cannot mend it. */
export const tooLargeError = (reason: string) =>
  `${reason}. No recovery copy is being written until it is saved or made smaller; save your work normally.`;
/** Documents left out of the copies for their size; every other document is still copied. */
export const leftOutError = (reasons: readonly string[]) =>
  `${tooLargeError(reasons.join('; '))} Other unsaved notes and files are still copied.`;
export const START_ERROR =
  'Local draft recovery could not start. Save your work normally; do not rely on crash recovery.';
/** The quit question's line: which documents' recovery copy is still being written, or failed. */
export function recoveryQuitRisk(state: 'pending' | 'failed', names: readonly string[]): string {
  const shown = names.length > 3 ? [...names.slice(0, 3), `${names.length - 3} more`] : names;
  const of = shown.length ? ` of ${shown.join(', ')}` : '';
  return state === 'failed'
    ? `The local recovery copy${of} failed. Save normally; recovery copies may be incomplete.`
    : `The local recovery copy${of} is still being written. Save normally; recovery copies may be incomplete.`;
}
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
 * Documents the snapshot left out for their size stay reported as an error until none is left.
 */
export function draftWriter(deps: WriterDeps) {
  let latest = '[]';
  let written = '[]';
  let leftOut: readonly string[] = [];
  let revision = 0;
  let writing = false;
  let failed = false;
  let disposed = false;
  let timer: ReturnType<typeof setTimeout> | undefined;

  const isPending = () => writing || failed || latest !== written;
  const leftOutText = () => (leftOut.length > 0 ? leftOutError(leftOut) : null);

  async function flush(): Promise<void> {
    if (disposed || writing || (latest === written && !failed)) return;
    writing = true;
    deps.report(true, leftOutText());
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
    deps.report(latest !== written, leftOutText());
    if (latest !== written) await flush();
  }

  return {
    update(text: string, tooLarge: readonly string[] = []): void {
      if (disposed) return;
      const leftChanged = tooLarge.join('\n') !== leftOut.join('\n');
      if (leftChanged) leftOut = [...tooLarge];
      if (text === latest) {
        if (leftChanged && !failed) deps.report(isPending(), leftOutText());
        return;
      }
      latest = text;
      // After a failure the error stays up until a write succeeds.
      if (!failed && (isPending() || leftChanged)) deps.report(isPending(), leftOutText());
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

/** The UTF-8 length of a text, as the native store measures it, counted without encoding it. */
export function utf8Length(text: string): number {
  let n = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    // Each half of a surrogate pair counts 2 of the pair's 4 bytes.
    n += c < 0x80 ? 1 : c < 0x800 || (c >= 0xd800 && c < 0xe000) ? 2 : 3;
  }
  return n;
}

// Every UTF-16 unit takes one to three bytes, so most texts are decided by their length alone.
const overLimit = (text: string) =>
  text.length > MAX_COPY_BYTES || (text.length * 3 > MAX_COPY_BYTES && utf8Length(text) > MAX_COPY_BYTES);

/** Why the store would refuse this copy for its size, in the store's own words; null when it fits. */
function sizeRefusal(copy: RecoveryCopy): string | null {
  if (copy.kind === 'file')
    return (copy.length ?? 0) > MAX_COPY_BYTES || overLimit(copy.contents) ? `"${copy.path}"${TOO_LARGE_SUFFIX}` : null;
  return overLimit(copy.blocksJson) || overLimit(copy.plaintext) ? `The note "${copy.title}"${TOO_LARGE_SUFFIX}` : null;
}

const copyKey = (copy: RecoveryCopy) => (copy.kind === 'file' ? `file:${copy.path}` : `note:${copy.id}`);

export interface Snapshot {
  /** The JSON list sent to the store. */
  text: string;
  /** The documents in it as the user knows them: a note's title in quotes, a file's name. */
  names?: string[];
  /** The documents left out for their size, each named as the store would name it. */
  tooLarge: string[];
}

/**
 * Takes snapshots of the unsaved documents, notes before files. A document over the size limit is
 * left out and named; the last copy of it that fit stays in the list until it fits again or is saved.
 */
export function snapshotTaker(list: readonly RecoverySource[] = sources): () => Snapshot {
  let kept = new Map<string, RecoveryCopy>();
  return () => {
    const notes = list.filter((s) => s.kind === 'note').flatMap((s) => s.copies());
    const files = list.filter((s) => s.kind === 'file').flatMap((s) => s.copies());
    const next = new Map<string, RecoveryCopy>();
    const items: RecoveryCopy[] = [];
    const tooLarge: string[] = [];
    for (const copy of [...notes, ...files]) {
      const key = copyKey(copy);
      const refusal = sizeRefusal(copy);
      if (refusal !== null) tooLarge.push(refusal);
      const item = refusal === null ? copy : kept.get(key);
      if (item === undefined) continue;
      items.push(item);
      next.set(key, item);
    }
    kept = next;
    const names = items.map((c) => (c.kind === 'file' ? c.path.slice(c.path.lastIndexOf('/') + 1) : `"${c.title || 'Untitled'}"`));
    return { text: JSON.stringify(items), tooLarge, names };
  };
}

export function buildSnapshot(list: readonly RecoverySource[] = sources): string {
  return snapshotTaker(list)().text;
}

export interface RecoveryDeps {
  begin(): Promise<string>;
  write(session: string, revision: number, json: string): Promise<unknown>;
  snapshot(): Snapshot;
  /** Calls back on every change of the unsaved documents, including sources that come and go. */
  watch(cb: () => void): () => void;
  refreshList(): Promise<void>;
}

export const defaultRecoveryDeps: RecoveryDeps = {
  begin: () => invoke<string>('drafts_begin'),
  write: (session, revision, json) => invoke('drafts_write', { session, revision, json }),
  snapshot: snapshotTaker(),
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
  // The documents of the latest snapshot, and of the one being written.
  let names: string[] = [];
  const offRisk = addQuitRisks(() => {
    const { pending, error } = useRecovery.getState();
    if (error !== null) return [recoveryQuitRisk('failed', names)];
    return pending ? [recoveryQuitRisk('pending', names)] : [];
  }, RISK_ORDER.recovery);

  const report = (pending: boolean, error: string | null) => {
    if (disposed) return;
    const before = useRecovery.getState().error;
    // A snapshot that is scheduled but not yet taken is pending too.
    useRecovery.setState({ pending: pending || scheduled, error });
    // A lasting error (a document left out) is shown once, not again on every later write.
    if (error !== null && error !== before) {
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
      const snap = deps.snapshot();
      names = snap.names ?? [];
      w.update(snap.text, snap.tooLarge);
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
