import { useEffect, useMemo, useState } from "preact/hooks";
import { describeError, resetAlarm, type Outcome } from "../alarms/live";
import { server } from "../api/server";
import type { Device } from "../api/types";
import { ancestorsOf, deviceTrees, devicesError, devicesLoaded, findDevice, loadDevices, replaceDevice } from "../devices/store";
import { isAdmin, session } from "../session";
import { DeviceForm } from "./device_form";
import { deviceName, deviceTypeLabel, formatTimeText, stateClass, stateLabel } from "./format";
import { useObservable } from "./observable";
import { href } from "./router";

interface Counts {
  alarm: number;
  fault: number;
  total: number;
}

function countBelow(d: Device, into: Map<number, Counts>): Counts {
  const c: Counts = { alarm: 0, fault: 0, total: 0 };
  for (const s of d.subdevices ?? []) {
    const below = countBelow(s, into);
    const cls = stateClass(s.last_state);
    c.alarm += below.alarm + (cls === "st-alarm" ? 1 : 0);
    c.fault += below.fault + (cls === "st-fault" ? 1 : 0);
    c.total += below.total + 1;
  }
  into.set(d.id, c);
  return c;
}

function matches(d: Device, q: string): boolean {
  const hay = [d.description, d.addr ?? "", d.device_internal_addr, String(d.id), deviceTypeLabel(d.device_type), stateLabel(d.last_state)].join(" ").toLowerCase();
  return hay.includes(q);
}

/** Ids of the devices that match or hold a match below them. */
function visibleForSearch(trees: Device[], q: string): Set<number> {
  const keep = new Set<number>();
  const walk = (d: Device): boolean => {
    let any = matches(d, q);
    for (const s of d.subdevices ?? []) if (walk(s)) any = true;
    if (any) keep.add(d.id);
    return any;
  };
  trees.forEach(walk);
  return keep;
}

interface TreeProps {
  device: Device;
  depth: number;
  counts: Map<number, Counts>;
  expanded: Set<number>;
  toggle: (id: number) => void;
  filter: Set<number> | null;
  selectedId: number;
}

function TreeNode({ device, depth, counts, expanded, toggle, filter, selectedId }: TreeProps) {
  if (filter && !filter.has(device.id)) return null;
  const children = device.subdevices ?? [];
  const open = filter !== null || expanded.has(device.id);
  const c = counts.get(device.id);
  return (
    <li>
      <div class={`node ${selectedId === device.id ? "selected" : ""}`}>
        {children.length > 0 ? (
          <button type="button" class="twist" aria-expanded={open} aria-label={`${open ? "Collapse" : "Expand"} ${deviceName(device)}`} onClick={() => toggle(device.id)} disabled={filter !== null}>
            {open ? "▾" : "▸"}
          </button>
        ) : (
          <span class="twist" />
        )}
        <span class={`dot ${stateClass(device.last_state)}`} title={stateLabel(device.last_state)} />
        <a href={href("devices", device.id)} class="node-name" aria-current={selectedId === device.id ? "true" : undefined}>
          {deviceName(device)}
        </a>
        <span class="muted small">{stateLabel(device.last_state)}</span>
        {device.service_mode && <span class="tag">service</span>}
        {c && c.alarm > 0 && <span class="tag st-alarm">{c.alarm} alarm</span>}
        {c && c.fault > 0 && <span class="tag st-fault">{c.fault} fault</span>}
        {c && c.total > 0 && <span class="muted small">{c.total} below</span>}
      </div>
      {open && children.length > 0 && (
        <ul>
          {children.map((s) => (
            <TreeNode key={s.id} device={s} depth={depth + 1} counts={counts} expanded={expanded} toggle={toggle} filter={filter} selectedId={selectedId} />
          ))}
        </ul>
      )}
    </li>
  );
}

function Summary({ trees }: { trees: Device[] }) {
  const byState = new Map<string, number>();
  const walk = (d: Device) => {
    byState.set(d.last_state, (byState.get(d.last_state) ?? 0) + 1);
    (d.subdevices ?? []).forEach(walk);
  };
  trees.forEach(walk);
  return (
    <p class="summary">
      {[...byState.entries()]
        .sort((a, b) => b[1] - a[1])
        .map(([state, n]) => (
          <span key={state} class={`tag ${stateClass(state)}`}>
            {stateLabel(state)}: {n}
          </span>
        ))}
    </p>
  );
}

function Field({ label, value }: { label: string; value: string | number | undefined }) {
  if (value === undefined || value === "") return null;
  return (
    <>
      <dt>{label}</dt>
      <dd>{value}</dd>
    </>
  );
}

function Details({ device, onEdit }: { device: Device; onEdit: () => void }) {
  const [busy, setBusy] = useState("");
  const [outcome, setOutcome] = useState<Outcome | null>(null);
  const admin = isAdmin(session.value);
  const topLevel = !device.parentID;

  const act = async (label: string, fn: () => Promise<Outcome>) => {
    setBusy(label);
    setOutcome(null);
    setOutcome(await fn());
    setBusy("");
  };
  const wrap = (fn: () => Promise<string>) => async (): Promise<Outcome> => {
    try {
      return { ok: true, text: await fn() };
    } catch (e) {
      return { ok: false, text: describeError(e) };
    }
  };

  const path = ancestorsOf(device.id);
  return (
    <section class="details" aria-labelledby="device-title">
      <p class="muted small">
        {path.map((p, i) => (
          <span key={p.id}>
            {i > 0 && " › "}
            <a href={href("devices", p.id)}>{deviceName(p)}</a>
          </span>
        ))}
      </p>
      <h3 id="device-title">
        <span class={`dot ${stateClass(device.last_state)}`} /> {deviceName(device)}
      </h3>
      <p class={`state-line ${stateClass(device.last_state)}`}>
        {stateLabel(device.last_state)}
        {device.state_description && <span class="muted small"> — {device.state_description}</span>}
      </p>
      <dl>
        <Field label="Kind" value={deviceTypeLabel(device.device_type)} />
        <Field label="Number" value={device.id} />
        <Field label="Address" value={device.addr} />
        <Field label="Place in controller" value={device.device_internal_addr} />
        <Field label="State since" value={formatTimeText(device.last_state_at)} />
        <Field label="Alarm latched" value={device.alarm_active ? "yes" : "no"} />
        <Field label="Service mode" value={device.service_mode ? "on" : "off"} />
        <Field label="Alarms disabled" value={device.alarms_disabled ? "yes" : undefined} />
        <Field label="Controller" value={device.device_type === "q5" ? `${device.exists_in_schema ? "scheme read" : "no scheme yet"}${device.device_finding ? ", searching for devices" : ""}` : undefined} />
        <Field label="Connection timeout" value={device.connection_timeout ? `${device.connection_timeout / 1e9} s` : undefined} />
        <Field label="Sub-devices" value={device.subdevices?.length || undefined} />
      </dl>
      <div class="button-row">
        <button
          type="button"
          disabled={busy !== ""}
          onClick={() =>
            act(
              "service",
              wrap(async () => {
                const fresh = await server.setServiceMode(device.id, !device.service_mode);
                replaceDevice(fresh);
                return `Service mode ${fresh.service_mode ? "on" : "off"}.`;
              }),
            )
          }
        >
          {busy === "service" ? "…" : device.service_mode ? "End service mode" : "Service mode"}
        </button>
        <button type="button" disabled={busy !== ""} onClick={() => act("reset", () => resetAlarm("device", device.id))} title="Reset the alarm and wait until the device is normal again">
          {busy === "reset" ? "Resetting…" : "Reset alarm"}
        </button>
        {(device.supported_commands ?? []).map((c) => (
          <button
            key={c.name}
            type="button"
            title={c.description}
            disabled={busy !== ""}
            onClick={() =>
              act(
                c.name,
                wrap(async () => {
                  await server.performAction(device.id, c.name);
                  return `${c.human_name || c.name}: done.`;
                }),
              )
            }
          >
            {busy === c.name ? "…" : c.human_name || c.name}
          </button>
        ))}
      </div>
      {admin && topLevel && (
        <div class="button-row admin">
          <button type="button" onClick={onEdit}>
            Edit
          </button>
          {device.device_type === "q5" && (
            <button
              type="button"
              disabled={busy !== ""}
              onClick={() =>
                act(
                  "reload",
                  wrap(async () => {
                    const fresh = await server.reloadSubdevices(device.id);
                    await loadDevices();
                    return `Tree read again from the controller: ${fresh.subdevices?.length ?? 0} circles.`;
                  }),
                )
              }
            >
              {busy === "reload" ? "Reading…" : "Reload tree"}
            </button>
          )}
          <button
            type="button"
            class="danger"
            disabled={busy !== ""}
            onClick={() => {
              if (!confirm(`Delete ${deviceName(device)} and everything below it? Its plan objects go too.`)) return;
              void act(
                "delete",
                wrap(async () => {
                  await server.deleteDevice(device.id);
                  await loadDevices();
                  location.hash = href("devices");
                  return "Device deleted.";
                }),
              );
            }}
          >
            Delete
          </button>
        </div>
      )}
      {outcome && (
        <p class={outcome.ok ? "notice" : "error"} role="status" data-testid="device-outcome">
          {outcome.text}
        </p>
      )}
    </section>
  );
}

export function Devices({ selectedId }: { selectedId: number }) {
  const trees = useObservable(deviceTrees);
  const error = useObservable(devicesError);
  const ready = useObservable(devicesLoaded);
  const [query, setQuery] = useState("");
  const [expanded, setExpanded] = useState<Set<number>>(() => new Set(ancestorsOf(selectedId).map((d) => d.id)));
  const [editing, setEditing] = useState<Device | "new" | null>(null);
  const admin = isAdmin(session.value);

  const counts = useMemo(() => {
    const m = new Map<number, Counts>();
    trees.forEach((t) => countBelow(t, m));
    return m;
  }, [trees]);
  const q = query.trim().toLowerCase();
  const filter = useMemo(() => (q ? visibleForSearch(trees, q) : null), [trees, q]);
  const selected = selectedId ? findDevice(selectedId) : undefined;
  const loaded = trees.length > 0;
  // A device reached by a link shows with its branch open.
  useEffect(() => {
    const path = ancestorsOf(selectedId);
    if (path.length) setExpanded((now) => new Set([...now, ...path.map((p) => p.id)]));
  }, [selectedId, loaded]);

  const toggle = (id: number) => {
    const next = new Set(expanded);
    if (next.has(id)) next.delete(id);
    else next.add(id);
    setExpanded(next);
  };

  return (
    <section class="panel devices" aria-labelledby="devices-title">
      <div class="toolbar">
        <h2 id="devices-title">Devices</h2>
        <input type="search" placeholder="Search name, address, number…" aria-label="Search devices" value={query} onInput={(e) => setQuery(e.currentTarget.value)} />
        <span class="spacer" />
        <button type="button" onClick={() => void loadDevices()}>
          Refresh
        </button>
        {admin && (
          <button type="button" class="primary" onClick={() => setEditing("new")}>
            Add device
          </button>
        )}
      </div>
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
      <Summary trees={trees} />
      <div class="split">
        <ul class="tree" aria-label="Device tree">
          {trees.map((t) => (
            <TreeNode key={t.id} device={t} depth={0} counts={counts} expanded={expanded} toggle={toggle} filter={filter} selectedId={selectedId} />
          ))}
          {trees.length === 0 && <li class="muted">{ready ? "No devices." : error ? "Not loaded." : "Loading…"}</li>}
          {filter && filter.size === 0 && <li class="muted">Nothing matches “{query}”.</li>}
        </ul>
        <div class="side">
          {editing ? (
            <DeviceForm
              device={editing === "new" ? null : editing}
              onDone={(saved) => {
                setEditing(null);
                if (saved) {
                  void loadDevices().then(() => (location.hash = href("devices", saved.id)));
                }
              }}
            />
          ) : selected ? (
            <Details key={selected.id} device={selected} onEdit={() => setEditing(selected)} />
          ) : (
            <p class="muted">Choose a device in the tree to see its details.</p>
          )}
        </div>
      </div>
    </section>
  );
}
