// A skill's badge: a hexagonal plate in its accent with one of 18 line sigils.
import { accentCss, sigilIndex } from './forge';

// Line glyphs on a 24-unit grid, centred at 12,12.
const SIGILS: string[] = [
  'M12 5v14M5 12h14',
  'M6 6l12 12M18 6L6 18',
  'M12 5l6 7-6 7-6-7z',
  'M7 17L12 6l5 11M9 13h6',
  'M6 12a6 6 0 1 0 12 0a6 6 0 1 0 -12 0M12 9v6',
  'M5 16l4-8 3 5 3-7 4 10',
  'M12 5v14M8 9l4-4 4 4',
  'M6 8h12M6 12h12M6 16h12',
  'M12 6l2 4h4l-3 3 1 5-4-3-4 3 1-5-3-3h4z',
  'M7 7h10v10H7zM12 7v10',
  'M6 17c3-10 9-10 12 0',
  'M12 5a7 7 0 0 1 0 14M12 5a7 7 0 0 0 0 14M5 12h14',
  'M8 5v14M16 5v14M8 12h8',
  'M6 6h12l-6 12z',
  'M12 5l7 4v6l-7 4-7-4V9z',
  'M9 6a3 3 0 1 0 0 6h6a3 3 0 1 1 0 6',
  'M6 18L18 6M10 6h8v8',
  'M12 6a2 2 0 1 0 0 .1M12 11v7M8 14h8',
];

const HEX = 'M12 1.5l9.1 5.25v10.5L12 22.5l-9.1-5.25V6.75z';

export function SkillBadge({ skill, size = 56 }: { skill: { id: string; name: string; accent: string }; size?: number }) {
  const stroke = accentCss(skill.accent);
  return (
    <svg width={size} height={size} viewBox="0 0 24 24" aria-hidden data-sigil={sigilIndex(skill)}>
      <path d={HEX} fill={accentCss(skill.accent, 0.14)} stroke={stroke} strokeWidth={0.8} />
      <path d={SIGILS[sigilIndex(skill)]} fill="none" stroke={stroke} strokeWidth={1.3} strokeLinecap="round" strokeLinejoin="round"
        transform="translate(3.6 3.6) scale(0.7)" />
    </svg>
  );
}

export function AccentDots({ value, onChange, accents }: { value: string; onChange: (a: string) => void; accents: string[] }) {
  return (
    <div className="flex gap-2" role="radiogroup" aria-label="Accent">
      {accents.map((a) => (
        <button key={a} type="button" role="radio" aria-checked={value === a} title={a} onClick={() => onChange(a)}
          className={`h-5 w-5 rounded-full border-2 ${value === a ? 'border-fg' : 'border-transparent'}`} style={{ background: a }} />
      ))}
    </div>
  );
}
