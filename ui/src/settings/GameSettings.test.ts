// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/svelte';
import ArmaProfilePane from './ArmaProfilePane.svelte';
import FoldersPane from './FoldersPane.svelte';
import GameSettings from './GameSettings.svelte';
import LaunchOptionsPane from './LaunchOptionsPane.svelte';
import type { AppSnapshot, LaunchOptions, Settings } from '../lib/types';
import { FakeLauncher, settle } from '../test/fake-launcher';
import { removeFakeWebkit } from '../test/fake-webkit';
import { showPane } from '../test/show-pane';
import * as records from '../test/records';

let fake: FakeLauncher;

beforeEach(() => {
  fake = new FakeLauncher().reply('list_profiles', []);
});

afterEach(removeFakeWebkit);

const text = (el: Element | null) => (el?.textContent ?? '').replace(/\s+/g, ' ').trim();
const errorBoxes = () => [...document.querySelectorAll('.error-box')].map(text);
const field = (selector: string) => document.querySelector(selector) as HTMLInputElement;
const type = (input: HTMLInputElement, value: string) => fireEvent.input(input, { target: { value } });

const linuxArma = '/home/rook/.local/share/Steam/steamapps/common/Arma 3/arma3_x64.exe';

// A snapshot whose settings hold both paths unless the test says otherwise.
const app = (settings: Partial<Settings> = {}, over: Partial<AppSnapshot> = {}) =>
  records.snapshot(over, { mods_dir: '/home/rook/ArmaMods', arma_exe: linuxArma, ...settings });

describe('Folders', () => {
  it('looks for Arma 3 when none is set and offers a folder next to it', async () => {
    const held = fake.hold('detect_arma');
    const pane = showPane(FoldersPane, app({ arma_exe: null, mods_dir: null }));
    await settle();
    const detect = screen.getByRole('button', { name: 'Looking…' });
    expect(detect).toHaveProperty('disabled', true);

    held.resolve(linuxArma);
    await settle();
    expect(field('#arma-exe').value).toBe(linuxArma);
    expect(text(document.querySelector('.ok'))).toBe('Found Arma 3. Save to keep it.');
    expect(field('#mods-dir').value).toBe('');
    expect(screen.getByRole('button', { name: 'Detect' })).toHaveProperty('disabled', false);

    await fireEvent.click(screen.getByRole('button', { name: 'Use a folder next to Arma 3' }));
    expect(field('#mods-dir').value).toBe('/home/rook/.local/share/Steam/steamapps/common/Arma 3/!Tavro');
    expect(screen.queryByRole('button', { name: 'Use a folder next to Arma 3' })).toBeNull();
    expect(fake.argsOf('set_paths')).toEqual([]);
    expect(pane.onChanged).not.toHaveBeenCalled();
  });

  it.each([
    ['linux', linuxArma, '/home/rook/.local/share/Steam/steamapps/common/Arma 3/!Tavro'],
    ['windows', 'C:\\Games\\Arma 3\\arma3_x64.exe', 'C:\\Games\\Arma 3\\!Tavro'],
  ])('in the setup on %s fills the mods folder beside the found game', async (platform, found, mods) => {
    fake.reply('detect_arma', found);
    const pane = showPane(FoldersPane, app({ arma_exe: null, mods_dir: null }, { platform }), {
      embedded: true,
      ready: false,
    });
    await settle();
    expect(field('#mods-dir').value).toBe(mods);
    expect(text(document.querySelector('.ok'))).toBe('Found Arma 3.');
    expect(pane.props.ready).toBe(true);
    expect(screen.queryByRole('button', { name: 'Save' })).toBeNull();
    expect(document.querySelector('section')!.classList.contains('card')).toBe(false);
  });

  // Not finding Arma 3 is guidance for a player who may not have it yet, not
  // a failure; a detection that fails still is one.
  it.each([
    ['in Settings', false],
    ['in the setup', true],
  ])('%s says Arma 3 was not found as guidance, not as an error', async (_where, embedded) => {
    fake.reply('detect_arma', null);
    showPane(FoldersPane, app({ arma_exe: null }), { embedded, ready: false });
    await settle();
    expect(errorBoxes()).toEqual([]);
    expect([...document.querySelectorAll('.warn-box')].map(text)).toEqual([
      "Couldn't find Arma 3 in Steam's libraries. Browse to arma3_x64.exe instead.",
    ]);

    fake.refuse('detect_arma', { kind: 'error', message: 'Steam library unreadable' });
    await fireEvent.click(screen.getByRole('button', { name: 'Detect' }));
    await settle();
    expect(document.querySelectorAll('.warn-box')).toHaveLength(0);
    expect(errorBoxes()).toEqual(['Steam library unreadable']);
  });

  it('drops the not-found guidance once the field holds a path to the game', async () => {
    fake.reply('detect_arma', null);
    showPane(FoldersPane, app({ arma_exe: null }), { embedded: true, ready: false });
    await settle();
    expect(document.querySelectorAll('.warn-box')).toHaveLength(1);
    await type(field('#arma-exe'), '/games/Arma 3/arma3_x64');
    expect(document.querySelectorAll('.warn-box')).toHaveLength(1);
    await type(field('#arma-exe'), '/games/Arma 3/arma3_x64.exe');
    expect(document.querySelectorAll('.warn-box')).toHaveLength(0);
  });

  it('gives each path field its whole path as its tooltip', async () => {
    const exe = '/home/rook/.local/share/Steam/steamapps/common/Arma 3/arma3_x64.exe';
    showPane(FoldersPane, app({ arma_exe: exe, mods_dir: null }));
    await settle();
    expect(field('#arma-exe').title).toBe(exe);
    expect(field('#mods-dir').hasAttribute('title')).toBe(false);
    await type(field('#mods-dir'), '/srv/mods/!Tavro');
    expect(field('#mods-dir').title).toBe('/srv/mods/!Tavro');
  });

  it.each([
    ['linux', '~/.local/share/Steam/steamapps/common/Arma 3/arma3_x64.exe', '~/ArmaMods'],
    ['windows', 'C:\\Program Files (x86)\\Steam\\steamapps\\common\\Arma 3\\arma3_x64.exe', 'D:\\ArmaMods'],
  ])('shows %s example paths', (platform, arma, mods) => {
    showPane(FoldersPane, app({}, { platform }));
    expect(field('#arma-exe').placeholder).toBe(arma);
    expect(field('#mods-dir').placeholder).toBe(mods);
  });

  it('saves both fields as typed and reloads the settings', async () => {
    fake.reply('set_paths', records.settings());
    const pane = showPane(FoldersPane, app());
    const save = screen.getByRole('button', { name: 'Save' });
    expect(save).toHaveProperty('disabled', true);

    await type(field('#mods-dir'), ' /srv/mods ');
    expect(save).toHaveProperty('disabled', false);
    pane.reloadsTo(app({ mods_dir: '/srv/mods' }));
    await fireEvent.click(save);
    await settle();
    expect(fake.argsOf('set_paths')).toEqual([{ modsDir: ' /srv/mods ', armaExe: linuxArma }]);
    expect(pane.onChanged).toHaveBeenCalledTimes(1);
    expect(text(document.querySelector('.ok'))).toBe('Saved.');
    // The launcher stored the folder trimmed; the field still has its blanks.
    expect(save).toHaveProperty('disabled', false);
  });

  it('sends an emptied field as nothing and shows a refusal', async () => {
    fake.refuse('set_paths', { kind: 'error', message: 'choose a full folder path for mods, like D:\\ArmaMods' });
    const pane = showPane(FoldersPane, app(), { embedded: true });
    await type(field('#mods-dir'), '');
    expect(await pane.component.save()).toBe(false);
    expect(fake.argsOf('set_paths')).toEqual([{ modsDir: null, armaExe: linuxArma }]);
    expect(errorBoxes()).toEqual(['choose a full folder path for mods, like D:\\ArmaMods']);
    expect(pane.onChanged).not.toHaveBeenCalled();
  });

  it('saves nothing when nothing changed', async () => {
    const pane = showPane(FoldersPane, app(), { embedded: true });
    expect(await pane.component.save()).toBe(true);
    expect(fake.commands()).toEqual([]);
  });

  it('fills a field from the picker and keeps it when the picker is cancelled', async () => {
    fake.reply('plugin:dialog|open', '/srv/arma/arma3_x64.exe');
    showPane(FoldersPane, app());
    const [browseArma, browseMods] = screen.getAllByRole('button', { name: 'Browse' });
    await fireEvent.click(browseArma);
    await settle();
    expect(fake.argsOf('plugin:dialog|open')).toEqual([
      {
        options: {
          title: 'Find arma3_x64.exe',
          filters: [{ name: 'Arma 3', extensions: ['exe'] }],
          defaultPath: linuxArma,
        },
      },
    ]);
    expect(field('#arma-exe').value).toBe('/srv/arma/arma3_x64.exe');

    fake.reply('plugin:dialog|open', null);
    await fireEvent.click(browseMods);
    await settle();
    expect(fake.argsOf('plugin:dialog|open')[1]).toEqual({
      options: { directory: true, title: 'Folder for mods', defaultPath: '/home/rook/ArmaMods' },
    });
    expect(field('#mods-dir').value).toBe('/home/rook/ArmaMods');
  });

  it('opens the stored mods folder, not the typed one', async () => {
    fake.refuse('open_folder', { kind: 'error', message: "that folder doesn't exist yet" });
    showPane(FoldersPane, app());
    await type(field('#mods-dir'), '/elsewhere');
    await fireEvent.click(screen.getByRole('button', { name: 'Open' }));
    await settle();
    expect(fake.argsOf('open_folder')).toEqual([{ path: '/home/rook/ArmaMods' }]);
    expect(errorBoxes()).toEqual(["that folder doesn't exist yet"]);
  });
});

describe('Arma profile', () => {
  const profiles = [
    { name: 'rook', path: '/prefix/users/steamuser/Documents/Arma 3', default: true },
    { name: 'Sgt Rook', path: '/prefix/.../Arma 3 - Other Profiles/Sgt%20Rook', default: false },
  ];
  const options = () => [...document.querySelectorAll('option')].map((o) => [o.value, text(o)]);

  it.each([
    ['linux', 'rook (Proton default)'],
    ['windows', 'rook (Windows user)'],
  ])('lists the profiles on %s, keeping a stored one that is gone', async (platform, defaultLabel) => {
    fake.reply('list_profiles', profiles);
    showPane(ArmaProfilePane, app({ arma_profile: 'Old Name' }, { platform }));
    await settle();
    expect(options()).toEqual([
      ['', "Arma's default profile"],
      ['rook', defaultLabel],
      ['Sgt Rook', 'Sgt Rook'],
      ['Old Name', 'Old Name (not found)'],
    ]);
    expect((document.querySelector('select') as HTMLSelectElement).value).toBe('Old Name');
  });

  it('sends the default profile as nothing, with the TeamSpeak choice', async () => {
    fake.reply('list_profiles', profiles).reply('set_launch_prefs', records.settings());
    const pane = showPane(ArmaProfilePane, app({ arma_profile: 'Sgt Rook' }));
    await settle();
    await fireEvent.change(document.querySelector('select')!, { target: { value: '' } });
    await fireEvent.click(screen.getByRole('checkbox'));
    pane.reloadsTo(app({ arma_profile: null, open_teamspeak: false }));
    await fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await settle();
    expect(fake.argsOf('set_launch_prefs')).toEqual([{ armaProfile: null, openTeamspeak: false }]);
    expect(text(document.querySelector('.ok'))).toBe('Saved.');
    expect(screen.getByRole('button', { name: 'Save' })).toHaveProperty('disabled', true);
  });

  it("shares the chosen profile with the setup and saves it from there", async () => {
    fake.reply('list_profiles', profiles).reply('set_launch_prefs', records.settings());
    const pane = showPane(ArmaProfilePane, app(), { embedded: true, profile: 'rook' });
    await settle();
    expect((document.querySelector('select') as HTMLSelectElement).value).toBe('rook');
    await fireEvent.change(document.querySelector('select')!, { target: { value: 'Sgt Rook' } });
    expect(pane.props.profile).toBe('Sgt Rook');
    expect(screen.queryByRole('button', { name: 'Save' })).toBeNull();
    expect(await pane.component.save()).toBe(true);
    expect(fake.argsOf('set_launch_prefs')).toEqual([{ armaProfile: 'Sgt Rook', openTeamspeak: true }]);
  });

  it('keeps the list when loading it fails, and loads again on Refresh', async () => {
    fake.refuse('list_profiles', { kind: 'error', message: 'reading Documents: permission denied' });
    showPane(ArmaProfilePane, app({ arma_profile: 'rook' }));
    await settle();
    expect(errorBoxes()).toEqual(['reading Documents: permission denied']);
    expect(options()).toEqual([
      ['', "Arma's default profile"],
      ['rook', 'rook (not found)'],
    ]);
    fake.reply('list_profiles', profiles);
    await fireEvent.click(screen.getByRole('button', { name: 'Refresh' }));
    await settle();
    expect(errorBoxes()).toEqual([]);
    expect(options()).toHaveLength(3);
  });
});

describe('Launch options', () => {
  const box = (name: string) => screen.getByRole('checkbox', { name }) as HTMLInputElement;
  const input = (caption: string) =>
    [...document.querySelectorAll('label.field')].find((l) => l.querySelector('span')?.textContent === caption)!
      .querySelector('input') as HTMLInputElement;
  const saveButton = () => screen.getByRole('button', { name: 'Save' });

  function showOptions(stored: Partial<LaunchOptions> = {}, over: Partial<Settings> = {}) {
    return showPane(LaunchOptionsPane, app({ launch: records.launchOptions(stored), ...over }));
  }

  it('sends the whole record built from the form', async () => {
    fake.reply('set_launch_options', records.settings());
    const pane = showOptions();
    expect(saveButton()).toHaveProperty('disabled', true);

    await fireEvent.click(box('Skip logos at startup'));
    await fireEvent.click(box('Force window mode'));
    await fireEvent.click(box('Large-page support'));
    await type(input('Arma 3 Unit'), ' 4711 ');
    await type(input('CPU count'), '2.9');
    await type(input('System memory limit (MB)'), '0');
    await type(input('Video memory limit (MB)'), '1e3');
    await type(input('Memory allocator'), '  ');
    await fireEvent.click(box('Set extra threads'));
    await fireEvent.click(box('Texture loading'));
    await type(input('Parameter file'), '  ');
    await type(input('Profile folder'), ' /home/rook/profiles ');
    await type(input('Command line'), '  -noSound -debug ');

    const sent = records.launchOptions({
      skip_logos: false,
      window: true,
      huge_pages: true,
      unit: '4711',
      cpu_count: 2,
      max_vram: 1000,
      ex_threads: 2,
      profiles_dir: '/home/rook/profiles',
      extra: '-noSound -debug',
    });
    pane.reloadsTo(app({ launch: sent }));
    await fireEvent.click(saveButton());
    await settle();
    const [{ options }] = fake.argsOf('set_launch_options') as { options: LaunchOptions }[];
    expect(options).toEqual(sent);
    expect(Object.keys(options)).toEqual(Object.keys(sent));
    expect(text(document.querySelector('.ok'))).toBe('Saved. Used the next time you press Play.');
    // The form shows what the launcher stored.
    expect(input('Arma 3 Unit').value).toBe('4711');
    expect(input('System memory limit (MB)').value).toBe('');
    expect(saveButton()).toHaveProperty('disabled', true);
  });

  it.each([
    ['CPU count', '99999', 'CPU count can be 1 to 65535, or empty for Automatic.'],
    ['System memory limit (MB)', '4294967296', 'System memory limit can be 1 to 4294967295 MB, or empty for Automatic.'],
    ['Video memory limit (MB)', '1e12', 'Video memory limit can be 1 to 4294967295 MB, or empty for Automatic.'],
  ])('says the range of %s in words and sends nothing out of it', async (caption, typed, words) => {
    fake.reply('set_launch_options', records.settings());
    showOptions();
    await type(input(caption), typed);
    expect(input(caption).getAttribute('aria-invalid')).toBe('true');
    expect(text(input(caption).closest('label'))).toContain(words);
    expect(saveButton()).toHaveProperty('disabled', true);
    await fireEvent.click(saveButton());
    await settle();
    expect(fake.argsOf('set_launch_options')).toEqual([]);
    expect(text(document.body)).not.toMatch(/invalid args|expected u(16|32)/);
  });

  it('takes the largest value of each field', async () => {
    fake.reply('set_launch_options', records.settings());
    showOptions();
    await type(input('CPU count'), '65535');
    await type(input('System memory limit (MB)'), '4294967295');
    await type(input('Video memory limit (MB)'), '4294967295.5');
    expect(document.querySelector('[aria-invalid="true"]')).toBeNull();
    await fireEvent.click(saveButton());
    await settle();
    const [{ options }] = fake.argsOf('set_launch_options') as { options: LaunchOptions }[];
    expect(options).toMatchObject({ cpu_count: 65535, max_mem: 4294967295, max_vram: 4294967295 });
  });

  it('counts blanks and zeros that send the stored values as unchanged', async () => {
    showOptions();
    await type(input('Arma 3 Unit'), '   ');
    await type(input('CPU count'), '0');
    await type(input('Command line'), ' ');
    expect(saveButton()).toHaveProperty('disabled', true);
    await type(input('CPU count'), '1');
    expect(saveButton()).toHaveProperty('disabled', false);
  });

  it('turns extra threads off with nothing sent of the boxes, which keep their ticks until saved', async () => {
    fake.reply('set_launch_options', records.settings());
    const pane = showOptions({ ex_threads: 3 });
    expect(box('File operations').checked).toBe(true);
    expect(box('Texture loading').checked).toBe(true);
    await fireEvent.click(box('Set extra threads'));
    expect(box('File operations').disabled).toBe(true);
    expect(box('File operations').checked).toBe(true);

    pane.reloadsTo(app({ launch: records.launchOptions() }));
    await fireEvent.click(saveButton());
    await settle();
    expect((fake.argsOf('set_launch_options')[0].options as LaunchOptions).ex_threads).toBeNull();
    expect(box('File operations').checked).toBe(false);
    expect(box('Texture loading').checked).toBe(false);
  });

  it.each<[Partial<LaunchOptions>, boolean, string]>([
    [{ unit: '77', window: true }, false, ''],
    [{ extra: '-noSound' }, true, '1 set'],
    [{ ex_threads: 0, no_logs: true }, true, '2 set'],
  ])('with %j stored opens Advanced: %s', (stored, open, badge) => {
    showOptions(stored);
    const details = document.querySelector('details')!;
    expect(details.open).toBe(open);
    expect(text(details.querySelector('.badge'))).toBe(badge);
  });

  it('sets Advanced open or closed again when a save changes the count', async () => {
    fake.reply('set_launch_options', records.settings());
    const pane = showOptions({ extra: '-noSound' });
    const details = document.querySelector('details')!;
    await type(input('Command line'), '');
    pane.reloadsTo(app({ launch: records.launchOptions() }));
    await fireEvent.click(saveButton());
    await settle();
    expect(details.open).toBe(false);
    expect(details.querySelector('.badge')).toBeNull();

    // Opened by hand, it stays open while the player edits.
    details.open = true;
    await type(input('Memory allocator'), 'system');
    await settle();
    expect(details.open).toBe(true);
    pane.reloadsTo(app({ launch: records.launchOptions({ malloc: 'system' }) }));
    await fireEvent.click(saveButton());
    await settle();
    expect(details.open).toBe(true);
    expect(text(details.querySelector('.badge'))).toBe('1 set');
  });

  it('keeps the form when the launcher refuses it', async () => {
    fake.refuse('set_launch_options', { kind: 'error', message: "couldn't save the settings: No space left on device" });
    const pane = showOptions();
    await type(input('CPU count'), '12');
    await fireEvent.click(saveButton());
    await settle();
    expect(errorBoxes()).toEqual(["couldn't save the settings: No space left on device"]);
    expect(input('CPU count').value).toBe('12');
    expect(pane.onChanged).not.toHaveBeenCalled();
    expect(saveButton()).toHaveProperty('disabled', false);
  });

  it('picks the parameter file and the profile folder', async () => {
    fake.reply('plugin:dialog|open', '/home/rook/arma.par');
    showOptions({ profiles_dir: '/home/rook/profiles' });
    const [parFile, profileFolder] = screen.getAllByRole('button', { name: 'Browse' });
    await fireEvent.click(parFile);
    await settle();
    fake.reply('plugin:dialog|open', null);
    await fireEvent.click(profileFolder);
    await settle();
    expect(fake.argsOf('plugin:dialog|open')).toEqual([
      { options: { directory: false, title: 'Parameter file' } },
      { options: { directory: true, title: 'Profile folder', defaultPath: '/home/rook/profiles' } },
    ]);
    expect(input('Parameter file').value).toBe('/home/rook/arma.par');
    expect(input('Profile folder').value).toBe('/home/rook/profiles');
  });
});

describe('Game section', () => {
  it.each([
    ['linux', ['Folders', 'Proton', 'Arma profile', 'Launch options']],
    ['windows', ['Folders', 'Arma profile', 'Launch options']],
  ])('on %s shows its panes in order and starts their work', async (platform, panes) => {
    fake.reply('detect_arma', null);
    render(GameSettings, { app: app({ arma_exe: null }, { platform }), onChanged: async () => {} });
    await settle();
    expect([...document.querySelectorAll('section.card h2')].map(text)).toEqual(panes);
    expect(fake.commands().filter((c) => c !== 'proton_status').sort()).toEqual(['detect_arma', 'list_profiles']);
  });
});
