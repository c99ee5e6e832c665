// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/svelte';
import TrackerView from './TrackerView.svelte';
import type { Session } from '../lib/types';
import { FakeLauncher, settle } from '../test/fake-launcher';
import { removeFakeWebkit } from '../test/fake-webkit';
import { liveProps } from '../test/live-props.svelte';
import { trackedSessions, trackerAddress } from './sessions';

const now = Date.parse('2024-07-12T18:00:00Z');
const minutes = (n: number) => new Date(now + n * 60_000).toISOString();

const session = (id: number, over: Partial<Session> = {}): Session => ({
  id,
  remote_id: null,
  title: null,
  starts_at: minutes(30),
  ends_at: null,
  shown_until: null,
  url: `https://c.example/sessions/${id}`,
  server_id: null,
  missions: [],
  attended: false,
  ...over,
});

describe('tracker address', () => {
  it.each([
    ['https://c.example:8443/sessions/42?tab=roster#top', 'https://c.example:8443/sessions/42/tracker'],
    ['https://c.example/club/sessions/42/', 'https://c.example/club/sessions/42/tracker'],
    ['http://c.example/sessions/7', 'http://c.example/sessions/7/tracker'],
  ])('%s has the tracker %s', (url, tracker) => {
    expect(trackerAddress(url)).toBe(tracker);
  });

  it.each([null, '', 'not a link', 'https://c.example/events/42', 'https://c.example/sessions/abc',
    'https://c.example/sessions/42/roster', 'https://c.example/sessions/'])('%s has none', (url) => {
    expect(trackerAddress(url)).toBeNull();
  });
});

describe('which sessions the tab offers', () => {
  it.each([
    ['starting in 59 minutes', session(1, { starts_at: minutes(59) }), true],
    ['starting in 61 minutes', session(1, { starts_at: minutes(61) }), false],
    ['running, its end ahead', session(1, { starts_at: minutes(-30), ends_at: minutes(60) }), true],
    ['ended', session(1, { starts_at: minutes(-120), ends_at: minutes(-1) }), false],
    ['no longer shown though its end is ahead', session(1, { ends_at: minutes(90), shown_until: minutes(-1) }), false],
    ['shown past its end', session(1, { starts_at: minutes(-120), ends_at: minutes(-1), shown_until: minutes(10) }), true],
    ['without a session page', session(1, { url: 'https://c.example/events/1' }), false],
  ])('a session %s: %s', (_, s, listed) => {
    expect(trackedSessions([s], now)).toEqual(listed ? [s] : []);
  });
});

describe('the tab', () => {
  let fake: FakeLauncher;
  beforeEach(() => {
    fake = new FakeLauncher();
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(now);
  });
  afterEach(() => {
    vi.useRealTimers();
    removeFakeWebkit();
  });

  const text = (el: Element | null) => (el?.textContent ?? '').replace(/\s+/g, ' ').trim();

  it('says so when no session is running, and lists one once the list holds it', async () => {
    const props = liveProps({ sessions: [session(1, { starts_at: minutes(120) })] });
    render(TrackerView, { props });
    expect(text(document.querySelector('.tracker'))).toContain(
      'No session is running right now. The tracker opens here when one is.',
    );
    props.sessions = [session(2, { title: 'Op Anvil', starts_at: minutes(-5) })];
    await settle();
    expect(document.querySelector('.tracker')!.textContent).toContain('Session on now\u00a0· Op Anvil');
    expect(text(document.querySelector('.tracker'))).not.toContain('No session is running');
    expect(screen.getAllByRole('button', { name: 'Open the tracker' })).toHaveLength(1);
  });

  it('opens the tracker in the browser and says so only once it opened', async () => {
    fake.refuse('open_url', { kind: 'error', message: 'no browser' });
    render(TrackerView, { sessions: [session(42, { url: 'https://c.example/sessions/42?x=1' })] });
    await fireEvent.click(screen.getByRole('button', { name: 'Open the tracker' }));
    await settle();
    expect(text(document.querySelector('.tracker'))).not.toContain('Opened in your browser.');
    expect(document.querySelector('.error-box')).toBeNull();

    fake.reply('open_url', null);
    await fireEvent.click(screen.getByRole('button', { name: 'Open the tracker' }));
    await settle();
    expect(fake.argsOf('open_url')).toEqual([
      { url: 'https://c.example/sessions/42/tracker' },
      { url: 'https://c.example/sessions/42/tracker' },
    ]);
    expect(text(document.querySelector('.tracker'))).toContain(
      'Opened in your browser. Keep it open beside the game: it updates about once a second.',
    );
    expect(text(document.querySelector('.tracker'))).toContain('Starts');
  });
});
