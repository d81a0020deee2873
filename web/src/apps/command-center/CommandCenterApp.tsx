// The Command Center's window: the org and channels on the left, the channel's thread with the
// mission panel and composer in the middle, the selected profile on the right.
import { memo, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { MemoryGraph } from './MemoryGraph';
import { MessageBody } from './MessageBody';
import { LongText } from '../../shell/longText/LongText';
import { MissionPanel } from './MissionPanel';
import { Avatar, ProfilePanel } from './ProfilePanel';
import {
  assigneeOf, cancelRun, channelsForSelected, load, orgTree, selectChannel, selectProfile, sendToProfile, useCommandCenter,
  type Profile,
} from './store';
import { keyHint } from '../../shell/hotkeys';
import { VirtualList, type VirtualListHandle } from '../../shell/VirtualList';

function OrgEntry({ profile, indent }: { profile: Profile; indent?: boolean }) {
  const selected = useCommandCenter((s) => s.selectedProfileId === profile.id);
  return (
    <button type="button" title={profile.charter} onClick={() => selectProfile(profile.id)} data-cc-org={profile.id}
      className={`flex w-full items-center gap-2 rounded px-2 py-1 text-left ${indent ? 'pl-5' : ''} ${
        selected ? 'bg-white/10' : 'hover:bg-white/5'
      }`}>
      <Avatar profile={profile} size={22} />
      <span className="min-w-0 flex-1">
        <span className="block truncate text-xs font-medium text-fg">{profile.name}</span>
        <span className="block text-[10px] text-fg-dim">{profile.rank}</span>
      </span>
    </button>
  );
}

function Rail() {
  const profiles = useCommandCenter((s) => s.profiles);
  const channels = useCommandCenter((s) => s.channels);
  const selectedProfileId = useCommandCenter((s) => s.selectedProfileId);
  const selectedChannelId = useCommandCenter((s) => s.selectedChannelId);
  const { commander, general, captains } = orgTree(profiles);
  const visible = channelsForSelected({ profiles, channels, selectedProfileId });
  return (
    <nav className="flex w-56 shrink-0 flex-col overflow-y-auto border-r border-line bg-panel/60 p-2" data-cc-rail>
      <div className="px-2 pb-2 pt-1 text-[11px] font-bold uppercase tracking-[0.2em] text-warn">Command Center</div>
      <div className="px-2 py-1 text-[10px] font-semibold uppercase tracking-widest text-fg-dim">Org</div>
      {commander && <OrgEntry profile={commander} />}
      {general && <OrgEntry profile={general} />}
      {captains.map((c) => (
        <OrgEntry key={c.id} profile={c} indent />
      ))}
      <div className="mt-3 px-2 py-1 text-[10px] font-semibold uppercase tracking-widest text-fg-dim">Channels</div>
      {visible.map((c) => (
        <button key={c.id} type="button" onClick={() => selectChannel(c.id)} data-cc-channel={c.id}
          className={`flex w-full items-baseline gap-1 rounded px-2 py-1 text-left text-xs ${
            c.id === selectedChannelId ? 'bg-white/10 text-fg' : 'text-fg-dim hover:bg-white/5 hover:text-fg'
          }`}>
          <span className="text-fg-dim">#</span>
          <span className="truncate">{c.name}</span>
          {c.kind !== 'division' && <span className="ml-auto text-[10px] text-fg-dim/70">{c.kind}</span>}
        </button>
      ))}
    </nav>
  );
}

type CCMessage = ReturnType<typeof useCommandCenter.getState>['messages'][number];

const ThreadMessage = memo(function ThreadMessage({ m, from }: { m: CCMessage; from: Profile | undefined }) {
  return (
    <div data-cc-message={m.kind}>
      <div className="mb-0.5 flex items-center gap-2">
        <span className="text-xs font-semibold" style={{ color: from?.accent ?? '#7d918b' }}>{from?.name ?? 'Unknown'}</span>
        {m.kind !== 'chat' && (
          <span className="rounded-full border border-line px-1.5 text-[10px] uppercase tracking-wider text-fg-dim">{m.kind}</span>
        )}
        <span className="text-[10px] text-fg-dim/60">{new Date(m.ts).toLocaleTimeString()}</span>
      </div>
      <MessageBody body={m.body} id={m.id} />
    </div>
  );
});

type RunTool = NonNullable<ReturnType<typeof useCommandCenter.getState>['activeRun']>['tools'][number];
// The thread's rows: its messages, then the live run as a head, one row per tool call and its text,
// so a run of many tool calls is windowed like the messages and a new call adds one row.
type ThreadRow = CCMessage | { live: 'head'; runId: string } | { live: 'tool'; tool: RunTool } | { live: 'text'; runId: string; text: string };

const liveRows = new WeakMap<RunTool, ThreadRow>();
const toolRow = (tool: RunTool): ThreadRow => {
  let row = liveRows.get(tool);
  if (!row) liveRows.set(tool, (row = { live: 'tool', tool }));
  return row;
};
const ccKey = (r: ThreadRow) => ('live' in r ? (r.live === 'tool' ? `tool:${r.tool.id}` : `${r.live}:${r.runId}`) : r.id);
const liveBox = 'border-x border-accent/30 bg-accent/5 px-2';

function Thread() {
  const channelId = useCommandCenter((s) => s.selectedChannelId);
  const all = useCommandCenter((s) => s.messages);
  const profiles = useCommandCenter((s) => s.profiles);
  const channel = useCommandCenter((s) => s.channels.find((c) => c.id === s.selectedChannelId) ?? null);
  const run = useCommandCenter((s) => (s.activeRun && s.activeRun.channelId === s.selectedChannelId ? s.activeRun : null));
  // Filtered and sorted when the messages change, not on every step of the live run.
  const messages = useMemo(() => all.filter((m) => m.channelId === channelId).sort((a, b) => a.ts - b.ts), [all, channelId]);
  const runId = run?.runId;
  const head = useMemo(() => (runId ? { live: 'head' as const, runId } : null), [runId]);
  const runText = run ? run.text || 'thinking…' : '';
  const textRow = useMemo(() => (runId ? { live: 'text' as const, runId, text: runText } : null), [runId, runText]);
  const rows = useMemo<ThreadRow[]>(
    () => (run && head && textRow ? [...messages, head, ...run.tools.map(toolRow), textRow] : messages),
    [messages, run, head, textRow],
  );
  const list = useRef<VirtualListHandle>(null);
  const assignee = assigneeOf(channel, profiles);
  const renderRow = useCallback(
    (r: ThreadRow) => {
      if (!('live' in r)) return <ThreadMessage m={r} from={profiles.find((p) => p.id === r.fromProfileId)} />;
      if (r.live === 'head') {
        return (
          <div className={`${liveBox} mt-3 rounded-t border-t pt-2`} data-cc-live>
            <div className="mb-1 flex items-center gap-2">
              <span className="h-2 w-2 animate-pulse rounded-full bg-accent" />
              <span className="text-xs font-semibold" style={{ color: assignee?.accent }}>{assignee?.name ?? 'Agent'}</span>
            </div>
          </div>
        );
      }
      if (r.live === 'tool') {
        const t = r.tool;
        return (
          <div className={`${liveBox} font-mono text-[11px] text-fg-dim`} data-cc-tool={t.name}>
            ▸ {t.name}{' '}
            <span className={t.isError ? 'text-danger' : t.result !== undefined ? 'text-ok' : 'text-warn'}>
              {t.result === undefined ? 'running…' : t.isError ? 'error' : 'done'}
            </span>
          </div>
        );
      }
      return (
        <div className={`${liveBox} rounded-b border-b pb-2`}>
          <LongText kind="plain" text={r.text} className="mt-1 whitespace-pre-wrap text-[13px] text-fg/90" data-cc-live-text />
        </div>
      );
    },
    [profiles, assignee?.accent, assignee?.name],
  );
  // Another channel opens at its end.
  useEffect(() => {
    list.current?.scrollToBottom();
  }, [channelId]);

  if (messages.length === 0 && !run) {
    return (
      <div className="flex flex-1 flex-col items-center justify-center gap-2 p-8 text-center" data-cc-thread>
        <div className="text-sm font-semibold text-fg">No transmissions yet</div>
        <div className="max-w-md text-xs text-fg-dim">
          Select an agent and send a directive to begin. Delegation, reports, and live activity appear here. Configure pi
          credentials for the provider selected in the agent's brain model.
        </div>
      </div>
    );
  }
  return (
    <VirtualList
      handle={list}
      className="flex-1 overflow-y-auto px-4 py-3"
      data-cc-thread
      items={rows}
      itemKey={ccKey}
      renderItem={renderRow}
      estimate={56}
      stickToBottom
      rowClassName="cc-row"
    />
  );
}

function Composer() {
  const channel = useCommandCenter((s) => s.channels.find((c) => c.id === s.selectedChannelId) ?? null);
  const profiles = useCommandCenter((s) => s.profiles);
  const running = useCommandCenter((s) => s.activeRun !== null);
  const [text, setText] = useState('');
  if (!channel) return null;
  const assignee = assigneeOf(channel, profiles);
  const send = () => {
    if (!assignee || running) return;
    if (sendToProfile(assignee.id, channel.id, text)) setText('');
  };
  return (
    <div className="flex items-end gap-2 border-t border-line p-3" data-cc-composer>
      <textarea value={text} onChange={(e) => setText(e.target.value)} rows={2} disabled={!assignee}
        placeholder={assignee ? `Message ${assignee.name}…` : 'No profile assigned to this channel'}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && (e.metaKey || e.ctrlKey)) {
            e.preventDefault();
            send();
          }
        }}
        className="flex-1 resize-none rounded border border-line bg-black/30 px-2 py-1.5 text-sm outline-none focus:border-accent disabled:opacity-50" />
      {running ? (
        <button type="button" onClick={cancelRun} title="Stop" data-cc-stop
          className="rounded border border-danger/50 px-3 py-1.5 text-xs text-danger hover:bg-danger/10">
          Stop
        </button>
      ) : (
        <button type="button" onClick={send} disabled={!assignee || !text.trim()} title={keyHint('Send (⌘↵)')} data-cc-send
          className="rounded border border-accent/50 bg-accent/10 px-3 py-1.5 text-xs text-accent disabled:cursor-not-allowed disabled:opacity-40">
          Send
        </button>
      )}
    </div>
  );
}

export default function CommandCenterApp() {
  const loaded = useCommandCenter((s) => s.loaded);
  const channel = useCommandCenter((s) => s.channels.find((c) => c.id === s.selectedChannelId) ?? null);
  const busy = useCommandCenter((s) => s.planning || s.dispatching);
  const [entryOpen, setEntryOpen] = useState(false);
  const [graphOf, setGraphOf] = useState<Profile | null>(null);
  useEffect(() => {
    if (!useCommandCenter.getState().loaded) void load();
  }, []);
  const missionChannel = channel && (channel.kind === 'command' || channel.kind === 'cross');
  return (
    <div className="relative flex h-full min-h-0 bg-bg text-fg" data-command-center={loaded ? 'loaded' : 'loading'}>
      <Rail />
      <main className="flex min-w-0 flex-1 flex-col">
        <header className="flex items-center gap-3 border-b border-line px-4 py-2">
          <div className="min-w-0">
            <div className="truncate text-sm font-semibold text-fg" data-cc-channel-title>
              {channel ? `#${channel.name}` : 'Select a channel'}
            </div>
            {channel && <div className="text-[11px] text-fg-dim">{channel.kind} channel</div>}
          </div>
          {missionChannel && (
            <button type="button" disabled={busy} onClick={() => setEntryOpen((o) => !o)} data-cc-new-mission
              className="ml-auto rounded border border-ok/50 bg-ok/10 px-3 py-1 text-xs text-ok disabled:cursor-not-allowed disabled:opacity-40">
              New Mission
            </button>
          )}
        </header>
        <MissionPanel entryOpen={!!missionChannel && entryOpen} onCloseEntry={() => setEntryOpen(false)} />
        <Thread />
        <Composer />
      </main>
      <ProfilePanel onGraph={setGraphOf} />
      {graphOf && <MemoryGraph profile={graphOf} onClose={() => setGraphOf(null)} />}
    </div>
  );
}
