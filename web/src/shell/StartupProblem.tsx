// The screen shown instead of the desktop when start-up found the database missing, empty or
// damaged while backups exist, or the data folder read-only. It says what was found, what is
// kept, and offers what can be done about it.
import { chooseAtStartup, useStartupCheck, type StartupChoice, type StartupFinding } from './startupCheck';

interface Offer {
  title: string;
  body: string[];
  choices: { choice: StartupChoice; label: string; primary?: boolean }[];
}

export function startupOffer(f: StartupFinding): Offer | null {
  const database = `${f.folder}/vorne.db`;
  const newest = f.newestBackup ? `${f.folder}/backups/${f.newestBackup}` : null;
  const restore = { choice: 'restore' as const, label: 'Restore the newest backup', primary: true };
  switch (f.state) {
    case 'missing':
    case 'empty':
      return {
        title: f.state === 'missing' ? 'Your database is missing' : 'Your database is empty',
        body: [
          f.state === 'missing'
            ? `There is no database at ${database}, but verified backups of it exist.`
            : `The database ${database} is an empty file (0 bytes), but verified backups of it exist.`,
          `The newest verified backup is ${newest}. Nothing has been created, changed or deleted, and no backup is ` +
            'removed until you choose.',
          'Restoring makes a verified copy of that backup the database' +
            (f.state === 'empty' ? '; the empty file is kept aside in the same folder.' : '.') +
            ' Starting empty begins with no notes on purpose; the backups stay.',
        ],
        choices: [restore, { choice: 'empty', label: 'Start with an empty database' }],
      };
    case 'damaged':
      return {
        title: 'Your database is damaged',
        body: [
          `The database ${database} failed its integrity check${f.detail ? ` (${f.detail})` : ''}. It has been kept ` +
            'untouched: nothing has written to it since.',
          newest
            ? `Restoring makes a verified copy of the newest backup, ${newest}, the database; the damaged file is kept ` +
              'aside in the same folder.'
            : `No verified backup was found in ${f.folder}/backups.`,
          'Going on uses the damaged database as it is, at your own risk: some of what it holds may not read, and ' +
            'what you change may be lost.',
        ],
        choices: [...(newest ? [restore] : []), { choice: 'continue', label: 'Go on at my own risk' }],
      };
    case 'read-only':
      return {
        title: 'The data folder cannot be written',
        body: [
          `Vorne Davaduru keeps your notes, settings, drafts and backups in ${f.folder}, and that folder is ` +
            'read-only (or you may not write to it).',
          'Everything in it is kept as it is. Without it nothing can be opened, saved or backed up, so the desktop ' +
            'stays closed; your files elsewhere on this computer are not affected.',
          'Make the folder writable (for example, mount its disk read-write), then check again.',
        ],
        choices: [{ choice: 'retry', label: 'Check again', primary: true }],
      };
    default:
      return null;
  }
}

export function StartupProblem({ finding }: { finding: StartupFinding }) {
  const busy = useStartupCheck((s) => s.busy);
  const error = useStartupCheck((s) => s.error);
  const offer = startupOffer(finding);
  if (!offer) return null;
  return (
    <div className="fixed inset-0 flex items-center justify-center bg-bg p-8" data-startup-problem={finding.state}>
      <div role="alertdialog" aria-label={offer.title}
        className="w-full max-w-[560px] rounded-xl border border-line bg-panel p-6 text-fg shadow-2xl">
        <h1 className="text-lg font-semibold">{offer.title}</h1>
        {offer.body.map((p) => (
          <p key={p} className="mt-3 break-words text-sm text-fg-dim">{p}</p>
        ))}
        {error && <p className="mt-3 break-words text-sm text-danger" role="alert">{error}</p>}
        <div className="mt-6 flex justify-end gap-2">
          {offer.choices.map((c) => (
            <button key={c.choice} type="button" disabled={busy} data-choice={c.choice}
              className={`rounded-md px-3 py-1.5 text-sm ${c.primary ? 'bg-accent font-semibold text-black' : 'border border-line hover:bg-white/10'}`}
              onClick={() => void chooseAtStartup(c.choice)}>
              {c.label}
            </button>
          ))}
        </div>
      </div>
    </div>
  );
}
