// The music pill in the menu bar and its panel: now playing, controls, scrubbing, and the link form.
import { useEffect, useRef, useState } from 'react';
import { setMusicControl } from '../../lib/pageListeners';
import { invoke } from '../../lib/transport';
import { toast } from '../toasts';
import { errorText } from '../errors';
import { clock, isConnected, NOW_PLAYING_MS, showsTrack, useMusicPlayer, type NowPlaying } from './music';

const DASHBOARD = 'https://developer.spotify.com/dashboard';
export const REDIRECT_URI = 'http://127.0.0.1:8765/callback';

/** The position shown while playing: advanced locally every 500 ms from the last report. */
function useLivePosition(now: NowPlaying | null): number {
  const base = now?.position_s ?? 0;
  const [pos, setPos] = useState(base);
  const playing = !!now?.is_playing;
  const cap = (now?.duration_ms ?? 0) / 1000;
  useEffect(() => {
    setPos(base);
    if (!playing) return;
    const start = Date.now();
    const t = setInterval(() => {
      const p = base + (Date.now() - start) / 1000;
      setPos(cap > 0 ? Math.min(p, cap) : p);
    }, 500);
    return () => clearInterval(t);
  }, [base, playing, cap, now?.track]);
  return pos;
}

// Transport icons drawn as paths: the menu bar's fonts lack the media symbols.
const ICONS: Record<string, string> = {
  Previous: 'M3 3h2v10H3zM14 3v10L6 8z',
  Next: 'M11 3h2v10h-2zM2 3v10l8-5z',
  Play: 'M4 2.5v11L13 8z',
  Pause: 'M4 3h3v10H4zM9 3h3v10H9z',
};

function Artwork({ url, size }: { url: string | null; size: number }) {
  return url ? (
    <img src={url} alt="" width={size} height={size} className="rounded object-cover" style={{ width: size, height: size }} />
  ) : (
    <span className="flex items-center justify-center rounded bg-white/10 text-fg-dim" style={{ width: size, height: size }}>♪</span>
  );
}

function LinkForm() {
  const [clientId, setClientId] = useState('');
  const connecting = useMusicPlayer((s) => s.connecting);
  const error = useMusicPlayer((s) => s.error);
  const submit = () => {
    if (!clientId.trim() || connecting) return;
    void useMusicPlayer.getState().connect(clientId);
  };
  return (
    <div className="grid gap-2 text-xs text-fg" data-music-link>
      <div className="text-sm font-semibold">Link Spotify</div>
      <ol className="grid list-decimal gap-1.5 pl-4 text-fg-dim">
        <li>
          Create an app in the Spotify developer dashboard.{' '}
          <button type="button" className="text-accent hover:underline"
            onClick={() => void invoke('plugin:opener|open_url', { url: DASHBOARD }).catch((e) => toast.error("Couldn't open the browser", { body: errorText(e) }))}>
            Open dashboard
          </button>
        </li>
        <li>Add this exact redirect URI: <code className="select-all rounded bg-white/10 px-1 text-fg">{REDIRECT_URI}</code></li>
        <li>Copy the app’s Client ID and paste it below.</li>
      </ol>
      <input value={clientId} onChange={(e) => setClientId(e.target.value)} placeholder="Spotify Client ID" aria-label="Spotify Client ID"
        onKeyDown={(e) => e.key === 'Enter' && !e.nativeEvent.isComposing && submit()}
        className="rounded-md border border-line bg-black/40 px-2 py-1 font-mono text-xs text-fg outline-none focus:border-accent/60" />
      <button type="button" disabled={!clientId.trim() || connecting} onClick={submit}
        className="rounded-md border border-ok/50 bg-ok/10 px-2 py-1 text-ok disabled:opacity-50">
        {connecting ? 'Waiting for approval…' : 'Connect with Spotify'}
      </button>
      {error && <div className="text-danger" role="alert">{error}</div>}
    </div>
  );
}

function NowPlayingPanel({ now }: { now: NowPlaying }) {
  const pos = useLivePosition(now);
  const total = (now.duration_ms ?? 0) / 1000;
  const bar = useRef<HTMLDivElement>(null);
  const s = useMusicPlayer.getState();
  const scrub = (e: React.MouseEvent) => {
    const r = bar.current?.getBoundingClientRect();
    if (!r || r.width <= 0 || total <= 0) return;
    void s.seek(Math.round(((e.clientX - r.left) / r.width) * total));
  };
  return (
    <div className="grid gap-2" data-music-now>
      <div className="flex gap-3">
        <Artwork url={now.artwork_url} size={64} />
        <div className="min-w-0">
          <div className="truncate text-sm font-semibold text-fg">{now.track}</div>
          <div className="truncate text-xs text-fg-dim">{now.artist}</div>
          <div className="truncate text-[11px] text-fg-dim">{now.album}</div>
        </div>
      </div>
      <div ref={bar} onClick={scrub} className="h-1.5 cursor-pointer overflow-hidden rounded-full bg-white/10" data-music-scrub>
        <div className="h-full bg-ok" style={{ width: `${total > 0 ? Math.min(100, (pos / total) * 100) : 0}%` }} />
      </div>
      <div className="flex justify-between font-mono text-[10px] text-fg-dim"><span>{clock(pos)}</span><span>{clock(total || null)}</span></div>
      <div className="flex justify-center gap-2">
        {([['previous', 'Previous'], ['playpause', now.is_playing ? 'Pause' : 'Play'], ['next', 'Next']] as const).map(([action, label]) => (
          <button key={action} type="button" title={label} aria-label={label} onClick={() => void s.control(action)}
            className="flex h-8 w-8 items-center justify-center rounded-full border border-line text-fg hover:bg-white/10">
            <svg width="14" height="14" viewBox="0 0 16 16" fill="currentColor" aria-hidden>
              <path d={ICONS[label]} />
            </svg>
          </button>
        ))}
      </div>
    </div>
  );
}

export function MusicPill() {
  const now = useMusicPlayer((s) => s.now);
  const loaded = useMusicPlayer((s) => s.loaded);
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const s = useMusicPlayer.getState();
    void s.start();
    const t = setInterval(() => void useMusicPlayer.getState().poll(), NOW_PLAYING_MS);
    const off = setMusicControl((a) => void useMusicPlayer.getState().control(a));
    return () => {
      clearInterval(t);
      off();
    };
  }, []);

  useEffect(() => {
    if (!open) return;
    const down = (e: PointerEvent) => !root.current?.contains(e.target as Node) && setOpen(false);
    const key = (e: KeyboardEvent) => e.key === 'Escape' && setOpen(false);
    window.addEventListener('pointerdown', down, true);
    window.addEventListener('keydown', key);
    return () => {
      window.removeEventListener('pointerdown', down, true);
      window.removeEventListener('keydown', key);
    };
  }, [open]);

  if (!loaded) return null;
  const connected = isConnected(now);
  const track = showsTrack(now);
  const label = track ? now!.track! : connected ? 'Spotify' : 'Connect Spotify';
  const title = track ? `${now!.track} — ${now!.artist ?? ''}` : label;

  return (
    <div ref={root} className="relative" data-music>
      <button type="button" title={title} onClick={() => setOpen((o) => !o)} data-music-pill
        className="flex max-w-[200px] items-center gap-1.5 rounded-full border border-line/70 px-2 py-0.5 text-[11px] text-fg hover:bg-white/10">
        {track ? <Artwork url={now!.artwork_url} size={14} /> : <span className="text-ok">♪</span>}
        <span className="truncate" data-music-label>{label}</span>
        {track && now!.is_playing && (
          <span className="flex h-2.5 items-end gap-px" aria-hidden>
            {[0, 1, 2].map((i) => (
              <span key={i} className="w-0.5 animate-pulse bg-ok" style={{ height: `${[60, 100, 40][i]}%`, animationDelay: `${i * 150}ms` }} />
            ))}
          </span>
        )}
      </button>
      {open && (
        <div className="absolute right-0 top-7 z-[1600] w-72 rounded-xl border border-line/80 bg-panel/95 p-3 font-sans shadow-2xl backdrop-blur-xl" data-music-panel>
          {!connected ? (
            <LinkForm />
          ) : (
            <>
              {track ? (
                <NowPlayingPanel now={now!} />
              ) : (
                <p className="text-xs text-fg-dim">Nothing playing. Start a track on any Spotify device — phone, desktop, or the web player — and it’ll show here.</p>
              )}
              <div className="mt-3 border-t border-line/60 pt-2 text-right">
                <button type="button" onClick={() => void useMusicPlayer.getState().disconnect()} className="text-[11px] text-fg-dim hover:text-danger">Disconnect</button>
              </div>
            </>
          )}
        </div>
      )}
    </div>
  );
}
