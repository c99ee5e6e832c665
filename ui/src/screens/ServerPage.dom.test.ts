import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/svelte';
import ServerPage from './ServerPage.svelte';
import { errorText } from '../lib/errors';
import type { RadioPluginStatus, ServerStatus, Settings, SyncProgress } from '../lib/types';
import { installCommandFake, settle, type CommandFake } from '../test/command-fake';
import { removeFakeWebkit } from '../test/fake-webkit';
import * as records from '../test/records';

const MB = 1024 * 1024;
const noRadio: RadioPluginStatus = { radio: null, teamspeak: null, mod_path: null, plugin: null, error: null };

let fake: CommandFake;

beforeEach(() => {
  fake = installCommandFake().reply('radio_status', noRadio);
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
}

async function showView(props: ViewProps = {}) {
  const handlers = {
    onUnauthorized: vi.fn((err: unknown) => errorText(err)),
    onOpenSettings: vi.fn(),
    onAutoJoinStarted: vi.fn(),
  };
  const result = render(ServerPage, {
    server: records.server(),
    settings: records.settings(),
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

const threeMods = records.server({ mods: [records.mod(1), records.mod(2), records.mod(3)] });

describe('readiness strip', () => {
  const ok = (id: number) => records.modStatus(id, 'ok');
  const installed = (folder: string, installed: boolean | null) => ({ folder, name: folder, app_id: null, installed });

  it.each<[string, ServerStatus, Partial<Settings>, SyncProgress | null, string, string[]]>([
    ['everything in place', records.serverStatus([ok(1), ok(2), ok(3)]), {}, null, 'Ready to play · 3 mods up to date', ['good']],
    [
      'mods and DLC in place',
      records.serverStatus([ok(1), ok(2), ok(3)], { dlcs: [installed('gm', true), installed('vn', null)] }),
      {},
      null,
      'Ready to play · 3 mods and 2 DLC up to date',
      ['good'],
    ],
    [
      'mods in place, a DLC missing',
      records.serverStatus([ok(1), ok(2), ok(3)], { dlcs: [installed('gm', false)] }),
      {},
      null,
      "Mods are up to date, but you're missing 1 DLC",
      ['good'],
    ],
    [
      'mods to fetch',
      records.serverStatus([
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
      'a cancelled sync',
      records.serverStatus([ok(1), ok(2), records.modStatus(3, 'update', { bytes: 512 })]),
      {},
      records.syncProgress('cancelled'),
      '1 mod to download · 512 B · sync cancelled',
      ['pending'],
    ],
    [
      'a Workshop mod missing',
      records.serverStatus([ok(1), ok(2), records.modStatus(3, 'workshop')]),
      {},
      null,
      '1 Workshop mod missing · subscribe on the Workshop',
      ['pending'],
    ],
    [
      'no result for a mod',
      records.serverStatus([ok(1), ok(2), records.modStatus(3, 'unknown')]),
      {},
      null,
      'Some mods need attention',
      [],
    ],
    [
      'no mods folder',
      records.serverStatus([records.modStatus(1, 'unknown'), records.modStatus(2, 'unknown')]),
      { mods_dir: null },
      null,
      'Choose a mods folder to check your mods',
      [],
    ],
    [
      'a sync that failed',
      records.serverStatus([ok(1), records.modStatus(2, 'update'), ok(3)]),
      {},
      records.syncProgress('failed'),
      'Sync finished with errors',
      ['pending'],
    ],
  ])('%s', async (_, status, over, sync, expected, classes) => {
    fake.reply('server_status', status);
    await showView({ server: threeMods, settings: records.settings(over), sync });
    expect(text(strip())).toBe(`${expected} Re-check`);
    for (const name of ['good', 'pending']) expect(strip()!.classList.contains(name)).toBe(classes.includes(name));
  });

  it.each([
    [0, 'Ready to play · 0 mods up to date'],
    [1, 'Ready to play · 1 mod up to date'],
  ])('counts a server with %i mods', async (count, expected) => {
    const ids = Array.from({ length: count }, (_, i) => i + 1);
    fake.reply('server_status', records.serverStatus(ids.map(ok)));
    await showView({ server: records.server({ mods: ids.map((id) => records.mod(id)) }) });
    expect(text(strip())).toBe(`${expected} Re-check`);
  });

  it('shows the check while it runs, and the last status stays when a re-check fails', async () => {
    const held = fake.hold('server_status');
    await showView({ server: threeMods });
    expect(text(strip())).toBe('Checking your mods… Re-check');
    expect(screen.getByRole('button', { name: 'Re-check' })).toHaveProperty('disabled', true);

    held[0].resolve(records.serverStatus([ok(1), ok(2), ok(3)]));
    await settle();
    expect(text(strip())).toBe('Ready to play · 3 mods up to date Re-check');

    await fireEvent.click(screen.getByRole('button', { name: 'Re-check' }));
    held[1].reject({ kind: 'error', message: 'loading the server list failed: HTTP 502' });
    await settle();
    expect(text(strip())).toBe('Ready to play · 3 mods up to date Re-check');
    expect(errorBoxes()).toEqual(['loading the server list failed: HTTP 502']);
  });

  it('reads not checked when the first check fails, and asks for the radio status anyway', async () => {
    fake.failWith('server_status', { kind: 'error', message: 'that server is no longer listed' });
    await showView({ server: threeMods });
    expect(text(strip())).toBe('Mods not checked yet Re-check');
    expect(errorBoxes()).toEqual(['that server is no longer listed']);
    expect(fake.callsOf('radio_status')).toEqual([{ serverId: 7 }]);
  });
});
