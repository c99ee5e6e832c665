// A new player's way to synced mods: the folders set in Settings through
// the form, then a server's mods synced from its view with live progress,
// a pause that stops the downloads and a resume that finishes them; a file
// served with the wrong bytes fails its mod.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { FakeCommunity, Launcher, waitFor } from './harness.mjs';
import { SteamFixture } from './steam.mjs';

const demo = process.env.TAVRO_DEMO_DIR;
let fake;
let app;
let steam;
let modsDir;

before(async () => {
  fake = await FakeCommunity.start();
  app = await Launcher.start('server-sync', {
    prepare: (l) => {
      steam = SteamFixture.create(l.env.HOME);
    },
    settings: { base_url: fake.url, setup_version: 2 },
  });
  modsDir = join(app.env.HOME, 'ArmaMods');
  await app.signIn();
  await app.waitForText('Demo Operations');
});
after(async () => {
  await app?.stop();
  await fake?.stop();
});

const tab = (caption) => app.clickButton(caption, '//header');
const syncProgress = () =>
  app.run(
    'const p = document.querySelector(".sync-progress");' +
      'return p && {title: p.querySelector("b").textContent, summary: p.querySelector(".summary").textContent,' +
      'bar: p.querySelector(".bar > div").style.width};',
  );
const stripText = () => app.textOf('.strip');
const fileRequests = async () => (await fake.requests('/mods/*')).filter((r) => r.route.includes('/files/'));

// Every file of a demo mod's folder, by its path inside the mod.
function filesOf(dir, prefix = '') {
  return readdirSync(join(dir, prefix), { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? filesOf(dir, join(prefix, e.name)) : [join(prefix, e.name)],
  );
}

function assertSameFiles(demoFolder, modFolder) {
  for (const path of filesOf(join(demo, 'mods', demoFolder))) {
    const synced = join(modsDir, modFolder, path);
    assert.ok(existsSync(synced), `${synced} was synced`);
    assert.ok(readFileSync(synced).equals(readFileSync(join(demo, 'mods', demoFolder, path))), `${synced} is whole`);
  }
}

test('the folders are set in Settings through the form', async () => {
  await tab('Settings');
  // Without a stored executable the pane looks in Steam's libraries at once.
  await app.waitForText('Found Arma 3. Save to keep it.');
  assert.equal(await app.run('return document.getElementById("arma-exe").value'), steam.exe);

  const folders = Launcher.pane('Folders');
  const typo = `${steam.exe}x`;
  await app.type('#arma-exe', typo);
  await app.type('#mods-dir', modsDir);
  await app.clickButton('Save', folders);
  await app.waitForText(`${typo} doesn't exist`);
  assert.equal(app.settings()?.mods_dir ?? null, null, 'a refused save stores nothing');

  await app.type('#arma-exe', steam.exe);
  await app.clickButton('Save', folders);
  await app.waitForText('Saved.');
  await app.screenshot('settings-folders');
  const settings = app.settings();
  assert.equal(settings.arma_exe, steam.exe);
  assert.equal(settings.mods_dir, modsDir);
});

test('a sync shows its progress, pauses and resumes, and ends ready to play', async () => {
  // The last mod's files are held, its large one after 1000 bytes, so once
  // the other mods are done every running download is waiting on the fake.
  await fake.command('stall /mods/9103/files/* 0');
  await fake.command('stall /mods/9103/files/addons/acre_main.pbo 1000');
  await tab('Servers');
  await app.waitForText('3 mods to download');
  await app.clickButton('Sync mods');

  await waitFor(async () => /1000 B \/ 5\.2 KB$/.test(await app.modRow('ACRE2 (demo)')), 'the held mod downloading');
  for (const name of ['Demo Core', 'Demo Maps']) {
    await waitFor(async () => /Done$/.test(await app.modRow(name)), `${name} done`);
  }
  const running = await syncProgress();
  assert.equal(running.title, 'Downloading');
  assert.match(running.summary, /^17\.5 KB of 21\.8 KB/);
  assert.notEqual(running.bar, '100%');
  await app.screenshot('sync-downloading');

  await app.clickButton('Pause');
  await waitFor(async () => (await syncProgress())?.title === 'Paused', 'the paused state');
  assert.equal(await app.run('return document.querySelector(".sync-progress .small-btn").textContent'), 'Resume');
  await app.screenshot('sync-paused');
  const askedBefore = (await fileRequests()).length;
  const summaryBefore = (await syncProgress()).summary;
  // Let the held files go: a download still running would now finish.
  await fake.command('clear');
  await fake.command('release');
  await new Promise((resolve) => setTimeout(resolve, 1500));
  assert.equal((await syncProgress())?.title, 'Paused');
  assert.equal((await syncProgress()).summary, summaryBefore, 'no bytes came in while paused');
  assert.equal((await fileRequests()).length, askedBefore, 'no file was asked for while paused');
  assert.ok(!existsSync(join(modsDir, '@demo_acre2/addons/acre_main.pbo')), 'the held file is not in place');

  await app.clickButton('Resume');
  await waitFor(async () => (await stripText())?.startsWith('Ready to play · 3 mods up to date'), 'Ready to play');
  await app.screenshot('sync-ready');
  for (const name of ['Demo Core', 'Demo Maps', 'ACRE2 (demo)']) assert.match(await app.modRow(name), /Up to date$/);
  assertSameFiles('demo_core', '@demo_core');
  assertSameFiles('demo_maps', '@demo_maps');
  assertSameFiles('demo_acre2', '@demo_acre2');
});

test('a file whose bytes do not match its digest fails its mod, and a later sync mends it', async () => {
  const file = '/mods/9104/files/addons/demo_terrain_data.pbo';
  const target = join(modsDir, '@demo_terrain/addons/demo_terrain_data.pbo');
  await fake.command(`corrupt ${file}`);
  await app.selectServer('Demo Training');
  await app.waitForText('1 mod to download');
  await app.clickButton('Sync mods');
  await waitFor(async () => (await stripText())?.startsWith('Sync finished with errors'), 'the failed sync', 30000);
  const row = await app.modRow('Demo Terrain Data');
  assert.match(row, /Failed$/, row);
  assert.match(await app.modRow('Demo Core'), /Up to date$/, 'the other mod is untouched');
  await app.screenshot('sync-corrupt');
  assert.ok(!existsSync(target), 'wrong bytes never take the file’s place');

  await fake.command('clear');
  await app.clickButton('Sync mods');
  await waitFor(async () => /Up to date$/.test(await app.modRow('Demo Terrain Data')), 'the mended mod', 30000);
  assert.equal(statSync(target).size, 9437184);
});
