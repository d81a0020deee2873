// The front matter at the head of a Markdown file, and the address a wiki link carries.

/** The address a wiki link `[[Title]]` carries until the import resolves it. */
export const WIKI_PREFIX = 'wiki:';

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
