// Control Panel pages that other parts of the desktop bring; until then the section shows the
// empty state. Apart from the panel, so that providing a page does not load the panel's chunk.
import { useSyncExternalStore, type ReactNode } from 'react';

export const extraPages = new Map<string, () => ReactNode>();
const extraListeners = new Set<() => void>();
let extraVersion = 0;

export function provideControlPanelPage(section: string, page: () => ReactNode): () => void {
  extraPages.set(section, page);
  extraVersion++;
  extraListeners.forEach((l) => l());
  return () => {
    if (extraPages.get(section) !== page) return;
    extraPages.delete(section);
    extraVersion++;
    extraListeners.forEach((l) => l());
  };
}

export const useExtraPages = () =>
  useSyncExternalStore(
    (cb) => {
      extraListeners.add(cb);
      return () => void extraListeners.delete(cb);
    },
    () => extraVersion,
  );

