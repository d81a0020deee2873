// Whether the page is drawn through a compositor, which what draws on the GPU depends on.

/**
 * Whether the page is drawn through a compositor. Without one (WebKit without hardware
 * acceleration, as where OpenGL is drawn in software) a WebGL canvas's new frame reaches the
 * screen only when something else repaints that part of the window, so a terminal drawn by the
 * GPU renderer showed its output seconds late, or at the next click. The media feature answers
 * whether 3D transforms, and so composited layers, are drawn.
 */
export function pageComposites(): boolean {
  return typeof matchMedia !== 'function' || matchMedia('(-webkit-transform-3d)').matches;
}
