// The Websites tab: the URL bar, the Rips sub-tab (progress panel and cards) and the Design MDs
// sub-tab (cards and the design board).
import { useEffect, useState, type MouseEvent as ReactMouseEvent } from 'react';
import { assetUrl } from '../../../../lib/assetUrl';
import { confirmDialog } from '../../../../shell/dialogs';
import type { MenuAnchor, MenuItem } from '../../../../shell/Menu';
import { useScanlarkPrefs } from '../../../../lib/state/scanlarkPrefs';
import { PageMenu } from '../../PageMenu';
import { ModelSelect, ToneSelect } from '../ModelSelect';
import { btn, card, pill, primaryBtn } from '../ui';
import { DesignBoard } from './DesignBoard';
import { designAge, logTail, phaseLabel, STATUS_LABELS, type WebsiteRip } from './model';
import { useScanlarkWebsites } from './store';
import { readableFailure, splitFailure } from '../../../../shell/errors';

type Sub = 'rips' | 'designs';

/** The website agent's model as the selector shows it. */
const selection = () => useScanlarkPrefs.getState().model.default_model;

export function WebsiteBar() {
  const [text, setText] = useState('');
  const start = () => void useScanlarkWebsites.getState().rip(text, selection());
  return (
    <div className="flex items-center gap-2">
      <input value={text} onChange={(e) => setText(e.target.value)} placeholder="Paste a URL…" aria-label="Website URL"
        onKeyDown={(e) => e.key === 'Enter' && start()} data-website-input
        className="min-w-0 flex-1 rounded border border-line bg-black/30 px-2.5 py-1.5 text-sm outline-none focus:border-ok" />
      <ModelSelect websiteAgent />
      <ToneSelect />
      <button type="button" className={primaryBtn} onClick={start} data-website-rip>Rip</button>
    </div>
  );
}

function Thumb({ rip, className }: { rip: WebsiteRip; className: string }) {
  const [failed, setFailed] = useState(false);
  if (!rip.thumbnail_path || failed) {
    return <div className={`${className} flex items-center justify-center bg-black/30 text-2xl text-fg-dim`} data-website-placeholder>◎</div>;
  }
  return <img src={assetUrl(rip.thumbnail_path)} alt="" className={`${className} object-cover object-top`} onError={() => setFailed(true)} data-website-thumb />;
}

async function askDelete(rip: WebsiteRip): Promise<void> {
  const ok = await confirmDialog({
    title: `Delete the clone of “${rip.hostname}”?`,
    body: 'Its project folder is removed from disk, with every file in it.',
    confirmLabel: 'Delete',
    danger: true,
  });
  if (ok) await useScanlarkWebsites.getState().remove(rip.id);
}

function ProgressPanel({ rip }: { rip: WebsiteRip }) {
  const { cancel, continueRip } = useScanlarkWebsites.getState();
  const lines = logTail(rip.log);
  return (
    <div className={`${card} mb-4 flex flex-col gap-2`} data-website-progress={rip.id}>
      <div className="flex items-center gap-2">
        <span className="font-mono text-sm text-fg">{rip.hostname}</span>
        {/* A paused rip shows the phase it stopped in and that it waits, not that it runs. */}
        <span className={`${pill} ${rip.status === 'paused' ? 'border-line text-fg-dim' : 'border-accent/60 text-accent'}`} data-website-phase>
          {phaseLabel(rip.phase)}</span>
        {rip.status === 'paused' && <span className={`${pill} border-warn/60 text-warn`} data-website-paused>{STATUS_LABELS.paused}</span>}
        <span className="flex-1" />
        {rip.status === 'running' && <button type="button" className={btn} onClick={() => void cancel(rip.id)}>Stop</button>}
        {rip.status === 'paused' && <button type="button" className={primaryBtn} onClick={() => void continueRip(rip.id)}>Continue</button>}
      </div>
      <pre className="max-h-64 overflow-y-auto whitespace-pre-wrap rounded bg-black/40 p-2 font-mono text-[11px] leading-relaxed text-fg/80" data-website-log>
        {lines.map((l, i) => (
          <div key={i} className={l.startsWith('✗') ? 'text-danger' : l.startsWith('▸') ? 'text-accent' : undefined}
            data-line={l.startsWith('✗') ? 'error' : l.startsWith('▸') ? 'tool' : 'text'}>{l}</div>
        ))}
      </pre>
    </div>
  );
}

function RipCard({ rip, onMenu }: { rip: WebsiteRip; onMenu: (e: ReactMouseEvent, rip: WebsiteRip) => void }) {
  const extracting = useScanlarkWebsites((s) => s.extracting.has(rip.id));
  const done = rip.status === 'done';
  const open = () => done && void useScanlarkWebsites.getState().openInVorne(rip.id);
  const badge = rip.status === 'running' ? phaseLabel(rip.phase) : STATUS_LABELS[rip.status];
  const tone = rip.status === 'done' ? 'border-ok/60 text-ok' : rip.status === 'error' ? 'border-danger/60 text-danger'
    : rip.status === 'running' ? 'border-accent/60 text-accent' : 'border-line text-fg-dim';
  return (
    <div className={`group flex flex-col overflow-hidden rounded-lg border border-line bg-panel/50 ${done ? 'cursor-pointer hover:border-ok/50' : ''}`}
      role={done ? 'button' : undefined} tabIndex={done ? 0 : undefined} data-website-card={rip.id} data-status={rip.status}
      onClick={open} onKeyDown={(k) => k.key === 'Enter' && open()} onContextMenu={(e) => onMenu(e, rip)}>
      <div className="relative">
        <Thumb rip={rip} className="aspect-[16/10] w-full" />
        <span className={`${pill} absolute left-2 top-2 bg-black/70 ${tone}`} data-website-badge>{badge}</span>
        {rip.design_json !== null && (
          <span title="Has a design MD" className={`${pill} absolute right-2 top-2 border-ok/60 bg-black/70 text-ok`} data-website-design>MD</span>
        )}
      </div>
      {rip.status === 'error' && rip.error && (
        <div className="line-clamp-3 px-3 pt-2 text-[11px] text-danger" title={rip.error} data-website-error>{splitFailure(readableFailure(rip.error)).headline}</div>
      )}
      <div className="flex items-center gap-2 px-3 py-2">
        <span className="min-w-0 flex-1 truncate font-mono text-xs text-fg">{rip.hostname}</span>
        {done && (
          <button type="button" className={btn} disabled={extracting} data-website-extract
            onClick={(e) => {
              e.stopPropagation();
              void useScanlarkWebsites.getState().extractDesign(rip.id, selection());
            }}>
            {extracting ? 'Extracting…' : rip.design_json !== null ? 'Re-extract MD' : 'Extract MD'}
          </button>
        )}
      </div>
    </div>
  );
}

function Rips() {
  const rips = useScanlarkWebsites((s) => s.rips);
  const loaded = useScanlarkWebsites((s) => s.loaded);
  const extracting = useScanlarkWebsites((s) => s.extracting);
  const [menu, setMenu] = useState<{ items: MenuItem[]; anchor: MenuAnchor } | null>(null);
  if (!loaded) return <div className="text-xs text-fg-dim">Loading…</div>;
  if (!rips.length) {
    return (
      <div className="mx-auto mt-16 max-w-md text-center" data-website-empty>
        <h2 className="text-lg font-semibold text-fg">Clone any website</h2>
        <p className="mt-2 text-sm leading-relaxed text-fg-dim">
          Paste a URL above and hit Rip. Scanlark reverse-engineers it into an editable Next.js project, saved here with a preview.
        </p>
        <p className="mt-3 text-xs text-fg-dim">For learning and personal use only — do not use clones to impersonate, phish, or violate a site's terms.</p>
      </div>
    );
  }
  const active = rips.find((r) => r.status === 'running' || r.status === 'paused');
  const s = useScanlarkWebsites.getState();
  const onMenu = (e: ReactMouseEvent, rip: WebsiteRip) => {
    e.preventDefault();
    const done = rip.status === 'done';
    const items: MenuItem[] = [];
    if (done) items.push({ label: 'Open in Vorne', run: () => void s.openInVorne(rip.id) });
    if (done && !extracting.has(rip.id)) {
      items.push({ label: rip.design_json !== null ? 'Re-extract MD' : 'Extract MD', run: () => void s.extractDesign(rip.id, selection()) });
    }
    if (rip.status === 'paused') items.push({ label: 'Continue', run: () => void s.continueRip(rip.id) });
    items.push({ separator: true }, { label: 'Delete', danger: true, run: () => void askDelete(rip) });
    setMenu({ anchor: { x: e.clientX, y: e.clientY }, items });
  };
  return (
    <div data-website-rips>
      {active && <ProgressPanel rip={active} />}
      <div className="grid grid-cols-[repeat(auto-fill,minmax(220px,1fr))] gap-3">
        {rips.map((r) => <RipCard key={r.id} rip={r} onMenu={onMenu} />)}
      </div>
      {menu && <PageMenu items={menu.items} anchor={menu.anchor} onClose={() => setMenu(null)} />}
    </div>
  );
}

function Designs({ onOpen }: { onOpen: (id: string) => void }) {
  const rips = useScanlarkWebsites((s) => s.rips).filter((r) => r.design_json !== null);
  if (!rips.length) {
    return (
      <div className="mx-auto mt-16 max-w-md text-center" data-website-designs-empty>
        <h2 className="text-lg font-semibold text-fg">No design MDs yet</h2>
        <p className="mt-2 text-sm leading-relaxed text-fg-dim">
          Extract a design MD from a finished clone in the Rips tab — Scanlark reverse-engineers its color system, typography, and components.
        </p>
      </div>
    );
  }
  const now = Date.now();
  return (
    <div className="grid grid-cols-[repeat(auto-fill,minmax(220px,1fr))] gap-3" data-website-designs>
      {rips.map((r) => (
        <button key={r.id} type="button" className="flex flex-col overflow-hidden rounded-lg border border-line bg-panel/50 text-left hover:border-ok/50"
          onClick={() => onOpen(r.id)} data-website-design-card={r.id}>
          <div className="relative w-full">
            <Thumb rip={r} className="aspect-[16/10] w-full" />
            <span className={`${pill} absolute left-2 top-2 border-ok/60 bg-black/70 text-ok`}>Design MD</span>
          </div>
          <div className="flex items-center gap-2 px-3 py-2">
            <span className="min-w-0 flex-1 truncate font-mono text-xs text-fg">{r.hostname}</span>
            <span className="text-[11px] text-fg-dim" data-website-age>{r.design_at !== null ? designAge(r.design_at, now) : ''}</span>
          </div>
        </button>
      ))}
    </div>
  );
}

export function WebsitesView() {
  const [sub, setSub] = useState<Sub>('rips');
  const [board, setBoard] = useState<string | null>(null);
  const loaded = useScanlarkWebsites((s) => s.loaded);
  const boardRip = useScanlarkWebsites((s) => s.rips.find((r) => r.id === board && r.design_json !== null) ?? null);
  useEffect(() => {
    if (!loaded) void useScanlarkWebsites.getState().load().catch((e) => console.error('[scanlark] website rips not loaded', e));
  }, [loaded]);
  return (
    <div className="flex flex-col gap-3" data-websites>
      <div className="flex gap-1" role="tablist">
        {(['rips', 'designs'] as Sub[]).map((t) => (
          <button key={t} type="button" role="tab" aria-selected={sub === t} data-website-subtab={t}
            onClick={() => {
              setSub(t);
              setBoard(null);
            }}
            className={`rounded px-3 py-1 text-xs ${sub === t ? 'bg-white/10 text-fg' : 'text-fg-dim hover:text-fg'}`}>
            {t === 'rips' ? 'Rips' : 'Design MDs'}
          </button>
        ))}
      </div>
      {sub === 'rips' ? <Rips /> : boardRip ? <DesignBoard rip={boardRip} onBack={() => setBoard(null)} selection={selection} /> : <Designs onOpen={setBoard} />}
    </div>
  );
}
