// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { fireEvent, screen } from '@testing-library/svelte';
import ProtonPane from './ProtonPane.svelte';
import SessionMissionsPane from './SessionMissionsPane.svelte';
import type { ProtonStatus } from '../lib/types';
import { FakeLauncher, settle } from '../test/fake-launcher';
import { removeFakeWebkit } from '../test/fake-webkit';
import { showPane } from '../test/show-pane';
import * as records from '../test/records';

const text = (el: Element | null) => (el?.textContent ?? '').replace(/\s+/g, ' ').trim();
const checks = () => [...document.querySelectorAll('.checks li')].map((li) => [li.className.split(' ')[0], text(li)]);
const errorBoxes = () => [...document.querySelectorAll('.error-box')].map(text);
const field = () => document.querySelector('#proton-dir') as HTMLInputElement;

const found = (over: Partial<ProtonStatus> = {}): ProtonStatus => ({
  proton: {
    steam: '/home/rook/.steam/steam',
    library: '/home/rook/.steam/steam',
    compat_data: '/home/rook/.steam/steam/steamapps/compatdata/107410',
    proton_dir: '/home/rook/.steam/steam/steamapps/common/Proton 9.0',
    version: '9.0-1',
  },
  prefix_ready: true,
  steam_running: true,
  battleye_runtime: false,
  needs_steam_run: false,
  error: null,
  ...over,
});

let fake: FakeLauncher;
beforeEach(() => {
  fake = new FakeLauncher();
});
afterEach(removeFakeWebkit);

describe('Proton', () => {
  it('looks for Proton first, then shows what it found and whether Arma can start', async () => {
    const held = fake.hold<ProtonStatus>('proton_status');
    const pane = showPane(ProtonPane, records.snapshot(), { ready: false });
    await settle();
    expect(field().placeholder).toBe('Looking for Proton…');
    expect(document.querySelector('.checks')).toBeNull();
    held.resolve(found());
    await settle();
    expect(field().value).toBe('/home/rook/.steam/steam/steamapps/common/Proton 9.0');
    expect(checks()).toEqual([
      ['good', "Proton 9.0-1 (the one Arma's prefix was made with)"],
      ['good', "Arma's Proton prefix is ready: /home/rook/.steam/steam/steamapps/compatdata/107410"],
      ['good', 'Steam is running'],
      ['muted', 'No Proton BattlEye Runtime: only needed for servers with BattlEye on (install it from your Steam library)'],
    ]);
    expect(pane.props.ready).toBe(true);
    expect(screen.queryByRole('button', { name: "Use Arma's own" })).toBeNull();
  });

  it.each([
    [
      'no Proton and no reason',
      { proton: null, error: null, steam_running: false },
      [['bad', 'Proton not found'], ['warn', "Steam isn't running: start it before you press Play"]],
    ],
    [
      'no Steam, on NixOS',
      { proton: null, error: "Steam isn't installed: no Steam folder", needs_steam_run: true },
      [
        ['bad', "Steam isn't installed: no Steam folder"],
        [
          'bad',
          'On NixOS, Proton runs through steam-run: add programs.steam.enable = true; and steam-run to your configuration, rebuild, then press Check again.',
        ],
        ['good', 'Steam is running'],
      ],
    ],
  ])('with %s names what is missing', async (_, over, expected) => {
    fake.reply('proton_status', found(over as Partial<ProtonStatus>));
    const pane = showPane(ProtonPane, records.snapshot(), { ready: true });
    await settle();
    expect(checks()).toEqual(expected);
    expect(field().placeholder).toBe('Not found');
    expect(pane.props.ready).toBe(false);
  });

  it('is not ready before Arma made its prefix', async () => {
    fake.reply('proton_status', found({ prefix_ready: false, battleye_runtime: true }));
    const pane = showPane(ProtonPane, records.snapshot(), { ready: true });
    await settle();
    expect(checks().slice(1)).toEqual([
      ['bad', "Arma's Proton prefix doesn't exist yet: start Arma 3 once from Steam, then press Check again."],
      ['good', 'Steam is running'],
      ['good', 'Proton BattlEye Runtime installed'],
    ]);
    expect(pane.props.ready).toBe(false);
  });

  it('checks again for every new snapshot, as after a new Arma 3 executable is saved', async () => {
    fake.reply('proton_status', found({ prefix_ready: false }));
    const pane = showPane(ProtonPane, records.snapshot(), { ready: false });
    await settle();
    fake.reply('proton_status', found());
    pane.props.app = records.snapshot({}, { arma_exe: '/games/Arma 3/arma3_x64.exe' });
    await settle();
    expect(fake.commands().filter((c) => c === 'proton_status')).toHaveLength(2);
    expect(pane.props.ready).toBe(true);
  });

  it('stores a chosen folder, then goes back to Arma’s own', async () => {
    const chosen = '/opt/proton-ge';
    fake
      .reply('proton_status', found({ proton: { ...found().proton!, proton_dir: chosen, version: null } }))
      .reply('plugin:dialog|open', chosen)
      .reply('set_proton_dir', records.settings({ proton_dir: chosen }));
    const pane = showPane(ProtonPane, records.snapshot());
    pane.reloadsTo(records.snapshot({}, { proton_dir: chosen }));
    await settle();
    await fireEvent.click(screen.getByRole('button', { name: 'Browse…' }));
    await settle();
    expect(fake.argsOf('plugin:dialog|open')[0]).toEqual({
      options: {
        directory: true,
        title: 'Choose a Proton folder (it holds the "proton" script)',
        defaultPath: chosen,
      },
    });
    expect(fake.argsOf('set_proton_dir')).toEqual([{ path: chosen }]);
    expect(pane.onChanged).toHaveBeenCalledTimes(1);
    expect(checks()[0]).toEqual(['good', 'Proton (chosen by you)']);

    pane.reloadsTo(records.snapshot());
    await fireEvent.click(screen.getByRole('button', { name: "Use Arma's own" }));
    await settle();
    expect(fake.argsOf('set_proton_dir')[1]).toEqual({ path: null });
    expect(screen.queryByRole('button', { name: "Use Arma's own" })).toBeNull();
    expect(checks()[0]).toEqual(['good', "Proton (the one Arma's prefix was made with)"]);
  });

  it('shows a refused folder and keeps what it showed', async () => {
    fake
      .reply('proton_status', found())
      .reply('plugin:dialog|open', '/tmp/nothing')
      .refuse('set_proton_dir', { kind: 'error', message: "/tmp/nothing isn't a Proton folder (it has no `proton` script)" });
    const pane = showPane(ProtonPane, records.snapshot(), { ready: false });
    await settle();
    await fireEvent.click(screen.getByRole('button', { name: 'Browse…' }));
    await settle();
    expect(errorBoxes()).toEqual(["/tmp/nothing isn't a Proton folder (it has no `proton` script)"]);
    expect(pane.onChanged).not.toHaveBeenCalled();
    expect(fake.commands().filter((c) => c === 'proton_status')).toHaveLength(1);
    expect(pane.props.ready).toBe(true);
    expect(screen.getByRole('button', { name: 'Browse…' })).toHaveProperty('disabled', false);
  });

  it('embedded in the setup it drops its card and heading', async () => {
    fake.reply('proton_status', found());
    showPane(ProtonPane, records.snapshot(), { embedded: true });
    await settle();
    const section = document.querySelector('section')!;
    expect(section.classList.contains('card')).toBe(false);
    expect(section.querySelector('h2')).toBeNull();
  });
});

describe('Session missions', () => {
  it('switches prefetching and reloads the snapshot', async () => {
    fake.reply('set_prefetch_missions', records.snapshot({}, { prefetch_missions: false }));
    const pane = showPane(SessionMissionsPane, records.snapshot());
    pane.reloadsTo(records.snapshot({}, { prefetch_missions: false }));
    const box = screen.getByRole('checkbox') as HTMLInputElement;
    expect(box.checked).toBe(true);
    await fireEvent.click(box);
    await settle();
    expect(fake.argsOf('set_prefetch_missions')).toEqual([{ enabled: false }]);
    expect(pane.onChanged).toHaveBeenCalledTimes(1);
    expect(box.checked).toBe(false);
  });

  it('a refused change shows why and the box shows what is stored', async () => {
    fake.refuse('set_prefetch_missions', { kind: 'error', message: "couldn't save the settings: disk full" });
    const pane = showPane(SessionMissionsPane, records.snapshot({}, { prefetch_missions: false }));
    const box = screen.getByRole('checkbox') as HTMLInputElement;
    await fireEvent.click(box);
    await settle();
    expect(errorBoxes()).toEqual(["couldn't save the settings: disk full"]);
    expect(box.checked).toBe(false);
    expect(box.disabled).toBe(false);
    expect(pane.onChanged).not.toHaveBeenCalled();
  });

  it('a change the launcher stored keeps its box when only the reload fails', async () => {
    fake.reply('set_prefetch_missions', records.settings({ prefetch_missions: true }));
    const pane = showPane(SessionMissionsPane, records.snapshot({}, { prefetch_missions: false }));
    pane.onChanged.mockRejectedValueOnce({ kind: 'error', message: 'the launcher stopped answering' });
    const box = screen.getByRole('checkbox') as HTMLInputElement;
    await fireEvent.click(box);
    await settle();
    expect(errorBoxes()).toEqual(['the launcher stopped answering']);
    expect(box.checked).toBe(true);
  });
});
