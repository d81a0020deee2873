// The export buttons of the canvas toolbar.
import { canvixBusy } from '../../lib/busy';
import { errorText } from '../../shell/errors';
import { toast } from '../../shell/toasts';
import { exportPNG, exportSVG, exportSelectionToCode, EXPORT_REASON } from './exporting';

const btn = 'rounded-md border border-line px-2 py-1 text-xs text-fg-dim hover:bg-white/10 hover:text-fg';

async function runExport(work: () => Promise<unknown>): Promise<void> {
  try {
    await canvixBusy.run('canvas-export', EXPORT_REASON, work);
  } catch (e) {
    toast.error('Canvas export failed', { body: errorText(e) });
  }
}

export function ExportButtons() {
  return (
    <>
      <button type="button" className={btn} title="Export as PNG" data-canvix-export="png" onClick={() => void runExport(exportPNG)}>PNG</button>
      <button type="button" className={btn} title="Export as SVG" data-canvix-export="svg" onClick={() => void runExport(exportSVG)}>SVG</button>
      <button type="button" className={btn} title="Export to React + design tokens (staged edit in Vorne)" data-canvix-export="react" onClick={() => void exportSelectionToCode()}>&lt;/&gt; React</button>
    </>
  );
}
