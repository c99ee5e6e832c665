// Play from the server view: the game starts through Steam's Proton in
// Arma's prefix with the server's address, password and mods, the banner
// shows the command line with the password masked, and a missing Proton or
// Steam is said in a plain sentence, the launcher's text behind Details.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { FakeCommunity, Launcher, waitFor } from './harness.mjs';
import { SteamFixture } from './steam.mjs';

let fake;
let app;
let steam;
let modsDir;

before(async () => {
  fake = await FakeCommunity.start();
  app = await Launcher.start('play', {
    prepare: (l) => {
      steam = SteamFixture.create(l.env.HOME);
      modsDir = join(l.env.HOME, 'ArmaMods');
    },
    settings: () => ({ base_url: fake.url, setup_version: 2, arma_exe: steam.exe, mods_dir: modsDir }),
  });
  await app.signIn();
  // The server's mods are in place before the game starts.
  await app.waitForText('3 mods to download');
  await app.clickButton('Sync mods');
  await app.waitForText('Ready to play');
});
after(async () => {
  await app?.stop();
  await fake?.stop();
});

// A path as the game under Wine reads it.
const winePath = (path) => `Z:${path.replaceAll('/', '\\')}`;
const banner = () => app.textOf('.launched');

test('Play starts the game through Proton joined to the server, the password kept out of sight', async () => {
  await app.clickButton('Play');
  await waitFor(async () => (await banner())?.startsWith('Arma 3 is starting and will join Demo Operations.'), 'the banner');
  const [run] = await waitFor(() => steam.runs().length > 0 && steam.runs(), 'the fake Proton to be started');

  const mods = ['@demo_core', '@demo_maps', '@demo_acre2'].map((folder) => winePath(join(modsDir, folder)));
  const gameArgs = ['-noSplash', '-skipIntro', '-connect=127.0.0.1', '-port=2302', '-password=demo', `-mod=${mods.join(';')}`];
  assert.deepEqual(run.argv, ['run', steam.exe, ...gameArgs]);
  assert.equal(run.cwd, dirname(steam.exe));
  assert.equal(run.env.STEAM_COMPAT_DATA_PATH, steam.compatData);
  assert.equal(run.env.STEAM_COMPAT_CLIENT_INSTALL_PATH, steam.steam);
  assert.equal(run.env.SteamAppId, '107410');
  assert.equal(run.env.SteamGameId, '107410');
  assert.equal(run.env.PROTON_BATTLEYE_RUNTIME, undefined, 'the server has no BattlEye');

  const shown = `"${steam.exe}" ${gameArgs.join(' ').replace('-password=demo', '-password=********')}`;
  await app.clickButton('Details');
  assert.equal(await app.findText('.launched code'), shown);
  await app.screenshot('launched');
  const log = app.log();
  assert.ok(log.includes(`joining server #1 (Demo Operations): ${shown}`), 'the start is in the log, masked');
  assert.ok(!log.includes('-password=demo'), 'the password is not in the log');
  assert.equal(steam.runs().length, 1, 'one press, one start');
});

test('Play without a Proton to start the game with says what is missing, the launcher\'s text behind Details', async () => {
  rmSync(steam.protonDir, { recursive: true });
  await app.clickButton('Play');
  const plain =
    "Arma 3 couldn't start because Proton isn't installed. Install Proton in Steam, or choose its folder in Settings, then try again.";
  await waitFor(async () => (await app.textOf('.server-page > .error-box')) === `${plain} Details`, 'the error box');
  await app.clickButton('Details', '//div[contains(@class, "error-box")]');
  assert.equal(
    await app.textOf('.error-box .cause'),
    "couldn't start Arma 3: no Proton is installed; install Proton in Steam, or choose its folder",
  );
  await app.clickButton('Hide details', '//div[contains(@class, "error-box")]');
  assert.equal(await banner(), null, 'nothing claims the game is starting');
  assert.equal(steam.runs().length, 1, 'nothing more was started');
  await app.screenshot('no-proton');
});

test('Play without Steam says so in a plain sentence, the launcher\'s text behind Details', async () => {
  // Arma 3 copied by hand, and no Steam.
  const arma = join(app.env.HOME, 'Games/Arma 3/arma3_x64.exe');
  mkdirSync(dirname(arma), { recursive: true });
  writeFileSync(arma, 'MZ');
  rmSync(steam.steam, { recursive: true });
  await app.clickButton('Settings', '//header');
  await app.type('#arma-exe', arma);
  await app.clickButton('Save', Launcher.pane('Folders'));
  await app.waitForText('Saved.');
  await app.clickButton('Servers', '//header');

  await app.clickButton('Play');
  const plain = "Arma 3 couldn't start because Steam isn't installed. Install Steam and Arma 3 in it, then try again.";
  await waitFor(async () => (await app.textOf('.server-page > .error-box')) === `${plain} Details`, 'the error box');
  await app.clickButton('Details', '//div[contains(@class, "error-box")]');
  const cause = await app.textOf('.error-box .cause');
  assert.match(cause, /^couldn't start Arma 3: Steam isn't installed: there is no Steam folder in /);
  assert.ok(app.log().includes(` ERROR ${cause}`), 'and in the log');
  assert.equal(steam.runs().length, 1, 'nothing more was started');
  await app.screenshot('no-steam');
});
