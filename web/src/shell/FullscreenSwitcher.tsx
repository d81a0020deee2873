// While a window is full screen: a strip of the visible windows to jump between, and the way out.
// It is a band of its own above the full-screen window, so that it never lies on the window's title.
import { useWindows } from './windows';
import { appRegistry } from './appRegistry';

/** The height of the band; a full-screen window starts below it. */
export const SWITCHER_H = 40;

export function FullscreenSwitcher() {
  const windows = useWindows((s) => s.windows);
  const visible = windows.filter((w) => !w.minimized && appRegistry.has(w.app));
  if (!visible.some((w) => w.fullscreen)) return null;
  const { enterFullscreen, exitFullscreen } = useWindows.getState();
  const ring = [...visible].sort((a, b) => a.z - b.z);
  return (
    <div className="fixed inset-x-0 top-0 z-[1750] flex items-center justify-center border-b border-line/60 bg-panel"
      style={{ height: SWITCHER_H }}>
      <div data-fullscreen-switcher className="flex items-center gap-1 rounded-full border border-line/60 bg-black/60 px-1.5 py-1 text-xs">
        {ring.map((w) => {
          const app = appRegistry.get(w.app)!;
          return (
            <button key={w.id} type="button" onClick={() => enterFullscreen(w.id)} aria-current={w.fullscreen ? 'true' : undefined}
              className={`flex items-center gap-1.5 rounded-full px-2.5 py-0.5 ${w.fullscreen ? 'bg-white/15 text-fg' : 'text-fg-dim hover:bg-white/10 hover:text-fg'}`}>
              <span className="h-1.5 w-1.5 rounded-full" style={{ background: app.accent }} />
              {app.name}
            </button>
          );
        })}
        <span className="mx-0.5 h-4 w-px bg-line" />
        <button type="button" title="Exit Full Screen (Esc)" onClick={exitFullscreen}
          className="rounded-full px-2.5 py-0.5 text-fg-dim hover:bg-white/10 hover:text-fg">
          ⤬ Exit
        </button>
      </div>
    </div>
  );
}
