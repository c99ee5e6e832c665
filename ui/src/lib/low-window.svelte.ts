// Whether the window is low: at most 800 px high, the height below which the
// main screen keeps its notices small so that the server's actions and what
// they answer stay in sight. Follows the window as it is resized. A document
// without media queries counts as high.

import { MediaQuery } from 'svelte/reactivity';

export const lowWindowQuery = '(max-height: 800px)';

export function lowWindow(): { readonly current: boolean } {
  if (typeof window === 'undefined' || typeof window.matchMedia !== 'function') return { current: false };
  return new MediaQuery(lowWindowQuery);
}
