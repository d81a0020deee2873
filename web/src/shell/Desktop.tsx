// The desktop: wallpaper, menu bar, welcome card, window layer, full-screen switcher and dock, with
// the shortcut overlay, help and walkthrough beside it.
import { useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { installPageListeners } from '../lib/pageListeners';
import { appRegistry, type AppContribution } from './appRegistry';
import { useWindows } from './windows';
import { WindowFrame } from './WindowFrame';
import { DialogHost } from './dialogs';
import { OverlayHost } from './overlays';
import { installContextSnapshot } from './contextSnapshot';
import { installHotkeys } from './hotkeys';
import { installFocusManager } from './focusManager';
import { registerShellCommands, installFullscreenKeys } from './shellCommands';
import { CrashBoundary } from './CrashBoundary';
import { useClock } from './clock';
import { toast } from './toasts';
import { errorText } from './errors';
import { MenuBar, runCommand } from './MenuBar';
import { FullscreenSwitcher } from './FullscreenSwitcher';
import { ShortcutOverlay } from './ShortcutOverlay';
import { Help } from './Help';
import { Walkthrough } from './Walkthrough';
import { autoStartWalkthrough } from './walkthrough';
import { loadWelcomeStats, plural, type WelcomeStats } from './welcomeStats';
import { WelcomeProjects } from './WelcomeProjects';
import { hotkeyText } from './hotkeys';
import { commandRegistry } from './commands';
import { LumisLayer } from './lumis/LumisLayer';
import { Spotlight } from './spotlight/Spotlight';
import { registerPanelCommands } from './spotlight/register';
import { ControlPanel, SettingsDialog } from './control-panel/Panels';
import { MonitorWidget } from './widgets/MonitorWidget';
import { Wallpaper } from './look/Wallpaper';

function useApps(): AppContribution[] {
  return useSyncExternalStore(appRegistry.subscribe, appRegistry.list);
}

function usePageListeners() {
  useEffect(() => installFocusManager((id) => useWindows.getState().focusWindow(id), () => {
    const { windows, focusedWindowId } = useWindows.getState();
    return windows.some((w) => w.id === focusedWindowId && !w.minimized) ? focusedWindowId : null;
  }), []);
  // A smaller page (the native window shrunk, a smaller screen) keeps every window in reach.
  useEffect(() => {
    const fit = () => useWindows.getState().fitToPage();
    fit();
    window.addEventListener('resize', fit);
    return () => window.removeEventListener('resize', fit);
  }, []);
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

export function greeting(hour: number): string {
  if (hour < 5) return 'Late night.';
  if (hour < 12) return 'Good morning.';
  if (hour < 17) return 'Good afternoon.';
  if (hour < 22) return 'Good evening.';
  return 'Late night.';
}

function openApp(id: string, name: string): void {
  try {
    useWindows.getState().openApp(id);
  } catch (e) {
    toast.error(name, { body: errorText(e) });
  }
}

function WelcomeCard({ apps }: { apps: AppContribution[] }) {
  const now = useClock(60_000);
  const dimmed = useWindows((s) => s.spotlightOpen);
  const [stats, setStats] = useState<WelcomeStats | null>(null);
  useEffect(() => {
    let live = true;
    loadWelcomeStats((id) => appRegistry.has(id)).then(
      (s) => live && setStats(s),
      (e) => console.error('welcome stats failed', e),
    );
    return () => {
      live = false;
    };
  }, [apps]);
  const empty = stats !== null && stats.notes + stats.chats + stats.assets === 0;
  const starters = apps.filter((a) => ['archives', 'vorne', 'canvix'].includes(a.id));
  return (
    <div className={`pointer-events-none fixed inset-0 flex items-center justify-center transition-opacity ${dimmed ? 'opacity-30' : ''}`} data-welcome>
      <div className="pointer-events-auto w-[420px] rounded-2xl border border-line/60 bg-panel/60 p-8 text-center shadow-2xl backdrop-blur-xl">
        <div className="font-mono text-5xl font-light text-fg">
          {now.toLocaleTimeString(undefined, { hour: 'numeric', minute: '2-digit' })}
        </div>
        <div className="mt-3 text-lg text-fg">{greeting(now.getHours())}</div>
        <div className="mt-1 text-sm text-fg-dim">Ready when you are.</div>
        <div className="mt-5 text-xs text-fg-dim">
          <kbd className="rounded border border-line px-1.5 py-0.5 font-mono">{hotkeyText('mod+k')}</kbd> to begin
        </div>
        {empty && (
          <div className="mt-6 border-t border-line/60 pt-5" data-welcome-first-run>
            <div className="text-sm text-fg">Welcome to Vorne Davaduru.</div>
            {starters.length > 0 && (
              <div className="mt-3 flex justify-center gap-2">
                {starters.map((a) => (
                  <button key={a.id} type="button" onClick={() => openApp(a.id, a.name)}
                    className="rounded-md border border-line px-3 py-1 text-xs hover:bg-white/10" style={{ color: a.accent }}>
                    {a.name}
                  </button>
                ))}
              </div>
            )}
          </div>
        )}
        {stats && !empty && (
          <div className="mt-6 border-t border-line/60 pt-4 font-mono text-xs text-fg-dim" data-welcome-stats>
            {plural(stats.notes, 'note', 'notes')} · {plural(stats.chats, 'chat', 'chats')} · {plural(stats.assets, 'asset', 'assets')}
            <WelcomeProjects />
          </div>
        )}
      </div>
    </div>
  );
}

/** Dock magnification: the scale of a tile whose centre is `d` px from the pointer. */
export function dockScale(d: number): number {
  if (d >= 110) return 1;
  const t = 1 - d / 110;
  return 1 + (0.55 * (1 - Math.cos(t * Math.PI))) / 2;
}

function Tile({ label, anchor, pointerX, active, onClick, children, style, testId, badge }: {
  label: string; anchor: string; pointerX: number | null; active?: boolean; onClick: () => void;
  children: React.ReactNode; style?: React.CSSProperties; testId?: string; disabled?: boolean;
  /** What agents opened in the app behind the user's window, not looked at yet. */
  badge?: number;
}) {
  const ref = useRef<HTMLButtonElement>(null);
  let scale = 1;
  if (pointerX !== null && ref.current) {
    const r = ref.current.getBoundingClientRect();
    scale = dockScale(Math.abs(pointerX - (r.left + r.width / 2)));
  }
  return (
    <button ref={ref} type="button" title={label} aria-label={label} data-walkthrough={anchor} data-dock-tile={testId}
      onClick={onClick} className="flex flex-col items-center gap-1">
      {/* The magnified tile rises above the dock; only the dock itself takes clicks. */}
      <span className="pointer-events-none relative flex h-11 w-11 items-center justify-center rounded-xl font-mono text-sm font-bold shadow-lg"
        style={{
          ...style,
          transform: `translateY(${-12 * (scale - 1) * 1.6}px) scale(${scale})`,
          transformOrigin: 'bottom center',
          transition: pointerX === null ? 'transform 0.25s ease' : 'none',
        }}>
        {children}
        {badge ? (
          <span data-dock-waiting={badge} className="absolute -right-1.5 -top-1.5 min-w-[18px] rounded-full bg-amber-400 px-1 text-center font-sans text-[10px] font-bold leading-[18px] text-black shadow">
            {badge > 99 ? '99+' : badge}
          </span>
        ) : null}
      </span>
      <span className={`h-1 w-1 rounded-full ${active ? 'bg-fg' : 'bg-transparent'}`} />
    </button>
  );
}

function Dock({ apps }: { apps: AppContribution[] }) {
  const windows = useWindows((s) => s.windows);
  const focusedId = useWindows((s) => s.focusedWindowId);
  const waiting = useWindows((s) => s.waiting);
  useSyncExternalStore(commandRegistry.subscribe, commandRegistry.list);
  const box = useRef<HTMLDivElement>(null);
  const [pointerX, setPointerX] = useState<number | null>(null);
  useEffect(() => {
    const move = (e: PointerEvent) => {
      const r = box.current?.getBoundingClientRect();
      const near = r && e.clientX >= r.left - 24 && e.clientX <= r.right + 24 && e.clientY >= r.top - 24 && e.clientY <= r.bottom + 24;
      setPointerX(near ? e.clientX : null);
    };
    const away = () => setPointerX(null);
    window.addEventListener('pointermove', move);
    document.documentElement.addEventListener('pointerleave', away);
    return () => {
      window.removeEventListener('pointermove', move);
      document.documentElement.removeEventListener('pointerleave', away);
    };
  }, []);
  const click = (app: AppContribution) => {
    const win = windows.find((w) => w.app === app.id);
    if (win && !win.minimized && win.id === focusedId) return useWindows.getState().minimizeWindow(win.id);
    openApp(app.id, app.name);
  };
  const extra = [
    { label: `Spotlight (${hotkeyText('mod+k')})`, anchor: 'spotlight', command: 'palette.open', glyph: '⌕' },
    { label: `Summon L.U.M.I.S (${hotkeyText('mod+l')})`, anchor: 'lumis', command: 'lumis.toggle', glyph: '◉' },
    { label: `Control Panel (${hotkeyText('mod+,')})`, anchor: 'controlpanel', command: 'controlpanel.open', glyph: '⚙' },
  ];
  return (
    <nav className="fixed inset-x-0 bottom-3 z-[1600] flex justify-center pointer-events-none" aria-label="Dock">
      <div ref={box} data-walkthrough="dock"
        className="pointer-events-auto flex items-end gap-2 rounded-2xl border border-line/60 bg-black/40 px-3 pt-2 pb-1 backdrop-blur-xl">
        {apps.length === 0 && <span className="px-2 py-3 text-xs text-fg-dim">No apps enabled</span>}
        {apps.map((app) => (
          <Tile key={app.id} label={app.name} anchor={`app-${app.id}`} testId={app.id} pointerX={pointerX}
            badge={waiting[app.id]}
            active={windows.some((w) => w.app === app.id && !w.minimized)} onClick={() => click(app)}
            style={{ background: app.dock.background, color: app.dock.foreground, boxShadow: `0 0 12px ${app.accent}33` }}>
            {app.dock.glyph}
          </Tile>
        ))}
        <span className="mx-1 mb-3 h-9 w-px self-center bg-line" aria-hidden />
        {extra.map((x) => (
          <Tile key={x.anchor} label={x.label} anchor={x.anchor} testId={x.anchor} pointerX={pointerX}
            onClick={() => void runCommand(x.command)}
            style={{
              background: 'rgba(255,255,255,0.06)', color: 'var(--color-fg)',
              opacity: commandRegistry.has(x.command) ? 1 : 0.45, fontSize: 18,
            }}>
            {x.glyph}
          </Tile>
        ))}
      </div>
    </nav>
  );
}

function useShellCommands() {
  useEffect(() => {
    const offCommands = registerShellCommands();
    const offPanels = registerPanelCommands();
    const offKeys = installHotkeys();
    const offSnapshot = installContextSnapshot();
    const offFullscreen = installFullscreenKeys();
    void autoStartWalkthrough();
    return () => {
      offSnapshot();
      offFullscreen();
      offKeys();
      offCommands();
      offPanels();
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
  const mounted = windows.filter((w) => registered.has(w.app));
  const visible = mounted.filter((w) => !w.minimized);
  // A maximized or full-screen window hides the bodies beneath it (their state stays).
  // Stacked by rank, not by z itself: z only grows with every focus (and is stored), and would
  // in time lift a window over the menu bar, the dock and the widgets.
  const rank = new Map([...mounted].sort((a, b) => a.z - b.z).map((w, i) => [w.id, i]));
  const cover = Math.max(-Infinity, ...visible.filter((w) => w.maximized || w.fullscreen).map((w) => (w.fullscreen ? Infinity : w.z)));
  return (
    <CrashBoundary label="Desktop">
      <div className="fixed inset-0 overflow-hidden" data-desktop>
        <Wallpaper />
        <MenuBar />
        <div className="absolute inset-0">
          {mounted.map((w) => (
            <WindowFrame key={w.id} win={w} app={appRegistry.get(w.app)!} focused={w.id === focusedId} layer={10 + rank.get(w.id)!}
              covered={!w.minimized && !w.fullscreen && w.z < cover} />
          ))}
        </div>
        {/* Over the windows' layer, which fills the page and would take the card's clicks; it shows
            only while no window does. */}
        {visible.length === 0 && <WelcomeCard apps={apps} />}
        <MonitorWidget />
        <FullscreenSwitcher />
        <Dock apps={apps} />
        <LumisLayer />
        <OverlayHost />
        <ControlPanel />
        <SettingsDialog />
        <Spotlight />
        <DialogHost />
      </div>
      <ShortcutOverlay />
      <Help />
      <Walkthrough />
    </CrashBoundary>
  );
}
