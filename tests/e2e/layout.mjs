// The main screen's layout at one window size, as a table of states: the
// window files layout_<size>.test.mjs each run it at one size, with a
// launcher of their own, so the sizes run side by side.
//
// What is drawn with the screen: the update offer above the content, a
// community of 12 servers, the getting-started checklist and a session card,
// TeamSpeak in Arma's Proton prefix. What comes later: a failed join in the
// server list's foot, then the radio transcripts question as the list's line
// (the relay can't ask at first), then, once the player opens it, the
// question at the foot of the content (with and without More); a server of
// 60 characters with both hero notes (another server's mods syncing, and the
// ACRE2 plugin to set up); and at the end the community going away (the
// list's offline notice).
//
// In every state: Sync mods and Play, whatever they answer (the missing-mods
// dialog with both its buttons, the starting notice, a launch error with
// Details, Re-check and what it answers), the question's buttons and its
// words of what it sends are inside the window and take a press at their
// centres; and from the moment a control is first in reach, it never moves
// by more than 2 px but when the player's own press changed the screen.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { FakeCommunity, Launcher, demoCopy, waitFor } from './harness.mjs';
import { SteamFixture } from './steam.mjs';

// Sixty characters each.
export const longName = 'Tavro Demo Community Operations Server Altis Tuesday Evening';
export const longBattlEye = 'Tavro Demo Community Training Server Stratis BattlEye Nights';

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
  });
}

// Runs the table at `width` x `height`.
export function layoutAt(width, height) {
  const size = `${width}x${height}`;
  let demo;
  let fake;
  let app;
  let token;

  before(async () => {
    demo = community();
    fake = await FakeCommunity.start(['--demo', demo]);
    // An update the community asks for: drawn above the content with the screen.
    await fake.command('launcher-release 1.2.0');
    await fake.command('update-request 2030-01-01T10:00:00Z 1.2.0');
    // The relay can't ask yet: its question comes later, to the list's foot.
    await fake.command('fail /radio 503');
    let steam;
    app = await Launcher.start(`layout-${size}`, {
      prepare: (l) => {
        steam = SteamFixture.create(l.env.HOME);
        // TeamSpeak 3 in Arma's prefix: the view notes the ACRE2 plugin.
        const client = join(steam.compatData, 'pfx/drive_c/Program Files/TeamSpeak 3 Client');
        mkdirSync(client, { recursive: true });
        writeFileSync(join(client, 'ts3client_win64.exe'), 'MZ');
      },
      settings: (l) => ({ base_url: fake.url, setup_version: 2, arma_exe: steam.exe, mods_dir: join(l.env.HOME, 'ArmaMods') }),
    });
    await app.resizeWindow(width, height);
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
       const inside = (r) => r.width > 0 && r.height > 0 && r.top >= -0.5 && r.left >= -0.5 && r.bottom <= innerHeight + 0.5 && r.right <= innerWidth + 0.5;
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
       return { top: r.top, bottom: r.bottom, window: innerHeight, inside: inside(r), reached: reached(el, r),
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
    const seen = await waitFor(() => sight(css, buttons, text), what, 30000);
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
           return { top: r.top, bottom: r.bottom, inside: r.top >= 0 && r.bottom <= innerHeight && r.left >= 0 && r.right <= innerWidth,
                    reached: !!at && root.contains(at) && range.intersectsNode(at) };
         }) };
       }
       return out;`,
      css,
      text,
      words,
    );

  async function wordsInSight(css, what, text = null) {
    const seen = await wordsSeen(css, text, sendsWords);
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

  test(`${size}: what comes late to the server list moves nothing and says what the question sends`, async () => {
    await watch();
    await app.signIn();
    await selectAndSettle('Demo Operations');
    await waitFor(
      () =>
        app.run(`return !!document.querySelector('.shell .update:not(.compact)') && !!document.querySelector('.getting-started')
          && !!document.querySelector('.card.session')`),
      'the update offer, the checklist and the session card',
      30000,
    );
    await actionsInSight('as drawn');

    // A join link for another community: its error, in the list's foot.
    assert.equal(await app.secondLaunch(['tavro://join?server=1&community=other.example.org']), 0);
    await waitFor(() => sight('aside .update', ['Dismiss'], "Couldn't follow"), 'the join error', 30000);
    await inSight('aside .update', ['Dismiss'], 'the join error', "Couldn't follow");

    // The relay's next pass asks: the question's line comes to the list's foot.
    await fake.command('clear');
    await waitFor(() => sight('aside .update', ['Choose'], 'Radio transcripts'), 'the radio line', 40000);
    const line = await inSight('aside .update', ['Choose'], 'the radio line', 'Radio transcripts');
    await inSight('aside .update', ['Dismiss'], 'the join error beside the radio line', "Couldn't follow");
    await actionsInSight('as the radio line came');
    await app.screenshot(`layout-${size}-late-line`);
    await nothingMoved('as the join error and the radio line came');
    await wordsInSight('aside .update', 'the radio line', 'Radio transcripts');

    // The player opens the question.
    await app.clickAt(line.buttons.Choose.x, line.buttons.Choose.y);
    await waitFor(() => sight('.radio-notice .card', ['Keep it on']), 'the question', 30000);
    await settle();
    await questionInSight('opened from the line');
    await actionsInSight('with the question open');
    noProblems();
  });

  test(`${size}: with the question open, both hero notes and a long name, every answer is in sight`, async () => {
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
      check(height > 800, 'the question is whole only above 800 px');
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
    token = (await fake.requests('/servers')).at(-1).authorization.replace(/^Bearer /, '');
    const entries = () =>
      app.run(`return [...document.querySelectorAll('aside button.server')].map((b) => b.getBoundingClientRect())
        .filter((r) => r.top >= 0 && r.bottom <= innerHeight).length`);
    await fake.stop();
    await app.refreshUntilOffline();
    await inSight('aside .offline', ['Retry', 'Details'], 'the offline notice');
    await inSight('aside .update', ['Dismiss'], 'the join error with the offline notice', "Couldn't follow");
    check((await entries()) >= 1, 'a server stays in sight');
    await actionsInSight('with the offline notice');
    // The relay can't reach the community either: its question may be gone.
    if (await sight('.radio-notice .card')) await questionInSight('with the offline notice');
    await app.screenshot(`layout-${size}-offline`);
    await nothingMoved('as the offline notice came');

    // The community back, for what stops it.
    fake = await FakeCommunity.start(['--demo', demo, '--port', new URL(fake.url).port, '--token', token]);
    noProblems();
  });
}
