// The menu bar's voice button: twelve bars that follow the microphone, a click for push to talk,
// a right click for wake-word listening.
import { barLevel, WAKE_NAME } from './speech';
import { useVoice, type VoiceStatus } from './voice';

const pct = (a: number) => `${Math.round(a * 100)}%`;

export function voiceTitle(status: VoiceStatus, amplitude: number, error: string | null): string {
  switch (status) {
    case 'error':
      return error || 'Voice error';
    case 'recording':
      return `Recording — input ${pct(amplitude)} · click to stop`;
    case 'transcribing':
      return 'Transcribing…';
    case 'loading_model':
      return 'Loading speech model…';
    case 'listening':
      return `Listening for “${WAKE_NAME}”… — ${pct(amplitude)} · ⌘⇧J to stop`;
    default:
      return 'Click or ⌘⇧V to speak · ⌘⇧J for wake-word mode';
  }
}

export function VoiceButton() {
  const { status, amplitude, error } = useVoice();
  const live = status === 'recording' || status === 'listening';
  const busy = status === 'transcribing' || status === 'loading_model';
  return (
    <button type="button" data-voice-button data-voice-status={status} title={voiceTitle(status, amplitude, error)} disabled={busy}
      onClick={() => void useVoice.getState().toggle()}
      onContextMenu={(e) => {
        e.preventDefault();
        void useVoice.getState().toggleListening();
      }}
      className={`flex h-5 items-center gap-1 rounded px-1 disabled:opacity-60 ${status === 'error' ? 'text-red-300' : live ? 'text-emerald-300' : 'text-fg-dim hover:text-fg'}`}>
      <svg aria-hidden viewBox="0 0 16 16" className="h-3 w-3" fill="none" stroke="currentColor" strokeWidth="1.5">
        <rect x="5.5" y="1.5" width="5" height="8" rx="2.5" fill={status === 'listening' ? 'currentColor' : 'none'} />
        <path d="M3 7.5a5 5 0 0 0 10 0M8 12.5v2" strokeLinecap="round" />
      </svg>
      <span aria-hidden className="flex h-3 items-center gap-[1.5px]">
        {Array.from({ length: 12 }, (_, i) => (
          <span key={i} className="w-[2px] rounded-full bg-current"
            style={live
              ? { height: `${Math.max(12, barLevel(amplitude, i) * 100)}%` }
              : { height: `${25 + ((i * 29) % 40)}%`, animation: `vorne-pulse ${900 + ((i * 53) % 500)}ms ease-in-out ${(i * 97) % 900}ms infinite` }} />
        ))}
      </span>
    </button>
  );
}
