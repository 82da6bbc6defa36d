import { useEffect, useRef, useState } from "preact/hooks";
import { describeError } from "../alarms/live";
import { server } from "../api/server";
import type { Device, Plan, PlanObject, Segment } from "../api/types";
import { deviceTrees, findDevice, findSegment, loadDevices, plans, segments } from "../devices/store";
import { isAdmin, session } from "../session";
import { deviceName, devicePickList, stateClass, stateLabel } from "./format";
import { useObservable } from "./observable";
import { href } from "./router";

const clamp = (v: number) => Math.min(1, Math.max(0, v));

/** Keeps the whole plan on screen: as wide as the window allows at a height that still fits. */
function fitStyle(plan: Plan): Record<string, string> {
  const b = plan.background;
  if (!b || !b.width || !b.height) return {};
  return { maxWidth: `calc((100vh - 190px) * ${(b.width / b.height).toFixed(4)})` };
}

function position(o: PlanObject): { x: number; y: number } {
  const x = typeof o.params?.x === "number" ? o.params.x : 0.5;
  const y = typeof o.params?.y === "number" ? o.params.y : 0.5;
  return { x: clamp(x), y: clamp(y) };
}

/** The live state of what an object shows: the device or segment as the stream keeps it. */
function objectState(o: PlanObject): string {
  if (o.type === "device") return findDevice(o.obj_id)?.last_state ?? (o.object as Device | null)?.last_state ?? "unknown";
  if (o.type === "segment") return findSegment(o.obj_id)?.state ?? (o.object as Segment | null)?.state ?? "unknown";
  return "";
}

function objectTitle(o: PlanObject): string {
  if (o.type === "device") {
    const d = findDevice(o.obj_id);
    return o.name || (d ? deviceName(d) : `device ${o.obj_id}`);
  }
  if (o.type === "segment") return o.name || findSegment(o.obj_id)?.name || `segment ${o.obj_id}`;
  return o.name || plans.value.find((p) => p.id === o.obj_id)?.name || `plan ${o.obj_id}`;
}

function objectLink(o: PlanObject): string {
  if (o.type === "device") return href("devices", o.obj_id);
  if (o.type === "teleport") return href("plans", o.obj_id);
  return href("segments");
}

/** Draws the background into a canvas: the image sits behind the session check, and a canvas
 *  needs no image source that the page's content policy would have to allow. */
function Background({ plan }: { plan: Plan }) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const [error, setError] = useState("");
  const filename = plan.background?.filename ?? "";
  useEffect(() => {
    if (!filename) return;
    let live = true;
    server.planImage(filename).then(
      (blob) =>
        createImageBitmap(blob).then((bitmap) => {
          const c = canvas.current;
          if (!live || !c) return;
          c.width = bitmap.width;
          c.height = bitmap.height;
          c.getContext("2d")?.drawImage(bitmap, 0, 0);
          bitmap.close();
        }),
      (e) => live && setError(`The background could not be loaded: ${describeError(e)}`),
    );
    return () => {
      live = false;
    };
  }, [filename]);
  if (!filename) return <div class="plan-empty muted">No background yet.</div>;
  return (
    <>
      <canvas ref={canvas} class="plan-bg" width={plan.background?.width ?? 1} height={plan.background?.height ?? 1} aria-hidden="true" />
      {error && <p class="error">{error}</p>}
    </>
  );
}

function Marker({ o, editing, selected, onPointerDown, onKey, onSelect }: { o: PlanObject; editing: boolean; selected: boolean; onPointerDown?: (ev: PointerEvent) => void; onKey?: (ev: KeyboardEvent) => void; onSelect?: () => void }) {
  const { x, y } = position(o);
  const state = objectState(o);
  const cls = `marker marker-${o.type} ${o.type === "teleport" ? "" : stateClass(state)} ${selected ? "selected" : ""}`;
  const style = { left: `${x * 100}%`, top: `${y * 100}%` };
  const label = `${objectTitle(o)}${state ? `: ${stateLabel(state)}` : ""}`;
  if (editing) {
    return (
      <button type="button" class={cls} style={style} title={label} aria-label={`${label}. Arrow keys move it.`} onPointerDown={onPointerDown} onKeyDown={onKey} onClick={onSelect}>
        <span class="marker-label">{objectTitle(o)}</span>
      </button>
    );
  }
  return (
    <a class={cls} style={style} href={objectLink(o)} title={label} aria-label={label} data-state={state}>
      <span class="marker-label">{objectTitle(o)}</span>
    </a>
  );
}

function PlanEditor({ plan, onDone }: { plan: Plan; onDone: (saved: Plan | null) => void }) {
  const trees = useObservable(deviceTrees);
  const segs = useObservable(segments);
  const allPlans = useObservable(plans);
  const [draft, setDraft] = useState<Plan>(() => ({ ...plan, objects: (plan.objects ?? []).map((o) => ({ ...o, params: { ...(o.params ?? {}) } })) }));
  const [file, setFile] = useState<File | null>(null);
  const [selected, setSelected] = useState(-1);
  const [kind, setKind] = useState<"device" | "segment" | "teleport">("device");
  const [target, setTarget] = useState(0);
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const area = useRef<HTMLDivElement>(null);
  const objects = draft.objects ?? [];

  const move = (i: number, x: number, y: number) =>
    setDraft((d) => ({ ...d, objects: (d.objects ?? []).map((o, j) => (j === i ? { ...o, params: { ...(o.params ?? {}), x: clamp(x), y: clamp(y) } } : o)) }));

  const drag = (i: number) => (ev: PointerEvent) => {
    const el = ev.currentTarget as HTMLElement;
    el.setPointerCapture(ev.pointerId);
    setSelected(i);
    const onMove = (e: PointerEvent) => {
      const r = area.current?.getBoundingClientRect();
      if (r && r.width > 0 && r.height > 0) move(i, (e.clientX - r.left) / r.width, (e.clientY - r.top) / r.height);
    };
    const onUp = () => {
      el.removeEventListener("pointermove", onMove);
      el.removeEventListener("pointerup", onUp);
    };
    el.addEventListener("pointermove", onMove);
    el.addEventListener("pointerup", onUp);
  };

  const nudge = (i: number) => (ev: KeyboardEvent) => {
    const step = ev.shiftKey ? 0.05 : 0.01;
    const d = { ArrowLeft: [-step, 0], ArrowRight: [step, 0], ArrowUp: [0, -step], ArrowDown: [0, step] }[ev.key];
    if (!d) return;
    ev.preventDefault();
    const p = position(objects[i]!);
    move(i, p.x + d[0]!, p.y + d[1]!);
  };

  const add = () => {
    if (!target) return setError("Choose what the new object shows.");
    setError("");
    const o: PlanObject = { id: 0, name: "", type: kind, obj_id: target, visual_type: "marker", params: { x: 0.5, y: 0.5 } };
    setDraft({ ...draft, objects: [...objects, o] });
    setSelected(objects.length);
  };

  const save = async (ev: Event) => {
    ev.preventDefault();
    setBusy(true);
    setError("");
    try {
      const body: Plan = { ...draft, name: draft.name.trim(), objects: objects.map(({ object: _unused, ...rest }) => rest) };
      const saved = await server.savePlan(body);
      if (file) await server.uploadPlanBackground(saved.id, file);
      onDone(saved);
    } catch (e) {
      setError(describeError(e));
    } finally {
      setBusy(false);
    }
  };

  const choices: [number, string][] =
    kind === "device" ? devicePickList(trees) : kind === "segment" ? segs.map((s) => [s.id, s.name]) : allPlans.filter((p) => p.id !== plan.id).map((p) => [p.id, p.name]);

  return (
    <form class="plan-editor" onSubmit={save} aria-label="Plan editor">
      <div class="toolbar">
        <label class="field">
          Name
          <input required value={draft.name} onInput={(e) => setDraft({ ...draft, name: e.currentTarget.value })} />
        </label>
        <label class="field">
          Description
          <input value={draft.description} onInput={(e) => setDraft({ ...draft, description: e.currentTarget.value })} />
        </label>
        <label class="field">
          Background (PNG or JPEG)
          <input type="file" accept="image/png,image/jpeg" onChange={(e) => setFile(e.currentTarget.files?.[0] ?? null)} />
        </label>
        <span class="spacer" />
        <button type="submit" class="primary" disabled={busy}>
          {busy ? "Saving…" : "Save plan"}
        </button>
        <button type="button" onClick={() => onDone(null)} disabled={busy}>
          Cancel
        </button>
      </div>
      <div class="toolbar">
        <select aria-label="Kind of object" value={kind} onChange={(e) => (setKind(e.currentTarget.value as typeof kind), setTarget(0))}>
          <option value="device">device</option>
          <option value="segment">segment</option>
          <option value="teleport">link to a plan</option>
        </select>
        <select aria-label="Object" value={String(target)} onChange={(e) => setTarget(Number(e.currentTarget.value))}>
          <option value="0">choose…</option>
          {choices.map(([id, label]) => (
            <option key={id} value={String(id)}>
              {label}
            </option>
          ))}
        </select>
        <button type="button" onClick={add}>
          Place on plan
        </button>
        {selected >= 0 && objects[selected] && (
          <button
            type="button"
            class="danger"
            onClick={() => {
              setDraft({ ...draft, objects: objects.filter((_, i) => i !== selected) });
              setSelected(-1);
            }}
          >
            Remove {objectTitle(objects[selected]!)}
          </button>
        )}
        <span class="muted small">Drag objects, or focus one and use the arrow keys.</span>
      </div>
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
      {file && <p class="notice">The new background {file.name} is stored when the plan is saved.</p>}
      <div class="plan-area" ref={area} style={fitStyle(plan)}>
        <Background plan={plan} />
        {objects.map((o, i) => (
          <Marker key={`${o.id}:${i}`} o={o} editing selected={i === selected} onPointerDown={drag(i)} onKey={nudge(i)} onSelect={() => setSelected(i)} />
        ))}
      </div>
    </form>
  );
}

const kNewPlan: Plan = { id: 0, name: "", description: "", background: null, objects: [] };

export function Plans({ planId }: { planId: number }) {
  const list = useObservable(plans);
  useObservable(deviceTrees);
  useObservable(segments);
  const [editing, setEditing] = useState<Plan | null>(null);
  const [error, setError] = useState("");
  const admin = isAdmin(session.value);
  const plan = list.find((p) => p.id === planId) ?? list[0];

  return (
    <section class="panel plans" aria-labelledby="plans-title">
      <div class="toolbar">
        <h2 id="plans-title">Plans</h2>
        <nav class="plan-tabs" aria-label="Plans">
          {list.map((p) => (
            <a key={p.id} href={href("plans", p.id)} class={p.id === plan?.id ? "active" : ""} aria-current={p.id === plan?.id ? "page" : undefined}>
              {p.name}
            </a>
          ))}
        </nav>
        <span class="spacer" />
        {admin && !editing && (
          <>
            {plan && (
              <button type="button" onClick={() => setEditing(plan)}>
                Edit plan
              </button>
            )}
            {plan && (
              <button
                type="button"
                class="danger"
                onClick={async () => {
                  if (!confirm(`Delete the plan ${plan.name}?`)) return;
                  try {
                    await server.deletePlan(plan.id);
                    await loadDevices();
                    location.hash = href("plans");
                  } catch (e) {
                    setError(describeError(e));
                  }
                }}
              >
                Delete plan
              </button>
            )}
            <button type="button" class="primary" onClick={() => setEditing(kNewPlan)}>
              Add plan
            </button>
          </>
        )}
      </div>
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
      {editing ? (
        <PlanEditor
          key={editing.id}
          plan={editing}
          onDone={(saved) => {
            setEditing(null);
            if (saved) void loadDevices().then(() => (location.hash = href("plans", saved.id)));
          }}
        />
      ) : plan ? (
        <>
          {plan.description && <p class="muted">{plan.description}</p>}
          <div class="plan-area" data-plan={plan.id} style={fitStyle(plan)}>
            <Background plan={plan} />
            {(plan.objects ?? []).map((o) => (
              <Marker key={o.id} o={o} editing={false} selected={false} />
            ))}
          </div>
        </>
      ) : (
        <p class="muted">No plans yet.</p>
      )}
    </section>
  );
}
