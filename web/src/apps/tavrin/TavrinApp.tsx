import { EmptyState } from '../../shell/EmptyState';

export default function TavrinApp() {
  return <EmptyState title="The board is empty" hint="Tasks and the agents working on them will appear here." />;
}
