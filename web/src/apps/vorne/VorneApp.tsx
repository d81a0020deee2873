import { EmptyState } from '../../shell/EmptyState';

export default function VorneApp() {
  return <EmptyState title="No project open" hint="Open a project folder to browse and edit its files." />;
}
