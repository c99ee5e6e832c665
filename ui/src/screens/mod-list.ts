// Row states, the attention set and search matching of the server's mod list.

import { isUnreachable } from '../lib/errors';
import { formatBytes } from '../lib/format';
import type { ModProgress, ModStatus, ServerMod } from '../lib/types';
import { barPercent } from './server-view';

export type Tone = '' | 'ok' | 'warn' | 'danger' | 'info';

export type RowState =
  | { kind: 'progress'; text: string; percent: number }
  | { kind: 'badge'; label: string; tone: Tone; tooltip?: string };

// A folder found somewhere other than inside the mods folder. Paths may use
// either separator: the launcher reports them the way the system writes them.
export function outsideModsFolder(path: string | null, modsDir: string | null): boolean {
  const dir = (modsDir ?? '').toLowerCase().replace(/[\\/]+$/, '');
  const lower = (path ?? '').toLowerCase();
  if (!dir || !lower) return false;
  return !lower.startsWith(`${dir}\\`) && !lower.startsWith(`${dir}/`);
}

const phaseBadges: Record<Exclude<ModProgress['phase'], 'downloading'>, { label: string; tone: Tone }> = {
  waiting: { label: 'Waiting', tone: '' },
  checking: { label: 'Checking', tone: 'info' },
  queued: { label: 'Queued', tone: '' },
  done: { label: 'Done', tone: 'ok' },
  failed: { label: 'Failed', tone: 'danger' },
};

export interface RowInput {
  mod: ServerMod;
  entry: ModStatus | undefined;
  progress: ModProgress | undefined;
  syncing: boolean;
  checking: boolean;
  modsDir: string | null;
}

function syncState(progress: ModProgress): RowState {
  if (progress.phase === 'downloading') {
    return {
      kind: 'progress',
      text: `${formatBytes(progress.bytes_done)} / ${formatBytes(progress.bytes_total)}`,
      percent: barPercent(progress.bytes_done, progress.bytes_total),
    };
  }
  const { label, tone } = phaseBadges[progress.phase] ?? { label: progress.phase, tone: '' };
  const size = progress.phase === 'queued' ? ` · ${formatBytes(progress.bytes_total)}` : '';
  return { kind: 'badge', label: label + size, tone };
}

function foundElsewhere(mod: ServerMod, path: string | null): RowState {
  const label = (path ?? '').toLowerCase().includes('workshop')
    ? 'Workshop'
    : mod.downloadable
      ? 'Linked folder'
      : 'Installed';
  return { kind: 'badge', label, tone: 'ok', tooltip: path ?? '' };
}

function statusState(mod: ServerMod, entry: ModStatus | undefined, checking: boolean): RowState {
  const badge = (label: string, tone: Tone = ''): RowState => ({ kind: 'badge', label, tone });
  if (!entry) return badge(checking ? 'Checking' : '—');
  switch (entry.status) {
    case 'ok':
      return badge('Up to date', 'ok');
    case 'update':
      return badge(`Update ${formatBytes(entry.bytes)}`, 'warn');
    case 'missing':
      return badge(`Download ${formatBytes(entry.bytes)}`, 'info');
    case 'workshop':
      return badge('Not installed', 'danger');
    case 'error':
      return badge('Error', 'danger');
    default:
      return badge(mod.downloadable ? 'Needs a mods folder' : '—');
  }
}

export function modRowState({ mod, entry, progress, syncing, checking, modsDir }: RowInput): RowState {
  if (progress && (syncing || progress.phase === 'failed')) return syncState(progress);
  if (entry?.status === 'ok' && (!mod.downloadable || outsideModsFolder(entry.path, modsDir))) {
    return foundElsewhere(mod, entry.path);
  }
  return statusState(mod, entry, checking);
}

// A download the community's server answered with an error (any status but
// a refused sign-in), as the launcher words it: "downloading <path>: loading
// <path> failed: HTTP <status> …", or "… isn't available (…)" for a 404. A
// path from a manifest never holds ":", so the first ": " ends it.
const answeredWithError = /^downloading ([^:]+): (?:loading [^:]+ failed: HTTP \d{3}\b|[^:]+ isn't available \()/;

// A file whose download got no reply from the community at all: "downloading
// <path>: couldn't reach <address>: <the transport's error>".
const unreachedDownload = /^downloading ([^:]+): couldn't reach /;

// The mod's file list, asked before any file (by a sync or a status check),
// answered with an error: "loading the mod's file list failed: HTTP <status>
// …", or "… isn't available (…)" for a 404.
const fileListAnswered = /^(?:loading the mod's file list failed: HTTP \d{3}\b|the mod's file list isn't available \()/;

// The system's own words for a failure on disk, which the launcher gives
// alone where reading a mod's folder failed ("Not a directory (os error 20)"):
// a sync meets it as it checks the mod, as a status check does.
const systemWords = /^[^:]*\(os error \d+\)$/;

// What the player reads first about a mod whose sync failed; null when the
// launcher's own text says it best.
export function modErrorWords(error: string): string | null {
  const answered = answeredWithError.exec(error);
  if (answered) {
    return `Couldn't download ${answered[1]}: the community's server answered with an error. Sync again to retry it.`;
  }
  const unreached = unreachedDownload.exec(error);
  if (unreached) {
    return `Couldn't download ${unreached[1]}: the community couldn't be reached. Sync again to resume it.`;
  }
  // Before any file: the mod's file list.
  if (isUnreachable(error)) {
    return "Couldn't load this mod's file list: the community couldn't be reached. Sync again to resume it.";
  }
  if (fileListAnswered.test(error)) {
    return "Couldn't load this mod's file list: the community's server answered with an error. Sync again to retry it.";
  }
  if (systemWords.test(error)) return "Couldn't sync this mod: its folder in the mods folder can't be read.";
  return null;
}

// The same for a mod whose check failed (the status, not a sync).
export function checkErrorWords(error: string): string | null {
  if (isUnreachable(error)) return "Couldn't check this mod: the community couldn't be reached.";
  if (fileListAnswered.test(error)) return "Couldn't check this mod: the community's server answered with an error.";
  if (systemWords.test(error)) return "Couldn't check this mod: its folder in the mods folder can't be read.";
  return null;
}

// A failure the community is behind (no reply, or an error answer for the
// mod's file list), told the same way whatever the details: a check and a
// sync that both met it are one failure.
function communityFailure(error: string): string | null {
  if (isUnreachable(error)) return 'unreached';
  if (fileListAnswered.test(error)) return 'answered';
  return null;
}

export interface RowError {
  text: string;
  words: string | null;
}

// The failures a mod's row tells, each once: its check's and its sync's. Two
// that say the community couldn't be reached, or that it answered the file
// list with an error, are one failure, and the sync's words (which file, and
// that syncing again resumes it) say it best.
export function rowErrors(entry: ModStatus | undefined, progress: ModProgress | undefined): RowError[] {
  const checked = entry?.error ?? '';
  const synced = progress?.error ?? '';
  const out: RowError[] = [];
  const kind = communityFailure(checked);
  const same = checked === synced || (kind !== null && kind === communityFailure(synced));
  if (checked && !(synced && same)) out.push({ text: checked, words: checkErrorWords(checked) });
  if (synced) out.push({ text: synced, words: modErrorWords(synced) });
  return out;
}

// The note under a mod the server does not hand out itself.
export function notDistributed(mod: ServerMod, entry: ModStatus | undefined): boolean {
  return !mod.downloadable && entry?.status !== 'ok';
}

export function attentionSet(
  statuses: readonly ModStatus[],
  progress: readonly ModProgress[],
  syncing: boolean,
): Set<number> {
  const ids = new Set(statuses.filter((s) => s.status !== 'ok').map((s) => s.id));
  if (syncing) for (const p of progress) if (p.phase !== 'done') ids.add(p.id);
  return ids;
}

export function modMatches(mod: ServerMod, term: string, attention: Set<number> | null): boolean {
  if (attention && !attention.has(mod.id)) return false;
  return term === '' || mod.name.toLowerCase().includes(term) || mod.folder.toLowerCase().includes(term);
}

export function searchTerm(text: string): string {
  return text.trim().toLowerCase();
}
