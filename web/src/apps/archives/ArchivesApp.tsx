import { useEffect, useState } from 'react';
import { EmptyState } from '../../shell/EmptyState';
import { registerDropZone } from '../../shell/dropZones';

// Files dropped on the window reach it through the shell's "archives" drop zone; until the media
// library lands they are listed here, not captured.
export default function ArchivesApp() {
  const [hovering, setHovering] = useState(false);
  const [dropped, setDropped] = useState<string[]>([]);
  useEffect(
    () =>
      registerDropZone('archives', (e) => {
        if (e.type === 'enter') setHovering(true);
        else if (e.type === 'leave') setHovering(false);
        else setDropped(e.paths);
      }),
    [],
  );
  return (
    <div data-drop-zone="archives" className="relative h-full">
      <EmptyState title="No notes yet" hint="Notes, journal entries and projects will appear here." />
      {dropped.length > 0 && (
        <ul className="absolute inset-x-0 bottom-6 mx-auto max-w-md space-y-0.5 text-center font-mono text-[11px] text-fg-dim" data-dropped>
          {dropped.map((p) => (
            <li key={p} className="truncate" title={p}>{p}</li>
          ))}
        </ul>
      )}
      {hovering && (
        <div className="pointer-events-none absolute inset-3 flex flex-col items-center justify-center gap-2 rounded-xl border-2 border-dashed border-ok/70 bg-[#0b1d15]/95"
          data-drop-overlay>
          <div className="text-base font-semibold text-fg">Drop to capture</div>
          <div className="text-xs text-fg-dim">Files land in Archives → Media. Drag-drop, paste, or use ⌘N to create a note.</div>
        </div>
      )}
    </div>
  );
}
