// The Combinator screen: suggested combinations, the user's own picks (up to three) and the
// fused project idea.
import { useMemo, useState } from 'react';
import { combinatorSuggestions } from './combinator';
import { ingredientOf, useScanlark } from './store';
import { btn, card, pill, primaryBtn } from './ui';

const dots = (n: number) => '●'.repeat(n) + '○'.repeat(5 - n);

export function CombinatorView() {
  const library = useScanlark((s) => s.library);
  const running = useScanlark((s) => s.running);
  const result = useScanlark((s) => s.combinatorResult);
  const inputs = useScanlark((s) => s.combinatorInputs);
  const [picks, setPicks] = useState<string[]>([]);
  const suggestions = useMemo(() => combinatorSuggestions(library.map(ingredientOf)), [library]);
  const { closeCombinator, runCombinator } = useScanlark.getState();
  const fusing = running === 'combinator';
  const back = <button type="button" className={btn} onClick={closeCombinator}>← Library</button>;

  if (library.length < 2) {
    return (
      <div className="mx-auto mt-16 max-w-md text-center" data-scanlark-combinator="empty">
        <h2 className="text-lg font-semibold text-fg">Combinator needs a few repos</h2>
        <p className="mb-4 mt-2 text-sm text-fg-dim">Scan at least two repositories, then come back to fuse them into a brand-new project idea.</p>
        {back}
      </div>
    );
  }

  const toggle = (id: string) =>
    setPicks((p) => (p.includes(id) ? p.filter((x) => x !== id) : p.length >= 3 ? p : [...p, id]));

  return (
    <div className="mx-auto flex max-w-4xl flex-col gap-4" data-scanlark-combinator>
      <div className="flex items-center gap-3">
        <h2 className="text-lg font-semibold text-fg">Combinator</h2>
        <span className="flex-1" />
        {back}
      </div>
      <p className="text-sm text-fg-dim">Pick 2–3 repos (or use a suggestion) and fuse them into one project none of them is alone.</p>

      <section>
        <h3 className="mb-2 text-[11px] font-semibold uppercase tracking-wider text-fg-dim">Suggested combinations</h3>
        <div className="flex flex-wrap gap-2">
          {suggestions.map((s) => (
            <button key={s.ids.join(',')} type="button" disabled={running !== null}
              title={`novelty ${Math.round(s.disjointness * 100)}% · spread ${s.spread.toFixed(1)}`}
              className={`${pill} whitespace-pre border-accent/50 font-mono text-accent hover:bg-accent/10 disabled:opacity-40`}
              onClick={() => {
                setPicks(s.ids);
                void runCombinator(s.ids);
              }} data-suggestion={s.ids.join(',')}>
              {s.ids.join('  +  ')}
            </button>
          ))}
        </div>
      </section>

      <section>
        <div className="mb-2 flex items-center gap-3">
          <h3 className="text-[11px] font-semibold uppercase tracking-wider text-fg-dim">Or pick your own ({picks.length}/3)</h3>
          <button type="button" className={primaryBtn} disabled={picks.length < 2 || running !== null} onClick={() => void runCombinator(picks)}>
            {fusing ? 'Fusing…' : `Fuse ${picks.length}`}
          </button>
        </div>
        <div className="flex flex-wrap gap-1.5">
          {library.map((e) => (
            <button key={e.repo_id} type="button" aria-pressed={picks.includes(e.repo_id)} onClick={() => toggle(e.repo_id)}
              className={`${pill} font-mono ${picks.includes(e.repo_id) ? 'border-ok/60 bg-ok/10 text-ok' : 'border-line text-fg-dim hover:text-fg'}`}>
              {e.repo_id}
            </button>
          ))}
        </div>
      </section>

      {fusing && !result && <p className="text-sm text-accent">Fusing {inputs.join(' + ')} into something new…</p>}
      {result && (
        <section className={`${card} border-ok/40`} data-scanlark-fusion>
          <div className="font-mono text-[11px] text-fg-dim">{inputs.join(' + ')}</div>
          <h3 className="mt-1 text-lg font-semibold text-fg">{result.title}</h3>
          <p className="mt-1 text-sm leading-relaxed text-fg/90">{result.pitch}</p>
          {result.contributions.length > 0 && (
            <>
              <h4 className="mb-1 mt-3 text-xs font-semibold text-fg">What each repo brings</h4>
              <ul className="space-y-0.5 text-sm">{result.contributions.map((c) => <li key={c.repoId}><span className="font-mono text-fg">{c.repoId}</span> — {c.role}</li>)}</ul>
            </>
          )}
          <div className="mt-3 flex gap-6 text-sm">
            <div><span className="text-fg-dim">Novelty</span> <span className="tracking-widest text-ok">{dots(result.novelty)}</span></div>
            <div><span className="text-fg-dim">Feasibility</span> <span className="tracking-widest text-ok">{dots(result.feasibility)}</span></div>
          </div>
          {result.first_step && <p className="mt-3 text-sm"><span className="font-semibold text-fg">First step:</span> {result.first_step}</p>}
        </section>
      )}
    </div>
  );
}
