// A path says what it is at its end: the program, the folder's own name. A
// field too narrow for the whole path therefore shows its end while the
// player isn't typing in it, and the whole path as its tooltip.

import type { Attachment } from 'svelte/attachments';

export function pathEnd(path: string): Attachment<HTMLInputElement> {
  return (input) => {
    if (path) input.title = path;
    else input.removeAttribute('title');
    const toEnd = () => {
      if (input.ownerDocument.activeElement !== input) input.scrollLeft = input.scrollWidth;
    };
    // Now, and once the engine has laid the value out; after a blur, once
    // the engine has put the text back to its start, as it does.
    let frame: number | undefined;
    const soon = () => {
      toEnd();
      if (frame !== undefined) globalThis.cancelAnimationFrame?.(frame);
      frame = globalThis.requestAnimationFrame?.(() => {
        frame = undefined;
        toEnd();
      });
    };
    soon();
    input.addEventListener('blur', soon);
    const resized = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(soon);
    resized?.observe(input);
    return () => {
      if (frame !== undefined) globalThis.cancelAnimationFrame?.(frame);
      input.removeEventListener('blur', soon);
      resized?.disconnect();
    };
  };
}
