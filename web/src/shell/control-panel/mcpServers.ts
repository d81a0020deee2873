// The user's own MCP servers: loaded once from `mcp.servers`, every change written as the whole
// list. The native configuration writer reads the same list for each agent turn.
import { create } from 'zustand';
import { guardedKey, loadKey, saveKey } from '../../lib/state/values';
import { mcpServersKey, normaliseServerName, type McpServer } from '../../lib/state/assistants';
import { ulid } from '../../lib/ulid';
import { errorText } from '../errors';

export interface ServerForm {
  transport: 'stdio' | 'http';
  name: string;
  commandLine: string;
  url: string;
  headerName: string;
  headerValue: string;
}

export const emptyForm = (): ServerForm => ({
  transport: 'stdio', name: '', commandLine: '', url: '', headerName: 'Authorization', headerValue: '',
});

/** A command line split at runs of white space: the first word is the command. */
export function splitCommandLine(line: string): { command: string; args: string[] } {
  const [command = '', ...args] = line.trim().split(/\s+/).filter(Boolean);
  return { command, args };
}

export const canAdd = (f: ServerForm) => f.name.trim() !== '' && (f.transport === 'stdio' ? f.commandLine : f.url).trim() !== '';

export const duplicateName = (name: string) => `A server named ${name} already exists.`;

/** The entry a filled form adds to `list`, or the reason it is refused. */
export function serverFromForm(f: ServerForm, list: McpServer[], id: string = ulid()): McpServer | { error: string } {
  const name = normaliseServerName(f.name, list.length + 1);
  // Two entries with one name would collapse into one in the generated configuration.
  if (list.some((s) => s.name === name)) return { error: duplicateName(name) };
  if (f.transport === 'http') {
    const header = f.headerName.trim() && f.headerValue.trim() ? { [f.headerName.trim()]: f.headerValue.trim() } : null;
    return { id, name, enabled: true, config: { type: 'http', url: f.url.trim(), ...(header ? { headers: header } : {}) } };
  }
  const { command, args } = splitCommandLine(f.commandLine);
  return { id, name, enabled: true, config: { command, ...(args.length ? { args } : {}) } };
}

interface McpServersState {
  servers: McpServer[];
  loaded: boolean;
  load(): Promise<void>;
  add(f: ServerForm): string | null;
  toggle(id: string): void;
  remove(id: string): void;
}

let loading: Promise<void> | null = null;

export const useMcpServers = create<McpServersState>((set, get) => {
  // A server added in another window is not dropped by this window's save without asking.
  const key = guardedKey(mcpServersKey, 'MCP servers', (servers) => set({ servers }));
  const persist = (servers: McpServer[]) => {
    set({ servers });
    // A failed write keeps the change for the session.
    saveKey(key, servers).catch((e) => console.error('[vorne] persist mcp servers failed', errorText(e)));
  };
  return {
    servers: [],
    loaded: false,
    load() {
      loading ??= loadKey(mcpServersKey).then(
        (servers) => set({ servers, loaded: true }),
        (e) => {
          console.error('[vorne] mcp servers not loaded', errorText(e));
          set({ loaded: true });
        },
      );
      return loading;
    },
    add(f) {
      const entry = serverFromForm(f, get().servers);
      if ('error' in entry) return entry.error;
      persist([...get().servers, entry]);
      return null;
    },
    toggle: (id) => persist(get().servers.map((s) => (s.id === id ? { ...s, enabled: !s.enabled } : s))),
    remove: (id) => persist(get().servers.filter((s) => s.id !== id)),
  };
});

/** The servers a grant may name: the enabled ones (none until the page has loaded the list). */
export const enabledServers = (servers: McpServer[]) => servers.filter((s) => s.enabled);

/** For tests: forget the loaded list. */
export function resetMcpServers(): void {
  loading = null;
  useMcpServers.setState({ servers: [], loaded: false });
}
