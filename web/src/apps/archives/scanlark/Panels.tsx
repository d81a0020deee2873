// The report's lens panels (Deep Dive with its lineage diagram, SKTPG, Synergies, Versus, the
// framework results with the loop rings) and the two local ones, Connections and Similar.
import { useState, type ReactNode } from 'react';
import { isObj, list, text, texts, type Obj } from './analysis';
import { frameworkLabel, METHOD_NOTES } from './catalogue';
import { BOX_H, BOX_W, connectionsGraph, connectionsOf, lineageLayout, loopRing, similarTo, type Entry } from './local';
import type { Atom, Link } from './lenses';
import { openKeepingPanels } from './Report';
import { card } from './ui';
import { useScanlark } from './store';

const objects = (v: unknown) => list(v).filter(isObj);

function Panel({ eyebrow, note, children, data }: { eyebrow: string; note?: string; children: ReactNode; data: string }) {
  return (
    <section className={`${card} border-accent/30`} data-scanlark-panel={data}>
      <div className="mb-2 text-[11px] font-semibold uppercase tracking-wider text-accent">{eyebrow}</div>
      {note && <MethodNote k={note} />}
      <div className="space-y-3 text-sm leading-relaxed text-fg/90">{children}</div>
    </section>
  );
}

function MethodNote({ k }: { k: string }) {
  const [open, setOpen] = useState(false);
  const n = METHOD_NOTES[k];
  if (!n) return null;
  return (
    <div className="mb-3 text-xs text-fg-dim">
      <button type="button" className="hover:text-fg" onClick={() => setOpen(!open)} aria-expanded={open}>{open ? '▾' : '▸'} How to read this</button>
      {open && (
        <div className="mt-1.5 rounded border border-line bg-black/20 p-2.5" data-method-note={k}>
          <p>{n.usage}</p>
          <ul className="mt-1.5 list-disc space-y-0.5 pl-4">{n.misconceptions.map((m) => <li key={m}>{m}</li>)}</ul>
        </div>
      )}
    </div>
  );
}

const H = ({ children }: { children: ReactNode }) => <h4 className="mb-1 text-xs font-semibold text-fg">{children}</h4>;

// ---- Deep Dive ----

function LineageDiagram({ atoms, links, roots, leaves }: { atoms: Atom[]; links: Link[]; roots: string[]; leaves: string[] }) {
  const [hover, setHover] = useState<string | null>(null);
  const layout = lineageLayout(atoms, links);
  if (!layout) return null;
  const near = new Set<string>();
  if (hover) {
    near.add(hover);
    for (const e of layout.edges) {
      if (e.from === hover) near.add(e.to);
      if (e.to === hover) near.add(e.from);
    }
  }
  const dim = (id: string) => (hover && !near.has(id) ? 0.25 : 1);
  return (
    <div className="overflow-x-auto">
      <svg viewBox={`0 0 ${layout.width} ${layout.height}`} style={{ width: '100%', maxWidth: layout.width }} data-scanlark-lineage>
        <defs>
          <marker id="sl-arrow" viewBox="0 0 10 10" refX="9" refY="5" markerWidth="7" markerHeight="7" orient="auto-start-reverse">
            <path d="M0,0 L10,5 L0,10 z" fill="var(--color-fg-dim)" />
          </marker>
        </defs>
        {layout.edges.map((e, i) => (
          <path key={i} d={e.path} fill="none" stroke="var(--color-fg-dim)" strokeWidth="1.3" markerEnd="url(#sl-arrow)"
            opacity={hover ? (e.from === hover || e.to === hover ? 1 : 0.15) : 0.7} />
        ))}
        {layout.boxes.map((b) => {
          const stroke = roots.includes(b.id) ? 'var(--color-ok)' : leaves.includes(b.id) ? 'var(--color-warn)' : 'var(--color-line)';
          return (
            <g key={b.id} opacity={dim(b.id)} onMouseEnter={() => setHover(b.id)} onMouseLeave={() => setHover(null)} data-atom={b.id}>
              <rect x={b.x} y={b.y} width={BOX_W} height={BOX_H} rx="6" fill="var(--color-panel)" stroke={stroke} strokeWidth={hover === b.id ? 2 : 1.2} />
              <text x={b.x + BOX_W / 2} y={b.y + BOX_H / 2 + 4} textAnchor="middle" fontSize="11" fill="var(--color-fg)">{b.label}</text>
            </g>
          );
        })}
      </svg>
    </div>
  );
}

export function DeepDivePanel({ value }: { value: Obj }) {
  const atoms: Atom[] = objects(value.atoms).map((a) => ({ id: text(a.id), name: text(a.name), kind: text(a.kind), purpose: text(a.purpose), files: texts(a.files) }));
  const lin = isObj(value.lineage) ? value.lineage : {};
  const links: Link[] = objects(lin.links).map((l) => ({ from: text(l.from), to: text(l.to), relation: text(l.relation), why: text(l.why) }));
  const f = isObj(value.feynman) ? value.feynman : {};
  const questions = objects(f.questions);
  const gaps = texts(f.gaps);
  return (
    <Panel eyebrow="Deep Dive" note="deepdive" data="deepdive">
      {text(f.explanation) && <p>{text(f.explanation)}</p>}
      {atoms.length > 0 && (
        <div>
          <H>Atoms</H>
          <ul className="space-y-1 text-xs">
            {atoms.map((a) => (
              <li key={a.id}>
                <span className="font-medium text-fg">{a.name}</span> <span className="text-fg-dim">({a.kind})</span>
                {a.purpose && ` — ${a.purpose}`}
                {a.files.length > 0 && <span className="font-mono text-fg-dim"> · {a.files.join(', ')}</span>}
              </li>
            ))}
          </ul>
        </div>
      )}
      {links.length > 0 && (
        <div>
          <H>Lineage</H>
          <LineageDiagram atoms={atoms} links={links} roots={texts(lin.roots)} leaves={texts(lin.leaves)} />
          <ul className="mt-2 space-y-0.5 font-mono text-[11px] text-fg-dim">
            {links.map((l, i) => <li key={i}>{`${l.from} ${l.relation} ${l.to}`}{l.why ? ` — ${l.why}` : ''}</li>)}
          </ul>
        </div>
      )}
      {questions.length > 0 && (
        <div>
          <H>Check your understanding</H>
          <ul className="space-y-1 text-xs">{questions.map((q, i) => <li key={i}><div className="text-fg">{text(q.q)}</div><div className="text-fg-dim">— {text(q.a)}</div></li>)}</ul>
        </div>
      )}
      {gaps.length > 0 && <p className="text-xs text-warn">Gaps: {gaps.join('; ')}</p>}
    </Panel>
  );
}

// ---- SKTPG ----

export function SktpgPanel({ value }: { value: Obj }) {
  const score = isObj(value.score) ? value.score : {};
  const thesis = isObj(value.thesis) ? value.thesis : {};
  const fc = isObj(value.forecast) ? value.forecast : {};
  const lines: [string, string][] = [
    ['Becoming', text(thesis.becoming)], ['Forced next', text(thesis.forced_next)], ['Opportunity', text(thesis.opportunity)],
    ['Before consensus', text(thesis.before_consensus)], ['Wrong if', text(thesis.wrong_if)],
  ];
  const forecast: [string, string][] = [['Base', text(fc.base)], ['Bull', text(fc.bull)], ['Bear', text(fc.bear)], ['Wildcard', text(fc.wildcard)]];
  const pre = objects(value.premortem);
  const actions = objects(value.actions);
  return (
    <Panel eyebrow={`SKTPG · ${typeof score.value === 'number' ? score.value : 0}/100 · ${text(score.band)}`} note="sktpg" data="sktpg">
      <dl className="space-y-1">
        {lines.filter(([, v]) => v).map(([k, v]) => <div key={k}><dt className="inline font-medium text-fg">{k}: </dt><dd className="inline">{v}</dd></div>)}
      </dl>
      {(forecast[0][1] || forecast[1][1] || forecast[2][1]) && (
        <div>
          <H>Forecast</H>
          <dl className="space-y-0.5 text-xs">{forecast.filter(([, v]) => v).map(([k, v]) => <div key={k}><dt className="inline text-fg">{k}: </dt><dd className="inline">{v}</dd></div>)}</dl>
        </div>
      )}
      {pre.length > 0 && (
        <div>
          <H>Pre-mortem</H>
          <ul className="space-y-0.5 text-xs">
            {pre.map((p, i) => <li key={i}>[{text(p.likelihood)}] {text(p.kill_path)}{p.survives === true ? ' (survivable)' : ''}</li>)}
          </ul>
        </div>
      )}
      {actions.length > 0 && (
        <div>
          <H>Actions</H>
          <ul className="space-y-0.5 text-xs">{actions.map((x, i) => <li key={i}>{text(x.timeframe)} — {text(x.action)} · {text(x.why_now)}</li>)}</ul>
        </div>
      )}
    </Panel>
  );
}

// ---- Synergies and Versus ----

export function SynergiesPanel({ value }: { value: Obj }) {
  return (
    <Panel eyebrow="Synergies · pairs well with" data="synergies">
      <ul className="space-y-1 text-xs">
        {objects(value.synergies).map((s, i) => (
          <li key={i}>
            <span className="font-mono text-fg">{text(s.repoId)}</span>
            {text(s.category) && <span className="text-fg-dim"> ({text(s.category)})</span>}
            {s.in_library === true && <span className="text-ok"> · in your library</span>}
            {text(s.synergy) && ` — ${text(s.synergy)}`}
          </li>
        ))}
      </ul>
    </Panel>
  );
}

export function VersusPanel({ value, openId }: { value: Obj; openId: string }) {
  const b = text(value.target);
  const dims = objects(value.dimensions);
  const mark = (side: string, w: string) => (w === side ? 'text-ok font-medium' : 'text-fg-dim');
  return (
    <Panel eyebrow={`Versus · ${openId} vs ${b}`} data="versus">
      <div className="grid grid-cols-2 gap-3 text-xs">
        <div><H>A</H>{text(value.a_summary)}</div>
        <div><H>B</H>{text(value.b_summary)}</div>
      </div>
      {dims.length > 0 && (
        <table className="w-full text-xs">
          <tbody>
            {dims.map((d, i) => (
              <tr key={i} className="border-t border-line/60 align-top">
                <td className="py-1 pr-2 font-medium text-fg">{text(d.label)}</td>
                <td className={`py-1 pr-2 ${mark('a', text(d.winner))}`}>{text(d.winner) === 'a' ? '◀ ' : ''}{text(d.a)}</td>
                <td className={`py-1 ${mark('b', text(d.winner))}`}>{text(d.b)}{text(d.winner) === 'b' ? ' ▶' : ''}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      <div className="grid grid-cols-2 gap-3 text-xs">
        {([[openId, texts(value.pick_a_when)], [b, texts(value.pick_b_when)]] as [string, string[]][]).map(([id, items]) =>
          items.length ? (
            <div key={id}><H>{`Pick ${id} when`}</H><ul className="list-disc pl-4">{items.map((t, i) => <li key={i}>{t}</li>)}</ul></div>
          ) : <div key={id} />,
        )}
      </div>
      {text(value.verdict) && <p><span className="font-semibold text-fg">Verdict:</span> {text(value.verdict)}</p>}
    </Panel>
  );
}

// ---- framework results ----

function LoopRing({ cycle, reinforcing }: { cycle: string[]; reinforcing: boolean }) {
  const nodes = loopRing(cycle);
  const color = reinforcing ? 'var(--color-ok)' : 'var(--color-warn)';
  const id = `sl-loop-${reinforcing ? 'r' : 'b'}`;
  const arc = (i: number) => {
    const a = nodes[i];
    const b = nodes[(i + 1) % nodes.length];
    // Trim each end past the dot so that the arrow head stays visible.
    const ang = (p: { x: number; y: number }) => Math.atan2(p.y - 110, p.x - 130);
    const a0 = ang(a) + 0.12;
    let a1 = ang(b) - 0.12;
    if (a1 <= a0) a1 += 2 * Math.PI;
    const p0 = { x: 130 + 78 * Math.cos(a0), y: 110 + 78 * Math.sin(a0) };
    const p1 = { x: 130 + 78 * Math.cos(a1), y: 110 + 78 * Math.sin(a1) };
    const large = a1 - a0 > Math.PI ? 1 : 0;
    return `M${p0.x.toFixed(1)},${p0.y.toFixed(1)} A78,78 0 ${large} 1 ${p1.x.toFixed(1)},${p1.y.toFixed(1)}`;
  };
  return (
    <svg width="260" height="220" viewBox="0 0 260 220" className="mx-auto block" data-scanlark-loop>
      <defs>
        <marker id={id} viewBox="0 0 10 10" refX="8" refY="5" markerWidth="7" markerHeight="7" orient="auto">
          <path d="M0,0 L10,5 L0,10 z" fill={color} />
        </marker>
      </defs>
      {nodes.map((_, i) => <path key={`a${i}`} d={arc(i)} fill="none" stroke={color} strokeWidth="1.5" opacity="0.8" markerEnd={`url(#${id})`} />)}
      {nodes.map((n, i) => (
        <g key={i}>
          <circle cx={n.x} cy={n.y} r="5" fill={color} />
          <text x={n.x} y={n.y - 11} textAnchor="middle" fontSize="10" fill="var(--color-fg)" stroke="var(--color-bg)" strokeWidth="3" paintOrder="stroke">{n.label}</text>
        </g>
      ))}
    </svg>
  );
}

function Generic({ value }: { value: unknown }): ReactNode {
  if (value === null || value === undefined) return null;
  if (typeof value === 'string' || typeof value === 'number' || typeof value === 'boolean') return <span>{String(value)}</span>;
  if (Array.isArray(value)) return <ul className="list-disc space-y-0.5 pl-4">{value.map((v, i) => <li key={i}><Generic value={v} /></li>)}</ul>;
  if (isObj(value)) {
    return (
      <dl className="space-y-0.5">
        {Object.entries(value).map(([k, v]) => <div key={k}><dt className="inline text-fg-dim">{k.replace(/_/g, ' ')}: </dt><dd className="inline"><Generic value={v} /></dd></div>)}
      </dl>
    );
  }
  return null;
}

export function FrameworkPanel({ fkey, value }: { fkey: string; value: unknown }) {
  const v = isObj(value) ? value : {};
  const loops = fkey === 'loops' && Array.isArray(v.loops) ? objects(v.loops) : null;
  return (
    <Panel eyebrow={frameworkLabel(fkey)} note={fkey} data={`framework-${fkey}`}>
      {loops ? (
        <div className="grid grid-cols-2 gap-3">
          {loops.map((l, i) => {
            const cycle = texts(l.cycle);
            const type = text(l.type) || 'reinforcing';
            return (
              <div key={i} className="rounded border border-line p-2">
                {cycle.length >= 2 && <LoopRing cycle={cycle} reinforcing={type !== 'balancing'} />}
                <div className="text-xs"><span className="font-medium text-fg">{text(l.name) || `Loop ${i + 1}`}</span> <span className="text-fg-dim">({type})</span></div>
                {text(l.effect) && <div className="text-xs text-fg-dim">{text(l.effect)}</div>}
              </div>
            );
          })}
        </div>
      ) : (
        Object.entries(v).map(([k, x]) => (
          <div key={k} className="text-xs">
            <H>{k.replace(/_/g, ' ')}</H>
            <Generic value={x} />
          </div>
        ))
      )}
    </Panel>
  );
}

// ---- local lenses ----

const entries = (): Entry[] => useScanlark.getState().library.map((e) => ({ repoId: e.repo_id, analysis: e.analysis }));

export function ConnectionsPanel() {
  useScanlark((s) => s.library);
  const a = useScanlark((s) => s.current);
  if (!a) return null;
  const open: Entry = { repoId: a.repoId ?? '', analysis: a };
  const conns = connectionsOf(open, entries());
  if (!conns.length) {
    return (
      <Panel eyebrow="Connections" data="connections">
        <p className="text-xs text-fg-dim">No related repos in your library yet — scan a few more with overlapping capabilities.</p>
      </Panel>
    );
  }
  const g = connectionsGraph(open.repoId, conns);
  return (
    <Panel eyebrow="Connections · capability overlap" data="connections">
      <svg width="400" height="300" viewBox="0 0 400 300" data-scanlark-graph>
        {g.nodes.map((n) => (
          <line key={`e${n.repoId}`} x1={g.center.x} y1={g.center.y} x2={n.x} y2={n.y} stroke="var(--color-ok)" strokeOpacity={n.opacity} strokeWidth={n.width} />
        ))}
        <circle cx={g.center.x} cy={g.center.y} r={g.center.r} fill="var(--color-panel)" stroke="var(--color-ok)" strokeWidth="2" />
        <text x={g.center.x} y={g.center.y + 4} textAnchor="middle" fontSize="10" fill="var(--color-fg)">{g.center.label}</text>
        {g.nodes.map((n) => (
          <g key={n.repoId} className="cursor-pointer" onClick={() => openKeepingPanels(n.repoId)} data-connection={n.repoId}>
            <title>{n.title}</title>
            <circle cx={n.x} cy={n.y} r={n.r} fill="var(--color-panel)" stroke="var(--color-accent)" strokeWidth="1.5" />
            <text x={n.x} y={n.y + 3} textAnchor="middle" fontSize="9" fill="var(--color-fg)">{n.label}</text>
          </g>
        ))}
      </svg>
    </Panel>
  );
}

export function SimilarPanel() {
  useScanlark((s) => s.library);
  const a = useScanlark((s) => s.current);
  if (!a) return null;
  const list = similarTo({ repoId: a.repoId ?? '', analysis: a }, entries());
  return (
    <Panel eyebrow="Similar in your library" data="similar">
      {list.length === 0 ? (
        <p className="text-xs text-fg-dim">Nothing close yet — scan more repos in the same language or category.</p>
      ) : (
        <ul className="space-y-1 text-xs">
          {list.map((e) => (
            <li key={e.repoId}>
              <button type="button" className="font-mono text-fg hover:underline" title="Open this scan" onClick={() => openKeepingPanels(e.repoId)}>{e.repoId}</button>
              {e.analysis.category && <span className="text-fg-dim"> · {e.analysis.category}</span>}
              {e.analysis.language && <span className="text-fg-dim"> · {e.analysis.language}</span>}
            </li>
          ))}
        </ul>
      )}
    </Panel>
  );
}
