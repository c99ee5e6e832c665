// A Steam installation in a test's own HOME, as the launcher looks for it on
// Linux: the Steam folder with its library list, Arma 3 in it, Arma's Proton
// prefix, and a Proton build whose `proton` is a small script that records
// how it was started (arguments, working folder, environment) and ends.
import { chmodSync, existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';

const ARMA_APP_ID = 107410;

function write(file, text, mode) {
  mkdirSync(dirname(file), { recursive: true });
  writeFileSync(file, text);
  if (mode) chmodSync(file, mode);
}

// The recording `proton`: one JSON file per start in `runs`, written under
// a temporary name and renamed, so a reader never sees half of it. `alsoRun`,
// script text, runs before the record is written (with `fs` and `path` at hand).
function recordingProton(runs, alsoRun) {
  return `#!${process.execPath}
const fs = require('node:fs');
const path = require('node:path');
const record = { argv: process.argv.slice(2), cwd: process.cwd(), env: process.env };
${alsoRun}
const file = path.join(${JSON.stringify(runs)}, String(process.pid));
fs.writeFileSync(file + '.tmp', JSON.stringify(record));
fs.renameSync(file + '.tmp', file + '.json');
`;
}

export class SteamFixture {
  constructor(home) {
    this.steam = join(home, '.local/share/Steam');
    this.exe = join(this.steam, 'steamapps/common/Arma 3/arma3_x64.exe');
    this.compatData = join(this.steam, `steamapps/compatdata/${ARMA_APP_ID}`);
    this.protonDir = join(this.steam, 'steamapps/common/Proton X');
    this.runsDir = join(dirname(home), 'proton-runs');
  }

  // Lays the tree out; gives the fixture. `protonAlsoRuns`: script text the
  // fake Proton runs at every start besides recording it.
  static create(home, { protonAlsoRuns = '' } = {}) {
    const s = new SteamFixture(home);
    const vdf = `"libraryfolders"\n{\n\t"0"\n\t{\n\t\t"path"\t\t"${s.steam}"\n\t\t"apps"\n\t\t{\n\t\t\t"${ARMA_APP_ID}"\t\t"1234"\n\t\t}\n\t}\n}\n`;
    write(join(s.steam, 'steamapps/libraryfolders.vdf'), vdf);
    write(s.exe, 'MZ');
    mkdirSync(join(s.compatData, 'pfx/drive_c/users/steamuser'), { recursive: true });
    mkdirSync(s.runsDir, { recursive: true });
    write(join(s.protonDir, 'proton'), recordingProton(s.runsDir, protonAlsoRuns), 0o755);
    write(join(s.protonDir, 'version'), '1700000000 proton-9.0-1\n');
    return s;
  }

  // Every start the fake Proton has recorded: {argv, cwd, env}.
  runs() {
    if (!existsSync(this.runsDir)) return [];
    return readdirSync(this.runsDir)
      .filter((name) => name.endsWith('.json'))
      .map((name) => JSON.parse(readFileSync(join(this.runsDir, name), 'utf8')));
  }
}

// The start options of a returning player's launcher against the community
// at `baseUrl`: setup done, Arma 3 in a Steam installation of its own, mods
// kept in ~/ArmaMods, so Sync mods and Play can be pressed.
// With `missionCache`, the game has a mission cache too (Arma's own folder
// in its prefix's Local AppData), so today's missions are fetched ahead.
export function returningPlayer(baseUrl, { missionCache = false } = {}) {
  let steam;
  return {
    prepare: (l) => {
      steam = SteamFixture.create(l.env.HOME);
      if (missionCache)
        mkdirSync(join(steam.compatData, 'pfx/drive_c/users/steamuser/AppData/Local/Arma 3'), { recursive: true });
    },
    settings: (l) => ({
      base_url: baseUrl,
      setup_version: 2,
      arma_exe: steam.exe,
      mods_dir: join(l.env.HOME, 'ArmaMods'),
    }),
  };
}
