// Overlays that apps add to the desktop (pickers and palettes that must work whichever window is
// in front). Each belongs to its plug-in and is drawn in the order given.
import { useSyncExternalStore, type ComponentType } from 'react';
import { OwnedRegistry } from '../lib/ownedRegistry';

export interface OverlayContribution {
  order: number;
  component: ComponentType;
}

export const overlayRegistry = new OwnedRegistry<OverlayContribution>('overlay');

export function OverlayHost() {
  const entries = useSyncExternalStore(
    (cb) => overlayRegistry.subscribe(cb),
    () => overlayRegistry.list(),
  );
  return (
    <>
      {[...entries]
        .sort((a, b) => a.value.order - b.value.order)
        .map(({ id, value: { component: C } }) => <C key={id} />)}
    </>
  );
}
