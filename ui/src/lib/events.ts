// Subscriptions to the launcher's events. Each hands the screen's callback
// only the event's payload and resolves to the function(s) that end it.

import { onDestroy } from 'svelte';
import { listenEvent, type Unlisten } from './shell';
import type {
  ByteProgress,
  JoinLink,
  MissionsCached,
  RadioTranscriptsStatus,
  SpeedTestResult,
  SyncProgress,
  UiError,
} from './types';

function onPayload<T>(event: string, callback: (payload: T) => void): Promise<Unlisten> {
  return listenEvent<T>(event, (e) => callback(e.payload));
}

export interface SyncHandlers {
  progress: (progress: SyncProgress) => void;
  finished: (progress: SyncProgress) => void;
  error: (error: UiError) => void;
}

// Resolves to the three stop functions together. When one subscription
// fails, the ones that did start are ended again before the failure is passed on.
export async function onSyncEvents(handlers: SyncHandlers): Promise<[Unlisten, Unlisten, Unlisten]> {
  const results = await Promise.allSettled([
    onPayload('sync-progress', handlers.progress),
    onPayload('sync-finished', handlers.finished),
    onPayload('sync-error', handlers.error),
  ]);
  const failed = results.find((r): r is PromiseRejectedResult => r.status === 'rejected');
  if (failed) {
    const started = results.filter((r): r is PromiseFulfilledResult<Unlisten> => r.status === 'fulfilled');
    await Promise.allSettled(started.map((r) => r.value()));
    throw failed.reason;
  }
  const [progress, finished, error] = results as PromiseFulfilledResult<Unlisten>[];
  return [progress.value, finished.value, error.value];
}

export const onJoinLink = (callback: (link: JoinLink) => void) => onPayload('join-link', callback);

export const onMissionsCached = (callback: (event: MissionsCached) => void) => onPayload('missions-cached', callback);

export const onTeamspeakProgress = (callback: (progress: ByteProgress) => void) =>
  onPayload('teamspeak-progress', callback);

export const onUpdateProgress = (callback: (progress: ByteProgress) => void) => onPayload('update-progress', callback);

export const onRadioTranscripts = (callback: (status: RadioTranscriptsStatus) => void) =>
  onPayload('radio-transcripts', callback);

export const onSpeedtestProgress = (callback: (result: SpeedTestResult) => void) =>
  onPayload('speedtest-progress', callback);

// Keeps a subscription for as long as the component that is being created
// stays on screen: it ends when the component goes away, at once when the
// shell confirms it only after that. A subscription that fails changes nothing.
export function listenWhileShown(subscription: Promise<Unlisten>): void {
  let stop: Unlisten | null = null;
  let gone = false;
  subscription.then(
    (unlisten) => {
      if (gone) void unlisten().catch(() => {});
      else stop = unlisten;
    },
    () => {},
  );
  onDestroy(() => {
    gone = true;
    void stop?.().catch(() => {});
  });
}

// Runs `work` once the subscription stands, so none of its events is missed,
// and ends the subscription afterwards whatever the outcome.
export async function whileListening<T>(subscription: Promise<Unlisten>, work: () => Promise<T>): Promise<T> {
  const stop = await subscription;
  try {
    return await work();
  } finally {
    await stop().catch(() => {});
  }
}
