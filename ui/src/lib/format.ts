// Display formatting shared by the screens: 1024-based sizes, rates,
// rounded-up durations and 12-hour clock times.

const sizeUnits = ['B', 'KB', 'MB', 'GB', 'TB'] as const;

export type Instant = Date | number | string;

// The unit is chosen before rounding, so a value just under the next unit
// prints as "1024.0" of the smaller one.
export function formatBytes(bytes: number): string {
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < sizeUnits.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${value.toFixed(unit === 0 ? 0 : 1)} ${sizeUnits[unit]}`;
}

export function formatRate(bytesPerSecond: number): string {
  return `${formatBytes(bytesPerSecond)}/s`;
}

export function formatDuration(seconds: number): string {
  if (seconds < 60) return `${Math.ceil(seconds)} s`;
  if (seconds < 3600) return `${Math.ceil(seconds / 60)} min`;
  return `${(seconds / 3600).toFixed(1)} h`;
}

function toDate(instant: Instant): Date {
  return instant instanceof Date ? instant : new Date(instant);
}

export function clockTime(instant: Instant, timeZone?: string): string {
  const parts = new Intl.DateTimeFormat('en-US', {
    hour: 'numeric',
    minute: '2-digit',
    hour12: true,
    timeZone,
  }).formatToParts(toDate(instant));
  const part = (type: Intl.DateTimeFormatPartTypes) => parts.find((p) => p.type === type)?.value;
  const hour = Number(part('hour') ?? 0);
  const minute = part('minute') ?? '00';
  const afterNoon = (part('dayPeriod') ?? '').toLowerCase().startsWith('p');
  if (hour === 12 && minute === '00') return afterNoon ? '12 noon' : '12 midnight';
  return `${hour}${minute === '00' ? '' : `:${minute}`}${afterNoon ? 'pm' : 'am'}`;
}

export function weekdayShort(instant: Instant, timeZone: string): string {
  return new Intl.DateTimeFormat('en-GB', { weekday: 'short', timeZone }).format(toDate(instant));
}

// "1 mod", "0 mods", "2 mods": the singular only for exactly one.
export function plural(count: number, singular: string, pluralForm = `${singular}s`): string {
  return `${count} ${count === 1 ? singular : pluralForm}`;
}
