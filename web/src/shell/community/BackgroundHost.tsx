// Hidden background frames: one per active plug-in with a background entry point started on
// "onStartup"; it follows the active plug-ins.
import { useEffect, useRef, useSyncExternalStore } from 'react';
import { mountFrame } from './mountFrame';
import { activeCommunity, type ActivePlugin } from './store';

const runsInBackground = (a: ActivePlugin) =>
  typeof a.manifest.entrypoints?.background === 'string' && (a.manifest.activationEvents ?? []).includes('onStartup');

function BackgroundFrame({ pluginId }: { pluginId: string }) {
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!box.current) return;
    const frame = mountFrame({ pluginId, kind: 'background', container: box.current });
    return () => frame.dispose();
  }, [pluginId]);
  return <div ref={box} data-background-plugin={pluginId} />;
}

export function BackgroundHost() {
  const list = useSyncExternalStore(activeCommunity.subscribe, activeCommunity.list);
  return (
    <div aria-hidden style={{ position: 'fixed', width: 0, height: 0, overflow: 'hidden', left: -10, top: -10 }}>
      {list.filter(runsInBackground).map((a) => <BackgroundFrame key={a.manifest.id + a.record.installedAt} pluginId={a.manifest.id} />)}
    </div>
  );
}
