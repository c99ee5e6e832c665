// A line of text cut with an ellipsis where its place runs short (a long
// community or host name), or text held to a few lines (a long server name in
// a low window), carries its whole text as its tooltip; while it is
// whole, the tooltip is `whole` (none when empty). Worked out again whenever
// its size changes and as the pointer comes, so the tooltip says what is cut
// now.

import type { Attachment } from 'svelte/attachments';

// Cut at its end (one line), or, for text held to a number of lines, below them.
export function isCut(element: HTMLElement, lines = false): boolean {
  return element.scrollWidth > element.clientWidth || (lines && element.scrollHeight > element.clientHeight);
}

export function cutTitle(text: string, whole = '', { lines = false } = {}): Attachment<HTMLElement> {
  return (element) => {
    const place = () => {
      const title = isCut(element, lines) ? text : whole;
      if (title) element.title = title;
      else element.removeAttribute('title');
    };
    place();
    element.addEventListener('pointerenter', place);
    const resized = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(place);
    resized?.observe(element);
    return () => {
      element.removeEventListener('pointerenter', place);
      resized?.disconnect();
    };
  };
}
