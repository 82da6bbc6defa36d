import { useState } from "preact/hooks";
import { acknowledge, book, loadError, resetAlarm, type Outcome } from "../alarms/live";
import type { AlarmGroup } from "../alarms/model";
import { muted } from "../alarms/sound";
import { deviceTrees, planShowing, plans, segments } from "../devices/store";
import { eventObjectName, eventObjectPlace, formatShortTime, formatTime, stateLabel } from "./format";
import { useObservable } from "./observable";
import { href } from "./router";

const kFeedRows = 150;
// Each outcome line takes room from the alarms on a 768-pixel-high screen.
const kOutcomesShown = 2;

interface RowProps {
  group: AlarmGroup;
  selected: boolean;
  onSelect: (on: boolean) => void;
  onOutcome: (o: Outcome) => void;
  pinned: boolean;
}

function Row({ group, selected, onSelect, onOutcome, pinned }: RowProps) {
  const [busy, setBusy] = useState<"" | "ack" | "reset">("");
  const e = group.latest;
  const open = group.events.filter((x) => !x.processed);
  const name = eventObjectName(e);
  const resettable = e.category !== "message";
  // Alarms and malfunctions wait for an operator; plain messages are only shown.
  const plan = planShowing(group.objectType, group.objectId);
  const needsAck = e.category !== "message" && open.length > 0;
  // Every pinned row waits, so only the feed says it.
  const ackState = e.category === "message" ? "" : open.length === 0 ? "acknowledged" : pinned ? "" : "waiting";

  const ack = async () => {
    setBusy("ack");
    onOutcome(await acknowledge(open));
    setBusy("");
  };
  const reset = async () => {
    setBusy("reset");
    onOutcome(await resetAlarm(group.objectType, group.objectId));
    setBusy("");
  };

  return (
    <tr class={`cat-${group.category}${open.length === 0 ? " done" : ""}`} data-object={`${group.objectType}:${group.objectId}`}>
      <td class="sel">
        <input type="checkbox" checked={selected} disabled={!needsAck} aria-label={`Select ${name}`} onChange={(ev) => onSelect(ev.currentTarget.checked)} />
      </td>
      <td class="time" title={formatTime(e.time)}>
        {formatShortTime(e.time)}
        {group.count > 1 && (
          <span class="count" title={`${group.count} events since ${formatTime(group.oldestTime)}`}>
            ×{group.count}
          </span>
        )}
      </td>
      <td>
        <div class="obj-name">{name}</div>
        <div class="muted small">{eventObjectPlace(e)}</div>
      </td>
      <td class="state">
        {stateLabel(e.state)}
        <div class="cat-chip">
          {e.category}
          {ackState && <span class="ack-state"> · {ackState}</span>}
        </div>
      </td>
      <td class="muted small msg">{e.message}</td>
      <td class="actions">
        {needsAck && (
          <button type="button" onClick={ack} disabled={busy !== ""}>
            {busy === "ack" ? "…" : "Acknowledge"}
          </button>
        )}
        {resettable && (
          <button type="button" onClick={reset} disabled={busy !== ""} title="Reset the alarm and wait until the state is normal again">
            {busy === "reset" ? "Resetting…" : "Reset"}
          </button>
        )}
        {group.objectType === "device" && (
          <a class="button" href={href("devices", group.objectId)}>
            Device
          </a>
        )}
        {plan && (
          <a class="button" href={href("plans", plan.id)} title={`Show on the plan ${plan.name}`}>
            Plan
          </a>
        )}
      </td>
    </tr>
  );
}

function GroupTable(props: { groups: AlarmGroup[]; selection: Set<string>; setSelection: (s: Set<string>) => void; onOutcome: (o: Outcome) => void; pinned: boolean; label: string }) {
  const { groups, selection, setSelection } = props;
  return (
    <table class="events alarm-table" aria-label={props.label}>
      {/* Both tables of the panel share these widths, so their columns line up. */}
      <colgroup>
        <col class="c-sel" />
        <col class="c-time" />
        <col class="c-object" />
        <col class="c-state" />
        <col class="c-msg msg" />
        <col class="c-actions" />
      </colgroup>
      <thead>
        <tr>
          <th class="sel" />
          <th>Time</th>
          <th>Object</th>
          <th>State</th>
          <th class="msg">Message</th>
          <th class="actions">Actions</th>
        </tr>
      </thead>
      <tbody>
        {groups.map((g) => (
          <Row
            key={g.key}
            group={g}
            pinned={props.pinned}
            selected={selection.has(g.key)}
            onOutcome={props.onOutcome}
            onSelect={(on) => {
              const next = new Set(selection);
              if (on) next.add(g.key);
              else next.delete(g.key);
              setSelection(next);
            }}
          />
        ))}
      </tbody>
    </table>
  );
}

export function AlarmPanel() {
  const current = useObservable(book);
  const error = useObservable(loadError);
  const isMuted = useObservable(muted);
  useObservable(deviceTrees);
  useObservable(segments);
  useObservable(plans);
  const [selection, setSelection] = useState<Set<string>>(new Set());
  const [outcomes, setOutcomes] = useState<(Outcome & { at: number })[]>([]);
  const [busy, setBusy] = useState(false);

  const pinned = current.pinned();
  const feed = current.feed(kFeedRows);
  const open = current.unacknowledgedAlarms();
  const all = [...pinned, ...feed];
  const chosen = all.filter((g) => selection.has(g.key) && g.category !== "message");
  const onOutcome = (o: Outcome) => setOutcomes((list) => [{ ...o, at: Date.now() }, ...list].slice(0, kOutcomesShown));

  const ackSelected = async () => {
    setBusy(true);
    onOutcome(await acknowledge(chosen.flatMap((g) => g.events.filter((e) => !e.processed))));
    setSelection(new Set());
    setBusy(false);
  };

  return (
    <section class="panel alarm-panel" aria-labelledby="alarms-title">
      <div class="toolbar">
        <h2 id="alarms-title">Alarms</h2>
        <span class={`open-count ${open > 0 ? "has-open" : ""}`} data-testid="open-count">
          {open} unacknowledged {open === 1 ? "alarm" : "alarms"}
        </span>
        {isMuted && open > 0 && <span class="muted-note">Sound is muted</span>}
        <span class="spacer" />
        <button type="button" onClick={() => setSelection(new Set(pinned.map((g) => g.key)))} disabled={pinned.length === 0}>
          Select all alarms
        </button>
        <button type="button" class="primary" onClick={ackSelected} disabled={busy || chosen.length === 0}>
          Acknowledge selected ({chosen.reduce((n, g) => n + g.events.filter((e) => !e.processed).length, 0)})
        </button>
      </div>
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
      <div class="outcomes" aria-live="polite">
        {outcomes.map((o) => (
          <p key={o.at} class={o.ok ? "notice" : "error"} data-testid="outcome">
            {formatTime(o.at)} {o.text}
          </p>
        ))}
      </div>
      <h3>Waiting for acknowledgement</h3>
      {pinned.length === 0 ? (
        <p class="muted">No unacknowledged alarms.</p>
      ) : (
        <GroupTable groups={pinned} selection={selection} setSelection={setSelection} onOutcome={onOutcome} pinned label="Unacknowledged alarms" />
      )}
      <h3>Live events</h3>
      {feed.length === 0 ? (
        <p class="muted">No events yet.</p>
      ) : (
        <GroupTable groups={feed} selection={selection} setSelection={setSelection} onOutcome={onOutcome} pinned={false} label="Live events" />
      )}
    </section>
  );
}
