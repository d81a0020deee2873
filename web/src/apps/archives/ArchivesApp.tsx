import { EmptyState } from '../../shell/EmptyState';

export default function ArchivesApp() {
  return <EmptyState title="No notes yet" hint="Notes, journal entries and projects will appear here." />;
}
