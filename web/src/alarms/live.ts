// Feeds the alarm book from the journal and the live stream, and carries out the operator's
// acknowledgements and resets.

import { ApiError, server, type StreamStatus } from "../api/server";
import type { StoredEvent, StreamEvent } from "../api/types";
import { applyStreamEvent, loadDevices } from "../devices/store";
import { Observable } from "../ui/observable";
import { AlarmBook, fromJournal, fromStream, type AlarmEvent } from "./model";
import { raiseAlert } from "./sound";

export const book = new Observable<AlarmBook>(new AlarmBook());
export const streamStatus = new Observable<StreamStatus>(server.stream.state);
export const loadError = new Observable<string>("");

const kRecentEvents = 200;
const kPageSize = 500;
const kUnacknowledgedPages = 6;
const kResolveDelayMs = 400;
// While alarms wait for acknowledgement the alert sounds again now and then.
const kReminderMs = 60_000;
const kAlertSpacingMs = 1500;
// Without the stream, device states are read again this often so the screens do not go stale.
const kPollWithoutStreamMs = 10_000;

let unsubscribe: (() => void)[] = [];
let resolveTimer: ReturnType<typeof setTimeout> | null = null;
let reminderTimer: ReturnType<typeof setInterval> | null = null;
let lastAlertAt = 0;
let pollTimer: ReturnType<typeof setInterval> | null = null;

function pollWhileLost(status: StreamStatus): void {
  streamStatus.set(status);
  if (status === "lost" && pollTimer === null) {
    pollTimer = setInterval(() => void loadDevices(), kPollWithoutStreamMs);
  } else if (status !== "lost" && pollTimer !== null) {
    clearInterval(pollTimer);
    pollTimer = null;
    if (status === "open") void loadDevices();
  }
}

function alertFor(added: readonly AlarmEvent[]): void {
  if (!added.some((e) => e.category === "alarm" && !e.processed)) return;
  const now = Date.now();
  if (now - lastAlertAt < kAlertSpacingMs) return;
  lastAlertAt = now;
  raiseAlert();
}

async function readPages(query: Parameters<typeof server.events>[0], pages: number): Promise<StoredEvent[]> {
  const out: StoredEvent[] = [];
  for (let page = 1; page <= pages; page++) {
    const answer = await server.events({ ...query, page });
    const events = answer.events ?? [];
    out.push(...events);
    if (events.length < query.limit || page * query.limit >= answer.count) break;
  }
  return out;
}

async function loadJournal(): Promise<void> {
  try {
    const [recent, open] = await Promise.all([
      server.events({ page: 1, limit: kRecentEvents }),
      readPages({ page: 1, limit: kPageSize, processed: false, event_state: ["alarm", "block_opened"] }, kUnacknowledgedPages),
    ]);
    book.value.add([...(recent.events ?? []), ...open].map(fromJournal));
    book.notify();
    loadError.set("");
  } catch (e) {
    if (!(e instanceof ApiError && e.status === 401)) loadError.set(`The journal could not be read: ${describeError(e)}`);
  }
}

function scheduleResolve(): void {
  if (resolveTimer !== null) return;
  resolveTimer = setTimeout(() => {
    resolveTimer = null;
    // Events that came during a read are looked up by the next one.
    if (resolving) resolveAgain = true;
    else void resolveRows();
  }, kResolveDelayMs);
}

let resolving: Promise<void> | null = null;
let resolveAgain = false;

/** Finds the journal rows of live events that wait for acknowledgement; the stream does not
 *  name them. One read at a time, for just the states and time span still open. */
function resolveRows(): Promise<void> {
  resolving ??= (async () => {
    const pending = book.value.unresolved().filter((e) => e.category !== "message");
    if (pending.length === 0) return;
    const times = pending.map((e) => e.time);
    const begin = Math.floor(Math.min(...times) / 1000) - 1;
    const end = Math.ceil(Math.max(...times) / 1000) + 1;
    const query = {
      page: 1,
      limit: kPageSize,
      begin,
      end,
      order: "stamp",
      order_type: "ASC" as const,
      event_type: [...new Set(pending.map((e) => e.type))],
      event_state: [...new Set(pending.map((e) => e.state))],
    };
    try {
      const rows = await readPages(query, 10);
      book.value.add(rows.map(fromJournal));
      book.notify();
    } catch {
      // Tried again with the next event or on acknowledgement.
    }
  })().finally(() => {
    resolving = null;
    if (resolveAgain) {
      resolveAgain = false;
      scheduleResolve();
    }
  });
  return resolving;
}

function onStreamEvent(e: StreamEvent): void {
  applyStreamEvent(e);
  const added = book.value.add([fromStream(e)]);
  book.notify();
  alertFor(added);
  scheduleResolve();
}

function onMissed(events: StoredEvent[]): void {
  const added = book.value.add(events.map(fromJournal));
  book.notify();
  alertFor(added);
}

export function startLive(): void {
  stopLive();
  book.set(new AlarmBook());
  unsubscribe = [
    server.stream.events.on(onStreamEvent),
    server.stream.missed.on(onMissed),
    server.stream.status.on(pollWhileLost),
  ];
  reminderTimer = setInterval(() => {
    if (book.value.unacknowledgedAlarms() > 0) raiseAlert();
  }, kReminderMs);
  server.stream.start();
  void loadJournal();
}

export function stopLive(): void {
  unsubscribe.forEach((fn) => fn());
  unsubscribe = [];
  if (resolveTimer !== null) clearTimeout(resolveTimer);
  resolveAgain = false;
  if (pollTimer !== null) clearInterval(pollTimer);
  pollTimer = null;
  if (reminderTimer !== null) clearInterval(reminderTimer);
  resolveTimer = null;
  reminderTimer = null;
  server.stream.stop();
  streamStatus.set("closed");
}

export interface Outcome {
  ok: boolean;
  text: string;
}

/** Marks the events processed; answers how many could not be. */
export async function acknowledge(events: readonly AlarmEvent[]): Promise<Outcome> {
  // A read already under way may have started before these events arrived.
  for (let i = 0; i < 2 && events.some((e) => e.rowId === null); i++) await resolveRows();
  const rows = [...new Set(events.map((e) => e.rowId).filter((id): id is number => id !== null))];
  const missing = events.filter((e) => e.rowId === null).length;
  const failures: string[] = [];
  const done: number[] = [];
  for (const id of rows) {
    try {
      await server.acknowledgeEvent(id);
      done.push(id);
    } catch (e) {
      failures.push(describeError(e));
    }
  }
  book.value.markProcessed(done);
  book.notify();
  if (failures.length === 0 && missing === 0) {
    return { ok: true, text: done.length === 1 ? "Event acknowledged." : `${done.length} events acknowledged.` };
  }
  const parts = [`${done.length} acknowledged`];
  if (failures.length) parts.push(`${failures.length} refused (${failures[0]})`);
  if (missing) parts.push(`${missing} not yet in the journal, try again`);
  return { ok: false, text: parts.join(", ") + "." };
}

const kResetOutcomes: Record<string, string> = {
  err_device_state_not_changed: "The device's state did not change after the reset (506).",
  err_device_state_still_not_normal: "The device's state changed but is still not normal (508).",
  err_segment_state_not_changed: "The segment's state did not change after the reset (506).",
  err_segment_state_still_not_normal: "The segment's state changed but is still not normal (508).",
};

export function describeError(e: unknown): string {
  if (e instanceof ApiError) {
    const known = kResetOutcomes[e.errorType];
    if (known) return known;
    if (e.status === 403) return "Not allowed for your account.";
    if (e.status === 0) return "The server cannot be reached.";
    return e.message;
  }
  return e instanceof Error ? e.message : String(e);
}

/** Resets the alarm of a device or a segment and waits for the server's verdict. */
export async function resetAlarm(objectType: "device" | "segment", id: number): Promise<Outcome> {
  try {
    if (objectType === "device") {
      const device = await server.resetDeviceAlarm(id);
      return { ok: true, text: `Reset done: ${device.description || `device ${id}`} is ${device.last_state}.` };
    }
    await server.resetSegmentAlarm(id);
    return { ok: true, text: "Reset done: the segment is normal." };
  } catch (e) {
    return { ok: false, text: `Reset failed: ${describeError(e)}` };
  }
}
