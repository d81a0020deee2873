// The energy core comes with the 3D library in a chunk of its own, so that the first screen draws
// without waiting for it. Until the chunk has loaded its place stays empty (same box, no layout
// shift), and a chunk that cannot load leaves it empty, as a core that cannot render does.
import { lazy, Suspense } from 'react';
import type { EnergyCoreProps } from './EnergyCore';

const Scene = lazy(() =>
  import('./EnergyCore').then(
    (m) => ({ default: m.EnergyCore }),
    (e) => {
      console.error('[vorne] energy core failed', e);
      return { default: () => null };
    },
  ),
);

export function EnergyCore(props: EnergyCoreProps) {
  return (
    <Suspense fallback={<div className={props.className} aria-hidden />}>
      <Scene {...props} />
    </Suspense>
  );
}
