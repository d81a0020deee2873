// A windowed list: once long, only the rows that meet the viewport (and a margin around it) are
// in the page; the rest is two spacers of their measured or estimated height. Rows are measured as
// they show, are memoized on their item, and keep the reader's place when rows above them change
// height. With `stickToBottom` the list follows new rows while the reader is at the bottom.
import {
  memo, useCallback, useEffect, useImperativeHandle, useLayoutEffect, useMemo, useRef, useState,
  type CSSProperties, type ReactNode, type Ref, type RefObject, type UIEvent,
} from 'react';
import { rowOffsets, visibleRange } from './windowing';

export interface VirtualListHandle {
  element: HTMLElement | null;
  scrollToBottom(): void;
}

export interface VirtualListProps<T> {
  items: readonly T[];
  itemKey(item: T, index: number): string;
  /** Keep it stable (module-level or useCallback): a new function draws every row again. */
  renderItem(item: T, index: number): ReactNode;
  /** Whatever rows read beside their item (a selection, an accent): rows redraw when it changes. */
  rowContext?: unknown;
  /** The height assumed for a row not yet measured. */
  estimate?: number;
  /** Space below each row, in pixels. */
  gap?: number;
  /** Pixels drawn beyond each edge of the viewport. */
  overscan?: number;
  /** Lists shorter than this are drawn whole. */
  windowFrom?: number;
  stickToBottom?: boolean;
  /** Within this distance of the bottom the reader counts as being at the bottom. */
  followPx?: number;
  before?: ReactNode;
  after?: ReactNode;
  className?: string;
  style?: CSSProperties;
  role?: string;
  'aria-label'?: string;
  rowClassName?: string;
  onScroll?(e: UIEvent<HTMLDivElement>): void;
  handle?: Ref<VirtualListHandle>;
  /**
   * The list is a section of this scrolling element instead of scrolling itself. Rows then keep no
   * anchor of their own (sections would fight over it): give them a steady height.
   */
  scrollParent?: RefObject<HTMLElement | null>;
  [data: `data-${string}`]: string | boolean | number | undefined;
}

interface RowProps {
  item: unknown;
  index: number;
  rowKey: string;
  render(item: unknown, index: number): ReactNode;
  context: unknown;
  gap: number;
  className?: string;
  track(el: HTMLElement, key: string): () => void;
}

const Row = memo(function Row({ item, index, rowKey, render, gap, className, track }: RowProps) {
  const ref = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => track(ref.current!, rowKey), [track, rowKey]);
  return (
    <div ref={ref} data-row-key={rowKey} className={className} style={{ display: 'flow-root', paddingBottom: gap || undefined }}>
      {render(item, index)}
    </div>
  );
});

export function VirtualList<T>(props: VirtualListProps<T>) {
  const {
    items, itemKey, renderItem, rowContext, estimate = 40, gap = 0, overscan = 600, windowFrom = 60,
    stickToBottom = false, followPx = 64, before, after, className, style, role, rowClassName, onScroll, handle, scrollParent,
  } = props;
  const data = Object.fromEntries(Object.entries(props).filter(([k]) => k.startsWith('data-')));

  const own = useRef<HTMLDivElement>(null);
  const external = !!scrollParent;
  const scroller = useMemo(
    () => ({
      get current(): HTMLElement | null {
        return scrollParent ? scrollParent.current : own.current;
      },
    }),
    [scrollParent],
  );
  const topSpacer = useRef<HTMLDivElement>(null);
  const heights = useRef(new Map<string, number>());
  // Rows not yet measured are assumed as tall as the measured ones on average.
  const measured = useRef({ sum: 0, count: 0 });
  const rowEls = useRef(new Map<string, HTMLElement>());
  const elKeys = useRef(new WeakMap<Element, string>());
  const atBottom = useRef(true);
  const lastTop = useRef(0);
  const anchor = useRef<{ key: string; at: number } | null>(null);
  const [version, setVersion] = useState(0);
  const [range, setRange] = useState<{ start: number; end: number }>(() =>
    stickToBottom ? { start: Math.max(0, items.length - 20), end: items.length } : { start: 0, end: Math.min(items.length, 40) },
  );

  const keys = useMemo(() => items.map((it, i) => itemKey(it, i)), [items, itemKey]);
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const offsets = useMemo(() => {
    const m = measured.current;
    return rowOffsets(keys, heights.current, m.count ? m.sum / m.count : estimate + gap);
  }, [keys, version, estimate, gap]);
  const live = useRef({ keys, offsets, windowFrom, overscan, stickToBottom, followPx, external });
  live.current = { keys, offsets, windowFrom, overscan, stickToBottom, followPx, external };

  /** Where the first row starts inside the scrolled content. */
  const rowsTop = (el: HTMLElement) => {
    const spacer = topSpacer.current;
    if (!spacer) return 0;
    return spacer.getBoundingClientRect().top - el.getBoundingClientRect().top - el.clientTop + el.scrollTop;
  };

  const updateRange = useCallback(() => {
    const el = scroller.current;
    if (!el) return;
    const l = live.current;
    const next = visibleRange(l.offsets, el.scrollTop - rowsTop(el), el.clientHeight, l.overscan, l.windowFrom);
    setRange((r) => (r.start === next.start && r.end === next.end ? r : next));
  }, [scroller]);

  /** The first drawn row that reaches into the viewport, and where its top is in the viewport. */
  const recordAnchor = useCallback(() => {
    const el = scroller.current;
    if (!el) return;
    const top = el.getBoundingClientRect().top;
    anchor.current = null;
    for (const [key, row] of rowEls.current) {
      const r = row.getBoundingClientRect();
      if (r.bottom > top) {
        if (!anchor.current || r.top - top < anchor.current.at) anchor.current = { key, at: r.top - top };
      }
    }
  }, [scroller]);

  /** After rows changed: follow the bottom, or keep the anchor row where the reader saw it. */
  const settle = useCallback(() => {
    const el = scroller.current;
    if (!el) return;
    const l = live.current;
    if (l.external) return;
    if (l.stickToBottom && atBottom.current) {
      const bottom = el.scrollHeight - el.clientHeight;
      if (Math.abs(el.scrollTop - bottom) > 0.5) el.scrollTop = bottom;
      return;
    }
    const a = anchor.current;
    const row = a && rowEls.current.get(a.key);
    if (a && row) {
      const at = row.getBoundingClientRect().top - el.getBoundingClientRect().top;
      if (Math.abs(at - a.at) > 0.5) el.scrollTop += at - a.at;
    }
  }, [scroller]);

  // One observer for every drawn row and the scroller itself.
  const observer = useMemo(
    () =>
      typeof ResizeObserver === 'undefined'
        ? null
        : new ResizeObserver((entries) => {
            let changed = false;
            for (const e of entries) {
              const key = elKeys.current.get(e.target);
              if (key === undefined) {
                changed = true; // the scroller
                continue;
              }
              const h = e.borderBoxSize?.[0]?.blockSize ?? (e.target as HTMLElement).getBoundingClientRect().height;
              const was = heights.current.get(key);
              if (was === undefined || Math.abs(was - h) > 0.5) {
                const m = measured.current;
                if (was === undefined) m.count++;
                m.sum += h - (was ?? 0);
                heights.current.set(key, h);
                changed = true;
              }
            }
            if (!changed) return;
            settle();
            setVersion((v) => v + 1);
          }),
    [settle],
  );

  const track = useCallback(
    (el: HTMLElement, key: string) => {
      rowEls.current.set(key, el);
      elKeys.current.set(el, key);
      observer?.observe(el);
      return () => {
        observer?.unobserve(el);
        if (rowEls.current.get(key) === el) rowEls.current.delete(key);
        // A focused row that scrolls out of the window hands focus to the list, not to the page.
        if (el.contains(document.activeElement)) scroller.current?.focus({ preventScroll: true });
      };
    },
    [observer, scroller],
  );

  // The scroller is watched (its size, and its scrolling when it is a parent) from the first
  // moment it exists. A parent's element is given to its ref only after the layout effects of
  // the children mounted with it, so a list mounted together with its scrolling parent finds no
  // element in its first layout effect: it looks again after every draw and once the commit is
  // complete, and the window follows the parent's scrolling from then on.
  const watched = useRef<{ el: HTMLElement; off(): void } | null>(null);
  const watch = useCallback(() => {
    const el = scroller.current;
    if (watched.current?.el === el) return;
    watched.current?.off();
    watched.current = null;
    if (!el) return;
    observer?.observe(el);
    const onParentScroll = () => updateRange();
    if (external) el.addEventListener('scroll', onParentScroll, { passive: true });
    watched.current = {
      el,
      off: () => {
        observer?.unobserve(el);
        if (external) el.removeEventListener('scroll', onParentScroll);
      },
    };
    updateRange();
  }, [observer, scroller, external, updateRange]);
  useLayoutEffect(watch);
  useEffect(watch);
  useEffect(
    () => () => {
      watched.current?.off();
      watched.current = null;
      observer?.disconnect();
    },
    [observer],
  );

  // After rows or their heights changed: settle the scroll, then make sure the drawn rows are the
  // ones in view. Not after a draw that only moved the window: rows drawn for the first time are
  // measured next, and settling on their guessed heights could move the window back and forth.
  useLayoutEffect(() => {
    settle();
    updateRange();
    recordAnchor();
  }, [keys, version, before, after, settle, updateRange, recordAnchor]);

  useImperativeHandle(
    handle,
    () => ({
      get element() {
        return scroller.current;
      },
      scrollToBottom() {
        atBottom.current = true;
        setVersion((v) => v + 1);
      },
    }),
    [updateRange, scroller],
  );

  const start = Math.min(range.start, keys.length);
  const end = Math.min(Math.max(range.end, start), keys.length);
  const rows: ReactNode[] = [];
  for (let i = start; i < end; i++) {
    rows.push(
      <Row key={keys[i]} item={items[i]} index={i} rowKey={keys[i]} render={renderItem as RowProps['render']}
        context={rowContext} gap={gap} className={rowClassName} track={track} />,
    );
  }

  const content = (
    <>
      {before}
      <div ref={topSpacer} aria-hidden style={{ height: offsets[start] }} />
      {rows}
      <div aria-hidden style={{ height: offsets[keys.length] - offsets[end] }} />
      {after}
    </>
  );
  if (external) {
    return <div {...data} role={role} aria-label={props['aria-label']} className={className} style={style}>{content}</div>;
  }
  return (
    <div
      {...data}
      ref={own}
      role={role}
      aria-label={props['aria-label']}
      tabIndex={-1}
      className={className}
      style={{ outline: 'none', ...style, overflowAnchor: 'none' }}
      onScroll={(e) => {
        const el = e.currentTarget;
        // Only the reader leaves the bottom, by scrolling up. A scroll to the bottom that the list
        // made itself can be reported after rows have grown again (a stream that adds rows every
        // frame), when the end is already further down: that is no reason to stop following.
        const top = el.scrollTop;
        if (el.scrollHeight - top - el.clientHeight <= live.current.followPx) atBottom.current = true;
        else if (top < lastTop.current - 0.5) atBottom.current = false;
        lastTop.current = top;
        updateRange();
        recordAnchor();
        onScroll?.(e);
      }}
    >
      {content}
    </div>
  );
}
