// The editor's home: open or create a project, or pick one of the recent ones.
import { useEffect, useRef, useState } from 'react';
import { invoke } from '../../../lib/transport';
import { nativeCommands } from '../../../lib/commands.generated';
import { errorText } from '../../../shell/errors';
import { toast } from '../../../shell/toasts';
import { confirmDialog, promptDialog } from '../../../shell/dialogs';
import type { MenuAnchor, MenuArea } from '../../../shell/Menu';
import { WindowMenu, windowArea } from './WindowMenu';
import { cardAge, projectFolderName, shortPath } from '../model/paths';
import { revealLabel } from '../model/descriptors';
import { isMacPlatform } from '../../../shell/hotkeys';
import { useProjectStore, type Project } from '../stores';
import { pickAndOpenProject } from '../plugin';

async function newProject(): Promise<void> {
  const parent = await invoke<string | null>('plugin:dialog|open', { directory: true, multiple: false, title: 'Choose where to create the project' });
  if (typeof parent !== 'string' || !parent) return;
  const raw = await promptDialog({ title: 'New project', label: 'Folder name', placeholder: 'my-app', confirmLabel: 'Create' });
  if (!raw) return;
  const name = projectFolderName(raw);
  if (!name) return;
  const path = `${parent.replace(/\/+$/, '')}/${name}`;
  if (await nativeCommands.pathExists(path).catch(() => false)) {
    toast.error('A folder with that name already exists');
    return;
  }
  try {
    await nativeCommands.createPath(path, true);
  } catch (e) {
    toast.error('Could not create project folder', { body: errorText(e) });
    return;
  }
  await useProjectStore.getState().openProjectAtPath(path);
}

const run = (what: string, work: () => Promise<unknown>) => () =>
  void work().catch((e) => toast.error(what, { body: errorText(e) }));

export function Home() {
  const recents = useProjectStore((s) => s.recents);
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), 30_000);
    return () => clearInterval(t);
  }, []);
  return (
    <div className="flex h-full flex-col items-center overflow-auto p-10" data-vorne-home>
      <div className="font-mono text-4xl font-light tracking-wide text-accent">Vorne</div>
      <div className="mt-2 text-sm text-fg-dim">Open a folder to start coding.</div>
      <div className="mt-6 flex gap-3">
        <button className="rounded-md border border-line px-4 py-2 text-sm text-fg hover:bg-white/5" onClick={run("Couldn't create the project", newProject)}>
          + New project
        </button>
        <button className="rounded-md border border-accent/50 bg-accent/10 px-4 py-2 text-sm text-accent hover:bg-accent/20" onClick={run("Couldn't open the folder", pickAndOpenProject)}>
          ▤ Open folder
        </button>
      </div>
      {recents.length === 0 ? (
        <div className="mt-10 text-xs text-fg-dim">Open your first project</div>
      ) : (
        <div className="mt-10 w-full max-w-3xl">
          <div className="mb-2 text-[11px] font-semibold tracking-widest text-fg-dim">Recent</div>
          <div className="grid grid-cols-[repeat(auto-fill,minmax(220px,1fr))] gap-3">
            {recents.map((p) => (
              <Card key={p.id} project={p} now={now} />
            ))}
          </div>
        </div>
      )}
    </div>
  );
}

function Card({ project, now }: { project: Project; now: number }) {
  const [editing, setEditing] = useState(false);
  const [name, setName] = useState(project.name);
  const [menu, setMenu] = useState<{ anchor: MenuAnchor; area?: MenuArea } | null>(null);
  const store = useProjectStore.getState;
  const clickTimer = useRef<ReturnType<typeof setTimeout>>(undefined);
  useEffect(() => () => clearTimeout(clickTimer.current), []);
  const open = () =>
    void store().switchToProject(project).catch((e) => toast.error(`Couldn't open ${project.name}`, { body: errorText(e) }));
  const commit = () => {
    setEditing(false);
    const next = name.trim();
    if (next && next !== project.name) {
      store().renameProject(project.id, next).catch((e) => toast.error(`Couldn't rename ${project.name}`, { body: errorText(e) }));
    } else setName(project.name);
  };
  return (
    <div
      className="group relative cursor-pointer rounded-lg border border-line bg-panel/60 p-3 hover:border-accent/50"
      data-project-card={project.name}
      onClick={() => !editing && open()}
    >
      {editing ? (
        <input
          autoFocus
          className="w-full rounded border border-accent bg-black/30 px-1 text-sm text-fg outline-none"
          value={name}
          onClick={(e) => e.stopPropagation()}
          onChange={(e) => setName(e.target.value)}
          onBlur={commit}
          onKeyDown={(e) => {
            if (e.key === 'Enter') commit();
            if (e.key === 'Escape') {
              e.stopPropagation();
              setName(project.name);
              setEditing(false);
            }
          }}
        />
      ) : (
        <div
          className="truncate text-sm font-semibold text-fg"
          data-card-name
          // A click on the name opens the project only once it is clear no double click follows.
          onClick={(e) => {
            e.stopPropagation();
            clearTimeout(clickTimer.current);
            if (e.detail === 1) clickTimer.current = setTimeout(open, 250);
          }}
          onDoubleClick={(e) => {
            e.stopPropagation();
            clearTimeout(clickTimer.current);
            setEditing(true);
          }}
        >
          {project.name}
        </div>
      )}
      <div className="mt-1 truncate font-mono text-[11px] text-fg-dim" title={project.root_path}>{shortPath(project.root_path)}</div>
      <div className="mt-2 text-[10px] text-fg-dim">{cardAge(project.last_opened_at, now)}</div>
      <button
        className="absolute right-2 top-2 rounded px-1 text-fg-dim opacity-0 hover:bg-white/10 group-hover:opacity-100"
        title="Project menu"
        onClick={(e) => {
          e.stopPropagation();
          setMenu({ anchor: { rect: e.currentTarget.getBoundingClientRect(), align: 'right' }, area: windowArea(e.currentTarget) });
        }}
      >
        ⋯
      </button>
      {menu && (
        <WindowMenu
          anchor={menu.anchor}
          area={menu.area}
          onClose={() => setMenu(null)}
          items={[
            { label: ` ${revealLabel(isMacPlatform())}`, run: () => void nativeCommands.revealInOs(project.root_path).catch((e) => toast.error('Reveal failed', { body: errorText(e) })) },
            {
              label: ' Remove from recents',
              danger: true,
              run: async () => {
                const ok = await confirmDialog({
                  title: `Remove "${project.name}" from recents?`,
                  body: 'This only forgets the project here — the folder on disk is left untouched.',
                  confirmLabel: 'Remove',
                  danger: true,
                });
                if (ok) await store().removeRecent(project.id);
              },
            },
          ]}
        />
      )}
    </div>
  );
}
