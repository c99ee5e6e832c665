// TeamSpeak in the real window (860 x 560): the Windows TeamSpeak 3
// installed into Arma's Proton prefix from Settings (the installer comes from
// the fake community, checked against the digest the test hands the
// launcher), the TeamSpeak identity linked with a code after a wrong one that
// the community's own words refuse, the radio transcripts choice, and a
// server with ACRE2 whose view shows the plugin state, not an error.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { FakeCommunity, Launcher, waitFor } from './harness.mjs';
import { SteamFixture } from './steam.mjs';

const installerRoute = '/releases/client/3.6.2/TeamSpeak3-Client-win64-3.6.2.exe';
let fake;
let app;
let steam;
let modsDir;

// When Proton runs the TeamSpeak 3 installer, the client lands in the prefix
// as the installer leaves it.
const installsTeamspeak = `
const program = process.argv[3] ?? '';
if (path.basename(program) === 'TeamSpeak3-Client-win64-3.6.2.exe') {
  const folder = path.join(process.env.STEAM_COMPAT_DATA_PATH, 'pfx/drive_c/Program Files/TeamSpeak 3 Client');
  fs.mkdirSync(folder, { recursive: true });
  fs.writeFileSync(path.join(folder, 'ts3client_win64.exe'), 'MZ');
}`;

before(async () => {
  fake = await FakeCommunity.start();
  const digest = await fake.command(`installer ${installerRoute} 3145728`);
  app = await Launcher.start('teamspeak', {
    prepare: (l) => {
      steam = SteamFixture.create(l.env.HOME, { protonAlsoRuns: installsTeamspeak });
      modsDir = join(l.env.HOME, 'ArmaMods');
    },
    settings: () => ({ base_url: fake.url, setup_version: 2, arma_exe: steam.exe, mods_dir: modsDir }),
    env: { TAVRO_TEAMSPEAK_INSTALLER: `${fake.url}${installerRoute} ${digest}` },
  });
  await app.resizeWindow(860, 560);
  await app.signIn();
  await app.waitForText('Demo Operations');
});
after(async () => {
  await app?.stop();
  await fake?.stop();
});

const prefix = () => join(steam.compatData, 'pfx/drive_c');
const client = () => join(prefix(), 'Program Files/TeamSpeak 3 Client/ts3client_win64.exe');
const pluginsDir = () => join(prefix(), 'users/steamuser/AppData/Roaming/TS3Client/plugins');
const paneText = (title) =>
  app.run(
    'const s = [...document.querySelectorAll("section")].find((e) => e.querySelector("h2")?.textContent === arguments[0]);' +
      'return s ? s.textContent.replace(/\\s+/g, " ").trim() : null;',
    title,
  );
const errorBoxes = () => app.run('return [...document.querySelectorAll(".error-box")].map((e) => e.textContent)');

test('Settings installs TeamSpeak 3 into the prefix and links the TeamSpeak identity', async () => {
  await app.clickButton('Settings', '//header');
  await app.clickButton('TeamSpeak', '//nav');
  const pane = Launcher.pane('TeamSpeak 3');
  await waitFor(async () => (await paneText('TeamSpeak 3'))?.includes("TeamSpeak 3 isn't in Arma's Proton prefix yet."), 'the missing client');
  await app.clickButton('Install TeamSpeak 3', pane);
  await waitFor(async () => (await paneText('TeamSpeak 3'))?.includes("TeamSpeak 3 is installed in Arma's Proton prefix."), 'the install', 30000);
  assert.equal(await app.run('return document.querySelector("#teamspeak-exe").value'), client());
  await app.screenshot('teamspeak-installed');

  const installer = join(app.env.XDG_DATA_HOME, 'gg.tavro.launcher/downloads/TeamSpeak3-Client-win64-3.6.2.exe');
  assert.equal(statSync(installer).size, 3145728, 'the verified installer is kept');
  const [run] = steam.runs().filter((r) => r.argv[1] === installer);
  assert.ok(run, 'the installer ran through Proton');
  assert.equal(run.env.STEAM_COMPAT_DATA_PATH, steam.compatData, "in Arma's prefix");
  assert.equal((await fake.requests(installerRoute)).length, 1);

  // The demo player is connected to the community's TeamSpeak as "Demo Player".
  const link = Launcher.pane('Link your TeamSpeak identity');
  await app.clickButton('Find me on TeamSpeak', link);
  const chosen = () =>
    app.run(
      'const s = [...document.querySelectorAll("section")].find((e) => e.querySelector("h2")?.textContent === arguments[0]);' +
        'return s?.querySelector("select")?.selectedOptions[0]?.text ?? null;',
      'Link your TeamSpeak identity',
    );
  await waitFor(async () => (await chosen()) === 'Demo Player', 'the player preselected');
  await app.clickButton('Send code', link);
  await app.waitForText('Code from TeamSpeak');
  // A wrong code: the player reads the community's reason, the log has it all.
  await app.type('input[placeholder="123456"]', '000000');
  await app.clickButton('Link', link);
  await waitFor(async () => (await errorBoxes()).length > 0, 'the refused code');
  assert.deepEqual(await errorBoxes(), ["that code isn't right"]);
  assert.ok(
    app.log().split('\n').some((l) => l.endsWith(" ERROR loading TeamSpeak linking failed: HTTP 400 that code isn't right")),
    'the whole text is in the log',
  );
  await app.type('input[placeholder="123456"]', '424242');
  await app.clickButton('Link', link);
  await waitFor(async () => (await paneText('Link your TeamSpeak identity'))?.includes('Linked to Demo Player.'), 'the link');
  const [sent] = await fake.requests('/teamspeak/link');
  assert.equal(sent.body, '{"clid":5}');
  await app.screenshot('teamspeak-linked');
});

test('the radio transcripts choice from the notice strip and from Settings', async () => {
  // Started again signed in, the relay's first pass knows the community has transcripts on.
  await app.restart();
  await app.waitForText('Radio transcripts');
  assert.ok((await app.text()).includes('Keep it on'), 'the notice asks');
  await app.clickButton('Keep it on');
  await waitFor(async () => !(await app.text()).includes('Keep it on'), 'the notice to go');
  assert.equal(app.settings().radio_notice_seen, true);

  await app.clickButton('Settings', '//header');
  await app.clickButton('Sessions and tools', '//nav');
  await waitFor(async () => (await paneText('Radio transcripts'))?.includes('On. Sends your radio calls while you play on a server.'), 'the consent on');
  await app.clickWhere(`${Launcher.pane('Radio transcripts')}//input[@type="checkbox"]`, 'the consent check box');
  await waitFor(async () => (await paneText('Radio transcripts'))?.includes('Off. Nothing is kept or sent.'), 'the consent off');
  const consent = (await fake.requests('/radio/consent')).map((r) => r.body);
  assert.deepEqual(consent, ['{"enabled":true}', '{"enabled":false}']);
  await app.screenshot('radio-transcripts');
});

test('a server with ACRE2 shows the radio plugin state and Play opens TeamSpeak', async () => {
  await app.clickButton('Servers', '//header');
  await app.selectServer('Demo Operations');
  await app.waitForText('Sync mods to set up the ACRE2 TeamSpeak plugin.');
  assert.deepEqual(
    (await errorBoxes()).filter((t) => t.includes("isn't built yet")),
    [],
    'no part of the server view is missing',
  );
  await app.clickButton('Sync mods');
  await app.waitForText('Ready to play', 30000);
  // ACRE2's own TeamSpeak plugin, in the mod folder as the real mod has it.
  mkdirSync(join(modsDir, '@demo_acre2/plugin'), { recursive: true });
  writeFileSync(join(modsDir, '@demo_acre2/plugin/acre2_win64.dll'), 'MZ demo ACRE2 plugin');
  await app.clickButton('Re-check');
  await app.waitForText('Installed the ACRE2 TeamSpeak plugin. If TeamSpeak asks, enable it under Tools → Options → Addons.');
  await app.screenshot('radio-plugin-installed');

  assert.equal(readFileSync(join(pluginsDir(), 'acre2_win64.dll'), 'utf8'), 'MZ demo ACRE2 plugin');
  assert.equal(readFileSync(join(pluginsDir(), 'tavro_radio_win64.dll')).subarray(0, 2).toString(), 'MZ');
  const key = join(pluginsDir(), 'tavro_radio/key');
  assert.equal(readFileSync(key, 'utf8'), app.settings().radio_plugin_key);
  assert.equal(statSync(key).mode & 0o777, 0o600);
  assert.ok(!existsSync(join(pluginsDir(), 'tavro_radio_win64.dll.tavro-tmp')));

  const before = steam.runs().length;
  await app.clickButton('Play');
  await app.waitForText('TeamSpeak is joining too.');
  const runs = await waitFor(() => steam.runs().length >= before + 2 && steam.runs(), 'TeamSpeak and the game started');
  const teamspeak = runs.find((r) => r.argv[1] === client());
  assert.deepEqual(teamspeak.argv, ['run', client(), 'ts3server://127.0.0.1?port=9987&nickname=Demo%20Player']);
  assert.equal(teamspeak.cwd, join(prefix(), 'Program Files/TeamSpeak 3 Client'));
});
