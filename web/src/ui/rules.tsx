import { useEffect, useState } from "preact/hooks";
import { describeError } from "../alarms/live";
import { server } from "../api/server";
import type { Command, Condition, RuleAction } from "../api/types";
import { deviceTrees, findDevice, findSegment, segments } from "../devices/store";
import { deviceName, devicePickList, kDeviceStates, stateLabel } from "./format";
import { useObservable } from "./observable";
import { AdminList } from "./admin_list";
import { FormFooter } from "./form_footer";
import { Picker } from "./pickers";

const kSegmentStates = ["alarm", "error", "normal", "unknown"];
const kObjectKinds = [
  ["device", "device"],
  ["segment", "segment"],
] as const;
const kChooseId = { text: "choose…", none: 0 };
const kChooseText = { text: "choose…", none: "" };

function objectLabel(c: Condition): string {
  if (c.object_type === "segment") return `segment ${findSegment(c.object_id)?.name ?? c.object_id}`;
  const d = findDevice(c.object_id);
  return d ? deviceName(d) : `device ${c.object_id}`;
}

/** Statements of every expression: the rule holds when any of them holds. */
function groupsOf(c: Command): Condition[][] {
  return (c.expressions ?? []).flatMap((e) => e ?? []).map((s) => [...(s ?? [])]);
}

function describeRule(c: Command): string {
  const groups = groupsOf(c);
  if (groups.length === 0) return "never (no conditions)";
  return groups.map((g) => (g.length === 0 ? "always" : g.map((x) => `${objectLabel(x)} is ${stateLabel(x.condition_state)}`).join(" and "))).join("; or ");
}

function describeActions(c: Command): string {
  return (c.actions ?? [])
    .map((a) => {
      const d = findDevice(a.device_id);
      const cmd = d?.supported_commands?.find((s) => s.name === a.action);
      return `${cmd?.human_name || a.action} on ${d ? deviceName(d) : `device ${a.device_id}`}`;
    })
    .join(", ");
}

function RuleForm({ rule, onDone }: { rule: Command; onDone: (changed: boolean) => void }) {
  const trees = useObservable(deviceTrees);
  const segs = useObservable(segments);
  const [name, setName] = useState(rule.name);
  const [description, setDescription] = useState(rule.description);
  const [enabled, setEnabled] = useState(rule.enabled);
  const [groups, setGroups] = useState<Condition[][]>(() => {
    const g = groupsOf(rule);
    return g.length ? g : [[]];
  });
  const [actions, setActions] = useState<RuleAction[]>(() => [...(rule.actions ?? [])]);
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const devices = devicePickList(trees);
  const controllable = devicePickList(trees, (d) => (d.supported_commands?.length ?? 0) > 0);

  const setCondition = (gi: number, ci: number, patch: Partial<Condition>) =>
    setGroups(groups.map((g, i) => (i !== gi ? g : g.map((c, j) => (j !== ci ? c : { ...c, ...patch })))));
  const setAction = (ai: number, patch: Partial<RuleAction>) => setActions(actions.map((a, i) => (i === ai ? { ...a, ...patch } : a)));

  const submit = async (ev: Event) => {
    ev.preventDefault();
    const kept = groups.filter((g) => g.length > 0);
    if (kept.length === 0) return setError("Add at least one condition.");
    if (kept.some((g) => g.some((c) => !c.object_id || !c.condition_state))) return setError("Every condition needs an object and a state.");
    if (actions.some((a) => !a.device_id || !a.action)) return setError("Every action needs a device and a command.");
    setBusy(true);
    setError("");
    try {
      await server.saveCommand({ ...rule, name: name.trim(), description, enabled, expressions: [kept], actions });
      onDone(true);
    } catch (e) {
      setError(describeError(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <form class="details form rule-form" onSubmit={submit} aria-labelledby="rule-form-title">
      <h3 id="rule-form-title">{rule.id ? `Edit ${rule.name}` : "New rule"}</h3>
      <label class="field">
        Name
        <input required value={name} onInput={(e) => setName(e.currentTarget.value)} />
      </label>
      <label class="field">
        Description
        <input value={description} onInput={(e) => setDescription(e.currentTarget.value)} />
      </label>
      <label class="check">
        <input type="checkbox" checked={enabled} onChange={(e) => setEnabled(e.currentTarget.checked)} /> Enabled
      </label>
      <fieldset>
        <legend>When any of these groups holds (all conditions of a group at once)</legend>
        {groups.map((g, gi) => (
          <div class="cond-group" key={gi}>
            {g.map((c, ci) => (
              <div class="cond" key={ci}>
                <Picker label="Object kind" value={c.object_type} choices={kObjectKinds} onPick={(object_type) => setCondition(gi, ci, { object_type, object_id: 0, condition_state: "" })} />
                <Picker
                  label="Object"
                  value={c.object_id}
                  choices={c.object_type === "segment" ? segs.map((s) => [s.id, s.name] as const) : devices}
                  placeholder={kChooseId}
                  onPick={(object_id) => setCondition(gi, ci, { object_id })}
                />
                <span>is</span>
                <Picker
                  label="State"
                  value={c.condition_state}
                  choices={(c.object_type === "segment" ? kSegmentStates : kDeviceStates).map((s) => [s, stateLabel(s)] as const)}
                  placeholder={kChooseText}
                  onPick={(condition_state) => setCondition(gi, ci, { condition_state })}
                />
                <button type="button" aria-label="Remove condition" onClick={() => setGroups(groups.map((x, i) => (i === gi ? x.filter((_, j) => j !== ci) : x)))}>
                  ✕
                </button>
              </div>
            ))}
            <div class="button-row">
              <button type="button" onClick={() => setGroups(groups.map((x, i) => (i === gi ? [...x, { object_type: "device", object_id: 0, condition_state: "alarm" }] : x)))}>
                + condition
              </button>
              {groups.length > 1 && (
                <button type="button" onClick={() => setGroups(groups.filter((_, i) => i !== gi))}>
                  Remove group
                </button>
              )}
            </div>
          </div>
        ))}
        <button type="button" onClick={() => setGroups([...groups, [{ object_type: "device", object_id: 0, condition_state: "alarm" }]])}>
          + or another group
        </button>
      </fieldset>
      <fieldset>
        <legend>Then do, in order</legend>
        {actions.map((a, ai) => {
          const d = findDevice(a.device_id);
          return (
            <div class="cond" key={ai}>
              <Picker label="Device" value={a.device_id} choices={controllable} placeholder={{ text: "choose a device…", none: 0 }} onPick={(device_id) => setAction(ai, { device_id, action: "" })} />
              <Picker
                label="Command"
                value={a.action}
                choices={(d?.supported_commands ?? []).map((s) => [s.name, s.human_name || s.name] as const)}
                placeholder={kChooseText}
                onPick={(action) => setAction(ai, { action })}
              />
              <button type="button" aria-label="Remove action" onClick={() => setActions(actions.filter((_, i) => i !== ai))}>
                ✕
              </button>
            </div>
          );
        })}
        <button type="button" onClick={() => setActions([...actions, { device_id: 0, action: "" }])}>
          + action
        </button>
      </fieldset>
      <FormFooter error={error} busy={busy} onCancel={() => onDone(false)} />
    </form>
  );
}

const kNewRule: Command = { id: "", enabled: true, name: "", description: "", expressions: [], actions: [] };

export function Rules() {
  useObservable(deviceTrees);
  useObservable(segments);
  const [rules, setRules] = useState<Command[]>([]);
  const [error, setError] = useState("");
  const [editing, setEditing] = useState<Command | null>(null);
  const [tick, setTick] = useState(0);

  useEffect(() => {
    server.commands().then(
      (list) => setRules((list ?? []).sort((a, b) => a.name.localeCompare(b.name))),
      (e) => setError(describeError(e)),
    );
  }, [tick]);

  const run = async (fn: () => Promise<unknown>) => {
    try {
      await fn();
      setError("");
    } catch (e) {
      setError(describeError(e));
    }
    setTick((n) => n + 1);
  };

  return (
    <AdminList
      name="rules"
      title="Rules"
      add={{ label: "Add rule", onAdd: () => setEditing(kNewRule) }}
      error={error}
      columns={["Rule", "When", "Then", "Enabled", "Actions"]}
      empty="No rules."
      rows={rules.map((r) => (
        <tr key={r.id} class={r.enabled ? "" : "done"}>
          <td>
            <div class="obj-name">{r.name}</div>
            <div class="muted small">{r.description}</div>
          </td>
          <td class="small">{describeRule(r)}</td>
          <td class="small">{describeActions(r)}</td>
          <td>
            <label class="check">
              <input type="checkbox" checked={r.enabled} aria-label={`Enable ${r.name}`} onChange={() => void run(() => server.toggleCommand(r.id))} />
              {r.enabled ? "on" : "off"}
            </label>
          </td>
          <td class="actions">
            <button type="button" onClick={() => setEditing(r)}>
              Edit
            </button>
            <button type="button" class="danger" onClick={() => confirm(`Delete the rule ${r.name}?`) && void run(() => server.deleteCommand(r.id))}>
              Delete
            </button>
          </td>
        </tr>
      ))}
      form={
        editing && (
          <RuleForm
            key={editing.id || "new"}
            rule={editing}
            onDone={(changed) => {
              setEditing(null);
              if (changed) setTick((n) => n + 1);
            }}
          />
        )
      }
    />
  );
}
