// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, screen } from '@testing-library/svelte';
import SetupWizard from './SetupWizard.svelte';
import { canGoOn, nextCaption, setupSteps, summaryRows, type WizardChoices } from './setup-steps';
import type { AppSnapshot, ProtonStatus, Settings } from '../lib/types';
import { FakeLauncher, settle } from '../test/fake-launcher';
import { removeFakeWebkit } from '../test/fake-webkit';
import { showPane } from '../test/show-pane';
import * as records from '../test/records';

const arma = '/home/rook/.local/share/Steam/steamapps/common/Arma 3/arma3_x64.exe';
const nextToArma = '/home/rook/.local/share/Steam/steamapps/common/Arma 3/!Tavro';

const text = (el: Element | null) => (el?.textContent ?? '').replace(/\s+/g, ' ').trim();
const errorBoxes = () => [...document.querySelectorAll('.error-box')].map(text);
const field = (selector: string) => document.querySelector(selector) as HTMLInputElement;
const heading = () => text(document.querySelector('.main h1'));
const eyebrow = () => text(document.querySelector('.main .eyebrow'));
const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;
const primary = () => document.querySelector('.foot button.primary') as HTMLButtonElement;
const summary = () =>
  [...document.querySelectorAll('.summary dt')].map((dt) => [
    text(dt),
    text(dt.nextElementSibling),
    dt.nextElementSibling!.classList.contains('muted'),
  ]);

// A new player: nothing set up yet.
const fresh = (over: Partial<AppSnapshot> = {}, settings: Partial<Settings> = {}) =>
  records.snapshot({ ...over }, { setup_version: 0, ...settings });

const protonReady: ProtonStatus = {
  proton: { steam: '/s', library: '/s', compat_data: '/s/steamapps/compatdata/107410', proton_dir: '/s/P', version: '9' },
  prefix_ready: true,
  steam_running: true,
  battleye_runtime: true,
  needs_steam_run: false,
  error: null,
};

let fake: FakeLauncher;

beforeEach(() => {
  fake = new FakeLauncher()
    .reply('detect_arma', arma)
    .reply('list_profiles', [])
    .reply('workshop_dirs', [])
    .reply('proton_status', { ...protonReady, proton: null, prefix_ready: false, error: 'no Proton is installed' })
    .reply('ts_link_status', { available: false, link: null })
    .reply('detect_teamspeak', null);
});

afterEach(removeFakeWebkit);

function showWizard(app: AppSnapshot) {
  const onDone = vi.fn();
  const wizard = showPane(SetupWizard, app, { onDone });
  return { ...wizard, onDone };
}

async function next() {
  await fireEvent.click(primary());
  await settle();
}

describe('step rules', () => {
  it('Linux gets the Proton step second; other platforms never see it', () => {
    expect(setupSteps('linux').map((s) => s.title)).toEqual([
      'Arma 3',
      'Proton',
      'Mods you already have',
      'Arma profile',
      'TeamSpeak',
      'Download speed',
      'All set',
    ]);
    expect(setupSteps('windows').map((s) => s.key)).toEqual(['arma', 'folders', 'profile', 'teamspeak', 'speed', 'done']);
    expect(setupSteps('linux')[4].intro).toContain('Windows TeamSpeak 3, running in Arma’s Proton prefix');
    expect(setupSteps('windows')[3].intro).toBe(
      'Servers with ACRE2 or TFAR radios need TeamSpeak 3. The launcher installs the radio plugin and joins the community’s TeamSpeak for you.',
    );
  });

  it('only the Arma 3 step waits for its fields, and the speed step can be skipped', () => {
    expect(canGoOn('arma', false)).toBe(false);
    expect(canGoOn('arma', true)).toBe(true);
    expect(canGoOn('proton', false)).toBe(true);
    expect(nextCaption('speed', null)).toBe('Skip');
    expect(nextCaption('speed', { kind: 'no_files' })).toBe('Next');
    expect(nextCaption('profile', null)).toBe('Next');
  });

  const none: WizardChoices = { protonReady: false, linkStatus: null, outcome: null };
  const link = { ts_uid: 'u', nickname: '', linked_at: '2024-01-01' };
  it.each([
    ['nothing chosen', fresh(), none, [
      ['Arma 3', 'Not set: Play stays off until it is'],
      ['Mods folder', 'Not set: syncing stays off until it is'],
      ['Proton', 'Not ready: see Settings → Proton'],
      ['Other mod folders', 'None besides the Steam Workshop'],
      ['Arma profile', "Arma's default profile"],
      ['TeamSpeak identity', 'Not used by this community'],
      ['Download speed', 'Automatic'],
    ]],
    [
      'everything chosen',
      fresh({}, { arma_exe: arma, mods_dir: '/m', linked_mod_dirs: ['/a', '/b'], arma_profile: 'Rook' }),
      { protonReady: true, linkStatus: { available: true, link }, outcome: { kind: 'measured', best_streams: 1, windows: [] } } as WizardChoices,
      [
        ['Arma 3', arma],
        ['Mods folder', '/m'],
        ['Proton', 'Ready'],
        ['Other mod folders', '2 added'],
        ['Arma profile', 'Rook'],
        ['TeamSpeak identity', 'Linked to your identity'],
        ['Download speed', '1 file at once'],
      ],
    ],
  ])('summary with %s', (_, app, choices, expected) => {
    expect(summaryRows(app, choices).map((r) => [r.label, r.value ?? r.missing])).toEqual(expected);
  });

  it.each([
    [{ ...none, linkStatus: { available: true, link: null } }, 'TeamSpeak identity', 'Not linked'],
    [{ ...none, linkStatus: { available: true, link: { ...link, nickname: 'Rook' } } }, 'TeamSpeak identity', 'Linked to Rook'],
    [{ ...none, outcome: { kind: 'no_files' } }, 'Download speed', 'Skipped: no mods to test with'],
    [{ ...none, outcome: { kind: 'measured', best_streams: 4, windows: [] } }, 'Download speed', '4 files at once'],
  ] as const)('summary row %#', (choices, label, shown) => {
    const row = summaryRows(fresh({ platform: 'windows' }), choices as WizardChoices).find((r) => r.label === label)!;
    expect(row.value ?? row.missing).toBe(shown);
  });
});

describe('the wizard', () => {
  it('finds Arma 3 on a first start, saves both paths on Next and moves on', async () => {
    fake.reply('set_paths', records.settings({ arma_exe: arma, mods_dir: nextToArma }));
    const wizard = showWizard(fresh());
    wizard.reloadsTo(fresh({}, { arma_exe: arma, mods_dir: nextToArma }));
    await settle();
    expect(eyebrow()).toBe('Step 1 of 7');
    expect(heading()).toBe('Arma 3');
    expect(field('#arma-exe').value).toBe(arma);
    expect(field('#mods-dir').value).toBe(nextToArma);
    expect(text(document.querySelector('.ok'))).toBe('Found Arma 3.');
    expect(text(primary())).toBe('Next');

    await next();
    expect(fake.argsOf('set_paths')).toEqual([{ modsDir: nextToArma, armaExe: arma }]);
    expect(heading()).toBe('Proton');
    const rail = [...document.querySelectorAll('.steps li')];
    expect(rail.map(text)).toEqual([
      'Arma 3',
      '2 Proton',
      '3 Mods you already have',
      '4 Arma profile',
      '5 TeamSpeak',
      '6 Download speed',
      '7 All set',
    ]);
    expect(rail[0].classList.contains('done')).toBe(true);
    expect(rail[0].querySelector('svg polyline')!.getAttribute('points')).toBe('3.5,8.5 6.5,11.5 12.5,4.5');
    expect(rail[1].getAttribute('aria-current')).toBe('step');
    expect(rail[2].getAttribute('aria-current')).toBeNull();
  });

  it('keeps Next off until the fields name an executable and a mods folder', async () => {
    fake.reply('detect_arma', null);
    showWizard(fresh({}, { arma_exe: null, mods_dir: null }));
    await settle();
    expect(primary().disabled).toBe(true);
    await fireEvent.input(field('#arma-exe'), { target: { value: ' /games/arma3_x64.EXE ' } });
    expect(primary().disabled).toBe(true);
    await fireEvent.input(field('#mods-dir'), { target: { value: '/mods' } });
    expect(primary().disabled).toBe(false);
    await fireEvent.input(field('#arma-exe'), { target: { value: '/games/arma3' } });
    expect(primary().disabled).toBe(true);
  });

  it('moves on from stored paths without saving them', async () => {
    fake.reply('proton_status', protonReady);
    showWizard(fresh({}, { arma_exe: arma, mods_dir: '/mods' }));
    await settle();
    await next();
    expect(fake.argsOf('set_paths')).toEqual([]);
    expect(heading()).toBe('Proton');
  });

  it('stays on the step when the pane can’t save, with the pane’s own message', async () => {
    fake.refuse('set_paths', { kind: 'error', message: 'choose a full folder path for mods, like D:\\ArmaMods' });
    showWizard(fresh());
    await settle();
    await fireEvent.input(field('#mods-dir'), { target: { value: 'mods' } });
    await next();
    expect(heading()).toBe('Arma 3');
    expect(errorBoxes()).toEqual(['choose a full folder path for mods, like D:\\ArmaMods']);
    expect(document.querySelector('.main > .error-box')).toBeNull();
    expect(primary().disabled).toBe(false);
  });

  it.each([
    ['#arma-exe', arma],
    ['#mods-dir', '/home/rook/ArmaMods'],
  ])('an error of the save goes once %s changes, before Next', async (changed, value) => {
    const typo = `${arma}x.exe`;
    fake.reply('detect_arma', null);
    fake.refuse('set_paths', { kind: 'error', message: `${typo} doesn't exist` });
    showWizard(fresh({}, { arma_exe: null, mods_dir: null }));
    await settle();
    await fireEvent.input(field('#arma-exe'), { target: { value: typo } });
    await fireEvent.input(field('#mods-dir'), { target: { value: '/mods' } });
    await next();
    expect(errorBoxes()).toEqual([`${typo} doesn't exist`]);

    const before = field(changed).value;
    await fireEvent.input(field(changed), { target: { value } });
    expect(errorBoxes()).toEqual([]);
    // The error said what the last check found, not what the text was: the
    // same text again (the file made meanwhile) brings nothing back.
    await fireEvent.input(field(changed), { target: { value: before } });
    expect(errorBoxes()).toEqual([]);
    expect(fake.argsOf('set_paths')).toHaveLength(1);
  });

  it('lets the player go on without Proton, and keeps the chosen profile through Back', async () => {
    fake
      .reply('list_profiles', [{ name: 'Rook', path: '/p/Rook', default: false }])
      .reply('set_mod_prefs', records.settings());
    showWizard(fresh({}, { arma_exe: arma, mods_dir: '/mods' }));
    await settle();
    await next();
    expect(heading()).toBe('Proton');
    expect(text(document.querySelector('.body'))).toContain(
      'You can carry on and fix this later in Settings; Play needs it.',
    );
    await next();
    expect(heading()).toBe('Mods you already have');
    expect(text(document.querySelector('.body'))).toContain('No Steam Workshop mods found.');
    await next();
    expect(heading()).toBe('Arma profile');
    const select = document.querySelector('#arma-profile') as HTMLSelectElement;
    await fireEvent.change(select, { target: { value: 'Rook' } });
    await fireEvent.click(button('Back'));
    await settle();
    expect(heading()).toBe('Mods you already have');
    await next();
    expect((document.querySelector('#arma-profile') as HTMLSelectElement).value).toBe('Rook');
    expect(fake.argsOf('set_launch_prefs')).toEqual([]);
  });

  it('walks to the end on Windows, skipping the speed test, and Start finishes the setup', async () => {
    fake
      .reply('set_launch_prefs', records.settings())
      .reply('finish_setup', fresh({ platform: 'windows' }, { setup_version: 2 }));
    const wizard = showWizard(fresh({ platform: 'windows' }, { arma_exe: 'C:\\A\\arma3_x64.exe', mods_dir: 'D:\\M' }));
    await settle();
    expect(eyebrow()).toBe('Step 1 of 6');
    for (const title of ['Mods you already have', 'Arma profile', 'TeamSpeak', 'Download speed']) {
      await next();
      expect(heading()).toBe(title);
    }
    expect(document.querySelector('h3.sub')).toBeNull();
    expect(text(primary())).toBe('Skip');
    await next();
    expect(heading()).toBe('All set');
    expect(screen.queryByRole('button', { name: 'Skip setup' })).toBeNull();
    expect(screen.queryByRole('button', { name: 'Next' })).toBeNull();
    expect(summary()).toEqual([
      ['Arma 3', 'C:\\A\\arma3_x64.exe', false],
      ['Mods folder', 'D:\\M', false],
      ['Other mod folders', 'None besides the Steam Workshop', true],
      ['Arma profile', "Arma's default profile", true],
      ['TeamSpeak identity', 'Not used by this community', true],
      ['Download speed', 'Automatic', true],
    ]);

    wizard.reloadsTo(fresh({ platform: 'windows' }, { setup_version: 2 }));
    await fireEvent.click(button('Start'));
    await settle();
    expect(fake.commands().filter((c) => c === 'finish_setup')).toHaveLength(1);
    expect(wizard.onChanged).toHaveBeenCalled();
    expect(wizard.onDone).toHaveBeenCalledTimes(1);
  });

  it('reads Next once the speed test has an outcome', async () => {
    fake.reply('speed_test', { kind: 'no_files' });
    showWizard(fresh({ platform: 'windows' }, { arma_exe: 'C:\\A\\arma3_x64.exe', mods_dir: 'D:\\M' }));
    await settle();
    for (let i = 0; i < 4; i++) await next();
    expect(heading()).toBe('Download speed');
    await fireEvent.click(button('Run speed test'));
    await settle();
    expect(text(primary())).toBe('Next');
    await next();
    expect(summary().at(-1)).toEqual(['Download speed', 'Skipped: no mods to test with', true]);
  });

  it('Skip setup ends the setup at once', async () => {
    fake.reply('finish_setup', fresh({}, { setup_version: 2 }));
    const wizard = showWizard(fresh());
    await settle();
    await fireEvent.click(button('Skip setup'));
    await settle();
    expect(fake.argsOf('finish_setup')).toEqual([{}]);
    expect(wizard.onChanged).toHaveBeenCalledTimes(1);
    expect(wizard.onDone).toHaveBeenCalledTimes(1);
  });

  // What step 1 found and shows stays when the player skips at once, as far
  // as the launcher takes it, and a refusal shows nothing: the player chose to skip.
  it.each<[string, (args: Record<string, unknown>) => boolean, unknown[]]>([
    ['both taken', () => true, [{ modsDir: nextToArma, armaExe: arma }]],
    [
      'a mods folder the launcher refuses: Arma 3 alone',
      (args) => args.modsDir === null,
      [
        { modsDir: nextToArma, armaExe: arma },
        { modsDir: null, armaExe: arma },
      ],
    ],
    [
      'an Arma 3 the launcher refuses: the mods folder alone',
      (args) => args.armaExe === null,
      [
        { modsDir: nextToArma, armaExe: arma },
        { modsDir: null, armaExe: arma },
        { modsDir: nextToArma, armaExe: null },
      ],
    ],
    [
      'both refused: nothing',
      () => false,
      [
        { modsDir: nextToArma, armaExe: arma },
        { modsDir: null, armaExe: arma },
        { modsDir: nextToArma, armaExe: null },
      ],
    ],
  ])('Skip setup keeps what step 1 found: %s', async (_, takes, sent) => {
    fake.answer('set_paths', (args) => {
      if (!takes(args)) throw { kind: 'error', message: 'refused' };
      return null;
    });
    fake.reply('finish_setup', fresh({}, { setup_version: 2 }));
    const wizard = showWizard(fresh());
    await settle();
    expect(field('#arma-exe').value).toBe(arma);
    await fireEvent.click(button('Skip setup'));
    await settle();
    expect(fake.argsOf('set_paths')).toEqual(sent);
    expect(fake.commands().filter((c) => c === 'set_paths' || c === 'finish_setup').at(-1)).toBe('finish_setup');
    expect(errorBoxes()).toEqual([]);
    expect(wizard.onDone).toHaveBeenCalledTimes(1);
  });

  it('Skip setup keeps no half-typed Arma 3 path, and clears nothing stored', async () => {
    fake.answer('set_paths', () => null).reply('finish_setup', fresh({}, { setup_version: 2 }));
    const wizard = showWizard(fresh({}, { mods_dir: '/home/rook/ArmaMods', arma_exe: arma }));
    await settle();
    await fireEvent.input(field('#arma-exe'), { target: { value: '/home/rook/Arma' } });
    await fireEvent.input(field('#mods-dir'), { target: { value: '' } });
    await fireEvent.click(button('Skip setup'));
    await settle();
    expect(fake.argsOf('set_paths')).toEqual([]);
    expect(wizard.onDone).toHaveBeenCalledTimes(1);
  });

  it('Skip setup on a later step saves nothing more', async () => {
    fake.answer('set_paths', () => null).reply('finish_setup', fresh({}, { setup_version: 2 }));
    showWizard(fresh({ platform: 'windows' }, { arma_exe: 'C:\\A\\arma3_x64.exe', mods_dir: 'D:\\M' }));
    await settle();
    await next();
    await fireEvent.click(button('Skip setup'));
    await settle();
    expect(fake.argsOf('set_paths')).toEqual([]);
    expect(fake.argsOf('finish_setup')).toEqual([{}]);
  });

  it('a setup that can’t be saved stays, says why and can be tried again', async () => {
    fake.refuse('finish_setup', { kind: 'error', message: "couldn't save the settings: read-only file system" });
    const wizard = showWizard(fresh());
    await settle();
    await fireEvent.click(button('Skip setup'));
    await settle();
    expect(text(document.querySelector('.main > .error-box'))).toBe("couldn't save the settings: read-only file system");
    expect(wizard.onDone).not.toHaveBeenCalled();
    expect(wizard.onChanged).not.toHaveBeenCalled();
    expect(button('Skip setup').disabled).toBe(false);
  });
});
