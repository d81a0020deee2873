// The webpage artifact over the canvas: its bar (save state, viewports, editing, exports), the
// isolated live preview, the editing toolbar and inspector, and the refine field.
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { canvixBusy } from '../../../lib/busy';
import { nativeCommands } from '../../../lib/commands.generated';
import { invoke, transportKind } from '../../../lib/transport';
import { useAssistantThreads } from '../../../shell/assistantThreads';
import { confirmDialog } from '../../../shell/dialogs';
import { errorText } from '../../../shell/errors';
import { removeToast, toast } from '../../../shell/toasts';
import { downloadFile } from '../exporting';
import { deriveTokens } from '../partner/tokens';
import { designSystems } from '../partner/systemsStore';
import { saveNow, useCanvixProjects, useCanvixSaveState } from '../projects';
import { keepsPersisted, PreviewChannel } from './channel';
import { deckColors, deckToPptx, exportSlug } from './deck';
import { steppedFontSize, toggledWeight, type PreviewEvent, type Selection } from './messages';
import { FRAME_SANDBOX, previewDocuments } from './preview';
import { hasCanvas, isDeck } from './sanitize';
import { useWebpage, webpageOps, type Viewport } from './store';

const WIDTH: Record<Viewport, number | null> = { desktop: null, tablet: 834, mobile: 390 };
const RECORDING_REASON = 'Wait for Canvix preview recording to finish before disabling the plugin.';
const TOOLBAR_GAP = 42;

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

/** The page's canvas animation recorded through the preview and saved. */
export async function exportVideo(channel: PreviewChannel, title: string): Promise<void> {
  const release = canvixBusy.hold('preview-recording', RECORDING_REASON);
  const id = toast.info('Recording 6s…', { body: 'Capturing the animation…', durationMs: 0 });
  try {
    const r = await channel.record();
    const path = await downloadFile(`${exportSlug(title, 'motion')}.${r.extension}`, r.bytes, `video/${r.extension}`);
    if (path) toast.success('Exported video', { body: path });
  } catch (e) {
    toast.error('Video export unavailable', { body: errorText(e) });
  } finally {
    removeToast(id);
    release();
  }
}

async function openExternal(url: string): Promise<void> {
  const ok = await confirmDialog({ title: 'Open external link?', body: url, confirmLabel: 'Open' });
  if (!ok) return;
  try {
    await invoke('plugin:opener|open_url', { url });
  } catch (e) {
    toast.error("Couldn't open the browser", { body: errorText(e) });
  }
}

const btn = 'rounded px-2 py-0.5 text-xs hover:bg-white/10 disabled:opacity-40 disabled:hover:bg-transparent';

// ---------------------------------------------------------------- the save state

function SaveStatus({ projectId }: { projectId: string | null }) {
  const state = useCanvixSaveState((s) => (projectId ? s.documents[projectId] : undefined));
  const switching = useCanvixProjects((s) => s.transitioning);
  if (!state) return <span className="text-[11px] text-fg-dim" data-cx-webpage-save="saved">Page saved in project</span>;
  const failed = !!state.error;
  return (
    <span className="flex items-center gap-1 text-[11px]" data-cx-webpage-save={failed ? 'failed' : 'unsaved'}>
      <span className={failed ? 'text-red-300' : 'text-amber-200'} title={state.error}>{failed ? 'Page not saved' : 'Unsaved page'}</span>
      <button type="button" className={`${btn} ${failed ? 'text-red-200' : 'text-amber-100'}`} disabled={switching} onClick={() => void saveNow()}>
        {failed ? 'Retry save' : 'Save now'}
      </button>
    </span>
  );
}

// ---------------------------------------------------------------- editing

const inlineValue = (style: string, prop: string) => {
  for (const part of style.split(';')) {
    const i = part.indexOf(':');
    if (i > 0 && part.slice(0, i).trim().toLowerCase() === prop) return part.slice(i + 1).trim();
  }
  return undefined;
};

/** A colour as #rrggbb for a colour input; black when it cannot be read. */
export function hexColor(v: string | undefined): string {
  if (!v) return '#000000';
  if (/^#[0-9a-f]{6}$/i.test(v)) return v.toLowerCase();
  const m = /rgba?\(\s*([\d.]+)[\s,]+([\d.]+)[\s,]+([\d.]+)/i.exec(v);
  if (!m) return '#000000';
  return `#${m.slice(1, 4).map((n) => Math.min(255, Math.round(Number(n))).toString(16).padStart(2, '0')).join('')}`;
}

const tb = 'rounded px-1 py-0.5 text-[11px] hover:bg-white/10';
const swatch = 'h-3.5 w-5 cursor-pointer rounded-sm border border-white/30 bg-transparent p-0 [&::-webkit-color-swatch-wrapper]:p-0 [&::-webkit-color-swatch]:border-0';

function EditToolbar({ sel, stage, frame, patch, send, onRewrite }: {
  sel: Selection;
  stage: HTMLElement;
  frame: HTMLElement;
  patch(props: Record<string, string | null>): void;
  send(type: 'duplicate-selection' | 'delete-selection'): void;
  onRewrite(): void;
}) {
  const ref = useRef<HTMLDivElement>(null);
  const [size, setSize] = useState({ w: 0, h: 0 });
  // Its size does not depend on where it is placed (width: max-content), so measuring settles.
  const stageWidth = Math.round(stage.getBoundingClientRect().width);
  useLayoutEffect(() => {
    const el = ref.current;
    if (el && (el.offsetWidth !== size.w || el.offsetHeight !== size.h)) setSize({ w: el.offsetWidth, h: el.offsetHeight });
  }, [stageWidth, size.w, size.h]);
  const s = stage.getBoundingClientRect();
  const f = frame.getBoundingClientRect();
  // 42 px above the element; a toolbar wrapped onto a second row in a narrow stage goes up by it.
  const lift = TOOLBAR_GAP + Math.max(0, size.h - TOOLBAR_GAP + 6);
  const top = Math.min(Math.max(2, f.top - s.top + sel.rect.y - lift), s.height - size.h - 2);
  const left = Math.min(Math.max(2, f.left - s.left + sel.rect.x), s.width - size.w - 2);
  const inlineSize = inlineValue(sel.inlineStyle, 'font-size');
  const weight = inlineValue(sel.inlineStyle, 'font-weight') ?? sel.computed['font-weight'];
  return (
    <div ref={ref} className="absolute z-10 flex flex-wrap items-center gap-px whitespace-nowrap rounded-md border border-white/15 bg-neutral-900/95 px-1 py-0.5 text-fg shadow-xl"
      style={{ top, left, width: 'max-content', maxWidth: s.width - 4 }} data-cx-edit-toolbar>
      <button type="button" className={tb} onClick={() => patch({ 'font-size': steppedFontSize(inlineSize, sel.computed['font-size'], -2) })}>Smaller</button>
      <button type="button" className={tb} onClick={() => patch({ 'font-size': steppedFontSize(inlineSize, sel.computed['font-size'], 2) })}>Bigger</button>
      <button type="button" className={`${tb} font-bold`} onClick={() => patch({ 'font-weight': toggledWeight(weight) })}>Bold</button>
      <label className={`${tb} flex cursor-pointer items-center gap-1`}>
        Text color
        <input type="color" className={swatch} value={hexColor(sel.computed.color)} onChange={(e) => patch({ color: e.target.value })} />
      </label>
      <label className={`${tb} flex cursor-pointer items-center gap-1`}>
        Background color
        <input type="color" className={swatch} value={hexColor(sel.computed['background-color'])} onChange={(e) => patch({ 'background-color': e.target.value })} />
      </label>
      <button type="button" className={tb} onClick={() => send('duplicate-selection')}>Duplicate</button>
      <button type="button" className={`${tb} text-red-300`} onClick={() => send('delete-selection')}>Delete</button>
      <button type="button" className={`${tb} text-fuchsia-200`} onClick={onRewrite}>AI: rewrite this element</button>
    </div>
  );
}

function Field({ label, value, onCommit, placeholder }: { label: string; value: string; onCommit(v: string): void; placeholder?: string }) {
  const [text, setText] = useState(value);
  useEffect(() => setText(value), [value]);
  const commit = () => {
    if (text !== value) onCommit(text.trim());
  };
  return (
    <label className="flex items-center justify-between gap-2 text-[11px] text-fg-dim">
      {label}
      <input className="w-28 rounded bg-black/40 px-1.5 py-0.5 text-right text-xs text-fg" value={text} placeholder={placeholder}
        onChange={(e) => setText(e.target.value)} onBlur={commit} onKeyDown={(e) => e.key === 'Enter' && commit()} />
    </label>
  );
}

function Group({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="space-y-1.5 border-b border-line px-3 py-2">
      <h4 className="text-[10px] font-semibold uppercase tracking-wide text-fg-dim">{title}</h4>
      {children}
    </section>
  );
}

function Inspector({ sel, patch, send }: {
  sel: Selection;
  patch(props: Record<string, string | null>): void;
  send(type: 'duplicate-selection' | 'delete-selection' | 'move-selection', body?: Record<string, unknown>): void;
}) {
  const v = (prop: string) => inlineValue(sel.inlineStyle, prop) ?? sel.computed[prop] ?? '';
  const px = (s: string) => (/^\d+(\.\d+)?$/.test(s) ? `${s}px` : s);
  const weight = Number.parseInt(v('font-weight'), 10);
  return (
    <aside className="w-56 shrink-0 overflow-y-auto border-l border-line bg-neutral-950 text-fg" data-cx-inspector>
      <div className="px-3 py-2 font-mono text-[11px] text-sky-200">&lt;{sel.tag}&gt;{sel.className ? `.${sel.className.trim().split(/\s+/).join('.')}` : ''}</div>
      <Group title="Typography">
        <Field label="Size" value={v('font-size')} onCommit={(s) => patch({ 'font-size': s ? px(s) : null })} />
        <label className="flex items-center justify-between gap-2 text-[11px] text-fg-dim">
          Weight
          <select className="w-28 rounded bg-black/40 px-1 py-0.5 text-xs text-fg" value={Number.isFinite(weight) ? String(Math.min(800, Math.max(300, Math.round(weight / 100) * 100))) : '400'}
            onChange={(e) => patch({ 'font-weight': e.target.value })}>
            {[300, 400, 500, 600, 700, 800].map((w) => <option key={w} value={w}>{w}</option>)}
          </select>
        </label>
        <Field label="Line" value={v('line-height')} onCommit={(s) => patch({ 'line-height': s || null })} />
        <Field label="Tracking" value={v('letter-spacing')} onCommit={(s) => patch({ 'letter-spacing': s ? px(s) : null })} />
      </Group>
      <Group title="Color">
        {([['Text', 'color'], ['Background', 'background-color']] as const).map(([label, prop]) => (
          <label key={prop} className="flex items-center justify-between gap-2 text-[11px] text-fg-dim">
            {label}
            <input type="color" className="h-5 w-10 cursor-pointer rounded border-0 bg-transparent" value={hexColor(sel.computed[prop])} onChange={(e) => patch({ [prop]: e.target.value })} />
          </label>
        ))}
      </Group>
      <Group title="Spacing">
        <Field label="Padding" value={v('padding')} onCommit={(s) => patch({ padding: s ? px(s) : null })} />
        <Field label="Margin" value={v('margin')} onCommit={(s) => patch({ margin: s ? px(s) : null })} />
      </Group>
      <Group title="Border">
        <Field label="Radius" value={v('border-radius')} onCommit={(s) => patch({ 'border-radius': s ? px(s) : null })} />
      </Group>
      <Group title="Arrange">
        <div className="grid grid-cols-2 gap-1">
          <button type="button" className={`${btn} bg-white/5`} onClick={() => send('move-selection', { direction: 'up' })}>Move up</button>
          <button type="button" className={`${btn} bg-white/5`} onClick={() => send('move-selection', { direction: 'down' })}>Move down</button>
          <button type="button" className={`${btn} bg-white/5`} onClick={() => send('duplicate-selection')}>Duplicate</button>
          <button type="button" className={`${btn} bg-white/5 text-red-300`} onClick={() => send('delete-selection')}>Delete</button>
        </div>
      </Group>
    </aside>
  );
}

// ---------------------------------------------------------------- the overlay

export function WebpageOverlay() {
  const page = useWebpage();
  const running = useAssistantThreads((s) => s.threads.canvix.running);
  const [shown, setShown] = useState<string | null>(page.html);
  const [doc, setDoc] = useState<{ text: string; n: number } | null>(null);
  const [ready, setReady] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const [editing, setEditing] = useState(false);
  const [sel, setSel] = useState<Selection | null>(null);
  const [rewrite, setRewrite] = useState<{ open: boolean; text: string; sent: boolean }>({ open: false, text: '', sent: false });
  const [instruction, setInstruction] = useState('');
  const [recording, setRecording] = useState(false);
  const frameRef = useRef<HTMLIFrameElement>(null);
  const stageRef = useRef<HTMLDivElement>(null);
  const editingRef = useRef(false);
  const leftEditAt = useRef(-Infinity);
  const persisted = useRef<string | null>(null);

  const channel = useRef<PreviewChannel | null>(null);
  const handler = useRef<(e: PreviewEvent) => void>(() => {});
  channel.current ??= new PreviewChannel((e) => handler.current(e));
  const preview = channel.current;

  handler.current = (e: PreviewEvent) => {
    switch (e.type) {
      case 'ready':
        setReady(true);
        if (editingRef.current) preview.send('set-edit', { on: true });
        return;
      case 'startup-error':
        setFailure(e.message);
        return;
      case 'selection':
        setSel(e.selection);
        return;
      case 'external-link':
        void openExternal(e.url);
        return;
      case 'persist': {
        const projects = useCanvixProjects.getState();
        const projectId = useWebpage.getState().projectId;
        const keep = keepsPersisted({
          editing: editingRef.current, leftEditAt: leftEditAt.current, now: Date.now(),
          switching: projects.transitioning, pageProject: projectId, activeProject: projects.activeId,
        });
        if (!keep || !projectId) return;
        persisted.current = e.html;
        webpageOps.replaceHtml(projectId, e.html);
        return;
      }
    }
  };

  // The page changed elsewhere (a new page, a refinement): the preview starts again with it. A
  // page the preview itself reported is already what it shows.
  useEffect(() => {
    if (page.html !== persisted.current) setShown(page.html);
  }, [page.html]);

  useEffect(() => {
    let live = true;
    setDoc(null);
    setReady(false);
    setFailure(null);
    setSel(null);
    preview.attach(null);
    if (shown === null) return;
    previewDocuments(shown).then(
      (text) => live && setDoc((d) => ({ text, n: (d?.n ?? 0) + 1 })),
      (e) => live && setFailure(errorText(e)),
    );
    return () => {
      live = false;
    };
  }, [shown, preview]);

  // The guard's window is known as soon as its frame is in the page, before anything it relays.
  const open = page.open && page.html !== null;
  useLayoutEffect(() => {
    preview.attach(open && doc && frameRef.current ? frameRef.current.contentWindow : null);
    setReady(false);
    setSel(null);
  }, [doc, open, preview]);

  useEffect(() => {
    const onMessage = (e: MessageEvent) => preview.receive(e.source, e.data);
    window.addEventListener('message', onMessage);
    return () => {
      window.removeEventListener('message', onMessage);
      preview.close();
    };
  }, [preview]);

  // A page sent off for a rewrite: the field closes when the partner is done.
  useEffect(() => {
    if (!running && rewrite.sent) setRewrite({ open: false, text: '', sent: false });
  }, [running, rewrite.sent]);

  if (!open || page.html === null) return null;

  const html = page.html;
  const deck = isDeck(html);
  const animation = !deck && hasCanvas(html);
  const width = WIDTH[page.viewport];
  const send = (type: Parameters<PreviewChannel['send']>[0], body?: Record<string, unknown>) => preview.send(type, body);
  const patch = (properties: Record<string, string | null>) => send('patch-style', { properties });
  const toggleEdit = () => {
    const on = !editing;
    editingRef.current = on;
    if (!on) {
      leftEditAt.current = Date.now();
      setSel(null);
      setRewrite({ open: false, text: '', sent: false });
    }
    setEditing(on);
    send('set-edit', { on });
  };
  const close = () => {
    if (editingRef.current) leftEditAt.current = Date.now();
    editingRef.current = false;
    setEditing(false);
    setSel(null);
    webpageOps.setOpen(false);
  };
  const submitRewrite = () => {
    const text = rewrite.text.trim();
    if (!text || !sel || running || !page.elementRefiner) return;
    page.elementRefiner(text, html, sel);
    setRewrite({ open: true, text, sent: true });
  };
  const stage = stageRef.current;
  const frame = frameRef.current;

  return (
    <div className="absolute inset-0 z-40 flex flex-col bg-neutral-950" data-cx-webpage>
      <div className="flex shrink-0 items-center gap-1 border-b border-line px-3 py-1.5 text-sm">
        <span className="mr-1 max-w-[16rem] truncate font-medium" data-cx-webpage-title title={page.title}>{page.title}</span>
        <SaveStatus projectId={page.projectId} />
        <span className="mx-2 h-4 w-px bg-white/10" />
        {(['desktop', 'tablet', 'mobile'] as const).map((v) => (
          <button key={v} type="button" className={`${btn} ${page.viewport === v ? 'bg-sky-500/25 text-sky-200' : ''}`} aria-pressed={page.viewport === v}
            onClick={() => webpageOps.setViewport(v)}>
            {v[0].toUpperCase() + v.slice(1)}
          </button>
        ))}
        {!animation && (
          <button type="button" className={`${btn} ml-1 ${editing ? 'bg-fuchsia-500/25 text-fuchsia-200' : ''}`} disabled={!ready} aria-pressed={editing}
            title="Edit elements directly — click to select, double-click text to edit" onClick={toggleEdit} data-cx-webpage-edit>
            {editing ? 'Editing' : 'Edit'}
          </button>
        )}
        <span className="ml-auto" />
        {page.builder && (
          <button type="button" className={btn} title="Generate a fresh page" disabled={running} onClick={() => page.builder?.()}>↻ Regenerate</button>
        )}
        {deck && <button type="button" className={btn} title="Export editable .pptx" onClick={() => void exportPptx(html, page.title)}>⇩ PPTX</button>}
        {animation && (
          <button type="button" className={btn} title="Record the animation to a video file" disabled={recording} data-cx-webpage-video
            onClick={() => {
              setRecording(true);
              void exportVideo(preview, page.title).finally(() => setRecording(false));
            }}>
            {recording ? 'Recording…' : '⇩ Video'}
          </button>
        )}
        <button type="button" className={btn} title="Export .html" onClick={() => void exportHtml(html, page.title)}>{deck ? '⇩ HTML' : '⇩ Export'}</button>
        <button type="button" className={btn} onClick={close}>Close</button>
      </div>
      {failure && (
        <div className="flex shrink-0 items-center gap-2 border-b border-red-400/30 bg-red-950/80 px-3 py-1.5 text-xs text-red-100" role="alert" data-cx-webpage-error>
          <span className="min-w-0 flex-1">{failure}</span>
          <button type="button" className="text-red-200 hover:text-white" aria-label="Dismiss" onClick={() => setFailure(null)}>×</button>
        </div>
      )}
      <div className="flex min-h-0 flex-1">
        <div ref={stageRef} className="relative flex min-w-0 flex-1 justify-center overflow-hidden bg-neutral-900 p-3" data-cx-webpage-stage>
          {doc && (
            <iframe ref={frameRef} key={doc.n} title={page.title} sandbox={FRAME_SANDBOX} srcDoc={doc.text} data-cx-webpage-frame
              className="h-full shrink-0 rounded bg-white" style={{ width: width ? `min(${width}px, 100%)` : '100%' }} />
          )}
          {editing && sel && stage && frame && (
            <EditToolbar sel={sel} stage={stage} frame={frame} patch={patch} send={send} onRewrite={() => setRewrite((r) => ({ ...r, open: !r.open }))} />
          )}
          {editing && sel && rewrite.open && (
            <form className="absolute inset-x-0 bottom-3 z-10 mx-auto flex w-[32rem] max-w-[90%] gap-1 rounded-md border border-fuchsia-400/30 bg-neutral-900/95 p-1.5 shadow-xl"
              onSubmit={(e) => {
                e.preventDefault();
                submitRewrite();
              }} data-cx-rewrite>
              <input autoFocus className="min-w-0 flex-1 rounded bg-black/40 px-2 py-1 text-sm" value={rewrite.text} readOnly={rewrite.sent}
                placeholder="Fix this element — e.g. 'smooth radial gradient, no seam'"
                onChange={(e) => setRewrite({ ...rewrite, text: e.target.value })}
                onKeyDown={(e) => e.key === 'Escape' && setRewrite({ open: false, text: '', sent: false })} />
              <button type="submit" className="rounded bg-fuchsia-500/70 px-2 text-sm text-white disabled:opacity-50" disabled={running || !page.elementRefiner}>
                {running && rewrite.sent ? 'Working…' : 'Apply'}
              </button>
            </form>
          )}
        </div>
        {editing && sel && <Inspector sel={sel} patch={patch} send={send} />}
      </div>
      <form className="flex shrink-0 gap-1 border-t border-line p-2" onSubmit={(e) => {
        e.preventDefault();
        const text = instruction.trim();
        if (!text || running || !page.refiner) return;
        setInstruction('');
        page.refiner(text, html);
      }}>
        <input className="min-w-0 flex-1 rounded bg-black/40 px-2 py-1 text-sm" data-cx-refine value={instruction} onChange={(e) => setInstruction(e.target.value)}
          placeholder="Refine — e.g. 'make the hero full-bleed with a bigger headline'…" />
        <button type="submit" className="rounded bg-sky-500/70 px-2 text-sm text-white disabled:opacity-50" disabled={running || !page.refiner}>{running ? '⟳ Working…' : '✦ Refine'}</button>
      </form>
    </div>
  );
}
