import { useEffect, useState } from "preact/hooks";
import { book, describeError } from "../alarms/live";
import { fromJournal } from "../alarms/model";
import { server } from "../api/server";
import type { EventQuery, FilterValues, StoredEvent } from "../api/types";
import { deviceTrees, segments } from "../devices/store";
import { eventObjectName, eventObjectPlace, formatTime, formatTimeText, kDeviceStates, stateLabel } from "./format";
import { useObservable } from "./observable";
import { MultiPicker } from "./pickers";

const kEventTypes = [
  ["Device state", "Device"],
  ["Segment state", "Segment"],
] as const;

const kFilterFields: [keyof FilterValues, string][] = [
  ["segment_name", "Segment"],
  ["device_addr", "Address"],
  ["circle_id", "Circle"],
  ["q5_device_type", "Device model"],
  ["q5_device_id", "Device no."],
  ["q5_device_port_id", "Port"],
  ["q5_device_name", "Device name"],
  ["q5_device_port_name", "Port device"],
];

const kOrderColumns: [string, string][] = [
  ["stamp", "Time"],
  ["event_state", "State"],
  ["event_type", "Type"],
  ["segment_name", "Segment"],
  ["device_addr", "Address"],
  ["processed", "Acknowledged"],
  ["id", "Number"],
];

interface Filters {
  from: string;
  to: string;
  types: string[];
  states: string[];
  processed: "" | "true" | "false";
  values: Partial<Record<keyof FilterValues, string[]>>;
  order: string;
  direction: "ASC" | "DESC";
  limit: number;
}

const kEmptyFilters: Filters = { from: "", to: "", types: [], states: [], processed: "", values: {}, order: "stamp", direction: "DESC", limit: 50 };

function seconds(local: string): number | undefined {
  if (!local) return undefined;
  const t = new Date(local).getTime();
  return Number.isNaN(t) ? undefined : Math.floor(t / 1000);
}

function toQuery(f: Filters, page: number): EventQuery {
  const q: EventQuery = { page, limit: f.limit, order: f.order, order_type: f.direction };
  const begin = seconds(f.from);
  const end = seconds(f.to);
  if (begin !== undefined) q.begin = begin;
  if (end !== undefined) q.end = end;
  if (f.types.length) q.event_type = f.types;
  if (f.states.length) q.event_state = f.states;
  if (f.processed) q.processed = f.processed === "true";
  for (const [key] of kFilterFields) {
    const chosen = f.values[key];
    if (chosen?.length) q[key] = chosen;
  }
  return q;
}

export function Journal() {
  useObservable(deviceTrees);
  useObservable(segments);
  const [draft, setDraft] = useState<Filters>(kEmptyFilters);
  const [applied, setApplied] = useState<Filters>(kEmptyFilters);
  const [page, setPage] = useState(1);
  const [rows, setRows] = useState<StoredEvent[]>([]);
  const [total, setTotal] = useState(0);
  const [values, setValues] = useState<FilterValues | null>(null);
  const [selection, setSelection] = useState<Set<number>>(new Set());
  const [message, setMessage] = useState<{ ok: boolean; text: string } | null>(null);
  const [loading, setLoading] = useState(false);
  const [reloadTick, setReloadTick] = useState(0);

  useEffect(() => {
    server.filterValues().then(setValues, () => setValues(null));
  }, []);

  useEffect(() => {
    let live = true;
    setLoading(true);
    server.events(toQuery(applied, page)).then(
      (answer) => {
        if (!live) return;
        setRows(answer.events ?? []);
        setTotal(answer.count);
        setLoading(false);
      },
      (e) => {
        if (!live) return;
        setLoading(false);
        setMessage({ ok: false, text: `The journal could not be read: ${describeError(e)}` });
      },
    );
    return () => {
      live = false;
    };
  }, [applied, page, reloadTick]);

  const pages = Math.max(1, Math.ceil(total / applied.limit));
  const apply = (ev: Event) => {
    ev.preventDefault();
    setSelection(new Set());
    setPage(1);
    setApplied({ ...draft });
  };

  const run = async (what: "ack" | "delete", ids: number[]) => {
    if (ids.length === 0) return;
    if (what === "delete" && !confirm(`Delete ${ids.length === 1 ? "this event" : `${ids.length} events`} from the journal? This cannot be undone.`)) return;
    const failures: string[] = [];
    const succeeded: number[] = [];
    for (const id of ids) {
      try {
        if (what === "ack") await server.acknowledgeEvent(id);
        else await server.deleteEvent(id);
        succeeded.push(id);
      } catch (e) {
        failures.push(`${id}: ${describeError(e)}`);
      }
    }
    // The alarm panel holds the same events.
    if (what === "ack") book.value.markProcessed(succeeded);
    else book.value.removeRows(succeeded);
    book.notify();
    const done = succeeded.length;
    const verb = what === "ack" ? "acknowledged" : "deleted";
    setMessage(failures.length ? { ok: false, text: `${done} ${verb}; failed: ${failures.join("; ")}` } : { ok: true, text: `${done} ${done === 1 ? "event" : "events"} ${verb}.` });
    setSelection(new Set());
    setReloadTick((n) => n + 1);
  };

  const filterOptions = (key: keyof FilterValues): [string, string][] => (values?.[key] ?? []).filter((v) => v !== "@all").map((v) => [v, v]);
  const active =
    [applied.from, applied.to, applied.processed].filter(Boolean).length +
    [applied.types, applied.states, ...Object.values(applied.values)].filter((v) => v && v.length > 0).length;
  const allSelected = rows.length > 0 && rows.every((r) => selection.has(r.id));

  return (
    <section class="panel journal" aria-labelledby="journal-title">
      <div class="toolbar">
        <h2 id="journal-title">Journal</h2>
        <span class="muted">{loading ? "Loading…" : `${total} ${total === 1 ? "event" : "events"}`}</span>
      </div>
      <details class="filter-box">
        <summary>
          Filters{active > 0 ? ` (${active} active)` : ""}
        </summary>
        <form class="filters" onSubmit={apply} aria-label="Journal filters">
          <label class="field">
            From
            <input type="datetime-local" step={1} value={draft.from} onInput={(e) => setDraft({ ...draft, from: e.currentTarget.value })} />
          </label>
          <label class="field">
            To
            <input type="datetime-local" step={1} value={draft.to} onInput={(e) => setDraft({ ...draft, to: e.currentTarget.value })} />
          </label>
          <MultiPicker label="Type" size={4} choices={kEventTypes} chosen={draft.types} onPick={(types) => setDraft({ ...draft, types })} />
          <MultiPicker label="State" size={4} choices={kDeviceStates.map((s) => [s, stateLabel(s)] as const)} chosen={draft.states} onPick={(states) => setDraft({ ...draft, states })} />
          <label class="field">
            Acknowledged
            <select value={draft.processed} onChange={(e) => setDraft({ ...draft, processed: e.currentTarget.value as Filters["processed"] })}>
              <option value="">any</option>
              <option value="false">not yet</option>
              <option value="true">yes</option>
            </select>
          </label>
          {kFilterFields.map(([key, label]) =>
            filterOptions(key).length === 0 ? null : (
              <MultiPicker key={key} label={label} size={4} choices={filterOptions(key)} chosen={draft.values[key] ?? []} onPick={(v) => setDraft({ ...draft, values: { ...draft.values, [key]: v } })} />
            ),
          )}
          <label class="field">
            Order by
            <select value={draft.order} onChange={(e) => setDraft({ ...draft, order: e.currentTarget.value })}>
              {kOrderColumns.map(([value, text]) => (
                <option key={value} value={value}>
                  {text}
                </option>
              ))}
            </select>
          </label>
          <label class="field">
            Direction
            <select value={draft.direction} onChange={(e) => setDraft({ ...draft, direction: e.currentTarget.value as Filters["direction"] })}>
              <option value="DESC">newest / highest first</option>
              <option value="ASC">oldest / lowest first</option>
            </select>
          </label>
          <label class="field">
            Per page
            <select value={String(draft.limit)} onChange={(e) => setDraft({ ...draft, limit: Number(e.currentTarget.value) })}>
              {[25, 50, 100, 200].map((n) => (
                <option key={n} value={String(n)}>
                  {n}
                </option>
              ))}
            </select>
          </label>
          <div class="field buttons">
            <button type="submit" class="primary">
              Apply
            </button>
            <button
              type="button"
              onClick={() => {
                setDraft(kEmptyFilters);
                setPage(1);
                setApplied(kEmptyFilters);
              }}
            >
              Clear
            </button>
          </div>
        </form>
      </details>
      {message && (
        <p class={message.ok ? "notice" : "error"} role="status">
          {message.text}
        </p>
      )}
      <div class="toolbar">
        <button type="button" onClick={() => run("ack", [...selection])} disabled={selection.size === 0}>
          Acknowledge selected ({selection.size})
        </button>
        <button type="button" class="danger" onClick={() => run("delete", [...selection])} disabled={selection.size === 0}>
          Delete selected
        </button>
        <span class="spacer" />
        <button type="button" onClick={() => setPage(page - 1)} disabled={page <= 1}>
          ‹ Previous
        </button>
        <span>
          Page {page} of {pages}
        </span>
        <button type="button" onClick={() => setPage(page + 1)} disabled={page >= pages}>
          Next ›
        </button>
      </div>
      <table class="events" aria-label="Journal events">
        <thead>
          <tr>
            <th class="sel">
              <input type="checkbox" aria-label="Select all on this page" checked={allSelected} onChange={(e) => setSelection(e.currentTarget.checked ? new Set(rows.map((r) => r.id)) : new Set())} />
            </th>
            <th>Time</th>
            <th>Object</th>
            <th>State</th>
            <th>Message</th>
            <th>Acknowledged</th>
            <th>Actions</th>
          </tr>
        </thead>
        <tbody>
          {rows.map((r) => {
            const e = fromJournal(r);
            return (
              <tr key={r.id} class={`cat-${e.category}${r.processed ? " done" : ""}`}>
                <td class="sel">
                  <input
                    type="checkbox"
                    aria-label={`Select event ${r.id}`}
                    checked={selection.has(r.id)}
                    onChange={(ev) => {
                      const next = new Set(selection);
                      if (ev.currentTarget.checked) next.add(r.id);
                      else next.delete(r.id);
                      setSelection(next);
                    }}
                  />
                </td>
                <td class="time">{formatTime(e.time)}</td>
                <td>
                  <div class="obj-name">{eventObjectName(e)}</div>
                  <div class="muted small">{eventObjectPlace(e)}</div>
                </td>
                <td class="state">{stateLabel(r.state)}</td>
                <td class="muted small">{r.message}</td>
                <td class="small">{r.processed ? formatTimeText(r.processed_at) || "yes" : ""}</td>
                <td class="actions">
                  {!r.processed && (
                    <button type="button" onClick={() => run("ack", [r.id])}>
                      Acknowledge
                    </button>
                  )}
                  <button type="button" class="danger" onClick={() => run("delete", [r.id])}>
                    Delete
                  </button>
                </td>
              </tr>
            );
          })}
        </tbody>
      </table>
      {!loading && rows.length === 0 && <p class="muted">No events match.</p>}
    </section>
  );
}
