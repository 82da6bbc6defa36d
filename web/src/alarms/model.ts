// The alarm panel's book of events: live stream events and journal events merged into one set,
// the unacknowledged alarms grouped for pinning, and the feed with floods collapsed. Pure data:
// no I/O, no DOM, so it can be tested on its own.

import type { DeviceEventParams, EventCategory, StoredEvent, StreamEvent } from "../api/types";

export interface AlarmEvent {
  /** Stable key: the stream's UUID when the event came live, else its journal row. */
  key: string;
  /** Journal row id, needed to acknowledge; unknown until the journal was read for it. */
  rowId: number | null;
  time: number;
  type: string;
  objectType: "device" | "segment";
  objectId: number;
  state: string;
  message: string;
  category: EventCategory;
  processed: boolean;
  params: DeviceEventParams | null;
  segmentName: string;
  /** The device or segment the stream attached, if any. */
  object: unknown;
}

export interface AlarmGroup {
  key: string;
  objectType: "device" | "segment";
  objectId: number;
  state: string;
  category: EventCategory;
  count: number;
  latest: AlarmEvent;
  oldestTime: number;
  events: AlarmEvent[];
}

const kDeviceAlarm = new Set(["alarm", "block_opened"]);
const kDeviceMalfunction = new Set(["error", "missed", "device_unavailable"]);

/** The display category of a state, as the server assigns it to stream events. */
export function categoryOf(type: string, state: string): EventCategory {
  if (type === "Segment state") {
    if (state === "alarm") return "alarm";
    if (state === "error") return "malfunction";
    return "message";
  }
  if (kDeviceAlarm.has(state)) return "alarm";
  if (kDeviceMalfunction.has(state)) return "malfunction";
  return "message";
}

/** Milliseconds of an RFC 3339 time with any number of fractional digits; NaN when unreadable. */
export function parseTime(text: string): number {
  const m = /^(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2})(?:\.(\d+))?(Z|[+-]\d{2}:\d{2})$/.exec(text);
  if (!m) return Date.parse(text);
  const ms = (m[2] ?? "").padEnd(3, "0").slice(0, 3);
  return Date.parse(`${m[1]}.${ms}${m[3]}`);
}

/** The server writes "no time" as the year 1. */
export function isZeroTime(text: string | undefined): boolean {
  return !text || text.startsWith("0001-01-01");
}

function asCategory(value: string): EventCategory | null {
  return value === "alarm" || value === "malfunction" || value === "message" ? value : null;
}

export function fromStream(e: StreamEvent): AlarmEvent {
  const objectType = e.object_type === "segment" ? "segment" : "device";
  const segment = objectType === "segment" && e.object && typeof e.object === "object" ? (e.object as { name?: unknown }) : null;
  return {
    key: `uuid:${e.id}`,
    rowId: null,
    time: parseTime(e.time),
    type: e.type,
    objectType,
    objectId: e.object_id,
    state: e.state,
    message: e.message,
    category: asCategory(e.category) ?? categoryOf(e.type, e.state),
    processed: false,
    params: null,
    segmentName: typeof segment?.name === "string" ? segment.name : "",
    object: e.object,
  };
}

export function fromJournal(e: StoredEvent): AlarmEvent {
  const isSegment = e.type === "Segment state";
  return {
    key: `row:${e.id}`,
    rowId: e.id,
    time: parseTime(e.timestamp),
    type: e.type,
    objectType: isSegment ? "segment" : "device",
    objectId: (isSegment ? e.segment_id : e.device_id) ?? 0,
    state: e.state,
    message: e.message,
    category: categoryOf(e.type, e.state),
    processed: e.processed,
    params: e.device_params,
    segmentName: e.segment_name ?? "",
    object: null,
  };
}

// The journal keeps times to the microsecond, the stream to the nanosecond: both land on the
// same millisecond or the next one.
const kMatchToleranceMs = 1;

export interface BookOptions {
  /** Events of one object and state closer than this to the next collapse into one row. */
  floodWindowMs: number;
  /** The book forgets the oldest acknowledged and non-alarm events beyond this many. */
  capacity: number;
}

export const kDefaultBookOptions: BookOptions = { floodWindowMs: 60_000, capacity: 3000 };

export class AlarmBook {
  private readonly byKey = new Map<string, AlarmEvent>();
  private readonly byRow = new Map<number, string>();

  constructor(private readonly options: BookOptions = kDefaultBookOptions) {}

  get size(): number {
    return this.byKey.size;
  }

  /** Merges events in; answers those the book did not know before. A journal event that is
   *  the stored copy of a stream event completes it (row id, acknowledgement) instead. */
  add(events: readonly AlarmEvent[]): AlarmEvent[] {
    const added: AlarmEvent[] = [];
    for (const e of events) {
      if (Number.isNaN(e.time)) continue;
      if (this.byKey.has(e.key)) {
        const known = this.byKey.get(e.key)!;
        if (e.rowId !== null) known.processed = e.processed;
        continue;
      }
      if (e.rowId !== null) {
        const knownKey = this.byRow.get(e.rowId) ?? this.claimStreamTwin(e);
        if (knownKey) {
          const known = this.byKey.get(knownKey)!;
          known.rowId = e.rowId;
          known.processed = e.processed;
          known.params ??= e.params;
          if (!known.segmentName) known.segmentName = e.segmentName;
          this.byRow.set(e.rowId, knownKey);
          continue;
        }
        this.byRow.set(e.rowId, e.key);
      } else {
        const stored = this.findJournalTwin(e);
        if (stored) {
          stored.object ??= e.object;
          continue;
        }
      }
      this.byKey.set(e.key, { ...e });
      added.push(e);
    }
    this.trim();
    return added;
  }

  private claimStreamTwin(e: AlarmEvent): string | null {
    return this.closest(e, (c) => c.rowId === null)?.key ?? null;
  }

  /** A journal event read before its live copy arrived (the two raced). */
  private findJournalTwin(e: AlarmEvent): AlarmEvent | null {
    return this.closest(e, (c) => c.rowId !== null && c.key === `row:${c.rowId}`);
  }

  private closest(e: AlarmEvent, eligible: (c: AlarmEvent) => boolean): AlarmEvent | null {
    let best: AlarmEvent | null = null;
    for (const c of this.byKey.values()) {
      if (c.type !== e.type || c.objectId !== e.objectId || c.state !== e.state || !eligible(c)) continue;
      const d = Math.abs(c.time - e.time);
      if (d <= kMatchToleranceMs && (!best || d < Math.abs(best.time - e.time))) best = c;
    }
    return best;
  }

  private trim(): void {
    let excess = this.byKey.size - this.options.capacity;
    if (excess <= 0) return;
    const removable = [...this.byKey.values()]
      .filter((e) => e.processed || e.category !== "alarm")
      .sort((a, b) => a.time - b.time);
    for (const e of removable) {
      if (excess-- <= 0) break;
      this.forget(e);
    }
  }

  private forget(e: AlarmEvent): void {
    this.byKey.delete(e.key);
    if (e.rowId !== null) this.byRow.delete(e.rowId);
  }

  markProcessed(rowIds: readonly number[]): void {
    for (const id of rowIds) {
      const key = this.byRow.get(id);
      const e = key ? this.byKey.get(key) : undefined;
      if (e) e.processed = true;
    }
  }

  removeRows(rowIds: readonly number[]): void {
    for (const id of rowIds) {
      const key = this.byRow.get(id);
      const e = key ? this.byKey.get(key) : undefined;
      if (e) this.forget(e);
    }
  }

  /** Stream events whose journal row is not known yet. */
  unresolved(): AlarmEvent[] {
    return [...this.byKey.values()].filter((e) => e.rowId === null);
  }

  newestFirst(): AlarmEvent[] {
    return [...this.byKey.values()].sort((a, b) => b.time - a.time || (b.rowId ?? 0) - (a.rowId ?? 0));
  }

  /** Unacknowledged alarms, one group per object and state, the latest first. */
  pinned(): AlarmGroup[] {
    const groups = new Map<string, AlarmGroup>();
    for (const e of this.newestFirst()) {
      if (!isPinned(e)) continue;
      const key = `${e.objectType}:${e.objectId}:${e.state}`;
      const g = groups.get(key);
      if (g) {
        g.count += 1;
        g.oldestTime = e.time;
        g.events.push(e);
      } else {
        groups.set(key, newGroup(`pin:${key}`, e));
      }
    }
    return [...groups.values()];
  }

  unacknowledgedAlarms(): number {
    let n = 0;
    for (const e of this.byKey.values()) if (isPinned(e)) n += 1;
    return n;
  }

  /** Every event not pinned, newest first; a run of events of one object and state whose gaps
   *  stay within the flood window is one row with the count and the latest time. An alarm
   *  joins the feed once acknowledged: until then it is pinned, and listing it twice would push
   *  the rest of the feed off a small screen. */
  feed(limit: number): AlarmGroup[] {
    const open = new Map<string, AlarmGroup>();
    const out: AlarmGroup[] = [];
    for (const e of this.newestFirst()) {
      if (isPinned(e)) continue;
      const key = `${e.objectType}:${e.objectId}:${e.state}`;
      const g = open.get(key);
      if (g && g.oldestTime - e.time <= this.options.floodWindowMs) {
        g.count += 1;
        g.oldestTime = e.time;
        g.events.push(e);
        continue;
      }
      if (out.length >= limit) continue;
      const fresh = newGroup(`feed:${e.key}`, e);
      open.set(key, fresh);
      out.push(fresh);
    }
    return out;
  }
}

function isPinned(e: AlarmEvent): boolean {
  return e.category === "alarm" && !e.processed;
}

function newGroup(key: string, e: AlarmEvent): AlarmGroup {
  return {
    key,
    objectType: e.objectType,
    objectId: e.objectId,
    state: e.state,
    category: e.category,
    count: 1,
    latest: e,
    oldestTime: e.time,
    events: [e],
  };
}
