// Injected into the served page by the browser tests: the page's own transport, reachable from the
// test, so that commands and events travel exactly the way the interface sends and receives them.
import { invoke, listen } from '../src/lib/transport';

const received: { event: string; payload: unknown }[] = [];

(window as unknown as { __vorneHarness: unknown }).__vorneHarness = {
  invoke: (cmd: string, args?: object) =>
    invoke(cmd, args).then(
      (value) => ({ ok: true, value }),
      (error: unknown) => ({ ok: false, error, type: typeof error }),
    ),
  listen: async (event: string) => {
    await listen(event, (payload) => received.push({ event, payload }));
  },
  received,
};
