// What a press meets, at the smallest window (860 x 560 of the page's own
// pixels): the window files still_<size>.test.mjs each run this table with a
// launcher of their own, the zoom files with the desktop's text enlarged
// (GDK_DPI_SCALE, which zooms the page).
//
// - A notice that comes to the server list's foot takes its room from the
//   servers (the foot grows upwards over the entries where they stand): a
//   press aimed at what stood there, made the moment the notice comes, does
//   nothing.
// - A launch error with its Details open shows its plain sentence and "Hide
//   details" first, the launcher's text scrolling below them, also after a
//   resize.
// - The mod list's head of a server with more than 8 mods fits the card, its
//   count on one line, and its search field and filter stay where they are as
//   a sync starts.
// - A row keeps its height as its sync runs, so the cards below the list
//   don't move.
// - The server view's offline notice stays where it is through a Retry, its
//   Details open, and when the server list's notice takes over nothing below
//   it moves.
// - A save of the radio transcripts choice that fails says so in plain words
//   with the launcher's text (naming the save) behind Details, whatever the
//   status; the whole question keeps its height after a resize; "Sync
//   finished with errors" is announced.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { FakeCommunity, Launcher, demoCopy, waitFor } from './harness.mjs';
import { SteamFixture } from './steam.mjs';

// Sixty characters.
const longBattlEye = 'Tavro Demo Community Training Server Stratis BattlEye Nights';
// The server of more than 8 mods.
const packName = 'Demo Mod Pack';
const packIds = [9201, 9202, 9203, 9204, 9205, 9206, 9207, 9208, 9209, 9210];

// The demo community with 12 servers: the demo's two, one of ten mods of
// 140 KiB each (1.4 MB to download), one that uses BattlEye with a name of 60
// characters, and eight more.
function community() {
  return demoCopy('still', (data) => {
    const [operations, training] = data.servers;
    for (const [i, id] of packIds.entries()) {
      const n = String(i + 1).padStart(2, '0');
      data.mods.push({ id, name: `Pack Part ${n}`, folder: `@pack_part_${n}`, version: '1.0.0', dir: 'mods/demo_terrain',
                       generated: [{ path: `addons/pack_part_${n}.pbo`, size: 140 << 10 }] });
    }
    data.servers.push(
      { ...operations, id: 3, name: packName, hostname: 'Tavro Demo | Pack', port: 2502, mods: packIds, teamspeak: null },
      { ...training, id: 4, name: longBattlEye, hostname: 'Tavro Demo | Long BattlEye', port: 2602, mods: [9101] },
    );
    for (let id = 5; id <= 12; id++) {
      const n = String(id).padStart(2, '0');
      data.servers.push({ ...operations, id, name: `Demo Server ${n}`, hostname: `Tavro Demo | ${n}`, port: 2300 + id * 100, mods: [9101] });
    }
  });
}

// Runs the table with the desktop's text at `scale` (1: as it comes).
export function stillAt({ scale = 1 } = {}) {
  const size = `860x560${scale === 1 ? '' : `@${scale}`}`;
  let demo;
  let fake;
  let app;

  // Asks for a page of `width` x `height` of its own pixels.
  const pageOf = (width, height) => app.resizeWindowTo(Math.round(width * app.pageZoom), Math.round(height * app.pageZoom));

  before(async () => {
    demo = community();
    fake = await FakeCommunity.start(['--demo', demo]);
    // The relay can't ask yet, and the sessions can't be listed yet: the
    // question's line and the session card come later.
    await fake.command('fail /radio 503');
    await fake.command('fail /sessions 503');
    let steam;
    app = await Launcher.start(`still-${size}`, {
      env: scale === 1 ? {} : { GDK_DPI_SCALE: String(scale) },
      // Room for a page 1180 x 900 of its own pixels at the text's size.
      screen: '1600x1200',
      prepare: (l) => {
        // A player whose home lies deep: the launcher's words of a failed
        // start name the game's folder below it, on several lines.
        l.env.HOME = join(l.env.HOME, 'Users', 'tuesday-and-thursday-evening-operations', 'Games and Tools', 'Steam Library Home');
        mkdirSync(l.env.HOME, { recursive: true });
        steam = SteamFixture.create(l.env.HOME);
      },
      settings: (l) => ({ base_url: fake.url, setup_version: 2, arma_exe: steam.exe, mods_dir: join(l.env.HOME, 'ArmaMods') }),
    });
    await app.resizeWindowTo(860, 560);
    const page = await pageOf(860, 560);
    assert.deepEqual([page.width, page.height], [860, 560], `${size}: the page has 860 x 560 of its own pixels`);
    await app.signIn();
    await selectAndSettle('Demo Operations');
  });
  after(async () => {
    await app?.stop();
    await fake?.stop();
    if (demo) rmSync(demo, { recursive: true, force: true });
  });

  const view = '.server-page';

  async function selectAndSettle(name) {
    await app.selectServer(name);
    await waitFor(
      async () =>
        (await app.textOf(`${view} h1`)) === name &&
        !(await app.textOf(`${view} .strip`))?.startsWith('Checking') &&
        (await app.run('return !!document.querySelector(".server-page .card.list")')),
      `the view of ${name} with its mod list`,
      30000,
    );
  }

  // From now on, after every change of the page and at every frame, where
  // each element that `pick` (script text returning {name: element or null})
  // names stands; `moved(name)` gives every place that differed by more than
  // half a pixel from the first, and the names that went.
  const track = (name, pick) =>
    app.run(
      `const name = arguments[0];
       const pick = () => { ${pick} };
       const w = ((window.__track ??= {})[name] = { first: {}, moves: [], gone: [], on: true });
       const look = () => {
         if (!w.on) return;
         for (const [key, el] of Object.entries(pick())) {
           if (!el || !el.isConnected) {
             if (key in w.first && !w.gone.includes(key)) w.gone.push(key);
             continue;
           }
           const r = el.getBoundingClientRect();
           const at = [r.left, r.top, r.width, r.height];
           const was = w.first[key];
           if (!was) w.first[key] = at;
           else if (at.some((v, i) => Math.abs(v - was[i]) > 0.5))
             w.moves.push(key + ': ' + was.map((v) => v.toFixed(1)) + ' -> ' + at.map((v) => v.toFixed(1)));
         }
       };
       new MutationObserver(look).observe(document.body, { childList: true, subtree: true, characterData: true, attributes: true });
       const frame = () => { look(); if (w.on) requestAnimationFrame(frame); };
       requestAnimationFrame(frame);
       look();
       return Object.keys(w.first);`,
      name,
    );
  const moved = (name) =>
    app.run('const w = window.__track[arguments[0]]; w.on = false; return { moves: w.moves.slice(0, 12), count: w.moves.length, gone: w.gone };', name);

  // What stands at the middle of each line of `phrase` (the first text of
  // `css` that holds it): inside the window and reached there, within `css`.
  const phraseSeen = (css, phrase) =>
    app.run(
      `const [css, phrase] = arguments;
       const root = document.querySelector(css);
       if (!root) return null;
       const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
       for (let node = walker.nextNode(); node; node = walker.nextNode()) {
         const at = node.data.indexOf(phrase);
         if (at < 0) continue;
         const range = document.createRange();
         range.setStart(node, at);
         range.setEnd(node, at + phrase.length);
         return [...range.getClientRects()].filter((r) => r.width > 0).map((r) => {
           const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
           return { top: Math.round(r.top), bottom: Math.round(r.bottom), inside: r.top >= -0.5 && r.bottom <= innerHeight + 1,
                    reached: !!hit && hit.contains(node) };
         });
       }
       return [];`,
      css,
      phrase,
    );

  // The button of `css` captioned `caption`: its centre, and whether a press
  // there reaches it inside the window.
  const button = (css, caption) =>
    app.run(
      `const [css, caption] = arguments;
       const b = [...document.querySelectorAll(css + ' button')].find((b) => (b.textContent.replace(/\\s+/g, ' ').trim() || b.getAttribute('aria-label')) === caption);
       if (!b) return null;
       const r = b.getBoundingClientRect();
       const x = r.left + r.width / 2, y = r.top + r.height / 2;
       const hit = document.elementFromPoint(x, y);
       return { x, y, reached: r.top >= -0.5 && r.bottom <= innerHeight + 1 && !!hit && (hit === b || b.contains(hit)) };`,
      css,
      caption,
    );

  // What a test before left behind goes: the community answers everything
  // again, and the list says so.
  async function fresh() {
    await fake.command('clear');
    await fake.command('release');
    await app.refreshUntil(
      () => app.run('return !document.querySelector("aside .offline") && !document.querySelector("aside .failure")'),
      'the list current',
    );
  }

  // The radio transcripts question at the column's foot, opened from its
  // line in the list's foot (where the relay's question came late).
  async function openQuestion() {
    const asked = () => app.run('return !!document.querySelector(".radio-notice .card")');
    if (!(await asked())) {
      await waitFor(async () => (await asked()) || (await app.textOf('aside .foot'))?.includes('Radio transcripts'), 'the question', 40000);
      if (!(await asked())) await app.clickButton('Choose', '//aside');
    }
    await waitFor(asked, 'the question', 30000);
  }

  test(`${size}: a notice that comes to the server list's foot takes no press aimed at what stood there`, async (t) => {
    await app.recordPageCommands({ answerNull: ['open_url'] });
    // Every frame, the centre of each control of the list's column in sight
    // and what stands there. The moment the foot changes (the first task
    // after it, as a press queued meanwhile), a press at each such point
    // that now meets a notice of the foot; every press that reaches its
    // control is noted.
    await app.run(`
      const aside = () => document.querySelector('aside');
      const w = (window.__foot = { points: [], presses: [], reached: [], kinds: {} });
      const label = (el) => {
        const b = el.closest('button');
        return (b ? b.textContent.replace(/\\s+/g, ' ').trim() || b.getAttribute('aria-label') : el.tagName) +
          ' of ' + (el.closest('.slot')?.dataset.kind ?? '?');
      };
      const frame = () => {
        w.points = [...(aside()?.querySelectorAll('button') ?? [])].flatMap((b) => {
          const r = b.getBoundingClientRect();
          const x = r.left + r.width / 2, y = r.top + r.height / 2;
          const hit = document.elementFromPoint(x, y);
          return hit && b.contains(hit) ? [{ x, y, el: b, name: b.textContent.replace(/\\s+/g, ' ').trim() }] : [];
        });
        requestAnimationFrame(frame);
      };
      requestAnimationFrame(frame);
      // The points as last painted, taken before anything is drawn anew.
      const pressNow = (points) => {
        for (const p of points) {
          const hit = document.elementFromPoint(p.x, p.y);
          const slot = hit?.closest('aside .foot > .slot');
          if (!slot || p.el.contains(hit) || w.kinds[slot.dataset.kind]) continue;
          w.kinds[slot.dataset.kind] = true;
          w.presses.push(p.name + ' -> ' + label(hit));
          const press = new MouseEvent('click', { bubbles: true, cancelable: true, composed: true, view: window, detail: 1, clientX: p.x, clientY: p.y });
          press.atArrival = true;
          hit.dispatchEvent(press);
        }
      };
      window.addEventListener('click', (e) => { if (e.atArrival) w.reached.push(label(e.target)); });
      new MutationObserver(() => {
        const points = w.points;
        setTimeout(() => pressNow(points), 0);
      })
        .observe(document.body, { childList: true, subtree: true, characterData: true, attributes: true });
      return null;`);
    const foot = () => app.run('return { presses: window.__foot.presses, reached: window.__foot.reached }');
    const inFoot = (text) => app.run(`return [...document.querySelectorAll('aside .foot > .slot')].some((s) => s.textContent.includes(arguments[0]))`, text);

    // A join link of another community: its error.
    assert.equal(await app.secondLaunch(['tavro://join?server=1&community=other.example.org']), 0);
    await waitFor(() => inFoot("Couldn't follow"), 'the join error', 30000);
    // The community asks for an update: the offer.
    await fake.command('launcher-release 1.2.0');
    await fake.command('update-request 2030-02-01T10:00:00Z 1.2.0');
    await app.refreshUntil(() => inFoot('Please update'), 'the update offer in the foot');
    // The relay asks: the question's line (the sessions come too).
    await fake.command('clear');
    await waitFor(() => inFoot('Radio transcripts'), 'the radio line', 40000);
    // The server list can't be reached: the list's own notice.
    await fake.command('hang-up /servers');
    await app.refreshUntil(() => inFoot("Can't reach"), 'the offline notice');
    await app.screenshot(`still-${size}-foot`);

    const seen = await foot();
    t.diagnostic(`presses at arrival: ${seen.presses.join('; ')}`);
    for (const kind of ['join', 'update']) {
      assert.ok(seen.presses.some((p) => p.endsWith(` of ${kind}`)), `the ${kind} notice came where a control stood: ${JSON.stringify(seen.presses)}`);
    }
    assert.deepEqual(seen.reached, [], 'no press made as a notice came reached a control of it');
    assert.deepEqual(await app.pageCommands('open_url'), [], 'no page was opened');
    assert.equal(await app.run('return !!document.querySelector(".radio-notice .card")'), false, 'the question did not open');

    // Once the notices have come, they take presses: the join error goes.
    await app.clickButton('Dismiss', '//aside//div[contains(@class, "slot")][contains(., "Couldn\'t follow")]');
    await waitFor(async () => !(await inFoot("Couldn't follow")), 'the join error to go');
    await fake.command('clear');
    await app.refreshUntil(async () => !(await inFoot("Can't reach")), 'the list online again');
  });

  test(`${size}: a launch error with its Details open shows its sentence and "Hide details" first, also after a resize`, async () => {
    await fresh();
    // The question at the column's foot takes its room.
    await openQuestion();
    // A server that uses BattlEye, which this Arma 3 lacks; its mod isn't
    // there, so Play asks first.
    await selectAndSettle(longBattlEye);
    await app.clickButton('Play');
    const box = `${view} > .error-box`;
    const answered = await waitFor(
      async () => ((await app.textOf('[role="dialog"]')) ? 'dialog' : (await app.textOf(box)) ? 'error' : null),
      'what Play answers',
      30000,
    );
    if (answered === 'dialog') await app.clickButton('Play anyway', '//div[@role="dialog"]');
    await waitFor(() => app.textOf(box), 'the launch error', 30000);
    await app.clickButton('Details', `//div[contains(@class, "server-page")]/div[contains(@class, "error-box")]`);
    await waitFor(() => app.textOf(`${box} .cause`), "the launcher's words");
    const sentence = "Arma 3 couldn't start because its BattlEye launcher is missing.";

    const inSight = async (what) => {
      await app.screenshot(`still-${size}-launch-error-${what.replace(/\W+/g, '-')}`);
      const lines = await phraseSeen(box, sentence);
      assert.ok(lines.length > 0 && lines.every((l) => l.inside && l.reached), `the plain sentence is in sight ${what}: ${JSON.stringify(lines)}`);
      const hide = await button(box, 'Hide details');
      assert.ok(hide?.reached, `"Hide details" takes a press at its centre ${what}: ${JSON.stringify(hide)}`);
      const cause = await app.run(`const box = document.querySelector(arguments[0]);
        const c = box.querySelector('.cause').getBoundingClientRect(), b = box.getBoundingClientRect();
        const q = document.querySelector('.radio-notice').getBoundingClientRect();
        const top = Math.max(b.top, c.top), bottom = Math.min(b.bottom, c.bottom, innerHeight);
        const hit = document.elementFromPoint(c.left + c.width / 2, (top + bottom) / 2);
        return { shown: bottom - top, whole: c.height, reached: !!hit && box.querySelector('.cause').contains(hit), end: b.bottom, question: q.top };`, box);
      assert.ok(cause.shown >= Math.min(cause.whole, 30) - 0.5 && cause.reached, `the launcher's words are in sight below them ${what}: ${JSON.stringify(cause)}`);
      assert.ok(cause.end <= cause.question + 0.5, `the box ends above the question ${what}: ${JSON.stringify(cause)}`);
    };
    await inSight('as its Details opened');
    // A resize (taller, then back) lays it out anew.
    await pageOf(860, 700);
    await pageOf(860, 560);
    await waitFor(() => app.run(`return !!document.querySelector(arguments[0] + ' .cause')`, box), 'the Details still open');
    await inSight('after a resize');
  });

  // The mod list's head and its controls, and each row.
  const pickHead = `const head = [...document.querySelectorAll('.server-page .group')].find((g) => g.querySelector('h3')?.textContent === 'Mods');
    const named = (caption) => [...(head?.querySelectorAll('.filter button') ?? [])].find((b) => b.textContent.startsWith(caption)) ?? null;
    return { search: head?.querySelector('.search') ?? null, All: named('All'), 'Needs attention': named('Needs attention') };`;
  const pickRows = `return Object.fromEntries([...document.querySelectorAll('.server-page .card.list .item:not(.dlc)')]
    .map((row) => [row.querySelector('.modname').textContent, row]));`;

  test(`${size}: the mod list's head of a server with more than 8 mods fits the card and keeps its controls through a sync`, async () => {
    await fresh();
    await selectAndSettle(packName);
    await waitFor(async () => (await app.textOf(`${view} .filter`))?.includes('Needs attention'), 'the filter');
    const head = () =>
      app.run(`const head = [...document.querySelectorAll('.server-page .group')].find((g) => g.querySelector('h3')?.textContent === 'Mods');
        const card = head.closest('.card').getBoundingClientRect();
        const count = head.querySelector('h3 + span');
        const lines = (el) => Math.round(el.getBoundingClientRect().height / parseFloat(getComputedStyle(el).lineHeight));
        const past = [...head.querySelectorAll('*')].map((el) => el.getBoundingClientRect()).filter((r) => r.width > 0)
          .map((r) => Math.max(card.left - r.left, r.right - card.right)).reduce((a, b) => Math.max(a, b), 0);
        return { count: count.textContent, lines: lines(count), past: Math.round(past * 10) / 10, height: Math.round(head.getBoundingClientRect().height) };`);
    const drawn = await head();
    await app.screenshot(`still-${size}-mods-head`);
    assert.match(drawn.count, /^10 in load order · 1\.4 MB to download$/);
    assert.equal(drawn.lines, 1, `the count takes one line: ${JSON.stringify(drawn)}`);
    assert.ok(drawn.past <= 0.5, `nothing of the head runs past the card: ${JSON.stringify(drawn)}`);

    // A sync starts (its files held): the size to download goes from the
    // head, and the search field and the filter stay where they are.
    for (const id of packIds) await fake.command(`stall /mods/${id}/files/* 0`);
    await track('head', pickHead);
    await app.clickButton('Sync mods');
    await waitFor(async () => (await app.textOf(`${view} .strip`))?.startsWith('Downloading'), 'the sync to download', 60000);
    await waitFor(async () => (await head()).count === '10 in load order', 'the size to go from the head');
    const seen = await moved('head');
    assert.deepEqual(seen.moves, [], "the head's controls stayed where they were as the sync started");
    assert.deepEqual(seen.gone, [], "the head's controls stayed");
    assert.ok(Math.abs((await head()).height - drawn.height) <= 0.5, 'the head keeps its height');

    await app.clickButton('Cancel', `//div[contains(@class, "server-page")]//div[contains(@class, "strip")]`);
    await waitFor(async () => (await app.textOf(`${view} .strip`))?.includes('sync cancelled'), 'the sync cancelled', 30000);
    await fake.command('clear');
    await fake.command('release');
  });

  test(`${size}: the rows keep their height through a sync, so the cards that came late below the list stay`, async () => {
    await fresh();
    await selectAndSettle(packName);
    // The session card came after the column was drawn: below the mod list.
    await app.refreshUntil(() => app.run('return !!document.querySelector(".server-page .card.session")'), 'the session card');
    assert.ok(
      await app.run(`const list = document.querySelector('.server-page .card.list');
        return !!(list.compareDocumentPosition(document.querySelector('.server-page .card.session')) & Node.DOCUMENT_POSITION_FOLLOWING);`),
      'the session card stands below the mod list',
    );
    for (const id of packIds) await fake.command(`stall /mods/${id}/files/* 0`);
    await track('rows', pickRows);
    await track('cards', `const s = document.querySelector('.server-page .card.session');
      return { 'the session card': s, [s?.querySelector('button')?.textContent ?? 'its button']: s?.querySelector('button') ?? null };`);
    await app.clickButton('Sync mods');
    // Several rows show their download's progress at once.
    await waitFor(async () => (await app.run('return document.querySelectorAll(".server-page .item .mini").length')) >= 2, 'rows downloading', 60000);
    await app.screenshot(`still-${size}-rows-syncing`);
    await fake.command('release');
    await fake.command('clear');
    await waitFor(async () => (await app.textOf(`${view} .strip`))?.startsWith('Ready to play'), 'the sync to end', 90000);
    const rows = await moved('rows');
    const cards = await moved('cards');
    assert.deepEqual(rows.moves, [], 'every row kept its place and height through the sync');
    assert.deepEqual(cards.moves, [], 'the session card stayed where it was');
  });

  test(`${size}: the server view's offline notice stays through a Retry, and nothing below it moves when the list's notice takes over`, async () => {
    await fresh();
    await selectAndSettle('Demo Operations');
    const viewNotice = () => app.run('return !!document.querySelector(".server-page .offline")');
    const listNotice = () => app.run('return !!document.querySelector("aside .offline")');
    // The community goes silent. The view's check first uses the list the
    // launcher kept (for ten seconds), and its mods' checks get no reply,
    // which drops that list; checked again, it finds the silence. The list's
    // own refresh (every 30 s) may find it first: then the community comes
    // back and it goes silent again.
    for (let attempt = 1; ; attempt++) {
      await fake.command('hang-up /mods/*');
      await fake.command('hang-up /servers');
      await waitFor(
        async () => {
          if ((await viewNotice()) || (await listNotice())) return true;
          await app.run(`[...document.querySelectorAll('.server-page .strip button:not([disabled])')].find((b) => b.textContent === 'Re-check')?.click(); return null;`);
          return false;
        },
        'the view to find the community silent',
        40000,
      );
      if (!(await listNotice())) break;
      assert.ok(attempt < 5, "the view finds the community silent before the list's own refresh");
      await fake.command('clear');
      await app.refreshUntil(async () => !(await listNotice()) && !(await viewNotice()), 'the community back');
    }
    await app.clickButton('Details', '//div[contains(@class, "server-page")]//div[contains(@class, "offline")]');
    await waitFor(() => app.textOf(`${view} .offline .cause`), "the notice's Details");
    const below = `const page = document.querySelector('.server-page');
      const kids = [...page.children];
      const at = kids.findIndex((k) => k.querySelector('.offline') || k.classList.contains('offline-place'));
      return Object.fromEntries(kids.slice(at + 1).filter((k) => k.getBoundingClientRect().height > 0)
        .map((k, i) => [i + ' ' + k.className.split(' ')[0], k]));`;
    const watched = await track('below', below);
    assert.ok(watched.length > 0, 'something stands below the notice');
    await track('notice', `return { notice: document.querySelector('.server-page .offline') };`);
    // The notice as it stands through Retry, every 10 ms and after every change.
    await app.run(`const w = (window.__notice = { looks: [], on: true });
      const look = () => {
        if (!w.on) return;
        const notice = document.querySelector('.server-page .offline');
        w.looks.push(notice ? (notice.querySelector('.cause') ? 'open' : 'closed') : document.querySelector('aside .offline') ? 'in the list' : 'none');
      };
      new MutationObserver(look).observe(document.body, { childList: true, subtree: true, characterData: true, attributes: true });
      setInterval(look, 10);
      return null;`);
    await app.recordPageCommands();
    const retry = await button(`${view} .offline`, 'Retry');
    assert.ok(retry?.reached, 'Retry takes a press');
    await app.clickAt(retry.x, retry.y);
    await waitFor(async () => (await app.pageCommands('server_status')).some((c) => c.reply), 'the check to answer', 30000);
    await waitFor(async () => !(await app.textOf(`${view} .strip`))?.startsWith('Checking'), 'the check to end', 30000);
    const looks = await app.run('const w = window.__notice; w.on = false; return [...new Set(w.looks)];');
    // (The list's own refresh may find the silence meanwhile.)
    assert.ok(looks.every((l) => l === 'open' || l === 'in the list'), `the notice stood with its Details open through the Retry: ${looks}`);
    const notice = await moved('notice');
    assert.deepEqual(notice.moves, [], 'the notice stayed where it was');

    // The list's refresh finds the silence too: its notice takes over.
    await app.refreshUntil(() => app.run('return !!document.querySelector("aside .offline")'), "the list's notice");
    assert.equal(await app.run('return !!document.querySelector(".server-page .offline")'), false, 'the screen says it once');
    const seen = await moved('below');
    assert.deepEqual(seen.moves, [], 'nothing below the notice moved through the Retry or as the list took over');
    await app.screenshot(`still-${size}-offline-taken-over`);
    await fake.command('clear');
    await app.refreshUntil(async () => !(await app.run('return !!document.querySelector("aside .offline")')), 'the list online again');
  });

  test(`${size}: a failed save of the radio transcripts choice says so in plain words, whatever the status, and the whole question keeps its height`, async () => {
    await fresh();
    await openQuestion();
    const question = '.radio-notice';
    const shape = () =>
      app.run(`const q = document.querySelector(arguments[0]);
        const at = (b) => { const r = b.getBoundingClientRect(); return [r.left, r.top].map((v) => Math.round(v * 10) / 10); };
        const buttons = [...q.querySelectorAll('button')].filter((b) => ['Keep it on', 'Turn it off'].includes(b.textContent.trim()));
        return { height: Math.round(q.getBoundingClientRect().height * 10) / 10, buttons: buttons.map(at), failed: !!q.querySelector('[role="alert"]') };`, question);
    const ready = () => waitFor(() => app.run(`return [...document.querySelectorAll(arguments[0] + ' button')].some((b) => b.textContent.trim() === 'Keep it on' && !b.disabled)`, question), 'the choice to take a press');
    const failSave = async (status) => {
      await fake.command('clear');
      await fake.command(`fail /radio/consent ${status}`);
      await ready();
      await app.clickButton('Keep it on', '//div[contains(@class, "radio-notice")]');
      await waitFor(async () => (await shape()).failed, 'the failed save', 30000);
    };

    // The whole question (a window above 800 px high), without a failure,
    // at two widths.
    const widths = [860, 1180];
    const plain = {};
    for (const width of widths) {
      await pageOf(width, 900);
      await waitFor(() => app.run('return !document.querySelector(".radio-notice .more")'), 'the whole question');
      await ready();
      plain[width] = await shape();
    }
    // A save the community refuses (its words are shorter than the
    // sentence they stand for), then the window at the other width: the
    // question keeps the height it has there without the failure, and its
    // buttons their places.
    await pageOf(widths[0], 900);
    await failSave(409);
    for (const width of [...widths, widths[0]]) {
      await pageOf(width, 900);
      await ready();
      const now = await shape();
      assert.ok(now.failed, 'the failure still shows');
      assert.ok(Math.abs(now.height - plain[width].height) <= 0.5, `at ${width} px wide the question keeps its height with the failure: ${now.height} against ${plain[width].height}`);
      assert.deepEqual(now.buttons, plain[width].buttons, `at ${width} px wide the choice stays where it is`);
    }
    await app.screenshot(`still-${size}-whole-question-failed`);

    // In the smallest window: the failure's words, the launcher's text
    // (which names the save) behind Details.
    await pageOf(860, 560);
    const told = async (status) => {
      await failSave(status);
      const words = await app.textOf(`${question} [role="alert"]`);
      assert.match(words, /^Couldn't save your radio transcripts setting: [a-z].*\.$/, `the ${status}'s words`);
      assert.ok(!/scripted failure|HTTP/.test(words), `the launcher's text waits behind Details: ${words}`);
      const details = await button(question, 'Details');
      assert.ok(details?.reached, `Details of the ${status} take a press`);
      await app.clickAt(details.x, details.y);
      const cause = await waitFor(() => app.textOf(`${question} .cause`), `the ${status}'s Details`);
      await app.screenshot(`still-${size}-failed-save-${status}`);
      await app.clickAt(details.x, details.y);
      return { words, cause };
    };
    const refused = await told(409);
    assert.equal(refused.cause, "couldn't save your radio transcripts setting: scripted failure");
    const failed = await told(500);
    assert.match(failed.cause, /^saving your radio transcripts setting failed: HTTP 500\b/, 'the text behind Details names the save');
    await fake.command('clear');
  });

  test(`${size}: "Sync finished with errors" is announced`, async () => {
    await fresh();
    await selectAndSettle('Demo Operations');
    // The live regions of the view as the sync starts: a region announces
    // what changes in it, not what it was drawn with.
    await app.run(`window.__live = [...document.querySelectorAll('.server-page [role="status"], .server-page [role="alert"], .server-page [aria-live]')]
      .filter((el) => el.getAttribute('aria-live') !== 'off'); return null;`);
    await fake.command('fail /mods/9102/files/* 500');
    await app.clickButton('Sync mods');
    await waitFor(async () => (await app.textOf(`${view} .strip`))?.startsWith('Sync finished with errors'), 'the failed sync', 60000);
    const said = await app.run(`return window.__live.filter((el) => el.isConnected && el.textContent.includes('Sync finished with errors')).length`);
    assert.ok(said > 0, 'a live region of the view says "Sync finished with errors"');
    await fake.command('clear');
  });
}
