// Tells the user, once start-up has loaded, when the start-up database backup needs attention.
import { invoke } from '../lib/transport';
import { toast } from './toasts';
import { errorText } from './errors';

export const BACKUP_TOAST_KEY = 'startup-database-backup';
const TITLE = 'Database backup needs attention';
const UNCHECKED =
  'Could not check the startup database backup. Do not assume a recent recovery snapshot exists; preserve your database and older backups.';

export async function showBackupWarning(
  read: () => Promise<string | null> = () => invoke<string | null>('database_backup_warning'),
  show: (title: string, body: string) => void = (title, body) =>
    void toast.error(title, { body, dedupeKey: BACKUP_TOAST_KEY }),
): Promise<void> {
  let text: string | null;
  try {
    text = await read();
  } catch (e) {
    console.error('[vorne] backup warning unavailable', errorText(e));
    show(TITLE, UNCHECKED);
    return;
  }
  if (typeof text === 'string' && text !== '') show(TITLE, text);
}
