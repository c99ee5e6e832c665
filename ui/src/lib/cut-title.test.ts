// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { cutTitle } from './cut-title';

// jsdom lays nothing out: the widths are set by hand.
function line(scrollWidth: number, clientWidth: number): HTMLElement {
  const element = document.createElement('span');
  Object.defineProperty(element, 'scrollWidth', { configurable: true, get: () => scrollWidth });
  Object.defineProperty(element, 'clientWidth', { configurable: true, get: () => clientWidth });
  return element;
}

describe('cutTitle', () => {
  it.each<[string, number, string, string | null]>([
    ['cut, with a tooltip for the whole', 300, 'Tavro Launcher', 'The Combined Tactical Operations Community'],
    ['whole, with a tooltip for the whole', 200, 'Tavro Launcher', 'Tavro Launcher'],
    ['cut, without one', 300, '', 'The Combined Tactical Operations Community'],
    ['whole, without one', 200, '', null],
  ])('%s', (_, scrollWidth, whole, title) => {
    const element = line(scrollWidth, 200);
    cutTitle('The Combined Tactical Operations Community', whole)(element);
    expect(element.getAttribute('title')).toBe(title);
  });

  it('tells text held to a few lines by its height, when asked to', () => {
    const name = 'Tavro Demo Community | Operations, Training and Public Zeus Nights';
    const held = line(200, 200);
    Object.defineProperty(held, 'scrollHeight', { get: () => 150 });
    Object.defineProperty(held, 'clientHeight', { get: () => 62 });
    cutTitle(name, '', { lines: true })(held);
    expect(held.getAttribute('title')).toBe(name);
    // A single line is cut only at its end.
    cutTitle(name)(held);
    expect(held.getAttribute('title')).toBeNull();
  });

  it('says what is cut when the pointer comes', () => {
    let width = 400;
    const element = line(300, 0);
    Object.defineProperty(element, 'clientWidth', { get: () => width });
    const stop = cutTitle('Tavro Demo | Operations and Training Grounds')(element);
    expect(element.getAttribute('title')).toBeNull();
    width = 120;
    element.dispatchEvent(new Event('pointerenter'));
    expect(element.getAttribute('title')).toBe('Tavro Demo | Operations and Training Grounds');
    width = 400;
    element.dispatchEvent(new Event('pointerenter'));
    expect(element.getAttribute('title')).toBeNull();
    (stop as () => void)();
  });
});
