// The right-hand panel: one profile's avatar, charter, brain, skills, autonomy and memory vault.
import { useEffect, useState } from 'react';
import { nativeCommands } from '../../lib/commands.generated';
import { invoke } from '../../lib/transport';
import { errorText } from '../../shell/errors';
import { toast } from '../../shell/toasts';
import { AUTONOMY } from './missions';
import { openPath, useImage } from './MessageBody';
import { setAutonomy, setAvatar, useCommandCenter, type Profile } from './store';

const initials = (name: string) =>
  name.split(/\s+/).filter(Boolean).slice(0, 2).map((w) => w[0]!.toUpperCase()).join('');

export function Avatar({ profile, size }: { profile: Profile; size: number }) {
  const src = useImage(profile.avatarPath);
  const box = { width: size, height: size };
  if (profile.avatarPath && src) {
    return <img src={src} alt={profile.name} style={box} className="shrink-0 rounded object-cover" data-cc-avatar="image" />;
  }
  return (
    <span style={{ ...box, background: profile.accent, fontSize: Math.round(size * 0.38) }} data-cc-avatar="initials"
      className="inline-flex shrink-0 items-center justify-center rounded font-bold text-black/80">
      {size >= 26 ? initials(profile.name) : null}
    </span>
  );
}

interface Page {
  title: string;
  path: string;
  kind: string;
}

function readPages(v: unknown): Page[] {
  if (!Array.isArray(v)) return [];
  return v.filter((p): p is Page => !!p && typeof p.title === 'string' && typeof p.path === 'string').map((p) => ({
    title: p.title, path: p.path, kind: typeof p.kind === 'string' ? p.kind : '',
  }));
}

async function choosePicture(profile: Profile): Promise<void> {
  try {
    const picked = await invoke<string | string[] | null>('plugin:dialog|open', {
      multiple: false, directory: false, title: 'Choose a profile picture',
      filters: [{ name: 'Images', extensions: ['png', 'jpg', 'jpeg', 'webp', 'gif'] }],
    });
    const path = Array.isArray(picked) ? picked[0] : picked;
    if (path) await setAvatar(profile.id, path);
  } catch (e) {
    toast.error("Couldn't choose a picture", { body: errorText(e) });
  }
}

async function openWorkspace(profile: Profile): Promise<void> {
  try {
    const path = await nativeCommands.ccWorkspacePath(profile.wikiRoot);
    await nativeCommands.ccOpenPath(path, true);
  } catch (e) {
    toast.error("Couldn't open the workspace folder", { body: errorText(e) });
  }
}

function Section({ label, children }: { label: string; children: React.ReactNode }) {
  return (
    <div className="mt-4">
      <div className="mb-1 text-[10px] font-semibold uppercase tracking-widest text-fg-dim">{label}</div>
      {children}
    </div>
  );
}

export function ProfilePanel({ onGraph }: { onGraph: (p: Profile) => void }) {
  const profile = useCommandCenter((s) => s.profiles.find((p) => p.id === s.selectedProfileId) ?? null);
  // The memory list follows each finished run.
  const runs = useCommandCenter((s) => s.messages.length);
  const [pages, setPages] = useState<Page[] | null>(null);
  const vault = profile?.wikiRoot ?? '';
  useEffect(() => {
    if (!profile || profile.rank === 'commander') return;
    let live = true;
    nativeCommands.ccVaultPages(vault, 12).then(
      (v) => live && setPages(readPages(v)),
      () => live && setPages([]),
    );
    return () => {
      live = false;
    };
  }, [profile?.id, vault, runs]);
  useEffect(() => setPages(null), [profile?.id]);

  if (!profile) {
    return (
      <aside className="flex w-72 shrink-0 flex-col items-center justify-center gap-2 border-l border-line p-6 text-center" data-cc-profile>
        <div className="text-sm font-semibold text-fg">Select a unit</div>
        <div className="text-xs text-fg-dim">Pick a profile from the org to inspect its charter, brain, skills and memory vault.</div>
      </aside>
    );
  }
  const level = AUTONOMY.find((a) => a.level === profile.autonomyLevel) ?? AUTONOMY[0];
  return (
    <aside className="w-72 shrink-0 overflow-y-auto border-l border-line p-4" data-cc-profile={profile.id}>
      <div className="flex items-center gap-3">
        <button type="button" title="Choose a profile picture" onClick={() => void choosePicture(profile)}
          className="group relative rounded" data-cc-avatar-button>
          <Avatar profile={profile} size={56} />
          <span className="absolute inset-x-0 bottom-0 hidden rounded-b bg-black/70 text-[10px] text-fg group-hover:block">Change</span>
        </button>
        <div className="min-w-0">
          <div className="truncate text-base font-semibold" style={{ color: profile.accent }}>{profile.name}</div>
          <div className="text-xs text-fg-dim">{profile.rank}{profile.division ? ` · ${profile.division}` : ''}</div>
        </div>
      </div>
      {profile.wikiRoot && (
        <button type="button" onClick={() => void openWorkspace(profile)}
          className="mt-3 rounded border border-line px-2 py-1 text-xs text-fg-dim hover:text-fg">
          Open workspace folder
        </button>
      )}
      <Section label="Charter">
        <p className="whitespace-pre-wrap text-xs leading-relaxed text-fg/90">{profile.charter}</p>
      </Section>
      {profile.rank !== 'commander' && (
        <>
          <Section label="Brain">
            <div className="font-mono text-xs text-fg/90">{profile.brainModel || 'pi · default model'}</div>
          </Section>
          <Section label="Skills">
            {profile.skillIds.length ? (
              <div className="flex flex-wrap gap-1">
                {profile.skillIds.map((s) => (
                  <span key={s} className="rounded bg-white/5 px-1.5 py-0.5 font-mono text-[10px] text-fg/80">{s}</span>
                ))}
              </div>
            ) : (
              <div className="text-xs text-fg-dim">—</div>
            )}
          </Section>
          <Section label="Memory vault">
            <div className="break-all font-mono text-[11px] text-fg/80">{profile.wikiRoot}</div>
          </Section>
          <Section label={`Autonomy${profile.rank === 'general' ? ' · drives missions' : ''}`}>
            <div className="flex flex-wrap gap-1" data-cc-autonomy={level.level}>
              {AUTONOMY.map((a) => (
                <button key={a.level} type="button" title={a.hint} onClick={() => void setAutonomy(profile.id, a.level)}
                  aria-pressed={a.level === profile.autonomyLevel}
                  className={`rounded-full border px-2 py-0.5 text-[11px] ${
                    a.level === profile.autonomyLevel ? 'border-transparent text-black' : 'border-line text-fg-dim hover:text-fg'
                  }`}
                  style={a.level === profile.autonomyLevel ? { background: profile.accent } : undefined}>
                  {a.label}
                </button>
              ))}
            </div>
          </Section>
          <button type="button" onClick={() => onGraph(profile)} data-cc-open-graph
            className="mt-4 rounded border border-line px-2 py-1 text-xs text-fg hover:bg-white/5">
            Memory graph
          </button>
          <Section label={`Memory · ${profile.name}'s brain`}>
            {pages === null ? (
              <div className="text-xs text-fg-dim">loading…</div>
            ) : pages.length === 0 ? (
              <div className="text-xs text-fg-dim">No memories yet — grows as this division works.</div>
            ) : (
              <ul className="space-y-0.5" data-cc-memory>
                {pages.map((p) => (
                  <li key={p.path}>
                    <button type="button" title={p.path} onClick={() => openPath(p.path, false)}
                      className="flex w-full items-baseline gap-2 rounded px-1 py-0.5 text-left text-xs hover:bg-white/5">
                      <span className="shrink-0 font-mono text-[10px] text-fg-dim">{p.kind}</span>
                      <span className="truncate text-fg/90">{p.title}</span>
                    </button>
                  </li>
                ))}
              </ul>
            )}
          </Section>
        </>
      )}
    </aside>
  );
}
