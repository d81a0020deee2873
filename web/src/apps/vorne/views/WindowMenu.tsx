// The editor's menus are drawn on the page's own layer. Inside a window they would be positioned
// against the window (its blurred backdrop makes it the box of fixed children) and cut at its
// edges, so they opened shifted by the window's offset and ran off its bottom.
import type { ComponentProps } from 'react';
import { createPortal } from 'react-dom';
import { Menu, type MenuArea } from '../../../shell/Menu';

/** The page rectangle of the window that holds `el`, or none outside a window. */
export function windowArea(el: Element | null | undefined): MenuArea | undefined {
  const win = el?.closest('[data-window]');
  if (!win) return undefined;
  const r = win.getBoundingClientRect();
  return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
}

export function WindowMenu(props: ComponentProps<typeof Menu>) {
  return createPortal(<Menu {...props} />, document.body);
}
