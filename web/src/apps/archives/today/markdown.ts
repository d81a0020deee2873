// Inline Markdown both ways (bold, italic, strike-through, code, links and images) and the
// front matter at the head of a Markdown file. Export writes what import reads back.

export type Styles = { bold?: true; italic?: true; strike?: true; code?: true };

export type Inline =
  | { type: 'text'; text: string; styles: Styles }
  | { type: 'link'; href: string; content: Inline[] }
  /** An image inside text; the blocks around it decide what it becomes. */
  | { type: 'image'; src: string; alt: string; source: string };

/** The address a wiki link `[[Title]]` carries until the import resolves it. */
export const WIKI_PREFIX = 'wiki:';

// Characters that would start or end something in inline Markdown.
const SPECIAL = '\\`*_~[]!';
const isWordChar = (c: string | undefined) => !!c && /[\p{L}\p{N}]/u.test(c);
const isSpace = (c: string | undefined) => !c || /\s/.test(c);

/** Plain text as Markdown that reads back as the same text. */
export function escapeMarkdown(text: string): string {
  let out = '';
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    // An underscore inside a word never starts emphasis, so snake_case stays as written.
    if (c === '_' ? !(isWordChar(text[i - 1]) && isWordChar(text[i + 1])) : c !== '!' && SPECIAL.includes(c)) out += '\\';
    out += c;
  }
  return out;
}

/** An address in a link or image: in angle brackets where spaces or brackets would end it. */
export const markdownAddress = (href: string) => (/[\s()<>]/.test(href) ? `<${href.replace(/[<>]/g, encodeURIComponent)}>` : href);

function codeSpan(text: string): string {
  const longest = Math.max(0, ...(text.match(/`+/g) ?? []).map((r) => r.length));
  const fence = '`'.repeat(longest + 1);
  const pad = longest > 0 || text.startsWith(' ') || text.endsWith(' ') ? ' ' : '';
  return `${fence}${pad}${text}${pad}${fence}`;
}

/** One styled piece of text as Markdown; spaces at its ends stay outside the markers. */
export function styledMarkdown(text: string, styles: Record<string, unknown> = {}): string {
  if (!text) return '';
  if (styles.code === true) return codeSpan(text);
  const lead = /^\s*/.exec(text)![0];
  const trail = text.length > lead.length ? /\s*$/.exec(text)![0] : '';
  const core = text.slice(lead.length, text.length - trail.length);
  if (!core) return text;
  let md = escapeMarkdown(core);
  if (styles.strike === true) md = `~~${md}~~`;
  if (styles.italic === true) md = `*${md}*`;
  if (styles.bold === true) md = `**${md}**`;
  return `${lead}${md}${trail}`;
}

interface Delim {
  mark: string;
  style: keyof Styles;
}
const DELIMS: Delim[] = [
  { mark: '**', style: 'bold' },
  { mark: '__', style: 'bold' },
  { mark: '~~', style: 'strike' },
  { mark: '*', style: 'italic' },
  { mark: '_', style: 'italic' },
];

/** Where the closing marker of emphasis opened at `from` stands, or -1. */
function closingAt(text: string, from: number, d: Delim): number {
  const ch = d.mark[0];
  let j = from;
  while (j < text.length) {
    const c = text[j];
    if (c === '\\') {
      j += 2;
      continue;
    }
    if (c === '`') {
      const run = /^`+/.exec(text.slice(j))![0];
      const end = text.indexOf(run, j + run.length);
      j = end < 0 ? j + run.length : end + run.length;
      continue;
    }
    if (c !== ch) {
      j++;
      continue;
    }
    const run = new RegExp(`^\\${ch}+`).exec(text.slice(j))![0].length;
    const L = d.mark.length;
    // A run of markers longer than this one closes an inner emphasis first.
    const at = run < L || (L === 1 && run % 2 === 0) ? -1 : j + run - L;
    if (at >= 0 && at > from && !isSpace(text[at - 1]) && (ch !== '_' || !isWordChar(text[at + L]))) return at;
    j += run;
  }
  return -1;
}

/** The link or image whose "[" stands at `at`: its text, address and end, or null. */
function bracketed(text: string, at: number): { inner: string; href: string; end: number } | null {
  let depth = 0;
  let j = at;
  for (; j < text.length; j++) {
    if (text[j] === '\\') j++;
    else if (text[j] === '[') depth++;
    else if (text[j] === ']' && --depth === 0) break;
  }
  if (j >= text.length || text[j + 1] !== '(') return null;
  const rest = text.slice(j + 2);
  const m = /^<([^<>\n]*)>\)/.exec(rest) ?? /^([^()\s]+)\)/.exec(rest);
  if (!m) return null;
  let href = m[1];
  if (m[0].startsWith('<')) href = href.replace(/%3C/gi, '<').replace(/%3E/gi, '>');
  return { inner: text.slice(at + 1, j), href, end: j + 2 + m[0].length };
}

/** Inline Markdown as styled text, links and images. */
export function parseInline(text: string, styles: Styles = {}): Inline[] {
  const out: Inline[] = [];
  let buf = '';
  const flush = () => {
    if (!buf) return;
    const last = out[out.length - 1];
    if (last?.type === 'text' && JSON.stringify(last.styles) === JSON.stringify(styles)) last.text += buf;
    else out.push({ type: 'text', text: buf, styles: { ...styles } });
    buf = '';
  };
  const push = (items: Inline[]) => {
    flush();
    for (const it of items) {
      const last = out[out.length - 1];
      if (it.type === 'text' && last?.type === 'text' && JSON.stringify(last.styles) === JSON.stringify(it.styles)) last.text += it.text;
      else out.push(it);
    }
  };
  let i = 0;
  outer: while (i < text.length) {
    const c = text[i];
    if (c === '\\' && i + 1 < text.length && SPECIAL.includes(text[i + 1])) {
      buf += text[i + 1];
      i += 2;
      continue;
    }
    if (c === '`') {
      const run = /^`+/.exec(text.slice(i))![0];
      const end = text.indexOf(run, i + run.length);
      if (end > 0 && !(text[end + run.length] === '`')) {
        let code = text.slice(i + run.length, end);
        if (code.length > 2 && code.startsWith(' ') && code.endsWith(' ')) code = code.slice(1, -1);
        push([{ type: 'text', text: code, styles: { ...styles, code: true } }]);
        i = end + run.length;
        continue;
      }
      buf += run;
      i += run.length;
      continue;
    }
    if (text.startsWith('[[', i)) {
      const end = text.indexOf(']]', i + 2);
      const title = end > 0 ? text.slice(i + 2, end) : '';
      if (title.trim() && !title.includes('\n') && !title.includes('[')) {
        push([{ type: 'link', href: `${WIKI_PREFIX}${title.trim()}`, content: [{ type: 'text', text: title.trim(), styles: { ...styles } }] }]);
        i = end + 2;
        continue;
      }
    }
    if (c === '!' && text[i + 1] === '[') {
      const b = bracketed(text, i + 1);
      if (b) {
        push([{ type: 'image', src: b.href, alt: b.inner.replace(/\\(.)/g, '$1'), source: text.slice(i, b.end) }]);
        i = b.end;
        continue;
      }
    }
    if (c === '[') {
      const b = bracketed(text, i);
      if (b) {
        push([{ type: 'link', href: b.href, content: parseInline(b.inner, styles) }]);
        i = b.end;
        continue;
      }
    }
    for (const d of DELIMS) {
      if (!text.startsWith(d.mark, i) || isSpace(text[i + d.mark.length])) continue;
      if (d.mark[0] === '_' && isWordChar(text[i - 1])) continue;
      const close = closingAt(text, i + d.mark.length, d);
      if (close < 0) continue;
      push(parseInline(text.slice(i + d.mark.length, close), { ...styles, [d.style]: true }));
      i = close + d.mark.length;
      continue outer;
    }
    buf += c;
    i++;
  }
  flush();
  return out;
}

/** Inline items as the Markdown they came from, for places where only text may stand. */
export const inlineSource = (items: Inline[]): Inline[] =>
  items.map((it) => (it.type === 'image' ? { type: 'text', text: it.source, styles: {} } : it));

export interface FrontMatter {
  title?: string;
  tags: string[];
  /** The other fields' names, which a note has no place for. */
  other: string[];
}

const unquote = (v: string) => {
  const t = v.trim();
  return /^(["']).*\1$/.test(t) ? t.slice(1, -1) : t;
};

/** A leading front-matter block (between lines of "---") and the text after it. */
export function splitFrontMatter(text: string): { front: FrontMatter | null; body: string } {
  const lines = text.split('\n');
  if (lines[0]?.replace(/^\uFEFF/, '').trim() !== '---') return { front: null, body: text };
  const end = lines.findIndex((l, i) => i > 0 && (l.trim() === '---' || l.trim() === '...'));
  if (end < 0) return { front: null, body: text };
  const front: FrontMatter = { tags: [], other: [] };
  let listOf: string | null = null;
  for (const line of lines.slice(1, end)) {
    const item = /^\s+-\s+(.*)$/.exec(line) ?? /^-\s+(.*)$/.exec(line);
    if (item && listOf) {
      if (listOf === 'tags') front.tags.push(unquote(item[1]));
      continue;
    }
    const field = /^([A-Za-z_][\w-]*)\s*:\s*(.*)$/.exec(line);
    if (!field) continue;
    const [, key, value] = field;
    const name = key.toLowerCase();
    listOf = value.trim() ? null : name;
    if (name === 'title') front.title = unquote(value) || undefined;
    else if (name === 'tags' || name === 'tag') {
      listOf = value.trim() ? null : 'tags';
      const v = value.trim().replace(/^\[|\]$/g, '');
      if (v) front.tags.push(...v.split(',').map(unquote));
    } else front.other.push(key);
  }
  front.tags = [...new Set(front.tags.map((t) => t.replace(/^#/, '').trim()).filter(Boolean))];
  return { front, body: lines.slice(end + 1).join('\n') };
}
