// The page's look at the real window, where the engine lays it out and draws
// it: the header at the smallest window with long names and in a wider one,
// placeholders in the theme's muted colour, native controls in the dark
// colour scheme, one look for every field's caption, and check boxes and
// drop-down boxes drawn in the theme.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { FakeCommunity, Launcher, demoCopy, waitFor } from './harness.mjs';

const community = 'The Combined Tactical Operations Community of Northern Europe';
const player = 'Sergeant Maximilian Featherstonehaugh-Worthington';
const hostname = 'Tavro Demo | Operations | Altis | Tuesdays and Thursdays from 19:00 UTC, all welcome';

let demo;
let fake;
let app;

before(async () => {
  // The demo community under long names.
  demo = demoCopy('look', (data) => {
    data.info.name = community;
    data.player.name = player;
    data.servers[0].hostname = hostname;
  });

  fake = await FakeCommunity.start(['--demo', demo]);
  app = await Launcher.start('look', { settings: { base_url: fake.url, setup_version: 2 } });
  await app.signIn();
  await app.waitForText('Demo Operations');
  await waitFor(async () => (await app.text()).includes(player), 'the player’s name');
});
after(async () => {
  await app?.stop();
  await fake?.stop();
  if (demo) rmSync(demo, { recursive: true, force: true });
});

// The header's parts as the engine laid them out.
const headerBoxes = () =>
  app.run(`
    const header = document.querySelector('header');
    const box = (el) => { const r = el.getBoundingClientRect(); return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width }; };
    const nav = header.querySelector('.tabs');
    return {
      viewport: window.innerWidth,
      header: { ...box(header), scrollWidth: header.scrollWidth, clientWidth: header.clientWidth },
      brand: box(header.querySelector('.brand')),
      community: { ...box(header.querySelector('.community')), scrollWidth: header.querySelector('.community').scrollWidth, clientWidth: header.querySelector('.community').clientWidth },
      tabs: { ...box(nav), scrollWidth: nav.scrollWidth, clientWidth: nav.clientWidth, overflowX: getComputedStyle(nav).overflowX },
      tabButtons: [...nav.querySelectorAll('button')].map((b) => ({ text: b.textContent, ...box(b), scrollWidth: b.scrollWidth, clientWidth: b.clientWidth })),
      help: box(header.querySelector('button[aria-label="Help"]')),
      account: box(header.querySelector('.account-btn')),
      who: { ...box(header.querySelector('.who')), scrollWidth: header.querySelector('.who').scrollWidth, clientWidth: header.querySelector('.who').clientWidth },
      avatar: box(header.querySelector('.initial, .avatar')),
    };`);

const inside = (inner, outer) => inner.left >= outer.left - 0.5 && inner.right <= outer.right + 0.5;

test('at the smallest window the tabs show whole and the long names give way', async () => {
  const wide = await headerBoxes();
  await app.resizeWindow(860, 560);
  const b = await headerBoxes();
  await app.screenshot('header-860');

  assert.ok(b.header.scrollWidth <= b.header.clientWidth, 'nothing runs past the header');
  assert.ok(b.tabs.scrollWidth <= b.tabs.clientWidth, `the tabs don't scroll (${b.tabs.scrollWidth} in ${b.tabs.clientWidth})`);
  assert.deepEqual(
    b.tabButtons.map((t) => t.text),
    ['Servers', 'Tracker', 'Settings'],
  );
  for (const [i, tab] of b.tabButtons.entries()) {
    assert.ok(inside(tab, b.tabs), `${tab.text} lies within the tab row`);
    assert.ok(tab.scrollWidth <= tab.clientWidth, `${tab.text} isn't cut`);
    assert.ok(Math.abs(tab.width - wide.tabButtons[i].width) < 0.5, `${tab.text} keeps its width`);
  }
  // Left to right without overlap, all inside the window.
  const order = [b.brand, b.tabs, b.help, b.account];
  for (let i = 1; i < order.length; i++) assert.ok(order[i - 1].right <= order[i].left + 0.5, `part ${i} overlaps the one before`);
  assert.ok(b.account.right <= b.viewport, 'the account button ends inside the window');

  // The names are what gave way: cut with an ellipsis, the logo and the avatar whole.
  assert.ok(b.community.scrollWidth > b.community.clientWidth, 'the community name is cut');
  assert.ok(b.who.scrollWidth > b.who.clientWidth, 'the player name is cut');
  assert.ok(b.community.width + b.who.width < wide.community.width + wide.who.width, 'the names are narrower than in a wide window');
  assert.equal(b.avatar.width, 26);
});

test("in a wider window the community's name takes the header's room before it is cut", async () => {
  await app.resizeWindow(1180, 760);
  const b = await headerBoxes();
  await app.screenshot('header-1180');
  assert.ok(b.header.scrollWidth <= b.header.clientWidth, 'nothing runs past the header');
  assert.ok(b.community.width > 220, `wider than in the smallest window (${b.community.width} px)`);
  // Cut, it leaves no room between the tabs and Help but the header's two gaps.
  if (b.community.scrollWidth > b.community.clientWidth) {
    assert.ok(b.help.left - b.tabs.right <= 40.5, `no room to spare: ${b.help.left - b.tabs.right} px`);
  }
  await app.resizeWindow(860, 560);
});

// What the tooltip of a line says, once the pointer has come to it.
const tooltip = async (css) => {
  const [x, y] = await app.runAsync(
    `const done = arguments[arguments.length - 1];
     const el = document.querySelector(arguments[0]);
     el.scrollIntoView({ block: 'center' });
     requestAnimationFrame(() => {
       const r = el.getBoundingClientRect();
       done([Math.round(r.left + 8), Math.round(r.top + r.height / 2)]);
     });`,
    css,
  );
  await app.clickAt(x, y);
  return app.run('const el = document.querySelector(arguments[0]); return { title: el.title, cut: el.scrollWidth > el.clientWidth };', css);
};

test('a name cut where its place runs short has its whole self as its tooltip', async () => {
  await app.resizeWindow(860, 560);
  await waitFor(async () => (await app.textOf('.hero .hostname')) === hostname, 'the server view');
  assert.deepEqual(await tooltip('header .community'), { title: community, cut: true });
  assert.deepEqual(await tooltip('.hero .hostname'), { title: hostname, cut: true });
  await app.resizeWindow(1400, 900);
  await waitFor(async () => !(await tooltip('.hero .hostname')).cut, 'the whole host name');
  assert.equal((await tooltip('.hero .hostname')).title, '', 'no tooltip for a whole line');
  await app.resizeWindow(860, 560);
});

// The content box of the element `find` gives (called with `arg` in the page),
// scrolled into view and painted there, in page pixels; with `border`, its
// whole box.
const contentBox = (find, arg, border = false) =>
  app.runAsync(
    `const done = arguments[arguments.length - 1];
     const el = (${find})(arguments[0]);
     el.scrollIntoView({ block: 'center' });
     document.activeElement?.blur();
     requestAnimationFrame(() => requestAnimationFrame(() => {
       const r = el.getBoundingClientRect(), s = getComputedStyle(el);
       const px = (v) => (arguments[1] ? 0 : parseFloat(s[v]) || 0);
       done({ x: r.left + px('borderLeftWidth') + px('paddingLeft'), y: r.top + px('borderTopWidth') + px('paddingTop'),
              width: r.width - px('borderLeftWidth') - px('paddingLeft') - px('borderRightWidth') - px('paddingRight'),
              height: r.height - px('borderTopWidth') - px('paddingTop') - px('borderBottomWidth') - px('paddingBottom') });
     }));`,
    arg,
    border,
  );
const luma = ([r, g, b]) => 0.2126 * r + 0.7152 * g + 0.0722 * b;

// The brightest colour of the element's text (with `border`, of the whole
// element) as the display shows it. On a busy machine the picture may lag
// behind the page, so it is taken until two pictures in a row agree, the
// element standing still, with something drawn in it brighter than the page.
function drawnColour(find, arg, label, border = false) {
  let last = null;
  return waitFor(async () => {
    const before = await contentBox(find, arg, border);
    const colour = await app.brightestColour(before, label);
    const after = await contentBox(find, arg, border);
    const still = ['x', 'y', 'width', 'height'].every((k) => Math.abs(before[k] - after[k]) < 0.5);
    const agreed = still && last !== null && colour.join() === last.join();
    last = still && luma(colour) > 60 ? colour : null;
    return agreed && colour;
  }, `the ${label} drawn`);
}

test('placeholders are drawn in the muted colour of the help text, not as values', async () => {
  await app.clickButton('Settings', '//header');
  await app.waitForText('Launch options');
  await app.run('document.querySelector("details").open = true; return null;');
  const field = '(c) => [...document.querySelectorAll("label.field")].find((l) => l.firstElementChild?.textContent === c).querySelector("input")';
  assert.equal(await app.run(`return (${field})(arguments[0]).value`, 'Command line'), '', 'the field is empty');

  const placeholder = await drawnColour(field, 'Command line', 'placeholder');
  // The pane's help text, drawn in the theme's muted colour.
  const help = await drawnColour(
    '() => [...document.querySelectorAll("p.muted")].find((p) => p.textContent.startsWith("How Arma 3 starts"))',
    null,
    'help-text',
  );
  assert.ok(Math.abs(luma(placeholder) - luma(help)) < 12, `placeholder ${placeholder} against help text ${help}`);
});

test('the page and the controls GTK draws for it are in the dark colour scheme', async () => {
  const scheme = await app.run(
    'return { media: matchMedia("(prefers-color-scheme: dark)").matches, root: getComputedStyle(document.documentElement).colorScheme }',
  );
  assert.deepEqual(scheme, { media: true, root: 'dark' });
});

// The computed look of every field caption of the Settings section `section`.
const captions = async (section) => {
  await app.clickButton(section, '//nav[@aria-label="Settings sections"]');
  return app.run(`
    return [...document.querySelectorAll('.field')].map((field) => {
      const caption = field.firstElementChild, s = getComputedStyle(caption);
      return { text: caption.textContent.trim(), family: s.fontFamily, size: s.fontSize, weight: s.fontWeight,
               spacing: s.letterSpacing, transform: s.textTransform, colour: s.color };
    });`);
};

test('every field has the same caption, whatever element holds it', async () => {
  const game = await captions('Game');
  await app.waitForText('TeamSpeak 3 client (ts3client_win64.exe)');
  const teamspeak = await captions('TeamSpeak');
  assert.ok(teamspeak.some((c) => c.text === 'TeamSpeak 3 client (ts3client_win64.exe)'));
  const look = ({ text, ...rest }) => rest;
  const first = look(game[0]);
  assert.equal(first.transform, 'uppercase');
  assert.equal(first.colour, 'rgb(161, 161, 170)', 'the theme’s subtle grey');
  for (const c of [...game, ...teamspeak]) assert.deepEqual(look(c), first, c.text);
});

test('an unticked check box is drawn dark, a ticked one in the accent', async () => {
  await app.clickButton('Game', '//nav[@aria-label="Settings sections"]');
  await app.waitForText('Force window mode');
  const box = '(c) => [...document.querySelectorAll("label.check")].find((l) => l.textContent.trim() === c).querySelector("input")';
  assert.equal(await app.run(`return (${box})(arguments[0]).checked`, 'Force window mode'), false);
  assert.equal(await app.run(`return (${box})(arguments[0]).checked`, 'Skip logos at startup'), true);
  // The whole box: its frame is the brightest part of it.
  const unticked = await drawnColour(box, 'Force window mode', 'unticked-box', true);
  assert.ok(luma(unticked) < 128, `an unticked box is no bright square: ${unticked}`);
  const ticked = await drawnColour(box, 'Skip logos at startup', 'ticked-box', true);
  const [r, g, b] = ticked;
  assert.ok(b > 180 && b > r + 80, `a ticked box shows the accent: ${ticked}`);
});

test('a drop-down box is drawn dark like the text boxes', async () => {
  await app.clickButton('Mods and downloads', '//nav[@aria-label="Settings sections"]');
  await app.waitForText('Download streams');
  // A strip of the box's left padding, where only its background shows.
  const find = '() => document.getElementById("download-streams")';
  let last = null;
  const colour = await waitFor(async () => {
    const box = await contentBox(find, null, true);
    const strip = { x: box.x + 3, y: box.y + 4, width: 5, height: box.height - 8 };
    const c = await app.brightestColour(strip, 'select-background');
    const agreed = last !== null && c.join() === last.join();
    last = c;
    return agreed && c;
  }, 'the drop-down box drawn');
  assert.ok(luma(colour) < 40, `the box's background is dark: ${colour}`);
  const field = await app.run('const s = getComputedStyle(document.getElementById("download-streams")); return [s.backgroundColor, s.borderTopColor, s.color];');
  assert.deepEqual(field, ['rgb(9, 9, 11)', 'rgb(63, 63, 70)', 'rgb(244, 244, 245)'], 'the text boxes’ colours');
});
