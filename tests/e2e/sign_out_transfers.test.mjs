// A sign-out ends every transfer of the community it leaves, also one whose
// request is in flight: a mission fetched ahead that comes slowly, a sync
// whose mod list the community holds back, and the page's refresh of a
// server list the community holds back. The sign-out answers once they have
// ended, nothing is asked with the token afterwards, and the log says what
// was cancelled.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { startWithCommunity, waitFor } from './harness.mjs';
import { returningPlayer } from './steam.mjs';

let fake;
let app;
const tokens = [];
before(async () => {
  ({ fake, app } = await startWithCommunity('sign-out-transfers', [], (f) => returningPlayer(f.url, { missionCache: true })));
  await app.recordPageCommands();
});
after(async () => {
  await app?.stop();
  await fake?.stop();
});

// Signs in from the sign-in step; notes the token the launcher got.
async function signIn() {
  const earlier = (await fake.requests('/servers')).length;
  await app.waitForText('Sign in to the demo', 90000);
  await app.signIn();
  await app.waitForText('Demo Operations', 60000);
  const sent = await waitFor(async () => (await fake.requests('/servers'))[earlier], 'the first /servers');
  tokens.push(sent.authorization.replace(/^Bearer /, ''));
}

// Signs out from the account menu; gives how long `sign_out` took to answer
// and the log written meanwhile.
async function signOut(t) {
  const logged = app.log().length;
  const before = (await app.pageCommands('sign_out')).length;
  await app.click('.account-btn');
  await app.clickButton('Sign out');
  await app.waitForText('Sign in to the demo');
  const [answer] = (await app.pageCommands('sign_out')).slice(before);
  assert.equal(answer.reply.ok, true);
  t.diagnostic(`sign_out answered after ${Math.round(answer.ms)} ms`);
  return app.log().slice(logged);
}

// Nothing was asked with the token since the service was told of its
// sign-out.
async function nothingAskedAfterTheSignOut(token) {
  const sent = await fake.requests();
  const bearer = `Bearer ${token}`;
  const logout = sent.findIndex((r) => r.route === '/logout' && r.authorization === bearer);
  assert.ok(logout >= 0, 'the service was told');
  const after = sent.slice(logout + 1).filter((r) => r.authorization === bearer);
  assert.deepEqual(after.map((r) => r.route), [], 'asked with the ended sign-in');
}

test('a sign-out while a mission is fetched ahead slowly ends its download', async (t) => {
  // 7 KiB at 100 bytes a second: over a minute for the demo mission.
  await fake.command('stall /sessions/1/missions/* 1000000 100');
  await signIn();
  await waitFor(async () => (await fake.requests('/sessions/1/missions/*')).length === 1, 'the mission download', 60000);
  const since = await signOut(t);
  await nothingAskedAfterTheSignOut(tokens.at(-1));
  assert.equal((await fake.requests('/sessions/1/missions/*')).length, 1, 'the mission was asked for again');
  assert.match(since, /INFO {2}the player signed out of http:\/\/127\.0\.0\.1:\d+; fetching missions ahead is cancelled\n/);
  assert.doesNotMatch(since, /couldn't fetch the mission/);
});

test('a sign-out while the community holds a sync\'s mod list ends the sync', async (t) => {
  await fake.command('clear');
  await signIn();
  // The mission comes at once now: its pass is over before the sync starts.
  await waitFor(async () => /Downloaded/.test((await app.text()) ?? ''), 'the mission in the cache', 60000);
  await app.selectServer('Demo Training');
  await waitFor(async () => (await app.pageCommands('server_status')).some((c) => c.reply), 'the mods checked');
  // The two mods of the server: Demo Core's list comes, Demo Terrain
  // Data's is held back for a minute.
  const held = '/mods/9104/manifest';
  const asked = (await fake.requests(held)).length;
  await fake.command(`delay ${held} 60000`);
  await app.clickButton('Sync mods');
  await waitFor(async () => (await fake.requests(held)).length > asked, 'the mod list asked for', 60000);
  const since = await signOut(t);
  await nothingAskedAfterTheSignOut(tokens.at(-1));
  assert.match(since, /INFO {2}the player signed out of http:\/\/127\.0\.0\.1:\d+; the sync that was running is cancelled\n/);
  assert.doesNotMatch(since, /hasn't stopped yet/);

});

test('a sign-out while the community holds the server list answers without waiting for it', async (t) => {
  await fake.command('clear');
  await signIn();
  // The page's refresh: its list held back for a minute (the request's own
  // time-out is 30 s).
  await fake.command('delay /servers 60000');
  const asked = (await fake.requests('/servers')).length;
  const before = (await app.pageCommands('servers')).length;
  await waitFor(async () => {
    if ((await fake.requests('/servers')).length > asked) return true;
    await app.run('document.querySelector("button[aria-label=\\"Refresh servers\\"]:not([disabled])")?.click(); return null;');
    return false;
  }, 'the held refresh');
  const since = await signOut(t);
  await nothingAskedAfterTheSignOut(tokens.at(-1));
  assert.match(since, /INFO {2}the player signed out of http:\/\/127\.0\.0\.1:\d+\n/);
  // The held refresh ended cut short with the sign-in, not at its time-out,
  // and the sign-in step shows no failure of it.
  const held = await waitFor(
    async () => (await app.pageCommands('servers')).slice(before).find((c) => c.reply && !c.reply.ok),
    'the held refresh answered',
  );
  assert.deepEqual(held.reply.error, { kind: 'cancelled', message: 'cancelled' });
  assert.equal(await app.run('return document.querySelector(".error-box")?.textContent ?? null'), null);

  // Whatever came since, nothing of any sign-in asked the community once it
  // had ended.
  await fake.command('clear');
  for (const token of tokens) await nothingAskedAfterTheSignOut(token);
});
