// The Control Panel and the Settings dialog on the desktop: their pages come in a chunk of their
// own, loaded when one of them first opens.
import { Suspense } from 'react';
import { lazyChunk } from '../../lib/chunks';
import { useControlPanel, useSettingsDialog } from './store';

const ControlPanelFrame = lazyChunk<object>(() => import('./ControlPanel').then((m) => ({ default: m.ControlPanelFrame })));
const SettingsFrame = lazyChunk<object>(() => import('./ControlPanel').then((m) => ({ default: m.SettingsFrame })));

export function ControlPanel() {
  const open = useControlPanel((s) => s.open);
  return open ? (
    <Suspense fallback={null}>
      <ControlPanelFrame />
    </Suspense>
  ) : null;
}

export function SettingsDialog() {
  const open = useSettingsDialog((s) => s.open);
  return open ? (
    <Suspense fallback={null}>
      <SettingsFrame />
    </Suspense>
  ) : null;
}
