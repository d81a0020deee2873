// The music player: the now-playing record polled from the native Spotify commands, and the
// controls the pill, its panel and the global media keys use.
import { create } from 'zustand';
import { nativeCommands } from '../../lib/commands.generated';
import { toast } from '../toasts';
import { errorText } from '../errors';

export const NOW_PLAYING_MS = 2500;
export const CONTROL_POLL_MS = 250;
export const SEEK_POLL_MS = 200;
export const NOT_CONFIRMED = 'Spotify did not confirm the link. Please try again.';

export interface NowPlaying {
  connected: boolean;
  active: boolean;
  is_playing: boolean;
  track: string | null;
  artist: string | null;
  album: string | null;
  artwork_url: string | null;
  duration_ms: number | null;
  position_s: number | null;
  url: string | null;
  needs_reauth: boolean;
}

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);
const str = (v: unknown) => (typeof v === 'string' && v ? v : null);
const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : null);

export function readNowPlaying(v: unknown): NowPlaying | null {
  if (!isObj(v)) return null;
  return {
    connected: v.connected === true,
    active: v.active === true,
    is_playing: v.is_playing === true,
    track: str(v.track),
    artist: str(v.artist),
    album: str(v.album),
    artwork_url: str(v.artwork_url),
    duration_ms: num(v.duration_ms),
    position_s: num(v.position_s),
    url: str(v.url),
    needs_reauth: v.needs_reauth === true,
  };
}

/** Connected means linked and not waiting for a new sign-in. */
export const isConnected = (n: NowPlaying | null) => !!n && n.connected && !n.needs_reauth;
export const showsTrack = (n: NowPlaying | null) => isConnected(n) && !!n?.active && !!n?.track;

/** Minutes and two-digit seconds; "0:00" for a missing value. */
export function clock(seconds: number | null | undefined): string {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds) || seconds < 0) return '0:00';
  const s = Math.floor(seconds);
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

export interface MusicDeps {
  status(): Promise<unknown>;
  nowPlaying(): Promise<unknown>;
  control(action: string): Promise<unknown>;
  seek(positionS: number): Promise<unknown>;
  connect(clientId: string): Promise<unknown>;
  disconnect(): Promise<unknown>;
  later(fn: () => void, ms: number): void;
}

const nativeDeps: MusicDeps = {
  status: () => nativeCommands.spotifyStatus(),
  nowPlaying: () => nativeCommands.spotifyNowPlaying(),
  control: (a) => nativeCommands.spotifyControl(a),
  seek: (p) => nativeCommands.spotifySeek(p),
  connect: (id) => nativeCommands.spotifyConnect(id),
  disconnect: () => nativeCommands.spotifyDisconnect(),
  later: (fn, ms) => void setTimeout(fn, ms),
};

let deps: MusicDeps = nativeDeps;
export function setMusicDeps(d: Partial<MusicDeps> | null): void {
  deps = d ? { ...nativeDeps, ...d } : nativeDeps;
}

interface MusicState {
  now: NowPlaying | null;
  connected: boolean;
  loaded: boolean;
  connecting: boolean;
  error: string | null;
  start(): Promise<void>;
  poll(): Promise<void>;
  connect(clientId: string): Promise<void>;
  control(action: 'previous' | 'playpause' | 'next'): Promise<void>;
  seek(positionS: number): Promise<void>;
  disconnect(): Promise<void>;
}

export const useMusicPlayer = create<MusicState>((set, get) => ({
  now: null,
  connected: false,
  loaded: false,
  connecting: false,
  error: null,
  async start() {
    try {
      const s = await deps.status();
      if (isObj(s)) set({ connected: s.connected === true });
    } catch {
      // the now-playing answer decides
    }
    await get().poll();
  },
  async poll() {
    try {
      const now = readNowPlaying(await deps.nowPlaying());
      set({ now, connected: isConnected(now), loaded: true });
    } catch {
      set({ loaded: true });
    }
  },
  async connect(clientId) {
    set({ connecting: true, error: null });
    try {
      const r = await deps.connect(clientId.trim());
      if (isObj(r) && r.connected === true) {
        toast.success('Spotify linked');
        set({ connecting: false });
        await get().poll();
      } else {
        set({ connecting: false, error: NOT_CONFIRMED });
      }
    } catch (e) {
      set({ connecting: false, error: errorText(e) });
    }
  },
  async control(action) {
    try {
      await deps.control(action);
    } catch (e) {
      toast.error('Spotify', { body: errorText(e) });
    }
    deps.later(() => void get().poll(), CONTROL_POLL_MS);
  },
  async seek(positionS) {
    try {
      await deps.seek(positionS);
    } catch (e) {
      toast.error('Spotify', { body: errorText(e) });
    }
    deps.later(() => void get().poll(), SEEK_POLL_MS);
  },
  async disconnect() {
    await deps.disconnect().catch(() => {});
    set({ now: null, connected: false });
  },
}));
