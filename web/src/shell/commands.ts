// The command registry: menus, the Spotlight, the shortcut overlay and page hotkeys are built from it.
export interface Command {
  id: string;
  label: string;
  hotkey?: string;
  keywords?: string[];
  group?: string;
  when?: () => boolean;
  run: (args?: Record<string, unknown>) => unknown | Promise<unknown>;
  globalOnly?: boolean;
  /** An app's own command: its hotkey acts only while that app's window has focus. */
  app?: string;
  /** The app this command opens and nothing else: lists that show the app show this only once. */
  opens?: string;
}

export const KERNEL = '@vorne/kernel';

interface Entry {
  command: Command;
  owner: string;
  token: object;
}

const entries = new Map<string, Entry>();
const listeners = new Set<() => void>();
let list: Command[] = [];
let hotkeys: { id: string; hotkey: string }[] = [];

function changed(): void {
  list = [...entries.values()].map((e) => e.command);
  hotkeys = list.filter((c) => c.hotkey && !c.globalOnly).map((c) => ({ id: c.id, hotkey: c.hotkey! }));
  for (const l of [...listeners]) l();
}

export const commandRegistry = {
  register(command: Command, owner: string = KERNEL): () => void {
    const taken = entries.get(command.id);
    if (taken) throw new Error(`command already registered: ${command.id} (${taken.owner})`);
    const token = {};
    entries.set(command.id, { command, owner, token });
    changed();
    return () => {
      if (entries.get(command.id)?.token !== token) return;
      entries.delete(command.id);
      changed();
    };
  },
  unregister(id: string): void {
    if (entries.delete(id)) changed();
  },
  disposeOwner(owner: string): number {
    let n = 0;
    for (const [id, e] of entries) if (e.owner === owner && entries.delete(id)) n++;
    if (n) changed();
    return n;
  },
  get: (id: string) => entries.get(id)?.command,
  has: (id: string) => entries.has(id),
  ownerOf: (id: string) => entries.get(id)?.owner,
  list: () => list,
  available(id: string): boolean {
    const c = entries.get(id)?.command;
    return !!c && (!c.when || c.when());
  },
  async run(id: string, args?: Record<string, unknown>): Promise<unknown> {
    const c = entries.get(id)?.command;
    if (!c) throw new Error(`unknown command: ${id}`);
    if (c.when && !c.when()) throw new Error(`command not available: ${id}`);
    return await c.run(args);
  },
  hotkeys: () => hotkeys,
  subscribe(cb: () => void): () => void {
    listeners.add(cb);
    return () => void listeners.delete(cb);
  },
};
