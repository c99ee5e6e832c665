// The first run against the fake community: choosing the community, the
// browser sign-in, the main screen; then a restart with the same profile.
// The run starts from a settings file cut short, which the window says once.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { FakeCommunity, Launcher, waitFor } from './harness.mjs';

const serverNames = ['Demo Operations', 'Demo Training'];
const broken = '{"base_url": "https://old.example", "mods_dir": ';
// A copy an earlier start kept, which the player hasn't looked at yet.
const earlier = '{"base_url": "https://older.example", "community": ';
let fake;
let app;
before(async () => {
  fake = await FakeCommunity.start();
  app = await Launcher.start('first-run', {
    prepare: (l) => {
      writeFileSync(join(l.configDir, 'settings.json'), broken);
      writeFileSync(join(l.configDir, 'settings.json.broken'), earlier);
    },
  });
});
after(async () => {
  await app?.stop();
  await fake?.stop();
});

const refreshBusy = () => app.run('return document.querySelector("button[aria-label=\\"Refresh servers\\"]")?.disabled');

async function waitForServers() {
  await waitFor(async () => {
    const text = await app.text();
    return serverNames.every((name) => text.includes(name));
  }, 'the demo servers in the list');
}

test('first run: the address, Continue, the browser sign-in, then the servers', async () => {
  await app.waitForText('Choose your community');
  assert.equal(
    await app.textOf('.welcome .notice p'),
    "Your settings couldn't be read, so the launcher started with its defaults. The old file was set aside as " +
      `settings.json.broken.1 in ${app.configDir}.`,
  );
  assert.equal(readFileSync(join(app.configDir, 'settings.json.broken.1'), 'utf8'), broken);
  assert.equal(readFileSync(join(app.configDir, 'settings.json.broken'), 'utf8'), earlier, 'the earlier copy stays');
  await app.type('#community-address', fake.url);
  await app.clickButton('Continue');
  await app.waitForText('Tavro Demo Community');
  assert.equal(await app.findText('.foot .mono'), fake.url, 'the sign-in step shows the address just saved');
  await app.screenshot('sign-in');
  assert.ok(await app.textOf('.welcome .notice'), 'said until the player is signed in');
  await app.signIn();
  await app.clickButton('Skip setup');
  await waitForServers();
  await app.waitForText('Demo Player');
  await app.screenshot('main-screen');

  const settings = app.settings();
  assert.equal(settings.base_url, fake.url);
  assert.equal(settings.community, 'Tavro Demo Community');
  assert.deepEqual(settings.player, { id: 1001, name: 'Demo Player', avatar: null });

  const [listed] = await fake.requests('/servers');
  const token = listed.authorization.replace(/^Bearer /, '');
  assert.ok(token.length >= 16, `a bearer token went out: "${listed.authorization}"`);
  assert.deepEqual(JSON.parse(app.configFile('tokens.json')), { [fake.url]: token });
  assert.equal(statSync(join(app.configDir, 'tokens.json')).mode & 0o777, 0o600);
  assert.ok(app.log().includes(`signed in to ${fake.url} as Demo Player (#1001)`));
  assert.ok(!app.log().includes(token), 'the token is not in launcher.log');
  assert.ok(!app.configFile('settings.json').includes(token), 'the token is not in settings.json');
});

test('a restart shows the stored server list before the service answers', async () => {
  const earlier = (await fake.requests('/servers')).length;
  await fake.command('delay /servers 600000');
  await app.restart();
  await waitForServers();
  assert.equal(await refreshBusy(), true, 'the list shows while its refresh is still out');
  assert.ok((await fake.requests('/servers')).length > earlier, 'the refresh reached the service');

  await fake.command('clear');
  await fake.command('release');
  await waitFor(async () => (await refreshBusy()) === false, 'the refresh to end');
  await waitForServers();
  assert.equal(await app.run("return document.querySelector(\"aside .error-box\")?.textContent ?? null"), null);
});
