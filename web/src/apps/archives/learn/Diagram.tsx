// The lesson's diagrams, one drawing per kind.
import type { Visual } from './model';

const box = 'rounded border border-line bg-black/30 px-2 py-1 text-xs';

function Steps({ v, loop }: { v: Visual; loop: boolean }) {
  return (
    <div className="flex flex-wrap items-center gap-1.5">
      {v.steps.map((s, i) => (
        <div key={i} className="flex items-center gap-1.5">
          <div className={box} title={s.detail}>
            <div className="font-semibold text-fg">{s.label}</div>
            {s.detail && <div className="text-[11px] text-fg-dim">{s.detail}</div>}
          </div>
          {(i < v.steps.length - 1 || loop) && <span className="text-ok">{i < v.steps.length - 1 ? '→' : '↺'}</span>}
        </div>
      ))}
    </div>
  );
}

function Timeline({ v }: { v: Visual }) {
  return (
    <ol className="relative ml-2 border-l border-ok/40 pl-4">
      {v.steps.map((s, i) => (
        <li key={i} className="relative mb-2">
          <span className="absolute -left-[21px] top-1 h-2.5 w-2.5 rounded-full bg-ok" />
          <div className="text-xs font-semibold text-fg">{s.label}</div>
          {s.detail && <div className="text-[11px] text-fg-dim">{s.detail}</div>}
        </li>
      ))}
    </ol>
  );
}

function Tree({ v }: { v: Visual }) {
  const children = (parent: number | null) => v.nodes.map((n, i) => ({ n, i })).filter(({ n, i }) =>
    parent === null ? n.parent === null || n.parent < 0 || n.parent >= v.nodes.length || n.parent === i : n.parent === parent && i !== parent);
  const render = (parent: number | null, depth: number): React.ReactNode =>
    depth > 6 ? null : (
      <ul className={depth ? 'ml-4 border-l border-line pl-3' : ''}>
        {children(parent).map(({ n, i }) => (
          <li key={i} className="my-1">
            <span className={box}><span className="font-semibold text-fg">{n.label}</span>{n.detail && <span className="text-fg-dim"> — {n.detail}</span>}</span>
            {render(i, depth + 1)}
          </li>
        ))}
      </ul>
    );
  return <>{render(null, 0)}</>;
}

function Compare({ v }: { v: Visual }) {
  return (
    <table className="w-full border-collapse text-xs">
      <thead>
        <tr className="text-fg-dim">
          <th className="p-1 text-left" />
          <th className="p-1 text-left">{v.leftLabel || 'A'}</th>
          <th className="p-1 text-left">{v.rightLabel || 'B'}</th>
        </tr>
      </thead>
      <tbody>
        {v.rows.map((r, i) => (
          <tr key={i} className="border-t border-line">
            <td className="p-1 font-semibold text-fg">{r.aspect}</td>
            <td className="p-1 text-fg/90">{r.left}</td>
            <td className="p-1 text-fg/90">{r.right}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

function Analogy({ v }: { v: Visual }) {
  return (
    <div className="space-y-1">
      {v.pairs.map((p, i) => (
        <div key={i} className="flex flex-wrap items-center gap-2 text-xs">
          <span className={box}>{p.familiar}</span>
          <span className="text-warn">≈</span>
          <span className={`${box} text-ok`}>{p.concept}</span>
          {p.note && <span className="text-fg-dim">{p.note}</span>}
        </div>
      ))}
    </div>
  );
}

export function Diagram({ v }: { v: Visual }) {
  return (
    <figure className="my-3 rounded-lg border border-line/70 bg-panel/60 p-3" data-diagram={v.kind}>
      {v.title && <div className="mb-2 text-xs font-semibold uppercase tracking-wider text-fg-dim">{v.title}</div>}
      {v.kind === 'flow' || v.kind === 'cycle' ? <Steps v={v} loop={v.kind === 'cycle'} />
        : v.kind === 'timeline' ? <Timeline v={v} />
          : v.kind === 'tree' ? <Tree v={v} />
            : v.kind === 'compare' ? <Compare v={v} />
              : <Analogy v={v} />}
      {v.caption && <figcaption className="mt-2 text-[11px] italic text-fg-dim">{v.caption}</figcaption>}
    </figure>
  );
}
