// Markdown to an HTML tree (hast) through the same pipeline the page's Markdown views draw with, so
// that the tree can be made in a worker and drawn on the page as if parsed there.
import Markdown from 'react-markdown';
import remarkGfm from 'remark-gfm';
import rehypeRaw from 'rehype-raw';
import rehypeSanitize from 'rehype-sanitize';
import type { Root } from 'hast';

/** 'model': model and agent text, raw HTML not drawn. 'document': a file's Markdown, its raw HTML drawn, sanitised. */
export type Flavour = 'model' | 'document';

export const remarkPlugins = [remarkGfm];

type Node = { position?: unknown; children?: Node[] };

function stripPositions(node: Node): void {
  delete node.position;
  if (node.children) for (const c of node.children) stripPositions(c);
}

/** The tree the Markdown view would draw for `text`, with no source positions (they are not drawn). */
export function parseMarkdown(text: string, flavour: Flavour): Root {
  let tree: Root = { type: 'root', children: [] };
  // The last plug-in takes the finished tree and leaves nothing for the view to build.
  const take = () => (t: Root): Root => {
    tree = t;
    return { type: 'root', children: [] };
  };
  Markdown({
    children: text,
    remarkPlugins,
    rehypePlugins: flavour === 'document' ? [rehypeRaw, rehypeSanitize, take] : [rehypeSanitize, take],
  });
  stripPositions(tree as Node);
  return tree;
}
