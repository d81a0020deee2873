// The board of a design MD: hero, language, colours, type specimens, components, spacing bars and
// the closing notes; copies or saves the design as Markdown. Colours a model wrote reach CSS only
// when they are plain hexadecimal colours; anything else shows as text by a neutral chip.
import { useMemo, type CSSProperties, type ReactNode } from 'react';
import { assetUrl } from '../../../../lib/assetUrl';
import { invoke } from '../../../../lib/transport';
import { errorText } from '../../../../shell/errors';
import { toast } from '../../../../shell/toasts';
import { btn, card } from '../ui';
import {
  designFileName, designSpecMarkdown, parseDesignSpec, safeHex, spacingBarWidth, specimenSize, TAIL_SECTIONS,
  type DesignComponent, type DesignSpec, type WebsiteRip,
} from './model';
import { useScanlarkWebsites } from './store';

const NEUTRAL = 'repeating-linear-gradient(45deg, #3a3a3a 0 4px, #2a2a2a 4px 8px)';

function Chip({ value, size = 'h-8 w-8' }: { value: string; size?: string }) {
  const hex = safeHex(value);
  return <span className={`${size} inline-block shrink-0 rounded border border-white/15`} style={{ background: hex ?? NEUTRAL }}
    title={value} data-chip={hex ? 'hex' : 'neutral'} />;
}

function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className={`${card} flex flex-col gap-3`} data-board-section={title}>
      <h3 className="text-xs font-semibold uppercase tracking-wide text-fg-dim">{title}</h3>
      {children}
    </section>
  );
}

function Preview({ c }: { c: DesignComponent }) {
  const p = c.preview;
  if (!p) return null;
  const fill = safeHex(p.fillHex);
  const color = safeHex(p.textHex);
  const style: CSSProperties = {
    background: fill ?? NEUTRAL,
    color: color ?? undefined,
    borderRadius: p.radiusPx !== undefined ? Math.max(0, Math.min(p.radiusPx, 999)) : undefined,
  };
  const label = p.kind === 'input' ? 'Input…' : p.kind === 'badge' ? 'Badge' : p.kind === 'card' ? 'Card' : p.kind === 'button' ? 'Button' : c.name || 'Item';
  const shape = p.kind === 'card' ? 'h-14 w-24 items-start p-2' : p.kind === 'badge' ? 'px-2 py-0.5 text-[10px]' : p.kind === 'input' ? 'w-28 px-2 py-1 border border-white/20' : 'px-3 py-1.5';
  return <span className={`inline-flex shrink-0 items-center text-xs ${shape}`} style={style} data-preview={p.kind}>{label}</span>;
}

function Board({ spec }: { spec: DesignSpec }) {
  return (
    <div className="flex flex-col gap-3" data-board>
      {spec.designLanguage && <Section title="Design Language"><p className="whitespace-pre-wrap text-sm leading-relaxed text-fg/90">{spec.designLanguage}</p></Section>}
      <Section title="Color System">
        <div className="grid grid-cols-[repeat(auto-fill,minmax(230px,1fr))] gap-3">
          {spec.colors.map((c, i) => (
            <div key={i} className="flex gap-2" data-board-color={c.name}>
              <Chip value={c.hex} size="h-12 w-12" />
              <div className="min-w-0 flex-1">
                <div className="truncate text-sm text-fg">{c.name}</div>
                <div className="font-mono text-[11px] text-fg-dim">{c.hex}</div>
                <div className="text-[11px] text-fg-dim">{c.role}</div>
                {c.ramp && <div className="mt-1 flex flex-wrap gap-0.5">{c.ramp.map((r, j) => <Chip key={j} value={r} size="h-3 w-5" />)}</div>}
              </div>
            </div>
          ))}
        </div>
      </Section>
      <Section title="Typography">
        {spec.typography.map((t, i) => (
          <div key={i} className="flex flex-col gap-1 border-b border-line/50 pb-2 last:border-0" data-board-type={t.role}>
            <div className="truncate text-fg" data-specimen
              style={{ fontFamily: `"${t.family.replace(/["\\]/g, '')}", ${(t.fallback ?? 'sans-serif').replace(/[;{}"\\<>]/g, '')}`, fontSize: specimenSize(t.sizePx), fontWeight: t.weight ?? 400, lineHeight: 1.15 }}>
              {t.sample || 'Aa'}
            </div>
            <div className="text-[11px] text-fg-dim">
              {t.role} · {t.family}{t.weight !== undefined ? ` · ${t.weight}` : ''}{t.sizePx !== undefined ? ` · ${t.sizePx}px` : ''}{t.usage ? ` · ${t.usage}` : ''}
            </div>
          </div>
        ))}
      </Section>
      <Section title="Components">
        {spec.components.map((c, i) => (
          <div key={i} className="flex items-center gap-3" data-board-component={c.name}>
            <Preview c={c} />
            <div className="min-w-0">
              <div className="text-sm text-fg">{c.name}</div>
              <div className="text-xs text-fg-dim">{c.description}</div>
            </div>
          </div>
        ))}
      </Section>
      <Section title="Spacing">
        {spec.spacing.scale.map((step, i) => (
          <div key={i} className="flex items-center gap-2">
            <span className="w-10 text-right font-mono text-[11px] text-fg-dim">{step}</span>
            <span className="h-3 rounded-sm bg-ok/50" style={{ width: spacingBarWidth(step) }} data-spacing-bar={step} />
          </div>
        ))}
        {spec.spacing.notes && <p className="text-xs text-fg-dim">{spec.spacing.notes}</p>}
      </Section>
      {TAIL_SECTIONS.map(([key, title]) => spec[key] && (
        <Section key={key} title={title}><p className="whitespace-pre-wrap text-sm leading-relaxed text-fg/90">{spec[key]}</p></Section>
      ))}
    </div>
  );
}

async function saveMarkdown(rip: WebsiteRip, md: string): Promise<void> {
  try {
    const path = await invoke<string | null>('plugin:dialog|save', {
      title: 'Download design MD', defaultPath: designFileName(rip.hostname), filters: [{ name: 'Markdown', extensions: ['md'] }],
    });
    if (!path) return;
    await invoke('save_file_atomic', { path, contents: md });
    toast.success('Design MD saved', { body: path });
  } catch (e) {
    toast.error('Design MD was not saved', { body: errorText(e) });
  }
}

export function DesignBoard({ rip, onBack, selection }: { rip: WebsiteRip; onBack: () => void; selection: () => string }) {
  const extracting = useScanlarkWebsites((s) => s.extracting.has(rip.id));
  const spec = useMemo(() => {
    try {
      return parseDesignSpec(rip.design_json ?? '');
    } catch {
      return null;
    }
  }, [rip.design_json]);
  const back = <button type="button" className={btn} onClick={onBack}>← Design MDs</button>;
  if (!spec) {
    return (
      <div className="flex flex-col items-start gap-3" data-board-broken>
        {back}
        <p className="text-sm text-danger">Could not parse this design spec. Try re-extracting.</p>
      </div>
    );
  }
  const md = designSpecMarkdown(spec);
  return (
    <div className="flex flex-col gap-3">
      <div className="flex flex-wrap items-center gap-2">
        {back}
        <span className="flex-1" />
        <button type="button" className={btn} disabled={extracting} onClick={() => void useScanlarkWebsites.getState().extractDesign(rip.id, selection())}>
          {extracting ? 'Re-extracting…' : 'Re-extract'}
        </button>
        <button type="button" className={btn} data-board-copy
          onClick={() => void navigator.clipboard.writeText(md).then(() => toast.success('Markdown copied'), (e) => toast.error('Markdown was not copied', { body: errorText(e) }))}>
          Copy .md
        </button>
        <button type="button" className={btn} onClick={() => void saveMarkdown(rip, md)}>Download .md</button>
      </div>
      <div className={`${card} flex items-center gap-4`} data-board-hero>
        {rip.thumbnail_path
          ? <img src={assetUrl(rip.thumbnail_path)} alt="" className="h-24 w-40 rounded object-cover object-top" />
          : <div className="flex h-24 w-40 items-center justify-center rounded bg-black/30 text-2xl text-fg-dim">◎</div>}
        <div className="min-w-0">
          <div className="font-mono text-[11px] text-fg-dim">{rip.hostname}</div>
          <h2 className="text-xl font-semibold text-fg">{spec.title || rip.hostname}</h2>
          {spec.aesthetic && <p className="mt-1 text-sm italic text-fg-dim">{spec.aesthetic}</p>}
        </div>
      </div>
      <Board spec={spec} />
    </div>
  );
}
