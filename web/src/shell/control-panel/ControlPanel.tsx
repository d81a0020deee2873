// The Control Panel: a section rail and the page of the current section; and the smaller
// "Settings" dialog over a subset of the same pages. A chunk of its own, loaded when one opens
// (Panels.tsx).
import { Suspense, useEffect, useRef, useSyncExternalStore } from 'react';
import { appRegistry } from '../appRegistry';
import { EmptyState } from '../EmptyState';
import { CrashBoundary } from '../CrashBoundary';
import { AppAssistantPage } from './AppAssistantPage';
import { McpServersPage } from './McpServersPage';
import { ShortcutsPage } from './ShortcutsPage';
import { AboutPage } from './AboutPage';
import { PluginsPage } from './PluginsPage';
import { ApiKeysPage, ProvidersPage } from './ProvidersPage';
import { AgentForgePage } from '../forge/AgentForge';
import { SkillLibraryPage } from '../forge/SkillLibrary';
import { AccountPage } from '../auth/AccountPage';
import { AppearancePage, WallpaperPage } from '../look/LookPages';
import { useFocusTrap } from './focusTrap';
import { extraPages, useExtraPages } from './extraPages';
import { SECTIONS, SETTINGS_SECTIONS, shownSection, useControlPanel, useSettingsDialog, visibleSections } from './store';

const labelOf = (key: string) => SECTIONS.find((s) => s.key === key)?.label ?? key;

function SectionPage({ section }: { section: string }) {
  useExtraPages();
  const extra = extraPages.get(section);
  if (extra) return <>{extra()}</>;
  switch (section) {
    case 'plugins':
      return <PluginsPage />;
    case 'app-vorne':
      return <AppAssistantPage app="vorne" />;
    case 'app-archives':
      return <AppAssistantPage app="archives" />;
    case 'app-canvix':
      return <AppAssistantPage app="canvix" />;
    case 'agents':
      return <AgentForgePage />;
    case 'skills':
      return <SkillLibraryPage />;
    case 'mcp':
      return <McpServersPage />;
    case 'shortcuts':
      return <ShortcutsPage />;
    case 'about':
      return <AboutPage />;
    case 'account':
      return <AccountPage />;
    case 'providers':
      return <ProvidersPage />;
    case 'key':
      return <ApiKeysPage />;
    case 'theme':
      return <AppearancePage />;
    case 'wallpaper':
      return <WallpaperPage />;
    default:
      return (
        <div className="h-80">
          <EmptyState title={labelOf(section)} hint="This page is not available in this build yet." />
        </div>
      );
  }
}

function useEscape(active: boolean, close: () => void) {
  useEffect(() => {
    if (!active) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape' || e.defaultPrevented || document.querySelector('dialog[open]')) return;
      e.preventDefault();
      close();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [active, close]);
}

const useApps = () => useSyncExternalStore(appRegistry.subscribe, appRegistry.list);

export function ControlPanelFrame() {
  const apps = useApps();
  const section = useControlPanel((s) => s.section);
  const hide = useControlPanel((s) => s.hide);
  const registered = (id: string) => apps.some((a) => a.id === id);
  const current = shownSection(section, registered);
  const panel = useRef<HTMLDivElement>(null);
  useFocusTrap(panel, true);
  useEscape(true, hide);
  useEffect(() => {
    if (current !== section) useControlPanel.getState().setSection(current);
  }, [current, section]);

  return (
    <div className="fixed inset-0 z-[2200] flex items-center justify-center bg-black/50 backdrop-blur-sm" data-control-panel
      onMouseDown={(e) => e.target === e.currentTarget && hide()}>
      <div ref={panel} tabIndex={-1} role="dialog" aria-modal="true" aria-label="Control Panel" data-glass
        className="flex h-[min(86vh,820px)] w-[min(92vw,1120px)] overflow-hidden rounded-2xl border border-line/80 bg-panel/95 shadow-2xl outline-none">
        <nav className="flex w-52 shrink-0 flex-col gap-0.5 overflow-y-auto border-r border-line/70 bg-black/30 p-3" aria-label="Sections">
          <div className="mb-3 px-2 font-mono text-[10px] tracking-[0.25em] text-accent">CONTROL PANEL</div>
          {visibleSections(registered).map((s) => (
            <div key={s.key}>
              {s.divider && <div className="my-2 h-px bg-line/70" role="separator" />}
              <button type="button" data-section={s.key} aria-current={s.key === current ? 'page' : undefined}
                onClick={() => useControlPanel.getState().setSection(s.key)}
                className={`w-full rounded-md px-2 py-1.5 text-left text-sm ${s.key === current ? 'bg-accent/15 text-accent' : 'text-fg-dim hover:bg-white/5 hover:text-fg'}`}>
                {s.label}
              </button>
            </div>
          ))}
        </nav>
        <div className="flex min-w-0 flex-1 flex-col">
          <header className="flex items-center border-b border-line/70 px-5 py-3">
            <h2 className="text-sm font-semibold text-fg" data-control-panel-title>{labelOf(current)}</h2>
            <button type="button" onClick={hide} className="ml-auto rounded-md px-2 py-0.5 text-fg-dim hover:bg-white/10 hover:text-fg"
              title="Close" aria-label="Close">✕</button>
          </header>
          <div className="min-h-0 flex-1 overflow-y-auto p-5">
            <CrashBoundary label={labelOf(current)} key={current}>
              <Suspense fallback={<div className="text-sm text-fg-dim">Loading…</div>}>
                <SectionPage section={current} />
              </Suspense>
            </CrashBoundary>
          </div>
        </div>
      </div>
    </div>
  );
}

export function SettingsFrame() {
  const section = useSettingsDialog((s) => s.section);
  const hide = useSettingsDialog((s) => s.hide);
  const panel = useRef<HTMLDivElement>(null);
  useFocusTrap(panel, true);
  useEscape(true, hide);
  return (
    <div className="fixed inset-0 z-[2300] flex items-center justify-center bg-black/50" data-glass="dim" data-settings-dialog
      onMouseDown={(e) => e.target === e.currentTarget && hide()}>
      <div ref={panel} tabIndex={-1} role="dialog" aria-modal="true" aria-label="Settings" data-glass
        className="flex h-[min(76vh,680px)] w-[min(86vw,860px)] overflow-hidden rounded-2xl border border-line/80 bg-panel/95 shadow-2xl outline-none">
        <nav className="flex w-40 shrink-0 flex-col gap-0.5 border-r border-line/70 bg-black/30 p-3" aria-label="Settings sections">
          {SETTINGS_SECTIONS.map((s) => (
            <button key={s.key} type="button" data-section={s.key} aria-current={s.key === section ? 'page' : undefined}
              onClick={() => useSettingsDialog.getState().setSection(s.key)}
              className={`rounded-md px-2 py-1.5 text-left text-sm ${s.key === section ? 'bg-accent/15 text-accent' : 'text-fg-dim hover:bg-white/5'}`}>
              {s.label}
            </button>
          ))}
        </nav>
        <div className="flex min-w-0 flex-1 flex-col">
          <header className="flex items-center border-b border-line/70 px-5 py-3">
            <h2 className="text-sm font-semibold text-fg">Settings</h2>
            <button type="button" onClick={hide} className="ml-auto rounded-md px-2 py-0.5 text-fg-dim hover:bg-white/10" title="Close" aria-label="Close">✕</button>
          </header>
          <div className="min-h-0 flex-1 overflow-y-auto p-5">
            <CrashBoundary label="Settings" key={section}>
              <SectionPage section={section} />
            </CrashBoundary>
          </div>
        </div>
      </div>
    </div>
  );
}

