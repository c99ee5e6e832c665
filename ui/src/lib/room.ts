// An answer below the server's hero keeps within the room that the scrolling
// part of the column shows below its top. Grown past it (its Details opened,
// the launcher's text long), its words and its buttons (Hide details among
// them) stay in sight at its top and what its Details hold scrolls below
// them; it never runs on below the column's foot, where the radio question
// stands. The room counts the answer's own margin, as the main screen's
// layout does. Every change of the column's size or of the answer lays it
// out anew, from its top.

// Below this the answer takes its height whatever the room: a sentence and
// its Details.
const leastRoom = 48;
// What Details hold scrolls on its own only with at least this much in
// sight (two lines of the launcher's small text); with less the whole answer
// scrolls, its words first.
const leastDetails = 36;

export function withinRoom(box: HTMLElement): (() => void) | void {
  const area = box.closest<HTMLElement>('.scroll');
  if (!area || typeof ResizeObserver === 'undefined' || typeof MutationObserver === 'undefined') return;
  const fit = () => {
    const details = box.querySelector<HTMLElement>('.cause, .command');
    for (const el of [box, details]) {
      if (!el) continue;
      el.style.maxHeight = '';
      el.style.overflowY = '';
    }
    const top = box.getBoundingClientRect().top - area.getBoundingClientRect().top + area.scrollTop;
    const room = Math.max(leastRoom, area.clientHeight - top - (parseFloat(getComputedStyle(box).marginBottom) || 0));
    const over = box.offsetHeight - room;
    if (over <= 0) return;
    const left = details ? details.offsetHeight - over : 0;
    // One part scrolls: what the Details hold, when the room leaves them two
    // lines below the words; else the whole answer, from its top.
    const scroller = details && left >= leastDetails ? details : box;
    scroller.style.maxHeight = `${scroller === box ? room : left}px`;
    scroller.style.overflowY = 'auto';
  };
  const sized = new ResizeObserver(fit);
  sized.observe(area);
  // Its own changes only: the styles it sets itself change no child.
  const changed = new MutationObserver(fit);
  changed.observe(box, { childList: true, subtree: true, characterData: true });
  return () => {
    sized.disconnect();
    changed.disconnect();
  };
}
