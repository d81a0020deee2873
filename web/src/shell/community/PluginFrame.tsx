// A community app's window: its plug-in page in a sandboxed frame behind the broker channel.
import { useEffect, useRef, useState } from 'react';
import { mountFrame } from './mountFrame';

export function PluginFrame({ pluginId }: { pluginId: string; appId: string }) {
  const box = useRef<HTMLDivElement>(null);
  const [phase, setPhase] = useState<{ kind: 'starting' } | { kind: 'ready' } | { kind: 'failed'; message: string }>(
    { kind: 'starting' });
  useEffect(() => {
    if (!box.current) return;
    setPhase({ kind: 'starting' });
    const frame = mountFrame({
      pluginId,
      kind: 'ui',
      container: box.current,
      onReady: () => setPhase({ kind: 'ready' }),
      onLoadFailed: (message) => setPhase({ kind: 'failed', message }),
    });
    return () => frame.dispose();
  }, [pluginId]);
  return (
    <div className="flex h-full min-h-0 flex-col" data-testid="community-plugin-frame">
      <div className="border-b border-line/60 px-3 py-1 text-[11px] uppercase tracking-wider text-fg-dim">
        Opaque sandbox · brokered access
      </div>
      <div className="relative min-h-0 flex-1">
        {phase.kind === 'failed' ? (
          <div className="p-6 text-sm" role="alert">
            <div className="font-semibold text-red-300">Plugin quarantined</div>
            <div className="mt-2 text-fg-dim">{phase.message}</div>
          </div>
        ) : null}
        {phase.kind === 'starting' ? (
          // Opaque, and over the frame: the page loading under it (a restart after unlocking, on a
          // busy machine) shows once it is ready, not through this text.
          <div className="absolute inset-0 z-10 grid place-items-center bg-[#03060a] text-sm text-fg-dim">Starting opaque sandbox…</div>
        ) : null}
        <div ref={box} className={phase.kind === 'failed' ? 'hidden' : 'h-full'} />
      </div>
    </div>
  );
}
