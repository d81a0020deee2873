// The webpage artifact over the canvas: its bar with the viewports and exports, and the page in a
// frame without scripts (the static first frame every generated page must have).
import { useMemo, useState } from 'react';
import { nativeCommands } from '../../../lib/commands.generated';
import { invoke, transportKind } from '../../../lib/transport';
import { errorText } from '../../../shell/errors';
import { toast } from '../../../shell/toasts';
import { downloadFile } from '../exporting';
import { useCanvixWebpage } from '../projects';
import { designSystems } from '../partner/systemsStore';
import { deriveTokens } from '../partner/tokens';
import { useAssistantThreads } from '../../../shell/assistantThreads';
import { lastPageBuild, startMode } from '../partner/PartnerPanel';
import { refineTurn } from '../partner/prompts';
import { sendPartnerTurn } from '../partner/turns';
import { deckColors, deckToPptx, exportSlug } from './deck';
import { hasCanvas, isDeck, sanitizeHtml } from './sanitize';

type Viewport = 'desktop' | 'tablet' | 'mobile';
const WIDTH: Record<Viewport, number | null> = { desktop: null, tablet: 834, mobile: 390 };

export async function exportHtml(html: string, title: string): Promise<void> {
  const name = `${exportSlug(title, 'page')}.html`;
  try {
    let path: string | null;
    if (transportKind() === 'native') {
      path = await invoke<string | null>('plugin:dialog|save', { title: 'Export', defaultPath: name, filters: [{ name: 'HTML', extensions: ['html'] }] });
      if (!path) return;
      await nativeCommands.saveFileAtomic(path, html);
    } else path = await downloadFile(name, new TextEncoder().encode(html), 'text/html');
    if (path) toast.success('Exported HTML', { body: path });
  } catch (e) {
    toast.error('Export failed', { body: errorText(e) });
  }
}

export async function exportPptx(html: string, title: string): Promise<void> {
  try {
    const ds = designSystems.active();
    const seeds = ds ? deriveTokens(ds).seeds : null;
    const bytes = await deckToPptx(html, title, deckColors(seeds));
    const path = await downloadFile(`${exportSlug(title, 'deck')}.pptx`, bytes, 'application/vnd.openxmlformats-officedocument.presentationml.presentation');
    if (path) toast.success('Exported PPTX', { body: path });
  } catch (e) {
    toast.error('PPTX export failed', { body: errorText(e) });
  }
}

const bar = 'rounded px-2 py-0.5 text-xs hover:bg-white/10';

export function WebpageOverlay() {
  const webpage = useCanvixWebpage((s) => s.webpage);
  const [viewport, setViewport] = useState<Viewport>('desktop');
  const [instruction, setInstruction] = useState('');
  const running = useAssistantThreads((s) => s.threads.canvix.running);
  const srcDoc = useMemo(() => (webpage?.html ? sanitizeHtml(webpage.html) : ''), [webpage?.html]);
  if (!webpage || !webpage.open || !webpage.html) return null;
  const deck = isDeck(webpage.html);
  const width = WIDTH[viewport];
  const close = () => useCanvixWebpage.setState((s) => ({ webpage: s.webpage ? { ...s.webpage, open: false } : null }));
  return (
    <div className="absolute inset-0 z-40 flex flex-col bg-neutral-950/95" data-cx-webpage>
      <div className="flex shrink-0 items-center gap-1 border-b border-line px-3 py-1.5 text-sm">
        <span className="mr-2 truncate font-medium" data-cx-webpage-title>{webpage.title}</span>
        {(['desktop', 'tablet', 'mobile'] as const).map((v) => (
          <button key={v} type="button" className={`${bar} ${viewport === v ? 'bg-sky-500/25 text-sky-200' : ''}`} aria-pressed={viewport === v} onClick={() => setViewport(v)}>
            {v[0].toUpperCase() + v.slice(1)}
          </button>
        ))}
        <span className="ml-auto" />
        {lastPageBuild() && (
          <button type="button" className={bar} title="Generate a fresh page" disabled={running} onClick={() => {
            const b = lastPageBuild()!;
            void startMode(b.mode, b.brief);
          }}> Regenerate</button>
        )}
        {deck && <button type="button" className={bar} title="Export editable .pptx" onClick={() => void exportPptx(webpage.html, webpage.title)}> PPTX</button>}
        {!deck && hasCanvas(webpage.html) && <button type="button" className={bar} disabled title="Record the animation to a video file"> Video</button>}
        <button type="button" className={bar} title="Export .html" onClick={() => void exportHtml(webpage.html, webpage.title)}>{deck ? ' HTML' : ' Export'}</button>
        <button type="button" className={bar} onClick={close}>Close</button>
      </div>
      <div className="flex min-h-0 flex-1 justify-center overflow-auto bg-neutral-900 p-3">
        <iframe title={webpage.title} sandbox="" srcDoc={srcDoc} data-cx-webpage-frame className="h-full rounded bg-white" style={{ width: width ? `min(${width}px, 100%)` : '100%' }} />
      </div>
      <form className="flex shrink-0 gap-1 border-t border-line p-2" onSubmit={(e) => {
        e.preventDefault();
        const text = instruction.trim();
        if (!text || running) return;
        setInstruction('');
        void sendPartnerTurn(refineTurn(text, webpage.html), 'webpage', { previousHtml: webpage.html });
      }}>
        <input className="min-w-0 flex-1 rounded bg-black/40 px-2 py-1 text-sm" data-cx-refine value={instruction} onChange={(e) => setInstruction(e.target.value)}
          placeholder="Refine — e.g. 'make the hero full-bleed with a bigger headline'…" />
        <button type="submit" className="rounded bg-sky-500/70 px-2 text-sm text-white" disabled={running}>{running ? ' Working…' : ' Refine'}</button>
      </form>
    </div>
  );
}
