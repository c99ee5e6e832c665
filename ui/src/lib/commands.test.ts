import { afterEach, describe, expect, it } from 'vitest';
import { launcherCommands } from './commands';
import { invoke } from './shell';
import { fail, installFakeWebkit, ok, removeFakeWebkit } from '../test/fake-webkit';
import { launchOptions } from '../test/records';
import type { JoinLink } from './types';

const launch = launchOptions({ cpu_count: 4, ex_threads: 7, extra: '-world=empty' });
const link: JoinLink = { session: 'ev-12', server: null, community: 'example.org' };

type Row = [keyof typeof launcherCommands, unknown[], string, Record<string, unknown>];

// Every page operation, the launcher command it must name and the exact
// argument object it must send.
const table: Row[] = [
  ['appState', [], 'app_state', {}],
  ['finishSetup', [], 'finish_setup', {}],
  ['gettingStarted', [null, true], 'getting_started', { serverId: null, report: true }],
  ['gettingStarted', [7, false], 'getting_started', { serverId: 7, report: false }],
  ['setEdenBridge', [true], 'set_eden_bridge', { enabled: true }],
  ['setEdenReviews', [false], 'set_eden_reviews', { enabled: false }],
  ['setPrefetchMissions', [true], 'set_prefetch_missions', { enabled: true }],
  ['radioTranscripts', [], 'radio_transcripts', {}],
  ['setRadioTranscripts', [false], 'set_radio_transcripts', { enabled: false }],
  ['speedTest', [], 'speed_test', {}],
  ['cancelSpeedTest', [], 'cancel_speed_test', {}],
  ['checkUrl', ['play.example.org'], 'check_url', { url: 'play.example.org' }],
  ['saveUrl', ['https://play.example.org'], 'save_url', { url: 'https://play.example.org' }],
  ['checkUpdate', [], 'check_update', {}],
  ['installUpdate', [], 'install_update', {}],
  ['signIn', [], 'sign_in', {}],
  ['cancelSignIn', [], 'cancel_sign_in', {}],
  ['signOut', [], 'sign_out', {}],
  ['me', [], 'me', {}],
  ['tsLinkStatus', [], 'ts_link_status', {}],
  ['tsOnline', [], 'ts_online', {}],
  ['tsSendCode', [42], 'ts_send_code', { clid: 42 }],
  ['tsConfirmCode', [' AB12 '], 'ts_confirm_code', { code: ' AB12 ' }],
  ['tsUnlink', [], 'ts_unlink', {}],
  ['servers', [], 'servers', {}],
  ['sessions', [], 'sessions', {}],
  ['serverStatus', [3], 'server_status', { serverId: 3 }],
  ['detectArma', [], 'detect_arma', {}],
  ['setPaths', ['D:\\Mods', null], 'set_paths', { modsDir: 'D:\\Mods', armaExe: null }],
  ['startSync', [3, true], 'start_sync', { serverId: 3, verify: true }],
  ['pauseSync', [true], 'pause_sync', { paused: true }],
  ['cancelSync', [], 'cancel_sync', {}],
  ['workshopDirs', [], 'workshop_dirs', {}],
  [
    'setModPrefs',
    [['/a', '/b'], true, null],
    'set_mod_prefs',
    { linked: ['/a', '/b'], removeUnknown: true, streams: null },
  ],
  ['listProfiles', [], 'list_profiles', {}],
  ['setLaunchPrefs', [null, true], 'set_launch_prefs', { armaProfile: null, openTeamspeak: true }],
  ['setLaunchOptions', [launch], 'set_launch_options', { options: launch }],
  ['radioStatus', [3], 'radio_status', { serverId: 3 }],
  ['detectTeamspeak', [], 'detect_teamspeak', {}],
  ['setTeamspeakExe', [null], 'set_teamspeak_exe', { path: null }],
  ['installTeamspeak', [], 'install_teamspeak', {}],
  ['protonStatus', [], 'proton_status', {}],
  ['setProtonDir', ['/opt/proton'], 'set_proton_dir', { path: '/opt/proton' }],
  ['play', [3, false], 'play', { serverId: 3, force: false }],
  ['launchOffline', [3, true], 'launch_offline', { serverId: 3, force: true }],
  ['openUrl', ['https://example.org/s/1'], 'open_url', { url: 'https://example.org/s/1' }],
  ['openFolder', ['/home/p/mods'], 'open_folder', { path: '/home/p/mods' }],
  ['logUiError', ['boom\n'], 'log_ui_error', { message: 'boom\n' }],
  ['logFolder', [], 'log_folder', {}],
  ['takeJoinLink', [], 'take_join_link', {}],
  ['resolveJoinLink', [link], 'resolve_join_link', { link }],
];

afterEach(removeFakeWebkit);

describe('launcherCommands', () => {
  it('covers every launcher command exactly once', () => {
    const tableOps = new Set(table.map(([op]) => op));
    expect([...tableOps].sort()).toEqual(Object.keys(launcherCommands).sort());
    expect(new Set(table.map(([, , cmd]) => cmd)).size).toBe(tableOps.size);
  });

  it.each(table)('%s sends its command with exactly its argument keys', async (op, args, cmd, sent) => {
    const reply = { marker: op };
    const shell = installFakeWebkit(() => ok(reply));
    const operation = launcherCommands[op] as (...a: unknown[]) => Promise<unknown>;
    await expect(operation(...args)).resolves.toEqual(reply);
    expect(shell.posted).toEqual([{ cmd, args: sent }]);
  });

  it.each([
    ['a UiError object', { kind: 'setup', message: 'choose your community first' }],
    ['a plain text', 'Command nope not found'],
  ])('passes %s rejection through untouched', async (_, error) => {
    installFakeWebkit(() => fail(error));
    await expect(launcherCommands.servers()).rejects.toEqual(error);
  });

  it('resolves with a null reply', async () => {
    installFakeWebkit(() => ok(null));
    await expect(launcherCommands.takeJoinLink()).resolves.toBeNull();
  });
});

describe('invoke', () => {
  it('hands on a failure of the message handler itself', async () => {
    const failure = new Error('handler refused');
    installFakeWebkit(() => Promise.reject(failure));
    await expect(invoke('app_state')).rejects.toBe(failure);
  });

  it.each([[null], ['{"ok":true}'], [{ value: 1 }]])('rejects a reply that is no envelope: %j', async (reply) => {
    installFakeWebkit(() => reply);
    await expect(invoke('app_state')).rejects.toThrow('malformed reply to app_state');
  });

  it('rejects the reply WebKit makes for a message the shell left unanswered', async () => {
    (globalThis as Record<string, unknown>).webkit = {
      messageHandlers: { tavro: { postMessage: async () => undefined } },
    };
    await expect(invoke('app_state')).rejects.toThrow('malformed reply to app_state');
  });

  it('rejects clearly outside the launcher window', async () => {
    await expect(invoke('app_state')).rejects.toThrow("isn't running inside the Tavro launcher");
  });
});
