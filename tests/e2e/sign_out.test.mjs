// The end of a sign-in: the player signs out, or the service stops taking
// the token. Either way the page returns to the sign-in step and nothing of
// the sign-in is left behind.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { FakeCommunity, Launcher, waitFor } from './harness.mjs';

let fake;
let app;
before(async () => {
  fake = await FakeCommunity.start();
  // A returning player whose setup is done and who is signed out.
  app = await Launcher.start('sign-out', { settings: { base_url: fake.url, setup_version: 2 } });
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
