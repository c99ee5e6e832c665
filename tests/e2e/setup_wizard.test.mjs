// A new player's first run against the demo community: the sign-in, the
// setup wizard step by step (Arma 3 and the mods folder, Proton, other mod
// folders, the profile, TeamSpeak, the download speed), the choices in
// settings.json; then today's session with its mission put in Arma's mission
// cache, the getting-started card with the walkthrough, and the Tracker tab.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { FakeCommunity, Launcher, waitFor } from './harness.mjs';
import { SteamFixture } from './steam.mjs';

let fake;
let app;
let steam;
let modsDir;
let opened;

before(async () => {
  fake = await FakeCommunity.start();
  app = await Launcher.start('setup-wizard', {
    prepare: (l) => {
      steam = SteamFixture.create(l.env.HOME);
      modsDir = join(l.env.HOME, 'ArmaMods');
      const user = join(steam.compatData, 'pfx/drive_c/users/steamuser');
      // A profile of the player's own, and the game's folder for its missions.
      mkdirSync(join(user, 'Documents/Arma 3 - Other Profiles/Rook'), { recursive: true });
      mkdirSync(join(user, 'AppData/Local/Arma 3'), { recursive: true });
      // The system's link opener hands web links to $BROWSER: here it only notes them.
      opened = join(l.root, 'opened-links');
      const browser = join(l.root, 'browser');
      writeFileSync(browser, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
      chmodSync(browser, 0o755);
      l.env.BROWSER = browser;
    },
    settings: () => ({ base_url: fake.url }),
  });
});
after(async () => {
  await app?.stop();
  await fake?.stop();
});

const heading = () => app.run('return document.querySelector(".wizard .main h1")?.textContent ?? null');
const summary = () =>
  app.run(
    'return Object.fromEntries([...document.querySelectorAll(".summary dt")]' +
      '.map((dt) => [dt.textContent, dt.nextElementSibling.textContent]));',
  );
const next = async (expected) => {
  await app.clickWhere('//div[contains(@class, "foot")]/button[contains(@class, "primary") and not(@disabled)]', 'Next');
  await waitFor(async () => (await heading()) === expected, `the step "${expected}"`);
};

test('a new player walks through the setup and their choices are saved', async () => {
  await app.signIn();
  await app.waitForText('Step 1 of 7');
  assert.equal(await heading(), 'Arma 3');
  // The wizard finds Arma 3 in Steam's library by itself.
  await waitFor(async () => (await app.text()).includes('Found Arma 3.'), 'Arma 3 to be found');
  assert.equal(await app.run('return document.querySelector("#arma-exe").value'), steam.exe);
  await app.type('#mods-dir', modsDir);
  await app.screenshot('arma');
  await next('Proton');

  await app.waitForText("Arma's Proton prefix is ready");
  assert.ok((await app.text()).includes("Proton 9.0-1 (the one Arma's prefix was made with)"));
  await app.screenshot('proton');
  await next('Mods you already have');
  await next('Arma profile');

  await app.clickWhere('//select[@id="arma-profile"]/option[normalize-space()="Rook"]', 'the profile Rook');
  await next('TeamSpeak');
  await app.screenshot('teamspeak');
  await next('Download speed');

  assert.equal(await app.run('return document.querySelector(".foot button.primary").textContent.trim()'), 'Skip', 'the speed test is optional');
  await app.clickButton('Run speed test');
  const done = await waitFor(async () => /Fastest at (\d+) files? at once\./.exec(await app.text()), 'the speed test', 60000);
  const best = Number(done[1]);
  await next('All set');

  const shown = await summary();
  assert.equal(shown['Arma 3'], steam.exe);
  assert.equal(shown['Mods folder'], modsDir);
  assert.equal(shown.Proton, 'Ready');
  assert.equal(shown['Other mod folders'], 'None besides the Steam Workshop');
  assert.equal(shown['Arma profile'], 'Rook');
  assert.equal(shown['Download speed'], `${best} ${best === 1 ? 'file' : 'files'} at once`);
  await app.screenshot('summary');
  await app.clickButton('Start');
  await app.waitForText('Demo Operations');

  const settings = app.settings();
  assert.equal(settings.setup_version, 2);
  assert.equal(settings.arma_exe, steam.exe);
  assert.equal(settings.mods_dir, modsDir);
  assert.equal(settings.arma_profile, 'Rook');
  assert.deepEqual(settings.learned_streams, { [fake.url]: best });

  // After the setup the launcher tells the community what is ready here.
  const reports = await waitFor(
    async () => {
      const posted = (await fake.requests('/me/getting-started')).filter((r) => r.method === 'POST');
      return posted.length > 0 && posted;
    },
    'the getting-started report',
  );
  assert.equal(reports.length, 1);
  assert.equal(JSON.parse(reports[0].body).checks.arma, true);
});

test('the session card shows today’s session and puts its mission in the mission cache', async () => {
  const cached = join(
    steam.compatData,
    'pfx/drive_c/users/steamuser/AppData/Local/Arma 3/MPMissionsCache/tavro_demo_op.Altis.pbo',
  );
  await app.waitForText('Operation Lantern');
  const card = () => app.textOf('section.session');
  await waitFor(async () => (await card()).includes('Downloaded'), 'the mission to be downloaded', 30000);
  const text = await card();
  assert.match(text, /^Today's session · Operation Lantern /);
  assert.match(text, /Lantern Altis 32 slots Downloaded/);
  assert.ok(text.includes('Join Demo Operations from an hour before the start to be counted as attending.'));
  assert.ok(existsSync(cached), 'the mission is in Arma’s mission cache');
  assert.deepEqual(readFileSync(cached), readFileSync(join(process.env.TAVRO_DEMO_DIR, 'missions/tavro_demo_op.Altis.pbo')));

  await app.clickButton('Briefing');
  await app.waitForText('Escort the supply column from Kavala to Pyrgos before dawn.');

  // The recruit's checklist offers the walkthrough on the training server.
  // Finding Arma 3 was reported done.
  await waitFor(
    async () => /^Getting started · 1 of 5 done$/i.test(await app.findText('section.getting-started .eyebrow')),
    'the checklist with the report',
  );
  await app.waitForText('Play the walkthrough');
  await app.screenshot('sessions');
});

test('the Tracker tab offers the session starting within the hour and opens its tracker', async () => {
  await app.clickButton('Tracker', '//header');
  await app.waitForText('Friendly forces tracker');
  await app.clickButton('Open the tracker');
  await app.waitForText('Opened in your browser.');
  const links = await waitFor(() => existsSync(opened) && readFileSync(opened, 'utf8').endsWith('\n') && readFileSync(opened, 'utf8'), 'the browser');
  assert.equal(links, `${fake.url}/community/sessions/1/tracker\n`);
  await app.screenshot('tracker');
});

test('nothing on the way was logged as an error or sent to the staff', async () => {
  // Parts of the launcher that aren't built yet answer so and log it at INFO only.
  assert.doesNotMatch(app.log(), / ERROR /);
  assert.deepEqual(await fake.requests('/logs'), [], 'no error upload went to the staff');
});
