import { describe, expect, it } from 'vitest';
import { clockTime, formatBytes, formatDuration, formatRate, plural, weekdayShort } from './format';
import { steamStoreLink, userAgentIsLinux } from './constants';

describe('formatBytes', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1280, '1.3 KB'], // an exact tie rounds up
    [1536, '1.5 KB'],
    [1_048_575, '1024.0 KB'], // the unit is chosen before rounding
    [1_048_576, '1.0 MB'],
    [3.5 * 1024 ** 3, '3.5 GB'],
    [1024 ** 4, '1.0 TB'],
    [5 * 1024 ** 5, '5120.0 TB'], // nothing above TB
  ])('%d bytes is %s', (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });
});

describe('formatRate', () => {
  it.each([
    [3_355_443, '3.2 MB/s'],
    [512, '512 B/s'],
  ])('%d bytes per second is %s', (rate, text) => {
    expect(formatRate(rate)).toBe(text);
  });
});

describe('formatDuration', () => {
  it.each([
    [0, '0 s'],
    [0.2, '1 s'],
    [59.5, '60 s'],
    [60, '1 min'],
    [61, '2 min'],
    [3599, '60 min'],
    [3600, '1.0 h'],
    [5400, '1.5 h'],
  ])('%d seconds is %s', (seconds, text) => {
    expect(formatDuration(seconds)).toBe(text);
  });
});

describe('clockTime', () => {
  it.each([
    ['2024-03-05T00:00:00Z', '12 midnight'],
    ['2024-03-05T12:00:00Z', '12 noon'],
    ['2024-03-05T00:30:00Z', '12:30am'],
    ['2024-03-05T12:45:00Z', '12:45pm'],
    ['2024-03-05T09:00:00Z', '9am'],
    ['2024-03-05T21:05:00Z', '9:05pm'],
  ])('%s in UTC is %s', (instant, text) => {
    expect(clockTime(new Date(instant), 'UTC')).toBe(text);
  });

  it('gives the clock of the zone asked for', () => {
    const instant = Date.parse('2024-01-15T19:30:00Z');
    expect(clockTime(instant, 'Europe/London')).toBe('7:30pm');
    expect(clockTime(instant, 'Europe/Helsinki')).toBe('9:30pm');
    expect(clockTime(instant, 'America/Los_Angeles')).toBe('11:30am');
  });

  it('reads a date-time text as sent by the service', () => {
    expect(clockTime('2024-07-01T18:00:00+00:00', 'Europe/London')).toBe('7pm');
  });
});

describe('weekdayShort', () => {
  it('gives the weekday in the zone asked for', () => {
    const lateMonday = '2024-01-15T23:30:00Z';
    expect(weekdayShort(lateMonday, 'Europe/London')).toBe('Mon');
    expect(weekdayShort(lateMonday, 'Europe/Helsinki')).toBe('Tue');
    expect(weekdayShort('2024-01-14T12:00:00Z', 'America/New_York')).toBe('Sun');
  });
});

describe('plural', () => {
  it.each([
    [0, 'mod', undefined, '0 mods'],
    [1, 'mod', undefined, '1 mod'],
    [2, 'mod', undefined, '2 mods'],
    [1, 'radio call', undefined, '1 radio call'],
    [3, 'file at once', 'files at once', '3 files at once'],
  ])('%d %s', (count, singular, pluralForm, text) => {
    expect(plural(count, singular, pluralForm)).toBe(text);
  });
});

describe('steamStoreLink', () => {
  it('links the store page of a creator DLC', () => {
    expect(steamStoreLink({ app_id: 1681170 })).toBe('https://store.steampowered.com/app/1681170');
  });

  it.each([[{ app_id: 0 }], [{ app_id: null }], [{}]])('gives none for %j', (item) => {
    expect(steamStoreLink(item)).toBeNull();
  });
});

describe('userAgentIsLinux', () => {
  it.each([
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Edg/120.0', false],
    ['Mozilla/5.0 (X11; Ubuntu; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)', true],
    ['Mozilla/5.0 (X11; linux x86_64)', false], // the match is case-sensitive
    [undefined, false],
  ])('%s -> %s', (userAgent, linux) => {
    expect(userAgentIsLinux(userAgent)).toBe(linux);
  });
});
