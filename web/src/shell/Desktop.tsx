// The desktop: wallpaper, menu bar, welcome card, window layer and dock.
import { useEffect, useState, useSyncExternalStore } from 'react';
import { Menu, type MenuItem } from './Menu';
import { installPageListeners } from '../lib/pageListeners';
import { appRegistry, type AppContribution } from './appRegistry';
import { useWindows } from './windows';
import { WindowFrame } from './WindowFrame';
import { Bell } from './Bell';
import { DialogHost } from './dialogs';
import { installContextSnapshot } from './contextSnapshot';
import { installDropRouting } from './dropZones';
import { installHotkeys } from './hotkeys';
import { registerShellCommands, installFullscreenKeys } from './shellCommands';
import { CrashBoundary } from './CrashBoundary';
import { useClock } from './clock';
import { toast } from './toasts';
import { errorText } from './errors';

function useApps(): AppContribution[] {
  return useSyncExternalStore(appRegistry.subscribe, appRegistry.list);
}

function usePageListeners() {
  useEffect(() => {
    let off: (() => void) | null = null;
    let dead = false;
    installPageListeners().then(
      (u) => (dead ? u() : (off = u)),
      (e) => console.error('[vorne] event listeners not installed', e),
    );
    return () => {
      dead = true;
      off?.();
    };
  }, []);
}

function MenuBar() {
  const now = useClock(1000);
  const focusedId = useWindows((s) => s.focusedWindowId);
  const windows = useWindows((s) => s.windows);
  const focused = windows.find((w) => w.id === focusedId);
  const app = focused ? appRegistry.get(focused.app) : undefined;
  const menus = app?.menuNames ?? ['File', 'Edit', 'View', 'Window'];
  const date = now.toLocaleDateString(undefined, { weekday: 'short', month: 'short', day: 'numeric' });
  const time = now.toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit', second: '2-digit', hour12: false });
  return (
    <header className="fixed inset-x-0 top-0 z-[1500] flex h-8 items-center gap-1 border-b border-line/60 bg-black/40 px-3 text-xs backdrop-blur-md">
      <span className="mr-3 font-mono font-semibold tracking-[0.25em] text-accent">VORNE DAVADURU</span>
      <button type="button" className="rounded px-2 py-0.5 font-semibold hover:bg-white/10" data-app-menu>
        {app?.name ?? 'Desktop'}
      </button>
      {menus.map((m) =>
        m === 'Window' ? (
          <WindowMenu key={m} />
        ) : (
          <button key={m} type="button" className="rounded px-2 py-0.5 text-fg-dim hover:bg-white/10">
            {m}
          </button>
        ),
      )}
      <div className="ml-auto flex items-center gap-3 font-mono text-fg-dim">
        <Bell />
        <span>{date}</span>
        <span data-clock>{time}</span>
      </div>
    </header>
  );
}

function WindowMenu() {
  const [open, setOpen] = useState(false);
  const windows = useWindows((s) => s.windows);
  const focusedId = useWindows((s) => s.focusedWindowId);
  const s = useWindows.getState();
  const focused = windows.find((w) => w.id === focusedId && !w.minimized);
  const none = !focused;
  const onFocused = (fn: (id: string) => void) => () => focused && fn(focused.id);
  const visible = windows.filter((w) => !w.minimized);
  const items: MenuItem[] = [
    { label: 'Minimize', hint: '⌘M', disabled: none, run: onFocused(s.minimizeWindow) },
    { label: focused?.maximized ? 'Restore' : 'Zoom', disabled: none, run: onFocused(s.toggleMaximize) },
    { label: focused?.fullscreen ? 'Exit Full Screen' : 'Enter Full Screen', hint: '⌃⌘F', disabled: none, run: onFocused(s.toggleFullscreen) },
    { label: 'Close Window', disabled: none, run: onFocused(s.closeWindow) },
    ...(visible.length
      ? [
          { separator: true } as const,
          ...visible.map((w) => ({
            label: appRegistry.get(w.app)?.name ?? w.app,
            checked: w.id === focusedId,
            run: () => s.focusWindow(w.id),
          })),
        ]
      : []),
  ];
  return (
    <div className="relative">
      <button type="button" data-menu="Window" onClick={() => setOpen(!open)}
        className={`rounded px-2 py-0.5 hover:bg-white/10 ${open ? 'bg-white/10 text-fg' : 'text-fg-dim'}`}>
        Window
      </button>
      {open && <Menu items={items} onClose={() => setOpen(false)} />}
    </div>
  );
}

function greeting(hour: number): string {
  if (hour < 5) return 'Late night.';
  if (hour < 12) return 'Good morning.';
  if (hour < 17) return 'Good afternoon.';
  if (hour < 22) return 'Good evening.';
  return 'Late night.';
}

function WelcomeCard() {
  const now = useClock(60_000);
  return (
    <div className="pointer-events-none fixed inset-0 flex items-center justify-center" data-welcome>
      <div className="pointer-events-auto w-[420px] rounded-2xl border border-line/60 bg-panel/60 p-8 text-center shadow-2xl backdrop-blur-xl">
        <div className="font-mono text-5xl font-light text-fg">
          {now.toLocaleTimeString(undefined, { hour: 'numeric', minute: '2-digit' })}
        </div>
        <div className="mt-3 text-lg text-fg">{greeting(now.getHours())}</div>
        <div className="mt-1 text-sm text-fg-dim">Ready when you are.</div>
        <div className="mt-6 text-xs text-fg-dim">
          <kbd className="rounded border border-line px-1.5 py-0.5 font-mono">⌘K</kbd> to begin
        </div>
      </div>
    </div>
  );
}

function Dock({ apps }: { apps: AppContribution[] }) {
  const windows = useWindows((s) => s.windows);
  const focusedId = useWindows((s) => s.focusedWindowId);
  const open = (app: AppContribution) => {
    const { openApp, minimizeWindow } = useWindows.getState();
    const win = windows.find((w) => w.app === app.id);
    if (win && !win.minimized && win.id === focusedId) return minimizeWindow(win.id);
    try {
      openApp(app.id);
    } catch (e) {
      toast.error(app.name, { body: errorText(e) });
    }
  };
  return (
    <nav className="fixed inset-x-0 bottom-3 z-[1600] flex justify-center" aria-label="Dock">
      <div className="flex items-end gap-2 rounded-2xl border border-line/60 bg-black/40 px-3 py-2 backdrop-blur-xl">
        {apps.length === 0 && <span className="px-2 py-3 text-xs text-fg-dim">No apps enabled</span>}
        {apps.map((app) => {
          const active = windows.some((w) => w.app === app.id && !w.minimized);
          return (
            <button key={app.id} type="button" title={app.name} data-walkthrough={`app-${app.id}`}
              onClick={() => open(app)} className="group flex flex-col items-center gap-1">
              <span className="flex h-11 w-11 items-center justify-center rounded-xl font-mono text-sm font-bold shadow-lg transition-transform group-hover:-translate-y-1"
                style={{ background: app.dock.background, color: app.dock.foreground, boxShadow: `0 0 12px ${app.accent}33` }}>
                {app.dock.glyph}
              </span>
              <span className={`h-1 w-1 rounded-full ${active ? 'bg-fg' : 'bg-transparent'}`} />
            </button>
          );
        })}
      </div>
    </nav>
  );
}

function useShellCommands() {
  useEffect(() => {
    const offCommands = registerShellCommands();
    const offKeys = installHotkeys();
    const offSnapshot = installContextSnapshot();
    installDropRouting();
    const offFullscreen = installFullscreenKeys();
    return () => {
      offSnapshot();
      offFullscreen();
      offKeys();
      offCommands();
    };
  }, []);
}

export function Desktop() {
  usePageListeners();
  useShellCommands();
  const apps = useApps();
  const windows = useWindows((s) => s.windows);
  const focusedId = useWindows((s) => s.focusedWindowId);
  const registered = new Set(apps.map((a) => a.id));
  const visible = windows.filter((w) => !w.minimized && registered.has(w.app));
  // A maximized or full-screen window hides the bodies beneath it (their state stays).
  const cover = Math.max(-Infinity, ...visible.filter((w) => w.maximized || w.fullscreen).map((w) => (w.fullscreen ? Infinity : w.z)));
  return (
    <CrashBoundary label="Desktop">
      <div className="fixed inset-0 overflow-hidden" data-desktop>
        <div className="vorne-wallpaper absolute inset-0" />
        <MenuBar />
        {visible.length === 0 && <WelcomeCard />}
        <div className="absolute inset-0">
          {visible.map((w) => (
            <WindowFrame key={w.id} win={w} app={appRegistry.get(w.app)!} focused={w.id === focusedId}
              covered={!w.fullscreen && w.z < cover} />
          ))}
        </div>
        <Dock apps={apps} />
        <DialogHost />
      </div>
    </CrashBoundary>
  );
}
