// The workspace on screen: splits with draggable borders, panels with tab strips, drops of tabs
// on strips and panel edges, and each tab's view.
import { useLayoutEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { ulid } from '../../../lib/ulid';
import type { MenuItem, MenuAnchor, MenuArea } from '../../../shell/Menu';
import { WindowMenu, windowArea } from './WindowMenu';
import { useNoteEditorComponent } from '../../../shell/noteEditors';
import { mediaOf, NOUS_AGENT, type Descriptor } from '../model/descriptors';
import * as L from '../model/layout';
import { sameNameFolders } from '../model/paths';
import { isTabDirty, useBuffers, useWorkspace } from '../stores';
import { closeTabAsking } from '../plugin';
import { ChangesView } from './ChangesView';
import { DiffReviewView } from '../review/DiffReviewView';
import { VornixView } from '../vornix/VornixView';
import { ProblemsView } from './ProblemsView';
import { FileTree } from './FileTree';
import { MediaView } from './MediaView';
import { PreviewView } from './PreviewView';
import { SearchView } from './SearchView';
import { dropEditorFocusWish, focusFileEditor, TextEditor } from './TextEditor';
import { AgentView, ShellView } from './TerminalView';
import { focusTerminal } from '../terminal/session';
import { agentPtyId, shellPtyId } from '../terminal/store';
import { keyHint } from '../../../shell/hotkeys';

const TAB_TYPE = 'application/x-vorne-tab';

export function Workspace() {
  const root = useWorkspace((s) => s.root);
  if (!root) return null;
  return (
    <div className="relative min-h-0 flex-1" data-workspace>
      <Node node={root} />
    </div>
  );
}

function Node({ node }: { node: L.LayoutNode }) {
  return node.kind === 'panel' ? <PanelView panel={node} /> : <SplitView split={node} />;
}

// Below this a column of code is unreadable; a window too narrow for all of them clips the last.
const MIN_COLUMN_PX = 160;

function SplitView({ split }: { split: L.Split }) {
  const ref = useRef<HTMLDivElement>(null);
  const horizontal = split.direction === 'horizontal';
  const startDrag = (index: number, e: React.PointerEvent) => {
    e.preventDefault();
    const box = ref.current!.getBoundingClientRect();
    const total = horizontal ? box.width : box.height;
    const start = horizontal ? e.clientX : e.clientY;
    const sizes = [...split.sizes];
    const move = (ev: PointerEvent) => {
      const delta = (((horizontal ? ev.clientX : ev.clientY) - start) / total) * 100;
      useWorkspace.getState().setSplitSizes(split.id, L.dragBorder(sizes, index, delta));
    };
    const up = () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
      document.body.style.userSelect = '';
    };
    document.body.style.userSelect = 'none';
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
  };
  const last = split.children.length - 1;
  return (
    <div ref={ref} className={`relative flex h-full w-full min-h-0 min-w-0 ${horizontal ? 'flex-row' : 'flex-col'}`} data-split={split.direction}>
      {split.children.map((c, i) => (
        // Shares of the free space rather than fixed percentages, so that a minimum width can hold.
        <div key={c.id} className="relative min-h-0 min-w-0 overflow-hidden"
          style={{ flex: `${split.sizes[i]} 1 0px`, ...(horizontal ? { minWidth: MIN_COLUMN_PX } : {}) }}>
          <Node node={c} />
          {i < last && (
            // The border's handle sits on this child's trailing edge, so it follows the real width.
            <div
              className={`absolute z-10 ${horizontal ? 'top-0 bottom-0 right-0 w-[6px] cursor-col-resize' : 'left-0 right-0 bottom-0 h-[6px] cursor-row-resize'} hover:bg-accent/30`}
              onPointerDown={(e) => startDrag(i, e)}
              data-split-border
            />
          )}
        </div>
      ))}
    </div>
  );
}

const KIND_ICON: Partial<Record<Descriptor['kind'], string>> = {
  file: '◇', 'files-tree': '☰', preview: '◐', claude: '✦', 'claude-code': '›_', terminal: '$', search: '⌕',
  problems: '⚠', changes: '◆', note: '✎', 'diff-review': '±',
};

function paneItems(panelId: string, role: string | null): MenuItem[] {
  // The menu's panel gets the tab, wherever the kind would go by itself.
  const open = (d: Descriptor) => () => {
    const ws = useWorkspace.getState();
    ws.moveTabToPanel(ws.openTab(d, { panelId }), panelId);
  };
  const agents: MenuItem[] = [
    { label: 'Vornix — AI rail', run: open({ kind: 'claude' }) },
    { label: 'Claude Code', run: open({ kind: 'claude-code', agent: 'claude', id: ulid() }) },
    { label: NOUS_AGENT.name, run: open({ kind: 'claude-code', agent: NOUS_AGENT.agent, id: ulid() }) },
    { label: 'Pi', run: open({ kind: 'claude-code', agent: 'pi', id: ulid() }) },
  ];
  if (role === 'explorer' || role === 'davaduru') return [];
  if (role === 'claude') return agents;
  return [
    ...agents,
    { label: 'Davaduru', run: open({ kind: 'terminal', id: ulid() }) },
    { label: 'Preview', run: open({ kind: 'preview' }) },
    { label: 'Explorer', run: open({ kind: 'files-tree' }) },
  ];
}

function PanelView({ panel }: { panel: L.Panel }) {
  const focused = useWorkspace((s) => s.focusedPanelId === panel.id);
  // Only a change of which tabs are dirty redraws the strip, not every keystroke.
  // Every open file counts, in any panel: "app.py" here and "app.py" there are told apart.
  const openFiles = useWorkspace((s) => L.filePathsIn(s.root).join('\n'));
  const folders = useMemo(() => sameNameFolders(openFiles ? openFiles.split('\n') : []), [openFiles]);
  const dirtyIds = useBuffers((s) => panel.tabs.filter((t) => isTabDirty(t, s.buffers)).map((t) => t.id).join(' '));
  const changedOnDisk = useBuffers((s) =>
    panel.tabs
      .filter((t) => {
        // Changed under the edits now, or before the last session's edits came back.
        const b = t.descriptor.kind === 'file' ? s.buffers[t.descriptor.path] : undefined;
        return !!b && (b.diskChanged || b.earlierBase !== undefined) && isTabDirty(t, s.buffers);
      })
      .map((t) => t.id)
      .join(' '),
  );
  const missing = useBuffers((s) => panel.tabs.filter((t) => t.descriptor.kind === 'file' && s.buffers[t.descriptor.path]?.missing).map((t) => t.id).join(' '));
  const strip = useRef<HTMLDivElement>(null);
  // The active tab is always in view, however many tabs the strip holds, and also after the strip
  // narrows (a rail shown again, a split, the window made smaller).
  useLayoutEffect(() => {
    const box = strip.current;
    if (!box) return;
    const reveal = () => {
      const el = box.querySelector<HTMLElement>(`[data-tab-id="${panel.activeTabId}"]`);
      if (!el) return;
      if (el.offsetLeft < box.scrollLeft) box.scrollLeft = el.offsetLeft;
      else if (el.offsetLeft + el.offsetWidth > box.scrollLeft + box.clientWidth) box.scrollLeft = el.offsetLeft + el.offsetWidth - box.clientWidth;
    };
    reveal();
    const watch = new ResizeObserver(reveal);
    watch.observe(box);
    return () => watch.disconnect();
  }, [panel.activeTabId, panel.tabs.length]);
  const [zone, setZone] = useState<L.Zone | null>(null);
  const [menu, setMenu] = useState<{ anchor: MenuAnchor; area?: MenuArea } | null>(null);
  const ws = useWorkspace.getState;
  const active = L.activeTabInPanel(panel);
  const role = L.panelRole(panel);
  const items = paneItems(panel.id, role);

  const zoneOf = (e: React.DragEvent) => {
    const r = e.currentTarget.getBoundingClientRect();
    return L.dropZone(e.clientX - r.left, e.clientY - r.top, r.width, r.height);
  };

  return (
    <section
      className={`flex h-full min-h-0 flex-col border ${focused ? 'border-accent/40' : 'border-line/50'} bg-bg`}
      data-panel={panel.id}
      data-role={role ?? ''}
      data-keys-home={focused ? '' : undefined}
      onMouseDownCapture={() => ws().focusPanel(panel.id)}
    >
      <div
        className="flex h-8 shrink-0 items-stretch border-b border-line/60 bg-panel/60"
        onDragOver={(e) => e.dataTransfer.types.includes(TAB_TYPE) && e.preventDefault()}
        onDrop={(e) => {
          const id = e.dataTransfer.getData(TAB_TYPE);
          if (!id) return;
          e.preventDefault();
          e.stopPropagation();
          ws().moveTabToPanel(id, panel.id);
        }}
      >
        {/* Scrolls sideways with the wheel; no scroll bar lies over the labels. */}
        <div
          ref={strip}
          className="tab-strip relative flex min-w-0 flex-1 items-stretch overflow-x-auto"
          data-tab-strip
          onWheel={(e) => {
            if (e.deltaY !== 0 && e.deltaX === 0) e.currentTarget.scrollLeft += e.deltaY;
          }}
        >
        {panel.tabs.length === 0 && (
          <button className="px-3 text-[11px] text-fg-dim hover:text-fg" title="Close this empty panel" onClick={() => ws().closePanel(panel.id)}>
            empty · click to close
          </button>
        )}
        {panel.tabs.map((t) => {
          const dirty = dirtyIds.split(' ').includes(t.id);
          const gone = missing.split(' ').includes(t.id);
          const conflict = gone || changedOnDisk.split(' ').includes(t.id);
          const isActive = t.id === panel.activeTabId;
          return (
            <div
              key={t.id}
              draggable
              onDragStart={(e) => {
                e.dataTransfer.setData(TAB_TYPE, t.id);
                e.dataTransfer.effectAllowed = 'move';
              }}
              onClick={(e) => {
                ws().setActiveTab(panel.id, t.id);
                // A terminal or a file brought forward takes the keys, as its shortcut does.
                const d = t.descriptor;
                const panelEl = e.currentTarget.closest('[data-panel]');
                dropEditorFocusWish();
                if (d.kind === 'terminal') focusTerminal(shellPtyId(d.id));
                else if (d.kind === 'claude-code') focusTerminal(agentPtyId(d.agent || 'claude', t.id));
                else if (d.kind === 'file' && panelEl) focusFileEditor(d.path, panelEl);
              }}
              onAuxClick={(e) => e.button === 1 && void closeTabAsking(t.id)}
              title={
                t.descriptor.kind === 'file'
                  ? `${t.descriptor.path}${gone ? ' — deleted on disk; saving asks first' : conflict ? ' — changed on disk; saving asks first' : ''}`
                  : t.label
              }
              data-tab={t.label}
              data-tab-id={t.id}
              data-active={isActive || undefined}
              className={`group flex max-w-[220px] shrink-0 cursor-pointer items-center gap-1.5 border-r border-line/50 px-3 text-[12px] ${isActive ? 'bg-bg text-fg' : 'text-fg-dim hover:text-fg'}`}
            >
              <span className="text-[10px] opacity-70">{KIND_ICON[t.descriptor.kind] ?? '·'}</span>
              <span className={`truncate ${conflict ? 'text-danger' : ''}`}>{t.label}</span>
              {t.descriptor.kind === 'file' && folders.has(t.descriptor.path) && (
                <span className="truncate text-[10px] text-fg-dim" data-tab-folder>{folders.get(t.descriptor.path)}</span>
              )}
              {conflict && <span className="text-[10px] text-danger" data-disk-changed={gone ? 'deleted' : 'changed'}>⚠</span>}
              {dirty ? (
                <span className="text-warn" data-dirty>●</span>
              ) : (
                <button
                  className="rounded px-0.5 text-fg-dim opacity-0 hover:bg-white/10 group-hover:opacity-100"
                  title="Close"
                  onClick={(e) => {
                    e.stopPropagation();
                    void closeTabAsking(t.id);
                  }}
                >
                  ×
                </button>
              )}
            </div>
          );
        })}
        </div>
        {items.length > 0 && (
          <button
            className="px-2 text-fg-dim hover:text-fg"
            title="Open a pane"
            onClick={(e) => setMenu({ anchor: { rect: e.currentTarget.getBoundingClientRect(), align: 'right' }, area: windowArea(e.currentTarget) })}
          >
            +
          </button>
        )}
      </div>
      <div
        className="relative min-h-0 flex-1"
        onDragOver={(e) => {
          if (!e.dataTransfer.types.includes(TAB_TYPE)) return;
          e.preventDefault();
          setZone(zoneOf(e));
        }}
        onDragLeave={() => setZone(null)}
        onDrop={(e) => {
          const id = e.dataTransfer.getData(TAB_TYPE);
          setZone(null);
          if (!id) return;
          e.preventDefault();
          ws().dropTabOnPanel(id, panel.id, zoneOf(e));
        }}
      >
        {panel.tabs.map((t) => {
          const keep = t.descriptor.kind === 'terminal' || t.descriptor.kind === 'claude-code';
          if (t.id !== active?.id && !keep) return null;
          return (
            <div key={t.id} className="absolute inset-0" hidden={t.id !== active?.id}>
              <TabBody tab={t} onClose={() => void closeTabAsking(t.id)} />
            </div>
          );
        })}
        {!active && <EmptyBody />}
        {zone && <DropHint zone={zone} />}
      </div>
      {menu && <WindowMenu anchor={menu.anchor} area={menu.area} items={items} onClose={() => setMenu(null)} />}
    </section>
  );
}

function EmptyBody({ children }: { children?: ReactNode }) {
  return (
    <div className="flex h-full flex-col items-center justify-center gap-1 text-[12px] text-fg-dim" data-no-view>
      <div>empty</div>
      <div className="text-[11px] opacity-70">{keyHint('⌘K to open a file or pane')}</div>
      {children}
    </div>
  );
}

function DropHint({ zone }: { zone: L.Zone }) {
  const pos: Record<L.Zone, string> = {
    tabs: 'inset-2',
    left: 'left-0 top-0 bottom-0 w-1/2',
    right: 'right-0 top-0 bottom-0 w-1/2',
    top: 'left-0 right-0 top-0 h-1/2',
    bottom: 'left-0 right-0 bottom-0 h-1/2',
  };
  return <div className={`pointer-events-none absolute ${pos[zone]} rounded border-2 border-accent/60 bg-accent/10`} data-drop-hint={zone} />;
}

function TabBody({ tab, onClose }: { tab: L.Tab; onClose: () => void }) {
  const d = tab.descriptor;
  switch (d.kind) {
    case 'file':
      return mediaOf(d.path) ? <MediaView path={d.path} /> : <TextEditor path={d.path} />;
    case 'files-tree':
      return <FileTree />;
    case 'preview':
      return <PreviewView />;
    case 'search':
      return <SearchView />;
    case 'changes':
      return <ChangesView />;
    case 'diff-review':
      return <DiffReviewView path={d.path} />;
    case 'claude':
      return <VornixView />;
    case 'problems':
      return <ProblemsView />;
    case 'terminal':
      return <ShellView tabId={d.id} initialCommand={d.initialCommand} />;
    case 'claude-code':
      return <AgentView agent={d.agent || 'claude'} tabId={tab.id} />;
    case 'note':
      return <NoteTab noteId={d.noteId} onClose={onClose} />;
    default:
      return (
        <EmptyBody>
          <button className="mt-2 rounded border border-line px-2 py-0.5 text-[11px] hover:text-fg" onClick={onClose}>
            close panel
          </button>
        </EmptyBody>
      );
  }
}

// Notes are edited by the notes app's editor, which it lends to these tabs while it is enabled.
function NoteTab({ noteId, onClose }: { noteId: string; onClose: () => void }) {
  const Editor = useNoteEditorComponent((s) => s.component);
  const [slot, setSlot] = useState<HTMLElement | null>(null);
  if (!Editor) {
    return (
      <EmptyBody>
        <button className="mt-2 rounded border border-line px-2 py-0.5 text-[11px] hover:text-fg" onClick={onClose}>
          close panel
        </button>
      </EmptyBody>
    );
  }
  return (
    <div className="flex h-full min-h-0 flex-col" data-note-tab={noteId}>
      <div ref={setSlot} className="flex h-6 shrink-0 items-center justify-end border-b border-line/60 px-3 text-[10px] text-fg-dim" />
      <div className="min-h-0 flex-1 overflow-auto">
        <Editor noteId={noteId} statusSlot={slot} />
      </div>
    </div>
  );
}
