// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/svelte';
import DownloadSpeedPane from './DownloadSpeedPane.svelte';
import ModsSettings from './ModsSettings.svelte';
import OtherModFoldersPane from './OtherModFoldersPane.svelte';
import type { Settings } from '../lib/types';
import { FakeLauncher, settle } from '../test/fake-launcher';
import { removeFakeWebkit } from '../test/fake-webkit';
import * as records from '../test/records';
import { showPane } from '../test/show-pane';

const MB = 1024 * 1024;
const workshopDir = '/home/rook/.local/share/Steam/steamapps/workshop/content/107410';

let fake: FakeLauncher;

beforeEach(() => {
  fake = new FakeLauncher().reply('workshop_dirs', []);
});

afterEach(removeFakeWebkit);

const text = (el: Element | null) => (el?.textContent ?? '').replace(/\s+/g, ' ').trim();
const errorBoxes = () => [...document.querySelectorAll('.error-box')].map(text);

describe('Other mod folders', () => {
  const rows = () => [...document.querySelectorAll('.folders li')].map(text);
  const streamsSelect = () => document.querySelector('#download-streams') as HTMLSelectElement;

  async function showFolders(over: Partial<Settings> = {}, embedded = false) {
    const pane = showPane(OtherModFoldersPane, records.snapshot({}, over), { embedded });
    await settle();
    return pane;
  }

  it.each([
    [false, null],
    [true, "No Steam Workshop mods found. That's fine: the launcher downloads what you need."],
  ])('without any folders (embedded: %s) says %s', async (embedded, message) => {
    await showFolders({}, embedded);
    expect(document.querySelector('.folders')).toBeNull();
    const note = [...document.querySelectorAll('p')].map(text).find((t) => t.startsWith('No Steam Workshop'));
    expect(note ?? null).toBe(message);
  });

  it('lists the other folders and then the Workshop folders not among them', async () => {
    fake.reply('workshop_dirs', [workshopDir, '/mnt/games/SteamLibrary/steamapps/workshop/content/107410']);
    await showFolders({ linked_mod_dirs: ['/srv/mods', workshopDir.toUpperCase()] });
    expect(rows()).toEqual([
      '/srv/mods Open Remove',
      `${workshopDir.toUpperCase()} Open Remove`,
      '/mnt/games/SteamLibrary/steamapps/workshop/content/107410 Steam Workshop, found automatically',
    ]);
  });

  it('adds a picked folder once, whatever its letter case, and saves the list', async () => {
    fake.reply('workshop_dirs', [workshopDir]).reply('set_mod_prefs', records.settings());
    const pane = await showFolders({ linked_mod_dirs: ['/srv/mods'] });
    const save = screen.getByRole('button', { name: 'Save' });
    expect(save).toHaveProperty('disabled', true);

    fake.reply('plugin:dialog|open', workshopDir);
    await fireEvent.click(screen.getByRole('button', { name: 'Add folder…' }));
    await settle();
    fake.reply('plugin:dialog|open', '/SRV/MODS');
    await fireEvent.click(screen.getByRole('button', { name: 'Add folder…' }));
    await settle();
    fake.reply('plugin:dialog|open', null);
    await fireEvent.click(screen.getByRole('button', { name: 'Add folder…' }));
    await settle();
    expect(fake.argsOf('plugin:dialog|open')[0]).toEqual({ options: { directory: true, title: 'Folder with mods' } });
    expect(rows()).toEqual(['/srv/mods Open Remove', `${workshopDir} Open Remove`]);

    await fireEvent.click(screen.getAllByRole('button', { name: 'Remove' })[0]);
    expect(rows()).toEqual([`${workshopDir} Open Remove`]);
    pane.reloadsTo(records.snapshot({}, { linked_mod_dirs: [workshopDir] }));
    await fireEvent.click(save);
    await settle();
    expect(fake.argsOf('set_mod_prefs')).toEqual([{ linked: [workshopDir], removeUnknown: false, streams: null }]);
    expect(pane.onChanged).toHaveBeenCalledTimes(1);
    expect(text(document.querySelector('.ok'))).toBe('Saved.');
    expect(save).toHaveProperty('disabled', true);
  });

  it('counts a new order as a change', async () => {
    await showFolders({ linked_mod_dirs: ['/a', '/b'] });
    await fireEvent.click(screen.getAllByRole('button', { name: 'Remove' })[0]);
    fake.reply('plugin:dialog|open', '/a');
    await fireEvent.click(screen.getByRole('button', { name: 'Add folder…' }));
    await settle();
    expect(rows()).toEqual(['/b Open Remove', '/a Open Remove']);
    expect(screen.getByRole('button', { name: 'Save' })).toHaveProperty('disabled', false);
  });

  it('explains the delete switch both ways', async () => {
    await showFolders();
    const explanation = () => text(screen.getByRole('checkbox').closest('label')!.nextElementSibling);
    expect(explanation()).toMatch(/^Files you added to a mod's folder are left alone\./);
    await fireEvent.click(screen.getByRole('checkbox', { name: "Delete files in my mods folder that the server doesn't use" }));
    expect(explanation()).toMatch(/^When syncing, anything in a server mod's folder that the server doesn't have is deleted/);
    expect(screen.getByRole('button', { name: 'Save' })).toHaveProperty('disabled', false);
  });

  it('offers automatic or a fixed count of files at once', async () => {
    await showFolders({ base_url: 'https://play.example.org/', learned_streams: { 'https://play.example.org': 4 } });
    const options = [...streamsSelect().options].map((o) => o.textContent);
    expect(options).toEqual([
      'Automatic (4 last time)',
      '1 file at once',
      ...Array.from({ length: 9 }, (_, i) => `${i + 2} files at once`),
    ]);
    const note = () => text(streamsSelect().closest('label')!.nextElementSibling);
    expect(note()).toMatch(/^The launcher tries downloading more files at once/);

    await fireEvent.change(streamsSelect(), { target: { value: streamsSelect().options[1].value } });
    expect(note()).toBe('Always download 1 file at once.');
    expect(screen.getByRole('button', { name: 'Save' })).toHaveProperty('disabled', false);
    await fireEvent.change(streamsSelect(), { target: { value: streamsSelect().options[0].value } });
    expect(screen.getByRole('button', { name: 'Save' })).toHaveProperty('disabled', true);
  });

  it.each([
    [{}, 'Automatic'],
    [{ learned_streams: { 'https://other.example.org': 3 } }, 'Automatic'],
    [{ base_url: null, learned_streams: { '': 3 } }, 'Automatic'],
  ])('reads the learned count for the community only: %j', async (over, label) => {
    await showFolders(over);
    expect(streamsSelect().options[0].textContent).toBe(label);
  });

  it('saves from the setup with the stored stream count and shows refusals', async () => {
    fake.refuse('set_mod_prefs', { kind: 'error', message: "/gone isn't a folder" });
    const pane = await showFolders({ download_streams: 6 }, true);
    expect(streamsSelect()).toBeNull();
    expect(await pane.component.save()).toBe(true);
    expect(fake.argsOf('set_mod_prefs')).toEqual([]);

    fake.reply('plugin:dialog|open', '/gone');
    await fireEvent.click(screen.getByRole('button', { name: 'Add folder…' }));
    await settle();
    expect(await pane.component.save()).toBe(false);
    expect(fake.argsOf('set_mod_prefs')).toEqual([{ linked: ['/gone'], removeUnknown: false, streams: 6 }]);
    expect(errorBoxes()).toEqual(["/gone isn't a folder"]);
    expect(rows()).toEqual(['/gone Open Remove']);
  });

  it('shows why a folder would not open, and stays quiet when Workshop folders are unknown', async () => {
    fake.refuse('workshop_dirs', 'Command workshop_dirs not found');
    fake.refuse('open_folder', { kind: 'error', message: "that folder doesn't exist yet" });
    await showFolders({ linked_mod_dirs: ['/srv/mods'] });
    expect(errorBoxes()).toEqual([]);
    await fireEvent.click(screen.getByRole('button', { name: 'Open' }));
    await settle();
    expect(fake.argsOf('open_folder')).toEqual([{ path: '/srv/mods' }]);
    expect(errorBoxes()).toEqual(["that folder doesn't exist yet"]);
  });
});

describe('Download speed', () => {
  const resultRows = () => [...document.querySelectorAll('.results li')];
  const bestRows = () => resultRows().filter((r) => r.classList.contains('best')).map(text);
  const widths = () => resultRows().map((r) => (r.querySelector('.bar > div') as HTMLElement).style.width);
  const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;

  async function showSpeed(over: Partial<Settings> = {}, syncing = false) {
    const pane = showPane(DownloadSpeedPane, records.snapshot({ syncing }, over), { outcome: null });
    await settle();
    return pane;
  }

  it('lists each measured window and marks the fastest once the test is done', async () => {
    const held = fake.hold('speed_test');
    const pane = await showSpeed({ download_streams: 3 });
    expect(text(document.querySelector('p'))).toMatch(/^Downloads a few of Example Company's mod files/);
    expect(button('Run speed test').classList.contains('primary')).toBe(true);
    fake.emit('speedtest-progress', { streams: 9, rate: MB });
    await fireEvent.click(button('Run speed test'));
    await settle();
    expect(text(document.querySelector('.row'))).toBe('Measuring… Cancel');
    expect(document.querySelector('.row .spin')).not.toBeNull();

    fake.emit('speedtest-progress', { streams: 1, rate: 2 * MB });
    fake.emit('speedtest-progress', { streams: 4, rate: 8 * MB });
    fake.emit('speedtest-progress', { streams: 6, rate: 0 });
    await settle();
    expect(resultRows().map(text)).toEqual(['1 file 2.0 MB/s', '4 files 8.0 MB/s', '6 files 0 B/s']);
    expect(widths()).toEqual(['25%', '100%', '0%']);
    expect(bestRows()).toEqual([]);

    const reply = { kind: 'measured', best_streams: 4, windows: [] };
    held.resolve(reply);
    await settle();
    expect(bestRows()).toEqual(['4 files 8.0 MB/s']);
    expect(text(document.querySelector('p.ok'))).toBe(
      'Fastest at 4 files at once. Syncs start there and keep adjusting. (Settings has downloads fixed at 3; set Download streams to Automatic to use this.)',
    );
    expect(pane.props.outcome).toEqual(reply);
    expect(pane.onChanged).toHaveBeenCalledTimes(1);
    expect(button('Test again').classList.contains('primary')).toBe(false);

    // Results that arrive while no test runs are dropped.
    fake.emit('speedtest-progress', { streams: 8, rate: MB });
    await settle();
    expect(resultRows()).toHaveLength(3);
  });

  it('says "file" for one, and leaves out the fixed-count note under automatic downloads', async () => {
    fake.reply('speed_test', { kind: 'measured', best_streams: 1, windows: [] });
    await showSpeed({ community: null });
    expect(text(document.querySelector('p'))).toMatch(/^Downloads a few of the community's mod files/);
    await fireEvent.click(button('Run speed test'));
    await settle();
    expect(text(document.querySelector('p.ok'))).toBe('Fastest at 1 file at once. Syncs start there and keep adjusting.');
  });

  it('warns when the community has nothing to test with', async () => {
    fake.reply('speed_test', { kind: 'no_files' });
    await showSpeed();
    await fireEvent.click(button('Run speed test'));
    await settle();
    expect(text(document.querySelector('.warn-box'))).toBe(
      'Skipped: this community has no downloadable mods to test with yet.',
    );
    expect(resultRows()).toEqual([]);
    expect(button('Test again')).toBeTruthy();
  });

  it('cancels quietly and keeps what was measured', async () => {
    const held = fake.hold('speed_test');
    fake.reply('cancel_speed_test', null);
    const pane = await showSpeed();
    await fireEvent.click(button('Run speed test'));
    await settle();
    fake.emit('speedtest-progress', { streams: 1, rate: MB });
    await settle();
    await fireEvent.click(button('Cancel'));
    expect(fake.argsOf('cancel_speed_test')).toEqual([{}]);
    held.reject({ kind: 'cancelled', message: 'cancelled' });
    await settle();
    expect(errorBoxes()).toEqual([]);
    expect(resultRows().map(text)).toEqual(['1 file 1.0 MB/s']);
    expect(pane.props.outcome).toBeNull();
    expect(button('Run speed test')).toBeTruthy();
  });

  it('shows a refusal and clears an earlier outcome when a new run starts', async () => {
    fake.reply('speed_test', { kind: 'no_files' });
    const pane = await showSpeed();
    await fireEvent.click(button('Run speed test'));
    await settle();
    fake.refuse('speed_test', { kind: 'error', message: 'a speed test is already running' });
    await fireEvent.click(button('Test again'));
    await settle();
    expect(errorBoxes()).toEqual(['a speed test is already running']);
    expect(pane.props.outcome).toBeNull();
    expect(document.querySelector('.warn-box')).toBeNull();
  });

  it('cannot start while a sync runs', async () => {
    await showSpeed({}, true);
    expect(button('Run speed test').disabled).toBe(true);
  });

  it('stops listening and cancels a running test when it goes away', async () => {
    fake.hold('speed_test');
    fake.reply('cancel_speed_test', null);
    const pane = await showSpeed();
    expect(fake.listenerCount('speedtest-progress')).toBe(1);
    await fireEvent.click(button('Run speed test'));
    await settle();
    pane.unmount();
    await settle();
    expect(fake.listenerCount('speedtest-progress')).toBe(0);
    expect(fake.argsOf('cancel_speed_test')).toEqual([{}]);
  });
});

describe('Mods and downloads section', () => {
  it('shows both panes and keeps the stream choice in step with the test', async () => {
    fake.reply('speed_test', { kind: 'measured', best_streams: 5, windows: [] });
    const next = records.snapshot({}, { learned_streams: { 'https://play.example.org': 5 } });
    const view = render(ModsSettings, {
      app: records.snapshot(),
      onChanged: async () => {
        await view.rerender({ app: next });
      },
    });
    await settle();
    expect([...document.querySelectorAll('section.card h2')].map(text)).toEqual(['Other mod folders', 'Download speed']);
    await fireEvent.click(screen.getByRole('button', { name: 'Run speed test' }));
    await settle();
    expect((document.querySelector('#download-streams') as HTMLSelectElement).options[0].textContent).toBe(
      'Automatic (5 last time)',
    );
  });
});
