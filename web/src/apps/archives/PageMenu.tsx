// A shell menu drawn on the page's own layer: a window's blurred backdrop makes fixed children
// position against the window and clips them, so menus opened inside it are portalled out.
import type { ComponentProps } from 'react';
import { createPortal } from 'react-dom';
import { Menu } from '../../shell/Menu';

export function PageMenu(props: ComponentProps<typeof Menu>) {
  return createPortal(<Menu {...props} />, document.body);
}
