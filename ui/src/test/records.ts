// Small launcher records for page tests, with only what a test changes given.

import type {
  AppSnapshot,
  LaunchOptions,
  LaunchReply,
  ModProgress,
  ModStatus,
  Server,
  ServerMod,
  ServerStatus,
  Settings,
  SyncProgress,
} from '../lib/types';

// Fresh settings' launch options.
export const launchOptions = (overrides: Partial<LaunchOptions> = {}): LaunchOptions => ({
  skip_logos: true,
  window: false,
  empty_world: false,
  show_script_errors: false,
  no_pause: false,
  unit: null,
  par_file: null,
  check_signatures: false,
  cpu_count: null,
  ex_threads: null,
  enable_ht: false,
  malloc: null,
  huge_pages: false,
  max_mem: null,
  max_vram: null,
  file_patching: false,
  no_logs: false,
  profiles_dir: null,
  extra: '',
  ...overrides,
});

export const communityUrl = 'https://play.example.org';

export function settings(overrides: Partial<Settings> = {}): Settings {
  return {
    base_url: communityUrl,
    community: 'Example Company',
    setup_version: 2,
    player: { name: 'Rook', avatar: null },
    mods_dir: null,
    arma_exe: null,
    arma_profile: null,
    open_teamspeak: true,
    launch: launchOptions(),
    linked_mod_dirs: [],
    remove_unknown_files: false,
    download_streams: null,
    learned_streams: {},
    proton_dir: null,
    prefetch_missions: true,
    eden_bridge: false,
    eden_reviews: true,
    teamspeak_exe: null,
    ...overrides,
  };
}

// A signed-in, set-up player unless told otherwise.
export function snapshot(overrides: Partial<AppSnapshot> = {}, settingsOverrides: Partial<Settings> = {}): AppSnapshot {
  return {
    settings: settings(settingsOverrides),
    signed_in: true,
    syncing: false,
    version: '1.0.0',
    default_url: 'https://tavro.example.net',
    setup_current: 2,
    platform: 'linux',
    eden_available: false,
    eden_connected: false,
    settings_reset: null,
    ...overrides,
  };
}

export function server(id: number, overrides: Partial<Server> = {}): Server {
  return {
    id,
    name: `Server ${id}`,
    hostname: '',
    host: '203.0.113.7',
    port: 2302,
    has_password: false,
    password_shared: false,
    state: 'running',
    mission: '',
    max_players: 64,
    battleye: false,
    creator_dlcs: [],
    mods: [],
    ...overrides,
  };
}

export function syncProgress(
  serverId: number,
  phase: SyncProgress['phase'],
  overrides: Partial<SyncProgress> = {},
): SyncProgress {
  return {
    server_id: serverId,
    phase,
    paused: false,
    verify: false,
    mods: [],
    bytes_total: 0,
    bytes_done: 0,
    current_file: null,
    current_files: [],
    streams: 1,
    streams_learned: null,
    error: null,
    ...overrides,
  };
}

export const mod = (id: number, overrides: Partial<ServerMod> = {}): ServerMod => ({
  id,
  name: `Mod ${id}`,
  folder: `@mod${id}`,
  size: 1024 * 1024,
  downloadable: true,
  workshop_url: null,
  ...overrides,
});

export const modStatus = (id: number, status: ModStatus['status'], overrides: Partial<ModStatus> = {}): ModStatus => ({
  id,
  status,
  files: status === 'ok' ? 0 : 3,
  bytes: status === 'ok' ? 0 : 1024 * 1024,
  path: null,
  error: null,
  ...overrides,
});

export const serverStatus = (
  serverId: number,
  mods: ModStatus[],
  overrides: Partial<ServerStatus> = {},
): ServerStatus => ({ server_id: serverId, mods, dlcs: [], ...overrides });

export const modProgress = (
  id: number,
  phase: ModProgress['phase'],
  overrides: Partial<ModProgress> = {},
): ModProgress => ({
  id,
  name: `Mod ${id}`,
  folder: `@mod${id}`,
  phase,
  files_total: 0,
  files_done: 0,
  bytes_total: 0,
  bytes_done: 0,
  removed: 0,
  linked: null,
  error: null,
  ...overrides,
});

export const launchReply = (overrides: Partial<LaunchReply> = {}): LaunchReply => ({
  command_line: '"arma3_x64.exe" -noSplash -skipIntro -connect=203.0.113.7 -port=2302',
  missing: [],
  teamspeak: null,
  radio: null,
  ...overrides,
});
