import { useState } from "preact/hooks";
import { describeError, resetAlarm, type Outcome } from "../alarms/live";
import { server } from "../api/server";
import type { Segment } from "../api/types";
import { deviceTrees, findDevice, loadDevices, segments } from "../devices/store";
import { isAdmin, session } from "../session";
import { deviceName, devicePickList, formatTimeText, stateClass, stateLabel } from "./format";
import { useObservable } from "./observable";
import { href } from "./router";
import { AdminList } from "./admin_list";
import { FormFooter } from "./form_footer";
import { MultiPicker } from "./pickers";

function SegmentForm({ segment, onDone }: { segment: Segment | null; onDone: (changed: boolean) => void }) {
  const trees = useObservable(deviceTrees);
  const [name, setName] = useState(segment?.name ?? "");
  const [description, setDescription] = useState(segment?.description ?? "");
  const [members, setMembers] = useState<number[]>(segment?.devices_ids ?? []);
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);

  const submit = async (ev: Event) => {
    ev.preventDefault();
    setBusy(true);
    setError("");
    try {
      await server.saveSegment({ id: segment?.id ?? 0, state: segment?.state ?? "unknown", name: name.trim(), description, devices_ids: members });
      onDone(true);
    } catch (e) {
      setError(describeError(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <form class="details form" onSubmit={submit} aria-labelledby="segment-form-title">
      <h3 id="segment-form-title">{segment ? `Edit ${segment.name}` : "New segment"}</h3>
      <label class="field">
        Name
        <input required value={name} onInput={(e) => setName(e.currentTarget.value)} />
      </label>
      <label class="field">
        Description
        <input value={description} onInput={(e) => setDescription(e.currentTarget.value)} />
      </label>
      <MultiPicker label="Member devices" chosen={members} choices={devicePickList(trees)} size={10} onPick={setMembers} />
      <FormFooter error={error} busy={busy} onCancel={() => onDone(false)} />
    </form>
  );
}

function SegmentRow({ segment, admin, onEdit }: { segment: Segment; admin: boolean; onEdit: () => void }) {
  const [busy, setBusy] = useState(false);
  const [outcome, setOutcome] = useState<Outcome | null>(null);
  const members = segment.devices ?? [];
  return (
    <tr>
      <td>
        <span class={`dot ${stateClass(segment.state === "error" ? "error" : segment.state)}`} /> <span class="obj-name">{segment.name}</span>
        <div class="muted small">{segment.description}</div>
      </td>
      <td class={stateClass(segment.state)}>
        {stateLabel(segment.state)}
        <div class="muted small">{formatTimeText(segment.last_state_at)}</div>
      </td>
      <td class="small">
        {members.map((d, i) => (
          <span key={d.id}>
            {i > 0 && ", "}
            <a href={href("devices", d.id)}>{deviceName(findDevice(d.id) ?? d)}</a>
          </span>
        ))}
        {(segment.devices_ids?.length ?? 0) > members.length && <span class="muted"> (+{(segment.devices_ids?.length ?? 0) - members.length} not visible)</span>}
        {outcome && <p class={outcome.ok ? "notice" : "error"}>{outcome.text}</p>}
      </td>
      <td class="actions">
        <button
          type="button"
          disabled={busy}
          onClick={async () => {
            setBusy(true);
            setOutcome(null);
            setOutcome(await resetAlarm("segment", segment.id));
            setBusy(false);
            void loadDevices();
          }}
        >
          {busy ? "Resetting…" : "Reset alarms"}
        </button>
        {admin && (
          <>
            <button type="button" onClick={onEdit}>
              Edit
            </button>
            <button
              type="button"
              class="danger"
              onClick={async () => {
                if (!confirm(`Delete the segment ${segment.name}? Its plan objects go too.`)) return;
                try {
                  await server.deleteSegment(segment.id);
                  await loadDevices();
                } catch (e) {
                  setOutcome({ ok: false, text: describeError(e) });
                }
              }}
            >
              Delete
            </button>
          </>
        )}
      </td>
    </tr>
  );
}

export function Segments() {
  const list = useObservable(segments);
  useObservable(deviceTrees);
  const [editing, setEditing] = useState<Segment | "new" | null>(null);
  const admin = isAdmin(session.value);
  return (
    <AdminList
      name="segments"
      title="Segments"
      add={admin ? { label: "Add segment", onAdd: () => setEditing("new") } : undefined}
      columns={["Segment", "State", "Devices", "Actions"]}
      empty="No segments."
      rows={list.map((s) => (
        <SegmentRow key={s.id} segment={s} admin={admin} onEdit={() => setEditing(s)} />
      ))}
      form={
        editing && (
          <SegmentForm
            key={editing === "new" ? "new" : editing.id}
            segment={editing === "new" ? null : editing}
            onDone={(changed) => {
              setEditing(null);
              if (changed) void loadDevices();
            }}
          />
        )
      }
    />
  );
}
