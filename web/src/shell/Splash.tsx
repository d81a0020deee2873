// The launch splash: shown at least 1300 ms (800 ms with reduced motion), kept until start-up has
// loaded, then faded out over 480 ms.
import { useEffect, useRef, useState } from 'react';
import { EnergyCore } from './look/Core';
import { particleCount } from './look/energy';
import { useTheme } from '../lib/state/stores';

// The launch core assembles its particles around it; without WebGL it leaves the rest of the splash.
function LaunchCore() {
  const reduceGlass = useTheme((s) => s.reduceGlass);
  const reduced = window.matchMedia?.('(prefers-reduced-motion: reduce)').matches ?? false;
  return <EnergyCore mode="launch" reducedMotion={reduced} particles={particleCount('launch', reduced, reduceGlass)} className="h-72 w-72" />;
}

export const SPLASH_MIN_MS = 1300;
export const SPLASH_MIN_REDUCED_MS = 800;
export const SPLASH_FADE_MS = 480;

export function Splash({ ready, onDone }: { ready: boolean; onDone: () => void }) {
  const shownAt = useRef(performance.now());
  const [fading, setFading] = useState(false);
  const done = useRef(onDone);
  done.current = onDone;

  useEffect(() => {
    if (!ready) return;
    const reduced = window.matchMedia?.('(prefers-reduced-motion: reduce)').matches ?? false;
    const min = reduced ? SPLASH_MIN_REDUCED_MS : SPLASH_MIN_MS;
    const wait = Math.max(0, min - (performance.now() - shownAt.current));
    let fadeTimer: ReturnType<typeof setTimeout> | undefined;
    const t = setTimeout(() => {
      setFading(true);
      fadeTimer = setTimeout(() => done.current(), SPLASH_FADE_MS);
    }, wait);
    return () => {
      clearTimeout(t);
      if (fadeTimer) clearTimeout(fadeTimer);
    };
  }, [ready]);

  return (
    <div
      data-splash
      className="fixed inset-0 flex flex-col items-center justify-center gap-6 bg-bg transition-opacity ease-out"
      style={{ opacity: fading ? 0 : 1, transitionDuration: `${SPLASH_FADE_MS}ms` }}
    >
      <LaunchCore />
      <div className="text-center">
        <div className="font-mono text-sm tracking-[0.5em] text-fg">VORNE DAVADURU</div>
        <div className="mt-2 font-mono text-xs tracking-[0.3em] text-fg-dim">initializing core</div>
      </div>
    </div>
  );
}

export function PlaceholderOrb() {
  return (
    <div className="fixed inset-0 flex items-center justify-center bg-bg" data-placeholder>
      <div className="h-[22px] w-[22px] rounded-full bg-accent/30 shadow-[0_0_18px_rgba(34,211,238,0.35)]" />
    </div>
  );
}
