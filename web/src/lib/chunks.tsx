// Lazily loaded parts of the interface. The bundler's preload helper requests a chunk's scripts and
// stylesheets (each once per page) before the chunk runs. A chunk that failed to load is requested
// again the next time its view renders, e.g. after the crash panel's reload button.
import { lazy, useState, type ComponentType, type LazyExoticComponent } from 'react';

export function lazyChunk<P extends object>(
  load: () => Promise<{ default: ComponentType<P> }>,
): ComponentType<P> {
  let current: LazyExoticComponent<ComponentType<P>> | null = null;
  let failed = false;
  const fresh = () =>
    lazy(() =>
      load().catch((e) => {
        failed = true;
        throw e;
      }),
    );

  function Chunk(props: P) {
    const [Comp] = useState(() => {
      if (!current || failed) {
        failed = false;
        current = fresh();
      }
      return current;
    });
    return <Comp {...props} />;
  }
  return Chunk;
}
