// Lazily loaded parts of the interface. The bundler's preload helper requests a chunk's scripts and
// stylesheets (each once per page) before the chunk runs. A chunk that failed to load stays failed,
// so its view shows the crash panel instead of retrying on every render; the panel's reload button
// calls `retryFailedChunks` and the chunk is requested again.
import { lazy, type ComponentType, type LazyExoticComponent } from 'react';

const failed = new Set<() => void>();

export function retryFailedChunks(): void {
  const resets = [...failed];
  failed.clear();
  for (const reset of resets) reset();
}

export function lazyChunk<P extends object>(
  load: () => Promise<{ default: ComponentType<P> }>,
): ComponentType<P> {
  let current: LazyExoticComponent<ComponentType<P>>;
  const make = () =>
    lazy(() =>
      load().catch((e) => {
        failed.add(() => {
          current = make();
        });
        throw e;
      }),
    );
  current = make();

  function Chunk(props: P) {
    const Comp = current;
    return <Comp {...props} />;
  }
  return Chunk;
}
