// The launcher's records as the page reads them. Keys are the launcher's own
// (snake_case); only the fields the page uses are declared.

export type UiErrorKind = 'error' | 'setup' | 'unauthorized' | 'cancelled';

export interface UiError {
  kind: UiErrorKind | string;
  message: string;
}

export interface Player {
  name: string;
  avatar: string | null;
}

export interface LaunchOptions {
  skip_logos: boolean;
  window: boolean;
  empty_world: boolean;
  show_script_errors: boolean;
  no_pause: boolean;
  unit: string | null;
  par_file: string | null;
  check_signatures: boolean;
  cpu_count: number | null;
  ex_threads: number | null;
  enable_ht: boolean;
  malloc: string | null;
  huge_pages: boolean;
  max_mem: number | null;
  max_vram: number | null;
  file_patching: boolean;
  no_logs: boolean;
  profiles_dir: string | null;
  extra: string;
}

export interface Settings {
  base_url: string | null;
  community: string | null;
  setup_version: number;
  player: Player | null;
  mods_dir: string | null;
  arma_exe: string | null;
  arma_profile: string | null;
  open_teamspeak: boolean;
  launch: LaunchOptions;
  linked_mod_dirs: string[];
  remove_unknown_files: boolean;
  download_streams: number | null;
  learned_streams: Record<string, number>;
  proton_dir: string | null;
  prefetch_missions: boolean;
  eden_bridge: boolean;
  eden_reviews: boolean;
  teamspeak_exe: string | null;
}

export interface AppSnapshot {
  settings: Settings;
  signed_in: boolean;
  syncing: boolean;
  version: string;
  default_url: string;
  setup_current: number;
  platform: string;
  eden_available: boolean;
  eden_connected: boolean;
  // Set for the whole run by a start that couldn't read the settings file.
  settings_reset: SettingsReset | null;
}

// The start couldn't read the settings file `file` and began with the
// defaults; the old file is kept at `kept_as`, or `why` says what stands
// there instead or why it couldn't be read or kept. With `saving` false no
// change is saved there in this run; `fix` then says, where it can, what the
// player can do so that changes are saved again.
export interface SettingsReset {
  kept_as: string | null;
  file: string;
  why: string | null;
  saving: boolean;
  fix?: string | null;
}

export interface Info {
  name: string;
  enabled: boolean;
  sso_label: string | null;
}

export interface CheckUrlReply {
  base_url: string;
  info: Info;
}

export interface Dlc {
  folder: string;
  name: string;
  app_id: number | null;
}

export interface ServerMod {
  id: number;
  name: string;
  folder: string;
  size: number;
  downloadable: boolean;
  workshop_url: string | null;
}

export interface Server {
  id: number;
  name: string;
  hostname: string;
  host: string;
  port: number;
  has_password: boolean;
  password_shared: boolean;
  state: string;
  mission: string;
  max_players: number | null;
  battleye: boolean;
  creator_dlcs: Dlc[];
  mods: ServerMod[];
}

export interface UpdateRequest {
  requested_at: string;
  version: string;
}

export interface ServersResp {
  community: string;
  servers: Server[];
  help_url: string | null;
  update_request: UpdateRequest | null;
}

export interface SessionMission {
  title: string | null;
  map: string | null;
  briefing: string | null;
  slot_count: number | null;
  filename: string | null;
  installed: boolean | null;
  size: number | null;
  sha256: string | null;
  cached: boolean | null;
  // Beside `cached` false, what the launcher does about the missing file:
  // fetching it now or next, its last try failed (the cause in
  // `prefetch_error`), too large to fetch ahead, or held back because the
  // community's budget for fetching ahead is spent (why, in `prefetch_error`).
  prefetch: 'downloading' | 'failed' | 'too_large' | 'held' | null;
  prefetch_error: string | null;
}

export interface Session {
  id: number;
  remote_id: string | null;
  title: string | null;
  starts_at: string;
  ends_at: string | null;
  shown_until: string | null;
  url: string | null;
  server_id: number | null;
  missions: SessionMission[];
  attended: boolean;
}

// The "missions-cached" event of a prefetch pass that tried a download: the
// files it fetched and its copy of the sessions with the marks they have now.
export interface MissionsCached {
  fetched: string[];
  sessions: Session[];
}

export interface SessionsResp {
  timezone: string;
  sessions: Session[];
}

export interface GettingStarted {
  // Passed through from the service unchanged; screens read what they know.
  checklist: unknown;
  training_server_id: number | null;
}

export type ModCheckState = 'ok' | 'update' | 'missing' | 'error' | 'unknown' | 'workshop';

export interface ModStatus {
  id: number;
  status: ModCheckState;
  files: number;
  bytes: number;
  path: string | null;
  error: string | null;
}

export interface DlcStatus {
  folder: string;
  name: string;
  app_id: number | null;
  installed: boolean | null;
}

export interface ServerStatus {
  server_id: number;
  mods: ModStatus[];
  dlcs: DlcStatus[];
}

export interface ModProgress {
  id: number;
  name: string;
  folder: string;
  phase: 'waiting' | 'checking' | 'queued' | 'downloading' | 'done' | 'failed';
  files_total: number;
  files_done: number;
  bytes_total: number;
  bytes_done: number;
  removed: number;
  linked: string | null;
  error: string | null;
}

export interface SyncProgress {
  server_id: number;
  phase: 'checking' | 'downloading' | 'done' | 'cancelled' | 'failed';
  paused: boolean;
  verify: boolean;
  mods: ModProgress[];
  bytes_total: number;
  bytes_done: number;
  current_file: string | null;
  current_files: string[];
  streams: number;
  streams_learned: number | null;
  error: string | null;
}

export interface SpeedTestResult {
  streams: number;
  rate: number;
}

export type SpeedTestReply =
  | { kind: 'no_files' }
  | { kind: 'measured'; best_streams: number; windows: SpeedTestResult[] };

export interface JoinLink {
  session: string | null;
  server: string | null;
  community: string | null;
}

export interface JoinTarget {
  server_id: number;
  session_title: string | null;
}

export type RadioMod = 'acre2' | 'tfar';

export interface RadioPluginStatus {
  radio: RadioMod | null;
  teamspeak: string | null;
  mod_path: string | null;
  plugin: 'up_to_date' | 'installed' | 'locked' | null;
  error: string | null;
}

export interface LaunchReply {
  command_line: string;
  missing: string[];
  teamspeak: string | null;
  radio: RadioPluginStatus | null;
}

export interface ProtonInfo {
  steam: string;
  library: string;
  compat_data: string;
  proton_dir: string;
  version: string | null;
}

export interface ProtonStatus {
  proton: ProtonInfo | null;
  prefix_ready: boolean;
  steam_running: boolean;
  battleye_runtime: boolean;
  needs_steam_run: boolean;
  error: string | null;
}

export interface ArmaProfile {
  name: string;
  path: string;
  default: boolean;
}

export interface TsLink {
  ts_uid: string;
  nickname: string;
  linked_at: string;
}

export interface TsLinkStatus {
  available: boolean;
  link: TsLink | null;
}

export interface TsOnlineClient {
  clid: number;
  nickname: string;
}

export interface RadioTranscriptsStatus {
  available: boolean;
  tavro_enabled: boolean | null;
  consent: boolean | null;
  verified: boolean;
  in_game: boolean;
  plugin_connected: boolean;
  armed: boolean;
  sent: number;
  error: string | null;
  notice_seen: boolean;
  refused: string | null;
}

export interface UpdateOffer {
  version: string;
  url: string;
  auto: boolean;
}

// Payload of "teamspeak-progress" and "update-progress".
export interface ByteProgress {
  done: number;
  total: number;
}
