// Past chats: the stored conversations of every app, newest first, to search, rename, delete or
// resume.
import { useCallback, useEffect, useMemo, useState, type MouseEvent as ReactMouseEvent } from 'react';
import { deleteChat, listAllChats, renameChat, type ChatRow } from '../../lib/db/chats';
import { listProjects } from '../../lib/db/projects';
import { resumeChat } from '../../shell/connectorRouter';
import { promptDialog } from '../../shell/dialogs';
import { errorText } from '../../shell/errors';
import type { MenuAnchor, MenuItem } from '../../shell/Menu';
import { PageMenu } from './PageMenu';
import { toast } from '../../shell/toasts';
import { confirmWarning } from './plugin';
import { useArchivesView } from './view';

export const CHAT_LIMIT = 500;

/** "just now", "5m ago", "3h ago", "2d ago", "3w ago" (under five weeks), "4mo ago", else the date. */
export function chatAge(t: number, now = Date.now()): string {
  const s = Math.max(0, now - t) / 1000;
  if (s < 60) return 'just now';
  const m = Math.floor(s / 60);
  if (m < 60) return `${m}m ago`;
  const h = Math.floor(m / 60);
  if (h < 24) return `${h}h ago`;
  const d = Math.floor(h / 24);
  if (d < 7) return `${d}d ago`;
  if (d < 35) return `${Math.floor(d / 7)}w ago`;
  const mo = Math.floor(d / 30);
  if (mo < 12) return `${mo}mo ago`;
  return new Date(t).toLocaleDateString();
}

/** The text of the first user message, or null. */
export function firstUserMessage(messagesJson: string): string | null {
  try {
    const list: unknown = JSON.parse(messagesJson);
    if (!Array.isArray(list)) return null;
    for (const m of list) {
      if (!m || typeof m !== 'object' || (m as { role?: unknown }).role !== 'user') continue;
      const c = (m as { content?: unknown }).content;
      if (typeof c === 'string') return c;
      if (Array.isArray(c)) return c.map((b) => (b && typeof b === 'object' && typeof b.text === 'string' ? b.text : '')).join('');
    }
  } catch {
    // an unreadable thread shows no first message
  }
  return null;
}

interface Row {
  chat: ChatRow;
  first: string | null;
  project: string | null;
}

export function PastChats() {
  const [rows, setRows] = useState<Row[] | null>(null);
  const [query, setQuery] = useState('');
  const [menu, setMenu] = useState<{ items: MenuItem[]; anchor: MenuAnchor } | null>(null);
  const load = useCallback(async () => {
    let chats: ChatRow[] = [];
    let names = new Map<string, string>();
    try {
      chats = await listAllChats(CHAT_LIMIT);
    } catch (e) {
      console.error('[vorne] chats not listed', errorText(e));
    }
    try {
      names = new Map((await listProjects()).map((p) => [String(p.id), String(p.name ?? '')]));
    } catch (e) {
      console.error('[vorne] projects not listed', errorText(e));
    }
    setRows(chats.map((chat) => ({ chat, first: firstUserMessage(chat.messages_json), project: chat.project_id ? names.get(chat.project_id) ?? null : null })));
    useArchivesView.setState({ chatCount: chats.length });
  }, []);
  useEffect(() => void load(), [load]);
  const q = query.trim().toLowerCase();
  const shown = useMemo(
    () =>
      (rows ?? []).filter(({ chat, first, project }) =>
        !q || [chat.title, first ?? '', chat.searchable_text, project ?? ''].some((t) => t.toLowerCase().includes(q)),
      ),
    [rows, q],
  );
  const open = (chat: ChatRow) =>
    void resumeChat(chat).catch((e) => toast.error('Conversation could not be resumed', { body: errorText(e) }));
  const rename = async (chat: ChatRow) => {
    const title = await promptDialog({ title: 'Rename conversation', initialValue: chat.title, confirmLabel: 'Rename' });
    if (title === null) return;
    try {
      await renameChat(chat.id, title);
      await load();
    } catch (e) {
      toast.error('Conversation was not renamed', { body: errorText(e) });
    }
  };
  const remove = async (chat: ChatRow) => {
    if (!(await confirmWarning('Delete conversation', `Delete "${chat.title || 'this conversation'}"? This cannot be undone.`))) return;
    try {
      await deleteChat(chat.id);
      await load();
    } catch (e) {
      toast.error('Conversation was not deleted', { body: errorText(e) });
    }
  };
  const onMenu = (e: ReactMouseEvent, chat: ChatRow) => {
    e.preventDefault();
    setMenu({
      anchor: { x: e.clientX, y: e.clientY },
      items: [
        { label: 'Open', run: () => open(chat) },
        { label: 'Rename', run: () => void rename(chat) },
        { separator: true },
        { label: 'Delete', danger: true, run: () => void remove(chat) },
      ],
    });
  };
  if (rows === null) return <div className="p-6 text-xs text-fg-dim">Loading…</div>;
  return (
    <div className="flex h-full flex-col" data-chats-view>
      <div className="border-b border-line/60 px-4 py-3">
        <div className="text-sm font-semibold text-fg">Past chats</div>
        <div className="font-mono text-[10px] text-fg-dim">
          {`${rows.length} ${rows.length === 1 ? 'conversation' : 'conversations'} · click to resume`}
        </div>
        <input value={query} onChange={(e) => setQuery(e.target.value)} placeholder="Search threads…" aria-label="Search threads…"
          className="mt-2 w-full rounded-md border border-line bg-black/30 px-2 py-1 text-xs text-fg outline-none focus:border-ok/60" />
      </div>
      {rows.length === 0 ? (
        <Centered title="No conversations yet" hint="Start a thread in Vorne's Code Companion or the Archive Assistant. Replies land here." />
      ) : shown.length === 0 ? (
        <Centered title="No matches" hint={`Nothing matches "${query.trim()}".`} />
      ) : (
        <ul className="flex-1 overflow-y-auto p-2">
          {shown.map(({ chat, first, project }) => (
            <li key={chat.id}>
              <button type="button" data-chat-row={chat.id} onClick={() => open(chat)} onContextMenu={(e) => onMenu(e, chat)}
                className="block w-full rounded-md px-3 py-2 text-left hover:bg-white/5">
                <div className="flex items-center gap-2 text-xs">
                  <span aria-hidden className="text-fg-dim">{chat.project_id ? '◇' : '▤'}</span>
                  <span className="truncate font-semibold text-fg">{chat.title || 'Untitled thread'}</span>
                  <span className="ml-auto shrink-0 font-mono text-[10px] text-fg-dim">{chatAge(Number(chat.updated_at))}</span>
                </div>
                <div className="truncate pl-5 text-[11px] text-fg-dim">{first ?? '(no messages)'}</div>
                <div className="flex gap-2 pl-5 font-mono text-[10px] text-fg-dim">
                  <span className="text-ok">{chat.project_id ? `#${project || 'vorne'}` : '#archives'}</span>
                  {Number(chat.total_cost_usd) > 0 && <span>${Number(chat.total_cost_usd).toFixed(3)}</span>}
                </div>
              </button>
            </li>
          ))}
        </ul>
      )}
      {menu && <PageMenu items={menu.items} anchor={menu.anchor} onClose={() => setMenu(null)} />}
    </div>
  );
}

function Centered({ title, hint }: { title: string; hint: string }) {
  return (
    <div className="flex flex-1 flex-col items-center justify-center gap-2 p-8 text-center" data-empty-state>
      <div className="text-sm font-semibold text-fg">{title}</div>
      <div className="max-w-sm text-xs text-fg-dim">{hint}</div>
    </div>
  );
}
