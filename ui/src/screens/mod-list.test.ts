import { describe, expect, it } from 'vitest';
import {
  checkErrorWords,
  attentionSet,
  modErrorWords,
  modRowState,
  outsideModsFolder,
  rowErrors,
  type RowState,
  type Tone,
} from './mod-list';
import type { ModProgress, ModStatus } from '../lib/types';
import * as records from '../test/records';

const MB = 1024 * 1024;
const linuxMods = '/home/rook/ArmaMods/';
const workshop = '/home/rook/.local/share/Steam/steamapps/workshop/content/107410/450814997';

describe('outsideModsFolder', () => {
  it.each<[string | null, string | null, boolean]>([
    ['/home/rook/ArmaMods/@cba', linuxMods, false],
    ['/home/rook/armamods/@cba', '/home/rook/ArmaMods', false],
    ['/home/rook/ArmaModsOld/@cba', linuxMods, true],
    [workshop, linuxMods, true],
    ['/home/rook/ArmaMods', linuxMods, true],
    ['D:\\ArmaMods\\@cba', 'D:\\ArmaMods\\', false],
    ['E:\\Other\\@cba', 'D:\\ArmaMods', true],
    ['/anywhere/@cba', null, false],
    ['/anywhere/@cba', '/', false],
    [null, linuxMods, false],
  ])('%s against %s: %s', (path, modsDir, outside) => {
    expect(outsideModsFolder(path, modsDir)).toBe(outside);
  });
});

const fileListAnswered =
  "Couldn't load this mod's file list: the community's server answered with an error. Sync again to retry it.";

describe('modErrorWords', () => {
  const answered = (path: string) =>
    `Couldn't download ${path}: the community's server answered with an error. Sync again to retry it.`;
  it.each<[string, string | null]>([
    [
      'downloading addons/demo_core.pbo: loading addons/demo_core.pbo failed: HTTP 500 scripted failure',
      answered('addons/demo_core.pbo'),
    ],
    ['downloading a b/c.pbo: loading a b/c.pbo failed: HTTP 503 ', answered('a b/c.pbo')],
    [
      'downloading addons/x.pbo: addons/x.pbo isn\'t available (the launcher may be turned off on this server)',
      answered('addons/x.pbo'),
    ],
    // What the community's server didn't say keeps the launcher's words.
    ['downloading addons/x.pbo: operation timed out', null],
    ['downloading addons/x.pbo: No space left on device', null],
    ['addons/x.pbo was corrupted in transit (checksum mismatch); sync again to retry it', null],
    ['the server sent an unsafe path: ../x', null],
    ['writing addons/x.pbo: loading y failed: HTTP 500 z', null],
    // No reply at all: which file, if any, and that syncing again resumes it.
    [
      "downloading addons/x.pbo: couldn't reach http://127.0.0.1:1: Couldn't connect to server",
      "Couldn't download addons/x.pbo: the community couldn't be reached. Sync again to resume it.",
    ],
    [
      "couldn't reach https://play.example.org: Timeout was reached",
      "Couldn't load this mod's file list: the community couldn't be reached. Sync again to resume it.",
    ],
    // The mod's file list answered with an error, before any file.
    ["loading the mod's file list failed: HTTP 500 scripted failure", fileListAnswered],
    ["loading the mod's file list failed: HTTP 502 <html><body>Bad Gateway</body></html>", fileListAnswered],
    ["the mod's file list isn't available (the launcher may be turned off on this server)", fileListAnswered],
    ["loading the mod's file list failed: unexpected end of the JSON text", null],
    // Its folder can't be read: the system's words alone, as a check meets them.
    ['Not a directory (os error 20)', "Couldn't sync this mod: its folder in the mods folder can't be read."],
    ['downloading addons/x.pbo: Permission denied (os error 13)', null],
  ])('%s', (error, words) => {
    expect(modErrorWords(error)).toBe(words);
  });
});

describe('checkErrorWords', () => {
  const answered = "Couldn't check this mod: the community's server answered with an error.";
  it.each<[string, string | null]>([
    ["loading the mod's file list failed: HTTP 500 scripted failure", answered],
    ["the mod's file list isn't available (the launcher may be turned off on this server)", answered],
    ["couldn't reach http://127.0.0.1:1: Couldn't connect to server", "Couldn't check this mod: the community couldn't be reached."],
    ["loading the mod's file list failed: unexpected end of the JSON text", null],
    ['reading @cba/addons/x.pbo: Permission denied', null],
  ])('%s', (error, words) => {
    expect(checkErrorWords(error)).toBe(words);
  });
});

describe('rowErrors', () => {
  const gone = "couldn't reach http://127.0.0.1:1: Couldn't connect to server";
  const goneLater = "downloading a.pbo: couldn't reach http://127.0.0.1:1: Recv failure: Connection reset by peer";
  const check = (error: string | null) => records.modStatus(1, 'error', { error });
  const sync = (error: string | null) => records.modProgress(1, 'failed', { error });
  it.each<[string, ModStatus | undefined, ModProgress | undefined, string[]]>([
    ['neither', records.modStatus(1, 'ok'), records.modProgress(1, 'done'), []],
    ['the check only', check('reading the manifest: HTTP 500'), undefined, ['reading the manifest: HTTP 500']],
    ['the sync only', undefined, sync('a.pbo: checksum mismatch'), ['a.pbo: checksum mismatch']],
    ['two failures', check('reading the manifest: HTTP 500'), sync('a.pbo: checksum mismatch'), ['reading the manifest: HTTP 500', 'a.pbo: checksum mismatch']],
    ['the same text twice', check('disk full'), sync('disk full'), ['disk full']],
    ['no reply, told by both', check(gone), sync(goneLater), [goneLater]],
    ['no reply at the check, another failure at the sync', check(gone), sync('disk full'), [gone, 'disk full']],
    [
      'an error answer for the file list, told by both',
      check("loading the mod's file list failed: HTTP 500 down"),
      sync("loading the mod's file list failed: HTTP 503 busy"),
      ["loading the mod's file list failed: HTTP 503 busy"],
    ],
  ])('%s', (_, entry, progress, texts) => {
    expect(rowErrors(entry, progress).map((e) => e.text)).toEqual(texts);
  });
});

describe('modRowState', () => {
  const badge = (label: string, tone: Tone = '', tooltip?: string): RowState =>
    tooltip === undefined ? { kind: 'badge', label, tone } : { kind: 'badge', label, tone, tooltip };
  const ok = (path: string | null) => records.modStatus(1, 'ok', { path });

  interface Case {
    name: string;
    downloadable?: boolean;
    entry?: ModStatus;
    progress?: ModProgress;
    syncing?: boolean;
    checking?: boolean;
    modsDir?: string | null;
    expected: RowState;
  }

  it.each<Case>([
    { name: 'inside the mods folder', entry: ok('/home/rook/ArmaMods/@mod1'), expected: badge('Up to date', 'ok') },
    {
      name: 'a linked folder',
      entry: ok('/srv/arma/@mod1'),
      expected: badge('Linked folder', 'ok', '/srv/arma/@mod1'),
    },
    { name: 'a Workshop folder', entry: ok(workshop), expected: badge('Workshop', 'ok', workshop) },
    {
      name: 'a mod the server does not hand out, found',
      downloadable: false,
      entry: ok('/home/rook/ArmaMods/@mod1'),
      expected: badge('Installed', 'ok', '/home/rook/ArmaMods/@mod1'),
    },
    {
      name: 'found without a path, and not handed out',
      downloadable: false,
      entry: ok(null),
      expected: badge('Installed', 'ok', ''),
    },
    { name: 'no mods folder set', entry: ok('/srv/arma/@mod1'), modsDir: null, expected: badge('Up to date', 'ok') },
    { name: 'not checked yet', expected: badge('—') },
    { name: 'being checked', checking: true, expected: badge('Checking') },
    {
      name: 'an update',
      entry: records.modStatus(1, 'update', { bytes: 1.5 * MB }),
      expected: badge('Update 1.5 MB', 'warn'),
    },
    {
      name: 'a download',
      entry: records.modStatus(1, 'missing', { bytes: 2 * MB }),
      expected: badge('Download 2.0 MB', 'info'),
    },
    { name: 'not on the Workshop', entry: records.modStatus(1, 'workshop'), expected: badge('Not installed', 'danger') },
    { name: 'a failed check', entry: records.modStatus(1, 'error'), expected: badge('Error', 'danger') },
    { name: 'no result', entry: records.modStatus(1, 'unknown'), expected: badge('Needs a mods folder') },
    { name: 'no result, not handed out', downloadable: false, entry: records.modStatus(1, 'unknown'), expected: badge('—') },
    {
      name: 'queued in the sync',
      syncing: true,
      entry: records.modStatus(1, 'missing'),
      progress: records.modProgress(1, 'queued', { bytes_total: 1.5 * 1024 * MB }),
      expected: badge('Queued · 1.5 GB'),
    },
    {
      name: 'downloading',
      syncing: true,
      progress: records.modProgress(1, 'downloading', { bytes_total: MB, bytes_done: MB / 2 }),
      expected: { kind: 'progress', text: '512.0 KB / 1.0 MB', percent: 50 },
    },
    { name: 'waiting', syncing: true, progress: records.modProgress(1, 'waiting'), expected: badge('Waiting') },
    { name: 'checked in the sync', syncing: true, progress: records.modProgress(1, 'checking'), expected: badge('Checking', 'info') },
    { name: 'done in the sync', syncing: true, progress: records.modProgress(1, 'done'), expected: badge('Done', 'ok') },
    {
      name: 'failed in a finished sync',
      entry: records.modStatus(1, 'ok', { path: '/home/rook/ArmaMods/@mod1' }),
      progress: records.modProgress(1, 'failed'),
      expected: badge('Failed', 'danger'),
    },
    {
      name: 'done in a finished sync falls back to the status',
      entry: records.modStatus(1, 'ok', { path: '/home/rook/ArmaMods/@mod1' }),
      progress: records.modProgress(1, 'done'),
      expected: badge('Up to date', 'ok'),
    },
  ])('$name', ({ downloadable = true, entry, progress, syncing = false, checking = false, modsDir = linuxMods, expected }) => {
    const mod = records.mod(1, { downloadable });
    expect(modRowState({ mod, entry, progress, syncing, checking, modsDir })).toEqual(expected);
  });
});

describe('attentionSet', () => {
  const statuses = [records.modStatus(1, 'ok'), records.modStatus(2, 'update'), records.modStatus(3, 'workshop')];
  const progress = [records.modProgress(1, 'downloading'), records.modProgress(4, 'done')];

  it('holds mods whose status is not ok, and while syncing those not done', () => {
    expect([...attentionSet(statuses, progress, false)].sort()).toEqual([2, 3]);
    expect([...attentionSet(statuses, progress, true)].sort()).toEqual([1, 2, 3]);
  });
});
