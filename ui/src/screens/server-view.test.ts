import { describe, expect, it } from 'vitest';
import { advanceRate, radioGuess, syncSummary, timeLeft, type RateWindow } from './server-view';
import * as records from '../test/records';

describe('radioGuess', () => {
  it.each([
    [['ACRE 2', '@acre'], 'ACRE2'],
    [['CBA_A3', '@ACRE2'], 'ACRE2'],
    [['Task Force Arrowhead Radio', '@task_force_radio'], 'TFAR'],
    [['TaskForce', '@tf'], 'TFAR'],
    [['Radio', '@tfar_beta'], 'TFAR'],
    [['ACRE', '@acre'], null],
    [['Task  Force', '@tf'], null],
  ])('%j gives %s', ([name, folder], expected) => {
    expect(radioGuess([records.mod(1, { name, folder })])).toBe(expected);
  });

  it('prefers ACRE2 when a server carries both', () => {
    expect(radioGuess([records.mod(1, { name: 'TFAR' }), records.mod(2, { name: 'ACRE2' })])).toBe('ACRE2');
  });
});

describe('timeLeft', () => {
  const sync = records.syncProgress(7, 'downloading', { bytes_total: 1000, bytes_done: 400 });

  it('is unknown without a rate or a sync, and never negative', () => {
    expect(timeLeft(sync, 0)).toBeNull();
    expect(timeLeft(null, 10)).toBeNull();
    expect(timeLeft(sync, 10)).toBe(60);
    expect(timeLeft({ ...sync, bytes_done: 1200 }, 10)).toBe(0);
  });
});

describe('a download that stops receiving', () => {
  const MB = 1024 * 1024;
  const at = (done: number, files = ['@mod/addons/big.pbo']) =>
    records.syncProgress(7, 'downloading', { bytes_total: 100 * MB, bytes_done: done, current_files: files });

  // Hands the records down at the times given (ms on the view's clock) and
  // gives the summary after each.
  function summaries(records: [number, ReturnType<typeof at>][]): string[] {
    let window: RateWindow = { samples: [], rate: 0, movedAt: null, waiting: false };
    return records.map(([now, sync]) => {
      window = advanceRate(window, sync, now);
      return syncSummary(sync, window.rate, window.waiting);
    });
  }

  it('says it waits for the server after 3 s without bytes, with no rate or time left', () => {
    expect(
      summaries([
        [0, at(0)],
        [1000, at(4 * MB)],
        [2000, at(4 * MB)],
        [3900, at(4 * MB)],
        [4000, at(4 * MB)],
        [9000, at(4 * MB)],
      ]),
    ).toEqual([
      '0 B of 100.0 MB',
      '4.0 MB of 100.0 MB · 4.0 MB/s · 24 s left',
      '4.0 MB of 100.0 MB · 2.0 MB/s · 48 s left',
      // The rate over the window, still counting the bytes of its start.
      '4.0 MB of 100.0 MB · 1.0 MB/s · 2 min left',
      '4.0 MB of 100.0 MB · waiting for the server',
      '4.0 MB of 100.0 MB · waiting for the server',
    ]);
  });

  it('measures the rate afresh once bytes flow again, from where they started', () => {
    expect(
      summaries([
        [0, at(0)],
        [1000, at(4 * MB)],
        [4000, at(4 * MB)],
        [9000, at(4 * MB)],
        [9150, at(4.1 * MB)],
        [10000, at(5 * MB)],
      ]),
    ).toEqual([
      '0 B of 100.0 MB',
      '4.0 MB of 100.0 MB · 4.0 MB/s · 24 s left',
      '4.0 MB of 100.0 MB · waiting for the server',
      '4.0 MB of 100.0 MB · waiting for the server',
      // Less than half a second of flow: no rate yet, and no waiting either.
      '4.1 MB of 100.0 MB',
      // 1 MB in the second since the last sample without bytes, not 1 MB in ten.
      '5.0 MB of 100.0 MB · 1.0 MB/s · 2 min left',
    ]);
  });

  it('says nothing of waiting while no download runs (the files are being put in place)', () => {
    expect(
      summaries([
        [0, at(0)],
        [1000, at(4 * MB)],
        [4200, at(4 * MB, [])],
        [4800, at(5 * MB)],
      ]),
    ).toEqual([
      '0 B of 100.0 MB',
      '4.0 MB of 100.0 MB · 4.0 MB/s · 24 s left',
      '4.0 MB of 100.0 MB',
      '5.0 MB of 100.0 MB · 1.7 MB/s · 57 s left',
    ]);
  });
});
