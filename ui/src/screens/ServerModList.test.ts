// @vitest-environment jsdom
import { describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/svelte';
import ServerModList from './ServerModList.svelte';
import type { DlcStatus, Server, ServerStatus, SyncProgress } from '../lib/types';
import * as records from '../test/records';
import { toDownload } from './server-view';

const text = (el: Element | null) => (el?.textContent ?? '').replace(/\s+/g, ' ').trim();

interface ListProps {
  server: Server;
  status?: ServerStatus | null;
  dlcs?: DlcStatus[];
  ownSync?: SyncProgress | null;
  checking?: boolean;
  syncing?: boolean;
  modsDir?: string | null;
}

function showList(props: ListProps) {
  const onOpenLink = vi.fn();
  const status = props.status ?? null;
  const all = {
    status,
    dlcs: [],
    ownSync: null,
    checking: false,
    syncing: false,
    toDownload: toDownload(status),
    modsDir: '/home/rook/ArmaMods',
    onOpenLink,
    ...props,
  };
  const result = render(ServerModList, all);
  const rerender = (next: Partial<ListProps>) =>
    result.rerender({ ...next, ...(next.status !== undefined ? { toDownload: toDownload(next.status) } : {}) });
  return { ...result, rerender, onOpenLink };
}

const rows = () => [...document.querySelectorAll('.item:not(.dlc)')];
const visibleNames = () => rows().filter((r) => !(r as HTMLElement).hidden).map((r) => text(r.querySelector('.modname')));
const modsWith = (count: number, name = (i: number) => `Mod ${i}`) =>
  records.server(7, { mods: Array.from({ length: count }, (_, i) => records.mod(i + 1, { name: name(i + 1) })) });

describe('server mod list', () => {
  it('says so when the server runs without mods', () => {
    showList({ server: records.server(7) });
    expect(text(document.querySelector('.group'))).toBe('Mods 0 in load order');
    expect(document.querySelector('.group')!.classList.contains('first')).toBe(true);
    expect(text(document.querySelector('.empty'))).toBe('This server runs without mods.');
    expect(screen.queryByRole('searchbox')).toBeNull();
    expect(screen.queryByRole('group')).toBeNull();
  });

  it.each([
    [8, false],
    [9, true],
  ])('with %i mods shows a search field: %s', (count, shown) => {
    showList({ server: modsWith(count) });
    expect(screen.queryByRole('searchbox', { name: 'Search mods' }) !== null).toBe(shown);
  });

  it('matches the search in name or folder, in any letter case', async () => {
    const server = modsWith(9, (i) => (i === 3 ? 'CBA_A3' : `Mod ${i}`));
    server.mods[5] = { ...server.mods[5], folder: '@cba_extras' };
    showList({ server });
    const search = screen.getByRole('searchbox');

    await fireEvent.input(search, { target: { value: '   ' } });
    expect(visibleNames()).toHaveLength(9);
    await fireEvent.input(search, { target: { value: ' cba ' } });
    expect(visibleNames()).toEqual(['CBA_A3', 'Mod 6']);
    expect(document.querySelector('.empty')).toBeNull();
    await fireEvent.input(search, { target: { value: 'ace' } });
    expect(visibleNames()).toEqual([]);
    expect(text(document.querySelector('.empty'))).toBe('No mods match.');
  });

  it('filters to the mods that need attention while there are any', async () => {
    const server = modsWith(4);
    const attention = records.serverStatus(7, [
      records.modStatus(1, 'ok'),
      records.modStatus(2, 'update', { bytes: 1024 }),
      records.modStatus(3, 'missing', { bytes: 1024 }),
      records.modStatus(4, 'error', { bytes: 0 }),
    ]);
    const view = showList({ server, status: attention });
    expect(text(document.querySelector('.group'))).toContain('4 in load order · 2.0 KB to download');
    const all = screen.getByRole('button', { name: 'All' });
    const needs = screen.getByRole('button', { name: 'Needs attention · 3' });
    expect(all.getAttribute('aria-pressed')).toBe('true');

    await fireEvent.click(needs);
    expect(needs.classList.contains('active')).toBe(true);
    expect(needs.getAttribute('aria-pressed')).toBe('true');
    expect(visibleNames()).toEqual(['Mod 2', 'Mod 3', 'Mod 4']);

    const fine = records.serverStatus(7, [1, 2, 3, 4].map((id) => records.modStatus(id, 'ok')));
    await view.rerender({ status: fine });
    expect(screen.queryByRole('group', { name: 'Which mods to show' })).toBeNull();
    expect(visibleNames()).toHaveLength(4);

    // The choice outlives the empty set and applies again when it fills.
    await view.rerender({ status: records.serverStatus(7, [records.modStatus(1, 'update'), ...fine.mods.slice(1)]) });
    expect(visibleNames()).toEqual(['Mod 1']);
    await fireEvent.click(screen.getByRole('button', { name: 'All' }));
    expect(visibleNames()).toHaveLength(4);
  });

  it('lists creator DLC with their state and a store link for missing ones', async () => {
    const view = showList({
      server: modsWith(1),
      dlcs: [
        { folder: 'gm', name: 'Global Mobilization', app_id: 1042220, installed: true },
        { folder: 'vn', name: 'S.O.G. Prairie Fire', app_id: 1227700, installed: false },
        { folder: 'ws', name: 'Western Sahara', app_id: null, installed: false },
        { folder: 'spe', name: 'Spearhead 1944', app_id: 1175380, installed: null },
      ],
    });
    const dlcRows = [...document.querySelectorAll('.item.dlc')].map(text);
    expect(dlcRows).toEqual([
      'Global Mobilization gm Installed',
      'S.O.G. Prairie Fire vn Missing Store',
      'Western Sahara ws Missing',
      'Spearhead 1944 spe Unknown',
    ]);
    expect(document.querySelectorAll('.group')[1].classList.contains('first')).toBe(false);
    await fireEvent.click(screen.getByRole('button', { name: 'Store' }));
    expect(view.onOpenLink).toHaveBeenCalledWith('https://store.steampowered.com/app/1227700');
  });

  it('notes mods the server does not hand out and the errors of checks and downloads', async () => {
    const server = records.server(7, {
      mods: [
        records.mod(1, { name: 'RHS', downloadable: false, workshop_url: 'https://steamcommunity.com/sharedfiles/filedetails/?id=843425103' }),
        records.mod(2, { name: 'Private', downloadable: false }),
        records.mod(3, { name: 'Broken', size: -5 }),
        records.mod(4, { name: 'Found', downloadable: false }),
        // The service lists no size for what it doesn't hand out.
        records.mod(5, { name: 'CBA_A3', downloadable: false, size: 0, workshop_url: 'https://steamcommunity.com/sharedfiles/filedetails/?id=450814997' }),
      ],
    });
    const view = showList({
      server,
      status: records.serverStatus(7, [
        records.modStatus(1, 'workshop'),
        records.modStatus(2, 'workshop'),
        records.modStatus(3, 'error', { error: 'reading the manifest: HTTP 500' }),
        records.modStatus(4, 'ok', { path: '/srv/other/@found' }),
        records.modStatus(5, 'workshop'),
      ]),
      ownSync: records.syncProgress(7, 'failed', { mods: [records.modProgress(3, 'failed', { error: 'a.pbo: checksum mismatch' })] }),
    });
    expect(rows().map(text)).toEqual([
      '1 RHS @mod1 Not distributed by this server. Subscribe on the Workshop 1.0 MB Not installed',
      '2 Private @mod2 Not distributed by this server. Ask an admin how to get it. 1.0 MB Not installed',
      '3 Broken @mod3 reading the manifest: HTTP 500 a.pbo: checksum mismatch 0 B Failed',
      '4 Found @mod4 1.0 MB Installed',
      '5 CBA_A3 @mod5 Not distributed by this server. Subscribe on the Workshop Not installed',
    ]);
    expect(rows()[2].querySelector('.badge.danger')).not.toBeNull();
    await fireEvent.click(screen.getAllByRole('button', { name: 'Subscribe on the Workshop' })[0]);
    expect(view.onOpenLink).toHaveBeenCalledWith('https://steamcommunity.com/sharedfiles/filedetails/?id=843425103');
  });

  it("leads a download the community's server refused with the player's words, the whole text behind Details", async () => {
    const error = 'downloading addons/core.pbo: loading addons/core.pbo failed: HTTP 500 scripted failure';
    showList({
      server: modsWith(1),
      ownSync: records.syncProgress(7, 'failed', { mods: [records.modProgress(1, 'failed', { error })] }),
    });
    expect(rows().map(text)).toEqual([
      "1 Mod 1 @mod1 Couldn't download addons/core.pbo: the community's server answered with an error. " +
        'Sync again to retry it. Details 1.0 MB Failed',
    ]);
    expect(document.querySelector('.cause')).toBeNull();
    await fireEvent.click(screen.getByRole('button', { name: 'Details' }));
    expect(text(rows()[0].querySelector('.cause'))).toBe(error);
    await fireEvent.click(screen.getByRole('button', { name: 'Hide details' }));
    expect(document.querySelector('.cause')).toBeNull();
  });

  // The community gone during a sync: the check after it may say so too. A
  // row tells it once, in plain words, with the launcher's text behind Details.
  it('says once, in plain words, that the community could not be reached', async () => {
    const address = 'http://127.0.0.1:60605';
    const transport = "Couldn't connect to server: Failed to connect to 127.0.0.1 port 60605 after 0 ms";
    const unreached = `couldn't reach ${address}: ${transport}`;
    const download = `downloading addons/demo_terrain_data.pbo: ${unreached}`;
    const server = modsWith(4);
    showList({
      server,
      status: records.serverStatus(7, [1, 2, 3, 4].map((id) => records.modStatus(id, 'error', { error: unreached }))),
      ownSync: records.syncProgress(7, 'failed', {
        mods: [
          records.modProgress(1, 'failed', { error: unreached }),
          records.modProgress(2, 'failed', { error: download }),
          records.modProgress(3, 'done'),
        ],
      }),
    });
    const list = "Couldn't load this mod's file list: the community couldn't be reached. Sync again to resume it. Details";
    expect(rows().map(text)).toEqual([
      `1 Mod 1 @mod1 ${list} 1.0 MB Failed`,
      "2 Mod 2 @mod2 Couldn't download addons/demo_terrain_data.pbo: the community couldn't be reached. " +
        'Sync again to resume it. Details 1.0 MB Failed',
      "3 Mod 3 @mod3 Couldn't check this mod: the community couldn't be reached. Details 1.0 MB Error",
      "4 Mod 4 @mod4 Couldn't check this mod: the community couldn't be reached. Details 1.0 MB Error",
    ]);
    expect(document.body.textContent).not.toContain("couldn't reach");
    // Every mod to download failed its check: no size to tell, never "0 B".
    expect(text(document.querySelector('.group .muted'))).toBe('4 in load order');
    const details = rows()[1].querySelector('button')!;
    await fireEvent.click(details);
    expect(text(rows()[1].querySelector('.cause'))).toBe(download);
  });

  it("says once, in plain words, that the community's server answered the file list with an error", async () => {
    const checked = "loading the mod's file list failed: HTTP 500 scripted failure";
    const synced = "loading the mod's file list failed: HTTP 503 <html><body>Service Unavailable</body></html>";
    showList({
      server: modsWith(2),
      status: records.serverStatus(7, [1, 2].map((id) => records.modStatus(id, 'error', { error: checked }))),
      ownSync: records.syncProgress(7, 'failed', { mods: [records.modProgress(1, 'failed', { error: synced })] }),
    });
    expect(rows().map(text)).toEqual([
      "1 Mod 1 @mod1 Couldn't load this mod's file list: the community's server answered with an error. " +
        'Sync again to retry it. Details 1.0 MB Failed',
      "2 Mod 2 @mod2 Couldn't check this mod: the community's server answered with an error. Details 1.0 MB Error",
    ]);
    expect(document.body.textContent).not.toContain('HTTP');
    await fireEvent.click(rows()[0].querySelector('button')!);
    expect(text(rows()[0].querySelector('.cause'))).toBe(synced);
  });

  it('follows the sync while it runs and the status after it', async () => {
    const server = modsWith(2);
    const status = records.serverStatus(7, [records.modStatus(1, 'missing', { bytes: 2048 }), records.modStatus(2, 'ok', { path: '/home/rook/ArmaMods/@mod2' })]);
    const running = records.syncProgress(7, 'downloading', {
      mods: [
        records.modProgress(1, 'downloading', { bytes_done: 1024, bytes_total: 2048 }),
        records.modProgress(2, 'done'),
      ],
    });
    const view = showList({ server, status, ownSync: running, syncing: true });
    // Nothing is counted as still to download while the sync runs.
    expect(text(document.querySelector('.group .muted'))).toBe('2 in load order');
    expect(text(rows()[0].querySelector('.state'))).toBe('1.0 KB / 2.0 KB');
    expect((rows()[0].querySelector('.mini .bar > div') as HTMLElement).style.width).toBe('50%');
    expect(text(rows()[1].querySelector('.state'))).toBe('Done');

    await view.rerender({ ownSync: { ...running, phase: 'done' }, syncing: false });
    expect(rows().map((r) => text(r.querySelector('.state')))).toEqual(['Download 2.0 KB', 'Up to date']);
  });

  it('shows "Checking" on every row while the first check runs', () => {
    showList({ server: modsWith(2), checking: true, dlcs: [{ folder: 'gm', name: 'GM', app_id: null, installed: null }] });
    expect(rows().map((r) => text(r.querySelector('.state')))).toEqual(['Checking', 'Checking']);
    expect(text(document.querySelector('.item.dlc .state'))).toBe('Unknown');
  });
});
