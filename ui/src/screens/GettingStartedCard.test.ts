// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/svelte';
import GettingStartedCard from './GettingStartedCard.svelte';
import type { GettingStarted } from '../lib/types';
import { FakeLauncher, settle } from '../test/fake-launcher';
import { removeFakeWebkit } from '../test/fake-webkit';
import { liveProps } from '../test/live-props.svelte';
import * as records from '../test/records';

const text = (el: Element | null) => (el?.textContent ?? '').replace(/\s+/g, ' ').trim();
const servers = [records.server(1, { name: 'Operations' }), records.server(2, { name: 'Training' })];

interface Item {
  key: string;
  label: string;
  done: boolean;
  url?: string | null;
}

const items = (walkthroughDone = false): Item[] => [
  { key: 'arma', label: 'Find Arma 3', done: true, url: 'https://c.example/start#arma' },
  { key: 'walkthrough', label: 'Play the walkthrough', done: walkthroughDone, url: null },
  { key: 'sessions', label: 'Attend two sessions', done: false, url: 'https://c.example/sessions' },
];

const data = (checklist: Record<string, unknown> | null, training: number | null = 2): GettingStarted => ({
  checklist,
  training_server_id: training,
});

const recruit = (over: Record<string, unknown> = {}) => ({
  recruit: true,
  graduated: false,
  items: items(),
  start_here_url: 'https://c.example/start',
  sessions: { attended: 1, needed: 2 },
  ...over,
});

let fake: FakeLauncher;
beforeEach(() => {
  fake = new FakeLauncher().reply('open_url', null);
});
afterEach(removeFakeWebkit);

function show(d: GettingStarted) {
  const props = liveProps({ data: d, servers, onPlayWalkthrough: vi.fn() });
  render(GettingStartedCard, { props });
  return props;
}

const card = () => document.querySelector('section.getting-started');
const walkthroughFoot = () => document.querySelector('.foot');

describe('the walkthrough card', () => {
  it.each([
    ['no checklist', data(null)],
    ['not a recruit', data(recruit({ recruit: false }))],
    ['graduated', data(recruit({ graduated: true }))],
    ['no items', data(recruit({ items: [] }))],
    ['items that are not a list', data(recruit({ items: 'soon' }))],
  ])('is not drawn with %s', (_, d) => {
    show(d);
    expect(card()).toBeNull();
  });

  it('counts what is done and lists the steps with their links', async () => {
    show(data(recruit()));
    expect(text(card()!.querySelector('.eyebrow'))).toBe('Getting started · 1 of 3 done');
    const rows = [...document.querySelectorAll('.items li')];
    expect(rows.map(text)).toEqual(['✓ Find Arma 3', '○ Play the walkthrough', '○ Attend two sessions 1 of 2 How']);
    expect(rows.map((r) => r.classList.contains('done'))).toEqual([true, false, false]);
    expect(rows[0].querySelector('.tick')!.getAttribute('aria-hidden')).toBe('true');

    await fireEvent.click(screen.getByRole('button', { name: 'How' }));
    await fireEvent.click(screen.getByRole('button', { name: 'Start here' }));
    await settle();
    expect(fake.argsOf('open_url')).toEqual([{ url: 'https://c.example/sessions' }, { url: 'https://c.example/start' }]);
  });

  it('says "Opened in your browser" beside the link that opened it, for a few seconds', async () => {
    vi.useFakeTimers();
    show(data(recruit()));
    const opened = () => [...document.querySelectorAll('[role="status"]')].map((e) => text(e.closest('li, .head')));
    await fireEvent.click(screen.getByRole('button', { name: 'How' }));
    await vi.advanceTimersByTimeAsync(0);
    expect(opened()).toEqual(['○ Attend two sessions 1 of 2 Opened in your browser How']);

    await fireEvent.click(screen.getByRole('button', { name: 'Start here' }));
    await vi.advanceTimersByTimeAsync(0);
    expect(opened()).toEqual([expect.stringMatching(/^Getting started · 1 of 3 done Opened in your browser Start here/)]);
    await vi.advanceTimersByTimeAsync(4000);
    expect(opened()).toEqual([]);

    // A browser that didn't open says nothing.
    fake.refuse('open_url', { kind: 'error', message: "couldn't open https://c.example/start" });
    await fireEvent.click(screen.getByRole('button', { name: 'Start here' }));
    await vi.advanceTimersByTimeAsync(0);
    expect(opened()).toEqual([]);
    vi.useRealTimers();
  });

  it('offers the walkthrough until it is done, on a listed training server only', async () => {
    const props = show(data(recruit()));
    expect(text(walkthroughFoot())).toBe(
      'The walkthrough takes about 20 minutes, on your own, whenever suits you. Play the walkthrough',
    );
    await fireEvent.click(screen.getByRole('button', { name: 'Play the walkthrough' }));
    expect(props.onPlayWalkthrough).toHaveBeenCalledWith(2);

    props.data = data(recruit({ items: items(true) }));
    await settle();
    expect(walkthroughFoot()).toBeNull();
    expect(text(card()!.querySelector('.eyebrow'))).toBe('Getting started · 2 of 3 done');

    props.data = data(recruit(), 77);
    await settle();
    expect(card()).not.toBeNull();
    expect(walkthroughFoot()).toBeNull();

    props.data = data(recruit({ graduated: true }));
    await settle();
    expect(card()).toBeNull();
  });

  it('folds away and back', async () => {
    show(data(recruit()));
    const toggle = screen.getByRole('button', { name: 'Hide' });
    expect(toggle.getAttribute('aria-expanded')).toBe('true');
    await fireEvent.click(toggle);
    expect(document.querySelector('.items')).toBeNull();
    expect(walkthroughFoot()).toBeNull();
    expect(text(toggle)).toBe('Show');
    expect(toggle.getAttribute('aria-expanded')).toBe('false');
  });
});
