// The report of one repository: header with verdict and health, the lens rail with the Versus
// picker and the Frameworks menu, the analysis cards, then the open local panels and the saved
// lens results.
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { create } from 'zustand';
import { invoke } from '../../../lib/transport';
import { errorText } from '../../../shell/errors';
import { toast } from '../../../shell/toasts';
import { isObj, parseRepoInput, type Analysis } from './analysis';
import { FRAMEWORK_GROUPS, frameworkLabel, groupOf, LENS_CATALOGUE, lensTooltip } from './catalogue';
import { analysisMarkdown, exportFileName, verdictOf } from './local';
import { ConnectionsPanel, DeepDivePanel, FrameworkPanel, SimilarPanel, SktpgPanel, SynergiesPanel, VersusPanel } from './Panels';
import { btn, card, pill } from './ui';
import { useScanlark, type Running } from './store';

interface Panels {
  connections: boolean;
  similar: boolean;
  versus: boolean;
  frameworks: boolean;
  /** Set when a Connections or Similar entry opens another report, which keeps the panels. */
  keep: boolean;
}
const CLOSED = { connections: false, similar: false, versus: false, frameworks: false, keep: false };
export const usePanels = create<Panels>(() => ({ ...CLOSED }));

/** Opens another report from a local panel, keeping the panels as they are. */
export function openKeepingPanels(repoId: string): void {
  usePanels.setState({ keep: true });
  void useScanlark.getState().openFromLibrary(repoId);
}

const ACCENTS = ['#5eead4', '#a78bfa', '#f0abfc', '#fbbf24', '#60a5fa'];

function Card({ title, children, data }: { title: string; children: ReactNode; data?: string }) {
  return (
    <section className={card} data-scanlark-section={data ?? title}>
      <h3 className="mb-2 text-[11px] font-semibold uppercase tracking-wider text-fg-dim">{title}</h3>
      <div className="text-sm leading-relaxed text-fg/90">{children}</div>
    </section>
  );
}

function Bullets({ items }: { items: string[] }) {
  return <ul className="list-disc space-y-1 pl-5">{items.map((t, i) => <li key={i}>{t}</li>)}</ul>;
}

function HealthRing({ score }: { score: number }) {
  const r = 30;
  const c = 2 * Math.PI * r;
  const v = Math.max(0, Math.min(100, score));
  const color = v >= 70 ? 'var(--color-ok)' : v >= 50 ? 'var(--color-warn)' : v > 0 ? 'var(--color-danger)' : 'var(--color-line)';
  return (
    <svg width="76" height="76" viewBox="0 0 76 76" aria-label={`Health ${score}`} data-scanlark-health={score}>
      <circle cx="38" cy="38" r={r} fill="none" stroke="var(--color-line)" strokeWidth="6" />
      <circle cx="38" cy="38" r={r} fill="none" stroke={color} strokeWidth="6" strokeLinecap="round"
        strokeDasharray={`${(c * v) / 100} ${c}`} transform="rotate(-90 38 38)" />
      <text x="38" y="38" textAnchor="middle" fontSize="18" fontWeight="600" fill="var(--color-fg)">{score > 0 ? score : '—'}</text>
      <text x="38" y="53" textAnchor="middle" fontSize="7" letterSpacing="1" fill="var(--color-fg-dim)">HEALTH</text>
    </svg>
  );
}

const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

function Header({ a }: { a: Analysis }) {
  const v = verdictOf(a);
  const id = a.repoId ?? '';
  const slash = id.indexOf('/');
  const facts = [a.language, a.license].filter((x) => x && x !== 'Unknown');
  const tone = v.label === 'Strong fit' || v.label === 'Solid' ? 'border-ok/60 text-ok' : v.label === 'Use with care' ? 'border-warn/60 text-warn' : 'border-danger/60 text-danger';
  const bars: [string, unknown][] = [
    ['commits', a.health.commit_activity], ['issues', a.health.issue_response], ['pr merge', a.health.pr_merge_rate], ['maintainers', a.health.maintainer_count],
  ];
  return (
    <header className="flex gap-6" data-scanlark-report={id}>
      <div className="min-w-0 flex-1">
        <div className="text-[11px] uppercase tracking-wider text-fg-dim">{a.platform || 'repo'}{a.category ? ` · ${a.category}` : ''}</div>
        <h2 className="mt-0.5 truncate font-mono text-xl text-fg">
          {slash > 0 ? <><span className="text-fg-dim">{id.slice(0, slash + 1)}</span>{id.slice(slash + 1)}</> : id}
        </h2>
        <div className="mt-1 flex flex-wrap gap-3 text-xs text-fg-dim">
          {facts.map((f) => <span key={f}>{f}</span>)}
          {a.stars && a.stars > 0 ? <span>★ {a.stars.toLocaleString('en-US')}</span> : null}
        </div>
        {a.bottom_line && <p className="mt-3 text-sm leading-relaxed text-fg">{a.bottom_line}</p>}
        <div className={`mt-3 inline-flex items-center gap-2 rounded-full border px-3 py-1 text-xs ${tone}`} data-scanlark-verdict>
          <span className="font-semibold">{v.label}</span>
          <span className="text-fg-dim">{v.reasons}</span>
        </div>
      </div>
      <div className="flex shrink-0 items-center gap-4">
        <HealthRing score={a.health.score} />
        <div className="w-40 space-y-1.5">
          {bars.map(([label, value]) => (
            <div key={label}>
              <div className="flex justify-between text-[10px] text-fg-dim"><span>{label}</span><span>{num(value)}</span></div>
              <div className="h-1.5 rounded bg-white/10"><div className="h-1.5 rounded bg-ok/70" style={{ width: `${Math.max(0, Math.min(100, num(value)))}%` }} /></div>
            </div>
          ))}
        </div>
      </div>
    </header>
  );
}

function VersusPicker({ onDone }: { onDone: () => void }) {
  const [text, setText] = useState('');
  const library = useScanlark((s) => s.library);
  const openId = useScanlark((s) => s.current?.repoId);
  const ref = parseRepoInput(text);
  const run = (platform: string, repoId: string) => {
    onDone();
    setText('');
    void useScanlark.getState().runVersus({ platform: platform || 'github', repoId });
  };
  return (
    <div className={`${card} mt-2`} data-scanlark-versus-picker>
      <div className="mb-2 text-xs text-fg-dim">Compare against</div>
      <div className="flex gap-2">
        <input value={text} onChange={(e) => setText(e.target.value)} placeholder="owner/repo or URL…" autoFocus
          onKeyDown={(e) => e.key === 'Enter' && ref && run(ref.platform, ref.repoId)}
          className="min-w-0 flex-1 rounded border border-line bg-black/30 px-2 py-1 text-sm outline-none focus:border-ok" />
        <button type="button" className={btn} disabled={!ref} onClick={() => ref && run(ref.platform, ref.repoId)}>Compare</button>
      </div>
      <div className="mt-2 flex flex-wrap gap-1.5">
        {library.filter((e) => e.repo_id !== openId).map((e) => (
          <button key={e.repo_id} type="button" className="rounded-full border border-line px-2 py-0.5 font-mono text-[11px] text-fg-dim hover:text-fg"
            onClick={() => run(e.platform, e.repo_id)}>{e.repo_id}</button>
        ))}
      </div>
    </div>
  );
}

function FrameworksMenu({ onDone }: { onDone: () => void }) {
  const lenses = useScanlark((s) => s.lenses);
  const done = isObj(lenses.frameworks) ? lenses.frameworks : {};
  return (
    <div className={`${card} mt-2 grid grid-cols-3 gap-4`} data-scanlark-frameworks>
      {FRAMEWORK_GROUPS.map((g) => (
        <div key={g.key} title={lensTooltip(g.key)}>
          <div className="mb-1.5 text-[11px] font-semibold uppercase tracking-wider text-fg-dim">{g.label}</div>
          {g.frameworks.map((f) => (
            <button key={f.key} type="button" className="block w-full rounded px-2 py-1 text-left hover:bg-white/5" data-framework={f.key}
              onClick={() => {
                onDone();
                void useScanlark.getState().runFramework(f.key);
              }}>
              <div className="text-xs text-fg">{f.label}{f.key in done ? ' ✓' : ''}</div>
              <div className="text-[11px] text-fg-dim">{f.blurb}</div>
            </button>
          ))}
        </div>
      ))}
    </div>
  );
}

async function exportMarkdown(a: Analysis): Promise<void> {
  try {
    const path = await invoke<string | null>('plugin:dialog|save', {
      title: 'Export analysis as Markdown', defaultPath: exportFileName(a.repoId ?? ''), filters: [{ name: 'Markdown', extensions: ['md'] }],
    });
    if (!path) return;
    await invoke('save_file_atomic', { path, contents: analysisMarkdown(a) });
    toast.success('Exported as Markdown', { body: path });
  } catch (e) {
    toast.error('Export failed', { body: errorText(e) });
  }
}

function LensRail({ a }: { a: Analysis }) {
  const running = useScanlark((s) => s.running);
  const active = useScanlark((s) => s.activeFramework);
  const lenses = useScanlark((s) => s.lenses);
  const panels = usePanels();
  const s = useScanlark.getState();
  const ai = (key: Running & keyof typeof LENS_CATALOGUE, run: () => void) => {
    const title = LENS_CATALOGUE[key].title;
    const label = running === key ? `Running ${title}…` : key in lenses ? `↻ ${title}` : title;
    return (
      <button type="button" className={btn} disabled={running !== null} title={lensTooltip(key)} onClick={run} data-lens={key}>{label}</button>
    );
  };
  const toggle = (k: keyof Omit<Panels, 'keep'>) => usePanels.setState({ [k]: !panels[k] });
  const local = (k: 'connections' | 'similar') => (
    <button type="button" className={`${btn} ${panels[k] ? 'border-ok/60 text-ok' : ''}`} title={lensTooltip(k)} aria-pressed={panels[k]} onClick={() => toggle(k)} data-lens={k}>
      {LENS_CATALOGUE[k].title}
    </button>
  );
  return (
    <div data-scanlark-rail>
      <div className="flex flex-wrap items-center gap-1.5">
        {ai('deepdive', () => void s.runDeepDive())}
        {ai('sktpg', () => void s.runSktpg())}
        {ai('synergies', () => void s.runSynergies())}
        <button type="button" className={btn} disabled={running !== null} title={lensTooltip('versus')} onClick={() => usePanels.setState({ versus: !panels.versus, frameworks: false })} data-lens="versus">
          {running === 'versus' ? 'Running Versus…' : 'versus' in lenses ? '↻ Versus' : 'Versus'}
        </button>
        <button type="button" className={btn} disabled={running !== null} onClick={() => usePanels.setState({ frameworks: !panels.frameworks, versus: false })} data-lens="frameworks">
          {running === 'lens' && active ? `Running ${frameworkLabel(active)}…` : 'Frameworks ▾'}
        </button>
        {local('connections')}
        {local('similar')}
        <span className="flex-1" />
        <button type="button" className={btn} onClick={() => void exportMarkdown(a)} data-scanlark-export>↓ Export .md</button>
      </div>
      {panels.versus && running === null && <VersusPicker onDone={() => usePanels.setState({ versus: false })} />}
      {panels.frameworks && running === null && <FrameworksMenu onDone={() => usePanels.setState({ frameworks: false })} />}
    </div>
  );
}

function LanguagesBar({ languages }: { languages: { name: string; pct: number }[] }) {
  if (!languages.length) return null;
  return (
    <div className="mb-3">
      <div className="flex h-2 overflow-hidden rounded">
        {languages.map((l, i) => <div key={l.name} style={{ width: `${l.pct}%`, background: ACCENTS[i % ACCENTS.length] }} title={l.name} />)}
      </div>
      <div className="mt-1.5 flex flex-wrap gap-3 text-[11px] text-fg-dim">
        {languages.map((l, i) => (
          <span key={l.name} className="flex items-center gap-1">
            <span className="inline-block h-2 w-2 rounded-full" style={{ background: ACCENTS[i % ACCENTS.length] }} />
            {l.name} {`${Math.round(l.pct * 10) / 10}%`}
          </span>
        ))}
      </div>
    </div>
  );
}

const SEVERITY_TONE: Record<string, string> = { risk: 'text-danger', opportunity: 'text-ok', insight: 'text-accent' };

function Cards({ a }: { a: Analysis }) {
  const running = useScanlark((s) => s.running);
  const uses = Object.entries(a.use_cases).filter(([, v]) => v);
  const skips = Object.entries(a.skip_if).filter(([, v]) => v);
  const keyed = (rows: [string, string][]) => (
    <dl className="space-y-1.5">{rows.map(([k, v]) => <div key={k}><dt className="inline font-medium text-fg">{k.replace(/_/g, ' ')}: </dt><dd className="inline">{v}</dd></div>)}</dl>
  );
  const langs = a.languages ?? [];
  const stack = langs.length > 0 || a.tech_stack.built_with.length > 0 || a.tech_stack.key_dependencies.length > 0;
  return (
    <div className="grid grid-cols-2 gap-3">
      {a.eli5 && <Card title="In plain English">{a.eli5}</Card>}
      {a.analogies.length > 0 && <Card title="Analogies"><Bullets items={a.analogies} /></Card>}
      {a.technical && <Card title="How it works"><div className="whitespace-pre-line">{a.technical}</div></Card>}
      {uses.length > 0 && <Card title="Reach for it when">{keyed(uses)}</Card>}
      {skips.length > 0 && <Card title="Skip it when">{keyed(skips)}</Card>}
      {a.pros.length > 0 && <Card title="Pros"><Bullets items={a.pros} /></Card>}
      {a.cons.length > 0 && <Card title="Cons"><Bullets items={a.cons} /></Card>}
      {a.enables && <Card title="What it unlocks">{a.enables}</Card>}
      {a.alternatives.length > 0 && <Card title="Alternatives"><Bullets items={a.alternatives.map((x) => `${x.name} — ${x.when}`)} /></Card>}
      {a.health.summary && <Card title="Maintenance health">{a.health.summary}</Card>}
      {a.red_flags.length > 0 && (
        <Card title="Signals">
          <ul className="space-y-1">
            {a.red_flags.map((f, i) => (
              <li key={i}><span className={f.severity === 'ok' ? 'text-ok' : 'text-warn'}>{f.severity === 'ok' ? '✓' : '⚠'}</span> <span className="font-medium text-fg">{f.title}</span> — {f.text}</li>
            ))}
          </ul>
        </Card>
      )}
      {a.start_here.length > 0 && (
        <Card title="Start here">
          <ol className="space-y-1.5">
            {a.start_here.map((s, i) => (
              <li key={i}>
                <span className="text-fg-dim">{i + 1}.</span> {s.icon} <span className="font-medium text-fg">{s.title}</span>{' '}
                {s.tag && <span className={`${pill} border-line text-fg-dim`}>{s.tag}</span>}
                <div className="pl-4 text-xs text-fg-dim">{s.desc}</div>
              </li>
            ))}
          </ol>
        </Card>
      )}
      {stack && (
        <Card title="Tech stack">
          <LanguagesBar languages={langs} />
          {a.tech_stack.built_with.length > 0 && (
            <div className="mb-2 flex flex-wrap gap-1.5">{a.tech_stack.built_with.map((b) => <span key={b} className={`${pill} border-accent/50 text-accent`}>{b}</span>)}</div>
          )}
          {a.tech_stack.key_dependencies.length > 0 && (
            <ul className="space-y-0.5 text-xs">{a.tech_stack.key_dependencies.map((d, i) => <li key={i}><code className="text-fg">{d.name}</code> — {d.purpose}</li>)}</ul>
          )}
        </Card>
      )}
      <Card title="Capabilities & tags" data="capabilities">
        {a.capabilities.length || a.tags.length ? (
          <div className="flex flex-wrap gap-1.5" data-scanlark-capabilities>
            {a.capabilities.map((c) => <span key={c} className={`${pill} border-ok/50 text-ok`} title={groupOf(c)} data-capability={c}>{c}</span>)}
            {a.tags.map((t) => <span key={t} className={`${pill} border-line text-fg-dim`}>{t}</span>)}
          </div>
        ) : (
          <p className="text-xs text-fg-dim">No capability tags yet — hit Re-tag.</p>
        )}
        <button type="button" className={`${btn} mt-3`} disabled={running !== null} title="Re-tag capabilities from the controlled taxonomy"
          onClick={() => void useScanlark.getState().retag(a.repoId ?? '')}>
          {running === 'retag' ? 'Re-tagging…' : '↻ Re-tag'}
        </button>
      </Card>
      {a.highlights.length > 0 && (
        <Card title="Highlights">
          <ul className="space-y-1.5">
            {a.highlights.map((h, i) => (
              <li key={i}>
                <span className={`mr-1.5 text-[10px] font-semibold uppercase ${SEVERITY_TONE[h.severity] ?? 'text-accent'}`}>{h.severity}</span>
                {h.text}
                {h.why && <div className="pl-4 text-xs text-fg-dim">{h.why}</div>}
              </li>
            ))}
          </ul>
        </Card>
      )}
    </div>
  );
}

export function Report() {
  const a = useScanlark((s) => s.current);
  const lenses = useScanlark((s) => s.lenses);
  const panels = usePanels();
  const id = a?.repoId;
  const seen = useRef<string | undefined>(undefined);
  useEffect(() => {
    if (seen.current === id) return;
    seen.current = id;
    const keep = usePanels.getState().keep;
    usePanels.setState(keep ? { keep: false } : { ...CLOSED });
  }, [id]);
  useEffect(() => () => usePanels.setState({ ...CLOSED }), []);
  if (!a) return null;
  const frameworks = isObj(lenses.frameworks) ? lenses.frameworks : {};
  return (
    <div className="mx-auto flex max-w-5xl flex-col gap-4">
      <Header a={a} />
      <LensRail a={a} />
      <Cards a={a} />
      {panels.connections && <ConnectionsPanel />}
      {panels.similar && <SimilarPanel />}
      {isObj(lenses.deepdive) && <DeepDivePanel value={lenses.deepdive} />}
      {isObj(lenses.sktpg) && <SktpgPanel value={lenses.sktpg} />}
      {isObj(lenses.synergies) && <SynergiesPanel value={lenses.synergies} />}
      {isObj(lenses.versus) && <VersusPanel value={lenses.versus} openId={a.repoId ?? ''} />}
      {Object.entries(frameworks).map(([k, v]) => <FrameworkPanel key={k} fkey={k} value={v} />)}
    </div>
  );
}
