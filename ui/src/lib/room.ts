// An answer below the server's hero keeps within the room that the scrolling
// part of the column shows below its top. Grown past it (its Details opened,
// the launcher's text long), it scrolls inside, showing its end where the
// opened Details are, instead of running on below the column's foot, where
// the radio question stands. The room counts the answer's own margin, as the
// main screen's layout does.

// Below this the answer takes its height whatever the room: a sentence and
// its Details.
const leastRoom = 48;

export function withinRoom(box: HTMLElement): (() => void) | void {
  const area = box.closest<HTMLElement>('.scroll');
  if (!area || typeof ResizeObserver === 'undefined' || typeof MutationObserver === 'undefined') return;
  let opened = false;
  const fit = () => {
    box.style.maxHeight = '';
    box.style.overflowY = '';
    const top = box.getBoundingClientRect().top - area.getBoundingClientRect().top + area.scrollTop;
    const room = Math.max(leastRoom, area.clientHeight - top - (parseFloat(getComputedStyle(box).marginBottom) || 0));
    const openedNow = box.querySelector('.cause, .command') !== null;
    if (box.offsetHeight > room) {
      box.style.maxHeight = `${room}px`;
      box.style.overflowY = 'auto';
      if (openedNow && !opened) box.scrollTop = box.scrollHeight;
    }
    opened = openedNow;
  };
  const sized = new ResizeObserver(fit);
  sized.observe(area);
  const changed = new MutationObserver(fit);
  changed.observe(box, { childList: true, subtree: true, characterData: true });
  return () => {
    sized.disconnect();
    changed.disconnect();
  };
}
