// The first-run setup's steps and the rules around them: which steps a
// platform gets, when the player may go on, the primary button's caption and
// the closing summary.

import { plural } from '../lib/format';
import type { AppSnapshot, SpeedTestReply, TsLinkStatus } from '../lib/types';

export type StepKey = 'arma' | 'proton' | 'folders' | 'profile' | 'teamspeak' | 'speed' | 'done';

export interface SetupStep {
  key: StepKey;
  title: string;
  intro: string;
}

export function setupSteps(platform: string): SetupStep[] {
  const linux = platform === 'linux';
  const steps: SetupStep[] = [
    {
      key: 'arma',
      title: 'Arma 3',
      intro: 'Where Arma 3 is installed, and where the launcher keeps the mods it downloads.',
    },
    {
      key: 'proton',
      title: 'Proton',
      intro: 'On Linux the launcher runs Arma 3 and TeamSpeak 3 with the Proton build Steam uses for Arma.',
    },
    {
      key: 'folders',
      title: 'Mods you already have',
      intro:
        'Steam Workshop mods are found automatically. Add any other folder with mods, so they aren’t downloaded twice.',
    },
    {
      key: 'profile',
      title: 'Arma profile',
      intro: 'The profile you play as. Its name is your name in game and on TeamSpeak.',
    },
    {
      key: 'teamspeak',
      title: 'TeamSpeak',
      intro: linux
        ? 'Servers with ACRE2 or TFAR radios need the Windows TeamSpeak 3, running in Arma’s Proton prefix. The launcher installs it there, adds the radio plugin and joins the community’s TeamSpeak for you.'
        : 'Servers with ACRE2 or TFAR radios need TeamSpeak 3. The launcher installs the radio plugin and joins the community’s TeamSpeak for you.',
    },
    {
      key: 'speed',
      title: 'Download speed',
      intro: 'Optional: find the fastest way to download mods on your connection before your first sync.',
    },
    { key: 'done', title: 'All set', intro: 'You can change any of this later in Settings.' },
  ];
  return linux ? steps : steps.filter((s) => s.key !== 'proton');
}

// Only the first step holds the player back: Play and syncing need its paths.
export function canGoOn(step: StepKey, armaReady: boolean): boolean {
  return step !== 'arma' || armaReady;
}

// The speed test is optional, so its step offers to skip it until it ran.
export function nextCaption(step: StepKey, outcome: SpeedTestReply | null): 'Next' | 'Skip' {
  return step === 'speed' && outcome === null ? 'Skip' : 'Next';
}

export interface SummaryRow {
  label: string;
  // What was chosen, or null for "not chosen", which `missing` then says.
  value: string | null;
  missing: string;
}

export interface WizardChoices {
  protonReady: boolean;
  linkStatus: TsLinkStatus | null;
  outcome: SpeedTestReply | null;
}

export function summaryRows(app: AppSnapshot, choices: WizardChoices): SummaryRow[] {
  const s = app.settings;
  const link = choices.linkStatus?.link ?? null;
  const rows: SummaryRow[] = [
    { label: 'Arma 3', value: s.arma_exe, missing: 'Not set: Play stays off until it is' },
    { label: 'Mods folder', value: s.mods_dir, missing: 'Not set: syncing stays off until it is' },
  ];
  if (app.platform === 'linux') {
    rows.push({
      label: 'Proton',
      value: choices.protonReady ? 'Ready' : null,
      missing: 'Not ready: see Settings → Proton',
    });
  }
  rows.push(
    {
      label: 'Other mod folders',
      value: s.linked_mod_dirs.length > 0 ? `${s.linked_mod_dirs.length} added` : null,
      missing: 'None besides the Steam Workshop',
    },
    { label: 'Arma profile', value: s.arma_profile, missing: "Arma's default profile" },
    {
      label: 'TeamSpeak identity',
      value: link ? `Linked to ${link.nickname || 'your identity'}` : null,
      missing: choices.linkStatus?.available ? 'Not linked' : 'Not used by this community',
    },
    {
      label: 'Download speed',
      value: choices.outcome?.kind === 'measured' ? `${plural(choices.outcome.best_streams, 'file')} at once` : null,
      missing: choices.outcome?.kind === 'no_files' ? 'Skipped: no mods to test with' : 'Automatic',
    },
  );
  return rows;
}
