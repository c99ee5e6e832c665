// A new player on a machine without Steam, in the smallest window (860 x 560):
// the setup says that Arma 3 wasn't found as guidance, not as an error, until
// the player gives the path; long paths show their ends; every step fits the
// window's width and can be left both ways, its card and buttons staying
// where they are from step to step; the main screen's controls stay where
// they are first drawn, the radio transcripts notice waiting, compact, at
// its foot; then the getting-started checklist reads as rows of text, only
// the done ones muted.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { FakeCommunity, Launcher, waitFor } from './harness.mjs';

let fake;
let app;
let armaExe;

before(async () => {
  fake = await FakeCommunity.start();
  // The radio relay learns whether the community has transcripts on only
  // when the test lets it, after the main screen is drawn.
  await fake.command('fail /radio 404');
  app = await Launcher.start('setup-small', {
    prepare: (l) => {
      // Arma 3 copied by hand, outside any Steam library, deep enough that
      // its path is longer than the field.
      const folder = join(l.env.HOME, 'Games/Steam library copied from the old computer/steamapps/common/Arma 3');
      mkdirSync(folder, { recursive: true });
      armaExe = join(folder, 'arma3_x64.exe');
      writeFileSync(armaExe, 'MZ');
    },
    settings: () => ({ base_url: fake.url }),
  });
  await app.resizeWindow(860, 560);
  await app.signIn();
  await app.waitForText('Step 1 of 7');
});
after(async () => {
  await app?.stop();
  await fake?.stop();
});

const steps = ['Arma 3', 'Proton', 'Mods you already have', 'Arma profile', 'TeamSpeak', 'Download speed', 'All set'];
const heading = () => app.run('return document.querySelector(".wizard .main h1")?.textContent ?? null');
const footButton = (caption) =>
  `//div[contains(@class, "foot")]/button[normalize-space()="${caption}" and not(@disabled)]`;

// How the step lies in the window, with the foot's button `caption` scrolled
// into view as a player would scroll to it.
const layout = (caption) =>
  app.run(
    `const wizard = document.querySelector('.wizard');
     const card = wizard.querySelector('.panel').getBoundingClientRect();
     const button = [...wizard.querySelectorAll('.foot button')].find((b) => b.textContent.trim() === arguments[0]);
     button.scrollIntoView({ block: 'nearest' });
     const r = button.getBoundingClientRect();
     const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
     return { width: innerWidth, height: innerHeight, scrollWidth: wizard.scrollWidth, clientWidth: wizard.clientWidth,
              page: document.documentElement.scrollWidth, card: { left: card.left, right: card.right },
              button: { top: r.top, bottom: r.bottom, left: r.left, right: r.right }, reached: button.contains(hit) };`,
    caption,
  );

async function assertFits(step, caption) {
  const l = await layout(caption);
  const where = `${step}, "${caption}"`;
  assert.deepEqual([l.width, l.height], [860, 560]);
  assert.ok(l.scrollWidth <= l.clientWidth, `${where}: nothing runs past the window's width (${l.scrollWidth} in ${l.clientWidth})`);
  assert.ok(l.page <= l.width, `${where}: the page doesn't scroll sideways`);
  assert.ok(l.card.left >= 0 && l.card.right <= l.width, `${where}: the card lies within the window (${l.card.left} to ${l.card.right})`);
  // Scroll offsets are whole pixels; the layout is not.
  const b = l.button;
  const inside = b.top >= -1 && b.bottom <= l.height + 1 && b.left >= -1 && b.right <= l.width + 1;
  assert.ok(inside, `${where}: the button scrolls into the window (${JSON.stringify(b)})`);
  assert.ok(l.reached, `${where}: the button is what a click there reaches`);
}

// Where the card and the foot's buttons lie on each step: the same on all.
const places = [];
async function notePlaces(step) {
  const p = await app.run(`
    const wizard = document.querySelector('.wizard');
    const box = (el) => { const r = el.getBoundingClientRect(); return [Math.round(r.left), Math.round(r.top), Math.round(r.right), Math.round(r.bottom)]; };
    return { card: box(wizard.querySelector('.panel')), foot: box(wizard.querySelector('.foot')),
             primary: box(wizard.querySelector('.foot .primary')) };`);
  places.push({ step, ...p });
}

async function press(step, caption, expected) {
  await notePlaces(step);
  await assertFits(step, caption);
  await app.clickWhere(footButton(caption), `"${caption}" on ${step}`);
  await waitFor(async () => (await heading()) === expected, `the step "${expected}"`);
}

test('without Steam, the first step says Arma 3 was not found as guidance', async () => {
  const miss = "Couldn't find Arma 3 in Steam's libraries. Browse to arma3_x64.exe instead.";
  await app.waitForText(miss);
  const shown = await app.run(`
    const box = [...document.querySelectorAll('.wizard .body div')].find((d) => d.textContent.trim() === arguments[0]);
    return { classes: [...box.classList], colour: getComputedStyle(box).color, errors: document.querySelectorAll('.error-box').length };`,
  miss);
  assert.deepEqual(shown, { classes: ['warn-box'], colour: 'rgb(251, 191, 36)', errors: 0 });
  await app.screenshot('arma-not-found');
});

test('the guidance goes once the player gives the path, and long paths show their ends', async () => {
  await app.type('#arma-exe', armaExe);
  await waitFor(async () => !(await app.text()).includes("Couldn't find Arma 3"), 'the guidance to go');
  // The mods folder filled in by the page, not typed: the field isn't focused.
  await app.clickButton('Use a folder next to Arma 3');
  const modsDir = join(armaExe, '..', '!Tavro');
  await waitFor(
    async () => (await app.run('return document.getElementById("mods-dir").value')) === modsDir,
    'the mods folder next to Arma 3',
  );
  const fields = () =>
    app.run(`return ['arma-exe', 'mods-dir'].map((id) => {
      const f = document.getElementById(id);
      return { id, focused: document.activeElement === f, title: f.title, value: f.value,
               hidden: f.scrollWidth - f.clientWidth, scrolled: f.scrollLeft };
    });`);
  // Drawn once the engine has laid the new value out.
  const shown = await waitFor(async () => {
    const now = await fields();
    return now.every((f) => f.hidden > 0 && Math.abs(f.scrolled - f.hidden) <= 1) && now;
  }, 'both fields showing their ends').catch(async (err) => {
    throw new Error(`${err.message}: ${JSON.stringify(await fields())}`);
  });
  for (const f of shown) {
    assert.equal(f.focused, false, f.id);
    assert.equal(f.title, f.value, `${f.id}: the whole path on hover`);
  }
  await app.screenshot('path-ends');
});

test('at 860 x 560 every step fits, and Back and Next work on each to the end', async () => {
  for (const [i, step] of steps.entries()) {
    assert.equal(await heading(), step);
    if (i > 0) {
      await press(step, 'Back', steps[i - 1]);
      const caption = steps[i - 1] === 'Download speed' ? 'Skip' : 'Next';
      await press(steps[i - 1], caption, step);
    }
    await app.screenshot(`step-${i + 1}`);
    if (i < steps.length - 1) await press(step, step === 'Download speed' ? 'Skip' : 'Next', steps[i + 1]);
  }
  await notePlaces('All set');
  await assertFits('All set', 'Start');
  // The card, its foot and the button in it never moved ("Skip" and "Start"
  // are narrower than "Next": the button keeps its right edge).
  for (const p of places) {
    for (const part of ['card', 'foot']) {
      assert.deepEqual(p[part], places[0][part], `${p.step}: the ${part} where it was on the first step`);
    }
    assert.deepEqual(p.primary.slice(1), places[0].primary.slice(1), `${p.step}: the primary button's top, right and bottom`);
  }
  await watchControls();
  await app.clickWhere(footButton('Start'), '"Start"');
  await app.waitForText('Demo Operations');
  const settings = app.settings();
  assert.equal(settings.setup_version, 2);
  assert.equal(settings.arma_exe, armaExe);
});

// Notes, on every change of the page and every frame, where each control of
// the main screen is; a control that moves after it was first drawn, where
// the player can see it (inside the window before or after), is kept in
// window.__moved. The radio transcripts notice's own controls come and go
// with it.
function watchControls() {
  return app.run(`
    const first = new Map();
    window.__moved = [];
    const label = (el) => (el.getAttribute('aria-label') || el.textContent || el.id || el.tagName).replace(/\\s+/g, ' ').trim();
    const check = () => {
      for (const el of document.querySelectorAll('.shell button, .shell input, .shell select')) {
        if (el.closest('.radio-notice')) continue;
        const r = el.getBoundingClientRect();
        if (r.width === 0 && r.height === 0) continue;
        const at = [Math.round(r.left), Math.round(r.top), Math.round(r.bottom)];
        const seen = (p) => p[2] > 0 && p[1] < innerHeight;
        const was = first.get(el);
        if (!was) first.set(el, at);
        else if (Math.abs(was[0] - at[0]) > 1 || Math.abs(was[1] - at[1]) > 1) {
          if (seen(was) || seen(at)) window.__moved.push({ control: label(el), from: was, to: at });
          first.set(el, at);
        }
      }
    };
    new MutationObserver(check).observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
    const frame = () => { check(); requestAnimationFrame(frame); };
    requestAnimationFrame(frame);
    return null;`);
}

test('the main screen keeps its controls where they were first drawn; a late radio notice waits in the server list', async () => {
  // The radio relay learns on one of its next passes that the community has
  // transcripts on: the notice comes long after the screen, as a line at the
  // server list's foot, and opens at the window's foot when the player asks.
  assert.equal(await app.run('return document.querySelector(".radio-notice .card")'), null);
  await fake.command('clear');
  await waitFor(async () => (await app.textOf('aside'))?.includes('Radio transcripts'), 'the radio transcripts line', 60000);
  assert.equal(await app.run('return document.querySelector(".radio-notice .card")'), null, 'not over the screen');
  // And everything the screen waits for has come.
  await waitFor(async () => (await app.text()).includes('Operation Lantern') && (await app.text()).includes('Getting started'), 'the session and the checklist');
  await waitFor(() => app.run('return !document.querySelector(".strip .spin")'), 'the server view checked');
  assert.deepEqual(await app.run('return window.__moved'), [], 'no control moved once shown');
  await app.clickButton('Choose', '//aside');

  // The banner, and what its "More" opened: where it stands and its words.
  const notice = () =>
    app.run(`
      const card = document.querySelector('.radio-notice .card'), r = card.getBoundingClientRect();
      const text = (el) => el.textContent.replace(/\\s+/g, ' ').trim();
      const more = [...card.querySelectorAll('button')].find((b) => /^(More|Less)$/.test(b.textContent.trim()));
      const panel = document.querySelector('.more-text');
      const list = document.querySelector('aside').getBoundingClientRect(), p = panel?.getBoundingClientRect();
      return { top: r.top, bottom: r.bottom, height: r.height, more: more ? more.textContent.trim() : null,
               first: text(card.querySelector(':scope > p')).replace(/ (More|Less)$/, ''),
               rest: panel ? [...panel.querySelectorAll('p')].map(text) : null,
               overList: p ? p.left >= list.left - 0.5 && p.right <= list.right + 0.5 && p.top >= 0 && p.bottom <= innerHeight + 0.5 : null };`);
  const small = await notice();
  assert.equal(Math.round(small.bottom), 560, 'at the foot of the window');
  assert.ok(small.height <= 560 * 0.2, `compact in a low window (${small.height} px)`);
  assert.equal(small.rest, null, 'the rest folded');
  assert.equal(small.more, 'More');
  await app.screenshot('main-screen-radio-notice');

  await app.clickButton('More', '//div[contains(@class, "radio-notice")]');
  const open = await waitFor(async () => {
    const n = await notice();
    return n.rest !== null && n;
  }, 'the rest of the question');
  assert.equal(open.more, 'Less');
  assert.equal(open.overList, true, 'the rest stands over the server list, inside the window');
  assert.deepEqual(open.bottom, small.bottom, 'the banner stayed where it was');
  // The panel's own words, whole, as in Settings.
  assert.deepEqual([`${open.first} ${open.rest[0]}`, open.rest[1]], [
    "The community writes out ACRE2 radio calls on mission replays, so everyone can read back what was said on the net. For that, the launcher sends the audio of your own radio calls to the community's server, where it is turned into text and the audio is deleted after a few days. Anyone who can watch the replay can read the text.",
    "Only radio calls are sent: the stretches the game server logged as you pressing a radio key. Talking in TeamSpeak or to people near you in game is never sent. The launcher installs a small TeamSpeak plugin next to ACRE2's; it keeps only the last 15 seconds of what you send, in memory, and only while you're on the server. You can switch this off here or in your settings on the website at any time; switching it off deletes your clips.",
  ]);
  await app.screenshot('main-screen-radio-more');
  assert.deepEqual(await app.run('return window.__moved'), [], 'opening it moved nothing either');
});

test('the getting-started checklist is rows of text, only the done ones muted', async () => {
  // The report after the setup tells the community Arma 3 is set.
  await waitFor(
    async () => /^Getting started · 1 of 5 done$/i.test(await app.findText('section.getting-started .eyebrow')),
    'the checklist with the report',
  );
  const rows = await app.run(`
    return [...document.querySelectorAll('section.getting-started .items li')].map((li) => {
      const s = getComputedStyle(li.querySelector('.label'));
      return { done: li.classList.contains('done'), size: s.fontSize, transform: s.textTransform,
               spacing: s.letterSpacing, family: s.fontFamily, colour: s.color };
    });`);
  assert.equal(rows.length, 5);
  assert.equal(rows.filter((r) => r.done).length, 1);
  for (const r of rows) {
    assert.equal(r.size, '13px');
    assert.equal(r.transform, 'none');
    assert.equal(r.spacing, 'normal');
    assert.match(r.family, /^"DM Sans Variable"/);
    assert.equal(r.colour, r.done ? 'rgb(113, 113, 122)' : 'rgb(244, 244, 245)', `a ${r.done ? 'done' : 'waiting'} row`);
  }
  await app.screenshot('checklist');
});
