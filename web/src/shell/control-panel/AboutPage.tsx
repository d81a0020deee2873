// Product, identifier and where the data lives.
import { useEffect, useState } from 'react';
import { invoke } from '../../lib/transport';
import { errorText } from '../errors';
import { PageTitle } from './ui';

export const PRODUCT_LINE = 'A personal workstation for software work with AI agents.';
// The website rip copies its project scaffold from the application's resources.
export const SCAFFOLD_CREDIT = 'Website rip scaffold: a starter project written for Vorne Davaduru.';

function Row({ label, value, testId }: { label: string; value: string; testId: string }) {
  return (
    <div className="grid grid-cols-[140px_1fr] gap-3 py-1.5 text-sm">
      <span className="text-fg-dim">{label}</span>
      <span className="break-all font-mono text-xs text-fg" data-about={testId}>{value}</span>
    </div>
  );
}

export function AboutPage() {
  const [id, setId] = useState('…');
  const [dir, setDir] = useState('…');
  useEffect(() => {
    invoke<string>('plugin:app|identifier', {}).then((v) => setId(String(v)), (e) => setId(errorText(e)));
    invoke<string>('plugin:path|resolve_directory', { directory: 'AppData', path: '' }).then(
      (v) => setDir(String(v)),
      (e) => setDir(errorText(e)),
    );
  }, []);
  const under = (p: string) => (dir.startsWith('/') ? `${dir.replace(/\/$/, '')}${p}` : p);
  return (
    <div data-about-page>
      <PageTitle>About</PageTitle>
      <div className="rounded-xl border border-line/70 bg-black/25 p-5">
        <div className="font-mono text-xl font-semibold tracking-[0.2em] text-accent">Vorne Davaduru</div>
        <p className="mt-1 text-sm text-fg-dim">{PRODUCT_LINE}</p>
        <div className="mt-4 divide-y divide-line/40">
          <Row label="Identifier" value={id} testId="identifier" />
          <Row label="Data folder" value={dir} testId="data" />
          <Row label="Assets" value={under('/assets/')} testId="assets" />
          <Row label="Database" value={under('/vorne.db')} testId="db" />
        </div>
        <p className="mt-4 text-[11px] text-fg-dim">{SCAFFOLD_CREDIT}</p>
      </div>
    </div>
  );
}
