// Keystrokes to the pseudo-terminal, in order. A key pressed while nothing is in flight goes out at
// once; keys pressed during a send are joined and go out as one write when it settles, so typing
// ahead of a slow round trip costs one trip, not one per key.
export class InputQueue {
  private pending = '';
  private busy = false;

  constructor(private send: (data: string) => Promise<unknown>) {}

  push(data: string): void {
    this.pending += data;
    if (!this.busy) void this.flush();
  }

  private async flush(): Promise<void> {
    this.busy = true;
    while (this.pending) {
      const data = this.pending;
      this.pending = '';
      try {
        await this.send(data);
      } catch {
        // a failed write is dropped, like a key pressed into a dead shell
      }
    }
    this.busy = false;
  }
}
