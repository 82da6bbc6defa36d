import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { AlarmBook, categoryOf, fromJournal, fromStream, parseTime } from "../../src/alarms/model";
import type { StoredEvent, StreamEvent } from "../../src/api/types";

const base = Date.parse("2025-03-01T10:00:00Z");
const iso = (ms: number, extra = "") => new Date(ms).toISOString().replace("Z", `${extra}Z`);

function live(id: string, deviceId: number, state: string, ms: number, fraction = ""): StreamEvent {
  return {
    id,
    time: iso(ms, fraction),
    type: "Device state",
    state,
    message: "",
    object_type: "device",
    object_id: deviceId,
    object: null,
    category: categoryOf("Device state", state),
  };
}

function stored(row: number, deviceId: number, state: string, ms: number, processed = false, fraction = ""): StoredEvent {
  return {
    id: row,
    uuid: "",
    timestamp: iso(ms, fraction),
    message: "",
    type: "Device state",
    processed,
    processed_at: "0001-01-01T00:00:00Z",
    state,
    device_id: deviceId,
    device_params: null,
  };
}

describe("categories and times", () => {
  it("follows the server's category table", () => {
    const cases: [string, string, string][] = [
      ["Device state", "alarm", "alarm"],
      ["Device state", "block_opened", "alarm"],
      ["Device state", "missed", "malfunction"],
      ["Device state", "device_unavailable", "malfunction"],
      ["Device state", "error", "malfunction"],
      ["Device state", "service_mode", "message"],
      ["Segment state", "alarm", "alarm"],
      ["Segment state", "error", "malfunction"],
      ["Segment state", "unknown", "message"],
    ];
    for (const [type, state, category] of cases) assert.equal(categoryOf(type, state), category, `${type} ${state}`);
  });

  it("reads nanosecond and offset times to the millisecond", () => {
    assert.equal(parseTime("2025-03-01T12:00:00.123456789+02:00"), base + 123);
    assert.equal(parseTime("2025-03-01T10:00:00Z"), base);
  });
});

describe("merging the stream with the journal", () => {
  it("gives a live event its journal row, whichever arrives first", () => {
    const book = new AlarmBook();
    assert.equal(book.add([fromStream(live("u1", 7, "alarm", base, "456789"))]).length, 1);
    // The journal keeps microseconds; it names the row the stream did not.
    assert.equal(book.add([fromJournal(stored(41, 7, "alarm", base, false, "456"))]).length, 0);
    assert.equal(book.size, 1);
    assert.deepEqual(book.unresolved(), []);
    // A read-back after reconnection starts a second early, so it brings known rows again.
    assert.equal(book.add([fromJournal(stored(41, 7, "alarm", base, false, "456"))]).length, 0);
    assert.equal(book.size, 1);

    book.add([fromJournal(stored(42, 8, "alarm", base + 5))]);
    assert.equal(book.add([fromStream(live("u2", 8, "alarm", base + 5))]).length, 0, "live copy of a journal event is not new");
    assert.equal(book.size, 2);

    book.markProcessed([41, 42]);
    assert.equal(book.unacknowledgedAlarms(), 0);
  });

  it("does not pair events of another state, device or moment", () => {
    const book = new AlarmBook();
    book.add([fromStream(live("u1", 7, "alarm", base))]);
    book.add([fromJournal(stored(1, 7, "normal", base)), fromJournal(stored(2, 9, "alarm", base)), fromJournal(stored(3, 7, "alarm", base + 3))]);
    assert.equal(book.size, 4);
    assert.equal(book.unresolved().length, 1);
  });
});

describe("alarm floods", () => {
  it("collapses repeated events of one device into a row with count and latest time", () => {
    const book = new AlarmBook({ floodWindowMs: 60_000, capacity: 1000 });
    const flood = Array.from({ length: 40 }, (_, i) => fromJournal(stored(100 + i, 7, "alarm", base + i * 2000)));
    const missing = Array.from({ length: 5 }, (_, i) => fromJournal(stored(200 + i, 9, "missed", base + i * 1000)));
    book.add([...flood, ...missing, fromJournal(stored(500, 8, "alarm", base + 1000)), fromJournal(stored(501, 7, "normal", base + 90_000))]);
    assert.deepEqual(
      book.pinned().map((g) => [g.objectId, g.count]),
      [
        [7, 40],
        [8, 1],
      ],
    );
    assert.equal(book.unacknowledgedAlarms(), 41);
    // Pinned alarms stay out of the feed until acknowledged, then take their place in it.
    const feed = () => book.feed(50).map((g) => [g.objectId, g.state, g.count, g.latest.time - base]);
    assert.deepEqual(feed(), [
      [7, "normal", 1, 90_000],
      [9, "missed", 5, 4000],
    ]);
    book.markProcessed(flood.map((e) => e.rowId!));
    assert.deepEqual(feed(), [
      [7, "normal", 1, 90_000],
      [7, "alarm", 40, 78_000],
      [9, "missed", 5, 4000],
    ]);
    assert.deepEqual(
      book.pinned().map((g) => g.objectId),
      [8],
    );
  });

  it("starts a new row after a quiet gap longer than the window", () => {
    const book = new AlarmBook({ floodWindowMs: 10_000, capacity: 1000 });
    const times = [0, 5000, 60_000];
    book.add(times.map((t, i) => fromJournal(stored(i + 1, 7, "alarm", base + t, true))));
    book.add(times.map((t, i) => fromJournal(stored(i + 10, 8, "alarm", base + t))));
    assert.deepEqual(
      book.feed(10).map((g) => [g.objectId, g.count]),
      [
        [7, 1],
        [7, 2],
      ],
    );
    assert.deepEqual(
      book.pinned().map((g) => [g.objectId, g.count]),
      [[8, 3]],
      "the pinned row holds every open alarm of the device",
    );
  });

  it("forgets old events beyond its capacity but never an unacknowledged alarm", () => {
    const book = new AlarmBook({ floodWindowMs: 1000, capacity: 10 });
    const alarms = Array.from({ length: 8 }, (_, i) => fromJournal(stored(i + 1, i, "alarm", base + i)));
    const messages = Array.from({ length: 20 }, (_, i) => fromJournal(stored(100 + i, 50, "normal", base + 100 + i)));
    book.add([...alarms, ...messages]);
    assert.equal(book.size, 10);
    assert.equal(book.unacknowledgedAlarms(), 8);
    assert.deepEqual(
      book.newestFirst().filter((e) => e.state === "normal").map((e) => e.rowId),
      [119, 118],
    );
  });
});
