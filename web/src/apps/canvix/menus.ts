// Canvix's menus in the menu bar: each entry names an action of its menu and shows the key that
// does it (the same table the keyboard reads).
import { CANVIX_ACTION_KEYS } from './keys';

export interface CanvixMenuEntry {
  id: string;
  label: string;
  danger?: boolean;
}

export const CANVIX_MENUS: Record<string, (CanvixMenuEntry | '---')[]> = {
  Object: [
    { id: 'canvix.group', label: 'Group' }, { id: 'canvix.ungroup', label: 'Ungroup' }, '---',
    { id: 'canvix.bringToFront', label: 'Bring to Front' }, { id: 'canvix.sendToBack', label: 'Send to Back' }, '---',
    { id: 'canvix.duplicate', label: 'Duplicate' }, { id: 'canvix.delete', label: 'Delete', danger: true },
  ],
  Type: [
    { id: 'canvix.textTool', label: 'Text Tool' }, '---',
    { id: 'canvix.textAlign.left', label: 'Align Text Left' }, { id: 'canvix.textAlign.center', label: 'Align Text Center' },
    { id: 'canvix.textAlign.right', label: 'Align Text Right' },
  ],
  Effect: [
    { id: 'canvix.effect.dropShadow', label: 'Add Drop Shadow' }, { id: 'canvix.effect.innerShadow', label: 'Add Inner Shadow' },
    { id: 'canvix.effect.layerBlur', label: 'Add Layer Blur' },
  ],
};

export const canvixKey = (id: string): string | undefined => CANVIX_ACTION_KEYS[id];
