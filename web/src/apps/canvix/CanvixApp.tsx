// Canvix's window: the home screen or the open project under the tab strip.
import { useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { useStore } from 'zustand';
import { canvixBusy } from '../../lib/busy';
import { assetUrl } from '../../lib/assetUrl';
import { listAssets } from '../../lib/db/assets';
import { confirmDialog } from '../../shell/dialogs';
import { errorText } from '../../shell/errors';
import { menuActions } from '../../shell/menuActions';
import { toast } from '../../shell/toasts';
import { Canvas, isTypingTarget, TOOLS } from './Canvas';
import { keyAction } from './keys';
import { useWindows } from '../../shell/windows';
import { useWindowSubtitles } from '../../shell/windowStatus';
import type { Effect } from './types';
import { deleteSelection, selectAll, useCanvasUi, viewSize } from './editing';
import { ExportButtons } from './ExportButtons';
import { AlignmentPanel, LayersPanel, PagesPanel, PropertiesPanel, VariablesPanel } from './Panels';
import { Player } from './Player';
import {
  projectKind,
  projectOps,
  saveNow,
  setNameDraft,
  useCanvixProjects,
  useCanvixSaveState,
} from './projects';
import { docOps, useCanvixDoc } from './store';
import { FxStudio } from './fx/FxStudio';
import { pickMedia, useMediaNames } from './fx/media';
import { ModelStudio } from './model3d/ModelStudio';
import { PartnerPanel, requestPartnerMode } from './partner/PartnerPanel';
import { WebpageOverlay } from './webpage/WebpageOverlay';
import type { CanvixEntry } from '../../lib/state/canvix';

const btn = 'rounded-md border border-line px-2 py-1 text-xs text-fg-dim hover:bg-white/10 hover:text-fg disabled:opacity-40';

const run = (p: Promise<unknown>) => void p.catch(() => {});

/** The menu bar's Canvix entries, while the window is open; canvas entries act on the open design. */
function useCanvixMenus(): void {
  useEffect(() => {
    const sel = () => [...useCanvixDoc.getState().selection];
    const design = () => {
      const s = useCanvixProjects.getState();
      const e = s.registry.find((x) => x.id === s.activeId);
      return !!e && projectKind(e) === 'design';
    };
    const onDesign = (fn: () => unknown) => () => {
      if (design()) fn();
    };
    const regs: [string, () => void, (() => boolean)?][] = [
      ['canvix.newProject', () => run(projectOps.newProject())],
      ['canvix.newPage', onDesign(() => docOps.switchPage(docOps.newPage())), design],
      ['canvix.save', () => void saveNow().then(() => {
        const id = useCanvixProjects.getState().activeId;
        if (id && !useCanvixSaveState.getState().documents[id]) toast.success('Project saved');
      }), () => !!useCanvixProjects.getState().activeId],
      ['canvix.closeProject', () => {
        const id = useCanvixProjects.getState().activeId;
        if (id) run(projectOps.closeTab(id));
      }, () => !!useCanvixProjects.getState().activeId],
      ['canvix.goHome', () => run(projectOps.goHome())],
      ['canvix.undo', onDesign(docOps.undo), design],
      ['canvix.redo', onDesign(docOps.redo), design],
      ['canvix.copy', onDesign(() => docOps.copy(sel())), design],
      ['canvix.paste', onDesign(() => docOps.paste()), design],
      ['canvix.duplicate', onDesign(() => docOps.duplicate(sel())), design],
      ['canvix.delete', onDesign(deleteSelection), design],
      ['canvix.selectAll', onDesign(selectAll), design],
      ['canvix.deselect', onDesign(docOps.clearSelection), design],
      ['canvix.group', onDesign(() => docOps.groupAsFrame(sel())), () => design() && sel().length > 1],
      ['canvix.ungroup', onDesign(() => docOps.ungroup(sel())), () => design() && sel().length > 0],
      ['canvix.cut', onDesign(() => docOps.cut(sel())), design],
      ['canvix.gridSnap', onDesign(docOps.toggleGridSnap), design],
      ['canvix.bringToFront', onDesign(() => docOps.bringToFront(sel())), design],
      ['canvix.sendToBack', onDesign(() => docOps.sendToBack(sel())), design],
      ['canvix.textTool', onDesign(() => docOps.setTool('text')), design],
      ...(['left', 'center', 'right'] as const).map((a): [string, () => void, () => boolean] => [
        `canvix.textAlign.${a}`,
        onDesign(() => setTextAlign(a)),
        () => design() && selectedTexts().length > 0,
      ]),
      ...Object.entries(MENU_EFFECTS).map(([id, effect]): [string, () => void, () => boolean] => [
        id,
        onDesign(() => addEffectToSelection(effect)),
        () => design() && sel().length > 0,
      ]),
    ];
    const offs = regs.map(([id, fn, enabled]) => menuActions.register(id, { run: fn, enabled }));
    // The File keys act on the home screen too; the canvas takes the others.
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented || isTypingTarget(e.target)) return;
      const w = useWindows.getState();
      if (w.windows.find((x) => x.id === w.focusedWindowId)?.app !== 'canvix') return;
      const id = keyAction(e);
      if (id !== 'canvix.newProject' && id !== 'canvix.save' && id !== 'canvix.closeProject') return;
      const a = menuActions.get(id);
      if (!a || (a.enabled && !a.enabled())) return;
      e.preventDefault();
      e.stopPropagation();
      a.run();
    };
    window.addEventListener('keydown', onKey);
    return () => {
      offs.forEach((off) => off());
      window.removeEventListener('keydown', onKey);
    };
  }, []);
}

/** The Effect menu's entries: the inspector's three effects with their defaults. */
export const MENU_EFFECTS: Record<string, Effect> = {
  'canvix.effect.dropShadow': { kind: 'shadow', type: 'drop', offsetX: 0, offsetY: 4, blur: 12, color: 'rgba(0, 0, 0, 0.45)' },
  'canvix.effect.innerShadow': { kind: 'shadow', type: 'inner', offsetX: 0, offsetY: 4, blur: 8, color: 'rgba(0, 0, 0, 0.4)' },
  'canvix.effect.layerBlur': { kind: 'blur', radius: 6 },
};

function addEffectToSelection(effect: Effect): void {
  const s = useCanvixDoc.getState();
  if (s.selection.size === 0) return;
  docOps.pushHistory();
  docOps.patchMany(s.selection, (x) => ({ effects: [...(x.effects ?? []), effect] }));
}

const selectedTexts = () => {
  const s = useCanvixDoc.getState();
  return s.shapes.filter((x) => x.kind === 'text' && s.selection.has(x.id)).map((x) => x.id);
};

function setTextAlign(textAlign: 'left' | 'center' | 'right'): void {
  const ids = selectedTexts();
  if (ids.length === 0) return;
  docOps.pushHistory();
  docOps.patchMany(ids, () => ({ textAlign }));
}

export default function CanvixApp() {
  const ready = useStore(useCanvixProjects, (s) => s.ready);
  const loadError = useStore(useCanvixProjects, (s) => s.loadError);
  const activeId = useStore(useCanvixProjects, (s) => s.activeId);
  const registry = useStore(useCanvixProjects, (s) => s.registry);
  useCanvixMenus();
  useEffect(() => {
    if (!ready && !loadError) run(projectOps.init());
  }, [ready, loadError]);
  // The title bar names the open project and, for a design, its page; with none open, the home screen.
  const titled = registry.find((e) => e.id === activeId);
  const pageName = useStore(useCanvixDoc, (s) => s.pages.find((p) => p.id === s.activePageId)?.name);
  const subtitle = titled ? (projectKind(titled) === 'design' && pageName ? `${titled.name} · ${pageName}` : titled.name) : ready ? 'Home' : undefined;
  useEffect(() => {
    useWindowSubtitles.setState({ canvix: subtitle });
  }, [subtitle]);
  useEffect(() => () => useWindowSubtitles.setState({ canvix: undefined }), []);

  if (!ready) {
    return (
      <div className="flex h-full flex-col items-center justify-center gap-3 text-sm text-fg-dim" data-canvix-loading>
        {loadError ? (
          <>
            <p className="max-w-md text-center text-red-300" data-canvix-load-error>{loadError}</p>
            <button type="button" className={btn} onClick={() => run(projectOps.init())}>Retry loading projects</button>
          </>
        ) : (
          <p>Loading projects…</p>
        )}
      </div>
    );
  }
  const active = registry.find((e) => e.id === activeId);
  return (
    <div className="flex h-full flex-col bg-[#0a1015] text-fg" data-canvix-app>
      <TabStrip />
      <div className="min-h-0 flex-1">
        {!active ? <Home /> : projectKind(active) === 'design' ? <DesignEditor key={active.id} /> : <OtherKind entry={active} />}
      </div>
    </div>
  );
}

function OtherKind({ entry }: { entry: CanvixEntry }) {
  if (projectKind(entry) === 'fx') return <FxStudio key={entry.id} projectId={entry.id} />;
  if (projectKind(entry) === 'model') return <ModelStudio key={entry.id} projectId={entry.id} />;
  return (
    <div className="flex h-full items-center justify-center text-sm text-fg-dim">
      {entry.name}: not available yet: {projectKind(entry) === 'fx' ? 'FX scenes' : '3D models'}
    </div>
  );
}

// ---------------------------------------------------------------- tabs

function useBusy(key: string): boolean {
  return useSyncExternalStore((cb) => canvixBusy.subscribe(cb), () => canvixBusy.isBusy(key));
}

function TabStrip() {
  const { registry, openTabs, activeId } = useStore(useCanvixProjects);
  const docs = useStore(useCanvixSaveState, (s) => s.documents);
  const saving = useBusy('project-save');
  const active = activeId ? docs[activeId] : undefined;
  return (
    <div className="flex shrink-0 items-center gap-1 border-b border-line bg-black/30 px-2 py-1" data-canvix-tabs>
      <button type="button" className={`${btn} ${activeId ? '' : 'border-fuchsia-400/60 text-fg'}`} onClick={() => run(projectOps.goHome())} data-canvix-home-tab>
        Home
      </button>
      {openTabs.map((id) => {
        const e = registry.find((x) => x.id === id);
        if (!e) return null;
        return <ProjectTab key={id} entry={e} active={id === activeId} />;
      })}
      <button type="button" className={btn} onClick={() => run(projectOps.newProject())} data-canvix-new-project>
        + New project
      </button>
      <div className="ml-auto text-xs" data-canvix-save-state>
        {activeId && (saving && active && !active.error ? (
          <span className="text-fg-dim">Saving…</span>
        ) : active?.error ? (
          <button type="button" className="text-red-300 hover:underline" title="Save the current project" onClick={() => void saveNow()}>Retry save</button>
        ) : active ? (
          <button type="button" className="text-amber-200 hover:underline" title="Save the current project" onClick={() => void saveNow()}>Unsaved · Save</button>
        ) : null)}
      </div>
    </div>
  );
}

function ProjectTab({ entry, active }: { entry: CanvixEntry; active: boolean }) {
  const draft = useStore(useCanvixSaveState, (s) => s.names[entry.id]);
  const [editing, setEditing] = useState(false);
  const commit = async () => {
    const d = useCanvixSaveState.getState().names[entry.id];
    if (!d) return setEditing(false);
    const name = d.value.trim();
    if (!name || name === entry.name) {
      setNameDraft(entry.id, null);
      return setEditing(false);
    }
    setNameDraft(entry.id, { value: d.value, saving: true });
    try {
      await projectOps.renameProject(entry.id, name);
      setNameDraft(entry.id, null);
      setEditing(false);
    } catch (e) {
      setNameDraft(entry.id, { value: d.value, saving: false, error: errorText(e) });
    }
  };
  if (editing || draft) {
    const value = draft?.value ?? entry.name;
    return (
      <span className="relative flex flex-col">
        <input
          autoFocus
          aria-label="Project name"
          className="w-40 rounded-md border border-sky-500 bg-black/40 px-2 py-1 text-xs text-fg outline-none"
          value={value}
          onChange={(e) => setNameDraft(entry.id, { value: e.target.value, saving: false })}
          onKeyDown={(e) => {
            if (e.key === 'Enter') void commit();
            if (e.key === 'Escape' && !draft?.saving) {
              setNameDraft(entry.id, null);
              setEditing(false);
            }
          }}
          onBlur={() => void commit()}
        />
        <span className={`absolute top-full z-10 mt-1 whitespace-nowrap rounded bg-black/80 px-1.5 py-0.5 text-[10px] ${draft?.error ? 'text-red-300' : 'text-fg-dim'}`}>
          {draft?.error ? `${draft.error}. Press Enter to retry or Escape to discard.` : 'Enter to save; Escape to discard'}
        </span>
      </span>
    );
  }
  return (
    <span
      data-canvix-tab={entry.id}
      className={`flex items-center gap-1 rounded-md border px-2 py-1 text-xs ${active ? 'border-fuchsia-400/60 bg-white/5 text-fg' : 'border-line text-fg-dim hover:text-fg'}`}
    >
      <button type="button" className="max-w-40 truncate" onClick={() => run(projectOps.openProject(entry.id))} onDoubleClick={() => setEditing(true)}>
        {entry.name}
      </button>
      <button type="button" aria-label={`Close ${entry.name}`} title={`Close ${entry.name}`} className="opacity-60 hover:opacity-100" onClick={() => run(projectOps.closeTab(entry.id))}>
        ×
      </button>
    </span>
  );
}

// ---------------------------------------------------------------- home

const STARTS: { id: string; title: string; hint: string; glyph: string }[] = [
  { id: 'blank', title: 'Blank canvas', hint: 'Start from an empty board', glyph: '▢' },
  { id: 'webpage', title: 'Webpage', hint: 'Experimental · webpage saved with project', glyph: '◫' },
  { id: 'deck', title: 'Slide deck', hint: 'Build a presentable deck', glyph: '▤' },
  { id: 'fx', title: 'Motion', hint: 'Experimental · verify playback and export', glyph: '◎' },
  { id: 'image', title: 'Image generator', hint: 'Generate a raster image', glyph: '✦' },
  { id: 'model', title: '3D model', hint: 'Experimental · reference image to procedural 3D', glyph: '⬡' },
];

// Start kinds that are a design project with the partner ready for their brief.
const PARTNER_STARTS: Record<string, 'webpage' | 'deck' | 'image'> = { webpage: 'webpage', deck: 'deck', image: 'image' };

function Home() {
  // Cards keep their places while the home screen shows; a rename must not move one from under the pointer.
  const shown = useRef<string[]>([]);
  const registry = useStore(useCanvixProjects, (s) => s.registry);
  const start = (id: string) => {
    if (id === 'blank') return run(projectOps.newProject());
    if (id === 'fx') return run(projectOps.newProject(undefined, 'fx'));
    if (id === 'model') return run(projectOps.newProject(undefined, 'model'));
    const mode = PARTNER_STARTS[id];
    if (mode) run(projectOps.newProject().then(() => requestPartnerMode(mode, true)));
  };
  return (
    <div className="h-full overflow-auto px-10 py-8" data-canvix-home>
      <h1 className="text-2xl font-semibold text-fg">Canvix</h1>
      <p className="mt-1 text-sm text-fg-dim">Your design projects, all in one place.</p>
      <h2 className="mt-8 text-[11px] font-semibold uppercase tracking-wider text-fg-dim">Start something new</h2>
      <div className="mt-3 grid grid-cols-[repeat(auto-fill,minmax(180px,1fr))] gap-3">
        {STARTS.map((s) => (
          <button key={s.id} type="button" data-canvix-start={s.id} onClick={() => start(s.id)}
            className="group flex flex-col items-start gap-1 rounded-xl border border-line bg-white/[0.03] p-4 text-left hover:border-fuchsia-400/50 hover:bg-white/[0.06]">
            <span className="mb-2 flex h-9 w-9 items-center justify-center rounded-lg bg-fuchsia-400/10 text-lg text-fuchsia-300">{s.glyph}</span>
            <span className="text-sm font-medium text-fg">{s.title}</span>
            <span className="text-xs text-fg-dim">{s.hint}</span>
          </button>
        ))}
      </div>
      <h2 className="mt-10 text-[11px] font-semibold uppercase tracking-wider text-fg-dim">Recent</h2>
      {registry.length === 0 ? (
        <p className="mt-3 text-sm text-fg-dim" data-canvix-no-projects>No projects yet — pick a starting point above.</p>
      ) : (
        <div className="mt-3 grid grid-cols-[repeat(auto-fill,minmax(220px,1fr))] gap-3">
          {stableOrder(shown, [...registry].sort((a, b) => b.updatedAt - a.updatedAt)).map((e) => <ProjectCard key={e.id} entry={e} />)}
        </div>
      )}
    </div>
  );
}

function ProjectCard({ entry }: { entry: CanvixEntry }) {
  const [renaming, setRenaming] = useState(false);
  const kind = projectKind(entry);
  const remove = async () => {
    const ok = await confirmDialog({ title: `Delete "${entry.name}"?`, body: 'This permanently removes the project and its canvas.', confirmLabel: 'Delete', danger: true });
    if (!ok) return;
    try {
      await projectOps.deleteProject(entry.id);
      toast.success(`Deleted "${entry.name}"`);
    } catch {
      // shown by the project change
    }
  };
  return (
    <div className="flex flex-col overflow-hidden rounded-xl border border-line bg-white/[0.03]" data-canvix-card={entry.id}>
      <button type="button" aria-label={`Open ${entry.name}`} title={`Open ${entry.name}`} onClick={() => run(projectOps.openProject(entry.id))}
        className="flex h-24 items-center justify-center bg-gradient-to-br from-fuchsia-500/10 to-cyan-400/10 text-3xl text-fuchsia-200/60 hover:from-fuchsia-500/20">
        {kind === 'design' ? '▢' : kind === 'fx' ? '◎' : '⬡'}
      </button>
      <div className="flex items-center gap-1 px-3 py-2">
        {renaming ? (
          <input
            autoFocus
            aria-label="Project name"
            className="min-w-0 flex-1 rounded border border-sky-500 bg-black/40 px-1.5 py-0.5 text-xs text-fg outline-none"
            defaultValue={entry.name}
            onKeyDown={(e) => {
              if (e.key === 'Enter') e.currentTarget.blur();
              if (e.key === 'Escape') setRenaming(false);
            }}
            onBlur={(e) => {
              const v = e.currentTarget.value;
              setRenaming(false);
              if (v.trim() && v.trim() !== entry.name) {
                projectOps.renameProject(entry.id, v).catch((err) => toast.error('Project was not renamed', { body: errorText(err) }));
              }
            }}
          />
        ) : (
          <div className="min-w-0 flex-1">
            <div className="truncate text-sm text-fg" data-canvix-card-name>{entry.name}</div>
            <div className="text-[10px] text-fg-dim">{new Date(entry.updatedAt).toLocaleString()}</div>
          </div>
        )}
        <button type="button" className="text-[11px] text-fg-dim hover:text-fg" onClick={() => setRenaming(true)}>✎ Rename</button>
        <button type="button" className="text-[11px] text-fg-dim hover:text-red-300" onClick={() => void remove()}>✕ Delete</button>
      </div>
    </div>
  );
}

// ---------------------------------------------------------------- the design editor

function DesignEditor() {
  const tool = useStore(useCanvixDoc, (s) => s.tool);
  const [picking, setPicking] = useState(false);
  const presenting = useStore(useCanvasUi, (s) => s.presenting);
  useEffect(() => {
    if (tool === 'image') setPicking(true);
  }, [tool]);
  return (
    <div className="flex h-full min-h-0" data-canvix-editor>
      <aside className="flex w-56 shrink-0 flex-col overflow-hidden border-r border-line bg-black/20">
        <PagesPanel />
        <LayersPanel />
      </aside>
      <div className="relative flex min-w-0 flex-1 flex-col">
        <Toolbar />
        <div className="relative min-h-0 flex-1">
          <Canvas onPickImage={() => setPicking(true)} />
          <PartnerPanel />
          <WebpageOverlay />
        </div>
        <StatusLine />
        {picking && (
          <ImagePicker
            onClose={() => {
              setPicking(false);
              docOps.setTool('select');
            }}
          />
        )}
      </div>
      {/* Wide enough for a colour field's whole rgba() text beside its label and swatch. */}
      <aside className="w-68 shrink-0 overflow-y-auto border-l border-line bg-black/20" data-canvix-inspector>
        <AlignmentPanel />
        <PropertiesPanel />
        <VariablesPanel />
      </aside>
      {presenting && <Player />}
    </div>
  );
}

function Toolbar() {
  const tool = useStore(useCanvixDoc, (s) => s.tool);
  return (
    <div className="flex shrink-0 items-center gap-1 border-b border-line bg-black/20 px-2 py-1" data-canvix-toolbar>
      {TOOLS.map((t) => (
        <button
          key={t.id}
          type="button"
          data-canvix-tool={t.id}
          aria-pressed={tool === t.id}
          title={`${t.title} (${t.key})`}
          aria-label={t.title}
          onClick={() => docOps.setTool(t.id)}
          className={`flex h-7 w-7 items-center justify-center rounded-md text-sm ${tool === t.id ? 'bg-sky-500/25 text-sky-200' : 'text-fg-dim hover:bg-white/10 hover:text-fg'}`}
        >
          {t.glyph}
        </button>
      ))}
      <div className="ml-auto flex items-center gap-1">
        <button type="button" className={btn} title="Present prototype" onClick={() => useCanvasUi.setState({ presenting: true })}>▶ Present</button>
        <ExportButtons />
      </div>
    </div>
  );
}

function StatusLine() {
  const count = useStore(useCanvixDoc, (s) => s.shapes.length);
  const selected = useStore(useCanvixDoc, (s) => s.selection.size);
  const tool = useStore(useCanvixDoc, (s) => s.tool);
  const zoom = useStore(useCanvixDoc, (s) => s.viewport.zoom);
  const grid = useStore(useCanvixDoc, (s) => s.gridSnap);
  const gridSize = useStore(useCanvixDoc, (s) => s.gridSize);
  return (
    <div className="flex shrink-0 items-center gap-4 border-t border-line bg-black/30 px-3 py-1 font-mono text-[11px] text-fg-dim" data-canvix-status>
      <span data-canvix-status-count>{count}{count === 1 ? ' layer' : ' layers'}</span>
      <span>{selected} selected</span>
      <span>{TOOLS.find((t) => t.id === tool)?.title.split(' ·')[0]}</span>
      <span>{Math.round(zoom * 100)}%</span>
      <button type="button" className="hover:text-fg" onClick={docOps.toggleGridSnap}>Grid {grid ? `on · ${gridSize}` : 'off'}</button>
    </div>
  );
}

interface AssetRow {
  id: string;
  title?: string;
  file_path?: string;
  mime_type?: string;
  kind?: string;
}

/** The entries in the order already shown, with new ones first (newest first) and removed ones gone. */
function stableOrder<T extends { id: string }>(shown: { current: string[] }, sorted: T[]): T[] {
  const byId = new Map(sorted.map((e) => [e.id, e]));
  const kept = shown.current.filter((id) => byId.has(id));
  const fresh = sorted.filter((e) => !kept.includes(e.id)).map((e) => e.id);
  shown.current = [...fresh, ...kept];
  return shown.current.map((id) => byId.get(id)!);
}

/** The size of an image fitted inside the placement box, keeping its aspect ratio. */
export function fitImageBox(w: number, h: number, maxW = 320, maxH = 220): { w: number; h: number } {
  if (!(w > 0) || !(h > 0)) return { w: maxW, h: maxH };
  const k = Math.min(maxW / w, maxH / h);
  return { w: Math.round(w * k), h: Math.round(h * k) };
}

const naturalSize = (src: string) =>
  new Promise<{ w: number; h: number }>((resolve) => {
    const img = new Image();
    img.onload = () => resolve({ w: img.naturalWidth, h: img.naturalHeight });
    img.onerror = () => resolve({ w: 0, h: 0 });
    img.src = src;
  });

function ImagePicker({ onClose }: { onClose: () => void }) {
  const [assets, setAssets] = useState<AssetRow[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    listAssets()
      .then((rows) => setAssets((rows as unknown as AssetRow[]).filter((a) => (a.mime_type ?? a.kind ?? '').startsWith('image') || /\.(png|jpe?g|gif|webp|svg)$/i.test(a.file_path ?? ''))))
      .catch((e) => setError(errorText(e)));
  }, []);
  const place = async (a: { id: string; title?: string; file_path?: string }) => {
    const natural = await naturalSize(assetUrl(a.file_path ?? ''));
    const size = fitImageBox(natural.w, natural.h);
    const v = useCanvixDoc.getState().viewport;
    const cx = (viewSize.w / 2 - v.x) / v.zoom;
    const cy = (viewSize.h / 2 - v.y) / v.zoom;
    docOps.addShape({ kind: 'image', x: cx - size.w / 2, y: cy - size.h / 2, w: size.w, h: size.h, name: a.title || 'Image', filePath: a.file_path, assetId: a.id || undefined, fill: 'transparent' });
    onClose();
  };
  // Imports a file into the media library, then places it.
  const importImage = async () => {
    const path = await pickMedia('image');
    if (!path) return;
    const name = useMediaNames.getState()[path];
    await place({ id: '', title: name, file_path: path });
  };
  return (
    <div className="absolute inset-0 z-30 flex items-center justify-center bg-black/50" data-canvix-image-picker onClick={onClose}>
      <div className="max-h-[70%] w-[520px] overflow-auto rounded-xl border border-line bg-[#10171d] p-4" onClick={(e) => e.stopPropagation()}>
        <div className="mb-3 flex items-center justify-between gap-2">
          <h2 className="text-sm font-semibold text-fg">Place image from Archives</h2>
          <span className="flex gap-1.5">
            <button type="button" className={btn} data-canvix-image-import onClick={() => void importImage()}>Import…</button>
            <button type="button" className={btn} onClick={onClose}>Cancel</button>
          </span>
        </div>
        {error && <p className="text-xs text-red-300">{error}</p>}
        {assets === null && !error && <p className="text-xs text-fg-dim">Loading…</p>}
        {assets?.length === 0 && <p className="text-xs text-fg-dim">No images in the media library yet. Import one to place it.</p>}
        <div className="grid grid-cols-3 gap-2">
          {assets?.map((a) => (
            <button key={a.id} type="button" className="flex min-w-0 flex-col gap-1 rounded border border-line p-1.5 text-left text-xs text-fg hover:bg-white/10" onClick={() => void place(a)}>
              <img src={assetUrl(a.file_path ?? '')} alt="" loading="lazy" className="h-20 w-full rounded-sm bg-black/40 object-contain" />
              <span className="truncate">{a.title || 'Image'}</span>
            </button>
          ))}
        </div>
      </div>
    </div>
  );
}
