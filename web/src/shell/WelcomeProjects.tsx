// The welcome card's projects: the code editor's active project and the recent ones, each of
// which the editor switches to and opens. Shown only while the editor is on.
import { useEffect, useState } from 'react';
import { appRegistry } from './appRegistry';
import { buildSnapshot, watchSnapshotParts } from './contextSnapshot';
import { dispatch } from './uiActions';
import { errorText } from './errors';
import { toast } from './toasts';
import { loadRecentProjects, type WelcomeProject } from './welcomeStats';

const activeProject = () => (appRegistry.has('vorne') ? buildSnapshot().active_project : null);

async function switchTo(p: WelcomeProject): Promise<void> {
  try {
    const r = await dispatch('switch_project', { name_or_id: p.id }, () => {});
    if (!r.handled) throw new Error('the code editor is not available');
  } catch (e) {
    toast.error(`Couldn't open ${p.name}`, { body: errorText(e) });
  }
}

export function WelcomeProjects() {
  const [active, setActive] = useState(activeProject);
  const [recent, setRecent] = useState<WelcomeProject[]>([]);
  // The editor reports its active project through the snapshot; it may arrive after the card.
  useEffect(() => watchSnapshotParts(() => setActive(activeProject())), []);
  const activeId = active?.id ?? null;
  useEffect(() => {
    if (!appRegistry.has('vorne')) return setRecent([]);
    let live = true;
    loadRecentProjects(activeId).then(
      (rows) => live && setRecent(rows),
      (e) => console.error('welcome projects failed', e),
    );
    return () => {
      live = false;
    };
  }, [activeId]);
  if (!active && recent.length === 0) return null;
  return (
    <div className="mt-3 text-xs" data-welcome-projects>
      {active && (
        <div className="text-fg-dim" data-welcome-active-project>
          Project · <span className="text-fg">{active.name}</span>
        </div>
      )}
      {recent.length > 0 && (
        <div className="mt-2 flex flex-wrap justify-center gap-1.5">
          {recent.map((p) => (
            <button key={p.id} type="button" title={p.root_path} onClick={() => void switchTo(p)} data-welcome-project={p.name}
              className="max-w-[180px] truncate rounded-md border border-line px-2 py-0.5 text-fg-dim hover:bg-white/10 hover:text-fg">
              {p.name}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
