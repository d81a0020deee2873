import { describe, it, expect, vi } from 'vitest';
import { showBackupWarning } from './backupWarning';
import { useToasts, toast } from './toasts';

describe('start-up backup warning', () => {
  it('shows the native text, nothing without one, and a caution when it cannot be read', async () => {
    const shown: string[][] = [];
    const show = (t: string, b: string) => void shown.push([t, b]);
    await showBackupWarning(async () => null, show);
    await showBackupWarning(async () => 'backup failed: disk full', show);
    vi.spyOn(console, 'error').mockImplementation(() => {});
    await showBackupWarning(async () => Promise.reject('Backup status is available only to the main window'), show);
    expect(shown).toEqual([
      ['Database backup needs attention', 'backup failed: disk full'],
      ['Database backup needs attention', expect.stringContaining('Could not check the startup database backup.')],
    ]);
  });

  it('replaces a toast with the same key in place', () => {
    toast.error('A', { body: '1', dedupeKey: 'k' });
    toast.info('other');
    toast.error('A', { body: '2', dedupeKey: 'k' });
    const visible = useToasts.getState().visible;
    expect(visible.map((t) => [t.title, t.body])).toEqual([['A', '2'], ['other', undefined]]);
    expect(useToasts.getState().history).toHaveLength(3);
  });
});
