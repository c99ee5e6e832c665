// Today's mission fetched ahead when the community can't deliver it: a file
// that never matches its listed digest is not downloaded again on every
// refresh of the servers screen, and a mission the community answers with
// 404 is not shown as "Downloading…": its card says it couldn't be
// downloaded ahead, with the cause in its tooltip. The two players run side
// by side, each with a community of its own.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { startWithCommunity, waitFor } from './harness.mjs';
import { returningPlayer } from './steam.mjs';

const MISSIONS = '/sessions/1/missions/*';

// A returning player whose game has a mission cache, against a community of
// its own that answers the missions as `fault` says.
const startPlayer = (name, fault) =>
  startWithCommunity(name, [fault], (fake) => returningPlayer(fake.url, { missionCache: true }));

const missionGets = async (fake) => (await fake.requests(MISSIONS)).filter((r) => r.method === 'GET').length;

// The demo mission's row on the session card: its text and the tooltip of
// its download state.
const missionRow = (app) =>
  app.run(`
    const row = document.querySelector('section.session .missions > li');
    if (!row) return null;
    const state = row.querySelector('[title]:not(.badge.warn)');
    return { text: row.textContent.replace(/\\s+/g, ' ').trim(), tooltip: state?.getAttribute('title') ?? null };`);

let corrupt;
let missing;

before(async () => {
  const started = await Promise.allSettled([
    startPlayer('mission-corrupt', `corrupt ${MISSIONS}`),
    startPlayer('mission-404', `fail ${MISSIONS} 404`),
  ]);
  [corrupt, missing] = started.map((s) => s.value);
  const failed = started.find((s) => s.status === 'rejected');
  if (failed) throw failed.reason;
});
after(async () => {
  for (const p of [corrupt, missing]) {
    await p?.app.stop();
    await p?.fake.stop();
  }
});

describe('missions the community cannot deliver', { concurrency: true }, () => {
  test('a mission that never matches its digest is downloaded at most twice while the servers screen stays open', async () => {
    const { app, fake } = corrupt;
    await app.signIn();
    await app.waitForText('Operation Lantern', 60000);
    await app.recordPageCommands();
    // The page refreshes the server list every 30 s and then asks for the
    // sessions: three refreshes keep the screen open over 90 s.
    const refreshes = async () => {
      const sent = await app.pageCommands();
      const lists = sent.flatMap((c, i) => (c.cmd === 'servers' ? [i] : []));
      // The sessions asked for after the third refresh have come back.
      return lists.length >= 3 && sent.slice(lists[2]).some((c) => c.cmd === 'sessions' && c.reply);
    };
    await waitFor(refreshes, 'three refreshes of the servers screen', 150000);

    const downloads = await missionGets(fake);
    assert.ok(downloads >= 1, 'the mission was tried');
    assert.ok(downloads <= 2, `the mission was downloaded ${downloads} times`);
    const row = await missionRow(app);
    assert.match(row.text, /^Lantern Altis 32 slots Couldn't download it ahead/);
    assert.match(row.tooltip, /the download doesn't match the server's file/);
    assert.match(app.log(), /WARN {2}couldn't fetch the mission tavro_demo_op\.Altis\.pbo ahead: saving tavro_demo_op\.Altis\.pbo: the download doesn't match the server's file/);
  });

  test('a mission answering 404 reads "Couldn\'t download it ahead" on one line at 860 x 560, not "Downloading…"', async () => {
    const { app, fake } = missing;
    await app.resizeWindow(860, 560);
    await app.signIn();
    await app.waitForText('Operation Lantern', 60000);
    const row = await waitFor(
      async () => {
        const r = await missionRow(app);
        return r && !r.text.includes('Downloading…') && r;
      },
      'the card to stop saying "Downloading…"',
      40000,
    );
    assert.match(row.text, /^Lantern Altis 32 slots Couldn't download it ahead/);
    assert.match(row.tooltip, /isn't available/);
    assert.match(row.tooltip, /Arma will download it when you join/);
    // The mission's line stays one line: no part of it wraps below the others.
    const [height, tallest] = await app.run(
      'const row = document.querySelector("section.session .missions > li > .row");' +
        'return [row.getBoundingClientRect().height, Math.max(...[...row.children].map((e) => e.getBoundingClientRect().height))];',
    );
    assert.ok(height <= tallest + 1, `the mission's line is ${height} px high, its tallest part ${tallest} px`);
    await app.run('document.querySelector("section.session").scrollIntoView(); return null;');
    await app.screenshot('mission-404-860');
    assert.equal(await missionGets(fake), 1, 'one request for the missing mission');
  });
});
