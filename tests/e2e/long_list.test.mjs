// A community with twelve servers, more than the server list's column holds
// at the smallest window (860 x 560): what the list says below its servers
// (a join link that failed, an update the community asks for, the radio
// transcripts question; then, a community that no longer answers, with the
// first two) is inside the window without scrolling, whole or folded to a
// line that opens, and neither the servers in sight nor the notices move
// for it.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { FakeCommunity, Launcher, demoCopy, waitFor } from './harness.mjs';
import { returningPlayer } from './steam.mjs';

let demo;
let fake;
let app;

before(async () => {
  // The demo community with ten more servers like its training server.
  demo = demoCopy('long-list', (data) => {
    const training = data.servers.find((s) => s.id === 2);
    for (let id = 3; id <= 12; id++) {
      data.servers.push({ ...training, id, name: `Demo Server ${id}`, hostname: `Tavro Demo | ${id}`, port: 2300 + id * 100 });
    }
  });

  fake = await FakeCommunity.start(['--demo', demo]);
  // The radio relay can't ask yet, so its question comes later, to the list.
  await fake.command('fail /radio 503');
  app = await Launcher.start('long-list', returningPlayer(fake.url));
  await app.resizeWindow(860, 560);
  await app.signIn();
  await app.waitForText('Demo Server 12');
  await waitFor(() => app.run('return !!document.querySelector(".server-page .hero")'), 'the server view', 30000);
});
after(async () => {
  await app?.stop();
  await fake?.stop();
  if (demo) rmSync(demo, { recursive: true, force: true });
});

// The server entries in sight, as [name, left, top, width, height].
const entriesInSight = () =>
  app.run(`
    return [...document.querySelectorAll('aside button.server')].map((b) => {
      const r = b.getBoundingClientRect();
      return [b.querySelector('.name').textContent, r.left, r.top, r.width, r.height];
    }).filter(([, , top, , height]) => top >= 0 && top + height <= window.innerHeight);`);

// Where the server list's notice with the button `caption` stands, and
// whether that button takes a press at its centre; null when none shows.
const notice = (caption) =>
  app.run(
    `const button = [...document.querySelectorAll('aside button')].find((b) => b.textContent.trim() === arguments[0]);
     const el = button?.closest('.update, .offline');
     if (!el) return null;
     const r = el.getBoundingClientRect(), b = button.getBoundingClientRect();
     const hit = document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2);
     return { top: r.top, bottom: r.bottom, height: window.innerHeight, reached: hit?.closest('button') === button };`,
    caption,
  );

function assertInSight(box, what) {
  assert.ok(box, `${what} is shown`);
  assert.ok(box.top >= 0 && box.bottom <= box.height, `${what} is inside the window (${box.top}-${box.bottom} in ${box.height})`);
  assert.ok(box.reached, `${what} takes a press`);
}

// The line of a notice of the list that came folded, by its words; null
// when none shows.
const foldedLine = (words) =>
  app.run(
    `const line = [...document.querySelectorAll('aside .fold')].find((b) => b.textContent.includes(arguments[0]));
     if (!line) return null;
     const r = line.getBoundingClientRect();
     const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
     return { top: r.top, bottom: r.bottom, height: window.innerHeight, reached: hit?.closest('button') === line,
              x: r.left + r.width / 2, y: r.top + r.height / 2 };`,
    words,
  );

// A notice of the list is in sight whole, or as its folded line, which a
// press opens; then its button `caption` takes a press.
async function assertReached(caption, words, what) {
  const line = await foldedLine(words);
  if (line) {
    assertInSight(line, `the folded line of ${what}`);
    await app.clickAt(line.x, line.y);
    await waitFor(() => notice(caption), `${what} opened`);
  }
  assertInSight(await notice(caption), what);
}

test("with more servers than the column holds, the list's notices are in sight and the servers don't move", async () => {
  const overflow = await app.run('return [...document.querySelectorAll("aside button.server")].at(-1).getBoundingClientRect().bottom - window.innerHeight');
  assert.ok(overflow > 100, `the servers run past the window (${overflow} px)`);
  const before = await entriesInSight();
  assert.ok(before.length >= 3, `servers in sight: ${before.map((e) => e[0])}`);

  // A join link for another community: its error.
  assert.equal(await app.secondLaunch(['tavro://join?server=1&community=other.example.org']), 0);
  const joinError = () => notice('Dismiss');
  await waitFor(joinError, 'the join error', 30000);
  assertInSight(await joinError(), 'the join error');

  // An update the community asks for, with a later refresh.
  await fake.command('launcher-release 1.2.0');
  await fake.command('update-request 2030-01-01T10:00:00Z 1.2.0');
  await fake.command('clear');
  await app.clickWhere('//aside//button[@aria-label="Refresh servers" and not(@disabled)]', 'Refresh');
  const update = () => notice('Download');
  await waitFor(update, 'the update offer', 30000);
  assertInSight(await update(), 'the update offer');

  // Download says the browser has it, over the offer's own sentence: whole,
  // inside the column and the offer (over no other notice), the offer's
  // links free.
  await app.recordPageCommands({ answerNull: ['open_url'] });
  await app.clickWhere('//aside//div[contains(@class, "update")]//button[normalize-space()="Download"]', 'Download');
  const opened = await waitFor(
    () =>
      app.run(`
        const note = document.querySelector('aside .update .opened');
        if (!note) return null;
        const aside = document.querySelector('aside'), offer = note.closest('.update');
        const n = note.getBoundingClientRect(), a = aside.getBoundingClientRect(), o = offer.getBoundingClientRect();
        const free = [...offer.querySelectorAll('button')].every((b) => {
          const r = b.getBoundingClientRect();
          const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
          return !!hit && b.contains(hit);
        });
        return { whole: note.scrollWidth <= note.clientWidth, inColumn: n.left >= a.left && n.right <= a.right,
                 onOffer: n.top >= o.top && n.bottom <= o.bottom && n.left >= o.left && n.right <= o.right,
                 scrolls: aside.scrollWidth > aside.clientWidth, linksFree: free, text: note.textContent };`),
    'the note',
  );
  assert.deepEqual(opened, { whole: true, inColumn: true, onOffer: true, scrolls: false, linksFree: true, text: 'Opened in your browser' });
  await app.screenshot('12-servers-opened');
  await waitFor(() => app.run('return !document.querySelector("aside .opened")'), 'the note to go');

  // The radio relay's next pass asks its question.
  const radio = () => notice('Choose');
  await waitFor(radio, 'the radio question', 40000);
  assertInSight(await radio(), 'the radio question');
  await app.screenshot('12-servers-notices');

  // The community stops answering.
  await fake.stop();
  await waitFor(async () => {
    if ((await notice('Retry')) || (await foldedLine("Can't reach"))) return true;
    await app.run('document.querySelector("button[aria-label=\\"Refresh servers\\"]:not([disabled])")?.click(); return null;');
    return false;
  }, 'the offline notice');
  // The offline notice took its room from the servers' part (folded, where
  // the rest of the column couldn't hold it whole): nothing was pushed below
  // the window, so the notices below it didn't move for it. (The radio
  // question, whose relay can't reach the community either, may be gone by
  // now; while it shows, it is in sight too.)
  const over = await app.run('const a = document.querySelector("aside"); return a.scrollHeight - a.clientHeight');
  assert.ok(over <= 0, `the column holds the servers and every notice without scrolling (${over} px over)`);
  await app.screenshot('12-servers-offline');

  // The servers still in sight are where they were.
  const after = await entriesInSight();
  assert.ok(after.length >= 1, 'a server stays in sight');
  for (const entry of after) {
    const was = before.find((e) => e[0] === entry[0]);
    assert.deepEqual(entry, was, `${entry[0]} did not move`);
  }

  // Each notice's own button takes a press, its folded line opened first.
  await assertReached('Retry', "Can't reach", 'the offline notice');
  await assertReached('Dismiss', "Couldn't follow", 'the join error, with the offline notice');
  await assertReached('Download', 'Please update', 'the update offer, with the offline notice');
  if ((await radio()) || (await foldedLine('Radio transcripts'))) {
    await assertReached('Choose', 'Radio transcripts', 'the radio question, with the offline notice');
  }

  await app.resizeWindow(1180, 760);
  await assertReached('Retry', "Can't reach", 'the offline notice at 1180 x 760');
  await assertReached('Dismiss', "Couldn't follow", 'the join error at 1180 x 760');
  await app.screenshot('12-servers-offline-1180');
});
