// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen, waitFor, within } from '@testing-library/svelte';
import RadioTranscriptsPanel, { choiceDelayMs } from './RadioTranscriptsPanel.svelte';
import TeamSpeakClientPanel from './TeamSpeakClientPanel.svelte';
import TeamSpeakLinkPanel from './TeamSpeakLinkPanel.svelte';
import type { RadioTranscriptsStatus, Settings, TsLinkStatus } from '../lib/types';
import { FakeLauncher, settle } from '../test/fake-launcher';
import { removeFakeWebkit } from '../test/fake-webkit';
import { liveProps } from '../test/live-props.svelte';
import { showPane } from '../test/show-pane';
import * as records from '../test/records';

let fake: FakeLauncher;

// A window as low as the smallest one, or a high one, as the page's media
// queries see it; gives what puts the page's own back.
function lowWindow(low: boolean): () => void {
  const had = Object.getOwnPropertyDescriptor(window, 'matchMedia');
  Object.defineProperty(window, 'matchMedia', {
    configurable: true,
    value: (query: string) =>
      Object.assign(new EventTarget(), { media: query, matches: low && /max-height/.test(query), onchange: null }),
  });
  return () => {
    if (had) Object.defineProperty(window, 'matchMedia', had);
    else delete (window as { matchMedia?: unknown }).matchMedia;
  };
}

beforeEach(() => {
  fake = new FakeLauncher();
});

afterEach(() => {
  vi.useRealTimers();
  removeFakeWebkit();
});

const text = (el: Element | null) => (el?.textContent ?? '').replace(/\s+/g, ' ').trim();
const errorBoxes = () => [...document.querySelectorAll('.error-box')].map(text);
const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;
const clientField = () => document.querySelector('#teamspeak-exe') as HTMLInputElement;
const note = () => text(document.querySelector('p.small.muted'));

const prefixClient =
  '/home/rook/.local/share/Steam/steamapps/compatdata/107410/pfx/drive_c/Program Files/TeamSpeak 3 Client/ts3client_win64.exe';
const app = (settings: Partial<Settings> = {}, platform = 'linux') => records.snapshot({ platform }, settings);

describe('TeamSpeak 3 client panel', () => {
  it('looks for the client and says where it came from', async () => {
    const held = fake.hold('detect_teamspeak');
    showPane(TeamSpeakClientPanel, app());
    expect(clientField().placeholder).toBe('Looking for TeamSpeak 3…');
    expect(note()).toBe("Radio plugins for ACRE2 and TFAR go into this TeamSpeak's plugins folder.");
    held.resolve(prefixClient);
    await settle();
    expect(clientField().value).toBe(prefixClient);
    expect(note()).toBe(
      "Found automatically. If that's the wrong TeamSpeak, browse to the right ts3client_win64.exe. It's the Windows " +
        "TeamSpeak 3 in Arma's Proton prefix: the Linux TeamSpeak can't load the radio plugins. Radio plugins for " +
        "ACRE2 and TFAR go into this TeamSpeak's plugins folder.",
    );
    expect(screen.queryByRole('button', { name: 'Install TeamSpeak 3' })).toBeNull();
  });

  it.each([
    ['a chosen client found elsewhere', prefixClient, '/games/ts/ts3client_win64.exe', true],
    ['the same client in other letter case', prefixClient.toUpperCase(), prefixClient, false],
  ])('with %s names what was found only when it differs', async (_, chosen, detected, named) => {
    fake.reply('detect_teamspeak', detected);
    showPane(TeamSpeakClientPanel, app({ teamspeak_exe: chosen }));
    await settle();
    expect(clientField().value).toBe(chosen);
    expect(note().startsWith('Chosen by you.')).toBe(true);
    expect(note().includes(`Found automatically: ${detected}`)).toBe(named);
    expect(document.querySelector('.mono.selectable') !== null).toBe(named);
  });

  it.each([
    [
      'linux',
      "TeamSpeak 3 isn't in Arma's Proton prefix yet. Install it here, or the launcher offers to when a server needs it.",
      true,
    ],
    [
      'windows',
      "TeamSpeak 3 isn't installed. The launcher offers to install it when a server needs it, or browse to a copy it didn't find.",
      false,
    ],
  ])('on %s with nothing found says so; only Linux offers the install', async (platform, sentence, install) => {
    fake.reply('detect_teamspeak', null);
    showPane(TeamSpeakClientPanel, app({}, platform));
    await settle();
    expect(clientField().placeholder).toBe('Not found');
    expect(note()).toBe(`${sentence} Radio plugins for ACRE2 and TFAR go into this TeamSpeak's plugins folder.`);
    expect(screen.queryByRole('button', { name: 'Install TeamSpeak 3' }) !== null).toBe(install);
  });

  it('installs into the prefix with the download shown, then finds it', async () => {
    fake.reply('detect_teamspeak', null);
    const held = fake.hold('install_teamspeak');
    showPane(TeamSpeakClientPanel, app());
    await settle();
    await fireEvent.click(button('Install TeamSpeak 3'));
    await settle();
    expect(fake.listenerCount('teamspeak-progress')).toBe(1);
    expect(button('Install TeamSpeak 3').disabled).toBe(true);
    expect(text(document.querySelector('.row .small.muted'))).toBe("Installing TeamSpeak 3 into Arma's Proton prefix…");
    fake.emit('teamspeak-progress', { done: 1048576, total: 115343360 });
    await settle();
    expect(text(document.querySelector('.row .small.muted'))).toBe('Downloading TeamSpeak 3 · 1.0 MB of 110.0 MB');
    fake.emit('teamspeak-progress', { done: 115343360, total: 115343360 });
    await settle();
    expect(text(document.querySelector('.row .small.muted'))).toBe("Installing TeamSpeak 3 into Arma's Proton prefix…");

    fake.reply('detect_teamspeak', prefixClient);
    held.resolve(null);
    await settle();
    expect(clientField().value).toBe(prefixClient);
    expect(text(document.querySelector('.small.ok'))).toBe("TeamSpeak 3 is installed in Arma's Proton prefix.");
    expect(fake.listenerCount('teamspeak-progress')).toBe(0);
    expect(screen.queryByRole('button', { name: 'Install TeamSpeak 3' })).toBeNull();
  });

  it('shows a failed install and stops listening', async () => {
    fake.reply('detect_teamspeak', null).refuse('install_teamspeak', {
      kind: 'error',
      message: 'the TeamSpeak download was corrupted (checksum mismatch); try again',
    });
    showPane(TeamSpeakClientPanel, app());
    await settle();
    await fireEvent.click(button('Install TeamSpeak 3'));
    await settle();
    expect(errorBoxes()).toEqual(['the TeamSpeak download was corrupted (checksum mismatch); try again']);
    expect(fake.listenerCount('teamspeak-progress')).toBe(0);
    expect(button('Install TeamSpeak 3').disabled).toBe(false);
  });

  it('saves a picked client, refuses a wrong one, and goes back to automatic', async () => {
    fake.reply('detect_teamspeak', prefixClient).reply('plugin:dialog|open', '/games/ts/ts3client_win64.exe');
    fake.reply('set_teamspeak_exe', null);
    const pane = showPane(TeamSpeakClientPanel, app());
    await settle();
    pane.reloadsTo(app({ teamspeak_exe: '/games/ts/ts3client_win64.exe' }));
    await fireEvent.click(button('Browse…'));
    await settle();
    expect(fake.argsOf('plugin:dialog|open')).toEqual([
      {
        options: {
          title: 'Find ts3client_win64.exe',
          filters: [{ name: 'TeamSpeak 3', extensions: ['exe'] }],
          defaultPath: prefixClient,
        },
      },
    ]);
    expect(fake.argsOf('set_teamspeak_exe')).toEqual([{ path: '/games/ts/ts3client_win64.exe' }]);
    expect(pane.onChanged).toHaveBeenCalledTimes(1);
    expect(text(document.querySelector('.small.ok'))).toBe('Saved.');
    expect(clientField().value).toBe('/games/ts/ts3client_win64.exe');

    fake.reply('plugin:dialog|open', '/usr/bin/ts3client_linux_amd64');
    fake.refuse('set_teamspeak_exe', {
      kind: 'error',
      message: "/usr/bin/ts3client_linux_amd64 is the Linux TeamSpeak 3, which can't load ACRE2's or TFAR's plugin",
    });
    await fireEvent.click(button('Browse…'));
    await settle();
    expect(errorBoxes()).toEqual([
      "/usr/bin/ts3client_linux_amd64 is the Linux TeamSpeak 3, which can't load ACRE2's or TFAR's plugin",
    ]);
    expect(pane.onChanged).toHaveBeenCalledTimes(1);

    fake.reply('plugin:dialog|open', null);
    await fireEvent.click(button('Browse…'));
    await settle();
    expect(fake.argsOf('set_teamspeak_exe')).toHaveLength(2);

    fake.reply('set_teamspeak_exe', null);
    pane.reloadsTo(app());
    await fireEvent.click(button('Reset to automatic'));
    await settle();
    expect(fake.argsOf('set_teamspeak_exe').at(-1)).toEqual({ path: null });
    expect(text(document.querySelector('.small.ok'))).toBe('Back to finding TeamSpeak 3 automatically.');
    expect(screen.queryByRole('button', { name: 'Reset to automatic' })).toBeNull();
    expect(fake.commands().filter((c) => c === 'detect_teamspeak')).toHaveLength(1);
  });

  it('drops its frame when embedded', async () => {
    fake.reply('detect_teamspeak', null);
    showPane(TeamSpeakClientPanel, app(), { embedded: true });
    await settle();
    const section = document.querySelector('section')!;
    expect(section.classList.contains('card')).toBe(false);
    expect(section.querySelector('h2')).toBeNull();
  });
});

describe('TeamSpeak identity panel', () => {
  const notLinked: TsLinkStatus = { available: true, link: null };
  const online = [
    { clid: 4, nickname: 'Hawkeye' },
    { clid: 7, nickname: 'hawk' },
  ];

  function show(status: TsLinkStatus | Error, profile = 'Hawk', extra: Record<string, unknown> = {}) {
    if (status instanceof Error) fake.refuse('ts_link_status', { kind: 'error', message: status.message });
    else fake.reply('ts_link_status', status);
    return showPane(TeamSpeakLinkPanel, app(), { profile, ...extra });
  }

  it.each([
    ['linking not offered', { available: false, link: null }],
    ['a failed status', new Error('loading TeamSpeak linking failed: HTTP 500 ')],
  ])('draws nothing with %s', async (_, status) => {
    show(status);
    await settle();
    expect(document.querySelector('section')).toBeNull();
    expect(errorBoxes()).toEqual([]);
  });

  it('finds the player, sends a code and links', async () => {
    fake.reply('ts_online', online).reply('ts_send_code', null);
    fake.reply('ts_confirm_code', {
      available: true,
      link: { ts_uid: 'uid', nickname: 'hawk', linked_at: '2026-01-01T00:00:00Z' },
    });
    show(notLinked);
    await settle();
    await fireEvent.click(button('Find me on TeamSpeak'));
    await settle();
    const select = document.querySelector('select') as HTMLSelectElement;
    expect([...select.options].map((o) => o.text)).toEqual(['Choose…', 'Hawkeye', 'hawk']);
    expect(select.selectedOptions[0].text).toBe('hawk');
    await fireEvent.click(button('Send code'));
    await settle();
    expect(fake.argsOf('ts_send_code')).toEqual([{ clid: 7 }]);

    const field = document.querySelector('input[placeholder="123456"]') as HTMLInputElement;
    expect(field.maxLength).toBe(6);
    await fireEvent.input(field, { target: { value: '12345' } });
    expect(button('Link').disabled).toBe(true);
    await fireEvent.input(field, { target: { value: '123456' } });
    expect(button('Link').disabled).toBe(false);
    await fireEvent.click(button('Link'));
    await settle();
    expect(fake.argsOf('ts_confirm_code')).toEqual([{ code: '123456' }]);
    expect(text(document.querySelector('p.small'))).toBe(
      "Linked to hawk. Your community's groups give you TeamSpeak server groups automatically.",
    );
  });

  it('preselects nobody without a match, and says when nobody is connected', async () => {
    fake.reply('ts_online', online);
    show(notLinked, 'Falcon');
    await settle();
    await fireEvent.click(button('Find me on TeamSpeak'));
    await settle();
    expect((document.querySelector('select') as HTMLSelectElement).selectedOptions[0].text).toBe('Choose…');
    expect(button('Send code').disabled).toBe(true);

    fake.reply('ts_online', []);
    await fireEvent.click(button('Refresh'));
    await settle();
    expect([...(document.querySelector('select') as HTMLSelectElement).options].map((o) => o.text)).toEqual([
      'Nobody is connected',
    ]);
    expect(button('Send code').disabled).toBe(true);
  });

  it('shows a refused code and stays at the code step', async () => {
    fake.reply('ts_online', online).reply('ts_send_code', null);
    fake.refuse('ts_confirm_code', { kind: 'error', message: "that code isn't right" });
    show(notLinked);
    await settle();
    await fireEvent.click(button('Find me on TeamSpeak'));
    await settle();
    await fireEvent.click(button('Send code'));
    await settle();
    await fireEvent.input(document.querySelector('input[placeholder="123456"]')!, { target: { value: '000000' } });
    await fireEvent.click(button('Link'));
    await settle();
    expect(errorBoxes()).toEqual(["that code isn't right"]);
    expect(button('Send again').disabled).toBe(false);
  });

  it('unlinks and loads the status again; an empty nickname reads as the identity', async () => {
    fake.reply('ts_unlink', null);
    const pane = show({ available: true, link: { ts_uid: 'u', nickname: '', linked_at: '' } }, 'Hawk', {
      status: null,
    });
    await settle();
    expect((pane.props.status as TsLinkStatus).link?.ts_uid).toBe('u');
    expect(text(document.querySelector('p.small strong'))).toBe('your TeamSpeak identity');
    fake.reply('ts_link_status', notLinked);
    await fireEvent.click(button('Unlink'));
    await settle();
    expect(fake.commands().filter((c) => c === 'ts_link_status')).toHaveLength(2);
    expect(pane.props.status).toEqual(notLinked);
    expect(button('Find me on TeamSpeak')).toBeTruthy();
  });
});

describe('radio transcripts panel', () => {
  const status = (over: Partial<RadioTranscriptsStatus> = {}): RadioTranscriptsStatus => ({
    available: true,
    tavro_enabled: true,
    consent: null,
    verified: true,
    in_game: false,
    plugin_connected: false,
    armed: false,
    sent: 0,
    error: null,
    notice_seen: true,
    refused: null,
    ...over,
  });
  const checkbox = () => document.querySelector('input[type="checkbox"]') as HTMLInputElement;
  const sentence = () => text(document.querySelectorAll('section p.small.muted')[2]);

  it.each([
    ['transcripts off', { tavro_enabled: false }],
    ['transcripts unknown', { tavro_enabled: null }],
    ['no relay yet', { available: false }],
  ])('shows nothing with %s', async (_, over) => {
    fake.reply('radio_transcripts', status(over));
    render(RadioTranscriptsPanel, { props: {} });
    await settle();
    expect(document.querySelector('section')).toBeNull();
  });

  it.each([
    [{ verified: false }, 'Waiting for your Steam account to be linked (join a server once).', true, false],
    [{ consent: false }, 'Off. Nothing is kept or sent.', false, true],
    [{ notice_seen: false }, 'Not sending yet: choose below.', false, true],
    [{}, 'On. Sends your radio calls while you play on a server.', true, true],
    [{ in_game: true }, "On, but TeamSpeak isn't running with Tavro's plugin. Press Play to set it up.", true, true],
    [
      { in_game: true, error: "TeamSpeak isn't running with Tavro's plugin: Connection refused (os error 111)" },
      "On, but TeamSpeak isn't running with Tavro's plugin. Press Play to set it up.",
      true,
      true,
    ],
    [
      { in_game: true, error: "couldn't reach the TeamSpeak plugin's port: Cannot assign requested address (os error 99)" },
      "On, but the launcher couldn't reach Tavro's TeamSpeak plugin.",
      true,
      true,
    ],
    [
      { in_game: true, error: "another program on this computer holds the TeamSpeak plugin's port" },
      "On, but the launcher couldn't reach Tavro's TeamSpeak plugin.",
      true,
      true,
    ],
    [{ in_game: true, plugin_connected: true, sent: 1 }, 'On and sending (1 radio call so far).', true, true],
    [{ in_game: true, plugin_connected: true, sent: 2 }, 'On and sending (2 radio calls so far).', true, true],
    [{ in_game: true, plugin_connected: true, sent: 0 }, 'On and sending (0 radio calls so far).', true, true],
  ])('with %j reads %j', async (over, words, ticked, enabled) => {
    fake.reply('radio_transcripts', status(over));
    render(RadioTranscriptsPanel, { props: {} });
    await settle();
    expect(sentence()).toBe(words);
    expect(checkbox().checked).toBe(ticked);
    expect(checkbox().disabled).toBe(!enabled);
  });

  it('follows the relay and saves the choice; a failed save keeps the old state', async () => {
    fake.reply('radio_transcripts', status({ error: "TeamSpeak isn't running with Tavro's plugin" }));
    const view = render(RadioTranscriptsPanel, { props: {} });
    await settle();
    expect(text(document.querySelectorAll('section p.small.muted')[3])).toBe(
      "Last problem: TeamSpeak isn't running with Tavro's plugin",
    );
    fake.emit('radio-transcripts', status({ in_game: true, plugin_connected: true, sent: 3 }));
    await settle();
    expect(sentence()).toBe('On and sending (3 radio calls so far).');

    fake.refuse('set_radio_transcripts', { kind: 'error', message: "couldn't reach Tavro: timed out" });
    await fireEvent.click(checkbox());
    await settle();
    // The panel's words for a failed save, the launcher's text behind Details.
    expect(errorBoxes()).toEqual([
      "Couldn't save your radio transcripts setting: the community couldn't be reached. Try again in a moment. Details",
    ]);
    expect(checkbox().checked).toBe(true);

    fake.reply('set_radio_transcripts', status({ consent: false }));
    await fireEvent.click(checkbox());
    await settle();
    expect(fake.argsOf('set_radio_transcripts').at(-1)).toEqual({ enabled: false });
    expect(sentence()).toBe('Off. Nothing is kept or sent.');
    expect(checkbox().checked).toBe(false);
    expect(errorBoxes()).toEqual([]);

    expect(fake.listenerCount('radio-transcripts')).toBe(1);
    view.unmount();
    await settle();
    expect(fake.listenerCount('radio-transcripts')).toBe(0);
  });

  it("asks once in the banner, with its host's state; an answer hides it", async () => {
    fake.reply('set_radio_transcripts', status({ notice_seen: true, consent: false }));
    const props = liveProps({
      banner: true,
      status: status({ notice_seen: false }) as RadioTranscriptsStatus | null,
      onStatus: (s: RadioTranscriptsStatus) => (props.status = s),
    });
    render(RadioTranscriptsPanel, { props });
    await settle();
    expect(checkbox()).toBeNull();
    await waitFor(() => expect(button('Turn it off').disabled).toBe(false), { timeout: choiceDelayMs + 1000 });
    await fireEvent.click(button('Turn it off'));
    await settle();
    expect(fake.argsOf('set_radio_transcripts')).toEqual([{ enabled: false }]);
    expect(document.querySelector('section')).toBeNull();
    expect(fake.commands()).not.toContain('radio_transcripts');
    expect(fake.listenerCount('radio-transcripts')).toBe(0);
  });

  it('takes no click on the choice in the first second after it appears', async () => {
    vi.useFakeTimers();
    fake.reply('set_radio_transcripts', status({ notice_seen: true }));
    const props = liveProps({
      banner: true,
      status: status({ tavro_enabled: null, notice_seen: false }) as RadioTranscriptsStatus | null,
      onStatus: (s: RadioTranscriptsStatus) => (props.status = s),
    });
    fake.reply('radio_transcripts', status({ tavro_enabled: null, notice_seen: false }));
    render(RadioTranscriptsPanel, { props });
    await vi.advanceTimersByTimeAsync(5000);
    // It appears only now, when the relay says the community has transcripts on.
    props.status = status({ notice_seen: false });
    fake.emit('radio-transcripts', status({ notice_seen: false }));
    await vi.advanceTimersByTimeAsync(0);
    for (const name of ['Keep it on', 'Turn it off']) await fireEvent.click(button(name));
    await vi.advanceTimersByTimeAsync(choiceDelayMs - 1);
    await fireEvent.click(button('Keep it on'));
    await vi.advanceTimersByTimeAsync(0);
    expect(fake.argsOf('set_radio_transcripts')).toEqual([]);
    expect(button('Keep it on').disabled).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    await fireEvent.click(button('Keep it on'));
    await vi.advanceTimersByTimeAsync(0);
    expect(fake.argsOf('set_radio_transcripts')).toEqual([{ enabled: true }]);
  });

  it('is one heading with its choice and its first sentence in a low window; More opens the rest above it', async () => {
    const restore = lowWindow(true);
    try {
      const props = liveProps({
        banner: true,
        status: status({ notice_seen: false }) as RadioTranscriptsStatus | null,
        onStatus: (s: RadioTranscriptsStatus) => (props.status = s),
      });
      render(RadioTranscriptsPanel, { props });
      await settle();
      const card = document.querySelector('section.card')!;
      expect(card.classList.contains('compact')).toBe(true);
      expect(text(card.querySelector('.head'))).toBe('Radio transcripts Keep it on Turn it off');
      expect(card.querySelector('.eyebrow')).toBeNull();
      // What is sent, and to whom, is in sight beside the choice.
      expect(text(card.querySelector('p'))).toBe(
        "The community writes out ACRE2 radio calls on mission replays, so everyone can read back what was said on the net. For that, the launcher sends the audio of your own radio calls to the community's server, where it is turned into text and the audio is deleted after a few days. More",
      );
      expect(text(card.querySelector('p strong'))).toBe('your own radio calls');
      const rest = () => text(document.querySelector('.more-text'));
      expect(rest()).toBe('');

      // The rest opens over what stands above the banner.
      const more = button('More');
      await fireEvent.click(more);
      expect(more.getAttribute('aria-expanded')).toBe('true');
      expect(rest()).toMatch(/^Anyone who can watch the replay can read the text\. Only radio calls are sent:/);
      expect(rest()).toMatch(/switching it off deletes your clips\.$/);
      expect(card.contains(document.querySelector('.more-text'))).toBe(true);
      // A press in it leaves it open; Less, Escape and a press elsewhere fold it.
      await fireEvent.pointerDown(document.querySelector('.more-text p')!);
      expect(rest()).not.toBe('');
      await fireEvent.click(button('Less'));
      expect(rest()).toBe('');
      await fireEvent.click(button('More'));
      await fireEvent.keyDown(window, { key: 'Escape' });
      expect(rest()).toBe('');
      await fireEvent.click(button('More'));
      await fireEvent.pointerDown(document.body);
      expect(rest()).toBe('');
    } finally {
      restore();
    }
  });

  it.each([
    [true, 'a low window'],
    [false, 'a high window'],
  ])("says a failed save in the panel's words, where it moves neither button, in %s", async (low) => {
    const restore = lowWindow(low);
    try {
      vi.useFakeTimers();
      const props = liveProps({
        banner: true,
        status: status({ notice_seen: false }) as RadioTranscriptsStatus | null,
        onStatus: (s: RadioTranscriptsStatus) => (props.status = s),
      });
      render(RadioTranscriptsPanel, { props });
      await vi.advanceTimersByTimeAsync(choiceDelayMs);
      const choice = button('Keep it on').parentElement!;
      const card = document.querySelector('section.card')!;

      const refused = 'saving your radio transcripts setting failed: HTTP 500 Internal Server Error';
      fake.refuse('set_radio_transcripts', { kind: 'error', message: refused });
      await fireEvent.click(button('Keep it on'));
      await vi.advanceTimersByTimeAsync(0);
      const words = "Couldn't save your radio transcripts setting: the community's server answered with an error. Try again in a moment.";
      expect(text(card)).toContain(words);
      expect(text(card)).not.toContain('saving your radio transcripts');
      // It stands in the first sentence's place, the choice's row as it was
      // and what is sent still said, over the sentences as they read without
      // it, unseen, which keep the paragraph's height (see the window tests),
      // so the banner, which grows upwards from the window's foot, moves
      // neither button. Its Details open over what stands above the banner.
      const sentences = card.querySelector('.opening .over')!;
      expect(text(sentences)).toMatch(new RegExp(`^${words.replace(/[.()]/g, '\\$&')} Details The launcher sends the audio of your own radio calls`));
      const unseen = card.querySelector('.opening .unseen')!;
      expect(unseen.getAttribute('aria-hidden')).toBe('true');
      expect(text(unseen)).toMatch(/^The community writes out .* For that, the launcher sends the audio of your own radio calls/);
      expect(text(screen.getByRole('alert'))).toBe(words);
      expect(card.querySelector('.error-box')).toBeNull();
      if (low) expect(text(card.querySelector('.head'))).toBe('Radio transcripts Keep it on Turn it off');
      expect(choice.nextElementSibling).toBeNull();
      await fireEvent.click(within(sentences as HTMLElement).getByRole('button', { name: 'Details' }));
      expect(text(document.querySelector('.more-text .cause'))).toBe(refused);
      await fireEvent.keyDown(window, { key: 'Escape' });
      expect(document.querySelector('.more-text')).toBeNull();

      // The community's refusal (a 409) is said in the panel's words too, its
      // reason behind Details.
      const reason = "couldn't save your radio transcripts setting: link your Steam account first";
      fake.refuse('set_radio_transcripts', { kind: 'error', message: reason });
      await fireEvent.click(button('Turn it off'));
      await vi.advanceTimersByTimeAsync(0);
      expect(text(screen.getByRole('alert'))).toBe(
        "Couldn't save your radio transcripts setting: the community's server refused it. Details say why.",
      );
      expect(text(card)).not.toContain(reason);
      await fireEvent.click(within(card.querySelector('.opening .over') as HTMLElement).getByRole('button', { name: 'Details' }));
      expect(text(document.querySelector('.more-text .cause'))).toBe(reason);
    } finally {
      restore();
    }
  });

  it('shows the whole question in a high window', async () => {
    const restore = lowWindow(false);
    try {
      render(RadioTranscriptsPanel, { props: { banner: true, status: status({ notice_seen: false }) } });
      await settle();
      expect(document.querySelector('section.card.compact')).toBeNull();
      expect(text(document.querySelector('.eyebrow'))).toBe('Replays');
      expect(screen.queryByRole('button', { name: 'More' })).toBeNull();
      expect(text(document.querySelector('section'))).toContain('switching it off deletes your clips.');
    } finally {
      restore();
    }
  });

  it('stops listening even when the subscription is confirmed after it went', async () => {
    fake.reply('radio_transcripts', status());
    const view = render(RadioTranscriptsPanel, { props: {} });
    view.unmount();
    await settle();
    expect(fake.listenerCount('radio-transcripts')).toBe(0);
  });
});
