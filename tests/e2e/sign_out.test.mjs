// The end of a sign-in: the player signs out, or the service stops taking
// the token. Either way the page returns to the sign-in step and nothing of
// the sign-in is left behind; a sync that was running ends with it.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { FakeCommunity, Launcher, waitFor } from './harness.mjs';

let fake;
let app;
before(async () => {
  fake = await FakeCommunity.start();
  // A returning player whose setup is done and who is signed out.
  app = await Launcher.start('sign-out', {
    settings: (l) => ({ base_url: fake.url, setup_version: 2, mods_dir: join(l.env.HOME, 'ArmaMods') }),
  });
});
after(async () => {
  await app?.stop();
  await fake?.stop();
});

// Signs in from the sign-in step; gives the token the launcher got.
async function signInToMainScreen() {
  const earlier = (await fake.requests('/servers')).length;
  await app.signIn();
  await app.waitForText('Demo Operations');
  const sent = await waitFor(async () => (await fake.requests('/servers'))[earlier], 'the first /servers');
  assert.ok(await app.storedServerList(), 'the list copy is stored');
  return sent.authorization.replace(/^Bearer /, '');
}

const onSignInStep = async () => (await app.text()).includes('Sign in to the demo');

async function assertNothingLeft(token) {
  assert.equal(await app.run('return document.querySelector(".error-box")?.textContent ?? null'), null);
  assert.ok(!(app.configFile('tokens.json') ?? '').includes(token), 'the token is gone from tokens.json');
  const settings = app.settings();
  assert.equal(settings.base_url, fake.url, 'the community stays');
  assert.equal(settings.player, null, 'the player is forgotten');
  assert.equal(await app.storedServerList(), null, 'the list copy is gone');
}

test('Sign out in the account menu tells the service and returns to sign-in', async () => {
  await app.waitForText('Sign in to the demo');
  const token = await signInToMainScreen();
  await app.click('.account-btn');
  await app.waitForText(`Signed in to Tavro Demo Community`);
  await app.clickButton('Sign out');
  await waitFor(onSignInStep, 'the sign-in step');

  const logouts = await fake.requests('/logout');
  assert.equal(logouts.length, 1);
  assert.equal(logouts[0].method, 'POST');
  assert.equal(logouts[0].authorization, `Bearer ${token}`);
  await assertNothingLeft(token);
});

test('a refresh the service refuses with 401 returns to sign-in without an error', async () => {
  await waitFor(onSignInStep, 'the sign-in step');
  const token = await signInToMainScreen();
  await fake.command('revoke');
  // A refresh within two seconds of the last one is answered from the
  // launcher's cache; press again until one reaches the service.
  await waitFor(async () => {
    if (await onSignInStep()) return true;
    await app.run('document.querySelector("button[aria-label=\\"Refresh servers\\"]:not([disabled])")?.click(); return null;');
    return false;
  }, 'the sign-in step after a refused refresh');

  const refused = (await fake.requests('/servers')).at(-1);
  assert.equal(refused.authorization, `Bearer ${token}`);
  await assertNothingLeft(token);
});

test('a sign-out during a sync ends its download, keeps what came, and the next sync finishes it', async () => {
  const file = '/mods/9104/files/addons/demo_terrain_data.pbo';
  const part = join(app.env.HOME, 'ArmaMods/@demo_terrain/addons/demo_terrain_data.pbo.part');
  const kept = () => (existsSync(part) ? statSync(part).size : 0);
  await waitFor(onSignInStep, 'the sign-in step');
  const token = await signInToMainScreen();
  await app.selectServer('Demo Training');
  // The 9 MiB file comes at 512 KiB/s (its last MiB only after a release):
  // the sync is still downloading it when the player signs out.
  await fake.command(`stall ${file} 8388608 524288`);
  await app.clickButton('Sync mods');
  await waitFor(() => kept() > 1 << 20, 'a MiB of the file downloaded', 60000);
  const logged = app.log().length;
  await app.click('.account-btn');
  await app.clickButton('Sign out');
  await waitFor(onSignInStep, 'the sign-in step');

  // The sign-out answered once the sync had ended: nothing more comes in,
  // and nothing was asked with the token once the service was told.
  const stopped = kept();
  await sleep(1500);
  assert.equal(kept(), stopped, 'the download goes on after the sign-out');
  assert.ok(stopped > 1 << 20, `the partial file keeps what came (${stopped} bytes)`);
  const sent = await fake.requests();
  const logout = sent.findLastIndex((r) => r.route === '/logout');
  assert.ok(logout >= 0, 'the service was told');
  const after = sent.slice(logout + 1).filter((r) => r.authorization === `Bearer ${token}`);
  assert.deepEqual(after.map((r) => r.route), [], 'asked with the ended sign-in');
  const since = app.log().slice(logged);
  assert.match(since, /INFO {2}the player signed out of http:\/\/127\.0\.0\.1:\d+; the sync that was running is cancelled/);
  assert.doesNotMatch(since, /signed out by the server/);
  assert.equal(await app.run('return document.querySelector(".welcome .notice")'), null, 'nothing to explain');

  // Signed in again, the next sync takes the file up where it stopped.
  await fake.command('clear');
  const again = await signInToMainScreen();
  await app.selectServer('Demo Training');
  await app.clickButton('Sync mods');
  await waitFor(async () => / Up to date$/.test((await app.modRow('Demo Terrain Data')) ?? ''), 'the file in place', 60000);
  const resumed = (await fake.requests(file)).at(-1);
  assert.equal(resumed.authorization, `Bearer ${again}`);
  assert.equal(resumed.range, `bytes=${stopped}-`);
});
