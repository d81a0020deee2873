// What the editor plug-in's activation adds for inline edits and tab autocomplete: the two
// commands, the listeners of the streamed inline-edit events, and the stored autocomplete setting.
import { internalEvents } from '../../../lib/internalEvents';
import { loadKey, saveKey } from '../../../lib/state/values';
import { tabAutocompleteKey } from '../../../lib/state/editor';
import { commandRegistry } from '../../../shell/commands';
import { toast } from '../../../shell/toasts';
import { errorText } from '../../../shell/errors';
import { inlineHooks, useAutocomplete, useInlineEdit } from './store';

export async function toggleTabAutocomplete(): Promise<void> {
  const on = useAutocomplete.getState().toggle();
  toast.info(`Tab autocomplete ${on ? 'on' : 'off'}`, { dedupeKey: 'tab-autocomplete' });
  await saveKey(tabAutocompleteKey, on).catch((e) => console.error('[vorne] autocomplete setting not saved', errorText(e)));
}

export function installInline(plugin: string): () => void {
  const offs = [
    commandRegistry.register(
      {
        id: 'claude.inlineEdit', label: 'Inline Edit Selection (Claude)', group: 'Claude', app: 'vorne',
        when: () => inlineHooks.available(),
        run: () => void inlineHooks.open(),
      },
      plugin,
    ),
    commandRegistry.register(
      {
        id: 'editor.toggleTabAutocomplete', label: 'Toggle Tab Autocomplete', group: 'Edit', app: 'vorne',
        keywords: ['autocomplete', 'ghost', 'suggestion', 'completion', 'ai', 'tab'],
        run: toggleTabAutocomplete,
      },
      plugin,
    ),
    ...(['delta', 'final', 'done', 'error'] as const).map((kind) =>
      internalEvents.register(plugin, `vorne.inline.${kind}.edit`, `vorne.inline.${kind}`, (p) => inlineHooks.event(kind, p)),
    ),
  ];
  let live = true;
  void loadKey(tabAutocompleteKey).then(
    (on) => live && useAutocomplete.getState().setEnabled(on),
    () => {},
  );
  return () => {
    live = false;
    offs.forEach((off) => off());
    // Deactivation: an open card puts the file back and goes.
    if (useInlineEdit.getState().visible) inlineHooks.reject();
    useInlineEdit.getState().reset();
  };
}
