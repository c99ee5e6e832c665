// What the session cards and the Tracker tab work out of today's sessions:
// the times in other zones, whether a session runs, and its tracker page.

import { worldClocks } from '../lib/constants';
import { clockTime, weekdayShort } from '../lib/format';
import type { Session, SessionMission } from '../lib/types';

// Weekdays are told relative to the community's reference zone.
export const referenceZone = 'Europe/London';
const hourMs = 3_600_000;

export interface ZoneRow {
  label: string;
  time: string;
  // The zone's weekday when it is not the reference zone's.
  weekday: string | null;
}

export function zoneRows(startsAt: string): ZoneRow[] {
  const referenceDay = weekdayShort(startsAt, referenceZone);
  return worldClocks.map(({ label, zone }) => {
    const weekday = weekdayShort(startsAt, zone);
    return { label, time: clockTime(startsAt, zone), weekday: weekday === referenceDay ? null : weekday };
  });
}

function hasStarted(session: Session, now: number): boolean {
  return Date.parse(session.starts_at) <= now;
}

// "Session on now" or "Today's session", followed by the title when there is one.
export function sessionEyebrow(session: Session, now: number): string {
  const head = hasStarted(session, now) ? 'Session on now' : "Today's session";
  return session.title ? `${head}\u00a0· ${session.title}` : head;
}

// The session page's tracker: ".../sessions/42" becomes ".../sessions/42/tracker"
// without query or fragment. Anything that isn't a session page has none.
export function trackerAddress(url: string | null): string | null {
  if (!url) return null;
  let address: URL;
  try {
    address = new URL(url);
  } catch {
    return null;
  }
  if (!/\/sessions\/[0-9]+\/?$/.test(address.pathname)) return null;
  address.pathname = address.pathname.replace(/\/?$/, '/tracker');
  address.search = '';
  address.hash = '';
  return address.toString();
}

// The sessions the Tracker tab offers: from an hour before the start until
// the end of their display, and only those with a tracker page.
export function trackedSessions(sessions: Session[], now: number): Session[] {
  return sessions.filter((session) => {
    if (now < Date.parse(session.starts_at) - hourMs) return false;
    const shownUntil = session.shown_until ?? session.ends_at;
    if (shownUntil !== null && now >= Date.parse(shownUntil)) return false;
    return trackerAddress(session.url) !== null;
  });
}

// The held sessions with the marks of a prefetch pass's copy: a mission takes
// the marks of the pass's listing of it when it is listed alike (session,
// file name, size and digest); the rest keep theirs.
export function withMarks(held: Session[], marked: Session[]): Session[] {
  const listing = (session: number, m: SessionMission) => JSON.stringify([session, m.filename, m.size, m.sha256]);
  const marks = new Map<string, SessionMission>();
  for (const s of marked) for (const m of s.missions) marks.set(listing(s.id, m), m);
  return held.map((s) => ({
    ...s,
    missions: s.missions.map((m) => {
      const mark = marks.get(listing(s.id, m));
      return mark ? { ...m, cached: mark.cached, prefetch: mark.prefetch, prefetch_error: mark.prefetch_error } : m;
    }),
  }));
}
