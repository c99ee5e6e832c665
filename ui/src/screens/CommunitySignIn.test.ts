// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import CommunitySignIn from './CommunitySignIn.svelte';
import { FakeLauncher, type Answer } from '../test/fake-launcher';
import { removeFakeWebkit } from '../test/fake-webkit';
import { communityUrl, snapshot } from '../test/records';
import type { AppSnapshot, Info } from '../lib/types';

const firstRun = snapshot({ signed_in: false }, { base_url: null, community: null, player: null });
const storedNotSignedIn = snapshot({ signed_in: false });
const info = (overrides: Partial<Info> = {}): Info => ({
  name: 'Example Company',
  enabled: true,
  sso_label: 'Sign in with Example',
  ...overrides,
});
const checked =
  (overrides: Partial<Info> = {}) =>
  () => ({ base_url: communityUrl, info: info(overrides) });

function show(
  app: AppSnapshot,
  answers: Record<string, Answer> = {},
  props: { changing?: boolean; onBack?: () => void } = {},
) {
  const launcher = new FakeLauncher(answers);
  const onSignedIn = vi.fn();
  render(CommunitySignIn, { app, onSignedIn, ...props });
  return { launcher, onSignedIn };
}

function field(): HTMLInputElement {
  return screen.getByLabelText('Community address');
}

function continueButton(): HTMLButtonElement {
  return screen.getByRole('button', { name: 'Continue' });
}

async function submitAddress(text: string) {
  await fireEvent.input(field(), { target: { value: text } });
  await fireEvent.click(continueButton());
}

const text = (el: Element | null) => (el?.textContent ?? '').replace(/\s+/g, ' ').trim();

afterEach(removeFakeWebkit);

describe('community step', () => {
  it('starts with the default address, Continue on, and off for an empty or blank field', async () => {
    const { launcher } = show(firstRun);
    expect(screen.getByRole('heading', { name: 'Choose your community' })).toBeTruthy();
    expect(field().value).toBe('https://tavro.example.net');
    expect(field().placeholder).toBe('https://tavro.example.net');
    expect(continueButton().disabled).toBe(false);
    await fireEvent.input(field(), { target: { value: '' } });
    expect(continueButton().disabled).toBe(true);
    await fireEvent.input(field(), { target: { value: '   ' } });
    expect(continueButton().disabled).toBe(true);
    await fireEvent.submit(field().form!);
    expect(launcher.posted).toEqual([]);
    expect(screen.queryByRole('button', { name: 'Back' })).toBeNull();
    expect(screen.getByText('v1.0.0')).toBeTruthy();
  });

  it('sends the address as typed, saves the normalised one and goes on to sign in', async () => {
    const { launcher, onSignedIn } = show(firstRun, {
      check_url: checked(),
      save_url: () => storedNotSignedIn,
      app_state: () => storedNotSignedIn,
    });
    await submitAddress(' play.example.org/ ');
    await screen.findByRole('heading', { name: 'Example Company' });
    expect(launcher.commands()).toEqual(['check_url', 'save_url', 'app_state']);
    expect(launcher.argsOf('check_url')).toEqual([{ url: ' play.example.org/ ' }]);
    expect(launcher.argsOf('save_url')).toEqual([{ url: communityUrl }]);
    expect(screen.getByRole('button', { name: 'Sign in with Example' })).toBeTruthy();
    // The snapshot given to the screen still has no address: the footer shows the saved one.
    expect(screen.getByText(communityUrl).classList.contains('mono')).toBe(true);
    expect(onSignedIn).not.toHaveBeenCalled();

    await fireEvent.click(screen.getByRole('button', { name: 'Change community' }));
    expect(field().value).toBe(communityUrl);
  });

  it('skips the sign-in step when a sign-in for the address is still stored', async () => {
    const { onSignedIn } = show(firstRun, {
      check_url: checked(),
      save_url: () => snapshot(),
      app_state: () => snapshot(),
    });
    await submitAddress('play.example.org');
    await waitFor(() => expect(onSignedIn).toHaveBeenCalledTimes(1));
    expect(screen.queryByRole('button', { name: 'Sign in with Example' })).toBeNull();
  });

  it.each([
    ['Example Company', "Example Company hasn't turned on the player launcher yet."],
    ['', "This community hasn't turned on the player launcher yet."],
  ])('saves nothing for a community named %j without the launcher', async (name, message) => {
    const { launcher } = show(firstRun, { check_url: checked({ name, enabled: false }) });
    await submitAddress('play.example.org');
    expect((await screen.findByText(message)).classList.contains('error-box')).toBe(true);
    expect(launcher.commands()).toEqual(['check_url']);
    expect(continueButton().disabled).toBe(false);
  });

  it('shows a failed check and keeps the typed text', async () => {
    show(firstRun, {
      check_url: () => {
        throw { kind: 'error', message: 'the address must start with https://' };
      },
    });
    await submitAddress('http://play.example.org');
    await screen.findByText('the address must start with https://');
    expect(field().value).toBe('http://play.example.org');
  });

  // The failure is about the address that was checked: editing it takes the
  // failure away, whichever way it was shown.
  it.each([
    ['an error box', 'the address must start with https://', '.error-box'],
    ['the offline notice', "couldn't reach https://tavro.gg: Couldn't resolve host name", '.offline'],
  ])('takes %s away as the address is edited', async (_, message, shown) => {
    show(firstRun, {
      check_url: () => {
        throw { kind: 'error', message };
      },
    });
    await submitAddress('http://tavro.gg');
    await waitFor(() => expect(document.querySelector(shown)).not.toBeNull());
    await fireEvent.input(field(), { target: { value: 'https://tavro.gg' } });
    expect(document.querySelector('.error-box, .offline')).toBeNull();
  });

  it("leads an address that isn't one with a plain sentence, the parser's words behind Details", async () => {
    const cause = "that isn't a valid web address: invalid domain character";
    show(firstRun, {
      check_url: () => {
        throw { kind: 'error', message: cause };
      },
    });
    await submitAddress('play.exa mple.org');
    await waitFor(() => expect(document.querySelector('.error-box')).not.toBeNull());
    const box = document.querySelector('.error-box')!;
    expect(text(box)).toBe("That isn't a valid web address. Check it for typing mistakes. Details");
    await fireEvent.click(screen.getByRole('button', { name: 'Details' }));
    expect(text(box.querySelector('.cause'))).toBe(cause);
  });

  it("says in plain words that an address gives no reply, the launcher's text behind Details", async () => {
    const cause = "couldn't reach https://tavro.gg: Couldn't resolve host name: Could not resolve host: tavro.gg";
    show(firstRun, {
      check_url: () => {
        throw { kind: 'error', message: cause };
      },
    });
    await submitAddress('tavro.gg');
    const notice = await waitFor(() => document.querySelector('.offline')!);
    expect(text(notice)).toBe(
      "Can't reach https://tavro.gg Check your internet connection and the address, then press Continue. Details",
    );
    expect(document.querySelector('.error-box')).toBeNull();
    expect(screen.queryByRole('button', { name: 'Retry' })).toBeNull();
    expect(text(document.body)).not.toContain("couldn't reach");

    await fireEvent.click(screen.getByRole('button', { name: 'Details' }));
    expect(text(notice)).toContain(cause);
    expect(field().value).toBe('tavro.gg');
  });

  it('shows the saved address when only the state reload failed', async () => {
    show(firstRun, {
      check_url: checked(),
      save_url: () => storedNotSignedIn,
      app_state: () => {
        throw 'Command app_state not found';
      },
    });
    await submitAddress('play.example.org');
    await screen.findByText('Command app_state not found');
    expect(field().value).toBe(communityUrl);
    expect(screen.getByRole('heading', { name: 'Choose your community' })).toBeTruthy();
  });

  it('shows the spinner and keeps Continue off while checking; Enter submits the form', async () => {
    const launcher = new FakeLauncher();
    const check = launcher.hold('check_url');
    render(CommunitySignIn, { app: firstRun, onSignedIn: () => {} });
    await fireEvent.submit(field().form!);
    await waitFor(() => expect(continueButton().disabled).toBe(true));
    expect(continueButton().querySelector('.spin')).not.toBeNull();
    expect(field().disabled).toBe(false);
    check.reject({ kind: 'error', message: 'the address must start with https://' });
    await screen.findByText('the address must start with https://');
    expect(continueButton().disabled).toBe(false);
    expect(continueButton().querySelector('.spin')).toBeNull();
    expect(launcher.argsOf('check_url')).toEqual([{ url: 'https://tavro.example.net' }]);
  });

  it('offers Back only while changing the community', async () => {
    const onBack = vi.fn();
    show(snapshot(), {}, { changing: true, onBack });
    expect(field().value).toBe(communityUrl);
    const back = screen.getByRole('button', { name: 'Back' });
    expect(back.getAttribute('type')).toBe('button');
    await fireEvent.click(back);
    expect(onBack).toHaveBeenCalledTimes(1);
  });
});

describe('sign-in step', () => {
  it('opens at once for a stored address, with the stored name until the info arrives', async () => {
    const launcher = new FakeLauncher();
    const check = launcher.hold('check_url');
    render(CommunitySignIn, { app: storedNotSignedIn, onSignedIn: () => {} });
    expect(screen.getByRole('heading', { name: 'Example Company' })).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Sign in' })).toBeTruthy();
    await waitFor(() => expect(launcher.argsOf('check_url')).toEqual([{ url: communityUrl }]));
    check.resolve({ base_url: communityUrl, info: info({ name: 'Example Co.' }) });
    await screen.findByRole('button', { name: 'Sign in with Example' });
    expect(screen.getByRole('heading', { name: 'Example Co.' })).toBeTruthy();
    expect(screen.getByText(communityUrl).classList.contains('selectable')).toBe(true);
  });

  it('reads "Sign in" without a stored name, and does not repeat a failed info check', async () => {
    const { launcher } = show(snapshot({ signed_in: false }, { community: null }), {
      check_url: () => {
        throw { kind: 'error', message: "couldn't reach https://play.example.org" };
      },
    });
    expect(screen.getByRole('heading', { name: 'Sign in' })).toBeTruthy();
    await waitFor(() => expect(launcher.commands()).toEqual(['check_url']));
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(launcher.commands()).toEqual(['check_url']);
    expect(document.querySelector('.error-box')).toBeNull();
  });

  it.each([null, ''])(
    'warns when the community has no sign-in caption (%j) and still offers "Sign in"',
    async (label) => {
      show(storedNotSignedIn, { check_url: checked({ sso_label: label }) });
      const notice = await screen.findByText("This community hasn't set up sign-in for the launcher yet.");
      expect(notice.classList.contains('error-box')).toBe(true);
      expect(screen.getByRole('button', { name: 'Sign in' }).classList.contains('signin')).toBe(true);
    },
  );

  it('waits for the browser, then hands over', async () => {
    const launcher = new FakeLauncher({ check_url: checked() });
    const signIn = launcher.hold('sign_in');
    const onSignedIn = vi.fn();
    render(CommunitySignIn, { app: storedNotSignedIn, onSignedIn });
    await fireEvent.click(await screen.findByRole('button', { name: 'Sign in with Example' }));
    expect(screen.getByText('Finish signing in in your browser…').classList.contains('waiting')).toBe(true);
    expect(screen.queryByRole('button', { name: 'Sign in with Example' })).toBeNull();
    signIn.resolve({ name: 'Rook', avatar: null });
    await waitFor(() => expect(onSignedIn).toHaveBeenCalledTimes(1));
  });

  it('returns to the button without a message after Cancel', async () => {
    const launcher = new FakeLauncher({ check_url: checked(), cancel_sign_in: () => null });
    const signIn = launcher.hold('sign_in');
    const onSignedIn = vi.fn();
    render(CommunitySignIn, { app: storedNotSignedIn, onSignedIn });
    await fireEvent.click(await screen.findByRole('button', { name: 'Sign in with Example' }));
    await fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    await waitFor(() => expect(launcher.commands()).toContain('cancel_sign_in'));
    signIn.reject({ kind: 'cancelled', message: 'cancelled' });
    await screen.findByRole('button', { name: 'Sign in with Example' });
    expect(document.querySelector('.error-box')).toBeNull();
    expect(screen.queryByText('cancelled')).toBeNull();
    expect(onSignedIn).not.toHaveBeenCalled();
  });

  it("leads a sign-in the community refused with a plain sentence, its reason behind Details", async () => {
    show(storedNotSignedIn, {
      check_url: checked(),
      sign_in: () => {
        throw { kind: 'error', message: 'sign-in was rejected: scripted failure' };
      },
    });
    await fireEvent.click(await screen.findByRole('button', { name: 'Sign in with Example' }));
    await waitFor(() => expect(document.querySelector('.error-box')).not.toBeNull());
    const box = document.querySelector('.error-box')!;
    expect(box.textContent!.replace(/\s+/g, ' ').trim()).toBe(
      "The community didn't accept this sign-in. Sign in again; Details say why. Details",
    );
    await fireEvent.click(screen.getByRole('button', { name: 'Details' }));
    expect(box.querySelector('.cause')!.textContent).toBe('sign-in was rejected: scripted failure');
  });

  it('shows a failed sign-in, keeps it across "Change community", and clears it on the next action', async () => {
    const { launcher } = show(storedNotSignedIn, {
      check_url: checked(),
      sign_in: () => {
        throw { kind: 'error', message: 'timed out waiting for the sign-in to finish' };
      },
    });
    await fireEvent.click(await screen.findByRole('button', { name: 'Sign in with Example' }));
    await screen.findByText('timed out waiting for the sign-in to finish');
    await fireEvent.click(screen.getByRole('button', { name: 'Change community' }));
    expect(screen.getByText('timed out waiting for the sign-in to finish').classList.contains('error-box')).toBe(true);

    launcher.hold('check_url');
    await fireEvent.click(continueButton());
    await waitFor(() => expect(screen.queryByText('timed out waiting for the sign-in to finish')).toBeNull());
  });
});
