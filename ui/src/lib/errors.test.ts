import { afterEach, describe, expect, it } from 'vitest';
import {
  errorText,
  installErrorReporting,
  isUiError,
  isUnreachable,
  launchWords,
  plainWords,
  syncWords,
  consentWords,
  reportUiError,
  unreachedAddress,
} from './errors';
import { fail, installFakeWebkit, ok, removeFakeWebkit } from '../test/fake-webkit';

afterEach(removeFakeWebkit);

describe('isUiError', () => {
  it.each([
    [null, false],
    [undefined, false],
    ['choose your community first', false],
    [{ kind: 'setup' }, false],
    [{ message: 'x' }, false],
    [{ kind: 'setup', message: 'choose your community first' }, true],
    [{ kind: undefined, message: undefined }, true], // the shape counts, not the values
    [Object.create({ kind: 'error', message: 'inherited' }), true],
  ])('%j -> %s', (value, expected) => {
    expect(isUiError(value)).toBe(expected);
  });
});

describe('errorText', () => {
  it.each([
    [{ kind: 'error', message: "that folder doesn't exist yet" }, "that folder doesn't exist yet"],
    [new Error('the shell refused'), 'the shell refused'],
    [new TypeError('x is not a function'), 'x is not a function'],
    ['Command nope not found', 'Command nope not found'],
    [undefined, 'undefined'],
    [{ kind: 'error' }, '[object Object]'],
    [42, '42'],
  ])('%j -> %j', (value, text) => {
    expect(errorText(value)).toBe(text);
  });
});

describe('plainWords', () => {
  const address = "That isn't a valid web address. Check it for typing mistakes.";
  const steam = "Arma 3 couldn't start because Steam isn't installed. Install Steam and Arma 3 in it, then try again.";
  it.each<[string, string | null]>([
    ["that isn't a valid web address: invalid domain character", address],
    ["that isn't a valid web address: invalid IPv6 address", address],
    [
      "couldn't start Arma 3: Steam isn't installed: there is no Steam folder in ~/.steam, ~/.local/share/Steam or Steam's Flatpak",
      steam,
    ],
    [
      'loading the server list failed: HTTP 503 scripted failure',
      "The community's server answered with an error, so the server list didn't load.",
    ],
    ['loading the server list failed: HTTP 500 ', "The community's server answered with an error, so the server list didn't load."],
    // Texts that say it plainly already, or whose cause is the advice, stay as they are.
    ["the server list isn't available (the launcher may be turned off on this server)", null],
    ['loading the server list failed: error decoding response body', null],
    ["that isn't a valid web address", null],
    ['the address must start with https://', null],
    ["couldn't start Arma 3: no Proton is installed; install Proton in Steam, or choose its folder", null],
    ["couldn't start Arma 3: Arma 3 isn't installed in any Steam library", null],
    ["syncing: that isn't a valid web address: x", null],
    ['sign-in was rejected: scripted failure', "The community didn't accept this sign-in. Sign in again; Details say why."],
  ])('%s', (text, words) => {
    expect(plainWords(text)).toBe(words);
  });
});

describe('syncWords and consentWords', () => {
  const folder = "Sync mods couldn't start because a mods folder set in Settings can't be handed to the game. Choose it again in Settings, then try again.";
  const making = "The mods folder set in Settings couldn't be created. Choose a folder you can write to in Settings, then sync again.";
  it.each<[string, string | null]>([
    ['choose a mods folder without ";" in its path: the game reads ";" as the end of a mod folder', folder],
    ['choose a full folder path for mods, like ~/ArmaMods', folder],
    ['/home/rook/a;b has ";" in its path, which the game reads as the end of a mod folder', folder],
    ['creating /home/rook/notes.txt/mods: Not a directory (os error 20)', making],
    ['creating /srv/mods: Permission denied (os error 13)', making],
    ['loading the server list failed: HTTP 502', "The community's server answered with an error, so the server list didn't load."],
    ['a sync is already running', null],
    ['syncing @cba failed: the disk is full', null],
  ])('sync: %s', (text, words) => {
    expect(syncWords(text)).toBe(words);
  });

  const saving = "Couldn't save your radio transcripts setting: ";
  it.each<[string, string]>([
    ['saving your radio transcripts setting failed: HTTP 500 boom', `${saving}the community's server answered with an error. Try again in a moment.`],
    ["your radio transcripts setting isn't available (the launcher may be turned off on this server)", `${saving}the community's server answered with an error. Try again in a moment.`],
    ["couldn't reach Tavro: timed out", `${saving}the community couldn't be reached. Try again in a moment.`],
    // The community's refusal, with its reason (a 409).
    ["couldn't save your radio transcripts setting: link your Steam account first", `${saving}the community's server refused it. Details say why.`],
    // Its reason alone (another refusal), or the launcher's own failure.
    ['link your Steam account first', "Couldn't save your radio transcripts setting. Details say what went wrong."],
    ['sign in first', "Couldn't save your radio transcripts setting. Details say what went wrong."],
  ])('consent: %s', (text, words) => {
    expect(consentWords(text)).toBe(words);
  });
});

describe('launchWords', () => {
  const arma = '/home/rook/.local/share/Steam/steamapps/common/Arma 3';
  const steam = "Arma 3 couldn't start because Steam isn't installed. Install Steam and Arma 3 in it, then try again.";
  const generic = "Arma 3 couldn't start. Try again; Details say what went wrong.";
  // Every failure of a start leads with a plain sentence; none shows a path.
  it.each<[string, string]>([
    [
      `this server uses BattlEye, but ${arma}/arma3battleye.exe is missing; verify Arma 3's files in Steam`,
      "Arma 3 couldn't start because its BattlEye launcher is missing. Verify Arma 3's files in Steam, then try again.",
    ],
    [
      "couldn't start Arma 3: Steam isn't installed: there is no Steam folder in ~/.steam, ~/.local/share/Steam or Steam's Flatpak",
      steam,
    ],
    [
      "couldn't start Arma 3: Arma 3 isn't installed in any Steam library",
      "Arma 3 couldn't start because the Arma 3 set in Settings isn't in a Steam library. Set the Arma 3 that Steam installed, then try again.",
    ],
    [
      "couldn't start Arma 3: no Proton is installed; install Proton in Steam, or choose its folder",
      "Arma 3 couldn't start because Proton isn't installed. Install Proton in Steam, or choose its folder in Settings, then try again.",
    ],
    [
      "couldn't start Arma 3: /opt/proton isn't a Proton folder (it has no `proton` script)",
      "Arma 3 couldn't start because the folder chosen for Proton holds no Proton. Choose Proton's folder again in Settings, then try again.",
    ],
    [
      "couldn't start Arma 3: this system runs Proton only through steam-run, and steam-run isn't installed",
      "Arma 3 couldn't start because this system runs Proton only through steam-run, which isn't installed. Install steam-run, then try again.",
    ],
    [
      'set where Arma 3 is installed first',
      "Arma 3 couldn't start because it isn't where Settings says. Set where Arma 3 is installed in Settings, then try again.",
    ],
    ...[
      'choose a full folder path for mods, like ~/ArmaMods',
      'choose a mods folder without ";" in its path: the game reads ";" as the end of a mod folder',
      'relative/mods isn\'t a folder',
      '/srv/a;b has ";" in its path, which the game reads as the end of a mod folder',
    ].map((text): [string, string] => [
      text,
      "Arma 3 couldn't start because a mods folder set in Settings can't be handed to the game. Choose it again in Settings, then try again.",
    ]),
    [
      'that server is no longer listed',
      "Arma 3 couldn't start because this server is no longer listed. Refresh the server list, then pick a server.",
    ],
    ...[
      'loading the server list failed: HTTP 503 scripted failure',
      "the server list isn't available (the launcher may be turned off on this server)",
    ].map((text): [string, string] => [
      text,
      "Arma 3 couldn't start because the community's server answered with an error. Try again in a moment.",
    ]),
    // Anything else the start can fail with, such as the game not starting.
    [`couldn't start Arma 3: couldn't start ${arma}/proton: Permission denied`, generic],
    ["couldn't start Arma 3: no Proton setup for Arma 3 was found", generic],
    ['writing /home/rook/.config/tavro/@tavro_eden/addons/tavro_eden.pbo: No space left on device', generic],
    ["refused the answer from https://play.example.org: a redirect to https://other.example.org", generic],
  ])('%s', (text, words) => {
    expect(launchWords(text)).toBe(words);
  });
});

describe('isUnreachable and the address it names', () => {
  it.each([
    [{ kind: 'error', message: "couldn't reach https://play.example.org: Couldn't connect to server" }, 'https://play.example.org'],
    [
      { kind: 'error', message: "syncing @cba failed: couldn't reach https://play.example.org: Timeout was reached" },
      'https://play.example.org',
    ],
    ["couldn't reach http://127.0.0.1:8080: Could not resolve host: play.example.org", 'http://127.0.0.1:8080'],
    ["couldn't reach https://tavro.gg", 'https://tavro.gg'],
    [{ kind: 'error', message: 'loading the server list failed: HTTP 502 Bad Gateway' }, null],
    [{ kind: 'error', message: "the server said it couldn't reach its database" }, null],
    [{ kind: 'error', message: 'the connection closed before the whole reply arrived' }, null],
    [null, null],
  ])('%j -> %s', (value, address) => {
    expect(unreachedAddress(value)).toBe(address);
    expect(isUnreachable(value)).toBe(address !== null);
  });
});

// The page's reports as the launcher receives them.
function recordReports(respond = (): unknown => ok(null)) {
  const shell = installFakeWebkit(respond);
  return async () => {
    await new Promise((resolve) => setTimeout(resolve, 0));
    return shell.posted.map((m) => {
      expect(m.cmd).toBe('log_ui_error');
      return m.args.message;
    });
  };
}

describe('reportUiError', () => {
  it('sends an error object as its message, a line break and its stack', async () => {
    const reports = recordReports();
    const err = new Error('render failed');
    err.stack = 'at AppShell (index.js:1:2)';
    reportUiError(err);
    expect(await reports()).toEqual(['render failed\nat AppShell (index.js:1:2)']);
  });

  it('sends the message and a line break for an error without a stack', async () => {
    const reports = recordReports();
    const err = new Error('no trace');
    err.stack = undefined;
    reportUiError(err);
    expect(await reports()).toEqual(['no trace\n']);
  });

  it('sends other values converted to text', async () => {
    const reports = recordReports();
    reportUiError('plain');
    reportUiError(undefined);
    expect(await reports()).toEqual(['plain', 'undefined']);
  });

  it('drops a failure to log without raising anything', async () => {
    const reports = recordReports(() => fail({ kind: 'error', message: 'log closed' }));
    expect(() => reportUiError('x')).not.toThrow();
    expect(await reports()).toEqual(['x']);
  });
});

function pageEvent(type: string, fields: Record<string, unknown>): Event {
  return Object.assign(new Event(type), fields);
}

describe('installErrorReporting', () => {
  it('reports an uncaught script error by its error object, else by its message', async () => {
    const reports = recordReports();
    const page = new EventTarget();
    installErrorReporting(page);
    const err = new Error('boom');
    err.stack = 'trace';
    page.dispatchEvent(pageEvent('error', { error: err, message: 'Uncaught Error: boom' }));
    page.dispatchEvent(pageEvent('error', { error: null, message: 'Script error.' }));
    expect(await reports()).toEqual(['boom\ntrace', 'Script error.']);
  });

  it('leaves uncaught UiError rejections to the launcher and reports every other reason', async () => {
    const reports = recordReports();
    const page = new EventTarget();
    installErrorReporting(page);
    page.dispatchEvent(pageEvent('unhandledrejection', { reason: { kind: 'error', message: 'logged already' } }));
    page.dispatchEvent(pageEvent('unhandledrejection', { reason: { kind: 'setup' } }));
    page.dispatchEvent(pageEvent('unhandledrejection', { reason: 'Command x not found' }));
    page.dispatchEvent(pageEvent('unhandledrejection', { reason: undefined }));
    expect(await reports()).toEqual(['Command x not found', 'undefined']);
  });
});
