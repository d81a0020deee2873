import { EmptyState } from '../../shell/EmptyState';

export default function CommandCenterApp() {
  return <EmptyState title="No agents yet" hint="Agent profiles and their runs will appear here." />;
}
