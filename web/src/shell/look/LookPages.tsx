// The Control Panel's Appearance and Wallpaper pages.
import { useTheme, useWallpaper } from '../../lib/state/stores';
import { pageComposites } from '../../lib/compositing';
import { THEME_IDS } from '../../lib/state/shell';
import { invoke } from '../../lib/transport';
import { toast } from '../toasts';
import { errorText } from '../errors';
import { assetUrl } from '../../lib/assetUrl';
import { buttonClass, Card, PageTitle, Switch } from '../control-panel/ui';
import {
  clearCustom, setCoreHue, setCustomFromPath, setMatrixHue, setOverlay, setOverlayIntensity, STOCK_WALLPAPER, WALLPAPER_EXTENSIONS,
} from './wallpaper';

export const THEMES: Record<(typeof THEME_IDS)[number], { label: string; description: string; swatches: string[] }> = {
  neon: { label: 'Neon', description: 'Neo-Tokyo glow — the original.', swatches: ['#03060a', '#22d3ee', '#e879f9', '#4ade80'] },
  liquid: { label: 'Liquid', description: 'Hyperliquid frosted glass — heavy blur, icy specular edges.', swatches: ['#040a12', '#9be7ff', '#e6f3ff', '#2a4256'] },
  minimal: { label: 'Minimal', description: 'Calm monochrome, no glow, flatter.', swatches: ['#0b0b0c', '#d4d4d8', '#8b8b93', '#2a2a2e'] },
  modern: { label: 'Modern', description: 'Refined slate with soft accents.', swatches: ['#0b1020', '#818cf8', '#e2e8f0', '#26324d'] },
};

export function AppearancePage() {
  const theme = useTheme((s) => s.theme);
  const reduceGlass = useTheme((s) => s.reduceGlass);
  return (
    <div className="grid gap-4" data-appearance-page>
      <PageTitle sub="Pick a visual theme. Each restyles the whole workstation; switches are instant. All themes are dark-base for now (the “Cycle Theme” command in the Spotlight also rotates through them).">
        Appearance
      </PageTitle>
      <div className="grid grid-cols-2 gap-3">
        {THEME_IDS.map((id) => {
          const t = THEMES[id];
          const on = id === theme;
          return (
            <button key={id} type="button" data-theme-card={id} aria-pressed={on} onClick={() => useTheme.getState().set(id)}
              className={`rounded-xl border p-4 text-left ${on ? 'border-accent bg-accent/10' : 'border-line/70 bg-black/25 hover:bg-white/5'}`}>
              <div className="mb-3 flex gap-1.5">
                {t.swatches.map((c) => <span key={c} className="h-6 w-6 rounded-md border border-white/10" style={{ background: c }} />)}
              </div>
              <div className="text-sm font-semibold text-fg">{t.label}</div>
              <div className="mt-1 text-xs text-fg-dim">{t.description}</div>
              {id === 'liquid' && (
                <div className="mt-2 text-[11px] text-warn">
                  {reduceGlass ? '⚠ Turn off “Reduce transparency” below for the full effect' : 'Best with “Reduce transparency” off'}
                </div>
              )}
            </button>
          );
        })}
      </div>
      <Card title="Reduce transparency" aside={<Switch on={reduceGlass} onChange={(v) => useTheme.getState().setReduceGlass(v)} label="Reduce transparency" />}>
        <p className="text-xs text-fg-dim">
          Turns off the glass blur behind panels. Noticeably lighter on the GPU — try this if dragging or scrolling ever stutters with several windows open.
        </p>
        {!pageComposites() && (
          <p className="mt-2 text-xs text-warn" data-no-blur>
            This display draws without compositing, so no blur is drawn here and the glass is already solid: this switch changes nothing you can see.
          </p>
        )}
      </Card>
    </div>
  );
}

const OVERLAY_TILES = [
  { id: 'none', label: 'Off', hint: 'Wallpaper only' },
  { id: 'matrix', label: 'Matrix', hint: 'Katakana rain' },
  { id: 'core', label: 'Core', hint: 'Reactor core' },
];

async function chooseImage(): Promise<void> {
  try {
    const picked = await invoke<string | string[] | null>('plugin:dialog|open', {
      multiple: false, directory: false, title: 'Choose a wallpaper', filters: [{ name: 'Images', extensions: WALLPAPER_EXTENSIONS }],
    });
    const path = Array.isArray(picked) ? picked[0] : picked;
    if (path) await setCustomFromPath(path);
  } catch (e) {
    console.error('[vorne] wallpaper pick failed', errorText(e));
    toast.error('Wallpaper was not changed', { body: errorText(e) });
  }
}

function Slider({ label, hint, value, min, max, step, shown, onChange }: {
  label: string; hint: string; value: number; min: number; max: number; step: number; shown: string; onChange: (v: number) => void;
}) {
  return (
    <label className="block">
      <span className="flex justify-between text-xs text-fg-dim"><span>{label}</span><span className="font-mono">{shown}</span></span>
      <input type="range" className="mt-1 w-full accent-[var(--color-accent)]" aria-label={label} min={min} max={max} step={step} value={value}
        onChange={(e) => onChange(Number(e.target.value))} />
      <span className="text-[11px] text-fg-dim">{hint}</span>
    </label>
  );
}

export function WallpaperPage() {
  const w = useWallpaper((s) => s.wallpaper);
  const image = w.mode === 'custom' && w.customPath ? assetUrl(w.customPath) : STOCK_WALLPAPER;
  return (
    <div className="grid gap-4" data-wallpaper-page>
      <PageTitle sub="Keep the stock wallpaper or choose your own image. Animated overlays are optional — choose Off for a still desktop.">Wallpaper</PageTitle>
      <div className="flex items-end gap-4">
        <div className="h-36 w-60 rounded-xl border border-line/70 bg-cover bg-center" style={{ backgroundImage: `url("${image}")` }} data-wallpaper-preview />
        <div className="grid gap-2">
          <button type="button" className={buttonClass} onClick={() => void chooseImage()}>Choose image…</button>
          {w.mode === 'custom' && (
            <button type="button" className={buttonClass} onClick={() => void clearCustom().catch((e) => toast.error('Wallpaper was not changed', { body: errorText(e) }))}>
              Use default
            </button>
          )}
          {w.mode === 'custom' && w.originalName && <span className="text-xs text-fg-dim">{w.originalName}</span>}
        </div>
      </div>
      <Card title="Overlay style">
        <div className="grid grid-cols-3 gap-2">
          {OVERLAY_TILES.map((t) => (
            <button key={t.id} type="button" aria-pressed={w.overlay === t.id} data-overlay-tile={t.id} onClick={() => setOverlay(t.id)}
              className={`rounded-lg border p-3 text-left ${w.overlay === t.id ? 'border-accent bg-accent/10' : 'border-line/70 hover:bg-white/5'}`}>
              <div className="text-sm text-fg">{t.label}</div>
              <div className="text-[11px] text-fg-dim">{t.hint}</div>
            </button>
          ))}
        </div>
        {w.overlay !== 'none' && (
          <div className="mt-4 grid gap-3">
            {w.overlay === 'matrix' ? (
              <Slider label="Matrix color" hint="Sets the glyph color of the Matrix rain." value={w.matrixHue} min={0} max={360} step={1}
                shown={`${w.matrixHue}°`} onChange={setMatrixHue} />
            ) : (
              <Slider label="Core color" hint="Sets the energy color of the reactor core." value={w.coreHue} min={0} max={360} step={1}
                shown={`${w.coreHue}°`} onChange={setCoreHue} />
            )}
            <Slider label="Overlay intensity" hint="Adjusts the animation over your wallpaper." value={w.overlayIntensity} min={0} max={1} step={0.05}
              shown={`${Math.round(w.overlayIntensity * 100)}%`} onChange={setOverlayIntensity} />
          </div>
        )}
      </Card>
    </div>
  );
}
