// "Opened in your browser" for a few seconds after a link went to the
// browser: otherwise the window shows nothing of it, and the browser may
// come up behind it.

export const openedText = 'Opened in your browser';
export const openedMs = 4000;

export class OpenedNote {
  // Which of the place's links opened last, while its note shows.
  which = $state<string | null>(null);
  #timer: ReturnType<typeof setTimeout> | undefined;

  // Runs `opening` (the launcher opening the link) and, once it has handed
  // the link over, shows the note for `which`. A browser that didn't open
  // shows nothing.
  async open(which: string, opening: () => Promise<unknown>): Promise<void> {
    try {
      await opening();
    } catch {
      return;
    }
    this.which = which;
    clearTimeout(this.#timer);
    this.#timer = setTimeout(() => (this.which = null), openedMs);
  }

  stop(): void {
    clearTimeout(this.#timer);
  }
}
