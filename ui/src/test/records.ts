// Launcher records as the page receives them, with fresh-settings defaults;
// each test overrides only what it is about.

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

export const launchOptions = (over: Partial<LaunchOptions> = {}): LaunchOptions => ({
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
  ...over,
});

export const settings = (over: Partial<Settings> = {}): Settings => ({
  base_url: 'https://play.example.org',
  community: 'Example Group',
  setup_version: 2,
  player: { name: 'Rook', avatar: null },
  mods_dir: '/home/rook/ArmaMods',
  arma_exe: '/home/rook/.local/share/Steam/steamapps/common/Arma 3/arma3_x64.exe',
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
  ...over,
});

export const snapshot = (over: Partial<Settings> = {}, rest: Partial<AppSnapshot> = {}): AppSnapshot => ({
  settings: settings(over),
  signed_in: true,
  syncing: false,
  version: '1.0.0',
  default_url: 'https://play.example.org',
  setup_current: 2,
  platform: 'linux',
  eden_available: true,
  eden_connected: false,
  ...rest,
});

export const mod = (id: number, over: Partial<ServerMod> = {}): ServerMod => ({
  id,
  name: `Mod ${id}`,
  folder: `@mod${id}`,
  size: 1024 * 1024,
  downloadable: true,
  workshop_url: null,
  ...over,
});

export const server = (over: Partial<Server> = {}): Server => ({
  id: 7,
  name: 'Operations',
  hostname: '',
  host: 'arma.example.org',
  port: 2302,
  has_password: false,
  password_shared: false,
  state: 'running',
  mission: '',
  max_players: null,
  battleye: false,
  creator_dlcs: [],
  mods: [],
  ...over,
});

export const modStatus = (id: number, status: ModStatus['status'], over: Partial<ModStatus> = {}): ModStatus => ({
  id,
  status,
  files: status === 'ok' ? 0 : 3,
  bytes: status === 'ok' ? 0 : 1024 * 1024,
  path: null,
  error: null,
  ...over,
});

export const serverStatus = (mods: ModStatus[], over: Partial<ServerStatus> = {}): ServerStatus => ({
  server_id: 7,
  mods,
  dlcs: [],
  ...over,
});

export const modProgress = (id: number, phase: ModProgress['phase'], over: Partial<ModProgress> = {}): ModProgress => ({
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
  ...over,
});

export const syncProgress = (phase: SyncProgress['phase'], over: Partial<SyncProgress> = {}): SyncProgress => ({
  server_id: 7,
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
  ...over,
});

export const launchReply = (over: Partial<LaunchReply> = {}): LaunchReply => ({
  command_line: '"arma3_x64.exe" -noSplash -skipIntro -connect=arma.example.org -port=2302',
  missing: [],
  teamspeak: null,
  radio: null,
  ...over,
});
