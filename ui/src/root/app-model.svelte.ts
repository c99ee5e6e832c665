// What the page's root holds for all its screens, and the routines that keep
// it current: the start sequence, the server list with its stored copy, the
// update offer, sync progress from the launcher's events, join links, and
// where the notices and cards that come late are drawn.

import { launcherCommands } from '../lib/commands';
import { untrack } from 'svelte';
import { errorText, isUiError, isUnreachable, reportUiError } from '../lib/errors';
import { onJoinLink, onMissionsCached, onRadioTranscripts, onSyncEvents, onUpdateProgress } from '../lib/events';
import type { Unlisten } from '../lib/shell';
import type {
  AppSnapshot,
  ByteProgress,
  GettingStarted,
  JoinLink,
  MissionsCached,
  RadioTranscriptsStatus,
  Server,
  Session,
  SettingsReset,
  SyncProgress,
  UiError,
  UpdateOffer,
  UpdateRequest,
} from '../lib/types';
import { withMarks } from '../screens/sessions';
import { dropListCopy, readListCopy, saveListCopy } from './server-list-copy';

export type Tab = 'servers' | 'tracker' | 'settings';
export type Screen = 'loading' | 'signin' | 'setup' | 'main';

export interface AutoJoinTarget {
  serverId: number;
  label: string;
}

export const refreshIntervalMs = 30_000;
export const updateCheckIntervalMs = 360 * 60_000;
export const joinNoticeMs = 20_000;
// How long the right column waits for what comes with the first refresh
// before it is drawn with what has come.
export const columnWaitMs = 2_000;

// The notices that stand above or below the tab's content when they are
// there as it is drawn.
export type NoticeKind = 'radio' | 'update';
const noticeKinds: NoticeKind[] = ['radio', 'update'];

// What stood above the server view when the column was drawn: cards that
// come later go below it.
export interface CardsAbove {
  checklist: boolean;
  sessions: ReadonlySet<number>;
}

// The radio transcripts banner asks while the community has transcripts on
// and the player hasn't answered in the launcher.
export function radioAsks(status: RadioTranscriptsStatus | null): boolean {
  return !!status && status.available && status.tavro_enabled === true && !status.notice_seen;
}

function isRecruit(data: GettingStarted | null): boolean {
  const checklist = data?.checklist;
  return typeof checklist === 'object' && checklist !== null && Boolean((checklist as { recruit?: unknown }).recruit);
}

// A sync that failed for want of any reply from the community: its own
// error says so, or a mod's does (the community went while it ran).
function endedUnreached(sync: SyncProgress): boolean {
  return isUnreachable(sync.error) || sync.mods.some((m) => m.phase === 'failed' && isUnreachable(m.error));
}

export class AppModel {
  snapshot = $state.raw<AppSnapshot | null>(null);
  servers = $state.raw<Server[]>([]);
  sessions = $state.raw<Session[]>([]);
  private sessionsAsked = 0;
  // The marks the latest prefetch pass sent, and how many passes sent theirs.
  private passMarks: Session[] = [];
  private passesHeard = 0;
  gettingStarted = $state.raw<GettingStarted | null>(null);
  community = $state('');
  helpUrl = $state<string | null>(null);
  selectedId = $state<number | null>(null);
  tab = $state<Tab>('servers');
  loading = $state(false);
  serversError = $state('');
  // The list came from the latest refresh, which succeeded: not the stored
  // copy, nor what was kept after a failed refresh. Only then do the servers'
  // states say how they are now.
  serversCurrent = $state(false);
  // The last refresh that ended got no reply from the community at all. It
  // holds while the next refresh runs, so the server view doesn't show an
  // offline notice of its own beside the list's while the list retries.
  communityUnreachable = $state(false);
  // The checklist and the session cards stand above the server view and
  // come with the list's first refresh, as do the radio relay's answer and
  // the update offer. The column waits for them once, for at most
  // columnWaitMs, so that their arrival never moves the server view.
  columnReady = $state(false);
  // Set when the column is drawn (and whenever the Servers tab is drawn anew).
  cardsAbove = $state.raw<CardsAbove>({ checklist: false, sessions: new Set() });
  // The checklist shows its rows (not hidden with Hide), for as long as the
  // column stands: its card is drawn anew with each server view.
  checklistExpanded = $state(true);
  // The radio relay's state for the banner; null until first read.
  radio = $state.raw<RadioTranscriptsStatus | null>(null);
  // A notice that came after the tab's content was drawn waits in the server
  // list's foot (on another tab, for the next tab), so that nothing the
  // player can reach moves; the next tab is drawn with it in its place.
  late = $state<Record<NoticeKind, boolean>>({ radio: false, update: false });
  sync = $state.raw<SyncProgress | null>(null);
  syncError = $state('');
  changingCommunity = $state(false);
  // What the sign-in screen says about how the player got there: the
  // community signed them out during a sync (its reason), and the start
  // couldn't read the settings. Each is said once, until the player signs
  // in or dismisses it.
  signedOutWhy = $state('');
  settingsReset = $state.raw<SettingsReset | null>(null);
  private startNoticeTaken = false;
  rerunSetup = $state(false);
  updateOffer = $state.raw<UpdateOffer | null>(null);
  updateDismissed = $state(false);
  updateRequestTime = $state<string | null>(null);
  installPercent = $state<number | null>(null);
  installError = $state('');
  autoJoin = $state.raw<AutoJoinTarget | null>(null);
  joinNotice = $state('');
  joinError = $state('');
  // Never shown; held until the player can be taken to the server.
  private pendingJoinLink: JoinLink | null = null;
  // The link followed last (as its text), and whether it is being resolved.
  private joining: string | null = null;
  private resolving = false;
  // Whether a sync runs, as the sync events last said; null before any came.
  private liveSyncing = $state<boolean | null>(null);
  // The community address everything held of a community is for: the server
  // list, sessions, checklist and the join-link notices.
  private heldFor: string | null = null;
  // What the column waits for besides the list: the relay's answer for this
  // player and the first update check. A new wait gets a new number, so an
  // older wait's deadline opens nothing.
  private cardsSettled = false;
  private radioSettled = false;
  private updateChecked = false;
  private columnWait = 0;
  // The relay's events so far: an answer to the page's own question that
  // comes after one of them may hold an older state than the event did.
  private radioEvents = 0;
  // The notices shown, and whether the content was drawn, as last placed.
  private placed = { shown: { radio: false, update: false }, drawn: false, view: '' };

  needsSetup = $derived(
    this.snapshot !== null && (this.rerunSetup || this.snapshot.settings.setup_version < this.snapshot.setup_current),
  );
  selectedServer = $derived(this.servers.find((s) => s.id === this.selectedId) ?? null);
  player = $derived(this.snapshot?.settings.player ?? null);
  syncRunning = $derived(this.sync !== null && (this.sync.phase === 'checking' || this.sync.phase === 'downloading'));
  // The snapshot says whether a sync ran when it was read; the sync events
  // say it as it changes, so once one came it wins.
  syncing = $derived(this.liveSyncing ?? this.snapshot?.syncing ?? false);
  // The snapshot the screens are given, its `syncing` kept in step with the events.
  app = $derived(
    this.snapshot && this.snapshot.syncing !== this.syncing ? { ...this.snapshot, syncing: this.syncing } : this.snapshot,
  );
  screen = $derived.by((): Screen => {
    const app = this.snapshot;
    if (!app) return 'loading';
    if (!app.settings.base_url || !app.signed_in || this.changingCommunity) return 'signin';
    return this.needsSetup ? 'setup' : 'main';
  });
  radioAsks = $derived(radioAsks(this.radio));
  updateShown = $derived(this.updateOffer !== null && !this.updateDismissed);
  joinShown = $derived(this.joinNotice !== '' || this.joinError !== '');
  // On the Servers tab the join notice (or its error) stands at the server
  // list's foot, where it comes and goes (by itself after 20 s) without
  // moving anything; elsewhere above the content.
  joinInFoot = $derived(this.screen === 'main' && this.tab === 'servers');
  // The tab's content is drawn: what comes now would move what the player can reach.
  contentDrawn = $derived(this.screen === 'main' && (this.tab !== 'servers' || this.columnReady));

  constructor() {
    // Before the screen is redrawn, so a notice is drawn in its place at once.
    $effect.pre(() =>
      this.placeNotices(
        { radio: this.radioAsks, update: this.updateShown },
        this.contentDrawn,
        `${this.screen}/${this.tab}`,
      ),
    );
  }

  private placeNotices(shown: Record<NoticeKind, boolean>, drawn: boolean, view: string): void {
    untrack(() => {
      const before = this.placed;
      for (const kind of noticeKinds) {
        // Another tab or screen is drawn anew, with every notice in its place.
        if (view !== before.view || !shown[kind]) this.late[kind] = false;
        else if (!before.shown[kind]) this.late[kind] = before.drawn;
      }
      if (view !== before.view && drawn) this.keepCardsAbove();
      this.placed = { shown, drawn, view };
    });
  }

  // The player opened the radio choice from its line in the server list.
  openRadioChoice(): void {
    this.late.radio = false;
  }

  private readonly timers = new Set<ReturnType<typeof setTimeout>>();
  private readonly intervals: ReturnType<typeof setInterval>[] = [];
  private readonly subscriptions: Promise<Unlisten[]>[] = [];

  // The start sequence. Returns what tears it all down again.
  start(): () => void {
    this.subscribe();
    launcherCommands
      .takeJoinLink()
      .then(
        (link) => {
          if (link) this.pendingJoinLink = link;
        },
        () => {},
      )
      .finally(() => void this.afterSignIn());
    this.intervals.push(
      setInterval(() => this.refreshTick(), refreshIntervalMs),
      setInterval(() => this.updateTick(), updateCheckIntervalMs),
    );
    return () => this.stop();
  }

  private subscribe(): void {
    // All requested at once, in this order; none waits for another.
    const requests: Promise<Unlisten | Unlisten[]>[] = [
      onSyncEvents({
        progress: (p) => this.onSyncProgress(p),
        finished: (p) => this.onSyncFinished(p),
        error: (e) => void this.onSyncError(e),
      }),
      onUpdateProgress((p) => this.onUpdateProgress(p)),
      onMissionsCached((event) => this.onMissionsCached(event)),
      onJoinLink((link) => void this.onJoinLinkEvent(link)),
      onRadioTranscripts((status) => {
        this.radioEvents++;
        this.keepRadio(status);
      }),
    ];
    for (const request of requests) {
      const stops = request.then((s) => (Array.isArray(s) ? s : [s]));
      stops.catch(reportUiError);
      this.subscriptions.push(stops);
    }
  }

  private stop(): void {
    for (const id of this.intervals) clearInterval(id);
    for (const id of this.timers) clearTimeout(id);
    this.intervals.length = 0;
    this.timers.clear();
    for (const stops of this.subscriptions) {
      stops.then((list) => Promise.all(list.map((stop) => stop()))).catch(() => {});
    }
    this.subscriptions.length = 0;
  }

  async loadSnapshot(): Promise<void> {
    this.keepSnapshot(await launcherCommands.appState());
  }

  private keepSnapshot(app: AppSnapshot): void {
    // Every snapshot of the run carries the settings' reset: the page says
    // it on the screen the start lands on (the sign-in screen, as a start
    // without settings has no community), and only then.
    if (!this.startNoticeTaken) {
      this.startNoticeTaken = true;
      this.settingsReset = app.settings_reset;
    }
    // Gone before the next screen is drawn.
    if (app.signed_in) {
      this.signedOutWhy = '';
      this.settingsReset = null;
    }
    this.snapshot = app;
    this.community = app.settings.community ?? '';
  }

  // The text to show for a failed command. An expired sign-in shows nothing:
  // the reloaded snapshot sends the player to the sign-in screen instead.
  // Nor does a request a sign-out cut short: it was the player's own doing.
  async failureText(failure: unknown): Promise<string> {
    if (isUiError(failure) && failure.kind === 'unauthorized') {
      await this.loadSnapshot();
      this.forgetSession();
      return '';
    }
    if (isUiError(failure) && failure.kind === 'cancelled') return '';
    return errorText(failure);
  }

  // What belonged to the player who is no longer signed in. The checklist is
  // that player's own and is only fetched while none is held, so it goes too,
  // as do the sessions (they say whether this player attended): the next
  // player's column is drawn with their own. So does a join that player
  // asked for on the website: its notice or its error, and a join waiting
  // for its server.
  private forgetSession(): void {
    this.servers = [];
    this.serversError = '';
    this.resetColumn();
    this.communityUnreachable = false;
    dropListCopy();
    this.gettingStarted = null;
    this.sessions = [];
    this.joinNotice = '';
    this.joinError = '';
    this.autoJoin = null;
  }

  private storeListCopy(): void {
    const base = this.snapshot?.settings.base_url;
    if (!base) return;
    saveListCopy({ base, community: this.community, helpUrl: this.helpUrl, servers: this.servers });
  }

  restoreListCopy(): void {
    if (this.servers.length > 0) return;
    const copy = readListCopy(this.snapshot?.settings.base_url ?? null);
    if (!copy) return;
    this.servers = copy.servers;
    this.serversCurrent = false;
    this.heldFor = copy.base;
    if (copy.community) this.community = copy.community;
    this.helpUrl = copy.helpUrl;
    this.selectedId = copy.servers[0]?.id ?? null;
  }

  async reportGettingStarted(report: boolean, serverId: number | null = null): Promise<void> {
    try {
      this.gettingStarted = await launcherCommands.gettingStarted(serverId, report);
    } catch {
      // The card keeps what it showed.
    }
  }

  // The column waits anew, for the next player or community.
  private resetColumn(): void {
    this.columnReady = false;
    this.cardsSettled = false;
    this.radioSettled = false;
    this.updateChecked = false;
    this.columnWait++;
  }

  private startColumnWait(): void {
    if (this.columnReady) return;
    const wait = this.columnWait;
    this.later(columnWaitMs, () => {
      if (wait === this.columnWait) this.drawColumn();
    });
  }

  private drawColumnWhenReady(): void {
    if (this.cardsSettled && this.radioSettled && this.updateChecked) this.drawColumn();
  }

  private drawColumn(): void {
    if (this.columnReady) return;
    this.keepCardsAbove();
    this.columnReady = true;
  }

  // The column is drawn anew: the cards start afresh, in their early place.
  private keepCardsAbove(): void {
    this.checklistExpanded = true;
    this.cardsAbove = { checklist: this.gettingStarted !== null, sessions: new Set(this.sessions.map((s) => s.id)) };
  }

  // The relay's state, from the launcher's answer or its event. Until the
  // relay has passed for this player the column waits for it.
  keepRadio(status: RadioTranscriptsStatus | null): void {
    this.radio = status;
    this.radioSettled = status === null || status.available;
    this.drawColumnWhenReady();
  }

  // The launcher read its answer at some moment while the question was on
  // its way, and an event of the relay's that came meanwhile may be newer (a
  // stale "not yet" would then hold the column and hide the banner for good,
  // as the relay sends no event while its state stays the same): the
  // question is asked again until no event came while it was on its way, or
  // the events have the last word.
  async loadRadio(): Promise<void> {
    for (let asked = 0; asked < 3; asked++) {
      const events = this.radioEvents;
      let status: RadioTranscriptsStatus | null;
      try {
        status = await launcherCommands.radioTranscripts();
      } catch {
        status = null; // no banner then
      }
      if (this.radioEvents === events) {
        this.keepRadio(status);
        return;
      }
    }
  }

  // The last refresh's failure stays while the next one runs: a notice that
  // went and came back with each refresh would come back as the newest, on
  // top of the list's foot, and move every notice below it.
  async refreshServers(): Promise<void> {
    this.loading = true;
    this.startColumnWait();
    try {
      const reply = await launcherCommands.servers();
      this.serversError = '';
      this.forgetUnreachedSync();
      this.community = reply.community;
      this.helpUrl = reply.help_url ?? null;
      this.servers = reply.servers;
      this.serversCurrent = true;
      this.communityUnreachable = false;
      this.heldFor = this.snapshot?.settings.base_url ?? null;
      this.noteUpdateRequest(reply.update_request ?? null);
      if (this.selectedId === null || !reply.servers.some((s) => s.id === this.selectedId)) {
        this.selectedId = reply.servers[0]?.id ?? null;
      }
      this.storeListCopy();
      const cards = [
        this.gettingStarted ? null : this.reportGettingStarted(false),
        // A failure keeps the cards shown: they go only with a reply that
        // no longer lists them.
        this.loadSessions(),
      ];
      const wait = this.columnWait;
      void Promise.allSettled(cards).then(() => {
        if (wait !== this.columnWait) return;
        this.cardsSettled = true;
        this.drawColumnWhenReady();
      });
    } catch (err) {
      this.drawColumn();
      this.serversCurrent = false;
      this.serversError = await this.failureText(err);
      this.communityUnreachable = isUnreachable(this.serversError);
    } finally {
      this.loading = false;
    }
  }

  private noteUpdateRequest(request: UpdateRequest | null): void {
    const time = request?.requested_at ?? null;
    if (time !== null && time !== this.updateRequestTime) {
      this.updateDismissed = false;
      void this.checkForUpdate();
    }
    this.updateRequestTime = time;
  }

  async checkForUpdate(): Promise<void> {
    const wait = this.columnWait;
    try {
      this.updateOffer = await launcherCommands.checkUpdate();
    } catch {
      this.updateOffer = null;
    }
    if (wait !== this.columnWait) return;
    this.updateChecked = true;
    this.drawColumnWhenReady();
  }

  async followJoinLink(link: JoinLink | null = null): Promise<void> {
    if (link) this.pendingJoinLink = link;
    const pending = this.pendingJoinLink;
    const app = this.snapshot;
    if (!pending || !app || !app.signed_in || this.needsSetup || this.changingCommunity) return;
    this.pendingJoinLink = null;
    // A second start hands its link over twice (the link facility's event,
    // then its arguments): the same link again while its join goes on (being
    // resolved, or its notice up) is that one, and following it would start a
    // second join of the server, whose sync the launcher refuses.
    const key = JSON.stringify(pending);
    if (key === this.joining && (this.resolving || this.joinNotice !== '')) return;
    this.joining = key;
    this.resolving = true;
    this.joinError = '';
    try {
      const target = await launcherCommands.resolveJoinLink(pending);
      this.resolving = false;
      if (!this.servers.some((s) => s.id === target.server_id)) await this.refreshServers();
      this.tab = 'servers';
      this.selectedId = target.server_id;
      const listed = this.servers.find((s) => s.id === target.server_id);
      const label = target.session_title || listed?.name || 'the server';
      this.autoJoin = { serverId: target.server_id, label };
      this.joinNotice = `Joining ${label} from the website…`;
      this.later(joinNoticeMs, () => (this.joinNotice = ''));
    } catch (err) {
      this.resolving = false;
      this.joinError = await this.failureText(err);
    }
  }

  async afterSignIn(): Promise<void> {
    this.changingCommunity = false;
    // Applied in the same step as the stored list and the start of the
    // refresh, so the main screen never shows an empty list in between; the
    // radio banner's state is there too, so the banner is in its first frame.
    const [app] = await Promise.all([launcherCommands.appState(), this.loadRadio()]);
    this.keepSnapshot(app);
    if (!this.snapshot?.signed_in) return;
    this.forgetOtherCommunity(this.snapshot.settings.base_url);
    this.restoreListCopy();
    await this.refreshServers();
    // A failed reload of the snapshot here is left to the page-wide reporting.
    launcherCommands.me().then(
      () => this.loadSnapshot(),
      (err) => this.failureText(err),
    );
    void this.checkForUpdate();
    void this.followJoinLink();
  }

  // Back from the community choice. A Continue there may already have stored
  // another community, so the snapshot is read again first: the old
  // community's main screen must not show, not even for a moment.
  async leaveCommunityChoice(): Promise<void> {
    await this.loadSnapshot();
    this.changingCommunity = false;
  }

  // After a change of community nothing of the previous one may show, not even
  // while the new list loads or when loading it fails: not its servers, nor a
  // join link's notice or error, nor a join waiting for one of its servers.
  private forgetOtherCommunity(base: string | null): void {
    if (this.heldFor !== null && this.heldFor !== base) {
      this.servers = [];
      this.serversError = '';
      this.communityUnreachable = false;
      this.resetColumn();
      this.sessions = [];
      this.gettingStarted = null;
      this.joinNotice = '';
      this.joinError = '';
      this.autoJoin = null;
    }
    this.heldFor = base;
  }

  async installUpdate(): Promise<void> {
    this.installPercent = 0;
    this.installError = '';
    try {
      await launcherCommands.installUpdate();
    } catch (err) {
      this.installError = errorText(err);
      this.installPercent = null;
    }
  }

  async signOut(): Promise<void> {
    this.signedOutWhy = '';
    this.snapshot = await launcherCommands.signOut();
    this.forgetSession();
    this.tab = 'servers';
  }

  async setupDone(): Promise<void> {
    this.rerunSetup = false;
    this.tab = 'servers';
    await this.refreshServers();
    void this.followJoinLink();
    void this.reportGettingStarted(true);
  }

  playWalkthrough(serverId: number): void {
    this.selectedId = serverId;
    this.autoJoin = { serverId, label: 'the walkthrough' };
  }

  dismissJoinNotice(): void {
    this.joinNotice = '';
    this.joinError = '';
  }

  private onSyncProgress(progress: SyncProgress): void {
    this.sync = progress;
    this.liveSyncing = progress.phase === 'checking' || progress.phase === 'downloading';
    this.syncError = '';
  }

  private onSyncFinished(progress: SyncProgress): void {
    this.sync = progress;
    this.liveSyncing = false;
    if (progress.phase === 'failed' && endedUnreached(progress)) this.syncUnreached();
    if (isRecruit(this.gettingStarted)) void this.reportGettingStarted(true, progress.server_id);
  }

  private async onSyncError(error: UiError): Promise<void> {
    if (this.sync) this.sync = { ...this.sync, phase: 'failed' };
    this.liveSyncing = false;
    if (error.kind === 'unauthorized') this.signedOutWhy = error.message;
    this.syncError = await this.failureText(error);
    if (isUnreachable(this.syncError)) this.syncUnreached();
  }

  // A sync got no reply from the community: the list is asked at once, so
  // the screen says it in one place, the list's offline notice (the server
  // view shows none while the list retries), or, when the community answers
  // after all, forgets that failure.
  private syncUnreached(): void {
    this.communityUnreachable = true;
    void this.refreshServers();
  }

  // Once the community answers again, a sync failure that only said it
  // couldn't be reached has nothing left to say: neither the sync's own nor a
  // mod's (its row shows what its check says again, and the next sync
  // resumes it). The sync still ended with errors.
  private forgetUnreachedSync(): void {
    if (isUnreachable(this.syncError)) this.syncError = '';
    const sync = this.sync;
    if (!sync || !endedUnreached(sync)) return;
    this.sync = {
      ...sync,
      error: isUnreachable(sync.error) ? null : sync.error,
      mods: sync.mods.filter((m) => !(m.phase === 'failed' && isUnreachable(m.error))),
    };
  }

  private onUpdateProgress({ done, total }: ByteProgress): void {
    if (this.installPercent === null || !(total > 0)) return;
    this.installPercent = Math.min(100, Math.round((done / total) * 100));
  }

  // A prefetch pass tried a download: the marks it sent show at once. The
  // sessions are not asked for again: that would start the next pass, and a
  // pass whose downloads all fail would start another, without end.
  private onMissionsCached(event: MissionsCached): void {
    this.passesHeard++;
    this.passMarks = event.sessions;
    this.sessions = withMarks(this.sessions, event.sessions);
  }

  // Asks for today's sessions. Only the reply to the latest request is shown:
  // the marks of a mission's download change between two requests, and an
  // older reply that came last would bring back what was no longer so. For
  // the same reason the marks of a pass that ended while the request was on
  // its way (the pass the request started, failing at once) stay. A failure
  // keeps the held list.
  private loadSessions(): Promise<void> {
    const asked = ++this.sessionsAsked;
    const heard = this.passesHeard;
    return launcherCommands.sessions().then(
      (r) => {
        if (asked !== this.sessionsAsked) return;
        this.sessions = heard === this.passesHeard ? r.sessions : withMarks(r.sessions, this.passMarks);
      },
      () => {},
    );
  }

  private async onJoinLinkEvent(link: JoinLink): Promise<void> {
    // Only empties the launcher's pending copy; the payload is what counts.
    await launcherCommands.takeJoinLink().catch(() => {});
    await this.followJoinLink(link);
  }

  private refreshTick(): void {
    if (this.snapshot?.signed_in && this.tab === 'servers' && !globalThis.document?.hidden) {
      void this.refreshServers();
    }
  }

  private updateTick(): void {
    if (this.snapshot?.signed_in && !this.needsSetup) void this.checkForUpdate();
  }

  private later(ms: number, run: () => void): void {
    const id = setTimeout(() => {
      this.timers.delete(id);
      run();
    }, ms);
    this.timers.add(id);
  }
}
