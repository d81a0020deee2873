// A terminal's session: the emulator, the pseudo-terminal it drives and the listeners that tie them
// together. Sessions are owned here, by pty id, not by the views that show them: a view attaches the
// session's screen and detaches it again, so that nothing a layout does (a panel hidden, a split, the
// screen locked, the window closed, another project shown) ends the program in it. Only `endSession`
// does, which the editor calls when the terminal's tab or the editor itself goes.
import { Terminal } from '@xterm/xterm';
import { FitAddon } from '@xterm/addon-fit';
import { WebLinksAddon } from '@xterm/addon-web-links';
import { WebglAddon } from '@xterm/addon-webgl';
import { Unicode11Addon } from '@xterm/addon-unicode11';
import '@xterm/xterm/css/xterm.css';
import './terminal.css';
import { nativeCommands } from '../../../lib/commands.generated';
import { listen, type Unlisten } from '../../../lib/transport';
import { errorText } from '../../../shell/errors';
import { pageComposites } from '../../../lib/compositing';
import { claimKeys, passesTerminal } from '../../../shell/hotkeys';
import { focusWhenOpened, liveSessions } from './store';
import { InputQueue } from './inputQueue';
import { editorTakesKey, terminalClaims, terminalKey } from './keys';

export const RED = (s: string) => `\x1b[31m${s}\x1b[0m`;
export const GREY = (s: string) => `\x1b[90m${s}\x1b[0m`;

export interface SessionOptions {
  ptyId: string;
  /** The id of the project whose tab shows the session. */
  project: string;
  open(cols: number, rows: number): Promise<unknown>;
  /** Lines written when opening fails; the default is one red "Failed to start: " line. */
  launchError?(error: string): string[];
  exitLine: string;
  onOpened?(session: DavaduruSession): void;
  onClosed?(): void;
}

/** Lines the emulator keeps beyond its screen; the native side is told, so that it knows which lines of a flood could never be shown. */
const SCROLLBACK = 5000;
/** Output taken by the emulator is acknowledged in steps of this many UTF-16 units: the native side sends no more than about a megabyte ahead of them. */
const ACK_STEP = 128 * 1024;

const FONT = '"JetBrains Mono", "DejaVu Sans Mono", ui-monospace, "Cascadia Code", Menlo, monospace';

export class DavaduruSession {
  readonly term: Terminal;
  private fit = new FitAddon();
  private offs: Unlisten[] = [];
  private opened = false;
  private disposed = false;
  private sent = { cols: 0, rows: 0 };
  private resizeTimer: ReturnType<typeof setTimeout> | undefined;
  private observer: ResizeObserver | null = null;
  private entry: { project: string; lines(): string[]; focus(): void };
  private unclaim: () => void;
  /** The element the emulator draws into; it moves between the views that show this session. */
  private readonly host = document.createElement('div');
  private view: HTMLElement | null = null;
  private state = 'opening';

  /** "opening", "open", "exited" or "failed", on the view's element for styling and tests. */
  private mark(state: string) {
    this.state = state;
    if (this.view) this.view.dataset.state = state;
  }

  constructor(private opts: SessionOptions) {
    this.host.className = 'h-full w-full outline-none';
    // Until the emulator draws, the screen itself holds the keyboard and keeps what is typed.
    this.host.tabIndex = -1;
    this.host.addEventListener('keydown', this.early);
    this.term = new Terminal({
      fontFamily: FONT,
      fontSize: 12,
      cursorBlink: true,
      scrollback: SCROLLBACK,
      allowProposedApi: true,
      theme: { background: '#03060a', foreground: '#e6f4ec', cursor: '#39ff88', selectionBackground: '#22d3ee44' },
    });
    this.term.loadAddon(this.fit);
    this.term.loadAddon(new WebLinksAddon());
    // Emoji and other wide characters take two cells, as the shell and the programs in it count them.
    this.term.loadAddon(new Unicode11Addon());
    this.term.unicode.activeVersion = '11';
    // Keys a shell reads go to it, not to the editor's shortcuts; Ctrl+Shift+C and V copy and paste.
    this.unclaim = claimKeys(this.host, terminalClaims);
    this.term.attachCustomKeyEventHandler((e) => this.onKey(e));
    this.entry = { project: opts.project, lines: () => this.lines(), focus: () => this.focus() };
    liveSessions.set(opts.ptyId, this.entry);
    void this.start();
  }

  /** Shows the session in `view`, taking it from any view that showed it before. */
  attach(view: HTMLElement) {
    if (this.disposed) return;
    this.view = view;
    view.dataset.state = this.state;
    view.appendChild(this.host);
    if (this.term.element) {
      this.refit();
      this.term.refresh(0, this.term.rows - 1);
    }
  }

  /** Takes the session's screen out of `view`; the program and its output stay. */
  detach(view: HTMLElement) {
    if (this.view !== view) return;
    this.view = null;
    if (this.host.parentElement === view) view.removeChild(this.host);
  }

  private typedEarly = '';
  private wantFocus = false;
  private early = (e: KeyboardEvent) => {
    if (e.ctrlKey || e.metaKey || e.altKey) return;
    if (e.key.length === 1) this.typedEarly += e.key;
    else if (e.key === 'Enter') this.typedEarly += '\r';
    else if (e.key === 'Backspace') this.typedEarly = this.typedEarly.slice(0, -1);
    else return;
    e.preventDefault();
  };

  /** Gives the session the keyboard, now or as soon as it is shown and drawn. */
  focus() {
    if (this.disposed) return;
    this.wantFocus = true;
    let frames = 0;
    const tryFocus = () => {
      if (!this.wantFocus || this.disposed) return;
      if (this.host.isConnected && this.host.offsetParent !== null) {
        if (this.term.element) this.term.focus();
        else this.host.focus();
        if (this.term.element) this.wantFocus = false;
        return;
      }
      // The tab that shows it may be drawn in a moment.
      if (++frames < 120) requestAnimationFrame(tryFocus);
    };
    tryFocus();
  }

  get ended() {
    return this.disposed;
  }

  get project() {
    return this.opts.project;
  }

  /** Its program runs and takes input. */
  get running() {
    return this.opened && !this.disposed;
  }

  private lines(): string[] {
    const buf = this.term.buffer.active;
    const out: string[] = [];
    for (let i = 0; i < buf.length; i++) out.push(buf.getLine(i)?.translateToString(true) ?? '');
    return out;
  }

  private async start(): Promise<void> {
    await document.fonts?.ready.catch(() => {});
    // The emulator needs a sized box to measure; a hidden tab may take a moment to get one.
    const began = performance.now();
    while (!this.disposed && (this.host.clientWidth === 0 || this.host.clientHeight === 0) && performance.now() - began < 2000) {
      await new Promise((r) => requestAnimationFrame(r));
    }
    if (this.disposed) return;
    const hadFocus = document.activeElement === this.host;
    this.term.open(this.host);
    this.host.removeEventListener('keydown', this.early);
    this.term.onData((d) => this.write(d));
    if (hadFocus || this.wantFocus) this.focus();
    if (pageComposites()) {
      try {
        const gl = new WebglAddon();
        gl.onContextLoss(() => gl.dispose());
        this.term.loadAddon(gl);
      } catch {
        // no GPU context: the DOM renderer draws
      }
    }
    this.refit();
    const cols = this.term.cols || 80;
    const rows = this.term.rows || 24;
    const id = this.opts.ptyId;
    this.offs.push(
      await listen<{ ptyId?: string; data?: string }>('davaduru:data', (p) => {
        if (p?.ptyId !== id || typeof p.data !== 'string') return;
        const units = p.data.length;
        this.term.write(p.data, () => this.taken(units));
      }),
      await listen<{ ptyId?: string }>('davaduru:exit', (p) => {
        if (p?.ptyId !== id || !this.opened) return;
        this.opened = false;
        this.term.write(this.opts.exitLine);
        this.mark('exited');
        this.opts.onClosed?.();
      }),
    );
    if (this.disposed) return this.unlisten();
    try {
      await this.opts.open(cols, rows);
    } catch (e) {
      const err = errorText(e);
      for (const l of this.opts.launchError?.(err) ?? [RED(`Failed to start: ${err}`)]) this.term.writeln(l);
      this.mark('failed');
      return;
    }
    if (this.disposed) {
      void nativeCommands.davaduruKill(id).catch(() => {});
      return;
    }
    this.opened = true;
    this.sent = { cols, rows };
    if (this.typedEarly) this.input.push(this.typedEarly);
    this.typedEarly = '';
    this.term.onResize(({ cols: c, rows: r }) => {
      if (!this.opened || (c === this.sent.cols && r === this.sent.rows)) return;
      this.sent = { cols: c, rows: r };
      void nativeCommands.davaduruResize(id, c, r).catch(() => {});
    });
    this.observer = new ResizeObserver(() => {
      clearTimeout(this.resizeTimer);
      this.resizeTimer = setTimeout(() => this.refit(), 80);
    });
    this.observer.observe(this.host);
    this.mark('open');
    this.opts.onOpened?.(this);
  }

  private refit() {
    if (this.host.clientWidth > 0 && this.host.clientHeight > 0) {
      try {
        this.fit.fit();
      } catch {
        // not measurable yet
      }
    }
  }

  private onKey(e: KeyboardEvent): boolean {
    if (e.type !== 'keydown') return true;
    // The workstation's own keys never become input, also where their command is unavailable.
    if (passesTerminal(e) || editorTakesKey(e)) return false;
    const what = terminalKey(e);
    if (what !== 'copy' && what !== 'paste') return true;
    e.preventDefault();
    if (what === 'copy') {
      // As Edit > Copy does: the emulator puts its selection on the clipboard's copy event.
      if (this.term.hasSelection() && !document.execCommand('copy')) {
        void navigator.clipboard?.writeText(this.term.getSelection()).catch(() => {});
      }
    } else if (!document.execCommand('paste')) {
      // As Edit > Paste does, where the page may read the clipboard only that way.
      void navigator.clipboard?.readText().then((t) => this.opened && this.term.paste(t), () => {});
    }
    return false;
  }

  private unacked = 0;
  /** Acknowledges output the emulator has parsed, so that the native side sends more. */
  private taken(units: number) {
    this.unacked += units;
    if (this.unacked < ACK_STEP || this.disposed) return;
    const read = this.unacked;
    this.unacked = 0;
    void nativeCommands.davaduruAck(this.opts.ptyId, read, SCROLLBACK).catch(() => {});
  }

  // One write in flight at a time: separate calls could arrive out of order.
  private input = new InputQueue((data) => nativeCommands.davaduruWrite(this.opts.ptyId, data));
  write(data: string) {
    if (this.opened) this.input.push(data);
    else if (!this.disposed && this.state === 'opening') this.typedEarly += data;
  }

  private unlisten() {
    this.offs.forEach((off) => off());
    this.offs = [];
  }

  dispose() {
    this.disposed = true;
    this.unclaim();
    clearTimeout(this.resizeTimer);
    this.observer?.disconnect();
    this.unlisten();
    if (this.opened) void nativeCommands.davaduruKill(this.opts.ptyId).catch(() => {});
    this.opened = false;
    if (liveSessions.get(this.opts.ptyId) === this.entry) liveSessions.delete(this.opts.ptyId);
    this.host.remove();
    this.term.dispose();
  }
}

const owned = new Map<string, DavaduruSession>();

/** The live session of `ptyId`, started with `make` when there is none. */
export function sessionFor(ptyId: string, make: () => SessionOptions): DavaduruSession {
  let s = owned.get(ptyId);
  if (!s || s.ended) {
    s = new DavaduruSession(make());
    owned.set(ptyId, s);
    if (focusWhenOpened.delete(ptyId)) s.focus();
  }
  return s;
}

/** Whether the session of `ptyId` runs its program and takes input. */
export const sessionRunning = (ptyId: string) => owned.get(ptyId)?.running === true;

/** Puts the keyboard in the terminal of `ptyId`, also when its view is still to come. */
export function focusTerminal(ptyId: string) {
  const s = owned.get(ptyId);
  if (s && !s.ended) s.focus();
  else focusWhenOpened.add(ptyId);
}

/** Ends the session of `ptyId`: its program is hung up and its screen and scrollback are gone. */
export function endSession(ptyId: string) {
  const s = owned.get(ptyId);
  owned.delete(ptyId);
  s?.dispose();
}

/** Ends every session whose id `keep` answers false for; with `project`, only among that project's sessions. */
export function endSessionsExcept(keep: (ptyId: string) => boolean, project?: string) {
  for (const [id, s] of [...owned]) if ((project === undefined || s.project === project) && !keep(id)) endSession(id);
}
