import { describe, expect, it } from 'vitest';
import { useControlPanel, useSettingsDialog } from './store';

describe('panel state', () => {
  it('opens the Control Panel at the asked section, else at the last one', () => {
    const s = useControlPanel.getState();
    expect(s.section).toBe('providers');
    s.show('mcp');
    s.hide();
    useControlPanel.getState().show();
    expect(useControlPanel.getState()).toMatchObject({ open: true, section: 'mcp' });
  });

  it('starts the Settings dialog at "API Key" and keeps the chosen section for the session', () => {
    const d = useSettingsDialog.getState();
    d.show();
    expect(useSettingsDialog.getState().section).toBe('key');
    d.setSection('theme');
    d.hide();
    useSettingsDialog.getState().show();
    expect(useSettingsDialog.getState()).toMatchObject({ open: true, section: 'theme' });
  });
});
