// @vitest-environment jsdom
import { afterAll, afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/svelte';
import SessionCard from './SessionCard.svelte';
import type { Session, SessionMission } from '../lib/types';
import { FakeLauncher, settle } from '../test/fake-launcher';
import { removeFakeWebkit } from '../test/fake-webkit';
import { liveProps } from '../test/live-props.svelte';
import * as records from '../test/records';

const mission = (over: Partial<SessionMission> = {}): SessionMission => ({
  title: null,
  map: null,
  briefing: null,
  slot_count: null,
  filename: null,
  installed: null,
  size: null,
  sha256: null,
  cached: null,
  prefetch: null,
  prefetch_error: null,
  ...over,
});

const session = (over: Partial<Session> = {}): Session => ({
  id: 1,
  remote_id: null,
  title: null,
  starts_at: '2024-07-12T18:00:00Z', // 19:00 in the UK
  ends_at: null,
  shown_until: null,
  url: null,
  server_id: null,
  missions: [],
  attended: false,
  ...over,
});

const servers = [records.server(1, { name: 'Alpha' }), records.server(2, { name: 'Bravo' })];
const text = (el: Element | null) => (el?.textContent ?? '').replace(/\s+/g, ' ').trim();
const rows = (selector: string) => [...document.querySelectorAll(selector)].map(text);

// The player's own clock is New York's; the cards show it as "your time".
// The test process is shared with other files, so its zone is put back.
const env = (globalThis as unknown as { process: { env: Record<string, string | undefined> } }).process.env;
const zoneBefore = env.TZ;
env.TZ = 'America/New_York';
afterAll(() => {
  if (zoneBefore === undefined) delete env.TZ;
  else env.TZ = zoneBefore;
});

let fake: FakeLauncher;

beforeEach(() => {
  fake = new FakeLauncher().reply('open_url', null);
  vi.useFakeTimers({ toFake: ['Date'] });
  vi.setSystemTime(new Date('2024-07-12T12:00:00Z'));
});

afterEach(() => {
  vi.useRealTimers();
  removeFakeWebkit();
});

function show(s: Session, selectedId: number | null = null) {
  const props = liveProps({ session: s, servers, selectedId, onSelectServer: vi.fn() });
  render(SessionCard, { props });
  return props;
}

describe('times', () => {
  it('shows the start in the player’s time and in the five zones, weekdays only where they differ', async () => {
    show(session({ ends_at: '2024-07-12T20:30:00Z' }));
    expect(text(document.querySelector('.when'))).toBe('2pm your time · until 4:30pm');
    const toggle = screen.getByRole('button', { name: 'Other time zones' });
    expect(toggle.getAttribute('aria-expanded')).toBe('false');
    await fireEvent.click(toggle);
    expect(toggle.getAttribute('aria-expanded')).toBe('true');
    expect(text(toggle)).toBe('Hide time zones');
    expect(rows('.zones li')).toEqual([
      'Finland 9pm',
      'UK 7pm',
      'New York 2pm',
      'Texas 1pm',
      'California 11am',
      'Until 9:30pm UK',
    ]);
  });

  it('names the next day where the start falls after midnight', async () => {
    show(session({ starts_at: '2024-07-12T22:30:00Z' })); // 23:30 UK, a Friday
    await fireEvent.click(screen.getByRole('button', { name: 'Other time zones' }));
    expect(rows('.zones li')).toEqual([
      'Finland 1:30am Sat',
      'UK 11:30pm',
      'New York 6:30pm',
      'Texas 5:30pm',
      'California 3:30pm',
    ]);
  });

  it.each([
    ['2024-07-12T16:00:00Z', '12 noon'],
    ['2024-07-12T04:00:00Z', '12 midnight'],
    ['2024-07-12T04:15:00Z', '12:15am'],
  ])('a start at %s reads %s', (startsAt, shown) => {
    show(session({ starts_at: startsAt }));
    expect(text(document.querySelector('.when b'))).toBe(shown);
  });

  it.each([
    ['2024-07-12T11:50:00Z', 'Session on now'],
    ['2024-07-12T22:00:00Z', "Today's session"],
  ])('a session starting at %s is headed %s', (startsAt, head) => {
    show(session({ starts_at: startsAt, title: 'Op Lantern' }));
    expect(document.querySelector('.eyebrow')!.textContent).toBe(`${head}\u00a0· Op Lantern`);
  });

  it('tells again whether the session runs when the server selection changes', async () => {
    const props = show(session({ starts_at: '2024-07-12T12:30:00Z', server_id: 1 }), 2);
    expect(document.querySelector('.eyebrow')!.textContent).toBe("Today's session");
    vi.setSystemTime(new Date('2024-07-12T12:40:00Z'));
    props.selectedId = 1;
    await settle();
    expect(document.querySelector('.eyebrow')!.textContent).toBe('Session on now');
  });
});

describe('servers and missions', () => {
  const two = [
    session({ id: 1, server_id: 1, url: 'https://c.example/sessions/1', missions: [mission({ title: 'Lantern' })] }),
    session({ id: 2, server_id: 2, url: 'https://c.example/sessions/2', missions: [mission({ title: 'Anvil' })] }),
  ];

  it('expands the selected server’s session and compacts the other', async () => {
    const first = show(two[0], 1);
    const second = show(two[1], 1);
    const [a, b] = document.querySelectorAll('section.session');
    expect(a.classList.contains('compact')).toBe(false);
    expect(text(a)).toContain('Lantern');
    expect(text(a)).toContain('Session page');
    expect(b.classList.contains('compact')).toBe(true);
    expect(text(b)).not.toContain('Anvil');
    expect(text(b)).not.toContain('Session page');

    await fireEvent.click(screen.getByRole('button', { name: 'Go to Bravo' }));
    expect(second.onSelectServer).toHaveBeenCalledWith(2);
    first.selectedId = 2;
    second.selectedId = 2;
    await settle();
    expect(a.classList.contains('compact')).toBe(true);
    expect(text(a)).toContain('Go to Alpha');
    expect(b.classList.contains('compact')).toBe(false);
    expect(text(b)).toContain('Anvil');
  });

  it('a session on no listed server is always expanded, without Go to or the attendance hint', () => {
    show(session({ server_id: 99, missions: [] }), 1);
    expect(document.querySelector('section.session')!.classList.contains('compact')).toBe(false);
    expect(rows('p.small')).toEqual(['No missions assigned yet.']);
    expect(screen.queryByRole('button', { name: /^Go to/ })).toBeNull();
  });

  it('tells the player how attendance counts until it is recorded', async () => {
    const props = show(session({ server_id: 1 }), 1);
    expect(text(document.querySelector('.attend'))).toBe(
      'Join Alpha from an hour before the start to be counted as attending.',
    );
    props.session = session({ server_id: 1, attended: true });
    await settle();
    expect(document.querySelector('.attend')).toBeNull();
    expect(text(document.querySelector('.badge.ok'))).toBe('Attendance recorded');
  });

  it('shows each mission’s facts and download state', () => {
    show(
      session({
        missions: [
          mission({
            filename: 'op.Altis.pbo',
            map: 'Altis',
            slot_count: 32,
            installed: false,
            cached: false,
            prefetch: 'downloading',
          }),
          mission({ title: 'Anvil', slot_count: 0, installed: true, cached: true }),
          mission({}),
        ],
      }),
    );
    const [first, second, third] = [...document.querySelectorAll('.missions > li')];
    expect(text(first)).toBe('op.Altis.pbo Altis 32 slots Not on the server yet Downloading…');
    expect(first.querySelector('.badge.warn')!.getAttribute('title')).toBe('op.Altis.pbo');
    expect(first.querySelector('[title="The launcher is putting it in Arma\'s mission cache"]')).not.toBeNull();
    expect(text(second)).toBe('Anvil Downloaded');
    expect(second.querySelector('.badge.ok')!.getAttribute('title')).toBe(
      "Already downloaded to this PC, so joining won't wait for it",
    );
    expect(text(third)).toBe('Mission');
  });

  it.each([
    ['downloading', null, 'Downloading…', "The launcher is putting it in Arma's mission cache"],
    [
      'failed',
      "the mission op.pbo isn't available: HTTP 404",
      "Couldn't download it ahead",
      "Couldn't put it in Arma's mission cache: the mission op.pbo isn't available: HTTP 404. Arma will download it when you join.",
    ],
    ['failed', null, "Couldn't download it ahead", "Couldn't put it in Arma's mission cache. Arma will download it when you join."],
    [
      'too_large',
      null,
      'Too large to download ahead',
      "Missions over 512 MB aren't downloaded ahead. Arma will download it when you join.",
    ],
    [
      'held',
      'the launcher has fetched as much ahead from this community as it does in an hour, and fetches more once the hour is over',
      'Arma will download it when you join',
      'Not downloaded ahead: the launcher has fetched as much ahead from this community as it does in an hour, and fetches more once the hour is over.',
    ],
    ['held', null, 'Arma will download it when you join', 'Not downloaded ahead.'],
  ] as const)('a missing mission the launcher marks %s (%s) reads "%s"', (prefetch, cause, shown, tooltip) => {
    show(session({ missions: [mission({ title: 'Op', cached: false, prefetch, prefetch_error: cause })] }));
    const row = document.querySelector('.missions > li')!;
    expect(text(row)).toBe(`Op ${shown}`);
    expect(row.querySelector(`[title]`)!.getAttribute('title')).toBe(tooltip);
  });

  it('claims no download the launcher does not make', () => {
    // A later listing of a file name already fetched for another mission.
    show(session({ missions: [mission({ title: 'Op', cached: false, prefetch: null })] }));
    expect(text(document.querySelector('.missions > li'))).toBe('Op');
  });

  it('opens one briefing at a time and keeps its line breaks', async () => {
    show(
      session({
        missions: [mission({ title: 'A', briefing: 'Go north.\nHold.' }), mission({ title: 'B', briefing: 'Go south.' })],
      }),
    );
    const [openA, openB] = screen.getAllByRole('button', { name: 'Briefing' });
    await fireEvent.click(openA);
    expect(document.querySelector('.briefing')!.textContent).toBe('Go north.\nHold.');
    await fireEvent.click(openB);
    expect(rows('.briefing')).toEqual(['Go south.']);
    expect(screen.getAllByRole('button', { name: /briefing/i }).map(text)).toEqual(['Briefing', 'Hide briefing']);
    await fireEvent.click(screen.getByRole('button', { name: 'Hide briefing' }));
    expect(document.querySelector('.briefing')).toBeNull();
  });

  it('opens the session page in the browser', async () => {
    show(session({ url: 'https://c.example/sessions/7' }));
    await fireEvent.click(screen.getByRole('button', { name: 'Session page' }));
    await settle();
    expect(fake.argsOf('open_url')).toEqual([{ url: 'https://c.example/sessions/7' }]);
  });
});
