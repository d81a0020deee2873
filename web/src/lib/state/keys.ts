// Every application state key the interface or the native side uses, with how it is written.
// "delayed" keys are written 400 ms after their last change; families end in "." and take an id.

export type Writer = 'immediate' | 'delayed' | 'atomic' | 'none';

export const STATE_KEYS: Readonly<Record<string, Writer>> = {
  // shell and appearance
  theme: 'immediate',
  reduce_glass: 'immediate',
  wallpaper: 'immediate',
  characters: 'immediate',
  window_size: 'delayed',
  'shell.windows': 'delayed', // shell/windowPersist
  'shell.focusedWindowId': 'delayed', // shell/windowPersist
  'widget.monitor': 'immediate',
  'onboarding.completed': 'immediate', // walkthrough
  'plugins.state': 'immediate', // plug-in host
  // assistants and providers
  models: 'immediate',
  appconfig: 'immediate',
  'ai.background': 'immediate',
  'ai.sessionOwners': 'immediate',
  'mcp.servers': 'immediate',
  'lumis.ttsEnabled': 'immediate',
  'voice.listenMode': 'immediate',
  scanlark: 'immediate',
  // sign-in lock
  'auth.user': 'immediate',
  'auth.session': 'immediate',
  'auth.setupSkipped': 'immediate',
  // code editor
  last_project_id: 'immediate',
  panel_sizes: 'delayed',
  sidebar_open: 'immediate',
  right_rail_open: 'immediate',
  davaduru_open: 'immediate',
  davaduru_height: 'immediate',
  preview: 'immediate',
  tab_autocomplete: 'immediate',
  'workspace.layout': 'none', // older versions only
  'workspace.focusedPanel': 'none',
  // Canvix; creation and deletion commit documents and registry together
  'canvix.projects': 'atomic',
  'canvix.project.': 'immediate',
  'canvix.fx.': 'immediate',
  'canvix.model.': 'immediate',
  'canvix.doc': 'none',
  // Folderra
  'today.weekRead': 'immediate',
  note_visualizer: 'immediate',
  learn_scratchpad: 'delayed',
};

/** The catalogue entry of a key, families matched by their prefix. */
export function keyWriter(key: string): Writer | undefined {
  if (key in STATE_KEYS && !key.endsWith('.')) return STATE_KEYS[key];
  const dot = key.lastIndexOf('.');
  const family = dot > 0 ? key.slice(0, dot + 1) : '';
  return family && dot < key.length - 1 ? STATE_KEYS[family] : undefined;
}
