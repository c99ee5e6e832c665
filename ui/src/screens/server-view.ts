// What the server view shows, worked out from the server record, the last
// mod status, the settings and the sync record. Kept free of the component so
// the rules can be checked case by case.

import { radioNames } from '../lib/constants';
import { isUnreachable, launchWords, plainWords, syncWords } from '../lib/errors';
import { formatBytes, formatDuration, formatRate, plural } from '../lib/format';
import type {
  DlcStatus,
  ModStatus,
  RadioPluginStatus,
  Server,
  ServerMod,
  ServerStatus,
  Settings,
  SyncProgress,
} from '../lib/types';

// How long the part of the view below its hero waits for the first status
// check and radio status before it is drawn with what has come.
export const settleWaitMs = 2_000;

export function stateLabel(state: string): string {
  if (state === 'running') return 'Online';
  if (state === 'stopped') return 'Offline';
  return state;
}

const acre = /acre ?2/i;
const tfar = /task.?force|tfar/i;

// Which radio mod the server seems to use, before the launcher has said.
export function radioGuess(mods: readonly ServerMod[]): string | null {
  const texts = mods.map((m) => `${m.name} ${m.folder}`);
  if (texts.some((t) => acre.test(t))) return 'ACRE2';
  if (texts.some((t) => tfar.test(t))) return 'TFAR';
  return null;
}

export function settingsHint(settings: Pick<Settings, 'mods_dir' | 'arma_exe'>): string | null {
  const mods = Boolean(settings.mods_dir);
  const arma = Boolean(settings.arma_exe);
  if (!mods && !arma) return 'Choose a folder for mods and set where Arma 3 is installed before syncing or playing.';
  if (!arma) return 'Set where Arma 3 is installed before playing.';
  if (!mods) return 'Choose a folder for mods before syncing.';
  return null;
}

// Width of a progress bar in percent: unrounded, never above 100.
export function barPercent(done: number, total: number): number {
  if (total === 0) return 0;
  return Math.min(100, (done / total) * 100);
}

export const isActivePhase = (phase: string | undefined): boolean => phase === 'checking' || phase === 'downloading';

const fetchStates = new Set(['update', 'missing', 'error']);

export function toDownload(status: ServerStatus | null): ModStatus[] {
  return status ? status.mods.filter((m) => fetchStates.has(m.status)) : [];
}

// The bytes left to fetch of the mods to download, as far as the check could
// tell: a mod whose check failed has no size (its 0 isn't one). Null when
// none of them has a size.
export function bytesToFetch(fetch: readonly ModStatus[]): number | null {
  const sized = fetch.filter((m) => m.status !== 'error');
  return sized.length > 0 ? sized.reduce((sum, m) => sum + m.bytes, 0) : null;
}

export function dlcList(status: ServerStatus | null, server: Server): DlcStatus[] {
  return status ? status.dlcs : server.creator_dlcs.map((d) => ({ ...d, installed: null }));
}

export function allOk(status: ServerStatus | null, modsDir: string | null): boolean {
  return status !== null && Boolean(modsDir) && status.mods.every((m) => m.status === 'ok');
}

// The readiness strip's state row, as bold, muted and plain pieces.
export interface StripText {
  strong?: string;
  muted?: string;
  plain?: string;
}

export interface StripInput {
  checking: boolean;
  ownPhase: string | null;
  status: ServerStatus | null;
  modsDir: string | null;
  modCount: number;
}

export function stripText({ checking, ownPhase, status, modsDir, modCount }: StripInput): StripText {
  if (checking) return { plain: 'Checking your mods…' };
  if (ownPhase === 'failed') return { plain: 'Sync finished with errors' };
  if (!status) return { plain: 'Mods not checked yet' };
  const dlcMissing = status.dlcs.filter((d) => d.installed === false).length;
  if (allOk(status, modsDir)) {
    if (dlcMissing > 0) return { plain: `Mods are up to date, but you're missing ${dlcMissing} DLC` };
    const what = plural(modCount, 'mod') + (status.dlcs.length > 0 ? ` and ${status.dlcs.length} DLC` : '');
    return { strong: 'Ready to play', muted: `· ${what} up to date` };
  }
  const fetch = toDownload(status);
  if (fetch.length > 0) {
    const bytes = bytesToFetch(fetch);
    const parts = [bytes === null ? '' : ` · ${formatBytes(bytes)}`, ownPhase === 'cancelled' ? ' · sync cancelled' : ''];
    const muted = parts.join('').replace(/^ /, '');
    return { strong: `${plural(fetch.length, 'mod')} to download`, ...(muted ? { muted } : {}) };
  }
  const workshop = status.mods.filter((m) => m.status === 'workshop').length;
  if (workshop > 0) return { strong: `${plural(workshop, 'Workshop mod')} missing`, muted: '· subscribe on the Workshop' };
  if (modsDir) return { plain: 'Some mods need attention' };
  return { plain: 'Choose a mods folder to check your mods' };
}

// The download rate over a sliding window of the sync records handed down.
// They come about every 150 ms while a sync downloads, bytes or not, so a
// download the server has stopped sending is seen without a timer.
export interface RateSample {
  at: number;
  bytes: number;
}

export interface RateWindow {
  samples: RateSample[];
  rate: number;
  // When the bytes last grew (or the window began).
  movedAt: number | null;
  // The downloads running have received nothing for a while.
  waiting: boolean;
}

export const emptyRate: RateWindow = { samples: [], rate: 0, movedAt: null, waiting: false };

const windowMs = 4000;
const minSpanMs = 500;
// How long without a byte before the rate is dropped and the download said
// to wait for the server: the window's average would only fall, towards a
// made-up rate and a time left of hours.
const stallMs = 3000;

export function advanceRate(previous: RateWindow, sync: SyncProgress | null, now: number): RateWindow {
  if (!sync || sync.phase !== 'downloading' || sync.paused) return emptyRate;
  const sample = { at: now, bytes: sync.bytes_done };
  const last = previous.samples.at(-1);
  const movedAt = !last || sync.bytes_done > last.bytes || previous.movedAt === null ? now : previous.movedAt;
  if (now - movedAt >= stallMs) {
    // Once bytes flow again the rate is measured from here, not over the stall.
    // With no download running the files are being put in place: no waiting then.
    return { samples: [sample], rate: 0, movedAt, waiting: sync.current_files.length > 0 };
  }
  const samples = [...previous.samples, sample].filter((s, i, all) => i === all.length - 1 || now - s.at < windowMs);
  const oldest = samples[0];
  const span = now - oldest.at;
  const rate = span > minSpanMs ? ((sync.bytes_done - oldest.bytes) * 1000) / span : previous.rate;
  return { samples, rate, movedAt, waiting: false };
}

export function timeLeft(sync: SyncProgress | null, rate: number): number | null {
  if (!sync || rate <= 0) return null;
  return Math.max(0, (sync.bytes_total - sync.bytes_done) / rate);
}

export function syncTitle(sync: SyncProgress): string {
  if (sync.phase === 'checking') return sync.verify ? 'Verifying files' : 'Checking files';
  return sync.paused ? 'Paused' : 'Downloading';
}

function modsChecked(sync: SyncProgress): number {
  return sync.mods.filter((m) => m.phase !== 'waiting' && m.phase !== 'checking').length;
}

export function syncSummary(sync: SyncProgress, rate: number, waiting = false): string {
  if (sync.phase === 'checking') return `${modsChecked(sync)} of ${sync.mods.length} mods checked`;
  const parts = [`${formatBytes(sync.bytes_done)} of ${formatBytes(sync.bytes_total)}`];
  if (waiting) parts.push('waiting for the server');
  if (rate > 0) parts.push(formatRate(rate));
  const left = timeLeft(sync, rate);
  if (left !== null) parts.push(`${formatDuration(left)} left`);
  if (sync.streams > 1) parts.push(`${sync.streams} streams`);
  return parts.join(' · ');
}

export function syncBarPercent(sync: SyncProgress): number {
  if (sync.phase === 'checking') return barPercent(modsChecked(sync), sync.mods.length);
  return barPercent(sync.bytes_done, sync.bytes_total);
}

export interface FileLine {
  text: string;
  tooltip: string | null;
}

export function fileLine(sync: SyncProgress): FileLine | null {
  const files = sync.current_files;
  if (files.length > 1) {
    return { text: `${sync.current_file ?? files[0]} and ${files.length - 1} more`, tooltip: files.join('\n') };
  }
  if (!sync.current_file) return null;
  return { text: sync.phase === 'checking' ? `Hashing ${sync.current_file}` : sync.current_file, tooltip: null };
}

export function radioName(radio: RadioPluginStatus | null): string | null {
  return radio?.radio ? (radioNames[radio.radio] ?? radio.radio) : null;
}

export type NoteKind = 'warn' | 'good' | 'info';

export interface HeroNote {
  kind: NoteKind;
  text: string;
  action: 'settings' | 'retry' | null;
}

export interface NotesInput {
  settings: Pick<Settings, 'mods_dir' | 'arma_exe'>;
  otherSyncRunning: boolean;
  radio: RadioPluginStatus | null;
}

// The hero card's notes, in the order they are listed.
export function heroNotes({ settings, otherSyncRunning, radio }: NotesInput): HeroNote[] {
  const notes: HeroNote[] = [];
  const hint = settingsHint(settings);
  if (hint) notes.push({ kind: 'warn', text: hint, action: 'settings' });
  if (otherSyncRunning) {
    notes.push({ kind: 'warn', text: "Another server's mods are syncing; wait for it to finish.", action: null });
  }
  return [...notes, ...radioNotes(radio)];
}

// The notes of the radio status alone (the last of the hero's notes).
export function radioNotes(radio: RadioPluginStatus | null): HeroNote[] {
  const name = radioName(radio);
  if (!name || !radio?.teamspeak) return [];
  if (!radio.mod_path) return [{ kind: 'info', text: `Sync mods to set up the ${name} TeamSpeak plugin.`, action: null }];
  if (radio.plugin === 'locked') {
    return [
      {
        kind: 'warn',
        text: `TeamSpeak is running with an older ${name} plugin. Close TeamSpeak so the launcher can update it.`,
        action: 'retry',
      },
    ];
  }
  if (radio.plugin === 'installed' && !radio.error) {
    return [
      {
        kind: 'good',
        text: `Installed the ${name} TeamSpeak plugin. If TeamSpeak asks, enable it under Tools → Options → Addons.`,
        action: null,
      },
    ];
  }
  return [];
}

// "Arma 3 is starting and will join {name}." A name that ends its own
// sentence ("Zeus Night!") gets no full stop after it.
export function startingText(name: string, connect: boolean): string {
  if (!connect) return `Arma 3 is starting with ${name}'s mods, without joining.`;
  return `Arma 3 is starting and will join ${name}${/[.!?…]$/u.test(name) ? '' : '.'}`;
}

// A failure in an error box: the launcher's text, and what the player
// reads first (null when the text is the best words).
export interface Failure {
  text: string;
  words: string | null;
}

// What failed: a start of the game, a start of a sync, or anything else the
// view did (a check, a link, the clipboard).
export type FailedAct = 'launch' | 'sync' | 'other';

export interface AnswersInput {
  // The view's own failure, and what failed.
  error: string;
  act: FailedAct;
  // How this server's last sync failed: its event, and its record's error.
  syncEvent: string;
  syncRecord: string;
  // The radio status a check couldn't get.
  radio: string;
}

// The error boxes below the hero, each failure once: a failure that got no
// reply at all is the offline notice instead, and the radio status that
// failed like the check before it (the same text, or the same words: both
// needed the server list) is one failure.
export function answerFailures({ error, act, syncEvent, syncRecord, radio }: AnswersInput): Failure[] {
  const out: Failure[] = [];
  const add = (text: string, words: string | null) => {
    if (!text || isUnreachable(text)) return;
    if (out.some((f) => f.text === text || (words !== null && f.words === words))) return;
    out.push({ text, words });
  };
  add(error, act === 'launch' ? launchWords(error) : act === 'sync' ? syncWords(error) : plainWords(error));
  add(syncEvent, syncWords(syncEvent));
  add(syncRecord, syncWords(syncRecord));
  add(radio, plainWords(radio));
  return out;
}
