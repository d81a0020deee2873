// The changes tab: agent edits awaiting review, the Source control section of a git project
// (stage, unstage, discard, commit with an AI-written message, push, conclude or abort a merge) and the checkpoints.
import { createContext, memo, useCallback, useContext, useEffect, useLayoutEffect, useMemo, useRef, useState, type RefObject } from 'react';
import { VirtualList } from '../../../shell/VirtualList';
import { confirmDialog } from '../../../shell/dialogs';
import { baseName } from '../model/descriptors';
import { CONFLICT_LETTER, gitLetter, isChanged, isConflict, isStaged, rowName, type GitFile } from '../model/git';
import { useProjectStore, useWorkspace } from '../stores';
import { abortOperation, commit, operationTitle, push, rowAction, stageAll, useStageAll, type RowAction } from '../git/actions';
import { useGitStatus } from '../git/status';
import { editCounts, filesLabel, usePendingEdits } from '../review/pending';
import { acceptAll, acceptFile, rejectAll, rejectFile } from '../review/actions';
import { checkpointAge, restoreCheckpoint, useCheckpoints, type CheckpointRow } from '../checkpoints/checkpoints';
import { generateCommitMessage } from '../vornix/commitMessage';

export function ChangesView() {
  const project = useProjectStore((s) => s.active);
  const isRepo = useGitStatus((s) => s.isRepo);
  const pending = usePendingEdits((s) => s.order.length);
  const checkpoints = useCheckpoints((s) => s.list);
  if (!pending && !(project && isRepo) && !checkpoints.length) {
    return <div className="flex h-full items-center justify-center text-[12px] text-fg-dim" data-changes-empty>No pending changes</div>;
  }
  return <ChangesBody project={project?.root_path ?? null} isRepo={isRepo} pending={pending} checkpoints={checkpoints} />;
}

// The scrolling area the long file lists window themselves in.
const ScrollArea = createContext<RefObject<HTMLElement | null> | null>(null);

function ChangesBody({ project, isRepo, pending, checkpoints }: { project: string | null; isRepo: boolean; pending: number; checkpoints: CheckpointRow[] }) {
  const area = useRef<HTMLDivElement>(null);
  return (
    <ScrollArea.Provider value={area}>
      <div ref={area} className="h-full overflow-auto text-[12px]" data-changes>
        {pending > 0 && <AgentEdits />}
        {project && isRepo && <SourceControl root={project} />}
        {checkpoints.length > 0 && <Checkpoints list={checkpoints} />}
      </div>
    </ScrollArea.Provider>
  );
}

const heading = 'text-[10px] font-semibold uppercase tracking-widest text-fg-dim';
const smallButton = 'rounded px-1.5 py-0.5 text-[11px] text-fg-dim hover:bg-white/10 hover:text-fg';

function AgentEdits() {
  const order = usePendingEdits((s) => s.order);
  const edits = usePendingEdits((s) => s.edits);
  const openReview = (path: string) => useWorkspace.getState().openTab({ kind: 'diff-review', path }, { preferRole: 'editor' });
  return (
    <section className="border-b border-line/50 p-3" data-agent-edits>
      <div className="mb-2 flex items-center gap-2">
        <h3 className={`flex-1 ${heading} text-accent`} data-agent-edits-title>AI edits · {filesLabel(order.length)}</h3>
        <button className={smallButton} onClick={() => void rejectAll()} data-reject-all>↺ Reject all</button>
        <button className={`${smallButton} text-accent`} onClick={acceptAll} data-accept-all>✓ Accept all</button>
      </div>
      {order.map((path) => {
        const e = edits[path];
        if (!e) return null;
        const { added, removed } = editCounts(e);
        return (
          <div key={path} className="group flex cursor-pointer items-center gap-2 rounded px-1.5 py-[3px] hover:bg-white/5"
            onClick={() => openReview(path)} data-edit-row={path}>
            <span className="w-3 shrink-0 text-center font-mono text-accent" title={e.isNew ? 'new file' : 'changed file'}>{e.isNew ? '+' : '◆'}</span>
            <span className="truncate text-fg" title={path}>{baseName(path)}</span>
            {(added > 0 || removed > 0) && (
              <span className="shrink-0 font-mono text-[11px]" data-edit-counts>
                <span className="text-accent">+{added}</span> <span className="text-red-400">-{removed}</span>
              </span>
            )}
            <span className="flex-1" />
            <button className={smallButton} onClick={(ev) => { ev.stopPropagation(); void rejectFile(path); }} data-edit-reject>Reject</button>
            <button className={`${smallButton} text-accent`} onClick={(ev) => { ev.stopPropagation(); acceptFile(path); }} data-edit-accept>Accept</button>
          </div>
        );
      })}
    </section>
  );
}

function Checkpoints({ list }: { list: CheckpointRow[] }) {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), 15_000);
    return () => clearInterval(t);
  }, []);
  const restore = async (c: CheckpointRow) => {
    const ok = await confirmDialog({
      title: 'Restore this checkpoint?',
      body: `${filesLabel(c.file_count)} return to their pre-edit state. The current state is snapshotted first, so you can come back.`,
      confirmLabel: 'Restore',
    });
    if (ok) await restoreCheckpoint(c.id, c.label);
  };
  return (
    <section className="border-t border-line/50 p-3" data-checkpoints>
      <h3 className={`mb-2 ${heading}`}>checkpoints · {list.length}</h3>
      {list.map((c) => (
        <div key={c.id} className="group flex items-center gap-2 rounded px-1.5 py-[3px] hover:bg-white/5" data-checkpoint={c.label}>
          <span className="text-fg-dim">⟲</span>
          <span className="truncate text-fg">{c.label}</span>
          <span className="shrink-0 text-[11px] text-fg-dim">{checkpointAge(c.created_at, now)}</span>
          <span className="flex-1" />
          <button className={smallButton} title="Restore files to this point" aria-label="Restore files to this point"
            onClick={() => void restore(c)} data-checkpoint-restore>
            Restore
          </button>
        </div>
      ))}
    </section>
  );
}

const LETTER_COLOUR: Record<string, string> = {
  M: 'text-warn', A: 'text-accent', U: 'text-accent', D: 'text-red-400', R: 'text-sky-300', [CONFLICT_LETTER]: 'text-danger',
};

function SourceControl({ root }: { root: string }) {
  const files = useGitStatus((s) => s.files);
  const ahead = useGitStatus((s) => s.ahead);
  const operation = useGitStatus((s) => s.operation?.kind ?? null);
  const prepared = useGitStatus((s) => s.operation?.message ?? '');
  const staging = useStageAll();
  const [message, setMessage] = useState('');
  // git's own message for the commit that concludes a merge fills the box, unless the user wrote
  // one; it leaves with the operation unless the user changed it.
  const filled = useRef('');
  useEffect(() => {
    const next = operation ? prepared : '';
    setMessage((m) => (m.trim() === '' || m === filled.current ? next : m));
    filled.current = next;
  }, [operation, prepared]);
  const [running, setRunning] = useState(false);
  // Sorted and split once per status that changed, not on every keystroke of the message.
  const { staged, changed, conflicts } = useMemo(() => {
    const all = Object.values(files).sort((a, b) => byPath.compare(a.path, b.path));
    return { staged: all.filter(isStaged), changed: all.filter(isChanged), conflicts: all.filter(isConflict) };
  }, [files]);
  const rows = Math.min(4, Math.max(1, message.split('\n').length));
  // Wrapped lines count as well: the box grows to show the whole message, up to twelve lines.
  const box = useRef<HTMLTextAreaElement>(null);
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    el.style.height = '';
    const lineHeight = parseFloat(getComputedStyle(el).lineHeight) || 18;
    const cap = lineHeight * 12 + (el.offsetHeight - el.clientHeight) + 8;
    if (el.scrollHeight > el.clientHeight) el.style.height = `${Math.min(el.scrollHeight + (el.offsetHeight - el.clientHeight), cap)}px`;
  }, [message]);
  // While a merge is in progress its commit needs nothing staged: the resolution may keep one side.
  const canCommit = (staged.length > 0 || operation !== null) && conflicts.length === 0 && message.trim() !== '';
  const commitTitle = conflicts.length > 0 ? 'Resolve the merge conflicts first'
    : operation ? `Commit to conclude the ${operation}`
    : staged.length === 0 ? 'Stage files first' : 'Commit staged files';

  const guard = (work: () => Promise<unknown>) => async () => {
    setRunning(true);
    try {
      await work();
    } finally {
      setRunning(false);
    }
  };

  return (
    <section className="p-3" data-source-control>
      <div className="mb-2 flex items-center gap-2">
        <h3 className="flex-1 text-[10px] font-semibold uppercase tracking-widest text-fg-dim">Source control</h3>
        {staging.total !== null ? (
          <span className="px-1.5 py-0.5 text-[11px] text-fg-dim" data-stage-progress>
            Staging {staging.done.toLocaleString()} / {staging.total.toLocaleString()}…
          </span>
        ) : changed.length > 0 && (
          <button className="rounded px-1.5 py-0.5 text-[11px] text-fg-dim hover:bg-white/10 hover:text-fg" title="Stage all changes"
            onClick={() => void stageAll(changed.map((f) => f.path))}>
            + Stage all
          </button>
        )}
      </div>
      {operation && (
        <div className="mb-2 flex items-center gap-2 rounded border border-warn/40 bg-warn/10 px-2 py-1.5 text-[11px] text-warn" data-git-operation={operation}>
          <span className="flex-1">
            {operationTitle(operation)} in progress{conflicts.length > 0
              ? ` · resolve ${conflicts.length === 1 ? 'the conflict' : `${conflicts.length} conflicts`}, then commit`
              : ' · commit to conclude it'}
          </span>
          <button className="rounded px-1.5 py-0.5 hover:bg-white/10 hover:text-fg disabled:opacity-40" disabled={running}
            title={`Abandon the ${operation} and restore the files`} onClick={guard(() => abortOperation(operation))} data-git-abort>
            Abort
          </button>
        </div>
      )}
      <textarea
        className="w-full resize-none rounded border border-line bg-panel/60 px-2 py-1 font-mono text-[12px] text-fg outline-none focus:border-accent/60"
        ref={box}
        rows={rows}
        value={message}
        placeholder={operation ? `Message for the ${operation} commit` : `Commit message (${staged.length} staged)`}
        onChange={(e) => setMessage(e.target.value)}
        data-commit-message
      />
      <div className="mt-1.5 flex gap-1.5">
        <span className="flex-1" title={commitTitle}>
          <button
            className="w-full rounded bg-accent/20 px-2 py-1 text-[12px] text-accent hover:bg-accent/30 disabled:cursor-not-allowed disabled:opacity-40"
            title={commitTitle}
            disabled={running || !canCommit}
            onClick={guard(async () => {
              if (await commit(message)) setMessage('');
            })}
            data-commit
          >
            Commit
          </button>
        </span>
        <button
          className="rounded border border-line px-2 py-1 text-[12px] text-accent hover:bg-accent/10 disabled:opacity-40"
          title="Generate message from the working diff"
          disabled={running}
          onClick={guard(async () => {
            const m = await generateCommitMessage();
            if (m) setMessage(m);
          })}
          data-commit-ai
        >
          AI
        </button>
        <button
          className="rounded border border-line px-2 py-1 text-[12px] text-fg-dim hover:text-fg disabled:opacity-40"
          title="git push"
          disabled={running}
          onClick={guard(push)}
          data-push
        >
          Push{ahead > 0 ? ` ${ahead}` : ''}
        </button>
      </div>
      {conflicts.length > 0 && (
        <FileList title={`merge conflicts · ${conflicts.length}`} list="conflicts" files={conflicts} root={root} actions={['Stage']} />
      )}
      {staged.length > 0 && (
        <FileList title={`staged · ${staged.length}`} files={staged} root={root} staged actions={['Unstage']} />
      )}
      {changed.length > 0 ? (
        <FileList title={`changes · ${changed.length}`} files={changed} root={root} actions={['Discard changes', 'Stage']} />
      ) : (
        staged.length === 0 && conflicts.length === 0 && !operation && <div className="mt-3 text-[11px] text-fg-dim">working tree clean</div>
      )}
    </section>
  );
}

// The order localeCompare gives, without building a collator per comparison.
const byPath = new Intl.Collator();

const ROW_ICON: Record<RowAction, string> = { Stage: '+', Unstage: '−', 'Discard changes': '↺' };

const GitRow = memo(function GitRow({ f, root, staged, actions }: { f: GitFile; root: string; staged: boolean; actions: RowAction[] }) {
  const letter = gitLetter(f, staged);
  const { name, dir } = rowName(f.path);
  const conflict = isConflict(f);
  return (
    <div
      className="group flex cursor-pointer items-center gap-2 rounded px-1.5 py-[3px] hover:bg-white/5"
      onClick={() => !f.path.endsWith('/') && useWorkspace.getState().openTab({ kind: 'file', path: `${root}/${f.path}` }, { preferRole: 'editor' })}
      data-git-row={f.path}
    >
      <span className={`w-3 shrink-0 text-center font-mono font-semibold ${LETTER_COLOUR[letter] ?? 'text-fg-dim'}`} data-git-letter
        title={conflict ? 'Merge conflict' : undefined}>{letter}</span>
      <span className="truncate text-fg">{name}</span>
      {dir && <span className="truncate text-[11px] text-fg-dim">{dir}</span>}
      <span className="flex-1" />
      {actions.map((a) => (
        <button
          key={a}
          title={conflict && a === 'Stage' ? 'Mark resolved' : a}
          aria-label={conflict && a === 'Stage' ? 'Mark resolved' : a}
          className="rounded px-1 text-fg-dim opacity-0 hover:bg-white/10 hover:text-fg group-hover:opacity-100 focus:opacity-100"
          onClick={(e) => {
            e.stopPropagation();
            void rowAction(a, f.path);
          }}
        >
          {ROW_ICON[a]}
        </button>
      ))}
    </div>
  );
});

const fileKey = (f: GitFile) => f.path;

function FileList({ title, list, files, root, staged = false, actions }: {
  title: string;
  list?: string;
  files: GitFile[];
  root: string;
  staged?: boolean;
  actions: RowAction[];
}) {
  const area = useContext(ScrollArea);
  const render = useCallback((f: GitFile) => <GitRow f={f} root={root} staged={staged} actions={actions} />,
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [root, staged, actions.join('|')]);
  return (
    <div className="mt-3" data-git-list={list ?? (staged ? 'staged' : 'changes')}>
      <div className="mb-1 text-[10px] font-semibold uppercase tracking-widest text-fg-dim">{title}</div>
      <VirtualList items={files} itemKey={fileKey} renderItem={render} estimate={24} scrollParent={area ?? undefined} />
    </div>
  );
}
