// The device trees and segments the user may see, kept current by the live stream.

import { server } from "../api/server";
import type { Device, Plan, Segment, StreamEvent } from "../api/types";
import { Observable } from "../ui/observable";

export const deviceTrees = new Observable<Device[]>([]);
export const segments = new Observable<Segment[]>([]);
export const plans = new Observable<Plan[]>([]);
export const devicesError = new Observable<string>("");
/** False until the first list has arrived. */
export const devicesLoaded = new Observable<boolean>(false);

let index = new Map<number, Device>();

function reindex(trees: Device[]): void {
  const next = new Map<number, Device>();
  const walk = (d: Device) => {
    next.set(d.id, d);
    for (const s of d.subdevices ?? []) walk(s);
  };
  trees.forEach(walk);
  index = next;
}

export function findDevice(id: number): Device | undefined {
  return index.get(id);
}

export function findSegment(id: number): Segment | undefined {
  return segments.value.find((s) => s.id === id);
}

/** Ancestors of a device from the top-level one down to its parent. */
export function ancestorsOf(id: number): Device[] {
  const path: Device[] = [];
  let d = index.get(id);
  while (d && d.parentID) {
    const parent = index.get(d.parentID);
    if (!parent) break;
    path.unshift(parent);
    d = parent;
  }
  return path;
}

/** Reads the trees, the segments and the plans; each that fails is named in devicesError and
 *  keeps what was read before, so one unavailable list does not hide the others. */
export async function loadDevices(): Promise<void> {
  const [trees, segs, planList] = await Promise.allSettled([server.devices(), server.segments(), server.plans()]);
  const failures: string[] = [];
  const why = (r: PromiseRejectedResult) => String(r.reason instanceof Error ? r.reason.message : r.reason);
  if (trees.status === "fulfilled") {
    reindex(trees.value ?? []);
    deviceTrees.set(trees.value ?? []);
    devicesLoaded.set(true);
  } else failures.push(`devices (${why(trees)})`);
  if (segs.status === "fulfilled") segments.set(segs.value ?? []);
  else failures.push(`segments (${why(segs)})`);
  if (planList.status === "fulfilled") plans.set(planList.value ?? []);
  else failures.push(`plans (${why(planList)})`);
  devicesError.set(failures.length ? `Could not be loaded: ${failures.join(", ")}` : "");
}

function replaceIn(list: Device[], fresh: Device): Device[] | null {
  for (let i = 0; i < list.length; i++) {
    const d = list[i]!;
    if (d.id === fresh.id) {
      const copy = [...list];
      copy[i] = fresh;
      return copy;
    }
    const below = d.subdevices ? replaceIn(d.subdevices, fresh) : null;
    if (below) {
      const copy = [...list];
      copy[i] = { ...d, subdevices: below };
      return copy;
    }
  }
  return null;
}

/** Puts a device read from the server (with its sub-tree) in place of the one held. */
export function replaceDevice(fresh: Device): void {
  const next = replaceIn(deviceTrees.value, fresh);
  if (!next) return;
  reindex(next);
  deviceTrees.set(next);
}

function isDevice(value: unknown): value is Device {
  return !!value && typeof value === "object" && typeof (value as Device).id === "number" && "last_state" in value;
}

/** The stream carries the device (with its visible sub-tree) or the segment as it is now. */
export function applyStreamEvent(e: StreamEvent): void {
  if (e.object_type === "device") {
    if (isDevice(e.object) && e.object.id === e.object_id) {
      replaceDevice(e.object);
    } else if (index.has(e.object_id)) {
      replaceDevice({ ...index.get(e.object_id)!, last_state: e.state });
    }
  } else if (e.object_type === "segment") {
    const fresh = e.object as Segment | null;
    segments.set(
      segments.value.map((s) => (s.id === e.object_id ? (fresh && typeof fresh === "object" && fresh.id === s.id ? fresh : { ...s, state: e.state }) : s)),
    );
  }
}

export function clearDevices(): void {
  index = new Map();
  devicesLoaded.set(false);
  deviceTrees.set([]);
  segments.set([]);
  plans.set([]);
}

/** The first plan that shows the object, or for a device the nearest of its ancestors. */
export function planShowing(objectType: "device" | "segment", id: number): Plan | undefined {
  const wanted = objectType === "segment" ? [id] : [id, ...ancestorsOf(id).reverse().map((d) => d.id)];
  for (const target of wanted) {
    const plan = plans.value.find((p) => (p.objects ?? []).some((o) => o.type === objectType && o.obj_id === target));
    if (plan) return plan;
  }
  return undefined;
}
