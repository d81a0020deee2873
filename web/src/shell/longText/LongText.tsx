// Model, agent, tool and document text drawn at a bounded cost whatever its size: a text longer than
// a screenful or two shows its first piece with "Show all" (which draws the rest a piece a frame),
// Markdown is parsed off the page's thread (see parser), a long line is cut into pieces like any
// other text, and no link in it moves the desktop's page (see links). A short text is drawn exactly
// as one Markdown view (or one run of text) would draw it.
import { memo, useEffect, useMemo, useState, type CSSProperties, type HTMLAttributes, type MouseEvent, type ReactNode } from 'react';
import ReactMarkdown, { type Components } from 'react-markdown';
import type { Root } from 'hast';
import { invoke } from '../../lib/transport';
import { errorText } from '../errors';
import { toast } from '../toasts';
import { containLinkClick, type LinkBase, type LinkHandlers } from './links';
import type { Flavour } from './parse';
import { useMarkdownTree } from './parser';
import { allSlices, firstSlice, type Piece, type TextKind } from './slices';

export const openInBrowser = (url: string) =>
  void invoke('plugin:opener|open_url', { url }).catch((e) => toast.error("Couldn't open the browser", { body: errorText(e) }));

const WEB_ONLY: LinkHandlers = { web: openInBrowser };

/** A tree made elsewhere, drawn by the same Markdown view (its components and address checks). */
const TreeView = memo(function TreeView({ tree, components }: { tree: Root; components?: Components }) {
  const plugins = useMemo(() => [() => () => tree], [tree]);
  return <ReactMarkdown rehypePlugins={plugins} components={components}>{''}</ReactMarkdown>;
});

const MarkdownPiece = memo(function MarkdownPiece({ text, flavour, components }: { text: string; flavour: Flavour; components?: Components }) {
  const { tree } = useMarkdownTree(text, flavour);
  // Until its first tree comes (or when it never will), the piece shows as it was written.
  if (!tree) return <div data-unparsed className="whitespace-pre-wrap break-words">{text}</div>;
  return <TreeView tree={tree} components={components} />;
});

// A piece out of view is neither laid out nor painted.
const SLICE_STYLE: CSSProperties = { contentVisibility: 'auto', containIntrinsicSize: 'auto 480px' };

// Texts whose "Show all" was pressed, by the key their view gave, while the page lives.
const opened = new Set<string>();

const count = (n: number) => n.toLocaleString('en-US');

export interface LongTextProps extends Omit<HTMLAttributes<HTMLElement>, 'children'> {
  text: string;
  kind?: TextKind;
  flavour?: Flavour;
  components?: Components;
  /** How a piece is drawn (default: Markdown through the worker, or plain text as it is). */
  piece?: (text: string, index: number) => ReactNode;
  links?: LinkHandlers;
  linkBase?: LinkBase;
  /** false: the whole text is drawn (a piece a frame), with no "Show all". */
  collapse?: boolean;
  /** Keeps "Show all" pressed when the view is drawn again (a list that draws only what shows). */
  remember?: string;
  as?: 'div' | 'article' | 'pre';
}

export function LongText({
  text, kind = 'markdown', flavour = 'model', components, piece, links = WEB_ONLY, linkBase, collapse = true, remember, as: Tag = 'div',
  onClickCapture, ...rest
}: LongTextProps) {
  const [shownAll, setExpanded] = useState(() => !!remember && opened.has(remember));
  const expanded = shownAll || !collapse;
  const head = useMemo(() => (expanded ? null : firstSlice(text, kind)), [text, kind, expanded]);
  const all = useMemo(() => (expanded ? allSlices(text, kind) : null), [text, kind, expanded]);
  const [drawn, setDrawn] = useState(1);
  const total = all?.length ?? 1;
  // One more piece a frame, so that "Show all" on any size costs each frame one piece.
  useEffect(() => {
    if (drawn >= total) return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const frame = requestAnimationFrame(() => {
      timer = setTimeout(() => setDrawn((d) => d + 1), 0);
    });
    return () => {
      cancelAnimationFrame(frame);
      if (timer) clearTimeout(timer);
    };
  }, [drawn, total]);

  const draw = (p: Piece, i: number) =>
    piece ? piece(p.text, i) : kind === 'markdown' ? <MarkdownPiece text={p.text} flavour={flavour} components={components} /> : p.text;
  const onClick = (e: MouseEvent<HTMLElement>) => {
    onClickCapture?.(e);
    containLinkClick(e, links, linkBase);
  };
  const showAll = () => {
    if (remember) opened.add(remember);
    setDrawn(1);
    setExpanded(true);
  };
  const showLess = () => {
    if (remember) opened.delete(remember);
    setExpanded(false);
  };
  const pieces = all ? all.slice(0, drawn) : [head!.piece];
  return (
    <Tag {...rest} onClickCapture={onClick} onAuxClick={(e) => containLinkClick(e, {})} onSubmitCapture={(e) => e.preventDefault()}>
      {total === 1 && !head?.hiddenChars
        ? draw(pieces[0], 0)
        : pieces.map((p, i) => (
            <div key={i} data-slice data-table={(p.table && all) || undefined} style={all ? SLICE_STYLE : undefined}
              className={p.table && all ? `[&_table]:w-full [&_table]:table-fixed ${p.continued ? '[&_thead]:hidden' : ''}` : undefined}>
              {draw(p, i)}
            </div>
          ))}
      {head && head.hiddenChars > 0 ? (
        <span data-long-text-more className="mt-1 flex items-center gap-2 whitespace-normal text-xs text-fg-dim">
          <button type="button" data-show-all onClick={showAll} className="rounded border border-line px-2 py-0.5 font-semibold text-accent hover:bg-white/5">Show all</button>
          <span>{head.hiddenLines > 1 ? `${count(head.hiddenLines)} more lines` : `${count(head.hiddenChars)} more characters`}</span>
        </span>
      ) : null}
      {all && total > 1 && (collapse || drawn < total) ? (
        <span data-long-text-end className="mt-1 flex items-center gap-2 whitespace-normal text-xs text-fg-dim">
          {collapse ? <button type="button" data-show-less onClick={showLess} className="rounded border border-line px-2 py-0.5 font-semibold text-accent hover:bg-white/5">Show less</button> : null}
          {drawn < total ? <span data-drawing>Drawing… {Math.floor((drawn / total) * 100)} %</span> : null}
        </span>
      ) : null}
    </Tag>
  );
}
