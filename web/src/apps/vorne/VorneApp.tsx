// The editor window: the workspace of the active project, or the home screen.
import { useProjectStore } from './stores';
import { ChoiceHost } from './views/ChoiceHost';
import { Home } from './views/Home';
import { ProjectSwitcher } from './views/ProjectSwitcher';
import { QuickOpen } from './views/QuickOpen';
import { StatusBar } from './views/StatusBar';
import { Workspace } from './views/Workspace';

export default function VorneApp() {
  const active = useProjectStore((s) => s.active);
  return (
    <>
      {active ? (
        <div className="relative flex h-full min-h-0 flex-col" data-vorne-workspace={active.name}>
          <Workspace />
          <StatusBar />
          <QuickOpen />
          <ProjectSwitcher />
        </div>
      ) : (
        <div className="relative h-full min-h-0">
          <Home />
          <ProjectSwitcher />
        </div>
      )}
      <ChoiceHost />
    </>
  );
}
