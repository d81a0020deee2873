// Scanlark inside Folderra: the Repos and Websites tabs, the scan bar, the jobs tray, the error
// line and the body (report, Combinator or library).
import { useEffect, useState } from 'react';
import { confirmDialog } from '../../../shell/dialogs';
import { parseRepoInput } from './analysis';
import { CombinatorView } from './CombinatorView';
import { ModelSelect, ToneSelect } from './ModelSelect';
import { Report } from './Report';
import { verdictOf } from './local';
import { btn, card, primaryBtn } from './ui';
import { useScanlark, type LibraryEntry, type ScanJob } from './store';
import { WebsiteBar, WebsitesView } from './websites/WebsitesView';


type Tab = 'repos' | 'websites';

function ScanBar() {
  const input = useScanlark((s) => s.input);
  const current = useScanlark((s) => s.current);
  const { setInput, scan, closeReport } = useScanlark.getState();
  const ok = parseRepoInput(input) !== null;
  // The field asks for its placeholder's width; where the row has less, the controls move
  // under it together rather than cutting the hint short.
  return (
    <div className="flex flex-wrap items-center justify-end gap-2">
      <input value={input} onChange={(e) => setInput(e.target.value)} placeholder="Paste a GitHub / GitLab / npm / PyPI URL or owner/repo…"
        onKeyDown={(e) => e.key === 'Enter' && ok && scan(input)} aria-label="Repository" data-scanlark-input
        className="min-w-0 flex-[1_1_48ch] rounded border border-line bg-black/30 px-2.5 py-1.5 text-sm outline-none focus:border-ok" />
      <div className="flex items-center gap-2">
        <ModelSelect />
        <ToneSelect />
        <button type="button" className={primaryBtn} disabled={!ok} onClick={() => scan(input)}>Scan</button>
        {current && <button type="button" className={btn} onClick={closeReport}>← Library</button>}
      </div>
    </div>
  );
}

const JOB_TEXT: Record<ScanJob['status'], string> = { queued: 'queued', running: 'scanning…', done: 'view →', error: 'failed' };
const JOB_TONE: Record<ScanJob['status'], string> = {
  queued: 'border-line text-fg-dim', running: 'border-accent/60 text-accent', done: 'border-ok/60 text-ok', error: 'border-danger/60 text-danger',
};

function JobsTray() {
  const jobs = useScanlark((s) => s.jobs);
  if (!jobs.length) return null;
  const { openFromLibrary, dismissJob, clearDoneJobs } = useScanlark.getState();
  const finished = jobs.some((j) => j.status === 'done' || j.status === 'error');
  return (
    <div className="flex flex-wrap items-center gap-1.5" data-scanlark-jobs>
      {jobs.map((j) => (
        <span key={j.id} className={`flex max-w-full items-center gap-1.5 rounded-2xl border px-2.5 py-0.5 text-[11px] ${JOB_TONE[j.status]}`}
          title={j.status === 'error' ? j.error : undefined} data-scanlark-job={j.repoId} data-status={j.status}>
          {j.status === 'done' ? (
            <button type="button" className="hover:underline" onClick={() => void openFromLibrary(j.savedId ?? j.repoId)}>
              <span className="font-mono text-fg">{j.repoId}</span> {JOB_TEXT[j.status]}
            </button>
          ) : (
            <span className="min-w-0 break-words"><span className="font-mono text-fg">{j.repoId}</span> {JOB_TEXT[j.status]}
              {j.status === 'error' && j.error ? <span data-scanlark-job-reason>: {j.error}</span> : null}</span>
          )}
          {(j.status === 'done' || j.status === 'error') && (
            <button type="button" title="Dismiss" aria-label="Dismiss" className="text-fg-dim hover:text-fg" onClick={() => dismissJob(j.id)}>×</button>
          )}
        </span>
      ))}
      {finished && <button type="button" className="text-[11px] text-fg-dim hover:text-fg" onClick={clearDoneJobs}>Clear done</button>}
    </div>
  );
}

async function askRemove(e: LibraryEntry): Promise<void> {
  const ok = await confirmDialog({
    title: `Delete the scan of “${e.repo_id}”?`,
    body: 'Its analysis and saved lens results are removed from the library.',
    confirmLabel: 'Delete',
    danger: true,
  });
  if (ok) await useScanlark.getState().removeFromLibrary(e.repo_id);
}

function LibraryCard({ e }: { e: LibraryEntry }) {
  const a = e.analysis;
  const v = verdictOf(a);
  const stars = a.stars && a.stars > 0 ? ` · ${a.stars.toLocaleString('en-US')}★` : '';
  return (
    <div className={`${card} group flex cursor-pointer flex-col gap-1.5 hover:border-ok/50`} role="button" tabIndex={0} data-scanlark-card={e.repo_id}
      onClick={() => void useScanlark.getState().openFromLibrary(e.repo_id)}
      onKeyDown={(k) => k.key === 'Enter' && void useScanlark.getState().openFromLibrary(e.repo_id)}>
      <div className="flex items-start justify-between gap-2">
        <span className="truncate font-mono text-sm text-fg">{e.repo_id}</span>
        <button type="button" className="shrink-0 text-[11px] text-fg-dim opacity-60 hover:text-danger group-hover:opacity-100"
          onClick={(ev) => {
            ev.stopPropagation();
            void askRemove(e);
          }}>Delete</button>
      </div>
      <div className="text-xs text-fg-dim">
        <span className="font-mono text-fg">{a.health.score > 0 ? a.health.score : '—'}</span> / {v.label}
      </div>
      <div className="text-[11px] uppercase tracking-wide text-fg-dim">{(a.category || e.platform) + stars}</div>
      <p className="line-clamp-3 text-xs leading-relaxed text-fg/80">{a.eli5}</p>
    </div>
  );
}

function Library() {
  const library = useScanlark((s) => s.library);
  useEffect(() => {
    void useScanlark.getState().loadLibrary();
  }, []);
  if (!library.length) {
    return (
      <div className="mx-auto mt-16 max-w-md text-center" data-scanlark-empty>
        <h2 className="text-lg font-semibold text-fg">Scan any repository</h2>
        <p className="mt-2 text-sm leading-relaxed text-fg-dim">
          Paste a GitHub, GitLab, npm, or PyPI link above and Scanlark writes an honest "should I adopt this?" briefing — verdict, health,
          pros &amp; cons, and deeper lenses on demand. Saved scans land here.
        </p>
      </div>
    );
  }
  return (
    <div data-scanlark-library>
      <div className="mb-3 flex items-center gap-3">
        <h2 className="text-sm font-semibold text-fg">Library</h2>
        <span className="text-xs text-fg-dim">{library.length} scanned</span>
        <span className="flex-1" />
        {library.length >= 2 && (
          <button type="button" className={btn} title="Fuse 2-3 repos into a new project idea" onClick={() => useScanlark.getState().openCombinator()}>
            ⚗ Combinator
          </button>
        )}
      </div>
      <div className="grid grid-cols-[repeat(auto-fill,minmax(220px,1fr))] gap-3">
        {library.map((e) => <LibraryCard key={e.repo_id} e={e} />)}
      </div>
    </div>
  );
}

export default function ScanlarkView() {
  const [tab, setTab] = useState<Tab>('repos');
  const current = useScanlark((s) => s.current);
  const error = useScanlark((s) => s.error);
  const combinatorOpen = useScanlark((s) => s.combinatorOpen);
  useEffect(() => {
    void useScanlark.getState().hydratePrefs();
  }, []);

  let body;
  if (current) body = <Report />;
  else if (tab === 'websites') body = <WebsitesView />;
  else if (combinatorOpen) body = <CombinatorView />;
  else body = <Library />;

  return (
    <div className="flex h-full flex-col" data-scanlark>
      <div className="flex shrink-0 flex-col gap-2 border-b border-line px-5 pb-3 pt-3">
        <div className="flex gap-1" role="tablist">
          {(['repos', 'websites'] as Tab[]).map((t) => (
            <button key={t} type="button" role="tab" aria-selected={tab === t} onClick={() => setTab(t)}
              className={`rounded px-3 py-1 text-xs ${tab === t ? 'bg-white/10 text-fg' : 'text-fg-dim hover:text-fg'}`}>
              {t === 'repos' ? 'Repos' : 'Websites'}
            </button>
          ))}
        </div>
        {(tab === 'repos' || current) && <ScanBar />}
        {tab === 'websites' && !current && <WebsiteBar />}
        {tab === 'repos' && <JobsTray />}
        {error && <div className="text-xs text-danger" data-scanlark-error>{error}</div>}
      </div>
      <div className="min-h-0 flex-1 overflow-y-auto px-5 py-4">{body}</div>
    </div>
  );
}
