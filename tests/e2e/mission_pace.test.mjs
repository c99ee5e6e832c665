// Today's mission fetched ahead from a community whose listing changes on
// every call: each GET /sessions lists the mission with a digest of its own,
// which the file's bytes never match. Over 150 s the launcher downloads the
// mission once, and asks the community for the sessions only when the page
// refreshes its server list: on the servers screen every 30 s, on the
// Settings tab not at all. The two players run side by side, each with a
// community of its own.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import { startWithCommunity } from './harness.mjs';
import { returningPlayer } from './steam.mjs';

const WATCHED_MS = 150_000;

const startPlayer = (name) =>
  startWithCommunity(name, ['shift-digests'], (fake) => returningPlayer(fake.url, { missionCache: true }));

let servers;
let settings;

before(async () => {
  const started = await Promise.allSettled([startPlayer('pace-servers'), startPlayer('pace-settings')]);
  [servers, settings] = started.map((s) => s.value);
  const failed = started.find((s) => s.status === 'rejected');
  if (failed) throw failed.reason;
});
after(async () => {
  for (const p of [servers, settings]) {
    await p?.app.stop();
    await p?.fake.stop();
  }
});

// Signs in, opens `tab` and lets WATCHED_MS pass from the sign-in: what the
// launcher asked of the community meanwhile, and how often the page
// refreshed the server list.
async function watch(t, { app, fake }, tab) {
  await app.waitForText('Sign in to the demo', 90000);
  await app.recordPageCommands();
  const signedIn = Date.now();
  await app.signIn();
  await app.waitForText('Operation Lantern', 60000);
  if (tab) await app.clickButton(tab);
  await sleep(WATCHED_MS - (Date.now() - signedIn));
  const seen = {
    downloads: Number(await fake.command('count /sessions/1/missions/*')),
    sessions: Number(await fake.command('count /sessions')),
    refreshes: (await app.pageCommands('servers')).length,
  };
  t.diagnostic(`in ${WATCHED_MS / 1000} s: ${JSON.stringify(seen)}`);
  return seen;
}

describe('a listing that changes on every call', { concurrency: true }, () => {
  for (const [name, tab, player] of [
    ['on the servers screen', null, () => servers],
    ['on the Settings tab', 'Settings', () => settings],
  ]) {
    test(`is downloaded once in 150 s ${name}, and the sessions are asked at the page's pace`, async (t) => {
      const seen = await watch(t, player(), tab);
      assert.equal(seen.downloads, 1, `the mission was downloaded ${seen.downloads} times`);
      // One request of the sessions after each refresh of the list; none
      // started by the launcher's own passes.
      assert.ok(
        seen.sessions <= seen.refreshes,
        `${seen.sessions} requests of the sessions for ${seen.refreshes} refreshes of the list`,
      );
      if (!tab) assert.ok(seen.refreshes >= 4, `the page refreshed the list ${seen.refreshes} times`);
    });
  }
});
