// How apps receive what the page-wide native listeners publish, without importing each other.
import { OwnedRegistry } from './ownedRegistry';

export type InternalHandler = (payload: unknown) => unknown;

interface InternalEntry {
  event: string;
  handler: InternalHandler;
}

const registry = new OwnedRegistry<InternalEntry>('internal event');

function report(event: string, err: unknown): void {
  console.error(`[vorne] internal event handler failed: ${event}`, err);
}

export const internalEvents = {
  register(owner: string, id: string, event: string, handler: InternalHandler): () => void {
    if (event === '') throw new Error('internal event name must not be empty');
    return registry.register(owner, id, { event, handler });
  },
  /** Calls every handler of `event` in registration order; one failing handler stops no other. */
  dispatch(event: string, payload: unknown): void {
    for (const { value } of registry.list()) {
      if (value.event !== event) continue;
      try {
        const r = value.handler(payload);
        if (r && typeof (r as Promise<unknown>).then === 'function') {
          (r as Promise<unknown>).then(undefined, (e) => report(event, e));
        }
      } catch (e) {
        report(event, e);
      }
    }
  },
  removeOwner(owner: string): void {
    registry.removeOwner(owner);
  },
  has(id: string): boolean {
    return registry.has(id);
  },
};
