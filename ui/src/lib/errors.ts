// How failures become display text, and how script errors that nothing
// caught reach the launcher's log.

import { launcherCommands } from './commands';
import type { UiError } from './types';

// Recognised by shape only: any non-null object with both properties.
export function isUiError(value: unknown): value is UiError {
  return typeof value === 'object' && value !== null && 'kind' in value && 'message' in value;
}

export function errorText(value: unknown): string {
  if (isUiError(value) || value instanceof Error) return String(value.message);
  return String(value);
}

// A request that got no reply from the community at all (no connection, no
// name, no TLS, no answer in time): the launcher words it "couldn't reach
// <address>: <the transport's error>", possibly as the cause of a failure of
// its own.
export function isUnreachable(value: unknown): boolean {
  return unreachedAddress(value) !== null;
}

// The address of such a failure, as the launcher wrote it; null for any
// other failure.
export function unreachedAddress(value: unknown): string | null {
  const found = /(?:^|: )couldn't reach (\S*?):?(?: |$)/.exec(errorText(value));
  return found ? found[1] : null;
}

// Launcher texts whose first words are the launcher's own (the address
// parser's, the Proton setup's): the player reads a plain sentence first, the
// text itself behind Details. Matched at the start only, as the command
// answers them.
const plainFirst: [RegExp, string][] = [
  [/^that isn't a valid web address: /, "That isn't a valid web address. Check it for typing mistakes."],
  [
    /^loading the server list failed: HTTP \d{3}\b/,
    "The community's server answered with an error, so the server list didn't load.",
  ],
  [
    /^sign-in was rejected: /,
    "The community didn't accept this sign-in. Sign in again; Details say why.",
  ],
  [
    /^couldn't start Arma 3: Steam isn't installed\b/,
    "Arma 3 couldn't start because Steam isn't installed. Install Steam and Arma 3 in it, then try again.",
  ],
];

// The plain sentence for such a text; null when the text is the best words.
export function plainWords(text: string): string | null {
  return plainFirst.find(([shape]) => shape.test(text))?.[1] ?? null;
}

const tryAgain = 'then try again.';

// A stored mods folder the game can't be given, as the launcher refuses it
// before a start of the game or of a sync.
const storedFolderRefused = /^choose a full folder path for mods\b|^choose a mods folder without ";"|isn't a folder$|has ";" in its path\b/;

// How a start of the game fails, as the launcher words it: what is missing
// and what to do. The launcher's own words name paths (the game's folder,
// Proton's, a mods folder), which belong behind Details.
const launchFirst: [RegExp, string][] = [
  [
    /^this server uses BattlEye, but .* is missing\b/s,
    `Arma 3 couldn't start because its BattlEye launcher is missing. Verify Arma 3's files in Steam, ${tryAgain}`,
  ],
  [
    /^couldn't start Arma 3: Arma 3 isn't installed in any Steam library/,
    `Arma 3 couldn't start because the Arma 3 set in Settings isn't in a Steam library. Set the Arma 3 that Steam installed, ${tryAgain}`,
  ],
  [
    /^couldn't start Arma 3: no Proton is installed\b/,
    `Arma 3 couldn't start because Proton isn't installed. Install Proton in Steam, or choose its folder in Settings, ${tryAgain}`,
  ],
  [
    /^couldn't start Arma 3: .* isn't a Proton folder\b/s,
    `Arma 3 couldn't start because the folder chosen for Proton holds no Proton. Choose Proton's folder again in Settings, ${tryAgain}`,
  ],
  [
    /^couldn't start Arma 3: this system runs Proton only through steam-run\b/,
    `Arma 3 couldn't start because this system runs Proton only through steam-run, which isn't installed. Install steam-run, ${tryAgain}`,
  ],
  [
    /^set where Arma 3 is installed first$/,
    `Arma 3 couldn't start because it isn't where Settings says. Set where Arma 3 is installed in Settings, ${tryAgain}`,
  ],
  // The stored mods folders, checked before every start.
  [
    storedFolderRefused,
    `Arma 3 couldn't start because a mods folder set in Settings can't be handed to the game. Choose it again in Settings, ${tryAgain}`,
  ],
  [
    /^that server is no longer listed$/,
    "Arma 3 couldn't start because this server is no longer listed. Refresh the server list, then pick a server.",
  ],
  [
    /^loading the server list failed: HTTP \d{3}\b|^the server list isn't available \(/,
    "Arma 3 couldn't start because the community's server answered with an error. Try again in a moment.",
  ],
];

// What the player reads first about a start of the game that failed: every
// failure leads with a plain sentence, the launcher's text behind Details.
export function launchWords(text: string): string {
  return (
    launchFirst.find(([shape]) => shape.test(text))?.[1] ??
    plainWords(text) ??
    "Arma 3 couldn't start. Try again; Details say what went wrong."
  );
}

// How a sync fails to start, or ends before its first mod, as the launcher
// words it: its refusal of a stored mods folder (the same as a start of the
// game meets), and a mods folder it can't make ("creating <path>: <the
// system's words>"). Null when the launcher's own text is the best words.
const syncFirst: [RegExp, string][] = [
  [
    storedFolderRefused,
    `Sync mods couldn't start because a mods folder set in Settings can't be handed to the game. Choose it again in Settings, ${tryAgain}`,
  ],
  [
    /^creating .*\(os error \d+\)$/s,
    'The mods folder set in Settings couldn\'t be created. Choose a folder you can write to in Settings, then sync again.',
  ],
];

export function syncWords(text: string): string | null {
  return syncFirst.find(([shape]) => shape.test(text))?.[1] ?? plainWords(text);
}

// A save of the radio transcripts choice that failed, told as the panel
// tells it, "Couldn't save your radio transcripts setting" and a plain cause
// where the launcher's text tells one: no reply, an error answer ("saving
// your radio transcripts setting failed: HTTP 500 …"), the community's
// refusal with its reason ("couldn't save your radio transcripts setting:
// …", its 409). The launcher's text itself stands behind Details.
export function consentWords(text: string): string {
  const saving = "Couldn't save your radio transcripts setting";
  if (isUnreachable(text)) return `${saving}: the community couldn't be reached. Try again in a moment.`;
  if (/failed: HTTP \d{3}\b|isn't available \(/.test(text)) {
    return `${saving}: the community's server answered with an error. Try again in a moment.`;
  }
  if (text.startsWith("couldn't save your radio transcripts setting: ")) {
    return `${saving}: the community's server refused it. Details say why.`;
  }
  return `${saving}. Details say what went wrong.`;
}

export function reportUiError(value: unknown): void {
  const text = value instanceof Error ? `${value.message}\n${value.stack ?? ''}` : String(value);
  // Reporting must never raise a report of its own.
  launcherCommands.logUiError(text).catch(() => {});
}

interface ErrorEventLike extends Event {
  error?: unknown;
  message?: string;
}

interface RejectionEventLike extends Event {
  reason?: unknown;
}

export function installErrorReporting(target: EventTarget): void {
  target.addEventListener('error', (event: Event) => {
    const { error, message } = event as ErrorEventLike;
    reportUiError(error !== undefined && error !== null ? error : message);
  });
  target.addEventListener('unhandledrejection', (event: Event) => {
    const { reason } = event as RejectionEventLike;
    // A UiError left uncaught was already logged by the launcher as its kind requires.
    if (typeof reason === 'object' && reason !== null && 'kind' in reason) return;
    reportUiError(reason);
  });
}
