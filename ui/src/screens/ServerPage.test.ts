// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen, within } from '@testing-library/svelte';
import ServerPage from './ServerPage.svelte';
import { errorText } from '../lib/errors';
import type { RadioPluginStatus, ServerStatus, Settings, SyncProgress } from '../lib/types';
import { FakeLauncher, settle } from '../test/fake-launcher';
import { removeFakeWebkit } from '../test/fake-webkit';
import * as records from '../test/records';
import { settleWaitMs } from './server-view';

const MB = 1024 * 1024;

// A player who has chosen both paths.
const readySettings = (over: Partial<Settings> = {}) =>
  records.settings({ mods_dir: '/home/rook/ArmaMods', arma_exe: '/home/rook/Arma 3/arma3_x64.exe', ...over });
const noRadio: RadioPluginStatus = { radio: null, teamspeak: null, mod_path: null, plugin: null, error: null };

let fake: FakeLauncher;

beforeEach(() => {
  fake = new FakeLauncher().reply('radio_status', noRadio);
});

afterEach(() => {
  vi.useRealTimers();
  removeFakeWebkit();
});

interface ViewProps {
  server?: ReturnType<typeof records.server>;
  settings?: Settings;
  sync?: SyncProgress | null;
  syncError?: string;
  autoJoin?: boolean;
  current?: boolean;
  listOffline?: boolean;
}

async function showView(props: ViewProps = {}) {
  const handlers = {
    onUnauthorized: vi.fn(async (err: unknown) => errorText(err)),
    onOpenSettings: vi.fn(),
    onAutoJoinStarted: vi.fn(),
  };
  const result = render(ServerPage, {
    server: records.server(7),
    settings: readySettings(),
    sync: null,
    syncError: '',
    ...handlers,
    ...props,
  });
  await settle();
  return { ...result, ...handlers };
}

const text = (el: Element | null) => (el?.textContent ?? '').replace(/\s+/g, ' ').trim();
const strip = () => document.querySelector('.strip');
const errorBoxes = () => [...document.querySelectorAll('.error-box')].map(text);

const threeMods = records.server(7, { mods: [records.mod(1), records.mod(2), records.mod(3)] });

describe('readiness strip', () => {
  const ok = (id: number) => records.modStatus(id, 'ok');
  const installed = (folder: string, installed: boolean | null) => ({ folder, name: folder, app_id: null, installed });

  it.each<[string, ServerStatus, Partial<Settings>, SyncProgress | null, string, string[]]>([
    ['everything in place', records.serverStatus(7, [ok(1), ok(2), ok(3)]), {}, null, 'Ready to play · 3 mods up to date', ['good']],
    [
      'mods and DLC in place',
      records.serverStatus(7, [ok(1), ok(2), ok(3)], { dlcs: [installed('gm', true), installed('vn', null)] }),
      {},
      null,
      'Ready to play · 3 mods and 2 DLC up to date',
      ['good'],
    ],
    [
      'mods in place, a DLC missing',
      records.serverStatus(7, [ok(1), ok(2), ok(3)], { dlcs: [installed('gm', false)] }),
      {},
      null,
      "Mods are up to date, but you're missing 1 DLC",
      ['good'],
    ],
    [
      'mods to fetch',
      records.serverStatus(7, [
        records.modStatus(1, 'update', { bytes: MB }),
        records.modStatus(2, 'missing', { bytes: 2 * MB }),
        records.modStatus(3, 'error', { bytes: 0 }),
      ]),
      {},
      null,
      '3 mods to download · 3.0 MB',
      ['pending'],
    ],
    [
      // A failed check has no size: never "0 B".
      'every mod to fetch failed its check',
      records.serverStatus(7, [ok(1), records.modStatus(2, 'error'), records.modStatus(3, 'error')]),
      {},
      null,
      '2 mods to download',
      ['pending'],
    ],
    [
      'every mod to fetch failed its check, after a cancelled sync',
      records.serverStatus(7, [ok(1), ok(2), records.modStatus(3, 'error')]),
      {},
      records.syncProgress(7, 'cancelled'),
      '1 mod to download · sync cancelled',
      ['pending'],
    ],
    [
      'a cancelled sync',
      records.serverStatus(7, [ok(1), ok(2), records.modStatus(3, 'update', { bytes: 512 })]),
      {},
      records.syncProgress(7, 'cancelled'),
      '1 mod to download · 512 B · sync cancelled',
      ['pending'],
    ],
    [
      'a Workshop mod missing',
      records.serverStatus(7, [ok(1), ok(2), records.modStatus(3, 'workshop')]),
      {},
      null,
      '1 Workshop mod missing · subscribe on the Workshop',
      ['pending'],
    ],
    [
      'no result for a mod',
      records.serverStatus(7, [ok(1), ok(2), records.modStatus(3, 'unknown')]),
      {},
      null,
      'Some mods need attention',
      [],
    ],
    [
      'no mods folder',
      records.serverStatus(7, [records.modStatus(1, 'unknown'), records.modStatus(2, 'unknown')]),
      { mods_dir: null },
      null,
      'Choose a mods folder to check your mods',
      [],
    ],
    [
      'a sync that failed',
      records.serverStatus(7, [ok(1), records.modStatus(2, 'update'), ok(3)]),
      {},
      records.syncProgress(7, 'failed'),
      'Sync finished with errors',
      ['pending'],
    ],
    [
      'a sync that failed, every mod in place from before',
      records.serverStatus(7, [ok(1), ok(2), ok(3)]),
      {},
      records.syncProgress(7, 'failed'),
      'Sync finished with errors',
      ['pending'],
    ],
  ])('%s', async (_, status, over, sync, expected, classes) => {
    fake.reply('server_status', status);
    await showView({ server: threeMods, settings: readySettings(over), sync });
    expect(text(strip())).toBe(`${expected} Re-check`);
    for (const name of ['good', 'pending']) expect(strip()!.classList.contains(name)).toBe(classes.includes(name));
    // The success mark only where the strip says all is well.
    expect(strip()!.querySelector('.check') !== null).toBe(classes.includes('good'));
  });

  it('tells a screen reader as a sync ends with errors, through a region that stood before', async () => {
    fake.reply('server_status', records.serverStatus(7, [records.modStatus(1, 'missing')]));
    const view = await showView({ server: threeMods, sync: records.syncProgress(7, 'downloading') });
    const live = document.querySelector('.server-page [role="status"]');
    expect(text(live)).toBe('');
    await view.rerender({ sync: records.syncProgress(7, 'failed') });
    await settle();
    expect(live!.isConnected).toBe(true);
    expect(text(live)).toBe('Sync finished with errors');
  });

  it.each([
    [0, 'Ready to play · 0 mods up to date'],
    [1, 'Ready to play · 1 mod up to date'],
  ])('counts a server with %i mods', async (count, expected) => {
    const ids = Array.from({ length: count }, (_, i) => i + 1);
    fake.reply('server_status', records.serverStatus(7, ids.map(ok)));
    await showView({ server: records.server(7, { mods: ids.map((id) => records.mod(id)) }) });
    expect(text(strip())).toBe(`${expected} Re-check`);
  });

  it('shows the check while it runs, and the last status stays when a re-check fails', async () => {
    const held = fake.hold('server_status');
    await showView({ server: threeMods });
    expect(text(strip())).toBe('Checking your mods… Re-check');
    expect(screen.getByRole('button', { name: 'Re-check' })).toHaveProperty('disabled', true);

    held.resolve(records.serverStatus(7, [ok(1), ok(2), ok(3)]));
    await settle();
    expect(text(strip())).toBe('Ready to play · 3 mods up to date Re-check');

    const again = fake.hold('server_status');
    await fireEvent.click(screen.getByRole('button', { name: 'Re-check' }));
    again.reject({ kind: 'error', message: 'loading the server list failed: HTTP 502' });
    await settle();
    expect(text(strip())).toBe('Ready to play · 3 mods up to date Re-check');
    // An error answer in plain words, the launcher's text behind Details.
    expect(errorBoxes()).toEqual([
      "The community's server answered with an error, so the server list didn't load. Details",
    ]);
  });

  it('reads not checked when the first check fails, and asks for the radio status anyway', async () => {
    fake.refuse('server_status', { kind: 'error', message: 'that server is no longer listed' });
    await showView({ server: threeMods });
    expect(text(strip())).toBe('Mods not checked yet Re-check');
    expect(errorBoxes()).toEqual(['that server is no longer listed']);
    expect(fake.argsOf('radio_status')).toEqual([{ serverId: 7 }]);
  });
});

describe('a community that cannot be reached', () => {
  const unreachable = {
    kind: 'error',
    message:
      "couldn't reach https://play.example.org: Couldn't connect to server: Failed to connect to play.example.org port 443 after 0 ms: Couldn't connect to server",
  };
  const notice = () => document.querySelector('.offline');
  const eyebrow = () => document.querySelector('.hero .eyebrow')!;

  it('shows the offline state with Retry instead of the transport error, the cause behind Details', async () => {
    fake.refuse('server_status', unreachable);
    await showView({ server: threeMods });
    expect(text(notice())).toMatch(/^Can't reach Example Company /);
    expect(errorBoxes()).toEqual([]);
    expect(text(document.body)).not.toContain("couldn't reach");
    expect(text(strip())).toBe('Mods not checked yet Re-check');

    await fireEvent.click(screen.getByRole('button', { name: 'Details' }));
    expect(text(notice())).toContain(unreachable.message);
    expect(screen.getByRole('button', { name: 'Hide details' }).getAttribute('aria-expanded')).toBe('true');

    // While Retry's check runs the notice stands as it was, its Details
    // open; its answer takes it away.
    const ok = (id: number) => records.modStatus(id, 'ok');
    const check = fake.hold('server_status');
    await fireEvent.click(screen.getByRole('button', { name: 'Retry' }));
    await settle();
    expect(text(strip())).toBe('Checking your mods… Re-check');
    expect(text(notice())).toContain(unreachable.message);
    check.resolve(records.serverStatus(7, [ok(1), ok(2), ok(3)]));
    await settle();
    expect(notice()).toBeNull();
    expect(text(strip())).toBe('Ready to play · 3 mods up to date Re-check');
  });

  it.each([
    ['a sync', 'Sync mods', 'start_sync'],
    ['a launch', 'Play', 'play'],
  ])('shows the offline state when %s cannot reach the community, and Retry checks again', async (_, button, cmd) => {
    fake.reply('server_status', records.serverStatus(7, [records.modStatus(1, 'missing')]));
    await showView({ server: records.server(7, { mods: [records.mod(1)] }) });
    fake.refuse(cmd, unreachable);
    await fireEvent.click(screen.getByRole('button', { name: button }));
    await settle();
    expect(text(notice())).toMatch(/^Can't reach Example Company /);
    expect(errorBoxes()).toEqual([]);
    await fireEvent.click(screen.getByRole('button', { name: 'Retry' }));
    await settle();
    expect(fake.argsOf('server_status')).toHaveLength(2);
    expect(notice()).toBeNull();
  });

  it('shows one offline state when the radio status cannot reach the community either', async () => {
    fake.refuse('server_status', unreachable).refuse('radio_status', unreachable);
    await showView();
    expect(document.querySelectorAll('.offline')).toHaveLength(1);
    expect(errorBoxes()).toEqual([]);

    fake.reply('server_status', records.serverStatus(7, []));
    await fireEvent.click(screen.getByRole('button', { name: 'Retry' }));
    await settle();
    expect(fake.argsOf('radio_status')).toHaveLength(2);
    expect(text(notice())).toMatch(/^Can't reach Example Company /);
    expect(errorBoxes()).toEqual([]);

    fake.reply('radio_status', noRadio);
    await fireEvent.click(screen.getByRole('button', { name: 'Retry' }));
    await settle();
    expect(notice()).toBeNull();
  });

  // A sync that ended for want of a reply, as the sync's own record or the
  // launcher's sync event says it.
  const failedSync = (error: string | null) => records.syncProgress(7, 'failed', { error });
  it.each<[string, SyncProgress, string]>([
    ['in its record', failedSync(unreachable.message), ''],
    ['as its event', failedSync(null), unreachable.message],
  ])('folds a sync that could not reach the community %s into the offline state', async (_, sync, syncError) => {
    const ok = (id: number) => records.modStatus(id, 'ok');
    fake.reply('server_status', records.serverStatus(7, [ok(1), ok(2), ok(3)]));
    const view = await showView({ server: threeMods, sync, syncError });
    expect(errorBoxes()).toEqual([]);
    expect(text(notice())).toMatch(/^Can't reach Example Company /);
    await fireEvent.click(screen.getByRole('button', { name: 'Details' }));
    expect(text(notice())).toContain(unreachable.message);
    expect(text(strip())).toBe('Sync finished with errors Re-check');
    expect(strip()!.querySelector('.check')).toBeNull();

    // The list already says it: nothing more here.
    await view.rerender({ listOffline: true });
    expect(document.querySelectorAll('.offline')).toHaveLength(0);
    expect(errorBoxes()).toEqual([]);
  });

  it('still shows a sync failure of another kind in its box', async () => {
    fake.reply('server_status', records.serverStatus(7, []));
    await showView({ sync: failedSync('syncing @cba failed: the disk is full'), syncError: 'that server is no longer listed' });
    expect(notice()).toBeNull();
    expect(errorBoxes()).toEqual(['that server is no longer listed', 'syncing @cba failed: the disk is full']);
  });

  it('names no state of a server from a list that is not current, and checks again once it is', async () => {
    fake.refuse('server_status', unreachable);
    const view = await showView({ current: false });
    expect(text(eyebrow())).toBe('Last known: Online');
    expect(eyebrow().querySelector('.dot')!.classList.contains('running')).toBe(false);

    fake.reply('server_status', records.serverStatus(7, []));
    await view.rerender({ current: true });
    await settle();
    expect(fake.argsOf('server_status')).toHaveLength(2);
    expect(notice()).toBeNull();
    expect(text(eyebrow())).toBe('Online');
    expect(eyebrow().querySelector('.dot')!.classList.contains('running')).toBe(true);
  });

  it("checks again once the list is current when a mod's check got no reply", async () => {
    const gone = records.modStatus(1, 'error', { error: errorText(unreachable) });
    fake.reply('server_status', records.serverStatus(7, [gone]));
    const view = await showView({ server: threeMods, current: false });
    fake.reply('server_status', records.serverStatus(7, [records.modStatus(1, 'missing')]));
    await view.rerender({ current: true });
    await settle();
    expect(fake.argsOf('server_status')).toHaveLength(2);
    expect(document.body.textContent).not.toContain("couldn't be reached");
  });

  it('does not check again when the list turns current while no offline failure shows', async () => {
    fake.reply('server_status', records.serverStatus(7, []));
    const view = await showView({ current: false });
    await view.rerender({ current: true });
    await settle();
    expect(fake.argsOf('server_status')).toHaveLength(1);
  });

  it('shows a later failure of another kind as itself, not as the community being unreachable', async () => {
    fake.refuse('server_status', unreachable);
    Object.defineProperty(navigator, 'clipboard', {
      value: { writeText: vi.fn(async () => Promise.reject(new Error('Write permission denied.'))) },
      configurable: true,
    });
    await showView();
    expect(notice()).not.toBeNull();
    await fireEvent.click(screen.getByRole('button', { name: 'Copy address' }));
    await settle();
    expect(notice()).toBeNull();
    expect(errorBoxes()).toEqual(["Couldn't copy the address: Write permission denied."]);
  });
});

describe('sync progress', () => {
  const oneMod = records.server(7, { mods: [records.mod(1)] });
  const downloading = (done: number, over: Partial<SyncProgress> = {}) =>
    records.syncProgress(7, 'downloading', { bytes_total: 100 * MB, bytes_done: done, ...over });
  const summary = () => text(document.querySelector('.sync-progress .summary'));
  const title = () => text(document.querySelector('.sync-progress b'));

  beforeEach(() => {
    fake.reply('server_status', records.serverStatus(7, [records.modStatus(1, 'missing')]));
  });

  it('measures the rate over the last four seconds and tells the time left', async () => {
    vi.useFakeTimers();
    const view = await showView({ server: oneMod, sync: downloading(0) });
    expect(summary()).toBe('0 B of 100.0 MB');

    vi.advanceTimersByTime(300);
    await view.rerender({ sync: downloading(3 * MB) });
    expect(summary()).toBe('3.0 MB of 100.0 MB');

    vi.advanceTimersByTime(700);
    await view.rerender({ sync: downloading(10 * MB) });
    expect(summary()).toBe('10.0 MB of 100.0 MB · 10.0 MB/s · 9 s left');

    // The first sample is now 4 s old and leaves the window; the one at 0.3 s stays.
    vi.advanceTimersByTime(3000);
    await view.rerender({ sync: downloading(20 * MB, { streams: 4 }) });
    expect(summary()).toBe('20.0 MB of 100.0 MB · 4.6 MB/s · 18 s left · 4 streams');
  });

  it('keeps the last rate while the window spans less than half a second', async () => {
    vi.useFakeTimers();
    const view = await showView({ server: oneMod, sync: downloading(0) });
    vi.advanceTimersByTime(1000);
    await view.rerender({ sync: downloading(2 * MB) });
    expect(summary()).toBe('2.0 MB of 100.0 MB · 2.0 MB/s · 49 s left');
    // Every earlier sample has aged out: only the newest is left.
    vi.advanceTimersByTime(5000);
    await view.rerender({ sync: downloading(100 * MB) });
    expect(summary()).toBe('100.0 MB of 100.0 MB · 2.0 MB/s · 0 s left');
  });

  it('pauses and resumes, dropping the rate while paused', async () => {
    vi.useFakeTimers();
    fake.reply('pause_sync', null);
    const view = await showView({ server: oneMod, sync: downloading(0) });
    vi.advanceTimersByTime(1000);
    await view.rerender({ sync: downloading(4 * MB) });
    expect(summary()).toContain('4.0 MB/s');

    await view.rerender({ sync: downloading(4 * MB, { paused: true }) });
    expect(title()).toBe('Paused');
    expect(summary()).toBe('4.0 MB of 100.0 MB');
    await fireEvent.click(screen.getByRole('button', { name: 'Resume' }));
    expect(fake.argsOf('pause_sync')).toEqual([{ paused: false }]);

    vi.advanceTimersByTime(200);
    await view.rerender({ sync: downloading(5 * MB) });
    expect(title()).toBe('Downloading');
    expect(summary()).toBe('5.0 MB of 100.0 MB');
    await fireEvent.click(screen.getByRole('button', { name: 'Pause' }));
    expect(fake.argsOf('pause_sync')).toEqual([{ paused: false }, { paused: true }]);
  });

  it('counts checked mods while checking and names the files in hand', async () => {
    const mods = [
      records.modProgress(1, 'done'),
      records.modProgress(2, 'checking'),
      records.modProgress(3, 'waiting'),
      records.modProgress(4, 'queued'),
    ];
    const view = await showView({
      server: oneMod,
      sync: records.syncProgress(7, 'checking', { verify: true, mods, current_file: '@mod2/addons/big.pbo' }),
    });
    expect(title()).toBe('Verifying files');
    expect(summary()).toBe('2 of 4 mods checked');
    expect((document.querySelector('.sync-progress .bar > div') as HTMLElement).style.width).toBe('50%');
    expect(text(document.querySelector('.sync-progress .file'))).toBe('Hashing @mod2/addons/big.pbo');

    await view.rerender({
      sync: downloading(MB, { current_file: 'a.pbo', current_files: ['a.pbo', 'b.pbo', 'c.pbo'] }),
    });
    const file = document.querySelector('.sync-progress .file')!;
    expect(text(file)).toBe('a.pbo and 2 more');
    expect(file.getAttribute('title')).toBe('a.pbo\nb.pbo\nc.pbo');
    expect((document.querySelector('.sync-progress .bar > div') as HTMLElement).style.width).toBe('1%');
  });

  it('blocks syncing and playing while this server syncs, and cancels on request', async () => {
    fake.reply('cancel_sync', null);
    await showView({ server: oneMod, sync: records.syncProgress(7, 'checking') });
    expect(title()).toBe('Checking files');
    expect(screen.getByRole('button', { name: 'Sync mods' })).toHaveProperty('disabled', true);
    expect(screen.getByRole('button', { name: 'Play' })).toHaveProperty('disabled', true);
    await fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(fake.argsOf('cancel_sync')).toEqual([{}]);
  });

  it("lets the player play but not sync while another server's mods sync", async () => {
    await showView({ server: oneMod, sync: records.syncProgress(99, 'downloading') });
    expect(document.querySelector('.sync-progress')).toBeNull();
    expect(text(document.querySelector('.notes'))).toBe("Another server's mods are syncing; wait for it to finish.");
    expect(screen.getByRole('button', { name: 'Sync mods' })).toHaveProperty('disabled', true);
    expect(screen.getByRole('button', { name: 'Play' })).toHaveProperty('disabled', false);
  });

  it('checks the mods again when the sync ends, and shows how it failed', async () => {
    const view = await showView({ server: oneMod, sync: downloading(MB) });
    expect(fake.argsOf('server_status')).toHaveLength(1);
    await view.rerender({
      sync: records.syncProgress(7, 'failed', { error: 'downloading @mod1/a.pbo: HTTP 500' }),
      syncError: '',
    });
    await settle();
    expect(fake.argsOf('server_status')).toHaveLength(2);
    expect(errorBoxes()).toEqual(['downloading @mod1/a.pbo: HTTP 500']);

    await view.rerender({ syncError: 'your sign-in has expired or was revoked; sign in again' });
    expect(errorBoxes()).toEqual([
      'your sign-in has expired or was revoked; sign in again',
      'downloading @mod1/a.pbo: HTTP 500',
    ]);
    expect(fake.argsOf('server_status')).toHaveLength(2);
  });
});

describe('auto-join', () => {
  const oneMod = records.server(7, { mods: [records.mod(1)] });

  it('syncs first and plays only after the sync is done', async () => {
    fake.reply('server_status', records.serverStatus(7, [records.modStatus(1, 'update')])).reply('start_sync', null);
    fake.reply('play', records.launchReply());
    const view = await showView({ server: oneMod, autoJoin: true });
    expect(view.onAutoJoinStarted).toHaveBeenCalledTimes(1);
    expect(fake.argsOf('start_sync')).toEqual([{ serverId: 7, verify: false }]);
    await view.rerender({ autoJoin: false });

    for (const sync of [records.syncProgress(7, 'checking'), records.syncProgress(7, 'downloading')]) {
      await view.rerender({ sync });
      await settle();
    }
    expect(fake.argsOf('play')).toEqual([]);

    fake.reply('server_status', records.serverStatus(7, [records.modStatus(1, 'ok')]));
    await view.rerender({ sync: records.syncProgress(7, 'done') });
    await settle();
    expect(fake.argsOf('play')).toEqual([{ serverId: 7, force: false }]);
    expect(text(document.querySelector('.launched'))).toContain('Arma 3 is starting and will join Server 7.');
  });

  it.each(['failed', 'cancelled'] as const)('launches nothing when the sync ends %s', async (phase) => {
    fake.reply('server_status', records.serverStatus(7, [records.modStatus(1, 'missing')])).reply('start_sync', null);
    const view = await showView({ server: oneMod, autoJoin: true });
    await view.rerender({ autoJoin: false, sync: records.syncProgress(7, 'downloading') });
    await view.rerender({ sync: records.syncProgress(7, phase) });
    await settle();
    await view.rerender({ sync: records.syncProgress(7, 'done') });
    await settle();
    expect(fake.argsOf('play')).toEqual([]);
  });

  it('plays at once when nothing needs downloading', async () => {
    fake.reply('server_status', records.serverStatus(7, [records.modStatus(1, 'ok')])).reply('play', records.launchReply());
    const view = await showView({ server: oneMod, autoJoin: true });
    expect(view.onAutoJoinStarted).toHaveBeenCalledTimes(1);
    expect(fake.argsOf('start_sync')).toEqual([]);
    expect(fake.argsOf('play')).toEqual([{ serverId: 7, force: false }]);
  });

  it("plays without syncing while another server's mods sync", async () => {
    fake.reply('server_status', records.serverStatus(7, [records.modStatus(1, 'update')])).reply('play', records.launchReply());
    await showView({ server: oneMod, autoJoin: true, sync: records.syncProgress(3, 'downloading') });
    expect(fake.argsOf('start_sync')).toEqual([]);
    expect(fake.argsOf('play')).toEqual([{ serverId: 7, force: false }]);
  });

  it('asks for the Arma 3 path instead of playing without one', async () => {
    fake.reply('server_status', records.serverStatus(7, [records.modStatus(1, 'ok')]));
    const view = await showView({ server: oneMod, autoJoin: true, settings: readySettings({ arma_exe: null }) });
    expect(view.onAutoJoinStarted).toHaveBeenCalledTimes(1);
    expect(errorBoxes()).toEqual(['Set where Arma 3 is installed in Settings, then press Play.']);
    expect(fake.argsOf('play')).toEqual([]);
  });

  it('waits for a successful check before it takes over', async () => {
    fake.refuse('server_status', { kind: 'error', message: 'loading the server list failed: HTTP 503' });
    fake.reply('play', records.launchReply());
    const view = await showView({ server: oneMod, autoJoin: true });
    expect(view.onAutoJoinStarted).not.toHaveBeenCalled();

    fake.reply('server_status', records.serverStatus(7, [records.modStatus(1, 'ok')]));
    await fireEvent.click(screen.getByRole('button', { name: 'Re-check' }));
    await settle();
    expect(view.onAutoJoinStarted).toHaveBeenCalledTimes(1);
    expect(fake.argsOf('play')).toEqual([{ serverId: 7, force: false }]);
  });

  it('drops the plan to play when the sync cannot start', async () => {
    fake.reply('server_status', records.serverStatus(7, [records.modStatus(1, 'update')]));
    fake.refuse('start_sync', { kind: 'error', message: 'a sync is already running' });
    const view = await showView({ server: oneMod, autoJoin: true });
    await view.rerender({ autoJoin: false });
    expect(errorBoxes()).toEqual(['a sync is already running']);

    await view.rerender({ sync: records.syncProgress(7, 'downloading') });
    await view.rerender({ sync: records.syncProgress(7, 'done') });
    await settle();
    expect(fake.argsOf('play')).toEqual([]);
  });
});

describe('launching', () => {
  const oneMod = records.server(7, { mods: [records.mod(1, { name: 'CBA_A3' })] });

  beforeEach(() => {
    fake.reply('server_status', records.serverStatus(7, [records.modStatus(1, 'ok')]));
  });

  it('asks before playing without missing mods and sends force on "Play anyway"', async () => {
    fake.reply('play', records.launchReply({ missing: ['ACE3', 'CBA_A3'] }));
    await showView({ server: oneMod });
    await fireEvent.click(screen.getByRole('button', { name: 'Play' }));
    await settle();
    // A dialog that opens from Play itself, where the player's eyes are.
    const prompt = screen.getByRole('dialog', { name: 'Mods missing' });
    expect(prompt.classList.contains('warn-box')).toBe(true);
    expect(prompt.closest('.split')?.querySelector('button.play')).not.toBeNull();
    expect(text(prompt.querySelector('p'))).toBe("These mods aren't installed, so Arma may not be able to join:");
    expect([...prompt.querySelectorAll('li')].map(text)).toEqual(['ACE3', 'CBA_A3']);
    expect(document.querySelector('.launched')).toBeNull();

    fake.reply('play', records.launchReply());
    await fireEvent.click(screen.getByRole('button', { name: 'Play anyway' }));
    await settle();
    expect(fake.argsOf('play')).toEqual([
      { serverId: 7, force: false },
      { serverId: 7, force: true },
    ]);
    expect(document.querySelector('.warn-box')).toBeNull();
    expect(document.querySelector('.launched')).not.toBeNull();
  });

  it('starts offline from the play menu, and "Launch anyway" keeps it offline', async () => {
    fake.reply('launch_offline', records.launchReply({ missing: ['ACE3'] }));
    await showView({ server: oneMod, settings: readySettings({ eden_bridge: true }) });
    await fireEvent.click(screen.getByRole('button', { name: 'More ways to play' }));
    const item = screen.getByRole('menuitem');
    expect(text(item)).toBe(
      'Play without connecting The same mods and DLC, for the editor or single player, with the AI mission tools in Eden',
    );
    await fireEvent.click(item);
    await settle();
    expect(screen.queryByRole('menu')).toBeNull();
    expect(text(document.querySelector('.warn-box p'))).toBe(
      "These mods aren't installed, so Arma will start without them:",
    );

    fake.reply('launch_offline', records.launchReply());
    await fireEvent.click(screen.getByRole('button', { name: 'Launch anyway' }));
    await settle();
    expect(fake.argsOf('launch_offline')).toEqual([
      { serverId: 7, force: false },
      { serverId: 7, force: true },
    ]);
    expect(fake.argsOf('play')).toEqual([]);
    expect(text(document.querySelector('.launched'))).toContain(
      "Arma 3 is starting with Server 7's mods, without joining.",
    );
  });

  it('"Cancel" in the prompt starts nothing', async () => {
    fake.reply('play', records.launchReply({ missing: ['ACE3'] }));
    await showView({ server: oneMod });
    await fireEvent.click(screen.getByRole('button', { name: 'Play' }));
    await settle();
    await fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(document.querySelector('.warn-box')).toBeNull();
    expect(fake.argsOf('play')).toHaveLength(1);
  });

  it('closes the prompt, starting nothing, on Escape or a press elsewhere, as the menus close', async () => {
    fake.reply('play', records.launchReply({ missing: ['ACE3'] }));
    await showView({ server: oneMod });
    const ask = async () => {
      await fireEvent.click(screen.getByRole('button', { name: 'Play' }));
      await settle();
      expect(screen.queryByRole('dialog')).not.toBeNull();
    };
    await ask();
    await fireEvent.pointerDown(screen.getByRole('dialog').querySelector('li')!);
    expect(screen.queryByRole('dialog')).not.toBeNull();
    await fireEvent.keyDown(window, { key: 'Escape' });
    expect(screen.queryByRole('dialog')).toBeNull();
    await ask();
    await fireEvent.pointerDown(document.querySelector('.facts')!);
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(fake.argsOf('play')).toHaveLength(2);
  });

  it("answers a press made before the view's first check came, first below the hero", async () => {
    const status = fake.hold('server_status');
    fake.reply('play', records.launchReply());
    fake.reply('radio_status', { ...noRadio, radio: 'acre2', teamspeak: null, mod_path: '/mods/@acre2' });
    await showView({ server: oneMod });
    await fireEvent.click(screen.getByRole('button', { name: 'Play' }));
    await settle();
    expect(text(document.querySelector('.launched'))).toContain('Arma 3 is starting and will join Server 7.');
    expect(document.querySelector('.card.list')).toBeNull();
    // What comes with the view's checks stands below the answer, so it moves nothing the player reads.
    status.resolve(records.serverStatus(7, [records.modStatus(1, 'ok')]));
    await settle();
    const parts = [...document.querySelector('.server-page')!.children];
    const place = (css: string) => parts.findIndex((el) => el.matches(css));
    expect(place('.hero')).toBe(0);
    expect(place('.launched')).toBe(1);
    expect(place('.teamspeak')).toBeGreaterThan(1);
    expect(place('.card.list')).toBeGreaterThan(place('.teamspeak'));
  });

  it('leads every failed start with a plain sentence, the launcher\'s text behind Details', async () => {
    const battleye =
      "this server uses BattlEye, but /home/rook/.local/share/Steam/steamapps/common/Arma 3/arma3battleye.exe is missing; verify Arma 3's files in Steam";
    fake.refuse('play', { kind: 'error', message: battleye });
    await showView({ server: oneMod });
    await fireEvent.click(screen.getByRole('button', { name: 'Play' }));
    await settle();
    expect(errorBoxes()).toEqual([
      "Arma 3 couldn't start because its BattlEye launcher is missing. Verify Arma 3's files in Steam, then try again. Details",
    ]);
    await fireEvent.click(screen.getByRole('button', { name: 'Details' }));
    expect(text(document.querySelector('.error-box .cause'))).toBe(battleye);

    // Offline too, and a failure the page has no words of its own for.
    const spawn = "couldn't start Arma 3: couldn't start /opt/proton/proton: Permission denied";
    fake.refuse('launch_offline', { kind: 'error', message: spawn });
    await fireEvent.click(screen.getByRole('button', { name: 'More ways to play' }));
    await fireEvent.click(screen.getByRole('menuitem'));
    await settle();
    expect(errorBoxes()).toEqual(["Arma 3 couldn't start. Try again; Details say what went wrong. Details"]);

    // A failed check keeps its own text: it is no failed start.
    fake.refuse('server_status', { kind: 'error', message: 'the mod check ran out of memory' });
    await fireEvent.click(screen.getByRole('button', { name: 'Re-check' }));
    await settle();
    expect(errorBoxes()).toEqual(['the mod check ran out of memory']);
  });

  it('shows the started game with its command line and the TeamSpeak link', async () => {
    const acre: RadioPluginStatus = {
      radio: 'acre2',
      teamspeak: '/opt/ts3/ts3client_win64.exe',
      mod_path: '/mods/@acre2',
      plugin: 'installed',
      error: null,
    };
    fake.reply('play', records.launchReply({ teamspeak: 'ts3server://ts.example.org?port=9987', radio: acre }));
    const held = fake.hold('play');
    await showView({ server: oneMod });
    await fireEvent.click(screen.getByRole('button', { name: 'Play' }));
    const play = document.querySelector('button.play') as HTMLButtonElement;
    expect(play.disabled).toBe(true);
    expect(play.querySelector('.spin')).not.toBeNull();
    held.resolve(records.launchReply({ teamspeak: 'ts3server://ts.example.org?port=9987', radio: acre }));
    await settle();
    expect(play.disabled).toBe(false);

    const banner = document.querySelector<HTMLElement>('.launched[role="status"]')!;
    expect(text(banner)).toBe('Arma 3 is starting and will join Server 7. TeamSpeak is joining too. Details');
    expect(banner.querySelector('code')).toBeNull();
    await fireEvent.click(screen.getByRole('button', { name: 'Details' }));
    expect(text(banner.querySelector('code.command'))).toBe(records.launchReply().command_line);
    expect(text(banner.querySelector('p'))).toBe('TeamSpeak: ts3server://ts.example.org?port=9987');
    // The reply's radio state replaced the view's.
    expect(text(document.querySelector('.notes'))).toContain('Installed the ACRE2 TeamSpeak plugin.');

    await fireEvent.click(screen.getByRole('button', { name: 'Dismiss' }));
    expect(document.querySelector('.launched')).toBeNull();
  });

  it('shows why the game could not start', async () => {
    fake.refuse('play', { kind: 'setup', message: 'set where Arma 3 is installed first' });
    await showView({ server: oneMod });
    await fireEvent.click(screen.getByRole('button', { name: 'Play' }));
    await settle();
    expect(errorBoxes()).toEqual([
      "Arma 3 couldn't start because it isn't where Settings says. Set where Arma 3 is installed in Settings, then try again. Details",
    ]);
  });

  it('leads a game Steam is missing for with a plain sentence, the launcher\'s text behind Details', async () => {
    const cause =
      "couldn't start Arma 3: Steam isn't installed: there is no Steam folder in ~/.steam, ~/.local/share/Steam or Steam's Flatpak";
    fake.reply('play', records.launchReply({ missing: ['ACE3'] }));
    await showView({ server: oneMod });
    await fireEvent.click(screen.getByRole('button', { name: 'Play' }));
    await settle();
    fake.refuse('play', { kind: 'error', message: cause });
    await fireEvent.click(screen.getByRole('button', { name: 'Play anyway' }));
    await settle();
    expect(errorBoxes()).toEqual([
      "Arma 3 couldn't start because Steam isn't installed. Install Steam and Arma 3 in it, then try again. Details",
    ]);
    await fireEvent.click(screen.getByRole('button', { name: 'Details' }));
    expect(text(document.querySelector('.error-box .cause'))).toBe(cause);
  });

  it('hands an expired sign-in to the app and shows nothing', async () => {
    const expired = { kind: 'unauthorized', message: 'your sign-in has expired or was revoked; sign in again' };
    fake.refuse('play', expired);
    const view = await showView({ server: oneMod });
    view.onUnauthorized.mockImplementation(async () => '');
    await fireEvent.click(screen.getByRole('button', { name: 'Play' }));
    await settle();
    expect(view.onUnauthorized).toHaveBeenCalledWith(expired);
    expect(errorBoxes()).toEqual([]);
  });
});

describe('hero card', () => {
  beforeEach(() => {
    fake.reply('server_status', records.serverStatus(7, []));
  });

  const facts = () =>
    [...document.querySelectorAll('.facts > div:not([aria-hidden])')].map((f) => [text(f.querySelector('dt')), text(f.querySelector('dd'))]);

  it('lists the facts that apply', async () => {
    await showView({
      server: records.server(7, {
        hostname: 'Example Group | Server 7',
        mission: 'co40_Rolling_Thunder.Altis',
        max_players: 40,
        has_password: true,
        password_shared: true,
        battleye: true,
        mods: [records.mod(1, { name: 'Task Force Arrowhead Radio', folder: '@tfar' })],
      }),
      settings: readySettings({ arma_profile: 'Rook' }),
    });
    expect(text(document.querySelector('.eyebrow'))).toBe('Online');
    expect(text(document.querySelector('.hostname'))).toBe('Example Group | Server 7');
    expect(facts()).toEqual([
      ['Address', '203.0.113.7:2302'],
      ['Mission', 'co40_Rolling_Thunder.Altis'],
      ['Slots', '40'],
      ['Password', 'Filled in for you'],
      ['Radio', 'TFAR · TeamSpeak'],
      ['Playing as', 'Rook'],
      ['Anti-cheat', 'BattlEye'],
    ]);
  });

  it('leaves out what does not apply', async () => {
    await showView({
      server: records.server(7, { state: 'crashed', hostname: 'Server 7', max_players: 0, has_password: true }),
    });
    expect(text(document.querySelector('.eyebrow'))).toBe('crashed');
    expect(document.querySelector('.eyebrow .dot')!.className).toContain('crashed');
    expect(document.querySelector('.hostname')).toBeNull();
    expect(facts()).toEqual([
      ['Address', '203.0.113.7:2302'],
      ['Password', 'Required'],
    ]);
  });

  it('names the radio the launcher found over the guess from mod names', async () => {
    fake.reply('radio_status', { ...noRadio, radio: 'acre2', teamspeak: '/ts/ts3client_win64.exe', mod_path: null });
    await showView({ server: records.server(7, { mods: [records.mod(1, { name: 'TFAR', folder: '@tfar' })] }) });
    expect(facts()).toContainEqual(['Radio', 'ACRE2 · TeamSpeak']);
    expect(text(document.querySelector('.notes'))).toBe('Sync mods to set up the ACRE2 TeamSpeak plugin.');
  });

  it('puts a radio only its status names last, in the room the hero kept for it from the start', async () => {
    const held = fake.hold('radio_status');
    await showView({
      server: records.server(7, { battleye: true, mods: [records.mod(1, { name: 'Comms Pack', folder: '@comms' })] }),
    });
    const room = () => document.querySelector('.facts > .room[aria-hidden="true"]');
    expect(room()).not.toBeNull();
    expect(text(document.querySelector('.facts'))).not.toContain('Radio');
    held.resolve({ ...noRadio, radio: 'acre2', teamspeak: '/ts/ts3client_win64.exe', mod_path: null });
    await settle();
    expect(facts().at(-1)).toEqual(['Radio', 'ACRE2 · TeamSpeak']);
    expect(facts()[facts().length - 2]).toEqual(['Anti-cheat', 'BattlEye']);
    expect(room()).toBeNull();
  });

  it('points to Settings when paths are missing, and blocks both buttons', async () => {
    const view = await showView({
      server: records.server(7, { mods: [records.mod(1)] }),
      settings: readySettings({ mods_dir: null, arma_exe: null }),
    });
    expect(text(document.querySelector('.notes li.warn'))).toBe(
      'Choose a folder for mods and set where Arma 3 is installed before syncing or playing. Open settings',
    );
    await fireEvent.click(screen.getByRole('button', { name: 'Open settings' }));
    expect(view.onOpenSettings).toHaveBeenCalledTimes(1);
    expect(screen.getByRole('button', { name: 'Sync mods' })).toHaveProperty('disabled', true);
    expect(screen.getByRole('button', { name: 'Play' })).toHaveProperty('disabled', true);
  });

  it('offers no sync when the server hands out no mods', async () => {
    await showView({ server: records.server(7, { mods: [records.mod(1, { downloadable: false })] }) });
    expect(screen.getByRole('button', { name: 'Sync mods' })).toHaveProperty('disabled', true);
    expect(screen.getByRole('button', { name: 'Play' })).toHaveProperty('disabled', false);
  });

  it('asks for the radio status again from the locked-plugin note', async () => {
    fake.reply('radio_status', { radio: 'tfar', teamspeak: 'C:/TS/ts3client_win64.exe', mod_path: '/m', plugin: 'locked', error: 'in use' });
    await showView();
    expect(text(document.querySelector('.notes li.warn'))).toBe(
      'TeamSpeak is running with an older TFAR plugin. Close TeamSpeak so the launcher can update it. Retry',
    );
    // A locked plugin's error is the note's business, not an error box.
    expect(errorBoxes()).toEqual([]);
    await fireEvent.click(screen.getByRole('button', { name: 'Retry' }));
    await settle();
    expect(fake.argsOf('radio_status')).toHaveLength(2);
  });

  it('copies the address and confirms for a moment', async () => {
    vi.useFakeTimers();
    const writeText = vi.fn(async () => {});
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    await showView();
    const copy = screen.getByRole('button', { name: 'Copy address' });
    await fireEvent.click(copy);
    await settle();
    expect(writeText).toHaveBeenCalledWith('203.0.113.7:2302');
    expect(copy.getAttribute('title')).toBe('Copied');
    await vi.advanceTimersByTimeAsync(1500);
    expect(copy.getAttribute('title')).toBe('Copy address');

    writeText.mockRejectedValueOnce(new Error('Write permission denied.'));
    await fireEvent.click(copy);
    await settle();
    expect(errorBoxes()).toEqual(["Couldn't copy the address: Write permission denied."]);
  });

  it('opens one menu at a time and closes it on Escape or a press elsewhere', async () => {
    fake.reply('start_sync', null);
    await showView({ server: records.server(7, { mods: [records.mod(1)] }) });
    const syncCaret = screen.getByRole('button', { name: 'More ways to sync' });
    const playCaret = screen.getByRole('button', { name: 'More ways to play' });

    await fireEvent.click(syncCaret);
    expect(syncCaret.getAttribute('aria-expanded')).toBe('true');
    await fireEvent.click(playCaret);
    expect(syncCaret.getAttribute('aria-expanded')).toBe('false');
    expect(playCaret.getAttribute('aria-expanded')).toBe('true');
    expect(screen.getAllByRole('menu')).toHaveLength(1);

    await fireEvent.keyDown(window, { key: 'Escape' });
    expect(screen.queryByRole('menu')).toBeNull();

    await fireEvent.click(syncCaret);
    await fireEvent.pointerDown(screen.getByRole('menuitem'));
    expect(screen.queryByRole('menu')).not.toBeNull();
    await fireEvent.pointerDown(document.querySelector('h1')!);
    expect(screen.queryByRole('menu')).toBeNull();

    await fireEvent.click(syncCaret);
    await fireEvent.click(screen.getByRole('menuitem'));
    expect(fake.argsOf('start_sync')).toEqual([{ serverId: 7, verify: true }]);
    expect(screen.queryByRole('menu')).toBeNull();
  });

  it('marks Sync when mods wait to be fetched', async () => {
    fake.reply('server_status', records.serverStatus(7, [records.modStatus(1, 'missing')])).reply('start_sync', null);
    await showView({ server: records.server(7, { mods: [records.mod(1)] }) });
    const sync = screen.getByRole('button', { name: 'Sync mods' });
    expect(sync.classList.contains('attention')).toBe(true);
    await fireEvent.click(sync);
    expect(fake.argsOf('start_sync')).toEqual([{ serverId: 7, verify: false }]);
  });
});

describe('TeamSpeak box', () => {
  beforeEach(() => {
    fake.reply('server_status', records.serverStatus(7, []));
    fake.reply('radio_status', { ...noRadio, radio: 'acre2', teamspeak: null, mod_path: '/mods/@acre2' });
  });

  it('explains, downloads with progress and shows why the install failed', async () => {
    await showView();
    const box = () => document.querySelector('.teamspeak')!;
    expect(text(box().querySelector('p'))).toBe(
      "This server uses ACRE2 for radio, which needs TeamSpeak 3. It isn't installed.",
    );
    await fireEvent.click(screen.getByRole('button', { name: 'Install TeamSpeak 3' }));
    expect(text(box())).toContain('The launcher will download the official TeamSpeak 3 client installer (about 110 MB)');
    await fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(screen.queryByRole('button', { name: 'Download and install' })).toBeNull();

    const held = fake.hold('install_teamspeak');
    await fireEvent.click(screen.getByRole('button', { name: 'Install TeamSpeak 3' }));
    await fireEvent.click(screen.getByRole('button', { name: 'Download and install' }));
    await settle();
    expect(fake.listenerCount('teamspeak-progress')).toBe(1);
    expect(text(box().querySelector('p.small'))).toBe('Downloading TeamSpeak 3');
    fake.emit('teamspeak-progress', { done: 5 * MB, total: 10 * MB });
    await settle();
    expect(text(box().querySelector('p.small'))).toBe('Downloading TeamSpeak 3 · 5.0 MB of 10.0 MB');
    expect((box().querySelector('.bar > div') as HTMLElement).style.width).toBe('50%');

    held.reject('Command install_teamspeak not found');
    await settle();
    expect(fake.listenerCount('teamspeak-progress')).toBe(0);
    expect(errorBoxes()).toEqual(['Command install_teamspeak not found']);
    expect(screen.getByRole('button', { name: 'Install TeamSpeak 3' })).toBeTruthy();
    // Windows waits for the player to run the installer.
    expect(fake.argsOf('radio_status')).toHaveLength(1);
  });

  // What stands below the hero: the view's notices, the host's cards and the mod list.
  const below = () => ({
    box: document.querySelector('.teamspeak') !== null,
    mods: document.querySelector('.card.list') !== null,
  });

  it('comes with the mod list, not after it: what stands below the hero waits for the radio status', async () => {
    const radio = fake.hold('radio_status');
    await showView();
    expect(text(strip())).toBe('Ready to play · 0 mods up to date Re-check');
    expect(screen.getByRole('button', { name: 'Play' })).toBeTruthy();
    expect(below()).toEqual({ box: false, mods: false });
    radio.resolve({ ...noRadio, radio: 'acre2', teamspeak: null, mod_path: '/mods/@acre2' });
    await settle();
    expect(below()).toEqual({ box: true, mods: true });
    expect(follows(document.querySelector('.teamspeak')!, document.querySelector('.card.list')!)).toBe(true);
  });

  // Whether `later` stands after `earlier` in the page.
  const follows = (earlier: Element, later: Element) =>
    (earlier.compareDocumentPosition(later) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0;

  it.each([
    ['the TeamSpeak box', { ...noRadio, radio: 'acre2', teamspeak: null, mod_path: '/mods/@acre2' }, '.teamspeak'],
    ["the plugin's note", { ...noRadio, radio: 'acre2', teamspeak: 'C:/TS/ts3client_win64.exe', mod_path: null }, '.notes li'],
  ])('brings %s below the mod list when the radio status comes after the wait', async (_, status, css) => {
    vi.useFakeTimers();
    const radio = fake.hold('radio_status');
    await showView();
    await vi.advanceTimersByTimeAsync(settleWaitMs);
    expect(below().mods).toBe(true);
    expect(document.querySelector(css)).toBeNull();
    radio.resolve(status);
    await settle();
    const late = document.querySelector(css);
    expect(late).not.toBeNull();
    expect(follows(document.querySelector('.card.list')!, late!)).toBe(true);
    // It keeps that place when the radio status is asked again.
    fake.reply('radio_status', status);
    await fireEvent.click(screen.getByRole('button', { name: 'Re-check' }));
    await settle();
    expect(follows(document.querySelector('.card.list')!, document.querySelector(css)!)).toBe(true);
  });

  it('draws the mod list after a short wait when the status checks take long', async () => {
    vi.useFakeTimers();
    fake.hold('server_status');
    await showView();
    expect(text(strip())).toBe('Checking your mods… Re-check');
    await vi.advanceTimersByTimeAsync(settleWaitMs - 1);
    expect(below().mods).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(below().mods).toBe(true);
  });

  it('looks again on "Check again" and drops the box once a client is found', async () => {
    await showView();
    fake.reply('radio_status', { ...noRadio, radio: 'acre2', teamspeak: 'C:/TS/ts3client_win64.exe', mod_path: '/m', plugin: 'up_to_date' });
    await fireEvent.click(screen.getByRole('button', { name: 'Check again' }));
    await settle();
    expect(document.querySelector('.teamspeak')).toBeNull();
  });

  it('shows a radio status failure in its own box', async () => {
    fake.refuse('radio_status', 'Command radio_status not found');
    await showView();
    expect(errorBoxes()).toEqual(['Command radio_status not found']);
  });

  it("shows the plugin installation's error", async () => {
    fake.reply('radio_status', {
      radio: 'acre2',
      teamspeak: 'C:/TS/ts3client_win64.exe',
      mod_path: '/mods/@acre2',
      plugin: null,
      error: 'installing the TeamSpeak plugin: permission denied',
    });
    await showView();
    expect(errorBoxes()).toEqual(['installing the TeamSpeak plugin: permission denied']);
  });
});

describe('what the view says in plain words', () => {
  const listFailed = { kind: 'error', message: 'loading the server list failed: HTTP 503 Service Unavailable' };
  const listWords = "The community's server answered with an error, so the server list didn't load. Details";

  it("tells a Re-check that met a failing server list once, and drops it when a Re-check works again", async () => {
    fake.reply('server_status', records.serverStatus(7, []));
    await showView();
    fake.refuse('server_status', listFailed).refuse('radio_status', listFailed);
    await fireEvent.click(screen.getByRole('button', { name: 'Re-check' }));
    await settle();
    expect(errorBoxes()).toEqual([listWords]);

    // The radio status alone failing says so in its own words.
    fake.reply('server_status', records.serverStatus(7, []));
    await fireEvent.click(screen.getByRole('button', { name: 'Re-check' }));
    await settle();
    expect(errorBoxes()).toEqual([listWords]);

    fake.reply('radio_status', noRadio);
    await fireEvent.click(screen.getByRole('button', { name: 'Re-check' }));
    await settle();
    expect(errorBoxes()).toEqual([]);
    expect(text(strip())).toBe('Ready to play · 0 mods up to date Re-check');
  });

  it("leads a sync refused for a mods folder, and one that couldn't make it, with a plain sentence", async () => {
    const oneMod = records.server(7, { mods: [records.mod(1)] });
    fake.reply('server_status', records.serverStatus(7, [records.modStatus(1, 'missing')]));
    const refused = 'choose a mods folder without ";" in its path: the game reads ";" as the end of a mod folder';
    fake.refuse('start_sync', { kind: 'setup', message: refused });
    const view = await showView({ server: oneMod });
    await fireEvent.click(screen.getByRole('button', { name: 'Sync mods' }));
    await settle();
    expect(errorBoxes()).toEqual([
      "Sync mods couldn't start because a mods folder set in Settings can't be handed to the game. Choose it again in Settings, then try again. Details",
    ]);
    await fireEvent.click(screen.getByRole('button', { name: 'Details' }));
    expect(text(document.querySelector('.error-box .cause'))).toBe(refused);

    // The sync's own record: first below the hero, in plain words.
    const making = 'creating /home/rook/notes.txt/mods: Not a directory (os error 20)';
    await view.rerender({ sync: records.syncProgress(7, 'failed', { error: making }) });
    await settle();
    expect(errorBoxes()).toContain(
      "The mods folder set in Settings couldn't be created. Choose a folder you can write to in Settings, then sync again. Details",
    );
    const parts = [...document.querySelector('.server-page')!.children];
    expect(parts.findIndex((el) => el.matches('.error-box'))).toBe(1);
    // The system's words only behind Details.
    expect(text(document.querySelector('.server-page > .error-box'))).not.toContain('Not a directory');
  });

  it("says a mod whose folder can't be read in plain words", async () => {
    fake.reply(
      'server_status',
      records.serverStatus(7, [records.modStatus(1, 'error', { error: 'Not a directory (os error 20)' })]),
    );
    await showView({ server: records.server(7, { mods: [records.mod(1)] }) });
    const note = document.querySelector('.item .note.danger')!;
    expect(text(note)).toBe("Couldn't check this mod: its folder in the mods folder can't be read. Details");
    await fireEvent.click(within(note as HTMLElement).getByRole('button', { name: 'Details' }));
    expect(text(note.querySelector('.cause'))).toBe('Not a directory (os error 20)');
  });

  it("says a mod whose folder can't be read in plain words after a sync and a Re-check", async () => {
    const unreadable = 'Not a directory (os error 20)';
    fake.reply('server_status', records.serverStatus(7, [records.modStatus(1, 'error', { error: unreadable })]));
    const sync = records.syncProgress(7, 'failed', { mods: [records.modProgress(1, 'failed', { error: unreadable })] });
    await showView({ server: records.server(7, { mods: [records.mod(1)] }), sync });
    await fireEvent.click(screen.getByRole('button', { name: 'Re-check' }));
    await settle();
    const notes = [...document.querySelectorAll('.item .note.danger')];
    expect(notes.map(text)).toEqual(["Couldn't sync this mod: its folder in the mods folder can't be read. Details"]);
    await fireEvent.click(within(notes[0] as HTMLElement).getByRole('button', { name: 'Details' }));
    expect(text(notes[0].querySelector('.cause'))).toBe(unreadable);
  });

  it.each([
    ['Zeus Night!', 'Arma 3 is starting and will join Zeus Night!'],
    ['Ops?', 'Arma 3 is starting and will join Ops?'],
    ['Altis Life', 'Arma 3 is starting and will join Altis Life.'],
  ])('ends the starting notice for %s with one stop', async (name, sentence) => {
    fake.reply('server_status', records.serverStatus(7, []));
    fake.reply('play', records.launchReply());
    await showView({ server: records.server(7, { name }) });
    await fireEvent.click(screen.getByRole('button', { name: 'Play' }));
    await settle();
    expect(text(document.querySelector('.launched'))).toBe(`${sentence} Details`);
  });
});

describe('what a press answers is announced', () => {
  const oneMod = records.server(7, { mods: [records.mod(1)] });
  it.each([
    ['Play', 'play', 'the game crashed while it started', "Arma 3 couldn't start. Try again; Details say what went wrong."],
    ['Sync mods', 'start_sync', 'a sync is already running', 'a sync is already running'],
    ['Re-check', 'server_status', 'the mod check ran out of memory', 'the mod check ran out of memory'],
  ])('%s: its error box is an alert', async (caption, command, message, words) => {
    fake.reply('server_status', records.serverStatus(7, [records.modStatus(1, 'missing')]));
    await showView({ server: oneMod });
    fake.refuse(command, { kind: 'error', message });
    await fireEvent.click(screen.getByRole('button', { name: caption }));
    await settle();
    expect(screen.getAllByRole('alert').map(text)).toEqual([expect.stringContaining(words)]);
  });
});

describe('the missing-mods dialog and the menus', () => {
  const oneMod = records.server(7, { mods: [records.mod(1, { name: 'CBA_A3' })] });

  beforeEach(() => {
    fake.reply('server_status', records.serverStatus(7, [records.modStatus(1, 'ok')]));
    fake.reply('play', records.launchReply({ missing: ['ACE3'] }));
  });

  it('takes the focus with its question, and gives it back to Play when it closes', async () => {
    await showView({ server: oneMod });
    const play = screen.getByRole('button', { name: 'Play' });
    play.focus();
    await fireEvent.click(play);
    await settle();
    const dialog = screen.getByRole('dialog', { name: 'Mods missing' });
    expect(document.activeElement).toBe(within(dialog).getByRole('button', { name: 'Cancel' }));
    const question = document.getElementById(dialog.getAttribute('aria-describedby')!);
    expect(text(question)).toBe("These mods aren't installed, so Arma may not be able to join:");
    await fireEvent.keyDown(window, { key: 'Escape' });
    await settle();
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Play' }));
    expect(fake.argsOf('play')).toHaveLength(1);
  });

  // A press on a button leaves the focus on the page's body in WebKit: the
  // press is made that way here.
  const press = async (button: HTMLElement) => {
    (document.activeElement as HTMLElement | null)?.blur();
    await fireEvent.pointerDown(button);
    await fireEvent.click(button);
    await settle();
  };

  it.each(['Cancel', 'Play anyway'])('gives the focus back to Play when %s is pressed', async (caption) => {
    fake.reply('play', records.launchReply({ missing: ['ACE3'] }));
    await showView({ server: oneMod });
    await fireEvent.click(screen.getByRole('button', { name: 'Play' }));
    await settle();
    fake.reply('play', records.launchReply());
    await press(within(screen.getByRole('dialog')).getByRole('button', { name: caption }));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Play' }));
  });

  it("closes when Play's menu opens, so the menu is in reach; a start closes the menu", async () => {
    await showView({ server: oneMod });
    await fireEvent.click(screen.getByRole('button', { name: 'Play' }));
    await settle();
    expect(screen.queryByRole('dialog')).not.toBeNull();
    await fireEvent.click(screen.getByRole('button', { name: 'More ways to play' }));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(screen.getByRole('menuitem')).toBeTruthy();

    await fireEvent.click(screen.getByRole('button', { name: 'Play' }));
    await settle();
    expect(screen.queryByRole('menu')).toBeNull();
    expect(screen.queryByRole('dialog')).not.toBeNull();
  });
});
