// The user's own MCP servers: list, switch, remove, and the add form.
import { useEffect, useState } from 'react';
import { canAdd, emptyForm, useMcpServers, type ServerForm } from './mcpServers';
import { Badge, buttonClass, dangerButtonClass, inputClass, PageTitle, primaryButtonClass, Switch } from './ui';

function target(config: { command?: string; args?: string[]; url?: string; type?: string }): string {
  if (config.type === 'http') return config.url ?? '';
  return [config.command ?? '', ...(config.args ?? [])].join(' ');
}

export function McpServersPage() {
  const { servers, loaded } = useMcpServers();
  const [form, setForm] = useState<ServerForm | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => void useMcpServers.getState().load(), []);

  const set = (patch: Partial<ServerForm>) => {
    setError(null);
    setForm((f) => (f ? { ...f, ...patch } : f));
  };
  const add = () => {
    if (!form || !canAdd(form)) return;
    const refused = useMcpServers.getState().add(form);
    if (refused) return setError(refused);
    setForm(null);
  };
  const onEnter = (e: React.KeyboardEvent) => {
    if (e.key === 'Enter' && !e.nativeEvent.isComposing) {
      e.preventDefault();
      add();
    }
  };

  return (
    <div className="grid gap-4" data-mcp-page>
      <PageTitle sub="Your servers merge with Vorne's built-in tools and apply from the next turn: every turn starts a fresh agent process with the enabled servers in its configuration.">
        MCP Servers
      </PageTitle>
      {loaded && servers.length === 0 && !form && (
        <p className="text-sm text-fg-dim">No custom servers yet. Vorne's own tools are always available.</p>
      )}
      <ul className="grid gap-2">
        {servers.map((s) => (
          <li key={s.id} className="flex items-center gap-3 rounded-lg border border-line/70 bg-black/25 px-3 py-2" data-mcp-server={s.name}>
            <Switch on={s.enabled} onChange={() => useMcpServers.getState().toggle(s.id)}
              title={s.enabled ? 'Enabled — click to disable' : 'Disabled — click to enable'} />
            <span className="font-mono text-sm text-fg">{s.name}</span>
            <Badge tone={'type' in s.config ? 'accent' : 'dim'}>{'type' in s.config ? 'http' : 'stdio'}</Badge>
            <span className="min-w-0 flex-1 truncate font-mono text-xs text-fg-dim">{target(s.config as never)}</span>
            <button type="button" className={dangerButtonClass} onClick={() => useMcpServers.getState().remove(s.id)}>Remove</button>
          </li>
        ))}
      </ul>
      {!form ? (
        <div><button type="button" className={buttonClass} onClick={() => setForm(emptyForm())}>Add MCP server</button></div>
      ) : (
        <div className="grid gap-3 rounded-xl border border-line/70 bg-black/25 p-4" data-mcp-form>
          <div className="flex gap-4 text-sm text-fg">
            {(['stdio', 'http'] as const).map((t) => (
              <label key={t} className="flex items-center gap-2">
                <input type="radio" name="mcp-transport" checked={form.transport === t} onChange={() => set({ transport: t })} />
                {t === 'stdio' ? 'stdio (command)' : 'http (url)'}
              </label>
            ))}
          </div>
          <input className={inputClass} placeholder="Name (e.g. linear)" aria-label="Name" value={form.name} onChange={(e) => set({ name: e.target.value })} />
          {form.transport === 'stdio' ? (
            <input className={`${inputClass} font-mono`} placeholder="npx -y @modelcontextprotocol/server-everything" aria-label="Command"
              value={form.commandLine} onChange={(e) => set({ commandLine: e.target.value })} onKeyDown={onEnter} />
          ) : (
            <>
              <input className={`${inputClass} font-mono`} placeholder="https://example.com/mcp" aria-label="URL" value={form.url}
                onChange={(e) => set({ url: e.target.value })} />
              <div className="grid grid-cols-[1fr_2fr] gap-2">
                <input className={inputClass} aria-label="Header name" value={form.headerName} onChange={(e) => set({ headerName: e.target.value })} />
                <input className={inputClass} aria-label="Header value" placeholder="Bearer …" value={form.headerValue}
                  onChange={(e) => set({ headerValue: e.target.value })} onKeyDown={onEnter} />
              </div>
            </>
          )}
          <div className="flex items-center gap-2">
            <button type="button" className={primaryButtonClass} disabled={!canAdd(form)} onClick={add}>Add server</button>
            <button type="button" className={buttonClass} onClick={() => { setForm(null); setError(null); }}>Cancel</button>
            {error && <span className="text-xs text-danger" role="alert">{error}</span>}
          </div>
        </div>
      )}
    </div>
  );
}
