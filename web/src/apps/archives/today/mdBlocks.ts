// Markdown to note blocks and back, through a CommonMark + GitHub-flavoured syntax tree. Import
// maps the tree onto the editor's blocks; export builds a tree from the blocks and lets the same
// family write it, so that escaping, fences and tables read back as they were.
import type {
  Blockquote, Code, Heading, Html, Image, Link, List, ListItem, Nodes, Paragraph, PhrasingContent, Root, RootContent, Table, TableCell,
} from 'mdast';
import { fromMarkdown } from 'mdast-util-from-markdown';
import { gfmFromMarkdown, gfmToMarkdown } from 'mdast-util-gfm';
import { toMarkdown, type Options as ToMarkdownOptions } from 'mdast-util-to-markdown';
import { toString } from 'mdast-util-to-string';
import { gfm } from 'micromark-extension-gfm';
import { splitFrontMatter, WIKI_PREFIX } from './markdown';

const WIKI_LINK = /\[\[([^\[\]\n]*[^\s\[\]][^\[\]\n]*)\]\]/g;

export type Styles = { bold?: true; italic?: true; strike?: true; code?: true };
export type TextItem = { type: 'text'; text: string; styles: Styles };
export type InlineItem = TextItem | { type: 'link'; href: string; content: TextItem[] };

export interface MdBlock {
  id: string;
  type: string;
  props: Record<string, unknown>;
  content?: InlineItem[] | TableContent;
  children: MdBlock[];
}

interface TableContent {
  type: 'tableContent';
  columnWidths: null[];
  headerRows?: number;
  rows: { cells: { type: 'tableCell'; props: Record<string, unknown>; content: InlineItem[] }[] }[];
}

/** What a file gave: its counts, and the kinds of things that had no block (kind → times). */
export interface ImportStats {
  codeBlocks: number;
  images: number;
  links: number;
  leftOut: Map<string, number>;
}

export interface ReadMarkdown {
  title: string;
  tags: string[];
  blocks: MdBlock[];
  /** Front-matter fields a note has no place for, and what was kept as text or code. */
  leftOut: string[];
  codeBlocks: number;
}

// ---- import ---------------------------------------------------------------------------------------

export function parseTree(body: string): Root {
  return fromMarkdown(body, { extensions: [gfm()], mdastExtensions: [gfmFromMarkdown()] });
}

const sameStyles = (a: Styles, b: Styles) =>
  !!a.bold === !!b.bold && !!a.italic === !!b.italic && !!a.strike === !!b.strike && !!a.code === !!b.code;

// Spaces at the ends of bold, italic or struck text stand outside it: Markdown cannot write them
// inside, so a note reads back from its export as it was imported.
function edgeSpaces<T extends InlineItem>(items: T[]): T[] {
  const out: T[] = [];
  for (const it of items) {
    const s = it.type === 'text' ? it.styles : null;
    if (!s || s.code || !(s.bold || s.italic || s.strike) || !/^\s|\s$/.test((it as TextItem).text)) {
      out.push(it);
      continue;
    }
    const t = (it as TextItem).text;
    const core = t.trim();
    const lead = core ? /^\s*/.exec(t)![0] : t;
    const trail = core ? /\s*$/.exec(t)![0] : '';
    if (lead) out.push({ type: 'text', text: lead, styles: {} } as T);
    if (core) out.push({ ...it, text: core });
    if (trail) out.push({ type: 'text', text: trail, styles: {} } as T);
  }
  return out;
}

/** Adjacent texts of the same styles as one; empty texts dropped. */
function merged<T extends InlineItem>(items: T[]): T[] {
  const out: T[] = [];
  for (const it of items) {
    if (it.type === 'text' && !it.text) continue;
    const last = out[out.length - 1];
    if (it.type === 'text' && last?.type === 'text' && sameStyles(last.styles, it.styles)) last.text += it.text;
    else out.push(it.type === 'text' ? ({ ...it, styles: { ...it.styles } } as T) : it);
  }
  return out;
}

// The editor's code mark excludes every other mark, a link included: code alone stays code, code
// inside a link or together with other styles keeps the rest.
function text(value: string, styles: Styles, inLink: boolean): TextItem {
  if (styles.code && !inLink) return { type: 'text', text: value, styles: { code: true } };
  const { code: _code, ...rest } = styles;
  return { type: 'text', text: value, styles: rest };
}

const HTML_BREAK = /^<br\s*\/?>$/i;
const IMG_TAG = /<img\b[^>]*>/gi;
const attr = (tag: string, name: string) => {
  const m = new RegExp(`\\b${name}\\s*=\\s*(?:"([^"]*)"|'([^']*)'|([^\\s>]+))`, 'i').exec(tag);
  return m ? (m[1] ?? m[2] ?? m[3] ?? '') : null;
};
const decodeEntities = (s: string) =>
  s.replace(/&(#x[0-9a-f]+|#\d+|amp|lt|gt|quot|apos|nbsp);/gi, (whole, e: string) => {
    const l = e.toLowerCase();
    if (l[0] === '#') return String.fromCodePoint(l[1] === 'x' ? parseInt(l.slice(2), 16) : parseInt(l.slice(1), 10));
    return ({ amp: '&', lt: '<', gt: '>', quot: '"', apos: "'", nbsp: '\u00a0' } as Record<string, string>)[l] ?? whole;
  });
const htmlText = (html: string) => decodeEntities(html.replace(/<!--[\s\S]*?-->/g, '').replace(/<[^>]*>/g, ' ')).replace(/\s+/g, ' ').trim();

// Markup that draws something though it holds no text.
const SHOWING_TAG = /<(img|video|audio|iframe|svg|canvas|object|embed|picture|math|hr|input|table)\b/i;
const COMMENT = /<!--[\s\S]*?(-->|$)/g;
const withoutComments = (html: string) => html.replace(COMMENT, '');
/** Markup that draws nothing: comments, anchors and other tags with no text and no picture. */
export const htmlShowsNothing = (html: string) => {
  const rest = withoutComments(html);
  return !htmlText(rest) && !SHOWING_TAG.test(rest);
};
const OPEN_TAG = /^<([a-z][\w-]*)\b[^>]*?(\/?)>$/i;

/**
 * Inline markup without what draws nothing: comments, and a tag opened and closed at once with
 * nothing between (`<a id="x"></a>`, `<span></span>`) or closed in itself (`<a name="x"/>`).
 * A link's opening tag (with an address) is kept.
 */
function visibleInline(nodes: PhrasingContent[]): PhrasingContent[] {
  const out: PhrasingContent[] = [];
  let dropped = false;
  for (let i = 0; i < nodes.length; i++) {
    const n = nodes[i];
    if (n.type === 'html') {
      const value = n.value.trim();
      if (/^<!--[\s\S]*-->$/.test(value)) {
        dropped = true;
        continue;
      }
      const open = OPEN_TAG.exec(value);
      if (open && !/\bhref\s*=/i.test(value) && !SHOWING_TAG.test(value) && !/^br$/i.test(open[1])) {
        const next = nodes[i + 1];
        if (open[2] || (next?.type === 'html' && new RegExp(`^</${open[1]}\\s*>$`, 'i').test(next.value.trim()))) {
          if (!open[2]) i++;
          dropped = true;
          continue;
        }
      }
    }
    // What stood between two spaces leaves one of them.
    const before = out[out.length - 1];
    if (dropped && n.type === 'text' && before?.type === 'text' && /\s$/.test(before.value)) out.push({ ...n, value: n.value.replace(/^\s+/, '') });
    else out.push(n);
    dropped = false;
  }
  return out;
}

class Mapper {
  readonly stats: ImportStats = { codeBlocks: 0, images: 0, links: 0, leftOut: new Map() };
  private defs = new Map<string, string>();

  private source = '';

  constructor(private makeId: () => string) {}

  /** Takes one part of the document: its text (for what is kept as written) and its link definitions. */
  begin(source: string, tree: Root) {
    this.source = source;
    const visit = (n: Nodes) => {
      if (n.type === 'definition' && !this.defs.has(n.identifier)) this.defs.set(n.identifier, n.url);
      if ('children' in n) for (const c of n.children) visit(c as Nodes);
    };
    visit(tree);
  }

  note(kind: string) {
    this.stats.leftOut.set(kind, (this.stats.leftOut.get(kind) ?? 0) + 1);
  }

  private sourceOf(n: Nodes): string {
    const s = n.position?.start.offset;
    const e = n.position?.end.offset;
    return s !== undefined && e !== undefined ? this.source.slice(s, e) : toString(n);
  }

  block(type: string, content: MdBlock['content'], props: Record<string, unknown> = {}, children: MdBlock[] = []): MdBlock {
    return { id: this.makeId(), type, props, content, children };
  }

  /** Phrasing content as styled text and links; an image here (not at a paragraph's top) stays text. */
  inline(nodes: PhrasingContent[], styles: Styles = {}, inLink = false): InlineItem[] {
    const out: InlineItem[] = [];
    for (const n of visibleInline(nodes)) {
      switch (n.type) {
        case 'text': {
          // A soft line break joins the lines of a paragraph; "[[Title]]" links a note by its title.
          const value = n.value.replace(/[ \t]*\n[ \t]*/g, ' ');
          let at = 0;
          for (const m of inLink ? [] : value.matchAll(WIKI_LINK)) {
            out.push(text(value.slice(at, m.index), styles, inLink));
            const title = m[1].trim();
            out.push({ type: 'link', href: `${WIKI_PREFIX}${title}`, content: [text(title, styles, true)] });
            at = m.index + m[0].length;
          }
          out.push(text(value.slice(at), styles, inLink));
          break;
        }
        case 'emphasis':
          out.push(...this.inline(n.children, { ...styles, italic: true }, inLink));
          break;
        case 'strong':
          out.push(...this.inline(n.children, { ...styles, bold: true }, inLink));
          break;
        case 'delete':
          out.push(...this.inline(n.children, { ...styles, strike: true }, inLink));
          break;
        case 'inlineCode':
          // A code span is one line: its line endings read as spaces.
          out.push(text(n.value.replace(/[ \t]*\n[ \t]*/g, ' '), { ...styles, code: true }, inLink));
          break;
        case 'break':
          out.push(text('\n', styles, inLink));
          break;
        case 'link':
        case 'linkReference': {
          const href = n.type === 'link' ? n.url : this.defs.get(n.identifier);
          if (inLink || href === undefined) {
            out.push(...this.inline(n.children, styles, inLink));
            break;
          }
          this.stats.links++;
          const content = merged(this.inline(n.children, styles, true)) as TextItem[];
          out.push({ type: 'link', href, content: content.length ? content : [text(href, styles, true)] });
          break;
        }
        case 'image':
        case 'imageReference':
          if (inLink) {
            // A picture that is itself a link (a badge) stays as the link, with its description.
            this.note('image inside a link kept as its text');
            out.push(text(n.alt ?? '', styles, inLink));
          } else {
            this.note('image inside text kept as code');
            out.push(text(this.sourceOf(n).replace(/\s*\n\s*/g, ' '), { ...styles, code: true }, inLink));
          }
          break;
        case 'html':
          if (HTML_BREAK.test(n.value.trim())) out.push(text('\n', styles, inLink));
          else {
            // Markup is kept as written, as code, so that it neither reads as prose nor comes back
            // from an export as something else (an address in it as a link).
            this.note('HTML kept as code');
            out.push(text(n.value.replace(/\s*\n\s*/g, ' '), { ...styles, code: true }, inLink));
          }
          break;
        case 'footnoteReference':
          this.note('footnote kept as text');
          out.push(text(`[^${n.label ?? n.identifier}]`, styles, inLink));
          break;
        default:
          this.note(`${(n as Nodes).type} kept as code`);
          out.push(text(this.sourceOf(n as Nodes).replace(/\s*\n\s*/g, ' '), { ...styles, code: true }, inLink));
      }
    }
    return merged(edgeSpaces(out));
  }

  /** A paragraph: its text, with each picture at its top level as an image block between the text around it. */
  private paragraph(p: Paragraph): MdBlock[] {
    const out: MdBlock[] = [];
    let run: PhrasingContent[] = [];
    const flush = () => {
      const content = this.inline(run);
      const first = content[0];
      if (first?.type === 'text') first.text = first.text.replace(/^\s+/, '');
      const last = content[content.length - 1];
      if (last?.type === 'text') last.text = last.text.replace(/\s+$/, '');
      const kept = merged(content);
      if (kept.length) out.push(this.block('paragraph', kept));
      run = [];
    };
    for (const n of p.children) {
      const image = n.type === 'image' ? n : n.type === 'imageReference' && this.defs.has(n.identifier) ? { url: this.defs.get(n.identifier)!, alt: n.alt ?? '' } : null;
      const tags = n.type === 'html' ? n.value.match(IMG_TAG) : null;
      if (image) {
        flush();
        out.push(this.image((image as Image).url, (image as Image).alt ?? ''));
      } else if (tags && !htmlText(n.type === 'html' ? n.value.replace(IMG_TAG, '') : '') && tags.length) {
        flush();
        for (const tag of tags) out.push(this.image(decodeEntities(attr(tag, 'src') ?? ''), decodeEntities(attr(tag, 'alt') ?? '')));
      } else run.push(n);
    }
    flush();
    return out;
  }

  private image(url: string, caption: string): MdBlock {
    this.stats.images++;
    return this.block('image', undefined, { url, caption });
  }

  /** Raw HTML: its pictures become images (a figure's caption with them); text or code keeps the rest. */
  private html(node: Html): MdBlock[] {
    // Comments and markup that draws nothing (anchors, bare wrappers) are dropped.
    if (htmlShowsNothing(node.value)) return [];
    const n = { ...node, value: withoutComments(node.value).trim() };
    if (/^<hr\b[^>]*>$/i.test(n.value)) return [this.block('divider', undefined)];
    const tags = n.value.match(IMG_TAG) ?? [];
    if (!tags.length) {
      this.note('HTML kept as code');
      return [this.block('codeBlock', [text(n.value, {}, false)], { language: 'html' })];
    }
    const caption = /<figcaption\b[^>]*>([\s\S]*?)<\/figcaption>/i.exec(n.value);
    const out = tags.map((tag, i) =>
      this.image(decodeEntities(attr(tag, 'src') ?? ''), caption && tags.length === 1 && i === 0 ? htmlText(caption[1]) : decodeEntities(attr(tag, 'alt') ?? '')),
    );
    // Text besides the pictures (and a figure's caption) keeps the whole markup as written.
    const rest = htmlText((caption && tags.length === 1 ? n.value.replace(caption[0], '') : n.value).replace(IMG_TAG, ''));
    if (rest) {
      this.note('HTML kept as code');
      out.push(this.block('codeBlock', [text(n.value, {}, false)], { language: 'html' }));
    }
    return out;
  }

  private list(list: List): MdBlock[] {
    return list.children.map((item: ListItem, i) => {
      const type = list.ordered ? 'numberedListItem' : typeof item.checked === 'boolean' ? 'checkListItem' : 'bulletListItem';
      const props: Record<string, unknown> = {};
      if (type === 'checkListItem') props.checked = item.checked === true;
      if (list.ordered && i === 0 && typeof list.start === 'number' && list.start !== 1) props.start = list.start;
      const inner = this.blocks(item.children);
      // The item's first paragraph is its text; what follows hangs below it.
      const head = item.children[0]?.type === 'paragraph' && inner[0]?.type === 'paragraph' ? inner.shift()! : null;
      return this.block(type, head ? head.content : [], props, inner);
    });
  }

  private quote(q: Blockquote): MdBlock {
    const inner = this.blocks(q.children);
    const head = q.children[0]?.type === 'paragraph' && inner[0]?.type === 'paragraph' ? inner.shift()! : null;
    return this.block('quote', head ? head.content : [], {}, inner);
  }

  private code(c: Code): MdBlock {
    this.stats.codeBlocks++;
    // The info string's first word names the language ("rust,ignore" is Rust).
    const language = (c.lang ?? '').split(/[\s,{]/)[0];
    return this.block('codeBlock', c.value ? [text(c.value, {}, false)] : [], language ? { language } : {});
  }

  private table(t: Table): MdBlock {
    const width = Math.max(0, ...t.children.map((r) => r.children.length));
    const align = (i: number) => t.align?.[i] ?? null;
    const cell = (c: TableCell | undefined, i: number) => ({
      type: 'tableCell' as const,
      props: align(i) ? { textAlignment: align(i) } : {},
      content: c ? this.inline(c.children) : [],
    });
    const content: TableContent = {
      type: 'tableContent',
      columnWidths: Array(width).fill(null),
      headerRows: 1,
      rows: t.children.map((r) => ({ cells: Array.from({ length: width }, (_, i) => cell(r.children[i], i)) })),
    };
    return this.block('table', content);
  }

  blocks(nodes: RootContent[]): MdBlock[] {
    const out: MdBlock[] = [];
    for (const n of nodes) {
      switch (n.type) {
        case 'heading':
          out.push(this.block('heading', this.inline(n.children), { level: n.depth }));
          break;
        case 'paragraph':
          out.push(...this.paragraph(n));
          break;
        case 'list':
          out.push(...this.list(n));
          break;
        case 'blockquote':
          out.push(this.quote(n));
          break;
        case 'code':
          out.push(this.code(n));
          break;
        case 'table':
          out.push(this.table(n));
          break;
        case 'thematicBreak':
          out.push(this.block('divider', undefined));
          break;
        case 'html':
          out.push(...this.html(n));
          break;
        case 'definition':
          break;
        case 'footnoteDefinition': {
          this.note('footnote kept as text');
          const inner = this.blocks(n.children);
          const label = text(`[^${n.label ?? n.identifier}]: `, {}, false);
          if (inner[0]?.type === 'paragraph' && Array.isArray(inner[0].content)) inner[0].content = merged([label, ...inner[0].content]);
          else inner.unshift(this.block('paragraph', [label]));
          out.push(...inner);
          break;
        }
        default:
          this.note(`${n.type} kept as code`);
          out.push(this.block('codeBlock', [text(this.sourceOf(n as Nodes), {}, false)]));
      }
    }
    return out;
  }
}

// What may stand before a first heading that gives the title: markup that draws nothing, alone or as a paragraph.
const showsNothing = (n: RootContent) =>
  (n.type === 'html' && htmlShowsNothing(n.value)) ||
  (n.type === 'paragraph' && visibleInline(n.children).every((c) => c.type === 'text' && !c.value.trim()));

const isPicture = (n: PhrasingContent): boolean =>
  n.type === 'image' || n.type === 'imageReference' || n.type === 'html' ||
  ((n.type === 'link' || n.type === 'linkReference') && n.children.length > 0 &&
    n.children.every((c) => isPicture(c) || (c.type === 'text' && !c.value.trim())));

/**
 * A first heading as a title: its text without the pictures in it (logos, badges and the links
 * around them, markup), which stay in the note as a paragraph of their own. Null when no text is left.
 */
function headingTitle(h: Heading): { title: string; pictures: Paragraph | null } | null {
  const shown = visibleInline(h.children);
  const words = shown.filter((c) => !isPicture(c));
  const title = toString({ type: 'paragraph', children: words }).replace(/\s+/g, ' ').trim();
  if (!title) return null;
  const kept = shown.filter(isPicture);
  if (!kept.length) return { title, pictures: null };
  const children: PhrasingContent[] = kept.flatMap((c, i) => (i ? [{ type: 'text', value: ' ' } as PhrasingContent, c] : [c]));
  return { title, pictures: { type: 'paragraph', children } };
}

/**
 * Title, tags and blocks of a Markdown file. The title is the front matter's, else the first
 * heading (before which only comments and link definitions may stand), else the file's name.
 */
export function readMarkdown(path: string, raw: string, makeId: () => string, onPart?: (done: number, total: number) => void): ReadMarkdown {
  const { front, body } = splitFrontMatter(raw.replace(/\r\n?/g, '\n'));
  const base = path.split(/[\\/]/).pop() ?? path;
  let title = front?.title ?? base.replace(/\.(md|markdown|txt)$/i, '');
  const mapper = new Mapper(makeId);
  const parts = markdownParts(body);
  // Link definitions hold for the whole file: each part is read with those of the others that it uses.
  const definitions = parts.length > 1 ? linkDefinitions(body) : new Map<string, string>();
  const blocks: MdBlock[] = [];
  for (const [i, part] of parts.entries()) {
    const used = definitionsUsed(part, definitions);
    const source = used ? `${part}\n\n${used}` : part;
    const tree = parseTree(source);
    mapper.begin(source, tree);
    // What the definitions added after the part gave is not the part's own.
    let nodes: RootContent[] = used ? tree.children.filter((n) => (n.position?.start.offset ?? 0) < part.length) : tree.children;
    if (i === 0) {
      const lead = nodes.find((n) => !showsNothing(n) && n.type !== 'definition');
      const heading = lead?.type === 'heading' ? headingTitle(lead) : null;
      if (heading && (!front?.title || heading.title === front.title)) {
        title = heading.title;
        nodes = nodes.flatMap((n) => (n !== lead ? [n] : heading.pictures ? [heading.pictures] : []));
      }
    }
    blocks.push(...mapper.blocks(nodes));
    onPart?.(i + 1, parts.length);
  }
  const leftOut = (front?.other ?? []).map((k) => `front matter “${k}”`);
  for (const [kind, n] of mapper.stats.leftOut) leftOut.push(n > 1 ? `${kind} (${n}×)` : kind);
  return {
    title,
    tags: front?.tags ?? [],
    blocks: blocks.length ? blocks : [mapper.block('paragraph', [])],
    leftOut,
    codeBlocks: mapper.stats.codeBlocks,
  };
}

// The parser's time grows faster than the text on long runs of some constructs (quotes,
// footnotes): a long file is read in parts of about this many characters.
const PART_SIZE = 16_000;

const FENCE = /^ {0,3}(`{3,}|~{3,})/;
const RAW_HTML_START = /^ {0,3}(<!--|<\?|<![A-Za-z]|<!\[CDATA\[|<(?:pre|script|style|textarea)(?:\s|>|$))/i;
const RAW_HTML_END: [RegExp, RegExp][] = [
  [/^ {0,3}<!--/, /-->/],
  [/^ {0,3}<\?/, /\?>/],
  [/^ {0,3}<!\[CDATA\[/, /\]\]>/],
  [/^ {0,3}<![A-Za-z]/, />/],
  [/^ {0,3}<(?:pre|script|style|textarea)/i, /<\/(?:pre|script|style|textarea)>/i],
];

/**
 * Walks the lines of a body, telling for each whether it is text of the document's own flow (true)
 * or lies in a fence or a block of raw HTML that may hold anything, blank lines included (false).
 */
function eachLine(lines: string[], visit: (line: string, i: number, open: boolean) => void) {
  let fence: string | null = null;
  let htmlEnd: RegExp | null = null;
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    if (fence) {
      const m = FENCE.exec(line);
      if (m && m[1][0] === fence[0] && m[1].length >= fence.length && !line.slice(m[0].length).trim()) fence = null;
      visit(line, i, false);
      continue;
    }
    if (htmlEnd) {
      if (htmlEnd.test(line)) htmlEnd = null;
      visit(line, i, false);
      continue;
    }
    visit(line, i, true);
    const m = FENCE.exec(line);
    if (m) fence = m[1];
    else if (RAW_HTML_START.test(line)) {
      const end = RAW_HTML_END.find(([open]) => open.test(line))?.[1] ?? null;
      const opened = line.replace(/^ {0,3}/, '');
      htmlEnd = end && !end.test(opened.slice(opened.startsWith('<!--') ? 4 : 1)) ? end : null;
    }
  }
}

/**
 * The file cut into parts at places where no construct goes on: a blank line followed by a line
 * that starts at the margin (so no list, quote or indented code continues), outside fences and
 * raw HTML that may hold blank lines.
 */
export function markdownParts(body: string): string[] {
  if (body.length <= PART_SIZE) return [body];
  const lines = body.split('\n');
  const parts: string[] = [];
  let start = 0;
  let size = 0;
  eachLine(lines, (line, i, open) => {
    size += line.length + 1;
    if (open && size >= PART_SIZE && i > start && !lines[i - 1].trim() && /^[^\s>|*+\-\d]/.test(line) && !/^\[\^/.test(line)) {
      parts.push(lines.slice(start, i).join('\n'));
      start = i;
      size = line.length + 1;
    }
  });
  parts.push(lines.slice(start).join('\n'));
  return parts;
}

// A link definition alone on its line: label, address, and an optional title.
const DEFINITION = /^ {0,3}\[(?!\^)((?:[^\[\]\\\n]|\\.){1,999})\]:[ \t]*(?:<[^<>\n]*>|[^\s<][^\s]*)(?:[ \t]+(?:"[^"\n]*"|'[^'\n]*'|\([^()\n]*\)))?[ \t]*$/;
const labelKey = (label: string) => label.trim().replace(/\s+/g, ' ').toLowerCase();

/**
 * The file's link definitions by label (the first of each counts, as in the parser). A line in a
 * fence or raw HTML is not one, nor is one that would go on a paragraph.
 */
function linkDefinitions(body: string): Map<string, string> {
  const byLabel = new Map<string, string>();
  const lines = body.split('\n');
  let after = true;
  eachLine(lines, (line, _i, open) => {
    const m = open && after ? DEFINITION.exec(line) : null;
    if (m && !byLabel.has(labelKey(m[1]))) byLabel.set(labelKey(m[1]), line.trim());
    after = !!m || !line.trim() || (open && /^ {0,3}#{1,6}(\s|$)/.test(line)) || !open;
  });
  return byLabel;
}

/** The definitions a part refers to (by a bracketed label in it), one a line; '' for none. */
function definitionsUsed(part: string, definitions: Map<string, string>): string {
  if (!definitions.size) return '';
  const used: string[] = [];
  const seen = new Set<string>();
  for (const m of part.matchAll(/\[((?:[^\[\]\\]|\\.){1,999})\]/g)) {
    const key = labelKey(m[1]);
    const line = definitions.get(key);
    if (line && !seen.has(key)) {
      seen.add(key);
      used.push(line);
    }
  }
  return used.join('\n');
}

// ---- export ---------------------------------------------------------------------------------------

type AnyBlock = { type?: unknown; props?: Record<string, unknown>; content?: unknown; children?: unknown };
type Styled = { text: string; styles: Styles; href?: string; linkId?: number };

/** The file behind an address of the asset store, or the address itself. */
export function imageAddress(url: string): string {
  const m = /^(?:asset:\/\/localhost\/|\/asset\/)(.+)$/.exec(url);
  if (!m) return url;
  try {
    return decodeURIComponent(m[1]);
  } catch {
    return url;
  }
}

const STYLE_ORDER = ['bold', 'italic', 'strike'] as const;

/** Inline items as flat styled runs (each remembering its link), spaces at the ends of a style kept outside it. */
function runs(content: unknown, lineBreak: string | null): Styled[] {
  const out: Styled[] = [];
  let links = 0;
  const add = (t: string, styles: Record<string, unknown> | undefined, href?: string, linkId?: number) => {
    const s: Styles = {};
    if (styles?.code === true) s.code = true;
    else for (const k of STYLE_ORDER) if (styles?.[k] === true) s[k] = true;
    const parts = lineBreak === null ? t.split('\n') : [t.replace(/\n/g, lineBreak)];
    parts.forEach((part, i) => {
      if (i > 0) out.push({ text: '\n', styles: {}, href, linkId });
      if (s.code || !Object.keys(s).length) return void (part && out.push({ text: part, styles: s, href, linkId }));
      const lead = /^\s*/.exec(part)![0];
      const core = part.trim();
      const trail = core ? /\s*$/.exec(part)![0] : '';
      if (lead) out.push({ text: lead, styles: {}, href, linkId });
      if (core) out.push({ text: core, styles: s, href, linkId });
      if (trail) out.push({ text: trail, styles: {}, href, linkId });
    });
  };
  const walk = (items: unknown, href?: string, linkId?: number) => {
    if (typeof items === 'string') return add(items, {}, href, linkId);
    if (!Array.isArray(items)) return;
    for (const it of items) {
      if (typeof it === 'string') add(it, {}, href, linkId);
      else if (it && typeof it === 'object') {
        const item = it as { type?: unknown; text?: unknown; content?: unknown; href?: unknown; styles?: Record<string, unknown> };
        if (item.type === 'hardBreak' || item.type === 'lineBreak') add('\n', {}, href, linkId);
        else if (item.type === 'link' && typeof item.href === 'string' && item.href && href === undefined) walk(item.content, item.href, ++links);
        else if (typeof item.text === 'string') add(item.text, item.styles, href, linkId);
        else walk(item.content, href, linkId);
      }
    }
  };
  walk(content);
  return out;
}

/** Styled runs as phrasing nodes: each style wraps the longest stretch that carries it. */
function phrasing(list: Styled[], depth = 0): PhrasingContent[] {
  const out: PhrasingContent[] = [];
  let i = 0;
  while (i < list.length) {
    const r = list[i];
    if (depth === 0 && r.linkId !== undefined) {
      let j = i;
      while (j < list.length && list[j].linkId === r.linkId) j++;
      out.push({ type: 'link', url: r.href!, children: phrasing(list.slice(i, j), 1) } as Link);
      i = j;
      continue;
    }
    const style = STYLE_ORDER.find((k) => r.styles[k]);
    if (style) {
      let j = i;
      while (j < list.length && list[j].styles[style] && (depth > 0 || list[j].linkId === r.linkId)) j++;
      const inner = list.slice(i, j).map((x) => ({ ...x, styles: { ...x.styles, [style]: undefined } }));
      const children = phrasing(inner, depth + 1);
      out.push(style === 'bold' ? { type: 'strong', children } : style === 'italic' ? { type: 'emphasis', children } : { type: 'delete', children });
      i = j;
      continue;
    }
    if (r.styles.code) out.push({ type: 'inlineCode', value: r.text });
    else if (r.text === '\n') out.push({ type: 'break' });
    else out.push({ type: 'text', value: r.text });
    i++;
  }
  return out;
}

const inlineNodes = (content: unknown, lineBreak: string | null = null) => phrasing(runs(content, lineBreak));

function plainText(content: unknown): string {
  return runs(content, null).map((r) => r.text).join('');
}

const LIST_TYPES = new Set(['bulletListItem', 'numberedListItem', 'checkListItem']);

function toTree(list: unknown): RootContent[] {
  if (!Array.isArray(list)) return [];
  const out: RootContent[] = [];
  let open: List | null = null;
  for (const raw of list as AnyBlock[]) {
    if (!raw || typeof raw !== 'object') continue;
    const type = String(raw.type ?? '');
    const props = raw.props ?? {};
    const children = toTree(raw.children);
    if (LIST_TYPES.has(type)) {
      const ordered = type === 'numberedListItem';
      if (!open || open.ordered !== ordered) {
        const start: number | undefined = ordered && typeof props.start === 'number' ? props.start : undefined;
        open = { type: 'list', ordered, start: ordered ? (start ?? 1) : undefined, spread: false, children: [] };
        out.push(open);
      }
      const inline = inlineNodes(raw.content);
      const item: ListItem = {
        type: 'listItem', spread: false, checked: type === 'checkListItem' ? props.checked === true : undefined,
        children: [...(inline.length ? [{ type: 'paragraph', children: inline } as Paragraph] : []), ...(children as ListItem['children'])],
      };
      open.children.push(item);
      continue;
    }
    open = null;
    switch (type) {
      case 'heading': {
        const depth = Math.min(6, Math.max(1, Math.round(Number(props.level) || 1))) as 1 | 2 | 3 | 4 | 5 | 6;
        out.push({ type: 'heading', depth, children: inlineNodes(raw.content, ' ') }, ...children);
        break;
      }
      case 'quote': {
        const inline = inlineNodes(raw.content);
        out.push({ type: 'blockquote', children: [...(inline.length ? [{ type: 'paragraph', children: inline } as Paragraph] : []), ...(children as Blockquote['children'])] });
        break;
      }
      case 'codeBlock': {
        const lang = typeof props.language === 'string' && props.language !== 'text' ? props.language : null;
        out.push({ type: 'code', lang, value: plainText(raw.content) }, ...children);
        break;
      }
      case 'image': {
        const url = typeof props.url === 'string' ? props.url : '';
        const caption = typeof props.caption === 'string' ? props.caption : '';
        if (url) out.push({ type: 'paragraph', children: [{ type: 'image', url: imageAddress(url), alt: caption }] });
        out.push(...children);
        break;
      }
      case 'divider':
        out.push({ type: 'thematicBreak' }, ...children);
        break;
      case 'table': {
        const table = tableNode(raw.content);
        if (table) out.push(table);
        out.push(...children);
        break;
      }
      default: {
        const inline = inlineNodes(raw.content);
        if (inline.length) out.push({ type: 'paragraph', children: inline });
        out.push(...children);
      }
    }
  }
  return out;
}

// A table row is one line: a line break in a cell is written as the HTML that reads back as one.
function cellBreaks(nodes: PhrasingContent[]): PhrasingContent[] {
  return nodes.map((n) => {
    if (n.type === 'break') return { type: 'html', value: '<br>' };
    if ('children' in n) return { ...n, children: cellBreaks(n.children as PhrasingContent[]) } as PhrasingContent;
    return n;
  });
}

function tableNode(content: unknown): Table | null {
  if (!content || typeof content !== 'object' || Array.isArray(content)) return null;
  const rows = (content as { rows?: unknown }).rows;
  if (!Array.isArray(rows) || !rows.length) return null;
  const cellsOf = (r: unknown) => (r && typeof r === 'object' && Array.isArray((r as { cells?: unknown }).cells) ? ((r as { cells: unknown[] }).cells) : []);
  const width = Math.max(1, ...rows.map((r) => cellsOf(r).length));
  const cellOf = (c: unknown) => (c && typeof c === 'object' && !Array.isArray(c) && (c as { type?: unknown }).type === 'tableCell' ? c as { content?: unknown; props?: Record<string, unknown> } : { content: c });
  const align = Array.from({ length: width }, (_, i) => {
    const a = cellOf(cellsOf(rows[0])[i]).props?.textAlignment;
    return a === 'left' || a === 'center' || a === 'right' ? a : null;
  });
  return {
    type: 'table',
    align,
    children: rows.map((r) => ({
      type: 'tableRow',
      children: Array.from({ length: width }, (_, i) => ({ type: 'tableCell', children: cellBreaks(inlineNodes(cellOf(cellsOf(r)[i]).content)) }) as TableCell),
    })),
  };
}

const gfmWrite = gfmToMarkdown({ tablePipeAlign: false });
const writeTable = (gfmWrite.extensions ?? []).map((e) => e.handlers?.table).find((h) => h !== undefined)!;

const WRITE_OPTIONS: ToMarkdownOptions = {
  extensions: [gfmWrite],
  // The rule under a table's header as three dashes a column, as people write it.
  handlers: {
    table: (...args) => {
      const [head, rule, ...rest] = writeTable(...args).split('\n');
      return [head, rule?.replace(/(:?)-+(:?)/g, (_, a: string, b: string) => `${a}---${b}`), ...rest].join('\n');
    },
  },
  bullet: '-',
  bulletOther: '*',
  emphasis: '*',
  strong: '*',
  fence: '`',
  fences: true,
  listItemIndent: 'one',
  rule: '-',
  incrementListMarker: false,
};

/** The note as Markdown: the title as its first heading, then the blocks. */
export function noteMarkdown(title: string, blocks: unknown): string {
  const children: RootContent[] = [];
  if (title.trim()) children.push({ type: 'heading', depth: 1, children: [{ type: 'text', value: title }] });
  children.push(...toTree(blocks));
  if (!children.length) return '\n';
  return `${toMarkdown({ type: 'root', children }, WRITE_OPTIONS).trim()}\n`;
}
