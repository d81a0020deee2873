import { EmptyState } from '../../shell/EmptyState';

export default function CanvixApp() {
  return <EmptyState title="No design projects yet" hint="Design projects you create will appear here." />;
}
