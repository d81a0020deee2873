// The quality guard of a generated webpage: faults the model is asked to repair once.
export type QualityCode = 'malformed' | 'placeholder' | 'external-image' | 'gradient-seam' | 'stub';
export interface QualityIssue {
  code: QualityCode;
  detail: string;
}

const PLACEHOLDERS: [RegExp, string][] = [
  [/lorem ipsum/i, 'lorem ipsum'],
  [/\{\{[^}]*\}\}/, 'unresolved {{token}}'],
  [/\[(?:insert|your|placeholder|todo)\b[^\]]*\]/i, 'bracketed placeholder'],
  [/\bTODO\b/, 'TODO marker'],
  [/\$X\.XM/, '$X.XM'],
  [/\breplace (?:this|me|with)\b/i, 'replace-this instruction'],
  [/\byour [a-z ]{1,30} here\b/i, '"your … here" text'],
];

function conicSeams(html: string): string[] {
  const out: string[] = [];
  for (const m of html.matchAll(/conic-gradient\(/gi)) {
    let depth = 1;
    let i = m.index! + m[0].length;
    const start = i;
    for (; i < html.length && depth > 0; i++) {
      if (html[i] === '(') depth++;
      else if (html[i] === ')') depth--;
    }
    const args: string[] = [];
    let cur = '';
    let d = 0;
    for (const ch of html.slice(start, i - 1)) {
      if (ch === '(') d++;
      if (ch === ')') d--;
      if (ch === ',' && d === 0) {
        args.push(cur.trim());
        cur = '';
      } else cur += ch;
    }
    args.push(cur.trim());
    const stops = args.filter((a) => !/^(from|at)\b/i.test(a));
    const colour = (s: string) => s.replace(/\s+-?[\d.]+(?:deg|%|turn|rad)?(?:\s+-?[\d.]+(?:deg|%|turn|rad)?)?$/i, '').trim().toLowerCase().replace(/\s+/g, '');
    if (stops.length >= 2 && colour(stops[0]) !== colour(stops[stops.length - 1])) out.push(`conic-gradient(${html.slice(start, i - 1).slice(0, 80)})`);
  }
  return out;
}

export function qualityIssues(html: string, previous?: string | null): QualityIssue[] {
  const issues: QualityIssue[] = [];
  const missing: string[] = [];
  if (!/<!doctype html>/i.test(html)) missing.push('<!doctype html>');
  if (!/<title[\s>]/i.test(html)) missing.push('<title>');
  if (!/<meta[^>]+name\s*=\s*["']?viewport/i.test(html)) missing.push('viewport meta');
  if (missing.length) issues.push({ code: 'malformed', detail: `missing ${missing.join(', ')}` });
  for (const [re, what] of PLACEHOLDERS) {
    if (re.test(html)) issues.push({ code: 'placeholder', detail: what });
  }
  const external = [
    ...[...html.matchAll(/<img[^>]+src\s*=\s*["']?(https?:\/\/[^"'\s>]+)/gi)].map((m) => m[1]),
    ...[...html.matchAll(/url\(\s*["']?(https?:\/\/[^"')\s]+)/gi)].map((m) => m[1]),
  ];
  if (external.length) issues.push({ code: 'external-image', detail: external.slice(0, 2).join(', ') });
  for (const seam of conicSeams(html)) issues.push({ code: 'gradient-seam', detail: seam });
  if (previous && previous.length >= 2000 && html.length < previous.length / 2) {
    issues.push({ code: 'stub', detail: `${html.length} characters replacing ${previous.length}` });
  }
  return issues;
}

export const describeIssues = (issues: QualityIssue[]) => issues.map((i) => `${i.code} (${i.detail})`).join('; ');
