// The design partner's floating panel over the canvas: the mode buttons, the conversation with the
// design blocks hidden, and the brief input. Closed, it is the "Ask" button.
import { useEffect, useRef, useState } from 'react';
import { create } from 'zustand';
import { useAppConfig } from '../../../lib/state/stores';
import { resolvedAppConfig } from '../../../shell/appAssistant';
import { stopRailTurn, useAssistantThreads } from '../../../shell/assistantThreads';
import { errorText, readableFailure } from '../../../shell/errors';
import { FailureText } from '../../../shell/FailureText';
import { useModelPrefs } from '../../../shell/providers';
import { toast } from '../../../shell/toasts';
import { useCanvixDoc } from '../store';
import { MODES, applyBrandTurn, critiqueTurn, extractBrandTurn, generateTurn, illustrateTurn, refineElementTurn, refineTurn, variationsTurn, webpageTurn } from './prompts';
import { chatText, type PartnerMode } from './reply';
import { designSystems, useDesignSystems } from './systemsStore';
import { generateRasterImage, sendPartnerTurn, wirePartner } from './turns';
import { useWebpage, webpageOps } from '../webpage/store';
import { pickImageProvider } from '../../../shell/imageProvider';
import { useProviders } from '../../../shell/providers';
import { BrandPanel } from '../designsystems/BrandPanel';
import { mayLeaveSystemEditor } from '../designsystems/SystemEditor';
import { LongText } from '../../../shell/longText/LongText';

const UI_KEY = 'cx-rail-ui';
interface RailUi {
  x: number;
  y: number;
  w: number;
  h: number;
  open: boolean;
  /** Docked to the right side of the canvas at full height instead of floating. */
  docked: boolean;
}

export function readRailUi(): RailUi {
  const d: RailUi = { x: 24, y: 72, w: 380, h: 520, open: false, docked: false };
  try {
    const v = JSON.parse(localStorage.getItem(UI_KEY) ?? 'null') as Partial<RailUi> | null;
    if (!v || typeof v !== 'object') return d;
    const n = (x: unknown, def: number) => (typeof x === 'number' && Number.isFinite(x) ? x : def);
    return { x: n(v.x, d.x), y: n(v.y, d.y), w: Math.max(300, n(v.w, d.w)), h: Math.max(280, n(v.h, d.h)), open: v.open === true, docked: v.docked === true };
  } catch {
    return d;
  }
}

/** Keeps at least 120 px of the panel on screen. */
export function clampRail(ui: RailUi, vw: number, vh: number): RailUi {
  return { ...ui, x: Math.min(Math.max(ui.x, 120 - ui.w), vw - 120), y: Math.min(Math.max(ui.y, 0), vh - 120) };
}

/** Other parts of the desktop ask for a mode by bumping the counter; "open" only opens the panel. */
export const usePartnerRequest = create<{ seq: number; mode: PartnerMode | 'open' | null; ask: boolean }>(() => ({ seq: 0, mode: null, ask: false }));
/** Opens the panel in a mode; `ask` opens the mode's input even for a mode that starts directly. */
export const requestPartnerMode = (mode: PartnerMode | 'open', ask = false) => usePartnerRequest.setState((s) => ({ seq: s.seq + 1, mode, ask }));
// The last request acted on: a panel mounted again (another project) must not repeat it.
let handledRequest = 0;
const DIRECT = new Set<PartnerMode>(['webpage', 'image', 'critique', 'applyBrand', 'extractBrand']);

// The last page request, for the overlay's "Regenerate".
let lastBuild: { mode: 'webpage' | 'deck' | 'motion'; brief: string } | null = null;
export const lastPageBuild = () => lastBuild;

export async function startMode(mode: PartnerMode, brief: string): Promise<void> {
  const ds = designSystems.active();
  const shapes = useCanvixDoc.getState().shapes.length;
  const withImages = !!(await pickImageProvider(useProviders.getState().providers));
  switch (mode) {
    case 'generate':
      return sendPartnerTurn(generateTurn(brief, ds), mode);
    case 'variations':
      return sendPartnerTurn(variationsTurn(brief, ds), mode);
    case 'webpage':
    case 'deck':
    case 'motion':
      lastBuild = { mode, brief };
      return sendPartnerTurn(webpageTurn(mode, brief, ds, withImages), mode);
    case 'illustrate':
      return sendPartnerTurn(illustrateTurn(brief, ds), mode);
    case 'image':
      return generateRasterImage(brief);
    case 'critique':
      if (!shapes) return void toast.info('Nothing to critique', { body: 'The canvas is empty.' });
      return sendPartnerTurn(critiqueTurn(ds), mode);
    case 'applyBrand':
      if (!ds) return void toast.info('No active brand', { body: 'Pick a design system in the Brand panel.' });
      if (!shapes) return void toast.info('Nothing to restyle');
      return sendPartnerTurn(applyBrandTurn(ds), mode);
    case 'extractBrand':
      if (!shapes) return void toast.info('Nothing to extract');
      return sendPartnerTurn(extractBrandTurn(), mode);
  }
}

export function PartnerPanel() {
  // A place stored in a larger window is pulled back on screen.
  const [ui, setUi] = useState<RailUi>(() => clampRail(readRailUi(), window.innerWidth, window.innerHeight));
  const [mode, setMode] = useState<PartnerMode>('generate');
  const [brief, setBrief] = useState('');
  const [brand, setBrand] = useState(false);
  const thread = useAssistantThreads((s) => s.threads.canvix);
  const cfg = useAppConfig((s) => s.config.canvix);
  const loaded = useDesignSystems((s) => s.loaded);
  const persona = resolvedAppConfig('canvix', cfg);
  const drag = useRef<{ dx: number; dy: number } | null>(null);
  const list = useRef<HTMLDivElement>(null);
  const field = useRef<HTMLTextAreaElement>(null);

  useEffect(() => {
    webpageOps.install({
      builder: () => void startMode(lastBuild?.mode ?? 'webpage', lastBuild?.brief ?? useWebpage.getState().title),
      refiner: (instruction, html) => void sendPartnerTurn(refineTurn(instruction, html), 'webpage', { previousHtml: html }),
      elementRefiner: (instruction, html, el) => void sendPartnerTurn(refineElementTurn(instruction, html, el), 'webpage', { previousHtml: html }),
    });
    return () => webpageOps.install(null);
  }, []);
  useEffect(() => {
    wirePartner();
    if (!loaded) void designSystems.load();
  }, [loaded]);
  useEffect(() => {
    try {
      localStorage.setItem(UI_KEY, JSON.stringify(ui));
    } catch {
      // the placement is only a preference
    }
  }, [ui]);
  const request = usePartnerRequest();
  useEffect(() => {
    if (!request.seq || !request.mode || request.seq <= handledRequest) return;
    handledRequest = request.seq;
    setUi((u) => ({ ...u, open: true }));
    if (request.mode === 'open') return;
    if (DIRECT.has(request.mode) && !request.ask) void startMode(request.mode, '').catch((e) => toast.error('Design partner', { body: errorText(e) }));
    else setMode(request.mode);
  }, [request.seq]); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => {
    list.current?.scrollTo({ top: list.current.scrollHeight });
  }, [thread.messages]);

  if (!ui.open) {
    return (
      <button type="button" data-cx-partner-open title={persona.name} onClick={() => setUi((u) => ({ ...u, open: true }))}
        className="absolute bottom-4 right-4 z-30 rounded-full bg-sky-500/80 px-4 py-2 text-sm font-medium text-white shadow-lg hover:bg-sky-500">
        Ask {persona.name}
      </button>
    );
  }
  const info = MODES.find((m) => m.mode === mode)!;
  const running = thread.running;
  const compact = ui.w < 360;
  const pick = (m: PartnerMode) => {
    setBrand(false);
    if (!MODES.find((x) => x.mode === m)!.label) void startMode(m, '').catch((e) => toast.error('Design partner', { body: errorText(e) }));
    else {
      setMode(m);
      // A mode that asks for a brief takes the keyboard: what is typed next is the brief.
      field.current?.focus();
    }
  };
  const submit = () => {
    // What is typed during a turn waits in the field for the next one.
    if (running && mode !== 'image') return;
    const text = brief.trim();
    setBrief('');
    void startMode(mode, text).catch((e) => toast.error('Design partner', { body: errorText(e) }));
  };
  return (
    <div data-cx-partner data-docked={ui.docked || undefined}
      className={`absolute z-30 flex flex-col overflow-hidden bg-panel shadow-2xl ${ui.docked ? 'border-l border-line' : 'rounded-xl border border-line'}`}
      style={ui.docked
        ? { right: 0, top: 0, bottom: 0, width: Math.min(ui.w, 560), minWidth: 300 }
        // Never taller than the room below its top, so the brief and Send stay in view in a small window.
        : { left: ui.x, top: ui.y, width: ui.w, height: ui.h, maxHeight: `calc(100% - ${Math.max(ui.y, 0) + 8}px)`, resize: 'both', minWidth: 300, minHeight: 280 }}
      onMouseUp={(e) => {
        if (ui.docked) return;
        const el = e.currentTarget;
        // A height held down by the room below is not the user's choice: keep the stored one.
        const room = (el.parentElement?.clientHeight ?? Infinity) - Math.max(ui.y, 0) - 8;
        const h = el.offsetHeight < ui.h && el.offsetHeight >= room - 1 ? ui.h : el.offsetHeight;
        if (el.offsetWidth !== ui.w || h !== ui.h) setUi((u) => ({ ...u, w: el.offsetWidth, h }));
      }}>
      <div className={`flex items-center gap-2 border-b border-line px-3 py-2 text-sm ${ui.docked ? '' : 'cursor-move'}`}
        onPointerDown={(e) => {
          if (ui.docked || (e.target as HTMLElement).closest('button')) return;
          drag.current = { dx: e.clientX - ui.x, dy: e.clientY - ui.y };
          (e.target as HTMLElement).setPointerCapture(e.pointerId);
        }}
        onPointerMove={(e) => {
          if (!drag.current) return;
          const d = drag.current;
          setUi((u) => clampRail({ ...u, x: e.clientX - d.dx, y: e.clientY - d.dy }, window.innerWidth, window.innerHeight));
        }}
        onPointerUp={() => (drag.current = null)}>
        <span className="font-medium">{persona.name}</span>
        {running && <span className="text-xs text-fg-dim">working…</span>}
        <button type="button" data-cx-brand-toggle aria-pressed={brand} className={`ml-auto rounded px-1.5 text-xs ${brand ? 'bg-sky-500/25 text-sky-200' : 'text-fg-dim hover:text-fg'}`} onClick={() => void mayLeaveSystemEditor().then((ok) => ok && setBrand((b) => !b))}>Brand</button>
        <button type="button" data-cx-partner-dock className="text-fg-dim hover:text-fg" title={ui.docked ? 'Float the panel' : 'Dock the panel to the side'}
          aria-pressed={ui.docked} onClick={() => setUi((u) => ({ ...u, docked: !u.docked }))}>
          <svg aria-hidden width="14" height="14" viewBox="0 0 14 14" fill="none" stroke="currentColor" strokeWidth="1.2">
            <rect x="1.5" y="2.5" width="11" height="9" rx="1.5" />
            {ui.docked ? <rect x="4" y="5" width="6" height="4" rx="0.5" /> : <path d="M9 2.5v9" />}
          </svg>
        </button>
        <button type="button" className="text-fg-dim hover:text-fg" title="Close" onClick={() => void mayLeaveSystemEditor().then((ok) => ok && setUi((u) => ({ ...u, open: false })))}>×</button>
      </div>
      <div className={`flex flex-wrap gap-1 border-b border-line px-2 py-1 ${compact ? 'text-[11px]' : 'text-xs'}`}>
        {MODES.map((m) => (
          <button key={m.mode} type="button" data-cx-mode={m.mode} title={m.tooltip} disabled={running && m.mode !== 'image'} aria-pressed={mode === m.mode}
            onClick={() => pick(m.mode)}
            className={`rounded px-1.5 py-0.5 disabled:opacity-40 ${mode === m.mode ? 'bg-sky-500/25 text-sky-200' : 'text-fg-dim hover:bg-white/10'}`}>
            {m.tooltip.split(' — ')[0]}
          </button>
        ))}
      </div>
      {brand && <div className="min-h-0 flex-1 overflow-y-auto px-3 py-2"><BrandPanel /></div>}
      <div ref={list} className={`min-h-0 flex-1 space-y-2 overflow-y-auto px-3 py-2 text-sm ${brand ? 'hidden' : ''}`} data-cx-partner-messages>
        {thread.messages.length === 0 && cfg.openingLineEnabled && persona.openingLine.trim() && (
          <div data-cx-partner-greeting className="mr-6 whitespace-pre-wrap text-fg">{persona.openingLine}</div>
        )}
        {thread.messages.length === 0 && cfg.chipsEnabled && persona.chips.length > 0 && (
          <div data-cx-partner-chips className="flex flex-wrap gap-1">
            {persona.chips.map((c) => (
              <button key={c} type="button" disabled={running} className="rounded-full border border-line px-2 py-0.5 text-xs text-fg-dim hover:bg-white/10 hover:text-fg disabled:opacity-40"
                onClick={() => void sendPartnerTurn({ display: c, prompt: c }, null).catch((e) => toast.error('Design partner', { body: errorText(e) }))}>
                {c}
              </button>
            ))}
          </div>
        )}
        {thread.messages.map((m) => {
          const text = m.role === 'assistant' ? chatText(m.content, m.pending === true) : m.content;
          return (
            <div key={m.id} data-role={m.role} className={m.role === 'user' ? 'ml-6 rounded-lg bg-sky-500/15 px-2 py-1' : 'mr-6 whitespace-pre-wrap text-fg'}>
              {text ? <LongText kind="plain" text={text} remember={m.id} /> : m.pending && !m.stopped ? '…' : ''}
              {m.stopped && <span data-stopped className={`${text ? 'mt-1 block ' : ''}text-xs italic text-fg-dim`}>Stopped</span>}
              {m.error && !m.stopped && (
                <div data-reply-error className={`${text ? 'mt-1 ' : ''}text-xs text-red-400`}><FailureText text={readableFailure(m.error)} /></div>
              )}
            </div>
          );
        })}
        {/* A failure the reply itself shows is not said twice. */}
        {thread.error && !thread.messages.some((m) => m.error === thread.error) && (
          <div className="text-red-400" data-cx-partner-error><FailureText text={readableFailure(thread.error)} /></div>
        )}
      </div>
      <form className={`border-t border-line p-2 ${brand ? 'hidden' : ''}`} onSubmit={(e) => { e.preventDefault(); submit(); }}>
        <label className="mb-1 block text-xs text-fg-dim" htmlFor="cx-partner-brief">{info.label}</label>
        <div className="flex items-end gap-1">
          {/* Wrapping rows, so the mode's example brief reads whole in a narrow panel; Enter sends.
              Never disabled during a turn: a disabled field drops the keyboard, and the keys typed
              next would reach the canvas as tool keys. */}
          <textarea ref={field} id="cx-partner-brief" data-cx-partner-input rows={3} className="min-w-0 flex-1 resize-none rounded bg-black/40 px-2 py-1 text-sm leading-snug outline-none"
            placeholder={info.placeholder} value={brief} onChange={(e) => setBrief(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter' && !e.shiftKey && !e.nativeEvent.isComposing) {
                e.preventDefault();
                submit();
              }
            }} />
          {running ? (
            <button type="button" className="rounded bg-white/10 px-2 py-1 text-sm" onClick={() => void stopRailTurn('canvix', useModelPrefs.getState().modelFor('canvix'))}>Stop</button>
          ) : (
            <button type="submit" className="rounded bg-sky-500/70 px-2 py-1 text-sm text-white">Send</button>
          )}
        </div>
      </form>
    </div>
  );
}
