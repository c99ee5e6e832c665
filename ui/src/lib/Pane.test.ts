// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { createRawSnippet } from 'svelte';
import { render } from '@testing-library/svelte';
import Pane from './Pane.svelte';

const body = createRawSnippet(() => ({ render: () => '<p>pane body</p>' }));

function html(embedded?: boolean): string {
  const props = { eyebrow: 'Game', title: 'Folders', children: body, ...(embedded === undefined ? {} : { embedded }) };
  const { container } = render(Pane, { props });
  return container.innerHTML.replace(/<!--[^>]*-->/g, '').replace(/>\s+</g, '><');
}

describe('Pane', () => {
  it('stands alone as a card with its eyebrow over its heading', () => {
    expect(html()).toBe(
      '<section class="section card"><div class="eyebrow">Game</div><h2>Folders</h2><p>pane body</p></section>',
    );
  });

  it('drops the card frame, eyebrow and heading when embedded', () => {
    expect(html(true)).toBe('<section class="section"><p>pane body</p></section>');
  });
});
