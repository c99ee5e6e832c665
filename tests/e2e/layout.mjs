// The main screen's layout at one window size, as a table of states: the
// window files layout_<size>.test.mjs each run it at one size, with a
// launcher of their own, so the sizes run side by side; the files
// layout_zoom<percent>_<size>.test.mjs run it with the desktop's text
// enlarged (GDK_DPI_SCALE), which zooms the page.
//
// What is drawn with the screen: the update offer above the content, a
// community of 12 servers, the getting-started checklist, TeamSpeak in
// Arma's Proton prefix. What comes later: a failed join in the server list's
// foot, then the radio transcripts question as the list's line (the relay
// can't ask at first) with a session card (the sessions couldn't be listed
// at first), then, once the player opens it, the question at the foot of the
// content (with and without More), whose save fails once; a server of 60
// characters with both hero notes (another server's mods syncing, and the
// ACRE2 plugin to set up); the community going away (the list's offline
// notice, then a join error above it, across two refreshes); a radio that
// only the radio status names, and a sync of the viewed server that starts,
// holds on a file and ends; and at the end every notice of the list's foot
// at once (a join error of many lines, the update offer the community asks
// for on a later refresh, the radio line, the offline notice), one after the
// other, with the servers keeping room for two entries and each notice,
// folded or not, in reach; the update offer's note of a download page opened
// over none of the others; and the window shrunk to its smallest with them.
//
// In every state: Sync mods and Play, whatever they answer (the missing-mods
// dialog with both its buttons, the starting notice, a launch error with
// Details open, Re-check and what it answers), the question's buttons and
// its words of what it sends are inside the window and take a press at their
// centres; and from the moment a control is first in reach, it never moves
// by more than 2 px but when the player's own press changed the screen.
// Presses land where a player's would: at a zoomed page's point times its
// zoom, in window pixels.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { FakeCommunity, Launcher, demoCopy, waitFor } from './harness.mjs';
import { SteamFixture } from './steam.mjs';

// Sixty characters each.
export const longName = 'Tavro Demo Community Operations Server Altis Tuesday Evening';
export const longBattlEye = 'Tavro Demo Community Training Server Stratis BattlEye Nights';

// ACRE2's Workshop id, which the launcher knows the radio by.
const commsId = 751965892;

// A join link for a community of a long address: its error takes many lines.
const farCommunity = 'tuesday-and-thursday-evening-operations-community.altis-stratis-tanoa-livonia-training.example.org';

// The words of the question that say what is sent, and to whom.
const sendsWords = ['your own radio calls', "the community's server"];

// The demo community with 12 servers: the two of the demo, one like its
// operations server and one that uses BattlEye, both with ACRE2 and names of
// 60 characters, and eight more.
function community() {
  return demoCopy('layout', (data) => {
    const [operations, training] = data.servers;
    // The training server's terrain: large files, which a sync fetches slowly.
    const terrain = data.mods.find((m) => m.id === 9104);
    terrain.generated = [1, 2, 3].map((i) => ({ path: `addons/terrain_${i}.pbo`, size: 20 << 20 }));
    data.servers.push(
      { ...operations, id: 3, name: longName, hostname: 'Tavro Demo | Long', port: 2502 },
      { ...training, id: 4, name: longBattlEye, hostname: 'Tavro Demo | Long BattlEye', port: 2602, mods: [9101, 9103], teamspeak: operations.teamspeak },
    );
    for (let id = 5; id <= 12; id++) {
      data.servers.push({ ...operations, id, name: `Demo Server ${id}`, hostname: `Tavro Demo | ${id}`, port: 2300 + id * 100, mods: [9101] });
    }
    // A radio mod whose name doesn't say which radio it is: only the
    // launcher's radio status names it (by its Workshop id), after the view
    // is drawn. Its data file is what a sync of this server fetches.
    data.mods.push({ id: commsId, name: 'Comms Pack', folder: '@comms_pack', version: '1.0.0', dir: 'mods/demo_acre2',
                     generated: [{ path: 'addons/comms_data.pbo', size: 4 << 20 }] });
    // Without a password its facts take one row at 860 px, two with the radio's.
    Object.assign(data.servers.find((s) => s.id === 5), { mods: [9101, commsId], has_password: false, password: null });
    // A server with a mod no other test syncs, for a sync of the viewed server.
    data.servers.find((s) => s.id === 6).mods = [9101, 9102];
  });
}

// Runs the table in a window of `width` x `height` (window pixels: the
// launcher may keep it larger; null: the window the launcher opens), with the
// desktop's text at `scale` (1: as it comes).
export function layoutAt(width, height, { scale = 1 } = {}) {
  const size = `${width ?? 'first'}x${height ?? 'window'}${scale === 1 ? '' : `@${scale}`}`;
  let demo;
  let fake;
  let app;
  // The page's own size, in its pixels.
  let page;

  before(async () => {
    demo = community();
    fake = await FakeCommunity.start(['--demo', demo]);
    // An update the community asks for: drawn above the content with the screen.
    await fake.command('launcher-release 1.2.0');
    await fake.command('update-request 2030-01-01T10:00:00Z 1.2.0');
    // The relay can't ask yet: its question comes later, to the list's foot;
    // and the sessions can't be listed yet: their card comes later too.
    await fake.command('fail /radio 503');
    await fake.command('fail /sessions 503');
    let steam;
    app = await Launcher.start(`layout-${size}`, {
      env: scale === 1 ? {} : { GDK_DPI_SCALE: String(scale) },
      prepare: (l) => {
        steam = SteamFixture.create(l.env.HOME);
        // TeamSpeak 3 in Arma's prefix: the view notes the ACRE2 plugin.
        const client = join(steam.compatData, 'pfx/drive_c/Program Files/TeamSpeak 3 Client');
        mkdirSync(client, { recursive: true });
        writeFileSync(join(client, 'ts3client_win64.exe'), 'MZ');
      },
      settings: (l) => ({ base_url: fake.url, setup_version: 2, arma_exe: steam.exe, mods_dir: join(l.env.HOME, 'ArmaMods') }),
    });
    const first = await app.windowRect();
    page = await app.resizeWindowTo(width ?? first.width, height ?? first.height);
    // The rule's room, whatever the text size.
    assert.ok(page.width >= 860 && page.height >= 560, `${size}: the page has ${page.width} x ${page.height} of its own pixels`);
    if (scale === 1 && width !== null) assert.deepEqual([page.width, page.height], [width, height]);
  });
  after(async () => {
    await app?.stop();
    await fake?.stop();
    if (demo) rmSync(demo, { recursive: true, force: true });
  });

  // Where `css` (the first match; `text`, when given, picks the first whose
  // text holds it) stands: inside the window, reached at its centre, and its
  // buttons named in `buttons` likewise, with their centres. Null when none.
  const sight = (css, buttons = [], text = null) =>
    app.run(
      `const [css, names, text] = arguments;
       const el = [...document.querySelectorAll(css)].find((e) => text === null || e.textContent.includes(text));
       if (!el) return null;
       // A zoomed page may be a fraction of a pixel higher than innerHeight says.
       const inside = (r) => r.width > 0 && r.height > 0 && r.top >= -0.5 && r.left >= -0.5 && r.bottom <= innerHeight + 1 && r.right <= innerWidth + 1;
       const reached = (target, r) => {
         const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
         return !!at && (at === target || target.contains(at));
       };
       const label = (b) => b.textContent.replace(/\\s+/g, ' ').trim() || b.getAttribute('aria-label');
       const r = el.getBoundingClientRect();
       const named = Object.fromEntries(names.map((name) => {
         const b = [...el.querySelectorAll('button')].find((b) => label(b) === name);
         if (!b) return [name, null];
         const c = b.getBoundingClientRect();
         return [name, { inside: inside(c), reached: reached(b, c), x: c.left + c.width / 2, y: c.top + c.height / 2, top: c.top, bottom: c.bottom }];
       }));
       return { top: r.top, bottom: r.bottom, x: r.left + r.width / 2, y: r.top + r.height / 2, window: innerHeight, inside: inside(r), reached: reached(el, r),
                text: el.textContent.replace(/\\s+/g, ' ').trim(), buttons: named };`,
      css,
      buttons,
      text,
    );

  // What a test found wrong; each test goes on to the end of its states and
  // then fails with all of them, so one run tells every fault.
  let problems = [];
  const check = (ok, what) => {
    if (!ok) problems.push(what);
  };
  const noProblems = () => {
    const found = problems;
    problems = [];
    assert.deepEqual(found, [], `${size}: ${found.length} problem(s)`);
  };

  async function inSight(css, buttons, what, text = null) {
    return checkSight(await waitFor(() => sight(css, buttons, text), what, 30000), buttons, what);
  }

  function checkSight(seen, buttons, what) {
    check(seen.inside, `${what} is inside the window (${Math.round(seen.top)}-${Math.round(seen.bottom)} of ${seen.window})`);
    check(seen.reached, `${what} is reached at its centre`);
    for (const name of buttons) {
      const b = seen.buttons[name];
      check(b, `${what} has "${name}"`);
      if (b) check(b.inside && b.reached, `"${name}" of ${what} is in sight and takes a press at its centre (${Math.round(b.top)}-${Math.round(b.bottom)}, reached: ${b.reached})`);
    }
    return seen;
  }

  // Each line of `words` inside `css` (the text as a player reads it, blanks
  // folded): inside the window and not covered, at the middle of each line.
  const wordsSeen = (css, text, words) =>
    app.run(
      `const [css, text, words] = arguments;
       const root = [...document.querySelectorAll(css)].find((e) => text === null || e.textContent.includes(text));
       if (!root) return { missing: css };
       const out = {};
       for (const phrase of words) {
         const shape = new RegExp(phrase.split(' ').map((w) => w.replace(/[.*+?^$()|[\\]\\\\]/g, '\\\\$&')).join('\\\\s+'));
         const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
         let range = null;
         for (let node = walker.nextNode(); node && !range; node = walker.nextNode()) {
           const m = shape.exec(node.data);
           if (!m) continue;
           range = document.createRange();
           range.setStart(node, m.index);
           range.setEnd(node, m.index + m[0].length);
         }
         if (!range) { out[phrase] = { found: false }; continue; }
         const lines = [...range.getClientRects()].filter((r) => r.width > 0);
         out[phrase] = { found: true, lines: lines.map((r) => {
           const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
           return { top: r.top, bottom: r.bottom, inside: r.top >= 0 && r.bottom <= innerHeight + 1 && r.left >= 0 && r.right <= innerWidth + 1,
                    reached: !!at && root.contains(at) && range.intersectsNode(at) };
         }) };
       }
       return out;`,
      css,
      text,
      words,
    );

  async function wordsInSight(css, what, text = null) {
    checkWords(await wordsSeen(css, text, sendsWords), what);
  }

  function checkWords(seen, what) {
    for (const phrase of sendsWords) {
      const w = seen[phrase];
      check(w?.found, `${what} says "${phrase}"`);
      if (w?.found) check(w.lines.length > 0 && w.lines.every((l) => l.inside && l.reached), `"${phrase}" of ${what} is in sight: ${JSON.stringify(w.lines)}`);
    }
  }

  // The question at the foot of the content: its buttons and what it sends.
  async function questionInSight(what) {
    await inSight('.radio-notice .card', ['Keep it on', 'Turn it off'], `the question ${what}`);
    await wordsInSight('.radio-notice .card', `the question ${what}`);
  }

  const view = '.server-page';
  async function actionsInSight(what) {
    await inSight(`${view} .actions`, ['Sync mods', 'Play'], `Sync mods and Play ${what}`);
    await inSight(`${view} .strip`, ['Re-check'], `the status line ${what}`);
  }

  // From now on, notes every control (button, field, link) the moment it is
  // first in reach (inside the window and its own at its centre), and every
  // later place more than 2 px from there. `settle()` takes the places anew
  // after the player's own press has changed the screen.
  const watch = () =>
    app.run(`
      const w = (window.__still = { first: new WeakMap(), moves: [], checks: 0 });
      const label = (el) => (el.textContent.replace(/\\s+/g, ' ').trim() || el.getAttribute('aria-label') || el.tagName) +
        ' in ' + (el.closest('[class]:not(button)')?.className ?? '');
      const reached = (el, r) => {
        if (r.top < 0 || r.left < 0 || r.bottom > innerHeight || r.right > innerWidth) return false;
        const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        return !!at && (at === el || el.contains(at));
      };
      w.check = () => {
        w.checks++;
        for (const el of document.querySelectorAll('.shell button, .shell input, .shell select, .shell a[href]')) {
          const r = el.getBoundingClientRect();
          if (r.width === 0 && r.height === 0) continue;
          const was = w.first.get(el);
          if (!was) {
            if (reached(el, r)) w.first.set(el, [r.left, r.top]);
          } else if (Math.abs(r.left - was[0]) > 2 || Math.abs(r.top - was[1]) > 2) {
            w.moves.push(label(el) + ': ' + was.map(Math.round) + ' -> ' + [r.left, r.top].map(Math.round));
            w.first.set(el, [r.left, r.top]);
          }
        }
      };
      new MutationObserver(() => w.check()).observe(document.body, { childList: true, subtree: true, characterData: true, attributes: true });
      setInterval(() => w.check(), 100);
      return null;`);
  // After the player's own press has changed the screen and what it answers
  // has come: the places are taken anew (what the press moved is no fault).
  const settle = () =>
    app.run('const w = window.__still; w.first = new WeakMap(); w.moves = []; w.check(); return null;');
  async function nothingMoved(what) {
    // One more look, after the page has drawn what came.
    const moves = await app.run('const w = window.__still; w.check(); const m = w.moves; w.moves = []; return m;');
    check(moves.length === 0, `no control in reach moved ${what}: ${moves.join('; ')}`);
  }

  // A press of the server list's Refresh (none while a refresh runs).
  const pressRefresh = () =>
    app.run('document.querySelector("button[aria-label=\\"Refresh servers\\"]:not([disabled])")?.click(); return null;');

  async function selectAndSettle(name) {
    await app.selectServer(name);
    await waitFor(
      async () => (await app.textOf(`${view} h1`)) === name && !(await app.textOf(`${view} .strip`))?.startsWith('Checking'),
      `the view of ${name}`,
      30000,
    );
    // What stands below the hero comes with the view's own checks.
    await waitFor(() => app.run('return !!document.querySelector(".server-page .card.list")'), 'the mod list', 30000);
  }

  test(`${size}: what comes late to the server list moves nothing and says what the question sends`, async (t) => {
    await watch();
    await app.signIn();
    await selectAndSettle('Demo Operations');
    // The update offer stands above the content when the first update check
    // answered while the column waited for it, else (its wait ran out first)
    // in the list's foot; the checklist in the view or below it.
    const offer = await waitFor(
      () =>
        app.run(`const offer = document.querySelector('.shell .update');
          return !!offer && !!document.querySelector('.getting-started') && (offer.closest('aside') ? 'in the foot' : 'above the content');`),
      'the update offer and the checklist',
      30000,
    );
    t.diagnostic(`the update offer: ${offer}`);
    await actionsInSight('as drawn');

    // A join link for another community: its error, in the list's foot.
    assert.equal(await app.secondLaunch(['tavro://join?server=1&community=other.example.org']), 0);
    await waitFor(() => sight('aside .update', ['Dismiss'], "Couldn't follow"), 'the join error', 30000);
    await inSight('aside .update', ['Dismiss'], 'the join error', "Couldn't follow");

    // The relay's next pass asks: the question's line comes to the list's
    // foot; and a refresh lists the sessions: their card comes below the view.
    await fake.command('clear');
    await waitFor(() => sight('aside .update', ['Choose'], 'Radio transcripts'), 'the radio line', 40000);
    await app.refreshUntil(() => app.run('return !!document.querySelector(".card.session")'), 'the session card');
    const line = await inSight('aside .update', ['Choose'], 'the radio line', 'Radio transcripts');
    await inSight('aside .update', ['Dismiss'], 'the join error beside the radio line', "Couldn't follow");
    await actionsInSight('as the radio line and the session card came');
    await app.screenshot(`layout-${size}-late-line`);
    await nothingMoved('as the join error, the radio line and the session card came');
    await wordsInSight('aside .update', 'the radio line', 'Radio transcripts');

    // The player opens the question.
    await app.clickAt(line.buttons.Choose.x, line.buttons.Choose.y);
    await waitFor(() => sight('.radio-notice .card', ['Keep it on']), 'the question', 30000);
    await settle();
    await questionInSight('opened from the line');
    await actionsInSight('with the question open');

    // A save of the choice that fails: both buttons stay where they were,
    // the failure's words whole and in sight beside them, the launcher's
    // text behind Details.
    await fake.command('fail /radio/consent 500');
    const choice = () =>
      app.run(`const card = document.querySelector('.radio-notice .card');
        return ['Keep it on', 'Turn it off'].map((name) => {
          const b = [...card.querySelectorAll('button')].find((b) => b.textContent.trim() === name);
          const r = b.getBoundingClientRect();
          return { name, disabled: b.disabled, box: [r.left, r.top, r.width, r.height].map((v) => Math.round(v * 10) / 10) };
        });`);
    const before = await waitFor(async () => {
      const now = await choice();
      return now.every((b) => !b.disabled) && now;
    }, 'the choice to take a press');
    const keep = await inSight('.radio-notice .card', ['Keep it on'], 'the question before its save');
    await app.clickAt(keep.buttons['Keep it on'].x, keep.buttons['Keep it on'].y);
    await waitFor(() => app.run(`return !!document.querySelector('.radio-notice .card [role="alert"]')`), 'the failed save', 30000);
    const after = await waitFor(async () => {
      const now = await choice();
      return now.every((b) => !b.disabled) && now;
    }, 'the choice to take a press again');
    check(JSON.stringify(after.map((b) => b.box)) === JSON.stringify(before.map((b) => b.box)),
      `both buttons stay where they were as the save failed: ${JSON.stringify(before)} -> ${JSON.stringify(after)}`);
    const failedWords = ["Couldn't save your radio transcripts setting:", 'Try again in a moment.'];
    const seen = await wordsSeen('.radio-notice .card', null, failedWords);
    for (const phrase of failedWords) {
      check(seen[phrase]?.found && seen[phrase].lines.every((l) => l.inside && l.reached), `"${phrase}" of the failed save is whole and in sight: ${JSON.stringify(seen[phrase])}`);
    }
    await questionInSight('beside the failed save');
    await actionsInSight('beside the failed save');
    await app.screenshot(`layout-${size}-failed-save`);
    // (The press changed the sentences beside the choice: More follows them.)
    await settle();
    const details = await inSight('.radio-notice .card', ['Details'], 'the failed save');
    await app.clickAt(details.buttons.Details.x, details.buttons.Details.y);
    await inSight('.radio-notice .cause', [], "the failed save's Details");
    check(JSON.stringify((await choice()).map((b) => b.box)) === JSON.stringify(before.map((b) => b.box)), "both buttons stay where they were as the failure's Details opened");
    await app.screenshot(`layout-${size}-failed-save-details`);
    await fake.command('clear');
    await nothingMoved("as the failed save's Details opened");
    await app.run(`document.querySelector('.radio-notice .card button[aria-expanded="true"]')?.click(); return null;`);
    await settle();
    noProblems();
  });

  test(`${size}: with the question open, both hero notes and a long name, every answer is in sight`, async (t) => {
    // Another server's mods sync, slowly.
    await fake.command('stall /mods/9104/files/* 4096');
    await selectAndSettle('Demo Training');
    await app.clickButton('Sync mods');
    await waitFor(async () => (await app.textOf(`${view} .strip`))?.startsWith('Downloading'), 'the other sync', 60000);

    // A server of 60 characters with both notes: the other sync, and the
    // ACRE2 plugin that a sync sets up.
    await selectAndSettle(longName);
    await waitFor(() => app.run('return document.querySelectorAll(".server-page .notes li").length === 2'), 'both hero notes', 30000);
    await settle();
    await actionsInSight('with a long name and both notes');
    await questionInSight('beside a long name and both notes');
    await app.screenshot(`layout-${size}-long-name`);
    const figures = await app.run(`const r = (css) => document.querySelector(css).getBoundingClientRect();
      return [r('.server-page .hero').bottom, r('.server-page .strip').height, r('.radio-notice .card').top, r('.radio-notice .card').height].map(Math.round);`);
    t.diagnostic(`hero's foot ${figures[0]}, strip ${figures[1]} px, question at ${figures[2]} (${figures[3]} px): ${figures[2] - figures[0]} px for the answers`);

    // Play: the mods aren't there, so the dialog asks; both its buttons in sight.
    await nothingMoved('beside the long name and both notes');
    await app.clickButton('Play');
    let dialog = await inSight('[role="dialog"]', ['Cancel', 'Play anyway'], 'the missing-mods dialog');
    await app.screenshot(`layout-${size}-dialog`);
    await app.clickAt(dialog.buttons.Cancel.x, dialog.buttons.Cancel.y);
    await waitFor(async () => (await sight('[role="dialog"]')) === null, 'the dialog to close');
    await app.clickButton('Play');
    dialog = await inSight('[role="dialog"]', ['Cancel', 'Play anyway'], 'the missing-mods dialog again');
    await app.clickAt(dialog.buttons['Play anyway'].x, dialog.buttons['Play anyway'].y);
    await inSight('.launched', ['Details', 'Dismiss'], 'the starting notice');
    await settle();
    await actionsInSight('beside the starting notice');
    await questionInSight('beside the starting notice');

    // The rest of the question, opened over the server list (a high window
    // shows the whole question, without More).
    await nothingMoved('beside the starting notice');
    if (await sight('.radio-notice .card', ['More']).then((q) => q?.buttons.More)) {
      await app.clickButton('More', '//div[contains(@class, "radio-notice")]');
      await questionInSight('with More open');
      await inSight('.launched', ['Details', 'Dismiss'], 'the starting notice with More open');
      await actionsInSight('with More open');
      await app.screenshot(`layout-${size}-more`);
      await nothingMoved('as More opened over the server list');
      await app.clickButton('Less', '//div[contains(@class, "radio-notice")]');
    } else {
      check(page.height > 800, 'the question is whole only above 800 px');
    }

    // A server that uses BattlEye, which this Arma 3 lacks: the launch error.
    await selectAndSettle(longBattlEye);
    await app.clickButton('Play');
    const answered = await waitFor(
      async () => ((await sight('[role="dialog"]')) ? 'dialog' : (await sight(`${view} .error-box`)) ? 'error' : null),
      'what Play answers',
      30000,
    );
    if (answered === 'dialog') {
      dialog = await inSight('[role="dialog"]', ['Cancel', 'Play anyway'], 'the dialog on the BattlEye server');
      await app.clickAt(dialog.buttons['Play anyway'].x, dialog.buttons['Play anyway'].y);
    }
    const error = await inSight(`${view} .error-box`, ['Details'], 'the launch error', 'BattlEye');
    await settle();
    await actionsInSight('beside the launch error');
    await questionInSight('beside the launch error');
    await app.screenshot(`layout-${size}-launch-error`);
    await nothingMoved('beside the launch error');
    await app.clickAt(error.buttons.Details.x, error.buttons.Details.y);
    await waitFor(() => app.textOf(`${view} .error-box .cause`), 'the launcher’s words');
    // Opened, its plain sentence and "Hide details" stay in sight at the
    // box's top, and the launcher's words below them, above the question: in
    // sight as far as the room leaves them, the rest within the box's own
    // scroll.
    const opened = await app.run(`const box = [...document.querySelectorAll('.server-page .error-box')].find((b) => b.textContent.includes('BattlEye'));
      const cause = box.querySelector('.cause');
      const b = box.getBoundingClientRect(), c = cause.getBoundingClientRect();
      const q = document.querySelector('.radio-notice').getBoundingClientRect();
      const top = Math.max(b.top, c.top), bottom = Math.min(b.bottom, c.bottom, innerHeight);
      const at = document.elementFromPoint(c.left + c.width / 2, (top + bottom) / 2);
      // The sentence: the box's first text.
      const walker = document.createTreeWalker(box, NodeFilter.SHOW_TEXT);
      let words = walker.nextNode();
      while (words && !words.data.trim()) words = walker.nextNode();
      const range = document.createRange();
      range.selectNodeContents(words);
      const lines = [...range.getClientRects()].filter((r) => r.width > 0).map((r) => {
        const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        return r.top >= b.top - 0.5 && r.bottom <= b.bottom + 0.5 && !!hit && hit.contains(words);
      });
      const hide = [...box.querySelectorAll('button')].find((x) => x.textContent.trim() === 'Hide details').getBoundingClientRect();
      const hideAt = document.elementFromPoint(hide.left + hide.width / 2, hide.top + hide.height / 2);
      return { box: b.bottom, question: q.top, shown: bottom - top, cause: c.height, reached: !!at && cause.contains(at),
               scrolls: [box, cause].some((el) => el.scrollHeight > el.clientHeight + 1),
               sentence: lines.length > 0 && lines.every(Boolean), hide: !!hideAt && hideAt.textContent.trim() === 'Hide details' };`);
    check(opened.box <= opened.question + 0.5, `the launch error with its Details open ends above the question (${Math.round(opened.box)}, the question at ${Math.round(opened.question)})`);
    check(opened.sentence && opened.hide, `the launch error's plain sentence and "Hide details" are in sight: ${JSON.stringify(opened)}`);
    check(opened.shown > 0 && opened.reached && (opened.shown >= Math.min(opened.cause, 30) - 0.5 || opened.scrolls),
      `the launcher's words of the launch error are in sight, the rest within the box's scroll: ${JSON.stringify(opened)}`);
    await actionsInSight("beside the launch error's Details");
    await questionInSight("beside the launch error's Details");
    await app.screenshot(`layout-${size}-launch-error-details`);
    await settle();

    // Re-check while the community's server answers with errors: what it
    // answers is in sight, in one box; once the community answers again, a
    // Re-check leaves no box behind.
    await fake.command('fail /servers 503');
    // (A check within two seconds of the last list is answered from the
    // launcher's copy: pressed again until the failure shows.)
    await waitFor(async () => {
      if (await sight(`${view} .error-box`, [], 'server list')) return true;
      const strip = await inSight(`${view} .strip`, ['Re-check'], 'Re-check');
      if (await app.run('return !document.querySelector(".server-page .strip button.link")?.disabled')) {
        await app.clickAt(strip.buttons['Re-check'].x, strip.buttons['Re-check'].y);
      }
      return false;
    }, "Re-check's failure", 30000);
    await waitFor(async () => !(await app.textOf(`${view} .strip`))?.startsWith('Checking'), 'the check to end', 30000);
    await inSight(`${view} .error-box`, ['Details'], "Re-check's failure", 'server list');
    const boxes = await app.run('return [...document.querySelectorAll(".server-page .error-box")].map((b) => b.textContent.replace(/\\s+/g, " ").trim())');
    check(boxes.length === 1, `one box says what Re-check met: ${JSON.stringify(boxes)}`);
    await settle();
    await actionsInSight("beside Re-check's failure");
    await questionInSight("beside Re-check's failure");
    await app.screenshot(`layout-${size}-recheck-failed`);
    await fake.command('clear');
    await fake.command('stall /mods/9104/files/* 4096');
    const strip = await inSight(`${view} .strip`, ['Re-check'], 'Re-check');
    await app.clickAt(strip.buttons['Re-check'].x, strip.buttons['Re-check'].y);
    const cleared = await waitFor(
      async () => (await app.run('return document.querySelectorAll(".server-page .error-box").length')) === 0,
      'no box once the community answers',
      30000,
    ).then(() => true, () => false);
    check(cleared, 'a Re-check once the community answers again leaves no box behind');
    await settle();
    noProblems();
  });

  test(`${size}: the community going away moves nothing and leaves every answer in reach`, async () => {
    const token = (await fake.requests('/servers')).at(-1).authorization.replace(/^Bearer /, '');
    const entries = () =>
      app.run(`return [...document.querySelectorAll('aside button.server')].map((b) => b.getBoundingClientRect())
        .filter((r) => r.top >= 0 && r.bottom <= innerHeight).length`);
    // The join error of the first state goes: the offline notice comes to a
    // foot without it, and another notice comes above it.
    const joinError = await sight('aside .update', ['Dismiss'], "Couldn't follow");
    if (joinError) await app.clickAt(joinError.buttons.Dismiss.x, joinError.buttons.Dismiss.y);
    await waitFor(async () => !(await sight('aside .update', [], "Couldn't follow")), 'the join error to go');
    await settle();
    await fake.stop();
    await app.refreshUntilOffline();
    await inSight('aside .offline', ['Retry', 'Details'], 'the offline notice');
    assert.equal(await app.secondLaunch(['tavro://join?server=1&community=other.example.org']), 0);
    await waitFor(() => sight('aside .update', ['Dismiss'], "Couldn't follow"), 'the join error above the offline notice', 30000);
    await inSight('aside .update', ['Dismiss'], 'the join error with the offline notice', "Couldn't follow");
    check((await entries()) >= 1, 'a server stays in sight');
    await actionsInSight('with the offline notice');
    await nothingMoved('as the offline notice and the join error came');

    // Two refreshes that fail again: the offline notice stays where it
    // stands, and so does every button of the foot.
    await app.recordPageCommands();
    for (const n of [1, 2]) {
      await waitFor(async () => {
        const done = (await app.pageCommands('servers')).filter((c) => c.reply);
        if (done.length >= n) return true;
        if (done.length === (await app.pageCommands('servers')).length) await pressRefresh();
        return false;
      }, `refresh ${n} to end`, 30000);
      await inSight('aside .offline', ['Retry', 'Details'], `the offline notice after refresh ${n}`);
      await inSight('aside .update', ['Dismiss'], `the join error after refresh ${n}`, "Couldn't follow");
      await nothingMoved(`as refresh ${n} failed again`);
    }
    // The relay can't reach the community either, and its question goes
    // whenever the relay next says so: it is looked at as it stands, and a
    // question that went while it was looked at asks nothing any more.
    const question = await sight('.radio-notice .card', ['Keep it on', 'Turn it off']);
    const words = question && (await wordsSeen('.radio-notice .card', null, sendsWords));
    if (question && !words.missing) {
      checkSight(question, ['Keep it on', 'Turn it off'], 'the question with the offline notice');
      checkWords(words, 'the question with the offline notice');
    }
    await app.screenshot(`layout-${size}-offline`);
    await nothingMoved('as the offline notice came');

    // The community back, for what stops it.
    fake = await FakeCommunity.start(['--demo', demo, '--port', new URL(fake.url).port, '--token', token]);
    noProblems();
  });

  test(`${size}: a radio the status names late and a sync of the viewed server move nothing`, async () => {
    // The list answering again (the community came back).
    await app.refreshUntil(async () => !(await app.textOf('aside .offline')), 'the list online again');
    // The relay's next pass asks again (its question may have gone while
    // the community was away), and its line takes room from the servers'
    // part: it comes before the player scrolls the list, as the press that
    // follows would otherwise find the entry half hidden and the driver
    // scroll the list to it.
    await waitFor(
      () =>
        app.run(`return !!document.querySelector('.radio-notice .card') ||
          [...document.querySelectorAll('aside .update, aside .fold')].some((e) => e.textContent.includes('Radio transcripts'))`),
      'the radio question back',
      40000,
    );

    // A server whose mods don't say its radio: the radio status names it
    // after the hero is drawn. What was drawn with the view stays put. (The
    // player scrolls the list to it first.)
    await app.run(`[...document.querySelectorAll('aside button.server')].find((b) => b.textContent.includes('Demo Server 5'))
      .scrollIntoView({ block: 'nearest' }); return null;`);
    await settle();
    await app.selectServer('Demo Server 5');
    await waitFor(
      async () => ((await app.textOf(`${view} .facts`)) ?? '').includes('ACRE2 · TeamSpeak') && (await app.run('return !!document.querySelector(".server-page .card.list")')),
      'the radio named by its status',
      30000,
    );
    await actionsInSight('with the radio named late');
    await nothingMoved('as the radio status named the radio');

    // A sync of the viewed server starts, holds on a file, and ends. Its
    // mod in place has lost the note of its last sync, so the sync checks
    // it again (its file list comes late): "Needs attention" counts both
    // mods, then one again.
    await fake.command('stall /mods/9102/files/* 0');
    await selectAndSettle('Demo Server 6');
    rmSync(join(app.env.HOME, 'ArmaMods', '@demo_core', '.tavro-sync.json'));
    await fake.command('delay /mods/9101/manifest 3000');
    await settle();
    await app.clickButton('Sync mods');
    await waitFor(async () => (await app.textOf(`${view} .filter`))?.includes('Needs attention · 2'), 'both mods counted', 30000);
    await waitFor(async () => (await app.textOf(`${view} .strip`))?.startsWith('Downloading'), 'the sync of this server', 60000);
    await waitFor(async () => (await app.textOf(`${view} .filter`))?.includes('Needs attention · 1'), 'the mod in place checked', 30000);
    await inSight(`${view} .actions`, ['Sync mods', 'Play'], 'Sync mods and Play while this server syncs');
    await inSight(`${view} .strip`, ['Pause', 'Cancel'], 'the sync line');
    await app.screenshot(`layout-${size}-syncing`);
    await nothingMoved('as the sync of this server started');
    await fake.command('clear');
    await fake.command('release');
    await waitFor(
      async () => ((await app.textOf(`${view} .strip`)) ?? '').startsWith('Ready to play'),
      'the sync of this server to end, checked',
      60000,
    );
    await actionsInSight('after this server synced');
    await app.screenshot(`layout-${size}-synced`);
    await nothingMoved('as the sync of this server ended');
    noProblems();
  });

  // The notices that can stand in the server list's foot at once: each with
  // the words its folded line (when it has one) and its whole form hold.
  const footNotices = [
    { what: 'the offline notice', css: 'aside .offline', text: "Can't reach", buttons: ['Retry', 'Details'] },
    { what: 'the join error', css: 'aside .update', text: "Couldn't follow", buttons: ['Dismiss'] },
    { what: 'the update offer', css: 'aside .update', text: 'Please update', buttons: ['Download', 'Later'] },
    { what: 'the radio line', css: 'aside .update', text: 'Radio transcripts', buttons: ['Choose'] },
  ];
  // A notice folded to one line, or null.
  const foldOf = (notice) => sight('aside .fold', [], notice.text);
  const shownNotice = async (notice) => (await sight(notice.css, [], notice.text)) ?? (await foldOf(notice));

  // The height of the list's own scrolling part in sight, and of an entry
  // of one line (a short name).
  const serversPart = () =>
    app.run(`const part = document.querySelector('aside .servers').getBoundingClientRect();
      const entry = [...document.querySelectorAll('aside button.server')].find((b) => b.textContent.includes('Demo Training'));
      return { height: Math.round(Math.min(part.bottom, innerHeight) - Math.max(part.top, 0)), entry: Math.round(entry.getBoundingClientRect().height) };`);
  async function serversInSight(what) {
    const part = await serversPart();
    check(part.height >= 2 * part.entry, `the servers' part keeps room for two servers ${what} (${part.height} px, an entry ${part.entry} px)`);
    return part;
  }

  test(`${size}: every notice of the server list's foot at once leaves two servers in sight and each notice in reach`, async (t) => {
    // From a foot with nothing in it: the radio can't ask for now, the join
    // error of the first test goes, and the update offer is put off.
    await fake.command('fail /radio 503');
    const joinError = await sight('aside .update', ['Dismiss'], "Couldn't follow");
    if (joinError) await app.clickAt(joinError.buttons.Dismiss.x, joinError.buttons.Dismiss.y);
    await app.clickButton('Later');
    await waitFor(
      async () => !(await app.run(`return !!document.querySelector('.radio-notice') || [...document.querySelectorAll('aside .update, aside .fold')].length > 0`)),
      'a foot with nothing in it',
      40000,
    );
    await settle();

    // The failed join of a link for a community of a long address.
    assert.equal(await app.secondLaunch([`tavro://join?server=1&community=${farCommunity}`]), 0);
    await waitFor(() => shownNotice(footNotices[1]), 'the long join error', 30000);
    await nothingMoved('as the long join error came');

    // The community asks for the update on a later refresh (a press of
    // Refresh changes nothing by itself).
    await fake.command('launcher-release 1.2.0');
    await fake.command('update-request 2030-02-01T10:00:00Z 1.2.0');
    await app.refreshUntil(() => shownNotice(footNotices[2]), 'the update offer in the foot');
    await nothingMoved('as the update offer came to the foot');

    // The relay asks again: the radio line.
    await fake.command('clear');
    await waitFor(() => shownNotice(footNotices[3]), 'the radio line', 40000);
    await nothingMoved('as the radio line came');

    // The community's server list can't be reached (its connections close
    // unanswered): the list's own notice. The relay still gets its answers,
    // so the radio line stays for every look below; with the whole
    // community gone, the relay's next pass would take it away.
    await fake.command('hang-up /servers');
    await app.refreshUntil(() => shownNotice(footNotices[0]), 'the offline notice');
    await nothingMoved('as the offline notice came');
    await app.screenshot(`layout-${size}-every-foot-notice`);

    const part = await serversInSight('with every notice of the foot');
    t.diagnostic(`the servers' part with every notice of the foot: ${part.height} px`);
    for (const notice of footNotices) {
      check(await shownNotice(notice), `${notice.what} is in the foot`);
      if (await foldOf(notice)) await inSight('aside .fold', [], `the folded line of ${notice.what}`, notice.text);
    }
    await actionsInSight('with every notice of the foot');

    // Each notice's own buttons take a press, its folded line opened first.
    for (const notice of footNotices) {
      if (await foldOf(notice)) {
        const line = await inSight('aside .fold', [], `the folded line of ${notice.what}`, notice.text);
        await app.clickAt(line.x, line.y);
        await waitFor(() => sight(notice.css, [], notice.text), `${notice.what} opened`);
        await settle();
      }
      await inSight(notice.css, notice.buttons, notice.what, notice.text);
      await serversInSight(`with ${notice.what} open`);
    }
    if (await sight('aside .update', ['Choose'], 'Radio transcripts')) await wordsInSight('aside .update', 'the radio line', 'Radio transcripts');

    // The update offer's Download, with the radio line above it: its note
    // that the browser has the page covers no other notice.
    const offer = footNotices[2];
    if (await foldOf(offer)) {
      const line = await inSight('aside .fold', [], 'the folded line of the update offer', offer.text);
      await app.clickAt(line.x, line.y);
      await waitFor(() => sight(offer.css, [], offer.text), 'the update offer opened');
    }
    const above = await app.run(`const slots = [...document.querySelectorAll('aside .foot > .slot')];
      return slots.findIndex((s) => s.dataset.kind === 'radio') < slots.findIndex((s) => s.dataset.kind === 'update');`);
    check(above, 'the radio line stands above the update offer');
    await app.recordPageCommands({ answerNull: ['open_url'] });
    const download = await inSight(offer.css, ['Download'], offer.what, offer.text);
    await app.clickAt(download.buttons.Download.x, download.buttons.Download.y);
    const tip = await waitFor(
      () =>
        app.run(`const note = document.querySelector('aside .update .opened');
          if (!note) return null;
          const n = note.getBoundingClientRect();
          const meets = (r) => r.left < n.right && n.left < r.right && r.top < n.bottom && n.top < r.bottom;
          const own = note.closest('.slot');
          const others = [...document.querySelectorAll('aside .foot > .slot')].filter((s) => s !== own);
          const covered = others.filter((s) => [...s.querySelectorAll('button, strong, span, p')].some((e) => meets(e.getBoundingClientRect())))
            .map((s) => s.dataset.kind);
          const o = own.getBoundingClientRect();
          return { covered, inside: n.left >= o.left - 0.5 && n.right <= o.right + 0.5 && n.top >= o.top - 0.5 && n.bottom <= o.bottom + 0.5,
                   whole: note.scrollWidth <= note.clientWidth + 1, text: note.textContent };`),
      "the update offer's note",
    );
    check(tip.covered.length === 0 && tip.inside && tip.whole, `the note that the browser has the page lies on the offer only, whole: ${JSON.stringify(tip)}`);
    await inSight(offer.css, ['Download', 'Later'], 'the update offer with its note', offer.text);
    await app.screenshot(`layout-${size}-update-note`);
    await waitFor(() => app.run('return !document.querySelector("aside .opened")'), 'the note to go');

    // The window shrinks to its smallest with every notice there: the
    // notices that no longer fit fold, and each is still in reach.
    if (page.height > 560) {
      const shrunk = await app.resizeWindowTo(860, 560);
      check(shrunk.height === 560, `the smallest window holds 560 px of the page (${shrunk.height})`);
      await serversInSight('with every notice of the foot, shrunk');
      for (const notice of footNotices) {
        if (await foldOf(notice)) await inSight('aside .fold', [], `the folded line of ${notice.what}, shrunk`, notice.text);
        else await inSight(notice.css, notice.buttons, `${notice.what}, shrunk`, notice.text);
      }
      await actionsInSight('with every notice of the foot, shrunk');
      await app.screenshot(`layout-${size}-every-foot-notice-shrunk`);
      page = await app.resizeWindowTo(page.window.width, page.window.height);
    }

    await fake.command('clear');
    noProblems();
  });
}
