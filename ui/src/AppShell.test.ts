// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen, waitFor, within } from '@testing-library/svelte';
import AppShell from './AppShell.svelte';
import { FakeLauncher, deferred, type Answer } from './test/fake-launcher';
import { removeFakeWebkit } from './test/fake-webkit';
import {
  communityUrl,
  mod,
  modProgress,
  modStatus,
  server,
  serverStatus,
  snapshot,
  syncProgress,
} from './test/records';
import type {
  AppSnapshot,
  JoinLink,
  RadioTranscriptsStatus,
  Server,
  ServersResp,
  Session,
  SessionMission,
} from './lib/types';
import { columnWaitMs } from './root/app-model.svelte';
import { listCopyKey } from './root/server-list-copy';
import { arrivalGuardMs } from './lib/arrival';

const unauthorized = { kind: 'unauthorized', message: 'your sign-in has expired or was revoked; sign in again' };
const signedOut = snapshot({ signed_in: false });

function serversReply(servers: Server[], extra: Partial<ServersResp> = {}): ServersResp {
  return { community: 'Example Company', servers, help_url: null, update_request: null, ...extra };
}

// A launcher with a signed-in, set-up player and two servers.
function launcherWith(answers: Record<string, Answer> = {}): FakeLauncher {
  return new FakeLauncher({
    take_join_link: () => null,
    app_state: () => snapshot(),
    servers: () => serversReply([server(1, { name: 'Altis Life' }), server(2, { name: 'Tanoa Ops' })]),
    sessions: () => ({ timezone: 'Europe/London', sessions: [] }),
    getting_started: () => ({ checklist: null, training_server_id: null }),
    me: () => ({ name: 'Rook', avatar: null }),
    check_update: () => null,
    ...answers,
  });
}

// The commands the root sends itself, in order; the screens it hosts send
// their own as they start.
const rootCommands = new Set([
  'take_join_link',
  'app_state',
  'servers',
  'sessions',
  'getting_started',
  'me',
  'check_update',
  'install_update',
  'resolve_join_link',
  'sign_out',
  'open_url',
  'finish_setup',
  'check_url',
]);

function sentByRoot(launcher: FakeLauncher): string[] {
  return launcher.commands().filter((c) => rootCommands.has(c));
}

// Answers each call with the next element; the last one repeats.
function inTurn(...replies: unknown[]): Answer {
  let call = 0;
  return () => {
    const reply = replies[Math.min(call++, replies.length - 1)];
    if (reply instanceof Rejection) throw reply.reason;
    return reply;
  };
}

class Rejection {
  constructor(readonly reason: unknown) {}
}

// Lets every reply and event that is already on its way arrive.
async function settle() {
  for (let i = 0; i < 5; i++) await new Promise((resolve) => setTimeout(resolve, 0));
}

// The same under fake timers, without moving the clock.
async function flush() {
  for (let i = 0; i < 5; i++) await vi.advanceTimersByTimeAsync(0);
}

function serverButtons(): string[] {
  return [...document.querySelectorAll('button.server .name')].map((e) => e.textContent ?? '');
}

// Waits until the server list shows `name`, and gives its button.
async function listed(name: string): Promise<HTMLElement> {
  await waitFor(() => expect(serverButtons()).toContain(name));
  return [...document.querySelectorAll<HTMLElement>('button.server')].find(
    (b) => b.querySelector('.name')?.textContent === name,
  )!;
}

function selectedServerName(): string | null {
  return document.querySelector('button.server.selected .name')?.textContent ?? null;
}

function storeCopy(copy: unknown) {
  localStorage.setItem(listCopyKey, typeof copy === 'string' ? copy : JSON.stringify(copy));
}

// A notice of the server list's foot that has just come takes no press for
// a moment; a press waits until it has settled, as a player's does.
async function pressInFoot(button: Element) {
  await waitFor(() => expect(button.closest('[data-arriving]')).toBeNull(), { timeout: arrivalGuardMs + 2000 });
  await fireEvent.click(button);
}

function text(element: Element | null): string {
  return (element?.textContent ?? '').replace(/\s+/g, ' ').trim();
}

// Whether `later` comes after `earlier` in the page (and isn't inside it).
function follows(later: Element, earlier: Element): boolean {
  return (earlier.compareDocumentPosition(later) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0 && !earlier.contains(later);
}

// Whether `card` stands in the server view below its actions (the hero) and
// above its mod list, as the cards drawn with the view do.
function inViewBelowActions(card: Element): boolean {
  const view = document.querySelector('.server-page');
  const hero = view?.querySelector('.hero');
  const mods = view?.querySelector('.card.list');
  return !!view && !!hero && !!mods && view.contains(card) && follows(card, hero) && follows(mods, card);
}

// Whether `card` stands below the server view's mod list, drawn with it, as
// the cards that came after the column do.
function belowModList(card: Element): boolean {
  const mods = document.querySelector('.server-page .card.list');
  return !!mods && follows(card, mods);
}

beforeEach(() => localStorage.clear());

afterEach(() => {
  vi.useRealTimers();
  removeFakeWebkit();
});

describe('start sequence', () => {
  it('subscribes to its seven events before anything else, in order, and then takes the join link', async () => {
    const launcher = launcherWith();
    render(AppShell);
    await settle();
    expect(launcher.posted.slice(0, 8).map((m) => (m.cmd === 'plugin:event|listen' ? m.args.event : m.cmd))).toEqual([
      'sync-progress',
      'sync-finished',
      'sync-error',
      'update-progress',
      'missions-cached',
      'join-link',
      'radio-transcripts',
      'take_join_link',
    ]);
  });

  const link: JoinLink = { session: 'ev-7', server: null, community: 'play.example.org' };

  it.each<{ name: string; answers: Record<string, Answer>; sent: string[] }>([
    {
      name: 'a signed-in player',
      answers: {},
      sent: [
        'take_join_link',
        'app_state',
        'servers',
        'getting_started',
        'sessions',
        'me',
        'check_update',
        'app_state',
      ],
    },
    {
      name: 'an update request and a pending join link',
      answers: {
        take_join_link: () => link,
        servers: () => serversReply([server(1)], { update_request: { requested_at: 't1', version: '1.1.0' } }),
        resolve_join_link: () => ({ server_id: 1, session_title: 'Op Dawn' }),
      },
      sent: [
        'take_join_link',
        'app_state',
        'servers',
        'check_update',
        'getting_started',
        'sessions',
        'me',
        'check_update',
        'resolve_join_link',
        'app_state',
      ],
    },
    {
      name: 'a player not signed in',
      answers: { app_state: () => signedOut },
      sent: ['take_join_link', 'app_state', 'check_url'],
    },
    {
      name: 'a failed take_join_link',
      answers: {
        take_join_link: () => {
          throw 'Command take_join_link not found';
        },
        app_state: () => snapshot({ signed_in: false }, { base_url: null }),
      },
      sent: ['take_join_link', 'app_state'],
    },
  ])('sends its commands in order for $name', async ({ answers, sent }) => {
    const launcher = launcherWith(answers);
    render(AppShell);
    await waitFor(() => expect(sentByRoot(launcher)).toEqual(sent));
    await settle();
    expect(sentByRoot(launcher)).toEqual(sent);
  });

  it('shows the spinner until the launcher state arrives', async () => {
    const launcher = launcherWith();
    const state = launcher.hold<AppSnapshot>('app_state');
    render(AppShell);
    await settle();
    expect(document.querySelector('.center .spin')).not.toBeNull();
    state.resolve(snapshot());
    await screen.findByRole('button', { name: 'Refresh servers' });
    expect(document.querySelector('.center .spin')).toBeNull();
  });

  it('does not get the getting-started data again once it is held', async () => {
    const launcher = launcherWith();
    render(AppShell);
    await listed('Altis Life');
    await fireEvent.click(screen.getByRole('button', { name: 'Refresh servers' }));
    await settle();
    expect(launcher.commands().filter((c) => c === 'servers')).toHaveLength(2);
    expect(launcher.commands().filter((c) => c === 'getting_started')).toHaveLength(1);
  });
});

describe('which screen shows', () => {
  it.each([
    ['no community address', snapshot({}, { base_url: null }), 'heading', 'Choose your community'],
    ['an empty community address', snapshot({}, { base_url: '' }), 'heading', 'Choose your community'],
    ['nobody signed in', signedOut, 'button', 'Sign in'],
    ['the setup not yet done', snapshot({}, { setup_version: 1 }), 'button', 'Skip setup'],
    ['a set-up player', snapshot(), 'button', 'Refresh servers'],
  ])('%s', async (_, app, role, name) => {
    launcherWith({
      app_state: () => app,
      check_url: () => ({ base_url: communityUrl, info: { name: 'X', enabled: true, sso_label: null } }),
    });
    render(AppShell);
    expect(await screen.findByRole(role, { name })).toBeTruthy();
  });

  it('shows the community choice while changing the community, until Back', async () => {
    launcherWith({ log_folder: () => null });
    render(AppShell);
    await fireEvent.click(await screen.findByRole('button', { name: 'Settings' }));
    await fireEvent.click(screen.getByRole('button', { name: 'Community' }));
    await fireEvent.click(screen.getByRole('button', { name: 'Change community' }));
    expect(await screen.findByRole('heading', { name: 'Choose your community' })).toBeTruthy();
    await fireEvent.click(screen.getByRole('button', { name: 'Back' }));
    expect(await screen.findByRole('navigation', { name: 'Settings sections' })).toBeTruthy();
  });

  it('shows nothing of the previous community after changing to another one', async () => {
    const other = 'https://ops.example.com';
    let current = snapshot();
    const launcher = launcherWith({
      app_state: () => current,
      check_url: () => ({ base_url: other, info: { name: 'Other Ops', enabled: true, sso_label: null } }),
      save_url: () => (current = snapshot({}, { base_url: other, community: 'Other Ops' })),
    });
    render(AppShell);
    await listed('Altis Life');
    await fireEvent.click(screen.getByRole('button', { name: 'Settings' }));
    await fireEvent.click(screen.getByRole('button', { name: 'Community' }));
    await fireEvent.click(screen.getByRole('button', { name: 'Change community' }));
    const reply = launcher.hold<ServersResp>('servers');
    await fireEvent.input(screen.getByLabelText('Community address'), { target: { value: 'ops.example.com' } });
    await fireEvent.click(screen.getByRole('button', { name: 'Continue' }));
    await fireEvent.click(await screen.findByRole('button', { name: 'Servers' }));
    expect(serverButtons()).toEqual([]);
    expect(text(document.querySelector('.community'))).toBe('Other Ops');
    reply.resolve(serversReply([server(3, { name: 'Ops One' })], { community: 'Other Ops' }));
    await listed('Ops One');
    expect(serverButtons()).toEqual(['Ops One']);
  });

  it('after Back from a community already saved, asks to sign in there instead of showing the old one', async () => {
    const other = 'https://ops.example.com';
    let current = snapshot();
    const launcher = launcherWith({
      app_state: () => current,
      check_url: () => ({ base_url: other, info: { name: 'Other Ops', enabled: true, sso_label: null } }),
      save_url: () =>
        (current = snapshot({ signed_in: false }, { base_url: other, community: 'Other Ops', player: null })),
      list_profiles: () => [],
    });
    render(AppShell);
    await listed('Altis Life');
    await fireEvent.click(screen.getByRole('button', { name: 'Settings' }));
    await fireEvent.click(screen.getByRole('button', { name: 'Community' }));
    await fireEvent.click(screen.getByRole('button', { name: 'Change community' }));
    await fireEvent.input(screen.getByLabelText('Community address'), { target: { value: 'ops.example.com' } });
    await fireEvent.click(screen.getByRole('button', { name: 'Continue' }));
    await fireEvent.click(await screen.findByRole('button', { name: 'Change community' }));
    await fireEvent.click(screen.getByRole('button', { name: 'Back' }));
    await settle();
    expect(screen.queryByRole('navigation', { name: 'Settings sections' })).toBeNull();
    expect(screen.getByRole('heading', { name: 'Choose your community' })).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Back' })).toBeNull();
    // Settings, with its panes, was built once: not again on the way back.
    expect(launcher.commands().filter((c) => c === 'list_profiles')).toHaveLength(1);
  });

  it('runs the setup again from Settings, then returns to the Servers tab', async () => {
    const launcher = launcherWith({ finish_setup: () => snapshot() });
    render(AppShell);
    await fireEvent.click(await screen.findByRole('button', { name: 'Settings' }));
    await fireEvent.click(screen.getByRole('button', { name: 'Community' }));
    await fireEvent.click(screen.getByRole('button', { name: 'Run setup again' }));
    await fireEvent.click(await screen.findByRole('button', { name: 'Skip setup' }));
    await screen.findByRole('button', { name: 'Refresh servers' });
    expect(screen.getByRole('button', { name: 'Servers' }).classList.contains('active')).toBe(true);
    await waitFor(() => expect(launcher.argsOf('getting_started').at(-1)).toEqual({ serverId: null, report: true }));
    const sent = sentByRoot(launcher);
    expect(sent.slice(sent.indexOf('finish_setup'))).toEqual([
      'finish_setup',
      'app_state',
      'servers',
      'sessions',
      'getting_started',
    ]);
  });
});

describe('help', () => {
  it('says "Opened in your browser" under Help for a few seconds once the page is open', async () => {
    const launcher = launcherWith({
      servers: () => serversReply([server(1)], { help_url: 'https://help.example.org' }),
      open_url: () => null,
    });
    render(AppShell);
    const help = await screen.findByRole('button', { name: 'Help' });
    vi.useFakeTimers();
    await fireEvent.click(help);
    await flush();
    expect(launcher.argsOf('open_url')).toEqual([{ url: 'https://help.example.org' }]);
    const note = screen.getByText('Opened in your browser');
    expect(note.getAttribute('role')).toBe('status');
    expect(note.closest('header')).not.toBeNull();
    await vi.advanceTimersByTimeAsync(4000);
    expect(screen.queryByText('Opened in your browser')).toBeNull();

    launcher.refuse('open_url', { kind: 'error', message: "couldn't open https://help.example.org" });
    await fireEvent.click(help);
    await flush();
    expect(screen.queryByText('Opened in your browser')).toBeNull();
  });
});

describe('server list', () => {
  it('shows the stored copy at once, before the launcher answers, then the answer', async () => {
    storeCopy({
      base: communityUrl,
      community: 'Stored Company',
      helpUrl: 'https://help.example.org',
      servers: [server(5, { name: 'Stored One' }), server(6)],
    });
    const launcher = launcherWith();
    const reply = launcher.hold<ServersResp>('servers');
    render(AppShell);
    await listed('Stored One');
    expect(launcher.commands()).toContain('servers');
    expect(selectedServerName()).toBe('Stored One');
    expect(text(document.querySelector('.community'))).toBe('Stored Company');
    expect(screen.getByRole('button', { name: 'Help' })).toBeTruthy();

    reply.resolve(serversReply([server(6, { name: 'Kept' }), server(7, { name: 'New' })], { help_url: null }));
    await listed('New');
    expect(serverButtons()).toEqual(['Kept', 'New']);
    expect(selectedServerName()).toBe('Kept');
    expect(screen.queryByRole('button', { name: 'Help' })).toBeNull();
    expect(JSON.parse(localStorage.getItem(listCopyKey)!)).toEqual({
      base: communityUrl,
      community: 'Example Company',
      helpUrl: null,
      servers: [server(6, { name: 'Kept' }), server(7, { name: 'New' })],
    });
  });

  it.each([
    [
      'another community address',
      { base: 'https://other.example.org', community: 'O', helpUrl: null, servers: [server(9)] },
      true,
    ],
    [
      'servers that are not a list',
      { base: communityUrl, community: 'O', helpUrl: null, servers: { 9: server(9) } },
      true,
    ],
    ['no servers key', { base: communityUrl, community: 'O', helpUrl: null }, true],
    ['text that is not JSON', '{"base": "https://play.exa', false],
  ])('leaves the list empty until the answer for a copy with %s', async (_, copy, kept) => {
    storeCopy(copy);
    const launcher = launcherWith();
    const reply = launcher.hold<ServersResp>('servers');
    render(AppShell);
    await screen.findByRole('button', { name: 'Refresh servers' });
    await settle();
    expect(serverButtons()).toEqual([]);
    expect(localStorage.getItem(listCopyKey) !== null).toBe(kept);
    reply.resolve(serversReply([server(1, { name: 'Fresh' })]));
    await listed('Fresh');
  });

  it('keeps the selection that is still listed and moves off one that is gone', async () => {
    const launcher = launcherWith({
      servers: inTurn(
        serversReply([server(1, { name: 'A' }), server(2, { name: 'B' })]),
        serversReply([server(3, { name: 'C' }), server(2, { name: 'B' })]),
        serversReply([server(4, { name: 'D' }), server(3, { name: 'C' })]),
      ),
    });
    render(AppShell);
    await listed('A');
    await fireEvent.click(await listed('B'));
    expect(selectedServerName()).toBe('B');
    await fireEvent.click(screen.getByRole('button', { name: 'Refresh servers' }));
    await listed('C');
    expect(selectedServerName()).toBe('B');
    await fireEvent.click(screen.getByRole('button', { name: 'Refresh servers' }));
    await listed('D');
    expect(selectedServerName()).toBe('D');
    expect(launcher.commands().filter((c) => c === 'servers')).toHaveLength(3);
  });

  it('says so when no servers are published, and asks to pick one', async () => {
    launcherWith({ servers: () => serversReply([]) });
    render(AppShell);
    expect(await screen.findByText('No servers are published to the launcher yet.')).toBeTruthy();
    expect(await screen.findByText('Pick a server.')).toBeTruthy();
  });

  it('shows a failed refresh below the list and keeps the list', async () => {
    launcherWith({
      servers: inTurn(
        serversReply([server(1, { name: 'A' })]),
        new Rejection({ kind: 'error', message: 'loading the server list failed: HTTP 502 Bad Gateway' }),
        serversReply([server(1, { name: 'A' })]),
      ),
    });
    render(AppShell);
    await listed('A');
    await fireEvent.click(screen.getByRole('button', { name: 'Refresh servers' }));
    const box = await waitFor(() => {
      const shown = document.querySelector<HTMLElement>('aside .error-box');
      expect(shown).not.toBeNull();
      return shown!;
    });
    // A plain sentence first, the launcher's text behind Details.
    expect(text(box)).toBe("The community's server answered with an error, so the server list didn't load. Retry Details");
    expect(serverButtons()).toEqual(['A']);
    expect(follows(box, await listed('A'))).toBe(true);
    await pressInFoot(within(box).getByRole('button', { name: 'Details' }));
    expect(text(box.querySelector('.cause'))).toBe('loading the server list failed: HTTP 502 Bad Gateway');
    await fireEvent.click(within(box).getByRole('button', { name: 'Retry' }));
    await waitFor(() => expect(document.querySelector('aside .error-box')).toBeNull());
  });

  it('with no list at all after an error answer, says why there is nothing to pick, and Retry lists the servers', async () => {
    const launcher = launcherWith({
      servers: inTurn(
        new Rejection({ kind: 'error', message: 'loading the server list failed: HTTP 503 scripted failure' }),
        serversReply([server(1, { name: 'A' })]),
      ),
    });
    render(AppShell);
    await screen.findByText("The community's server answered with an error, so the server list didn't load.", {
      exact: false,
    });
    expect(screen.queryByText('Pick a server.')).toBeNull();
    expect(text(document.querySelector('.content'))).toBe("No servers to show: the server list didn't load.");
    expect(document.body.textContent).not.toContain('HTTP 503');
    await pressInFoot(within(document.querySelector('aside .error-box')!).getByRole('button', { name: 'Retry' }));
    await listed('A');
    await waitFor(() => expect(document.querySelector('.server-page')).not.toBeNull());
    expect(launcher.commands().filter((c) => c === 'servers')).toHaveLength(2);
  });

  const unreachable = {
    kind: 'error',
    message:
      "couldn't reach https://play.example.org: Couldn't connect to server: Failed to connect to play.example.org port 443 after 0 ms: Couldn't connect to server",
  };

  it('shows an unreachable community as the offline state with Retry, the cause behind Details', async () => {
    const launcher = launcherWith({
      servers: inTurn(
        serversReply([server(1, { name: 'A' })]),
        new Rejection(unreachable),
        serversReply([server(1, { name: 'A' })]),
      ),
    });
    render(AppShell);
    await listed('A');
    await fireEvent.click(screen.getByRole('button', { name: 'Refresh servers' }));
    const aside = document.querySelector('aside')!;
    const notice = await waitFor(() => {
      const shown = aside.querySelector<HTMLElement>('.offline');
      expect(shown).not.toBeNull();
      return shown!;
    });
    expect(text(notice)).toMatch(/^Can't reach Example Company /);
    // At the list's foot: the servers stay where they are when it comes.
    expect(follows(notice, await listed('A'))).toBe(true);
    expect(aside.querySelector('.error-box')).toBeNull();
    expect(text(aside)).not.toContain("couldn't reach");
    expect(serverButtons()).toEqual(['A']);

    await pressInFoot(within(notice).getByRole('button', { name: 'Details' }));
    expect(text(notice)).toContain(unreachable.message);
    await fireEvent.click(within(notice).getByRole('button', { name: 'Retry' }));
    await waitFor(() => expect(aside.querySelector('.offline')).toBeNull());
    expect(launcher.commands().filter((c) => c === 'servers')).toHaveLength(3);
  });

  it('keeps the offline notice where it stands while a refresh that fails again runs', async () => {
    const again = deferred<never>();
    const replies: (() => unknown)[] = [
      () => serversReply([server(1, { name: 'A' })]),
      () => {
        throw unreachable;
      },
      () => again.promise,
    ];
    launcherWith({ servers: () => replies.shift()!() });
    render(AppShell);
    await listed('A');
    await fireEvent.click(screen.getByRole('button', { name: 'Refresh servers' }));
    const notice = await waitFor(() => {
      const shown = document.querySelector('aside .offline');
      expect(shown).not.toBeNull();
      return shown!;
    });
    await fireEvent.click(screen.getByRole('button', { name: 'Refresh servers' }));
    await settle();
    expect(replies).toHaveLength(0);
    expect(document.querySelector('aside .offline')).toBe(notice);
    again.reject(unreachable);
    await settle();
    expect(document.querySelector('aside .offline')).toBe(notice);
  });

  it('started while the community is down, says so once, in the list, and one Retry brings both back', async () => {
    storeCopy({ base: communityUrl, community: 'Example Company', helpUrl: null, servers: [server(1, { name: 'A' })] });
    const down = () => {
      throw unreachable;
    };
    const launcher = launcherWith({ servers: down, server_status: down, radio_status: down });
    render(AppShell);
    await listed('A');
    await waitFor(() => expect(document.querySelector('aside .offline')).not.toBeNull());
    // The view's own check failed the same way, and says nothing of it.
    await waitFor(() => expect(launcher.commands()).toContain('radio_status'));
    await settle();
    expect(document.querySelectorAll('.offline')).toHaveLength(1);
    expect(document.querySelectorAll('.error-box')).toHaveLength(0);

    launcher
      .reply('servers', serversReply([server(1, { name: 'A' })]))
      .reply('server_status', serverStatus(1, []))
      .reply('radio_status', { radio: null, teamspeak: null, mod_path: null, plugin: null, error: null });
    await pressInFoot(within(document.querySelector('aside .offline')!).getByRole('button', { name: 'Retry' }));
    await waitFor(() => expect(launcher.commands().filter((c) => c === 'server_status')).toHaveLength(2));
    await settle();
    expect(document.querySelectorAll('.offline')).toHaveLength(0);
  });

  it('says a sync that could not reach the community once, in the list, and forgets it once the community answers', async () => {
    const launcher = launcherWith({
      servers: () => serversReply([server(1, { name: 'A' })]),
      server_status: () => serverStatus(1, []),
      radio_status: () => ({ radio: null, teamspeak: null, mod_path: null, plugin: null, error: null }),
    });
    render(AppShell);
    await listed('A');
    await waitFor(() => expect(launcher.commands()).toContain('radio_status'));

    // The community stops answering; a sync that started before ends for want of it.
    launcher.refuse('servers', unreachable);
    launcher.emit('sync-progress', syncProgress(1, 'checking'));
    launcher.emit('sync-finished', syncProgress(1, 'failed', { error: unreachable.message }));
    await waitFor(() => expect(document.querySelector('aside .offline')).not.toBeNull());
    await settle();
    expect(launcher.commands().filter((c) => c === 'servers')).toHaveLength(2);
    expect(document.querySelectorAll('.offline')).toHaveLength(1);
    expect(document.querySelectorAll('.error-box')).toHaveLength(0);
    expect(text(document.querySelector('.strip'))).toBe('Sync finished with errors Re-check');

    launcher.reply('servers', serversReply([server(1, { name: 'A' })]));
    await pressInFoot(within(document.querySelector('aside .offline')!).getByRole('button', { name: 'Retry' }));
    await waitFor(() => expect(document.querySelector('aside .offline')).toBeNull());
    await settle();
    expect(document.querySelectorAll('.offline')).toHaveLength(0);
    expect(document.querySelectorAll('.error-box')).toHaveLength(0);
  });

  // The community goes during a sync that had its server list: the sync
  // finishes with errors, its mods saying they got no reply. The list says it
  // at once, the rows in plain words; once the community answers again the
  // rows show what a new check says.
  it('says a sync whose mods could not reach the community at once, in the list, and leaves clean rows after', async () => {
    const withMods = server(1, { name: 'A', mods: [mod(1, { name: 'Core' }), mod(2, { name: 'Maps' })] });
    const fresh = serverStatus(1, [modStatus(1, 'missing', { bytes: 2048 }), modStatus(2, 'ok')]);
    const launcher = launcherWith({
      servers: () => serversReply([withMods]),
      server_status: () => fresh,
      radio_status: () => ({ radio: null, teamspeak: null, mod_path: null, plugin: null, error: null }),
    });
    render(AppShell);
    await listed('A');
    await waitFor(() => expect(launcher.commands()).toContain('radio_status'));

    launcher.refuse('servers', unreachable).refuse('server_status', unreachable);
    const gone = `downloading addons/core.pbo: ${unreachable.message}`;
    launcher.emit('sync-progress', syncProgress(1, 'downloading'));
    launcher.emit(
      'sync-finished',
      syncProgress(1, 'failed', { mods: [modProgress(1, 'failed', { error: gone }), modProgress(2, 'done')] }),
    );
    await waitFor(() => expect(document.querySelector('aside .offline')).not.toBeNull());
    expect(launcher.commands().filter((c) => c === 'servers')).toHaveLength(2);
    await settle();
    expect(document.querySelectorAll('.offline')).toHaveLength(1);
    expect(document.querySelectorAll('.error-box')).toHaveLength(0);
    const core = () => text(document.querySelector('.item:not(.dlc)'));
    expect(core()).toBe(
      "1 Core @mod1 Couldn't download addons/core.pbo: the community couldn't be reached. Sync again to resume it. " +
        'Details 1.0 MB Failed',
    );

    launcher.reply('servers', serversReply([withMods])).reply('server_status', fresh);
    await pressInFoot(within(document.querySelector('aside .offline')!).getByRole('button', { name: 'Retry' }));
    await waitFor(() => expect(core()).toBe('1 Core @mod1 1.0 MB Download 2.0 KB'));
    // The view's notice stands until its check, asked again, has answered.
    await waitFor(() => expect(document.querySelectorAll('.offline')).toHaveLength(0));
    await waitFor(() => expect(text(document.querySelector('.strip'))).toBe('Sync finished with errors Re-check'));
  });

  const dotOf = (name: string) =>
    [...document.querySelectorAll('button.server')].find((b) => b.querySelector('.name')?.textContent === name)!
      .querySelector('.dot')!;

  it('marks the stored copy as not current until the reply, and the list kept after a failed refresh', async () => {
    storeCopy({ base: communityUrl, community: 'Stored', helpUrl: null, servers: [server(5, { name: 'Stored One' })] });
    const launcher = launcherWith();
    const first = launcher.hold<ServersResp>('servers');
    render(AppShell);
    await listed('Stored One');
    expect(dotOf('Stored One').classList.contains('running')).toBe(false);
    expect(dotOf('Stored One').getAttribute('title')).toBe('Last known: Online');

    first.resolve(serversReply([server(5, { name: 'Stored One' })]));
    await waitFor(() => expect(dotOf('Stored One').classList.contains('running')).toBe(true));
    expect(dotOf('Stored One').getAttribute('title')).toBe('Online');

    for (const failure of [unreachable, { kind: 'error', message: 'loading the server list failed: HTTP 502' }]) {
      launcher.refuse('servers', failure);
      await fireEvent.click(screen.getByRole('button', { name: 'Refresh servers' }));
      await waitFor(() => expect(dotOf('Stored One').classList.contains('running')).toBe(false));
      expect(dotOf('Stored One').getAttribute('title')).toBe('Last known: Online');
      launcher.reply('servers', serversReply([server(5, { name: 'Stored One' })]));
      await fireEvent.click(screen.getByRole('button', { name: 'Refresh servers' }));
      await waitFor(() => expect(dotOf('Stored One').classList.contains('running')).toBe(true));
    }
  });

  it.each([
    ['running', 'Online'],
    ['starting', 'Starting'],
    ['stopping', 'Stopping'],
    ['stopped', 'Offline'],
    ['crashed', 'Down'],
    ['restarting', 'restarting'],
  ])('labels the state %s as %s', async (state, label) => {
    launcherWith({ servers: () => serversReply([server(1, { state })]) });
    render(AppShell);
    await listed('Server 1');
    const dot = document.querySelector('button.server .dot')!;
    expect(dot.classList.contains(state)).toBe(true);
    expect(dot.getAttribute('title')).toBe(label);
    expect(text(document.querySelector('button.server .meta'))).toBe(label);
  });

  it('shows the mission instead of the state when there is one', async () => {
    launcherWith({ servers: () => serversReply([server(1, { mission: 'Op Nightfall' })]) });
    render(AppShell);
    // The server view shows the mission too; this is the list's line.
    await waitFor(() => expect(text(document.querySelector('button.server .meta'))).toBe('Op Nightfall'));
  });
});

describe('an expired sign-in', () => {
  it('returns to the sign-in screen without an error box and forgets the stored list', async () => {
    storeCopy({ base: communityUrl, community: 'Example Company', helpUrl: null, servers: [server(1)] });
    const launcher = launcherWith({
      app_state: inTurn(snapshot(), signedOut),
      servers: () => {
        throw unauthorized;
      },
      check_url: () => ({ base_url: communityUrl, info: { name: 'Example Company', enabled: true, sso_label: null } }),
    });
    render(AppShell);
    await screen.findByRole('button', { name: 'Sign in' });
    expect(screen.queryByText(unauthorized.message, { exact: false })).toBeNull();
    expect(localStorage.getItem(listCopyKey)).toBeNull();
    expect(sentByRoot(launcher).slice(0, 4)).toEqual(['take_join_link', 'app_state', 'servers', 'app_state']);
  });

  it('from a sync error also forgets the session, and other sync errors mark the sync failed', async () => {
    const launcher = launcherWith({ app_state: inTurn(snapshot(), snapshot(), signedOut) });
    render(AppShell);
    await listed('Altis Life');
    await settle();

    launcher.emit('sync-progress', syncProgress(1, 'downloading'));
    await waitFor(() => expect(document.querySelector('button.server .spin')).not.toBeNull());
    launcher.emit('sync-error', { kind: 'error', message: 'that server is no longer listed' });
    await waitFor(() => expect(document.querySelector('button.server .spin')).toBeNull());

    launcher.emit('sync-error', unauthorized);
    await screen.findByRole('button', { name: 'Sign in' });
    expect(serverButtons()).toEqual([]);
  });
});

describe('a sign-out', () => {
  it('says nothing of a refresh it cut short, not even to the next player', async () => {
    const held = deferred<never>();
    const next = deferred<ServersResp>();
    const replies: (() => unknown)[] = [
      () => serversReply([server(1, { name: 'Altis Life' })]),
      () => held.promise,
      () => next.promise,
    ];
    let signedIn = true;
    launcherWith({
      app_state: () => (signedIn ? snapshot() : signedOut),
      servers: () => replies.shift()!(),
      sign_out: () => {
        signedIn = false;
        return signedOut;
      },
      sign_in: () => {
        signedIn = true;
        return { name: 'Rook', avatar: null };
      },
    });
    render(AppShell);
    await listed('Altis Life');
    await fireEvent.click(screen.getByRole('button', { name: 'Refresh servers' }));
    await fireEvent.click(await screen.findByRole('button', { name: /Rook/ }));
    await fireEvent.click(screen.getByRole('menuitem', { name: 'Sign out' }));
    await screen.findByRole('button', { name: 'Sign in' });
    // The launcher answers the refresh the sign-out ended.
    held.reject({ kind: 'cancelled', message: 'cancelled' });
    await settle();
    await fireEvent.click(screen.getByRole('button', { name: 'Sign in' }));
    await screen.findByRole('button', { name: 'Refresh servers' });
    await settle();
    expect(document.body.textContent).not.toContain('cancelled');
    next.resolve(serversReply([server(1, { name: 'Altis Life' })]));
    await listed('Altis Life');
  });
});

describe('what the sign-in screen says about how the player got there', () => {
  const folder = '/home/p/.config/gg.tavro.launcher';
  const file = `${folder}/settings.json`;
  const kept = `${folder}/settings.json.broken.1`;
  const notice = () => document.querySelector('.welcome .notice');

  // From the sign-in screen: signs in, then out again from the account menu.
  async function signInAndOut() {
    await fireEvent.click(screen.getByRole('button', { name: 'Sign in' }));
    await listed('Altis Life');
    await fireEvent.click(await screen.findByRole('button', { name: /Rook/ }));
    await fireEvent.click(screen.getByRole('menuitem', { name: 'Sign out' }));
    await screen.findByRole('button', { name: 'Sign in' });
  }

  it('says once that the settings could not be read, and which copy of the old file it made', async () => {
    const reset = { settings_reset: { kept_as: kept, file, why: null, saving: true } };
    const launcher = launcherWith({
      app_state: inTurn(snapshot({ ...reset, signed_in: false }), snapshot(reset)),
      sign_in: () => ({ name: 'Rook', avatar: null }),
      sign_out: () => snapshot({ ...reset, signed_in: false }),
      open_folder: () => null,
    });
    render(AppShell);
    await screen.findByRole('button', { name: 'Sign in' });
    expect(text(notice())).toBe(
      "Your settings couldn't be read, so the launcher started with its defaults. The old file was set aside as " +
        'settings.json.broken.1 in /home/p/.config/gg.tavro.launcher. Open folder Dismiss',
    );
    await fireEvent.click(screen.getByRole('button', { name: 'Open folder' }));
    expect(launcher.argsOf('open_folder')).toEqual([{ path: '/home/p/.config/gg.tavro.launcher' }]);

    // Every snapshot of this run still carries it; it is not said again.
    await signInAndOut();
    expect(notice()).toBeNull();
  });

  it.each([
    {
      what: 'a folder where the file should be, which no save can replace',
      reset: {
        kept_as: null,
        file,
        why: `${file} is a folder`,
        saving: false,
        fix: 'Move or rename that folder, then start the launcher again.',
      },
      says:
        `Your settings couldn't be read, so the launcher started with its defaults. ${file} is a folder. ` +
        `Changes won't be saved in ${file} while the launcher runs. Move or rename that folder, then start the ` +
        'launcher again.',
    },
    {
      what: 'a link that leads nowhere, which a save makes the file of',
      reset: { kept_as: null, file, why: `${file} is a link to /home/p/dotfiles/tavro.json, which isn't there`, saving: true },
      says:
        "Your settings couldn't be read, so the launcher started with its defaults. " +
        `${file} is a link to /home/p/dotfiles/tavro.json, which isn't there.`,
    },
    {
      what: 'a file it could not read, which nothing is saved over',
      reset: { kept_as: null, file, why: `${file}: Permission denied (os error 13)`, saving: false },
      says:
        "Your settings couldn't be read, so the launcher started with its defaults. " +
        `${file}: Permission denied (os error 13). Changes won't be saved in ${file} while the launcher runs, ` +
        'so the file stays as it is.',
    },
  ])('says what stood in the way: $what', async ({ reset, says }) => {
    const launcher = launcherWith({
      app_state: () => snapshot({ signed_in: false, settings_reset: reset }),
      open_folder: () => null,
    });
    render(AppShell);
    await screen.findByRole('button', { name: 'Sign in' });
    expect(text(notice())).toBe(`${says} Open folder Dismiss`);
    await fireEvent.click(screen.getByRole('button', { name: 'Open folder' }));
    expect(launcher.argsOf('open_folder')).toEqual([{ path: folder }]);
    await fireEvent.click(screen.getByRole('button', { name: 'Dismiss' }));
    expect(notice()).toBeNull();
  });

  it('says why a sync ended on the sign-in screen, and not after the next sign-out', async () => {
    const launcher = launcherWith({
      app_state: inTurn(snapshot(), snapshot(), signedOut, snapshot()),
      sign_in: () => ({ name: 'Rook', avatar: null }),
      sign_out: () => signedOut,
    });
    render(AppShell);
    await listed('Altis Life');
    await settle();
    launcher.emit('sync-progress', syncProgress(1, 'downloading'));
    launcher.emit('sync-error', unauthorized);
    await screen.findByRole('button', { name: 'Sign in' });
    expect(text(notice())).toBe(
      `Your mod download stopped: ${unauthorized.message}. What was downloaded is kept for the next sync. Dismiss`,
    );
    await signInAndOut();
    expect(notice()).toBeNull();
  });
});

describe('account menu', () => {
  async function openMenu() {
    await fireEvent.click(await screen.findByRole('button', { name: /Rook/ }));
    return screen.getByRole('menu');
  }

  it('shows who is signed in and closes on Escape and on a press outside', async () => {
    launcherWith();
    render(AppShell);
    const button = await screen.findByRole('button', { name: /Rook/ });
    expect(button.getAttribute('aria-expanded')).toBe('false');
    const menu = await openMenu();
    expect(button.getAttribute('aria-expanded')).toBe('true');
    expect(text(menu.querySelector('.menu-note'))).toBe('Signed in to Example Company');
    await fireEvent.keyDown(window, { key: 'Escape' });
    expect(screen.queryByRole('menu')).toBeNull();

    await openMenu();
    await fireEvent.pointerDown(screen.getByRole('menuitem', { name: 'Sign out' }));
    expect(screen.queryByRole('menu')).not.toBeNull();
    await fireEvent.pointerDown(document.body);
    expect(screen.queryByRole('menu')).toBeNull();
  });

  it.each([
    [{ name: 'Rook', avatar: 'https://cdn.example.org/rook.png' }, null, 'Rook'],
    [{ name: 'rook', avatar: null }, 'r', 'rook'],
    [{ name: '', avatar: null }, '?', 'Signed in'],
    [null, '?', 'Signed in'],
  ])('draws the player %j', async (player, initial, who) => {
    launcherWith({ app_state: () => snapshot({}, { player }) });
    render(AppShell);
    await listed('Altis Life');
    const button = document.querySelector('.account-btn')!;
    expect(text(button.querySelector('.who'))).toBe(who);
    expect(button.querySelector('.initial')?.textContent ?? null).toBe(initial);
    expect(button.querySelector('img')?.getAttribute('src') ?? null).toBe(player?.avatar ?? null);
  });

  it('signs out to the sign-in screen, forgets the stored list and keeps the selection for next time', async () => {
    const launcher = launcherWith({
      sign_out: () => signedOut,
      sign_in: () => ({ name: 'Rook', avatar: null }),
      check_url: () => ({ base_url: communityUrl, info: { name: 'Example Company', enabled: true, sso_label: null } }),
    });
    render(AppShell);
    await fireEvent.click(await listed('Tanoa Ops'));
    await fireEvent.click(screen.getByRole('button', { name: 'Settings' }));
    await openMenu();
    await fireEvent.click(screen.getByRole('menuitem', { name: 'Sign out' }));
    await screen.findByRole('button', { name: 'Sign in' });
    expect(localStorage.getItem(listCopyKey)).toBeNull();
    expect(launcher.commands()).toContain('sign_out');

    await fireEvent.click(screen.getByRole('button', { name: 'Sign in' }));
    await listed('Tanoa Ops');
    expect(selectedServerName()).toBe('Tanoa Ops');
    expect(screen.getByRole('button', { name: 'Servers' }).classList.contains('active')).toBe(true);
  });
});

describe('join links', () => {
  const link: JoinLink = { session: null, server: 'Tanoa Ops', community: 'play.example.org' };

  it('follows a link from the start once signed in: selects the server and names it in the notice', async () => {
    const launcher = launcherWith({
      take_join_link: () => link,
      resolve_join_link: () => ({ server_id: 2, session_title: null }),
    });
    render(AppShell);
    const notice = await screen.findByText('Joining Tanoa Ops from the website…');
    expect(notice.closest('[role="status"]')).not.toBeNull();
    expect(selectedServerName()).toBe('Tanoa Ops');
    expect(launcher.argsOf('resolve_join_link')).toEqual([{ link }]);
  });

  it('refreshes the list exactly once when the server is not listed yet, and names the session', async () => {
    const launcher = launcherWith({
      take_join_link: () => link,
      servers: inTurn(serversReply([server(1)]), serversReply([server(1), server(8, { name: 'Event Server' })])),
      resolve_join_link: () => ({ server_id: 8, session_title: 'Operation Dawn' }),
    });
    render(AppShell);
    await screen.findByText('Joining Operation Dawn from the website…');
    expect(selectedServerName()).toBe('Event Server');
    expect(launcher.commands().filter((c) => c === 'servers')).toHaveLength(2);
  });

  it("drops a failed join's error, and a join under way, with a sign-out", async () => {
    const launcher = launcherWith({
      take_join_link: () => link,
      resolve_join_link: () => {
        throw { kind: 'error', message: 'That link is for another community.' };
      },
      sign_out: () => signedOut,
      sign_in: () => ({ name: 'Rook', avatar: null }),
      check_url: () => ({ base_url: communityUrl, info: { name: 'Example Company', enabled: true, sso_label: null } }),
    });
    render(AppShell);
    await screen.findByText("Couldn't follow the website's join link: That link is for another community.");
    await fireEvent.click(await screen.findByRole('button', { name: /Rook/ }));
    await fireEvent.click(screen.getByRole('menuitem', { name: 'Sign out' }));
    await fireEvent.click(await screen.findByRole('button', { name: 'Sign in' }));
    await listed('Tanoa Ops');
    await settle();
    expect(screen.queryByText(/Couldn't follow the website's join link/)).toBeNull();
    expect(launcher.argsOf('resolve_join_link')).toHaveLength(1);
  });

  it('keeps links that arrive while signed out and follows only the later one after sign-in', async () => {
    const launcher = launcherWith({
      app_state: inTurn(signedOut, snapshot()),
      sign_in: () => ({ name: 'Rook', avatar: null }),
      check_url: () => ({ base_url: communityUrl, info: { name: 'Example Company', enabled: true, sso_label: null } }),
      resolve_join_link: () => ({ server_id: 1, session_title: null }),
    });
    render(AppShell);
    await screen.findByRole('button', { name: 'Sign in' });
    const older: JoinLink = { session: 'ev-1', server: null, community: null };
    const newer: JoinLink = { session: 'ev-2', server: null, community: null };
    launcher.emit('join-link', older);
    launcher.emit('join-link', newer);
    await settle();
    expect(launcher.commands().filter((c) => c === 'take_join_link')).toHaveLength(3);
    expect(launcher.commands()).not.toContain('resolve_join_link');

    await fireEvent.click(screen.getByRole('button', { name: 'Sign in' }));
    await screen.findByText('Joining Altis Life from the website…');
    expect(launcher.argsOf('resolve_join_link')).toEqual([{ link: newer }]);
  });

  it('holds a link during the setup and follows it after the setup is done', async () => {
    const launcher = launcherWith({
      app_state: inTurn(snapshot({}, { setup_version: 0 }), snapshot({}, { setup_version: 0 }), snapshot()),
      finish_setup: () => snapshot(),
      resolve_join_link: () => ({ server_id: 1, session_title: null }),
    });
    render(AppShell);
    await screen.findByRole('button', { name: 'Skip setup' });
    launcher.emit('join-link', link);
    await settle();
    expect(launcher.commands()).not.toContain('resolve_join_link');
    await fireEvent.click(screen.getByRole('button', { name: 'Skip setup' }));
    await screen.findByText('Joining Altis Life from the website…');
    expect(launcher.argsOf('resolve_join_link')).toEqual([{ link }]);
  });

  describe('a join that fails ends its notice', () => {
    const ready = { arma_exe: '/games/arma3_x64.exe', mods_dir: '/games/mods' };
    const noRadio = () => ({ radio: null, teamspeak: null, mod_path: null, plugin: null, error: null });
    const modded = server(2, { name: 'Tanoa Ops', mods: [mod(5)] });
    it.each<[string, Record<string, Answer>, ((launcher: FakeLauncher) => void) | null, string]>([
      ['without Arma 3', {}, null, 'Set where Arma 3 is installed in Settings, then press Play.'],
      [
        'a game that could not start',
        {
          app_state: () => snapshot({}, ready),
          play: () => {
            throw { kind: 'error', message: "couldn't start Arma 3: no Proton is installed" };
          },
        },
        null,
        "Arma 3 couldn't start because Proton isn't installed. Install Proton in Steam, or choose its folder in Settings, then try again.",
      ],
      [
        'a sync that could not start',
        {
          app_state: () => snapshot({}, ready),
          servers: () => serversReply([server(1), modded]),
          server_status: () => serverStatus(2, [modStatus(5, 'missing')]),
          start_sync: () => {
            throw { kind: 'error', message: 'a sync is already running' };
          },
        },
        null,
        'a sync is already running',
      ],
      [
        'a sync that failed',
        {
          app_state: () => snapshot({}, ready),
          servers: () => serversReply([server(1), modded]),
          server_status: () => serverStatus(2, [modStatus(5, 'missing')]),
          start_sync: () => null,
        },
        (launcher) => {
          launcher.emit('sync-progress', syncProgress(2, 'downloading'));
          launcher.emit('sync-finished', syncProgress(2, 'failed'));
        },
        'Sync finished with errors',
      ],
    ])('%s', async (_, answers, then, shown) => {
      const launcher = launcherWith({
        take_join_link: () => link,
        resolve_join_link: () => ({ server_id: 2, session_title: null }),
        server_status: () => serverStatus(2, []),
        radio_status: noRadio,
        ...answers,
      });
      render(AppShell);
      await screen.findByText('Joining Tanoa Ops from the website…');
      if (then) {
        await waitFor(() => expect(launcher.commands()).toContain('start_sync'));
        then(launcher);
      }
      await screen.findByText(shown);
      await settle();
      expect(screen.queryByText('Joining Tanoa Ops from the website…')).toBeNull();
    });
  });

  it('follows a link handed over twice at once only once, and again when the player follows it later', async () => {
    // A second start hands its one link over twice: the link facility's
    // event, then the arguments.
    const ready = { arma_exe: '/games/arma3_x64.exe', mods_dir: '/games/mods' };
    let syncs = 0;
    const launcher = launcherWith({
      app_state: () => snapshot({}, ready),
      servers: () => serversReply([server(1), server(2, { name: 'Tanoa Ops', mods: [mod(5)] })]),
      server_status: () => serverStatus(2, [modStatus(5, 'missing')]),
      radio_status: () => ({ radio: null, teamspeak: null, mod_path: null, plugin: null, error: null }),
      resolve_join_link: () => ({ server_id: 2, session_title: null }),
      start_sync: () => {
        syncs += 1;
        if (syncs > 1) throw { kind: 'error', message: 'a sync is already running' };
        return null;
      },
    });
    render(AppShell);
    await listed('Tanoa Ops');
    launcher.emit('join-link', link);
    launcher.emit('join-link', link);
    await screen.findByText('Joining Tanoa Ops from the website…');
    await waitFor(() => expect(launcher.commands()).toContain('start_sync'));
    // The second may come only after the view has taken the join over.
    launcher.emit('join-link', link);
    await settle();
    expect(syncs).toBe(1);
    expect(screen.queryByText('a sync is already running')).toBeNull();
    expect(launcher.commands().filter((c) => c === 'resolve_join_link')).toHaveLength(1);
    expect(screen.getByText('Joining Tanoa Ops from the website…')).not.toBeNull();

    // Once its notice is gone, the same link from the website is a new join.
    await pressInFoot(screen.getByRole('button', { name: 'Dismiss' }));
    launcher.emit('join-link', link);
    await screen.findByText('Joining Tanoa Ops from the website…');
    expect(launcher.commands().filter((c) => c === 'resolve_join_link')).toHaveLength(2);
  });

  it('shows a failed link until dismissed', async () => {
    launcherWith({
      take_join_link: () => link,
      resolve_join_link: () => {
        throw {
          kind: 'error',
          message:
            'That link is for other.org, but this launcher is set up for play.example.org. Change community in Settings to use it.',
        };
      },
    });
    render(AppShell);
    const shown = await screen.findByText(/^Couldn't follow the website's join link: That link is for other\.org/);
    expect(shown.closest('[role="status"]')).not.toBeNull();
    await pressInFoot(screen.getByRole('button', { name: 'Dismiss' }));
    expect(screen.queryByText(/Couldn't follow/)).toBeNull();
  });

  it.each<[string, Answer, RegExp]>([
    [
      'error',
      () => {
        throw { kind: 'error', message: 'that session is over' };
      },
      /^Couldn't follow the website's join link: that session is over/,
    ],
    ['notice', () => ({ server_id: 2, session_title: null }), /^Joining Tanoa Ops from the website…/],
  ])("drops the previous community's join-link %s after changing to another one", async (_, resolve, shown) => {
    const other = 'https://ops.example.com';
    let current = snapshot();
    launcherWith({
      take_join_link: () => link,
      resolve_join_link: resolve,
      app_state: () => current,
      check_url: () => ({ base_url: other, info: { name: 'Other Ops', enabled: true, sso_label: null } }),
      save_url: () => (current = snapshot({}, { base_url: other, community: 'Other Ops' })),
      log_folder: () => null,
    });
    render(AppShell);
    await screen.findByText(shown);
    await fireEvent.click(screen.getByRole('button', { name: 'Settings' }));
    await fireEvent.click(screen.getByRole('button', { name: 'Community' }));
    await fireEvent.click(screen.getByRole('button', { name: 'Change community' }));
    await fireEvent.input(screen.getByLabelText('Community address'), { target: { value: 'ops.example.com' } });
    await fireEvent.click(screen.getByRole('button', { name: 'Continue' }));
    await fireEvent.click(await screen.findByRole('button', { name: 'Servers' }));
    await listed('Altis Life');
    await settle();
    expect(text(document.body)).not.toMatch(/join link|from the website/);
  });

  it('clears each notice 20 s after its link, the first timer taking a newer notice with it', async () => {
    vi.useFakeTimers();
    const launcher = launcherWith({
      resolve_join_link: inTurn({ server_id: 1, session_title: 'First' }, { server_id: 2, session_title: 'Second' }),
    });
    render(AppShell);
    await flush();
    launcher.emit('join-link', link);
    await flush();
    expect(screen.getByText('Joining First from the website…')).toBeTruthy();
    await vi.advanceTimersByTimeAsync(15_000);
    launcher.emit('join-link', { ...link, session: 'ev-2' });
    await flush();
    expect(screen.getByText('Joining Second from the website…')).toBeTruthy();
    await vi.advanceTimersByTimeAsync(5_000);
    expect(screen.queryByText(/from the website…/)).toBeNull();
  });
});

describe('timers', () => {
  beforeEach(() => vi.useFakeTimers());

  function count(launcher: FakeLauncher, cmd: string) {
    return launcher.commands().filter((c) => c === cmd).length;
  }

  // Runs `body` while the page is hidden (the window minimised, say).
  async function whileHidden(body: () => Promise<void>) {
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => true });
    try {
      await body();
    } finally {
      delete (document as unknown as Record<string, unknown>).hidden;
    }
  }

  it('refreshes the servers every 30 s only on the Servers tab of a visible page', async () => {
    const launcher = launcherWith();
    render(AppShell);
    await flush();
    expect(count(launcher, 'servers')).toBe(1);

    await vi.advanceTimersByTimeAsync(29_999);
    expect(count(launcher, 'servers')).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(count(launcher, 'servers')).toBe(2);

    await fireEvent.click(screen.getByRole('button', { name: 'Tracker' }));
    await vi.advanceTimersByTimeAsync(30_000);
    expect(count(launcher, 'servers')).toBe(2);

    await fireEvent.click(screen.getByRole('button', { name: 'Servers' }));
    await whileHidden(async () => {
      await vi.advanceTimersByTimeAsync(30_000);
      expect(count(launcher, 'servers')).toBe(2);
    });
    await vi.advanceTimersByTimeAsync(30_000);
    expect(count(launcher, 'servers')).toBe(3);
  });

  it('does not refresh while signed out', async () => {
    const launcher = launcherWith({
      app_state: () => signedOut,
      check_url: () => ({ base_url: communityUrl, info: { name: 'X', enabled: true, sso_label: null } }),
    });
    render(AppShell);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(count(launcher, 'servers')).toBe(0);
  });

  it.each([
    ['a set-up player', snapshot(), 2],
    ['a player in the setup', snapshot({}, { setup_version: 0 }), 0],
  ])('checks for an update every six hours for %s', async (_, app, extra) => {
    const launcher = launcherWith({ app_state: () => app });
    render(AppShell);
    await flush();
    const before = count(launcher, 'check_update');
    // On a hidden page, so the server list is not fetched and drawn again
    // every 30 s of the twelve hours: 1440 times would take the test half a
    // minute on a busy machine.
    await whileHidden(async () => {
      await vi.advanceTimersByTimeAsync(6 * 3600_000 - 1);
      expect(count(launcher, 'check_update')).toBe(before);
      await vi.advanceTimersByTimeAsync(6 * 3600_000 + 1);
      expect(count(launcher, 'check_update')).toBe(before + extra);
    });
  });

  it('stops its timers and subscriptions when torn down', async () => {
    const launcher = launcherWith();
    const { unmount } = render(AppShell);
    await flush();
    // The root's six, and the radio notice's "radio-transcripts".
    expect(launcher.listenedEvents()).toHaveLength(7);
    expect(launcher.listenerCount('radio-transcripts')).toBe(1);
    unmount();
    await flush();
    expect(launcher.listenedEvents()).toEqual([]);
    const sent = launcher.commands().length;
    await vi.advanceTimersByTimeAsync(6 * 3600_000);
    expect(launcher.commands()).toHaveLength(sent);
  });
});

describe('update banner', () => {
  const offer = { version: '1.2.0', url: 'https://play.example.org/download', auto: true };

  function banner() {
    return document.querySelector('.update[role="status"]');
  }

  it('offers the update, follows the download and rounds the progress', async () => {
    const launcher = launcherWith({ check_update: () => offer });
    const install = launcher.hold('install_update');
    render(AppShell);
    await screen.findByText('Update and restart');
    expect(text(banner()).startsWith('Update available: Tavro Launcher 1.2.0 (you have 1.0.0).')).toBe(true);

    launcher.emit('update-progress', { done: 5, total: 10 });
    await settle();
    expect(screen.queryByText(/Downloading/)).toBeNull();

    await fireEvent.click(screen.getByText('Update and restart'));
    expect(screen.getByText('Downloading… 0%')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Later' })).toBeNull();
    launcher.emit('update-progress', { done: 1, total: 0 });
    launcher.emit('update-progress', { done: 1, total: 200 });
    await screen.findByText('Downloading… 1%');
    launcher.emit('update-progress', { done: 12, total: 8 });
    await screen.findByText('Installing…');

    install.reject({ kind: 'error', message: "the update isn't signed with Tavro's release key" });
    await screen.findByText("Couldn't update: the update isn't signed with Tavro's release key");
    expect(screen.getByText('Update and restart')).toBeTruthy();
  });

  it('keeps Update and restart off while a sync runs', async () => {
    const launcher = launcherWith({ check_update: () => offer });
    render(AppShell);
    const button = await screen.findByText('Update and restart');
    launcher.emit('sync-progress', syncProgress(1, 'checking'));
    await waitFor(() => expect((button as HTMLButtonElement).disabled).toBe(true));
    expect(button.getAttribute('title')).toBe('Wait for the mod sync to finish');
  });

  it('brings a dismissed banner back only for a new update request', async () => {
    const request = (time: string) =>
      serversReply([server(1)], { update_request: { requested_at: time, version: '1.2.0' } });
    const launcher = launcherWith({
      check_update: () => ({ ...offer, auto: false }),
      servers: inTurn(request('t1'), request('t1'), request('t2')),
    });
    render(AppShell);
    await screen.findByText('Download');
    expect(
      text(banner()).startsWith(
        'Please update: Example Company asked players to move to Tavro Launcher 1.2.0 (you have 1.0.0).',
      ),
    ).toBe(true);
    // Announced by the word it shows.
    await fireEvent.click(screen.getByRole('button', { name: 'Later' }));
    expect(banner()).toBeNull();

    await fireEvent.click(screen.getByRole('button', { name: 'Refresh servers' }));
    await settle();
    expect(banner()).toBeNull();
    await fireEvent.click(screen.getByRole('button', { name: 'Refresh servers' }));
    await screen.findByText('Download');
    await pressInFoot(screen.getByText('Download'));
    await waitFor(() => expect(launcher.argsOf('open_url')).toEqual([{ url: offer.url }]));
  });

  it.each([
    ['the download page', true, 'Download page'],
    ['the download', false, 'Download'],
  ])('says "Opened in your browser" beside %s for a few seconds once it is open', async (_, auto, caption) => {
    const launcher = launcherWith({ check_update: () => ({ ...offer, auto }), open_url: () => null });
    render(AppShell);
    const download = await screen.findByRole('button', { name: caption });
    vi.useFakeTimers();
    await fireEvent.click(download);
    await flush();
    const note = screen.getByText('Opened in your browser');
    expect(note.getAttribute('role')).toBe('status');
    expect(note.closest('.update')).toBe(download.closest('.update'));
    await vi.advanceTimersByTimeAsync(4000);
    expect(screen.queryByText('Opened in your browser')).toBeNull();

    launcher.refuse('open_url', { kind: 'error', message: `couldn't open ${offer.url}` });
    await fireEvent.click(download);
    await flush();
    expect(screen.queryByText('Opened in your browser')).toBeNull();
  });
});

describe('the download speed test in Settings', () => {
  const settingsAnswers = { workshop_dirs: () => [], list_profiles: () => [], detect_arma: () => null };

  async function speedTestButton(): Promise<HTMLButtonElement> {
    await fireEvent.click(await screen.findByRole('button', { name: 'Settings' }));
    await fireEvent.click(screen.getByRole('button', { name: 'Mods and downloads' }));
    return screen.getByRole('button', { name: 'Run speed test' }) as HTMLButtonElement;
  }

  it('is off from the moment a sync starts until it ends, though the snapshot was read before', async () => {
    const launcher = launcherWith(settingsAnswers);
    render(AppShell);
    await listed('Altis Life');
    const button = await speedTestButton();
    expect(button.disabled).toBe(false);
    launcher.emit('sync-progress', syncProgress(1, 'checking'));
    await waitFor(() => expect(button.disabled).toBe(true));
    launcher.emit('sync-progress', syncProgress(1, 'downloading', { paused: true }));
    await settle();
    expect(button.disabled).toBe(true);
    launcher.emit('sync-finished', syncProgress(1, 'done'));
    await waitFor(() => expect(button.disabled).toBe(false));
    expect(launcher.commands()).not.toContain('speed_test');
  });

  it('comes on when a sync that the snapshot saw running fails', async () => {
    const launcher = launcherWith({ ...settingsAnswers, app_state: () => snapshot({ syncing: true }) });
    render(AppShell);
    await listed('Altis Life');
    const button = await speedTestButton();
    expect(button.disabled).toBe(true);
    launcher.emit('sync-error', { kind: 'error', message: 'the disk is full' });
    await waitFor(() => expect(button.disabled).toBe(false));
  });
});

describe('launcher events', () => {
  it('reports getting started after a finished sync for a recruit only', async () => {
    const launcher = launcherWith({
      getting_started: () => ({ checklist: { recruit: true, items: [] }, training_server_id: null }),
    });
    render(AppShell);
    await listed('Altis Life');
    await settle();
    launcher.emit('sync-finished', syncProgress(2, 'done'));
    await waitFor(() =>
      expect(launcher.argsOf('getting_started')).toEqual([
        { serverId: null, report: false },
        { serverId: 2, report: true },
      ]),
    );
  });

  it('does not report for a player who is no recruit', async () => {
    const launcher = launcherWith({
      getting_started: () => ({ checklist: { recruit: false }, training_server_id: null }),
    });
    render(AppShell);
    await listed('Altis Life');
    await settle();
    launcher.emit('sync-finished', syncProgress(2, 'done'));
    await settle();
    expect(launcher.argsOf('getting_started')).toHaveLength(1);
  });

  it.each([
    ['a sign-out', { sign_out: () => signedOut, app_state: () => snapshot() }],
    ['an expired sign-in', { app_state: inTurn(snapshot(), snapshot(), signedOut, snapshot()) }],
  ])('after %s, the next player gets their own checklist', async (_, answers) => {
    const launcher = launcherWith({
      getting_started: inTurn(
        { checklist: { recruit: true }, training_server_id: null },
        { checklist: { recruit: false }, training_server_id: null },
      ),
      sign_in: () => ({ name: 'Wren', avatar: null }),
      check_url: () => ({ base_url: communityUrl, info: { name: 'Example Company', enabled: true, sso_label: null } }),
      ...answers,
    });
    render(AppShell);
    await listed('Altis Life');
    await settle();
    if ('sign_out' in answers) {
      await fireEvent.click(await screen.findByRole('button', { name: /Rook/ }));
      await fireEvent.click(screen.getByRole('menuitem', { name: 'Sign out' }));
    } else {
      launcher.emit('sync-error', unauthorized);
    }
    await fireEvent.click(await screen.findByRole('button', { name: 'Sign in' }));
    await listed('Altis Life');
    await settle();
    launcher.emit('sync-finished', syncProgress(2, 'done'));
    await settle();
    expect(launcher.argsOf('getting_started')).toEqual([
      { serverId: null, report: false },
      { serverId: null, report: false },
    ]);
  });

  const eveningOp: Session = {
    id: 4,
    remote_id: null,
    title: 'Evening Op',
    starts_at: '2030-01-01T18:00:00Z',
    ends_at: null,
    shown_until: null,
    url: null,
    server_id: 1,
    missions: [],
    attended: false,
  };

  it('draws the server view only with the cards, below its actions, so their arrival never pushes anything down', async () => {
    storeCopy({ base: communityUrl, community: 'Example Company', helpUrl: null, servers: [server(1, { name: 'A' })] });
    const launcher = launcherWith({
      servers: () => serversReply([server(1, { name: 'A' })]),
      server_status: () => serverStatus(1, []),
      radio_status: () => ({ radio: null, teamspeak: null, mod_path: null, plugin: null, error: null }),
    });
    const sessions = launcher.hold('sessions');
    render(AppShell);
    await listed('A');
    await waitFor(() => expect(launcher.commands()).toContain('sessions'));
    await settle();
    expect(document.querySelector('.server-page')).toBeNull();
    sessions.resolve({
      timezone: 'UTC',
      sessions: [eveningOp],
    });
    await waitFor(() => expect(document.querySelector('.server-page .card.list')).not.toBeNull());
    // Drawn together: the view's actions first, then the card, then the mods.
    const content = document.querySelector('.content')!;
    expect(content.firstElementChild?.classList.contains('server-page')).toBe(true);
    const card = [...content.querySelectorAll('.card.session')];
    expect(card.map(text)).toEqual([expect.stringMatching(/Evening Op/)]);
    expect(inViewBelowActions(card[0])).toBe(true);
  });

  // Today's evening op listing one mission, marked as `mark` says.
  const withMission = (mark: Partial<SessionMission>): Session => ({
    ...eveningOp,
    server_id: null,
    missions: [
      {
        title: 'Lantern',
        map: null,
        briefing: null,
        slot_count: null,
        filename: 'op.Altis.pbo',
        installed: true,
        size: 5,
        sha256: 'ab',
        cached: false,
        prefetch: 'downloading',
        prefetch_error: null,
        ...mark,
      },
    ],
  });
  const failed = { prefetch: 'failed', prefetch_error: "the mission op.Altis.pbo isn't available" } as const;

  it('shows the marks a prefetch pass sends without asking for the sessions again', async () => {
    const launcher = launcherWith({ sessions: () => ({ timezone: 'UTC', sessions: [withMission({})] }) });
    render(AppShell);
    await screen.findByText('Downloading…');
    launcher.emit('missions-cached', { fetched: [], sessions: [withMission(failed)] });
    await screen.findByText("Couldn't download it ahead");
    // The marks of another listing of the mission (the pass read another
    // digest) are not this listing's.
    launcher.emit('missions-cached', {
      fetched: ['op.Altis.pbo'],
      sessions: [withMission({ sha256: 'cd', cached: true, prefetch: null })],
    });
    await settle();
    expect(screen.getByText("Couldn't download it ahead")).toBeTruthy();
    launcher.emit('missions-cached', { fetched: ['op.Altis.pbo'], sessions: [withMission({ cached: true, prefetch: null })] });
    await screen.findByText('Downloaded');
    // Asking again would start the next pass, whose failure would ask again.
    expect(launcher.commands().filter((c) => c === 'sessions')).toHaveLength(1);
  });

  it('keeps the marks of a pass that ended while the sessions were on their way', async () => {
    const launcher = launcherWith();
    const first = launcher.hold('sessions');
    render(AppShell);
    await listed('Altis Life');
    await waitFor(() => expect(launcher.commands()).toContain('sessions'));
    // The pass that this request started failed before its answer reached
    // the page.
    launcher.emit('missions-cached', { fetched: [], sessions: [withMission(failed)] });
    await settle();
    first.resolve({ timezone: 'UTC', sessions: [withMission({})] });
    await screen.findByText("Couldn't download it ahead");
    expect(screen.queryByText('Downloading…')).toBeNull();
  });
});

describe('what the player can reach stays where it is', () => {
  const radio = (over: Partial<RadioTranscriptsStatus> = {}): RadioTranscriptsStatus => ({
    available: true,
    tavro_enabled: true,
    consent: null,
    verified: true,
    in_game: false,
    plugin_connected: false,
    armed: false,
    sent: 0,
    error: null,
    notice_seen: false,
    refused: null,
    ...over,
  });
  const noTranscripts = radio({ tavro_enabled: null });
  const evening: Session = {
    id: 4,
    remote_id: null,
    title: 'Evening Op',
    starts_at: '2030-01-01T18:00:00Z',
    ends_at: null,
    shown_until: null,
    url: null,
    server_id: 1,
    missions: [],
    attended: false,
  };

  // A launcher whose server view can be drawn.
  function viewable(answers: Record<string, Answer> = {}): FakeLauncher {
    return launcherWith({
      servers: () => serversReply([server(1, { name: 'A' })]),
      server_status: () => serverStatus(1, []),
      radio_status: () => ({ radio: null, teamspeak: null, mod_path: null, plugin: null, error: null }),
      radio_transcripts: () => noTranscripts,
      ...answers,
    });
  }

  const view = () => document.querySelector('.server-page');
  const footBanner = () => document.querySelector('.radio-notice');
  const aside = () => document.querySelector('aside')!;
  const loadingLine = () => document.querySelector('.content .loading-line');
  const sessionCard = () => [...document.querySelectorAll('.content .card')].find((c) => /Evening Op/.test(text(c)));

  it('draws the radio banner known at the start with the screen, at its foot', async () => {
    viewable({ radio_transcripts: () => radio() });
    render(AppShell);
    await waitFor(() => expect(view()).not.toBeNull());
    expect(footBanner()).not.toBeNull();
    expect(text(aside())).not.toContain('Radio transcripts');
  });

  it("waits for the relay's pass for this player, then draws the banner with the column", async () => {
    const launcher = viewable({ radio_transcripts: () => radio({ available: false }) });
    render(AppShell);
    await listed('A');
    await settle();
    expect(view()).toBeNull();
    expect(loadingLine()).not.toBeNull();
    launcher.emit('radio-transcripts', radio());
    await waitFor(() => expect(view()).not.toBeNull());
    expect(footBanner()).not.toBeNull();
    expect(text(aside())).not.toContain('Radio transcripts');
  });

  // A signed-out launcher whose sign-in succeeds; the relay's state is
  // `afterSignIn` from then on.
  function signingIn(afterSignIn: unknown): FakeLauncher {
    let signedIn = false;
    return viewable({
      app_state: () => (signedIn ? snapshot() : signedOut),
      sign_in: () => {
        signedIn = true;
        return { name: 'Rook', avatar: null };
      },
      check_url: () => ({ base_url: communityUrl, info: { name: 'Example Company', enabled: true, sso_label: null } }),
      radio_transcripts: () => (signedIn ? afterSignIn : noTranscripts),
    });
  }

  it('after a sign-in waits for the pass for the new player, though the relay had passed before', async () => {
    const launcher = signingIn(radio({ available: false }));
    render(AppShell);
    await fireEvent.click(await screen.findByRole('button', { name: 'Sign in' }));
    await listed('A');
    await settle();
    expect(view()).toBeNull();
    launcher.emit('radio-transcripts', radio());
    await waitFor(() => expect(view()).not.toBeNull());
    expect(footBanner()).not.toBeNull();
  });

  it("keeps the relay's newer state that came while the page's question was on its way", async () => {
    const launcher = signingIn(radio());
    render(AppShell);
    const signIn = await screen.findByRole('button', { name: 'Sign in' });
    // The answer read before the relay's pass for this player reaches the
    // page after the event of that pass.
    const answer = launcher.hold('radio_transcripts');
    await fireEvent.click(signIn);
    await waitFor(() => expect(launcher.commands().filter((c) => c === 'radio_transcripts').length).toBeGreaterThan(1));
    launcher.emit('radio-transcripts', radio());
    answer.resolve(radio({ available: false }));
    await waitFor(() => expect(view()).not.toBeNull());
    expect(footBanner()).not.toBeNull();
  });

  it("waits in the server list's foot when it comes after the column was drawn, until the player opens it", async () => {
    const launcher = viewable();
    render(AppShell);
    await waitFor(() => expect(view()).not.toBeNull());
    launcher.emit('radio-transcripts', radio());
    await waitFor(() => expect(text(aside())).toContain("Radio transcripts: send your own radio calls to the community's server? Choose"));
    expect(footBanner()).toBeNull();
    // The line takes the room of the servers above the foot where they
    // stood: a press at once was aimed at one of them, and does nothing.
    const choose = within(aside()).getByRole('button', { name: 'Choose' });
    await fireEvent.click(choose);
    expect(footBanner()).toBeNull();
    await pressInFoot(choose);
    expect(footBanner()).not.toBeNull();
    expect(text(aside())).not.toContain('Radio transcripts');
    // Its buttons wait before they take a click.
    expect(within(footBanner() as HTMLElement).getByRole<HTMLButtonElement>('button', { name: 'Keep it on' }).disabled).toBe(
      true,
    );
  });

  it("puts a late update offer in the foot too, and the join notice there always; the next tab has the offer in its place", async () => {
    const offer = { version: '1.2.0', url: 'https://play.example.org/download', auto: false };
    const launcher = viewable({
      servers: inTurn(
        serversReply([server(1, { name: 'A' })]),
        serversReply([server(1, { name: 'A' })], { update_request: { requested_at: 't1', version: '1.2.0' } }),
      ),
      check_update: inTurn(null, offer),
      resolve_join_link: () => ({ server_id: 1, session_title: 'Op Dawn' }),
      // A join still under way keeps its notice: the game is ready and its
      // start doesn't answer within the test.
      app_state: () => snapshot({}, { arma_exe: '/games/arma3_x64.exe', mods_dir: '/games/mods' }),
    });
    launcher.hold('play');
    render(AppShell);
    await waitFor(() => expect(view()).not.toBeNull());
    await fireEvent.click(screen.getByRole('button', { name: 'Refresh servers' }));
    launcher.emit('join-link', { session: 'ev-7', server: null, community: 'play.example.org' });
    await waitFor(() => expect(text(aside())).toContain('Please update:'));
    await waitFor(() => expect(text(aside())).toContain('Joining Op Dawn from the website…'));
    expect(document.querySelector('.shell > [role="status"], .column > [role="status"]')).toBeNull();

    await fireEvent.click(screen.getByRole('button', { name: 'Tracker' }));
    const top = () => [...document.querySelectorAll('.shell > [role="status"]')].map(text);
    expect(top()).toHaveLength(2);
    expect(top()[0]).toMatch(/^Please update:/);
    expect(top()[1]).toMatch(/^Joining Op Dawn from the website…/);
    // The join notice's place on the Servers tab is the list's foot, where it
    // also goes by itself.
    // The offer stands above the right column there, drawn with it.
    await fireEvent.click(screen.getByRole('button', { name: 'Servers' }));
    expect(top()).toHaveLength(0);
    expect(text(document.querySelector('.column > [role="status"]'))).toMatch(/^Please update:/);
    expect(text(aside())).toContain('Joining Op Dawn from the website…');
  });

  it('holds a late update offer on the Tracker tab until the next tab, but not a join link that failed', async () => {
    const offer = { version: '1.2.0', url: 'https://play.example.org/download', auto: false };
    const launcher = viewable({
      servers: inTurn(
        serversReply([server(1, { name: 'A' })]),
        serversReply([server(1, { name: 'A' })], { update_request: { requested_at: 't1', version: '1.2.0' } }),
      ),
      check_update: () => null,
      resolve_join_link: () => {
        throw { kind: 'error', message: 'that session is over' };
      },
    });
    render(AppShell);
    await waitFor(() => expect(view()).not.toBeNull());
    const check = launcher.hold('check_update');
    await fireEvent.click(screen.getByRole('button', { name: 'Refresh servers' }));
    await waitFor(() => expect(launcher.commands().filter((c) => c === 'check_update')).toHaveLength(2));
    await fireEvent.click(screen.getByRole('button', { name: 'Tracker' }));
    check.resolve(offer);
    await settle();
    expect(text(document.body)).not.toContain('Please update:');
    launcher.emit('join-link', { session: 'ev-7', server: null, community: 'play.example.org' });
    await screen.findByText("Couldn't follow the website's join link: that session is over");
    await fireEvent.click(screen.getByRole('button', { name: 'Servers' }));
    expect(text(document.querySelector('.column > [role="status"]'))).toMatch(/^Please update:/);
  });

  it('says at once that it is loading, draws what came after a short wait, and puts a later card below the view', async () => {
    vi.useFakeTimers();
    const launcher = viewable();
    const sessions = launcher.hold('sessions');
    render(AppShell);
    await flush();
    expect(serverButtons()).toEqual(['A']);
    expect(loadingLine()).not.toBeNull();
    expect(view()).toBeNull();
    await vi.advanceTimersByTimeAsync(columnWaitMs - 1);
    expect(view()).toBeNull();
    await vi.advanceTimersByTimeAsync(1);
    expect(view()).not.toBeNull();
    expect(loadingLine()).toBeNull();
    sessions.resolve({ timezone: 'UTC', sessions: [evening] });
    await flush();
    expect(belowModList(sessionCard()!)).toBe(true);
  });

  it("draws the next player's column without the sessions held for the one who signed out", async () => {
    const launcher = viewable({
      sessions: () => ({ timezone: 'UTC', sessions: [evening] }),
      sign_out: () => signedOut,
      sign_in: () => ({ name: 'Wren', avatar: null }),
      check_url: () => ({ base_url: communityUrl, info: { name: 'Example Company', enabled: true, sso_label: null } }),
    });
    render(AppShell);
    await waitFor(() => expect(sessionCard()).toBeDefined());
    await fireEvent.click(await screen.findByRole('button', { name: /Rook/ }));
    await fireEvent.click(screen.getByRole('menuitem', { name: 'Sign out' }));
    const sessions = launcher.hold('sessions');
    await fireEvent.click(await screen.findByRole('button', { name: 'Sign in' }));
    await listed('A');
    await settle();
    expect(sessionCard()).toBeUndefined();
    sessions.resolve({ timezone: 'UTC', sessions: [evening] });
    await waitFor(() => expect(sessionCard()).toBeDefined());
    expect(inViewBelowActions(sessionCard()!)).toBe(true);
  });

  it('keeps the checklist hidden while the player picks another server, and shows it again with the next column', async () => {
    const checklist = {
      recruit: true,
      graduated: false,
      items: [{ key: 'arma', label: 'Find Arma 3', done: false, url: null }],
    };
    viewable({
      servers: () => serversReply([server(1, { name: 'A' }), server(2, { name: 'B' })]),
      server_status: ({ serverId }) => serverStatus(serverId as number, []),
      getting_started: () => ({ checklist, training_server_id: null }),
    });
    render(AppShell);
    const hide = await screen.findByRole('button', { name: 'Hide' });
    expect(inViewBelowActions(hide.closest('.card')!)).toBe(true);
    await fireEvent.click(hide);
    await fireEvent.click(await listed('B'));
    await waitFor(() => expect(text(document.querySelector('.hero h1'))).toBe('B'));
    await waitFor(() => expect(document.querySelector('.getting-started')).not.toBeNull());
    expect(screen.getByRole('button', { name: 'Show' })).toBeTruthy();
    expect(screen.queryByText('Find Arma 3')).toBeNull();
    // Drawn anew with the tab, every card starts afresh.
    await fireEvent.click(screen.getByRole('button', { name: 'Tracker' }));
    await fireEvent.click(screen.getByRole('button', { name: 'Servers' }));
    expect(await screen.findByText('Find Arma 3')).toBeTruthy();
  });

  it("draws a later card with the mod list of the next server's view, so the list's coming doesn't push it down", async () => {
    const launcher = viewable({
      servers: () => serversReply([server(1, { name: 'A' }), server(2, { name: 'B' })]),
      sessions: inTurn(new Rejection({ kind: 'error', message: 'HTTP 503' }), { timezone: 'UTC', sessions: [evening] }),
    });
    render(AppShell);
    await waitFor(() => expect(view()).not.toBeNull());
    await fireEvent.click(screen.getByRole('button', { name: 'Refresh servers' }));
    await waitFor(() => expect(sessionCard()).toBeDefined());
    const status = launcher.hold('server_status');
    await fireEvent.click(await listed('B'));
    await waitFor(() => expect(text(document.querySelector('.hero h1'))).toBe('B'));
    await settle();
    expect(sessionCard()).toBeUndefined();
    status.resolve(serverStatus(2, []));
    await waitFor(() => expect(sessionCard()).toBeDefined());
    expect(belowModList(sessionCard()!)).toBe(true);
  });

  it('puts a card that comes with a later refresh below the view, and keeps it when a refresh fails', async () => {
    const failed = new Rejection({ kind: 'error', message: "loading today's sessions failed: HTTP 503" });
    viewable({ sessions: inTurn(failed, { timezone: 'UTC', sessions: [evening] }, failed) });
    render(AppShell);
    await waitFor(() => expect(view()).not.toBeNull());
    await fireEvent.click(screen.getByRole('button', { name: 'Refresh servers' }));
    await waitFor(() => expect(sessionCard()).toBeDefined());
    expect(belowModList(sessionCard()!)).toBe(true);
    await fireEvent.click(screen.getByRole('button', { name: 'Refresh servers' }));
    await settle();
    expect(sessionCard()).toBeDefined();
  });
});
